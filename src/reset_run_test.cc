// The real binary, run in a scratch directory, on real files and real faults.
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Every name in dir with its contents (a link as its target), to show that a
// run touched nothing.
std::map<std::string, Bytes> snapshot(const fs::path& dir)
{
    std::map<std::string, Bytes> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const fs::path& path = entry.path();
        files[path.filename().string()] = entry.is_symlink()
                                              ? "-> " + fs::read_symlink(path).string()
                                          : entry.is_regular_file() ? read_file(path)
                                                                    : "(not a file)";
    }
    return files;
}

class ResetRun : public ScratchDirTest {
  protected:
    // Starts a run and stops it with SIGSTOP once it is writing its new user
    // file; false if it finished first.
    bool start_and_hold(pid_t& pid)
    {
        pid = start_usrreset(dir);
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(dir / NewFile)) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            siginfo_t info{};
            if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                (void)wait_usrreset(pid, dir); // ended too soon to matter how
                pid = -1;
                return false;
            }
        }
        kill(pid, SIGSTOP);
        return fs::exists(dir / NewFile);
    }

    RunResult resume(pid_t pid)
    {
        kill(pid, SIGCONT);
        return wait_usrreset(pid, dir);
    }

    void TearDown() override
    {
        if (mounted_vfat)
            umount(dir.c_str());
        if (!image.empty())
            fs::remove(image);
        ScratchDirTest::TearDown();
    }

    fs::path image;
    bool mounted_vfat = false;
};

TEST_F(ResetRun, RewritesEveryWholeRecordAndKeepsAnExactBackup)
{
    const Bytes original = sample_user_file(12, 50);
    // Bytes that a text-mode stream would translate or stop at must pass.
    for (char c : {'\r', '\n', '\x1a', '\xff'})
        ASSERT_NE(original.find(c), Bytes::npos);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0640));

    RunOptions options;
    options.args = {"-x", "y"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(fs::file_size(user()), 12u * 110);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    if (!windows_target()) { // Windows has no permission bits to keep
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0640));
    }
    EXPECT_TRUE(no_stray_files(dir));
}

// A request for help or for the version is answered, and no file touched.
class Question : public ResetRun, public testing::WithParamInterface<const char*> {};

TEST_P(Question, IsAnsweredWithoutTouchingAFile)
{
    write_file(user(), sample_user_file(3, 4));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    RunOptions options;
    options.args = {"-x", GetParam()};
    const RunResult got = run_usrreset(dir, options);
    if (GetParam() == std::string("--version")) {
        EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
    } else {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: usrreset")) << got.out;
        EXPECT_EQ(got.err, "");
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Question, testing::Values("--help", "--version", "/?"),
                         [](const auto& param) {
                             return std::string(param.index == 0   ? "Help"
                                                : param.index == 1 ? "Version"
                                                                   : "SlashQuestionMark");
                         });

TEST_F(ResetRun, EmptyUserFileStaysEmpty)
{
    write_file(user(), "");
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_EQ(fs::file_size(backup()), 0u);
}

TEST_F(ResetRun, SecondRunKeepsWhatTheFirstWrote)
{
    write_file(user(), sample_user_file(10, 3));
    ASSERT_TRUE(ended_with(run_usrreset(dir), Done));
    const Bytes first = read_file(user());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), first));
    EXPECT_TRUE(same_bytes(read_file(backup()), first));
}

TEST_F(ResetRun, WithNeitherFileLeavesAnEmptyUserFile)
{
    EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
    ASSERT_TRUE(fs::is_regular_file(user()));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ResetRun, RebuildsAMissingUserFileFromAnEarlierBackup)
{
    const Bytes earlier = sample_user_file(7, 20);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, LeavesAReadOnlyUserFileExactlyAsItWas)
{
    const Bytes original = sample_user_file(4);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0444));

    // Twice: the backup of a read-only file must not stop the next backup.
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0444));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
    if (windows_target()) { // COPY carries the attribute over; the run clears it
        EXPECT_NE(fs::status(backup()).permissions() & fs::perms::owner_write, fs::perms::none);
    }

    // Nothing of the read-only time may stand in the way once it is writable.
    fs::permissions(user(), fs::perms(0644));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

