// The lock that keeps runs one at a time: a run that holds it, a lock left
// by a killed run, what no run made at its name, and its name changed
// under a run.
#include "run_fixtures.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using fs::perms;

TEST_F(PosixRun, OneRunAtATime)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(20, 7);
    write_file(user(), original);
    HeldRun first;
    std::string why;
    ASSERT_TRUE(hold_before_the_check(dir, first, why)) << why;

    const auto held = snapshot(dir);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Busy));
    EXPECT_TRUE(snapshot(dir) == held) << "the second run changed files";

    EXPECT_TRUE(ended_with(resume(first, dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// The lock holds where the directory may be written but not read, and
// nobody who may not write the user file can keep runs out.
TEST_F(PosixRun, LockHoldsInADirectoryThatCannotBeRead)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(6, 2));
    give_to_other_user();
    fs::permissions(dir, perms(0300));
    RunOptions options;
    options.as_other_user = true;
    HeldRun first;
    ASSERT_TRUE(hold_before_the_check(dir, first, why, options)) << why;
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Busy));
    EXPECT_TRUE(ended_with(resume(first, dir, options), Done));
    fs::permissions(dir, perms(0700));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(PosixRun, StrangerHoldingTheDirectoryCannotKeepRunsOut)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(3));
    fs::permissions(dir, perms(0755));
    // A stranger may read the directory and lock it, but not write the user file.
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (setgid(OtherGid) != 0 || setuid(OtherUid) != 0)
            _exit(1);
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        // Says it holds the lock, then holds it.
        if (write(locked[1], "l", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(stranger, 0);
    close(locked[1]);
    char said = 0;
    ASSERT_EQ(read(locked[0], &said, 1), 1) << "the stranger could not lock the directory";
    close(locked[0]);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

// A root run killed while it held the lock leaves the lock file; the user
// file's owner takes it over.
TEST_F(PosixRun, LockLeftByAKilledRunIsTakenOver)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(7);
    write_file(user(), original);
    give_to_other_user();
    HeldRun killed;
    ASSERT_TRUE(hold_before_the_check(dir, killed, why)) << why;
    kill(killed.run, SIGKILL);
    (void)resume(killed, dir); // ended by the kill
    ASSERT_TRUE(fs::exists(dir / LockFile));

    RunOptions options;
    options.as_other_user = true;
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
}

// What no run made at the lock file's name is someone's: it stays, and so
// does everything else.
struct NotALock {
    const char* what;
    void (*make)(const fs::path& at);
};

void PrintTo(const NotALock& c, std::ostream* os)
{
    *os << c.what;
}

class ForeignLockFile : public PosixRun, public testing::WithParamInterface<NotALock> {};

TEST_P(ForeignLockFile, IsLeftAloneAndNothingTouched)
{
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    GetParam().make(dir / LockFile);
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), ForeignLock));
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForeignLockFile,
    testing::Values(NotALock{"file_with_data",
                             [](const fs::path& at) { write_file(at, "someone's notes"); }},
                    // As long as a run's record, but none.
                    NotALock{"data_of_a_records_size",
                             [](const fs::path& at) { write_file(at, Bytes(40, 'x')); }},
                    NotALock{"directory", [](const fs::path& at) { fs::create_directory(at); }},
                    NotALock{"link_to_an_empty_file",
                             [](const fs::path& at) {
                                 write_file(at.string() + ".target", "");
                                 fs::create_symlink(at.string() + ".target", at);
                             }}),
    [](const auto& param) { return std::string(param.param.what); });

