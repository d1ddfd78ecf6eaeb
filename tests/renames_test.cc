// The run's renames: the exchange of the new user file with the old and
// what may come between (a save, a write, a failed look or put-back, a
// kill), and file systems that can neither exchange names nor replace one.
#include "run_fixtures.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Where the file system cannot exchange names (FUSE, FAT through FUSE), a
// second name of the user file must never become the backup: a run that
// then gives up (a writer that opened the user file meanwhile) would leave
// the backup the user file itself, taking that writer's write.
TEST_F(PosixRun, BackupIsNoSecondNameOfTheUserFileWhereNamesCannotBeExchanged)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(300, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    RunOptions options;
    options.stderr_path = dir.string() + ".strace"; // strace's word on the call it holds at
    HeldRun run;
    std::string why;
    // The backup's exchange, refused as such a file system refuses it.
    ASSERT_TRUE(start_held(dir, {"renameat2", nullptr, 1, "error=EINVAL"}, run, why, options))
        << why;
    std::thread writer([&] {
        const int fd = open(user().c_str(), O_WRONLY); // waits on the run's lease
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "late", 4, 0), 4);
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const RunResult r = resume(run, dir, options);
    writer.join();
    fs::remove(options.stderr_path);

    EXPECT_TRUE(ended_with(r, Changed));
    Bytes written = original;
    written.replace(0, 4, "late");
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    struct stat u, b;
    ASSERT_EQ(stat(user().c_str(), &u), 0);
    ASSERT_EQ(stat(backup().c_str(), &b), 0);
    EXPECT_NE(u.st_ino, b.st_ino) << "the backup is the user file";
    const Bytes backed_up = read_file(backup());
    EXPECT_TRUE(backed_up == earlier || backed_up == original) << "the backup took the write";
    EXPECT_TRUE(no_stray_files(dir));
}

// The one process a strace process started, once it has started it.
pid_t traced_child(pid_t strace)
{
    const Bytes children = read_process_file("/proc/" + std::to_string(strace) + "/task/" +
                                             std::to_string(strace) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

// Sits in the run's exchange of the new user file with it, held on its way
// in by strace (a second long), and gives the strace process; -1 if the run
// was never seen there.
pid_t start_in_last_rename(const fs::path& dir)
{
    RunOptions options;
    // The second exchange: the backup's first, then the new user file's.
    options.prefix = {"strace", "-qq",
                      "-o",     "/dev/null",
                      "-e",     "trace=renameat2",
                      "-e",     "inject=renameat2:delay_enter=1000000:when=2"};
    const pid_t strace = start_usrreset(dir, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (strace > 0 && std::chrono::steady_clock::now() < give_up) {
        const pid_t run = traced_child(strace);
        if (run > 0 && read_process_file("/proc/" + std::to_string(run) + "/syscall")
                           .starts_with(std::to_string(SYS_renameat2) + " "))
            return strace;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// An application that saves by rename between the run's last look at the
// name and its rename: nothing looks in between, so only what the rename
// hands back can show it. The application's file must stay.
TEST_F(PosixRun, SaveByRenameJustBeforeTheLastRenameIsKept)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(200, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    const pid_t strace = start_in_last_rename(dir);
    ASSERT_GT(strace, 0) << "the run was never seen in its rename";
    const Bytes saved = sample_user_file(201);
    write_file(dir / "save.tmp", saved);
    fs::rename(dir / "save.tmp", user());

    EXPECT_TRUE(ended_with(wait_usrreset(strace, dir, {}), Changed));
    EXPECT_TRUE(same_bytes(read_file(user()), saved));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// An application that opens the user file for writing just before the
// final rename finds, once the run lets it go, the old file: the run must
// put that back as the user file, and say the file changed. strace keeps
// the run at the entry of that rename for a while; the application opens
// the file meanwhile.
TEST_F(PosixRun, OpenForWritingJustBeforeTheRenameLandsInTheUserFile)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(200, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    const pid_t strace = start_in_last_rename(dir);
    ASSERT_GT(strace, 0) << "the run was never seen in its rename";
    std::thread application([&] {
        const int fd = open(user().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "late", 4, 0), 4);
        close(fd);
    });
    const RunResult r = wait_usrreset(strace, dir, {});
    application.join();

    EXPECT_TRUE(ended_with(r, Changed));
    Bytes written = original;
    written.replace(0, 4, "late");
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier)) << "a change keeps the earlier backup";
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(written)));
    EXPECT_TRUE(same_bytes(read_file(backup()), written));
}

// The traced calls of a run of a copy of dir, in a directory beside it, as
// strace -y gives them: where a later run of the same files makes each.
std::vector<std::string> calls_of_a_run(const fs::path& dir, const char* calls)
{
    const fs::path beside = dir.string() + ".count";
    fs::create_directory(beside);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        fs::copy_file(entry.path(), beside / entry.path().filename());
    const fs::path trace = dir.string() + ".calls";
    RunOptions options;
    options.prefix = {
        "strace", "-qq", "-y", "-o", trace.string(), "-e", std::string("trace=") + calls};
    (void)run_usrreset(beside, options); // only its calls matter
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    fs::remove(trace);
    fs::remove_all(beside);
    return lines;
}

// The nth call named `call` (as strace counts them) that is the first one
// after the given one of the run's renameat2 calls, from `at_least` calls
// into it, whose line holds `text`; 0 where there is none.
int occurrence_after_rename(const std::vector<std::string>& lines, const std::string& call,
                            int renames, const std::string& text, bool last_before = false)
{
    int seen = 0, renamed = 0, found = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("renameat2(") && ++renamed == renames && last_before)
            return found;
        if (!line.starts_with(call + "("))
            continue;
        ++seen;
        if (last_before && line.find(text) != std::string::npos)
            found = seen;
        if (!last_before && renamed >= renames && line.find(text) != std::string::npos)
            return seen;
    }
    return 0;
}