TEST_F(ResetRun, RemovesWhatAnInterruptedRunLeftBehind)
{
    const Bytes original = sample_user_file(5);
    write_file(user(), original);
    // Read-only too, which Windows will not delete as they are.
    for (const char* name : {NewFile, ScratchFile}) {
        write_file(dir / name, "left by a run that was killed");
        fs::permissions(dir / name, fs::perms(0444));
    }

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, BackupThatCannotBeMadeStopsTheRun)
{
    const Bytes original = sample_user_file(6);
    write_file(user(), original);
    fs::create_directory(backup());
    write_file(backup() / "keep", "x");

    EXPECT_TRUE(ended_with(run_usrreset(dir), BackupError));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_EQ(snapshot(backup()), (std::map<std::string, Bytes>{{"keep", "x"}}));
    EXPECT_TRUE(no_stray_files(dir));
}

// A COPY that stops half way, from a file size limit or a full disk.
class FailingCopy : public ResetRun, public testing::WithParamInterface<bool> {};

TEST_P(FailingCopy, KeepsTheEarlierBackup)
{
    const bool full_disk = GetParam();
    if (!windows_target())
        GTEST_SKIP() << "on POSIX the backup is the user file, linked: the other tests cover it";
    std::string why;
    if (full_disk && !mount_small_tmpfs("1m", why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(full_disk ? 5000 : 40);
    const Bytes earlier = sample_user_file(3, 1);
    write_file(user(), original);
    write_file(backup(), earlier);
    fs::permissions(backup(), fs::perms(0444));

    RunOptions options;
    if (!full_disk)
        options.file_size_limit = 1000;
    // Nothing of what the interpreter says about it ("Disk full.") may show.
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupError));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Copies, FailingCopy, testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "FullDisk" : "FileSizeLimit");
});

// A file size limit makes every write past it fail, and with the default
// disposition of SIGXFSZ it would kill the run instead.
class FileSizeLimit : public ResetRun, public testing::WithParamInterface<bool> {};

TEST_P(FileSizeLimit, FailedWritesLoseNothing)
{
    if (windows_target())
        GTEST_SKIP()
            << "the limit would bind Wine's own processes too; the full-disk test covers it";
    const bool with_user_file = GetParam();
    const Bytes original = sample_user_file(40, 9);
    const Bytes earlier = sample_user_file(3);
    if (with_user_file)
        write_file(user(), original);
    write_file(backup(), with_user_file ? earlier : original);

    RunOptions options;
    options.file_size_limit = 1000;
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteError));
    EXPECT_EQ(fs::exists(user()), with_user_file);
    if (with_user_file) {
        EXPECT_TRUE(same_bytes(read_file(user()), original));
    }
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Runs, FileSizeLimit, testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "WithUserFile" : "FromEarlierBackup");
});

// A file system with room for the user file but not for the new one beside it.
TEST_F(ResetRun, FullDiskAfterTheBackupLeavesTheUserFileAsItWas)
{
    std::string why;
    if (!mount_small_tmpfs("1m", why))
        GTEST_SKIP() << why;
    // Room for the files the run writes beside the user file but the last:
    // on POSIX the backup takes no room, on Windows it is a copy.
    const Bytes original = sample_user_file(windows_target() ? 3636 : 5500);
    write_file(user(), original);

    EXPECT_TRUE(ended_with(run_usrreset(dir), WriteError));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// What may be found at the user file's name, or at the backup's when there
// is no user file; none of it is opened, followed or changed.
struct Planted {
    const char* name;
    const char* what;
    bool posix_only; // Wine shows FIFOs, devices and links as plain files
    void (*make)(const fs::path& at, const fs::path& outside);
};

void make_link_to(const fs::path& at, const fs::path& target)
{
    fs::create_symlink(target, at);
}

const Planted PlantedCases[] = {
    {"USR", "directory", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    {"USR", "FIFO", true, [](const fs::path& at, const fs::path&) { mkfifo(at.c_str(), 0600); }},
    {"USR", "link_to_a_file", true,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "secret"); }},
    {"USR", "link_to_a_FIFO", true,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "fifo"); }},
    {"USR", "link_to_a_device", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/dev/zero"); }},
    {"USR", "dangling_link", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "nowhere"); }},
    {"OLD", "directory", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    {"OLD", "link_to_a_file", true,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "secret"); }},
    {"OLD", "link_to_a_device", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/dev/random"); }},
    {"OLD", "link_to_proc_mem", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/proc/self/mem"); }},
};

void PrintTo(const Planted& c, std::ostream* os)
{
    *os << c.name << " " << c.what;
}

class NotARegularFile : public ResetRun, public testing::WithParamInterface<Planted> {
  protected:
    void TearDown() override
    {
        fs::remove_all(outside);
        ResetRun::TearDown();
    }
    fs::path outside;
};

TEST_P(NotARegularFile, IsRefusedAndLeftAlone)
{
    const Planted& c = GetParam();
    if (c.posix_only && windows_target())
        GTEST_SKIP() << "Wine shows FIFOs, devices and links as plain files";
    outside = dir.string() + ".outside";
    fs::create_directory(outside);
    const Bytes secret = sample_user_file(3);
    write_file(outside / "secret", secret);
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    c.make(dir / (std::string("BRINDLEX.") + c.name), outside);
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(same_bytes(read_file(outside / "secret"), secret));
}

INSTANTIATE_TEST_SUITE_P(Names, NotARegularFile, testing::ValuesIn(PlantedCases),
                         [](const auto& param) {
                             return std::string(param.param.name) + "_" + param.param.what;
                         });

TEST_F(ResetRun, NeverWritesThroughALink)
{
    if (windows_target())
        GTEST_SKIP() << "Wine follows symbolic links as if they were the files they name";
    const fs::path victim = dir.string() + ".victim";
    const Bytes original = sample_user_file(8, 1);
    write_file(victim, "must not change");
    write_file(user(), original);
    for (const char* name : {BackupFile, NewFile, ScratchFile})
        fs::create_symlink(victim, dir / name);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(victim), "must not change"));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup())));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    fs::remove(victim);
}