// An empty directory at the lock's name where directories have no size
// (btrfs): only its type tells it from a left-over lock.
TEST_F(PosixRun, EmptyDirectoryAtTheLockNameIsLeftAlone)
{
    std::string why;
    if (!mount_image("btrfs", why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    fs::create_directory(dir / LockFile);
    struct stat st;
    ASSERT_EQ(stat((dir / LockFile).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "not a file system whose directories have no size";
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), ForeignLock));
    EXPECT_EQ(snapshot(dir), before);
}

// A second name of someone's empty file at the lock's name: were it taken
// for a left-over lock, that file would be given the user file's owner and a
// private mode.
// Also one the run may not open for writing (read-only, to an unprivileged
// run): refused at the look at the name, not by the open.
TEST_F(PosixRun, HardLinkAtTheLockNameIsLeftAlone)
{
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    for (const fs::perms mode : {perms(0644), perms(0444)}) {
        SCOPED_TRACE(mode == perms(0644) ? "writable" : "read-only");
        fs::remove(dir / LockFile);
        const fs::path someones = dir.string() + ".someones";
        write_file(someones, "");
        fs::permissions(someones, mode);
        if (running_as_root()) {
            ASSERT_EQ(chown(someones.c_str(), OtherUid, OtherGid), 0);
        }
        struct stat was;
        ASSERT_EQ(stat(someones.c_str(), &was), 0);
        fs::create_hard_link(someones, dir / LockFile);
        const auto before = snapshot(dir);

        EXPECT_TRUE(ended_with(run_usrreset(dir), ForeignLock));
        EXPECT_EQ(snapshot(dir), before);
        struct stat now;
        ASSERT_EQ(stat(someones.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_nlink, 2u) << "a name of it was removed";
        fs::remove(someones);
    }
}

// The lock file's name removed or replaced while a run is held between two
// of its calls on it, as a run that was ending, another run or someone
// playing with the name would leave it. The run tries again, and never
// takes a file that is not at the name as its lock.
enum class LockChange {
    removed,
    replaced,             // by another empty file
    replaced_by_data,     // by someone's file
    replaced_by_a_fifo,   // by someone's FIFO
    replaced_by_a_link,   // by a link to an empty file
    taken_by_another_run, // removed, and locked anew by a run that is held
};

struct LockRace {
    const char* what;
    bool left_over;   // an empty lock file is there when the run starts
    const char* call; // held once this call on the lock file has returned;
    int nth;          // the nth of them, 0 for the first look after the open
    LockChange change;
};

void PrintTo(const LockRace& c, std::ostream* os)
{
    *os << c.what;
}

// The run's first look at the lock file after its first open of it: the
// call, and its number among the calls on the lock file as strace counts
// them; from a run of the same files in a directory beside dir.
bool lock_look_after_open(const fs::path& dir, std::string& call, int& nth)
{
    const fs::path beside = dir.string() + ".count";
    fs::create_directory(beside);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        fs::copy_file(entry.path(), beside / entry.path().filename());
    const fs::path trace = dir.string() + ".looks";
    RunOptions options;
    options.prefix = {"strace", "-qq",
                      "-o",     trace.string(),
                      "-P",     LockFile,
                      "-P",     (beside / LockFile).string(),
                      "-e",     "trace=newfstatat,fstatat64,lstat,stat,statx,openat,open"};
    (void)run_usrreset(beside, options); // only its calls matter
    std::map<std::string, int> counts;
    bool opened = false;
    call.clear();
    std::ifstream in(trace);
    for (std::string line; call.empty() && std::getline(in, line);) {
        const std::string name = line.substr(0, line.find('('));
        if (name == "openat" || name == "open") {
            opened = true;
            continue;
        }
        nth = ++counts[name];
        if (opened)
            call = name;
    }
    fs::remove(trace);
    fs::remove_all(beside);
    return !call.empty();
}

class LockNameChanged : public PosixRun, public testing::WithParamInterface<LockRace> {};

TEST_P(LockNameChanged, RunTriesAgainAndHoldsOnlyTheFileAtTheName)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const LockRace& c = GetParam();
    const Bytes original = sample_user_file(6, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    const fs::path lock = dir / LockFile;
    if (c.left_over)
        write_file(lock, "");
    Hold hold{c.call, LockFile, c.nth};
    std::string look;
    if (c.nth == 0) {
        ASSERT_TRUE(lock_look_after_open(dir, look, hold.nth)) << "no look at the lock file";
        hold.call = look.c_str();
    }
    // strace says on its standard error how it found a lock file's name.
    RunOptions options;
    options.stderr_path = dir.string() + ".strace";
    HeldRun run;
    HeldRun other;
    std::string why;
    ASSERT_TRUE(start_held(dir, hold, run, why, options)) << why;
    const fs::path planted = dir / "planted";
    switch (c.change) {
    case LockChange::removed:
        fs::remove(lock);
        break;
    case LockChange::replaced:
        write_file(planted, "");
        fs::rename(planted, lock);
        break;
    case LockChange::replaced_by_data:
        write_file(planted, "someone's notes");
        fs::permissions(planted, perms(0644));
        fs::rename(planted, lock);
        break;
    case LockChange::replaced_by_a_fifo:
        ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
        fs::rename(planted, lock);
        break;
    case LockChange::replaced_by_a_link:
        write_file(lock.string() + ".target", "");
        fs::create_symlink(lock.string() + ".target", planted);
        fs::rename(planted, lock);
        break;
    case LockChange::taken_by_another_run:
        fs::remove(lock);
        ASSERT_TRUE(hold_before_the_check(dir, other, why)) << why;
        break;
    }
    const auto before = snapshot(dir);
    struct stat at_the_name;
    ASSERT_EQ(lstat(lock.c_str(), &at_the_name) == 0, c.change != LockChange::removed);
    const RunResult got = resume(run, dir, options);
    const Bytes errors = read_file(options.stderr_path);
    fs::remove(options.stderr_path);
    EXPECT_EQ(errors.find("\n"), errors.rfind("\n")) << errors; // strace's one line alone

    if (c.change == LockChange::removed || c.change == LockChange::replaced) {
        EXPECT_TRUE(ended_with(got, Done));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
        return;
    }
    // Someone's file stays as it was; the other run's lock is its own.
    EXPECT_TRUE(ended_with(got, c.change == LockChange::taken_by_another_run ? Busy : ForeignLock));
    EXPECT_EQ(snapshot(dir), before);
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, at_the_name.st_ino);
    EXPECT_EQ(st.st_mode, at_the_name.st_mode);
    EXPECT_EQ(st.st_uid, at_the_name.st_uid);
    if (c.change != LockChange::taken_by_another_run)
        return;
    EXPECT_TRUE(ended_with(resume(other, dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Races, LockNameChanged,
    testing::Values(
        // Made by the run, and changed before its lock.
        LockRace{"made_then_removed", false, "openat", 1, LockChange::removed},
        LockRace{"made_then_replaced", false, "openat", 1, LockChange::replaced},
        LockRace{"made_then_taken_by_another_run", false, "openat", 1,
                 LockChange::taken_by_another_run},
        // Left over: changed after the open that found it, before the look.
        LockRace{"left_over_removed_before_the_look", true, "openat", 1, LockChange::removed},
        LockRace{"left_over_replaced_before_the_look", true, "openat", 1, LockChange::replaced},
        // After the look, before the open of what was looked at.
        LockRace{"left_over_removed_before_the_open", true, nullptr, 0, LockChange::removed},
        LockRace{"left_over_replaced_before_the_open", true, nullptr, 0, LockChange::replaced},
        LockRace{"left_over_replaced_by_data_before_the_open", true, nullptr, 0,
                 LockChange::replaced_by_data},
        LockRace{"left_over_replaced_by_a_fifo_before_the_open", true, nullptr, 0,
                 LockChange::replaced_by_a_fifo},
        LockRace{"left_over_replaced_by_a_link_before_the_open", true, nullptr, 0,
                 LockChange::replaced_by_a_link},
        // After that open, before the lock.
        LockRace{"left_over_removed_before_the_lock", true, "openat", 2, LockChange::removed},
        LockRace{"left_over_replaced_before_the_lock", true, "openat", 2, LockChange::replaced},
        LockRace{"left_over_taken_by_another_run_before_the_lock", true, "openat", 2,
                 LockChange::taken_by_another_run}),
    [](const auto& param) { return std::string(param.param.what); });

} // namespace