// The run's last step, from the exchange of the new file with the user file
// to its end, where each look or put-back decides where the data ends up:
// a look or a put-back that fails, a kill, and applications that save or
// write just before the exchange or just before the put-back. Whatever
// comes, every version an application made is at one of the two names, the
// run says where, and the next run removes none of them.
enum class Writer {
    none,
    in_place,       // opens the user file for writing just before the exchange: waits, then writes
    save_by_rename, // saves by rename just before the exchange
};

struct LastStep {
    const char* what;
    Writer before;              // just before the exchange
    bool save_before_put_back;  // a save by rename just before the run's put-back
    const char* put_back_fault; // of the exchange that puts back, if any
    bool fail_look;             // the look at the user file after the sync fails
    program::Outcome want;      // or a kill
    bool killed;
};

void PrintTo(const LastStep& c, std::ostream* os)
{
    *os << c.what;
}

class LastStepRace : public PosixRun, public testing::WithParamInterface<LastStep> {};

TEST_P(LastStepRace, EveryVersionIsKeptAndNoneIsRemovedLater)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const LastStep& c = GetParam();
    const Bytes original = sample_user_file(200, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    const std::vector<std::string> lines = calls_of_a_run(dir, "newfstatat,renameat2,fsync");
    RunOptions options;
    options.prefix = {"strace", "-qq", "-o", "/dev/null"};
    // The second rename is the exchange with the user file; the third puts back.
    if (c.before != Writer::none) {
        const int look = occurrence_after_rename(lines, "newfstatat", 2, "", true);
        ASSERT_GT(look, 0) << "no look before the exchange";
        options.prefix.insert(
            options.prefix.end(),
            {"-e", "inject=newfstatat:delay_exit=1000000:when=" + std::to_string(look)});
    }
    if (c.fail_look) {
        const int look = occurrence_after_rename(lines, "newfstatat", 2, "\"BRINDLEX.USR\"");
        ASSERT_GT(look, 0) << "no look at the user file after the exchange";
        options.prefix.insert(options.prefix.end(),
                              {"-e", "inject=newfstatat:error=EIO:when=" + std::to_string(look)});
    }
    if (c.put_back_fault != nullptr || c.save_before_put_back)
        options.prefix.insert(
            options.prefix.end(),
            {"-e", std::string("inject=renameat2:when=3:") +
                       (c.save_before_put_back ? "delay_enter=1000000" : c.put_back_fault)});
    const pid_t strace = start_usrreset(dir, options);
    ASSERT_GT(strace, 0);
    const Bytes first_save = sample_user_file(201);
    const Bytes second_save = sample_user_file(202);
    auto save = [&](const Bytes& saved) {
        write_file(dir / "save.tmp", saved);
        fs::rename(dir / "save.tmp", user());
    };
    std::thread writer;
    if (c.before != Writer::none) {
        // Into the second's delay before the exchange.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.before == Writer::save_by_rename)
            save(first_save);
        else
            writer = std::thread([&] {
                const int fd = open(user().c_str(), O_WRONLY); // waits on the run's lease
                ASSERT_GE(fd, 0);
                ASSERT_EQ(pwrite(fd, "late", 4, 0), 4);
                close(fd);
            });
    }
    if (c.save_before_put_back) {
        // Into the second's delay before the put-back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        save(second_save);
    }
    const RunResult r = wait_usrreset(strace, dir, {});
    if (writer.joinable())
        writer.join();

    if (c.killed)
        EXPECT_EQ(r.status, 128 + SIGKILL);
    else
        EXPECT_TRUE(ended_with(r, outcome(c.want)));
    Bytes written = original;
    written.replace(0, 4, "late");
    // Each version an application made, or the user file as it was.
    std::vector<Bytes> versions;
    if (c.before == Writer::in_place)
        versions.push_back(written);
    if (c.before == Writer::save_by_rename)
        versions.push_back(first_save);
    if (c.save_before_put_back)
        versions.push_back(second_save);
    if (versions.empty())
        versions.push_back(original);
    const Bytes at_user = read_file(user());
    const Bytes at_new = fs::exists(dir / NewFile) ? read_file(dir / NewFile) : Bytes();
    for (const Bytes& version : versions)
        EXPECT_TRUE(at_user == version || at_new == version) << "a version is lost";
    // The newest is the user file; a reset file there only where the put-back failed.
    if (c.want == program::Changed)
        EXPECT_TRUE(same_bytes(at_user, versions.back()));
    else
        EXPECT_TRUE(at_user == versions.back() || at_user == expected_after_reset(original));
    // A killed run leaves the new backup where it put it: the file as it was.
    const Bytes backed_up = read_file(backup());
    EXPECT_TRUE(backed_up == earlier || (c.killed && backed_up == original))
        << "the backup is neither the earlier one nor the file as it was";

    // The next run touches nothing while a version is only at the new
    // file's name, and finishes once the operator has put it away.
    const bool left = fs::exists(dir / NewFile);
    EXPECT_EQ(left, versions.size() > 1 || at_user != versions.back());
    if (left) {
        auto before = snapshot(dir);
        before.erase(LockFile); // a killed run's, which the next takes over
        EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
        auto after = snapshot(dir);
        after.erase(LockFile);
        EXPECT_EQ(after, before);
        fs::remove(dir / NewFile);
    }
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Puts, LastStepRace,
                         testing::Values(
                             // The old user file is put back: no application is anywhere.
                             LastStep{"failed_look_after_the_sync", Writer::none, false, nullptr,
                                      true, program::WriteFailed, false},
                             LastStep{"writer_whose_put_back_fails", Writer::in_place, false,
                                      "error=EIO", false, program::WriteFailed, false},
                             LastStep{"save_whose_put_back_fails", Writer::save_by_rename, false,
                                      "error=EIO", false, program::WriteFailed, false},
                             LastStep{"save_whose_put_back_is_killed", Writer::save_by_rename,
                                      false, "signal=SIGKILL", false, program::Done, true},
                             LastStep{"saved_twice", Writer::save_by_rename, true, nullptr, false,
                                      program::Changed, false},
                             LastStep{"writer_and_a_save_before_the_put_back", Writer::in_place,
                                      true, nullptr, false, program::Changed, false}),
                         [](const auto& param) { return std::string(param.param.what); });