// Standard output that cannot take the message: the run itself succeeded.
class UnwritableOutput : public ResetRun, public testing::WithParamInterface<bool> {};

TEST_P(UnwritableOutput, IsReportedByTheStatus)
{
    const bool pipe = GetParam();
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    RunOptions options;
    options.stdout_closed_pipe = pipe;
    options.stdout_path = pipe ? "" : "/dev/full";
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Unreported));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput, testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "ClosedPipe" : "DeviceFull");
});

// The user file itself becomes the backup, so no data is written for it.
TEST_F(ResetRun, BackupIsTheOriginalFileItself)
{
    if (windows_target())
        GTEST_SKIP() << "on Windows the backup is COPY's";
    const Bytes original = sample_user_file(9, 4);
    write_file(user(), original);
    struct stat before;
    ASSERT_EQ(stat(user().c_str(), &before), 0);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    struct stat after;
    ASSERT_EQ(stat(backup().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

// What a run that failed after its link leaves: the two names one file.
TEST_F(ResetRun, UserFileAndBackupAsOneFile)
{
    if (windows_target())
        GTEST_SKIP() << "Wine makes no hard links of this kind";
    const Bytes original = sample_user_file(6, 1);
    write_file(user(), original);
    fs::create_hard_link(user(), backup());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_EQ(fs::hard_link_count(backup()), 1u);
    EXPECT_TRUE(no_stray_files(dir));
}

// A real file system without hard links: the backup is copied instead.
TEST_F(ResetRun, BackupIsCopiedWhereThereAreNoHardLinks)
{
    if (windows_target())
        GTEST_SKIP() << "on Windows the backup is COPY's";
    if (!running_as_root())
        GTEST_SKIP() << "mounting a vfat image needs root";
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.vfat is not installed (apt-get install dosfstools)";
    image = dir.string() + ".img";
    // The kernel's own vfat where it has one, else the same file system through FUSE.
    const std::string img = "'" + image.string() + "'";
    const std::string at = "'" + dir.string() + "'";
    const std::string make = "truncate -s 8M " + img + " && mkfs.vfat " + img +
                             " >/dev/null 2>&1 && (mount -o loop " + img + " " + at +
                             " || fusefat -o rw+ " + img + " " + at + ") >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a vfat image here (the kernel's vfat, or fusefat)";
    mounted_vfat = true;
    const Bytes original = sample_user_file(9000, 3); // 990,003 bytes: more than one read
    write_file(user(), original);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
}

// Large enough that a run can be caught while it writes its new user file.
Bytes large_user_file()
{
    return sample_user_file(400000, 7); // 44 MB
}

TEST_F(ResetRun, OneRunAtATime)
{
    const Bytes original = large_user_file();
    write_file(user(), original);
    pid_t first = -1;
    ASSERT_TRUE(start_and_hold(first)) << "the first run finished before it could be held";

    const auto held = snapshot(dir);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Busy));
    EXPECT_TRUE(snapshot(dir) == held) << "the second run changed files";

    EXPECT_TRUE(ended_with(resume(first), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(no_stray_files(dir));
}

// What an application may do to the user file while a run is busy with it.
struct Write {
    const char* what;
    bool user_file; // there is one when the run starts
    bool in_place;  // written through the user file's own name and inode
    void (*apply)(const fs::path& user);
};

const Write ApplicationWrites[] = {
    {"appends_a_record", true, true,
     [](const fs::path& user) {
         std::ofstream(user, std::ios::binary | std::ios::app) << Bytes(110, 'n');
     }},
    {"rewrites_in_place", true, true,
     [](const fs::path& user) {
         std::fstream(user, std::ios::binary | std::ios::in | std::ios::out) << "renamed";
     }},
    {"replaces_it", true, false,
     [](const fs::path& user) {
         const fs::path next = user.string() + "~";
         write_file(next, Bytes(220, 'r'));
         fs::rename(next, user);
     }},
    {"creates_it", false, false, [](const fs::path& user) { write_file(user, Bytes(110, 'c')); }},
};

void PrintTo(const Write& w, std::ostream* os)
{
    *os << w.what;
}

class ApplicationWritesDuringARun : public ResetRun, public testing::WithParamInterface<Write> {};

TEST_P(ApplicationWritesDuringARun, AreKept)
{
    const Write& w = GetParam();
    const Bytes original = large_user_file();
    write_file(w.user_file ? user() : backup(), original);
    pid_t run = -1;
    ASSERT_TRUE(start_and_hold(run)) << "the run finished before it could be held";
    std::this_thread::sleep_for(20ms); // past the clock tick the run's own times fell in
    w.apply(user());
    const Bytes written = read_file(user());

    EXPECT_TRUE(ended_with(resume(run), Changed));
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    // On POSIX the backup is the user file itself, so what was written in
    // place is in both until the next run finishes.
    const bool one_file = w.in_place && !windows_target();
    EXPECT_TRUE(same_bytes(read_file(backup()), one_file ? written : original));
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(written)));
    EXPECT_TRUE(same_bytes(read_file(backup()), written));
}

INSTANTIATE_TEST_SUITE_P(Writes, ApplicationWritesDuringARun, testing::ValuesIn(ApplicationWrites),
                         [](const auto& param) { return std::string(param.param.what); });

TEST_F(ResetRun, KeepsTheOwnerOfTheUserFile)
{
    if (windows_target())
        GTEST_SKIP() << "Windows files have no owner and group of this kind";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    write_file(user(), sample_user_file(5));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    fs::permissions(user(), fs::perms(0600));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1002u) << path;
        EXPECT_EQ(st.st_gid, 1003u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// Permissions as an unprivileged user meets them; root would pass through.
TEST_F(ResetRun, RunsInADirectoryThatMayBeWrittenButNotRead)
{
    if (windows_target())
        GTEST_SKIP() << "Windows has no such directory permission";
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(6, 2);
    write_file(user(), original);
    give_to_other_user();
    fs::permissions(dir, fs::perms(0300));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    fs::permissions(dir, fs::perms(0700));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, UserFileTheRunMayNotReadIsNotFound)
{
    if (windows_target())
        GTEST_SKIP() << "Windows has no permission bits";
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(2);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0600)); // root's own file
    fs::permissions(dir, fs::perms(0777));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_FALSE(fs::exists(backup()));
}

// The backup must come from the interpreter that COMSPEC names: with one that
// does nothing, no backup is made and the run must notice.
TEST_F(ResetRun, BackupComesFromTheCommandInterpreter)
{
    if (!windows_target())
        GTEST_SKIP() << "only Windows makes its backup through the command interpreter";
    const auto windows_path = [](const fs::path& path) {
        std::string name = "Z:" + path.string();
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    };
    // Wine takes COMSPEC from its registry, not from the Unix environment, so
    // it is set by a command interpreter that then starts usrreset.
    const auto started_by = [&](const std::string& interpreter) {
        RunOptions options;
        for (const std::string& word : usrreset_command()) {
            if (!word.ends_with(".exe"))
                options.command.push_back(word);
            else
                options.command.insert(
                    options.command.end(),
                    {"cmd", "/c", "set COMSPEC=" + interpreter + "&& " + windows_path(word)});
        }
        return options;
    };
    const fs::path exe = fs::path(usrreset_command().back());
    const Bytes original = sample_user_file(5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(
        run_usrreset(dir, started_by(windows_path(exe.parent_path() / "null_interpreter.exe"))),
        BackupError));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));

    // And with the real interpreter, started the same way, the backup is made.
    EXPECT_TRUE(ended_with(run_usrreset(dir, started_by("C:\\windows\\system32\\cmd.exe")), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

} // namespace