// File systems whose rename cannot replace a name (FAT through some FUSE
// versions): the name is removed first, and the run still finishes.
class RenameCannotReplace : public PosixRun, public testing::WithParamInterface<const char*> {};

TEST_P(RenameCannotReplace, StillFinishes)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(40, 3);
    write_file(user(), original);
    write_file(backup(), sample_user_file(2));
    // And cannot exchange names either, which such file systems cannot.
    RunOptions options;
    options.prefix = {"strace", "-qq",
                      "-o",     "/dev/null",
                      "-e",     "inject=renameat2:error=EINVAL",
                      "-P",     GetParam(),
                      "-e",     "inject=rename:error=EEXIST:when=1"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// And where the rename fails after the user file was removed for it, the
// user file is put back from the backup.
TEST_F(PosixRun, RenameThatFailsAfterTheRemovalPutsTheUserFileBack)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(40, 3);
    write_file(user(), original);
    RunOptions options;
    options.prefix = {"strace", "-qq",
                      "-o",     "/dev/null",
                      "-e",     "inject=renameat2:error=EINVAL",
                      "-P",     NewFile,
                      "-e",     "inject=rename:error=EEXIST"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    // The backup was a second name of the user file, which would follow its
    // next write: with no earlier backup to put back, none is left.
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Renames, RenameCannotReplace, testing::Values(NewFile, ScratchFile),
                         [](const auto& param) { return std::string(param.param).substr(9); });

} // namespace
