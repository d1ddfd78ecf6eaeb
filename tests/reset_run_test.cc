// The real binary, run in a scratch directory, on real files and real faults.
#include "reset_run.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fs::perms;

class ResetRun : public ScratchDirTest {};

// What only the POSIX build has: permission bits, owners, links, FIFOs.
class PosixRun : public ResetRun {
  protected:
    void SetUp() override
    {
        if (windows_target())
            GTEST_SKIP() << "a POSIX case: Wine shows none of this as POSIX does";
        ResetRun::SetUp();
    }
};

TEST_F(ResetRun, RewritesEveryWholeRecordAndKeepsAnExactBackup)
{
    const Bytes original = sample_user_file(12, 50);
    // Bytes that a text-mode stream would translate or stop at must pass.
    for (char c : {'\r', '\n', '\x1a', '\xff'})
        ASSERT_NE(original.find(c), Bytes::npos);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0640));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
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
    if (GetParam() == std::string("/?") && !windows_target())
        GTEST_SKIP() << "here a path, refused as an operand (RefusedArgument)";
    write_file(user(), sample_user_file(3, 4));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    // Alone, and after a dry run's option, which both come before.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{GetParam()}, std::vector<std::string>{"-n", GetParam()}}) {
        SCOPED_TRACE(args.size());
        RunOptions options;
        options.args = args;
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
}

INSTANTIATE_TEST_SUITE_P(Arguments, Question, testing::ValuesIn(Questions), question_name);

// The usage lists every status with its message as the program has them,
// so that the two cannot drift apart.
TEST_F(ResetRun, UsageListsEveryStatusAndItsMessage)
{
    RunOptions options;
    options.args = {"--help"};
    const RunResult got = run_usrreset(dir, options);
    ASSERT_EQ(got.status, 0);
    const Bytes text = windows_target() ? got.out : crlf_text(got.out);
    for (int o = 0; o < program::OutcomeCount; ++o) {
        const Bytes message = program::OutcomeMessages[o];
        Bytes number = std::to_string(o);
        number.resize(3, ' ');
        const Bytes line =
            "\r\n  " + number + (message.empty() ? "(" : message.substr(0, message.size() - 2));
        EXPECT_NE(text.find(line), Bytes::npos) << "status " << o << " is not listed so:\n"
                                                << got.out;
    }
}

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
    if (!windows_target()) { // any application may open it, as any new file
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0666 & ~mask));
    }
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
        EXPECT_EQ(fs::hard_link_count(user()), 1u) << "linked to its backup";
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
    // Copies of the user file, as a run killed while it made its backup
    // leaves them; read-only too, which Windows will not delete as they are.
    for (const char* name : {NewFile, ScratchFile}) {
        write_file(dir / name, original);
        fs::permissions(dir / name, fs::perms(0444));
    }

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// What is at a scratch name that the run cannot prove a copy may be the
// only copy of the user's data (an exchange with an application's save
// leaves one there): it stays, and so does everything else, run after run,
// until the operator moves it away. A copy goes, by its bytes or as a
// second name of the user file or the backup.
struct LeftOver {
    const char* what;
    const char* name;
    enum { other_data, user_file, backup, empty, link_to_backup } what_is_there;
};

void PrintTo(const LeftOver& c, std::ostream* os)
{
    *os << c.what;
}

class LeftOverAtAScratchName : public PosixRun, public testing::WithParamInterface<LeftOver> {};

TEST_P(LeftOverAtAScratchName, GoesOnlyIfItIsACopy)
{
    const LeftOver& c = GetParam();
    const Bytes original = sample_user_file(6, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    const fs::path left = dir / c.name;
    const Bytes saved = sample_user_file(7); // an application's, found nowhere else
    switch (c.what_is_there) {
    case LeftOver::other_data:
        write_file(left, saved);
        break;
    case LeftOver::user_file:
        write_file(left, original);
        break;
    case LeftOver::backup:
        write_file(left, earlier);
        break;
    case LeftOver::empty:
        write_file(left, "");
        break;
    case LeftOver::link_to_backup:
        fs::create_hard_link(backup(), left);
        break;
    }
    const auto before = snapshot(dir);

    if (c.what_is_there == LeftOver::other_data) {
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
            EXPECT_EQ(snapshot(dir), before);
        }
        fs::rename(left, dir / "saved");
    }
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    if (c.what_is_there == LeftOver::other_data) {
        EXPECT_TRUE(same_bytes(read_file(dir / "saved"), saved));
        fs::remove(dir / "saved");
    }
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Names, LeftOverAtAScratchName,
    testing::Values(LeftOver{"new_name_other_data", NewFile, LeftOver::other_data},
                    LeftOver{"scratch_name_other_data", ScratchFile, LeftOver::other_data},
                    LeftOver{"new_name_the_user_file", NewFile, LeftOver::user_file},
                    LeftOver{"new_name_the_backup", NewFile, LeftOver::backup},
                    LeftOver{"scratch_name_empty", ScratchFile, LeftOver::empty},
                    LeftOver{"scratch_name_a_second_name_of_the_backup", ScratchFile,
                             LeftOver::link_to_backup}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(ResetRun, BackupThatCannotBeMadeStopsTheRun)
{
    const Bytes original = sample_user_file(6);
    write_file(user(), original);
    fs::create_directory(backup());
    write_file(backup() / "keep", "x");

    EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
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
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupFailed));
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
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteFailed));
    EXPECT_EQ(fs::exists(user()), with_user_file);
    if (with_user_file) {
        EXPECT_TRUE(same_bytes(read_file(user()), original));
    }
    // A backup is put in place only with a new user file to go with it.
    EXPECT_TRUE(same_bytes(read_file(backup()), with_user_file ? earlier : original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Runs, FileSizeLimit, testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "WithUserFile" : "FromEarlierBackup");
});

// A file system with room for the user file but not for the new one beside it.
TEST_F(ResetRun, FullDiskLeavesTheUserFileAndTheEarlierBackup)
{
    std::string why;
    if (!mount_small_tmpfs("1m", why))
        GTEST_SKIP() << why;
    // Room for the files the run writes beside the user file but the last:
    // on POSIX the backup takes no room, on Windows it is a copy.
    const Bytes original = sample_user_file(windows_target() ? 3636 : 5500);
    const Bytes earlier = sample_user_file(3, 1);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_usrreset(dir), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// What may be found at the user file's name, or at the backup's when there
// is no user file; none of it is opened, followed or changed.
struct Planted {
    const char* name;
    const char* what;
    // Wine shows FIFOs and devices, and links to them, as plain files, which
    // it opens to look at; the run refuses a link to a file there too.
    bool posix_only;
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
    {"USR", "link_to_a_file", false,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "secret"); }},
    {"USR", "link_to_a_FIFO", true,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "fifo"); }},
    {"USR", "link_to_a_device", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/dev/zero"); }},
    {"USR", "dangling_link", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "nowhere"); }},
    {"OLD", "directory", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    {"OLD", "link_to_a_file", false,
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
        GTEST_SKIP() << "Wine shows FIFOs and devices, and links to them, as plain files";
    outside = dir.string() + ".outside";
    fs::create_directory(outside);
    const Bytes secret = sample_user_file(3);
    write_file(outside / "secret", secret);
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    const std::string name = std::string("BRINDLEX.") + c.name;
    c.make(dir / name, outside);
    const auto before = snapshot(dir);

    // Looked at, never opened: an open of a FIFO or device may have effects.
    RunOptions options;
    const fs::path trace = dir.string() + ".opens";
    if (!windows_target() && have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=open,openat"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(same_bytes(read_file(outside / "secret"), secret));
    if (!options.prefix.empty()) {
        EXPECT_EQ(read_file(trace).find("\"" + name + "\""), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NotARegularFile, testing::ValuesIn(PlantedCases),
                         [](const auto& param) {
                             return std::string(param.param.name) + "_" + param.param.what;
                         });

// Which call a run makes to look at the user file for the last time before
// it opens it, and its number as strace counts: from a run of the same
// files in a directory beside dir.
bool last_look_before_open(const fs::path& dir, std::string& call, int& nth)
{
    const fs::path beside = dir.string() + ".count";
    fs::create_directory(beside);
    fs::copy_file(dir / UserFile, beside / UserFile);
    const fs::path trace = dir.string() + ".looks";
    RunOptions options;
    options.prefix = {"strace", "-qq",
                      "-o",     trace.string(),
                      "-e",     "trace=newfstatat,fstatat64,lstat,stat,statx,openat,open"};
    (void)run_usrreset(beside, options); // only its calls matter
    std::map<std::string, int> counts;
    std::ifstream in(trace);
    bool found = false;
    for (std::string line; !found && std::getline(in, line);) {
        const std::string name = line.substr(0, line.find('('));
        if (name == "openat" || name == "open") {
            found = line.find("\"BRINDLEX.USR\"") != std::string::npos;
            continue;
        }
        nth = ++counts[name];
        call = name;
        if (line.find("\"BRINDLEX.USR\"") == std::string::npos)
            call.clear();
    }
    fs::remove(trace);
    fs::remove_all(beside);
    return found && !call.empty();
}

// A link put at the user file's name after the run has looked at it is not
// followed: an open of what it names (a FIFO, a device) may have effects.
TEST_F(PosixRun, LinkPutInPlaceBetweenTheLookAndTheOpenIsNotFollowed)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path victim = dir.string() + ".victim";
    const Bytes original = sample_user_file(4, 1);
    write_file(victim, original);
    write_file(user(), original);
    std::string call;
    int nth = 0;
    ASSERT_TRUE(last_look_before_open(dir, call, nth))
        << "no look at the user file before its open";
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, victim.c_str(), IN_OPEN), 0);
    HeldRun held;
    std::string why;
    ASSERT_TRUE(start_held(dir, {call.c_str(), nullptr, nth}, held, why)) << why;
    std::error_code ec;
    fs::remove(user(), ec);
    fs::create_symlink(victim, user(), ec);
    auto before = snapshot(dir);
    before.erase(LockFile); // the held run's

    EXPECT_TRUE(ended_with(resume(held, dir), NotRegular));
    inotify_event event;
    EXPECT_LT(read(opens, &event, sizeof event), 0) << "the run opened what the link names";
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(same_bytes(read_file(victim), original));
    close(opens);
    fs::remove(victim);
}

// The user file changed by hand while a run is held between two of its
// calls on it: between the look at its name and its open, and between two
// reads of its records. The run ends as the first of its checks that sees
// the change says, and leaves the user file as it was left and the earlier
// backup as it was.
enum class Moment {
    before_the_open,   // after the last look at the name
    between_two_reads, // after the first read of its records
};

struct UserFileRace {
    const char* what;
    Moment moment;
    void (*change)(const fs::path& user);
    program::Outcome want;
};

void PrintTo(const UserFileRace& c, std::ostream* os)
{
    *os << c.what;
}

void swap_for_a_directory(const fs::path& user)
{
    fs::remove(user);
    fs::create_directory(user);
}

void swap_for_a_fifo(const fs::path& user)
{
    fs::remove(user);
    ASSERT_EQ(mkfifo(user.c_str(), 0644), 0);
}

void swap_for_another_file(const fs::path& user)
{
    const fs::path next = user.string() + "~";
    write_file(next, sample_user_file(3));
    fs::rename(next, user);
}

void remove_it(const fs::path& user)
{
    fs::remove(user);
}

void cut_shorter(const fs::path& user)
{
    fs::resize_file(user, fs::file_size(user) / 2);
}

class UserFileChanged : public PosixRun, public testing::WithParamInterface<UserFileRace> {};

TEST_P(UserFileChanged, EndsAsTheFirstCheckThatSeesItSays)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const UserFileRace& c = GetParam();
    // A cut of an open file waits for the run's lease on it: so that the
    // run's own checks must see it, as on a file system without leases,
    // root runs it without one (it lacks the right to one on another
    // user's file).
    const bool cut_while_open = c.change == cut_shorter && c.moment != Moment::before_the_open;
    if (cut_while_open && !running_as_root())
        GTEST_SKIP() << "only root may run without a lease on a file of its own";
    // More than one read's worth where a read is to be cut short.
    const Bytes original =
        sample_user_file(c.moment == Moment::between_two_reads ? ChunkRecords + 50 : 40, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    RunOptions options;
    if (cut_while_open) {
        for (const fs::path& path : {user(), backup()})
            ASSERT_EQ(chown(path.c_str(), OtherUid, OtherGid), 0);
        options.prefix = {"setpriv", "--inh-caps", "-lease", "--bounding-set", "-lease", "--"};
    }
    Hold hold{"read", UserFile};
    std::string look;
    if (c.moment == Moment::before_the_open) {
        // Counted among every call of its kind.
        ASSERT_TRUE(last_look_before_open(dir, look, hold.nth))
            << "no look at the user file before its open";
        hold = {look.c_str(), nullptr, hold.nth};
    }
    // strace says on its standard error how it found the user file's name.
    options.stderr_path = dir.string() + ".strace";
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, hold, run, why, options)) << why;
    c.change(user());
    // What the run is to read: with no user file, the earlier backup.
    const Bytes source = fs::is_regular_file(user()) ? read_file(user()) : earlier;
    auto before = snapshot(dir);
    before.erase(LockFile); // the held run's
    before.erase(NewFile);  // and its new file, once it reads

    EXPECT_TRUE(ended_with(resume(run, dir, options), outcome(c.want)));
    const Bytes errors = read_file(options.stderr_path);
    fs::remove(options.stderr_path);
    EXPECT_EQ(errors.find("\n"), errors.rfind("\n")) << errors; // strace's one line alone
    EXPECT_TRUE(no_stray_files(dir));
    if (c.want != program::Done) {
        EXPECT_EQ(snapshot(dir), before);
        return;
    }
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(source)));
    EXPECT_TRUE(same_bytes(read_file(backup()), source));
}

// Once the file is open, anything put at its name is an application's
// save by rename, and a cut after the last read is its write: see
// ApplicationWritesDuringARun and SaveByRename.
INSTANTIATE_TEST_SUITE_P(
    Races, UserFileChanged,
    testing::Values(
        UserFileRace{"directory_before_the_open", Moment::before_the_open, swap_for_a_directory,
                     program::NotRegular},
        UserFileRace{"fifo_before_the_open", Moment::before_the_open, swap_for_a_fifo,
                     program::NotRegular},
        // An application's save by rename: a change, which a rerun takes.
        UserFileRace{"another_file_before_the_open", Moment::before_the_open, swap_for_another_file,
                     program::Changed},
        // As if there had been none: the backup is the one source.
        UserFileRace{"removed_before_the_open", Moment::before_the_open, remove_it, program::Done},
        // The file as opened is the one read.
        UserFileRace{"cut_before_the_open", Moment::before_the_open, cut_shorter, program::Done},
        UserFileRace{"cut_between_two_reads", Moment::between_two_reads, cut_shorter,
                     program::ReadFailed}),
    [](const auto& param) { return std::string(param.param.what); });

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

// Standard output that cannot take the message: the status still says how
// the run ended, and a failure is never taken for success.
struct Unwritable {
    const char* what;
    bool pipe;      // a pipe nobody reads, else /dev/full
    bool user_file; // else neither file: the run fails
};

void PrintTo(const Unwritable& u, std::ostream* os)
{
    *os << u.what;
}

class UnwritableOutput : public ResetRun, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableOutput, IsReportedByTheStatus)
{
    const Unwritable& u = GetParam();
    const Bytes original = sample_user_file(3);
    if (u.user_file)
        write_file(user(), original);
    RunOptions options;
    options.stdout_closed_pipe = u.pipe;
    options.stdout_path = u.pipe ? "" : "/dev/full";
    const RunResult r = run_usrreset(dir, options);
    if (u.user_file) {
        EXPECT_TRUE(ended_with(r, OutputFailed));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    } else {
        EXPECT_EQ(r.status, NotFound.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput,
                         testing::Values(Unwritable{"ClosedPipe", true, true},
                                         Unwritable{"DeviceFull", false, true},
                                         Unwritable{"ClosedPipeAfterAFailure", true, false},
                                         Unwritable{"DeviceFullAfterAFailure", false, false}),
                         [](const auto& param) { return std::string(param.param.what); });

// Whether any extent of the file shares its blocks with another file.
bool shares_blocks(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    alignas(
        struct fiemap) char buffer[sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 32;
    const bool mapped = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    for (std::uint32_t i = 0; mapped && i < map->fm_mapped_extents; ++i) {
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
            return true;
    }
    return false;
}

// Every extended attribute of a file (ACLs among them) with its value.
std::map<std::string, Bytes> attributes(const fs::path& path)
{
    std::map<std::string, Bytes> found;
    char names[4096];
    const ssize_t size = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
        found[names + at] = n < 0 ? "(unreadable)" : Bytes(value, std::size_t(n));
    }
    return found;
}

// How the backup is made on each kind of file system, and that the result
// is the same on all of them.
struct FileSystem {
    const char* type;   // "" for the one the tests run on
    const char* backup; // "clone", "link" or "copy"
};

void PrintTo(const FileSystem& f, std::ostream* os)
{
    *os << (f.type[0] ? f.type : "default");
}

class OnFileSystem : public PosixRun, public testing::WithParamInterface<FileSystem> {
  protected:
    void SetUp() override
    {
        PosixRun::SetUp();
        std::string why;
        if (!IsSkipped() && GetParam().type[0] != '\0' && !mount_image(GetParam().type, why))
            GTEST_SKIP() << why;
    }
};

TEST_P(OnFileSystem, BackupIsASnapshotAndTheRebuildExact)
{
    const std::string kind = GetParam().backup;
    const Bytes original = sample_user_file(9000, 3); // 990,003 bytes: more than one read
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    std::error_code no_modes; // FAT has none
    fs::permissions(user(), fs::perms(0640), no_modes);
    struct stat before;
    ASSERT_EQ(stat(user().c_str(), &before), 0);
    // A reader that keeps the old user file, so that the backup's clone
    // still has it to share blocks with; not on FAT, which is FUSE's here,
    // and FUSE keeps such a file under a name of its own.
    const int reader = kind == "copy" ? -1 : open(user().c_str(), O_RDONLY);
    ASSERT_TRUE(kind == "copy" || reader >= 0);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    struct stat after;
    ASSERT_EQ(stat(backup().c_str(), &after), 0);
    EXPECT_EQ(after.st_nlink, 1u);
    if (kind == "link") { // the user file itself: no data written for it
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(shares_blocks(backup()), kind == "clone");
    }
    if (reader >= 0)
        close(reader);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
    // Already reset, nothing changes: where blocks are shared, the new user
    // file is the old one's blocks, not a copy of them.
    EXPECT_EQ(shares_blocks(user()), kind == "clone");
}

// A first run where the rule changes every record, and one where it changes
// none but the last: what is written over a clone must be all of it, or
// exactly that record.
TEST_P(OnFileSystem, EveryRecordOrOneRecordChanged)
{
    if (GetParam().backup != std::string("clone"))
        GTEST_SKIP() << "only over a clone are records written one by one";
    for (const bool every : {true, false}) {
        SCOPED_TRACE(every ? "every record" : "the last record");
        Bytes original = sample_user_file(12000, 50);
        for (std::size_t at = 33; at + 2 <= original.size() - 50; at += 110)
            original.replace(at, 2, every ? "AB" : "  ");
        if (!every)
            original.replace(original.size() - 50 - 110 + 33, 2, "AB");
        write_file(user(), original);
        fs::remove(backup());

        EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

// The writes a run made to the new user file, as strace saw them: where
// each began and how long it was; false where strace could not tell.
bool writes_to_new_file(const fs::path& dir, std::vector<std::pair<long long, long long>>& writes)
{
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=write,lseek",
                      "-s",     "0",   "-P", NewFile,        "-P", (dir / NewFile).string()};
    const RunResult r = run_usrreset(dir, options);
    std::istringstream lines(read_file(trace));
    fs::remove(trace);
    if (!ended_with(r, Done))
        return false;
    long long position = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.rfind(" = ");
        if (equals == std::string::npos)
            return false;
        const long long result = std::stoll(line.substr(equals + 3));
        if (line.starts_with("lseek(")) {
            position = result;
        } else if (line.starts_with("write(")) {
            writes.emplace_back(position, result);
            position += result;
        }
    }
    return true;
}

// A first run where the records that change lie scattered among those the
// rule keeps: a stretch with a change in every block, one with a change
// every few blocks, reset blocks across two blocks, reset blocks zero but
// for their first or last byte (which change) or all zero (which do not),
// and changes some 300 KiB apart. Over a clone every block that holds a
// change is written, once and whole (but the last, which ends with the
// last record); unchanged blocks only between changes close together.
TEST_P(OnFileSystem, ScatteredChangesAreWrittenInWholeBlocks)
{
    constexpr std::size_t Records = 40000; // several of the run's reads
    constexpr std::size_t Block = 4096;
    Bytes original = sample_user_file(Records, 50);
    const auto mark = [&](std::size_t r, const Bytes& keep) {
        original.replace(r * 110 + 33, 2, keep);
    };
    const auto block_of = [&](std::size_t r, int last) {
        return (r * 110 + 35 + 31 * last) / Block;
    };
    for (std::size_t r = 0; r < Records; ++r)
        mark(r, r < 12000                   ? (r % 37 == 5 ? "AB" : "  ")
                : r < 21000 && r % 211 == 7 ? Bytes(2, '\0')
                                            : "  ");
    for (std::size_t r = 12000, n = 0; r < 21000 && n < 20; ++r) {
        if (block_of(r, 0) != block_of(r, 1)) {
            mark(r, " A");
            ++n;
        }
    }
    for (const std::size_t r : {15000u, 16000u, 30000u}) {
        original.replace(r * 110 + 35, 32, Bytes(32, '\0'));
        mark(r, "A ");
    }
    original[15000 * 110 + 35 + 31] = '\x01';
    original[16000 * 110 + 35] = '\x01';
    for (const std::size_t r :
         {std::size_t{22000}, std::size_t{25000}, std::size_t{35000}, Records - 1})
        mark(r, "AB");
    write_file(user(), original);
    fs::remove(backup());

    const Bytes want = expected_after_reset(original);
    std::set<std::size_t> blocks; // those that hold a change
    for (std::size_t r = 0; r < Records; ++r) {
        if (original.compare(r * 110, 110, want, r * 110, 110) != 0) {
            blocks.insert(block_of(r, 0));
            blocks.insert(block_of(r, 1));
        }
    }
    std::vector<std::pair<long long, long long>> writes;
    const bool traced = GetParam().backup == std::string("clone") && have_strace();
    if (traced)
        ASSERT_TRUE(writes_to_new_file(dir, writes));
    else
        EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), want));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    if (!traced)
        return;
    std::set<std::size_t> written;
    const long long end = Records * 110;
    const long long block = Block;
    for (const auto& [at, size] : writes) {
        EXPECT_EQ(at % block, 0) << "a write at " << at;
        EXPECT_TRUE(size % block == 0 || at + size == end) << size << " bytes at " << at;
        for (long long b = at / block; b * block < at + size; ++b)
            EXPECT_TRUE(written.insert(std::size_t(b)).second) << "block " << b << " twice";
    }
    EXPECT_TRUE(std::includes(written.begin(), written.end(), blocks.begin(), blocks.end()));
    // Each stretch of blocks written begins and ends with a change, and
    // holds less than 256 KiB without one.
    std::size_t unchanged = 0;
    for (const std::size_t b : written) {
        const bool changed = blocks.contains(b);
        if (!written.contains(b - 1) || !written.contains(b + 1)) {
            EXPECT_TRUE(changed) << "block " << b << " ends a write and holds no change";
        }
        unchanged = changed ? 0 : unchanged + 1;
        EXPECT_LT(unchanged, (256u << 10) / Block) << "block " << b;
    }
    // And the unchanged blocks between changes less than 64 KiB apart are
    // written with them, where both lie in one of the run's reads (the
    // bytes of the one before are gone by the next): each stretch left
    // shared costs an extent.
    constexpr std::size_t ReadBytes = ChunkRecords * 110;
    std::size_t gaps = 0;
    for (auto b = blocks.begin(); b != blocks.end() && std::next(b) != blocks.end(); ++b) {
        const std::size_t next = *std::next(b);
        if (next == *b + 1 || (next - *b - 1) * Block >= (64u << 10) ||
            *b * Block / ReadBytes != ((next + 1) * Block - 1) / ReadBytes)
            continue;
        ++gaps;
        for (std::size_t between = *b + 1; between < next; ++between)
            EXPECT_TRUE(written.contains(between)) << "block " << between << " between changes";
    }
    EXPECT_GT(gaps, 0u) << "no changes close together";
}

// ACLs, set-ID bits and extended attributes go to the new user file and to
// a backup that is a file of its own; a security label is the system's to
// give a new file, and stays only on the file that had it.
TEST_P(OnFileSystem, KeepsAttributesAndAcls)
{
    if (GetParam().backup == std::string("copy"))
        GTEST_SKIP() << "FAT keeps no attributes";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    if (std::system("command -v setfacl >/dev/null 2>&1 && command -v setfattr >/dev/null 2>&1") !=
        0)
        GTEST_SKIP() << "setfacl and setfattr are not installed (apt-get install acl attr)";
    write_file(user(), sample_user_file(4));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    ASSERT_EQ(chmod(user().c_str(), 02660), 0);
    const std::string name = "'" + user().string() + "'";
    ASSERT_EQ(std::system(("setfacl -m u:1004:rw " + name + " && setfattr -n user.origin -v x " +
                           name + " && setfattr -n security.usrreset-test -v label " + name)
                              .c_str()),
              0);
    auto want = attributes(user());
    ASSERT_TRUE(want.contains("system.posix_acl_access"));
    ASSERT_EQ(want.erase("security.usrreset-test"), 1u);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    const bool backup_is_the_file = GetParam().backup == std::string("link");
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1002u) << path;
        EXPECT_EQ(st.st_gid, 1003u) << path;
        EXPECT_EQ(st.st_mode & 07777, 02660u) << path;
        auto got = attributes(path);
        if (path == backup() && backup_is_the_file) {
            EXPECT_EQ(got["security.usrreset-test"], "label") << path;
            got.erase("security.usrreset-test");
        }
        EXPECT_EQ(got, want) << path;
    }
}

// A default ACL on the directory would give a new file entries the user
// file lacks: the run's files have exactly its ACL, and the lock file,
// which only the user file's owner may open, none at all.
TEST_P(OnFileSystem, AclIsExactlyTheUserFilesAndTheLockPrivate)
{
    if (GetParam().backup == std::string("copy"))
        GTEST_SKIP() << "FAT keeps no ACLs";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    if (!have_strace() || std::system("command -v setfacl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace and setfacl are needed (apt-get install strace acl)";
    write_file(user(), sample_user_file(40, 3));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    ASSERT_EQ(chmod(user().c_str(), 0664), 0);
    ASSERT_EQ(std::system(("setfacl -d -m u:1004:rw '" + dir.string() + "'").c_str()), 0);
    const auto want = attributes(user());
    ASSERT_FALSE(want.contains("system.posix_acl_access"));

    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"fsync", NewFile}, run, why)) << why;
    struct stat lock;
    EXPECT_EQ(stat((dir / LockFile).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 1002u);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_FALSE(attributes(dir / LockFile).contains("system.posix_acl_access"));
    EXPECT_TRUE(ended_with(resume(run, dir), Done));
    for (const fs::path& path : {user(), backup()}) {
        EXPECT_EQ(attributes(path), want) << path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFileSystem,
                         testing::Values(FileSystem{"", "link"}, FileSystem{"xfs", "clone"},
                                         FileSystem{"btrfs", "clone"},
                                         FileSystem{"ext4_whole_seconds", "link"},
                                         FileSystem{"vfat", "copy"}),
                         [](const auto& param) {
                             return std::string(param.param.type[0] ? param.param.type : "default");
                         });

// Where the new user file could not be a clone, neither can the backup: a
// scratch file made only to learn that would cost an inode, which a linked
// backup does not need.
TEST_F(PosixRun, NoCloneOfTheBackupIsTriedWhereTheNewFilesWasRefused)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), sample_user_file(20, 3));
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    // Refused as on a file system that shares no blocks, wherever this runs.
    options.prefix = {"strace", "-qq",
                      "-o",     trace.string(),
                      "-e",     "trace=openat,ioctl",
                      "-e",     "inject=ioctl:error=EOPNOTSUPP"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    const Bytes calls = read_file(trace);
    fs::remove(trace);
    EXPECT_NE(calls.find("\"BRINDLEX.NEW\", O_WRONLY"), Bytes::npos) << calls;
    EXPECT_EQ(calls.find("\"BRINDLEX.TMP\", O_WRONLY"), Bytes::npos) << calls;
    EXPECT_EQ(fs::hard_link_count(backup()), 1u);
}

// What a run that failed after its link leaves: the two names one file.
TEST_F(PosixRun, UserFileAndBackupAsOneFile)
{
    const Bytes original = sample_user_file(6, 1);
    write_file(user(), original);
    fs::create_hard_link(user(), backup());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_EQ(fs::hard_link_count(backup()), 1u);
    EXPECT_TRUE(no_stray_files(dir));
}

// Held once its new user file is written and synced, before it checks the
// user file and makes the backup.
bool hold_before_the_check(const fs::path& dir, HeldRun& held, std::string& why,
                           const RunOptions& options = {})
{
    return start_held(dir, {"fsync", NewFile}, held, why, options);
}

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

// What an application may do to the user file while a run is busy with it.
struct Write {
    const char* what;
    bool user_file; // there is one when the run starts
    void (*apply)(const fs::path& user);
    bool opens_it = true; // for writing: a lease on it makes it wait for the run
};

// Flips the top bit of two bytes 64 apart and puts the modification time
// back, as a tool that keeps times does: a write that lane sums miss.
void flip_two_top_bits(const fs::path& user, bool time_back)
{
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    const int fd = open(user.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const off_t at : {off_t(7), off_t(71)}) {
        unsigned char byte = 0;
        ASSERT_EQ(pread(fd, &byte, 1, at), 1);
        byte ^= 0x80;
        ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    }
    close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (time_back) {
        ASSERT_EQ(utimensat(AT_FDCWD, user.c_str(), times, 0), 0);
    }
}

const Write ApplicationWrites[] = {
    {"flips_two_top_bits", true, [](const fs::path& user) { flip_two_top_bits(user, false); }},
    {"flips_two_top_bits_and_puts_the_time_back", true,
     [](const fs::path& user) { flip_two_top_bits(user, true); }},
    // Past the first read, at no word's start and at the last byte of 64 (as
    // a digest takes them): a second read that stopped early, or skipped
    // bytes, would miss it.
    {"rewrites_a_byte_in_a_later_chunk_and_puts_the_time_back", true,
     [](const fs::path& user) {
         struct stat st;
         ASSERT_EQ(stat(user.c_str(), &st), 0);
         const int fd = open(user.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         constexpr off_t At = off_t((ChunkRecords + 5) * 110 + 25);
         static_assert(At % 64 == 63);
         ASSERT_EQ(pwrite(fd, "\x01", 1, At), 1);
         close(fd);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, user.c_str(), times, 0), 0);
     }},
    {"appends_a_record", true,
     [](const fs::path& user) {
         std::ofstream(user, std::ios::binary | std::ios::app) << Bytes(110, 'n');
     }},
    {"rewrites_in_place", true,
     [](const fs::path& user) {
         std::fstream(user, std::ios::binary | std::ios::in | std::ios::out) << "renamed";
     }},
    {"rewrites_in_place_and_puts_the_time_back", true,
     [](const fs::path& user) {
         struct stat st;
         ASSERT_EQ(stat(user.c_str(), &st), 0);
         std::fstream(user, std::ios::binary | std::ios::in | std::ios::out) << "renamed";
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, user.c_str(), times, 0), 0);
     }},
    {"replaces_it", true,
     [](const fs::path& user) {
         const fs::path next = user.string() + "~";
         write_file(next, Bytes(220, 'r'));
         fs::rename(next, user);
     },
     false},
    {"creates_it", false, [](const fs::path& user) { write_file(user, Bytes(110, 'c')); }, false},
};

struct WriteCase {
    Write write;
    const char* file_system; // "" for the one the tests run on
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.write.what << " on " << (c.file_system[0] ? c.file_system : "default");
}

class ApplicationWritesDuringARun : public PosixRun, public testing::WithParamInterface<WriteCase> {
  protected:
    void SetUp() override
    {
        PosixRun::SetUp();
        if (!IsSkipped() && !have_strace())
            GTEST_SKIP() << "strace is not installed (apt-get install strace)";
        std::string why;
        if (!IsSkipped() && GetParam().file_system[0] != '\0' &&
            !mount_image(GetParam().file_system, why))
            GTEST_SKIP() << why;
    }
};

// Waits until an open of path for writing waits for a lease on it to be
// let go, as the kernel lists it; false if none does within ten seconds.
bool open_waits_for_lease(const fs::path& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // As the kernel names a file there: its device in hex, its inode.
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string inode = file;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("LEASE  BREAKING") != std::string::npos &&
                line.find(inode) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The change time decides whether the times can tell a write: a file whose
// modification time was set to a whole second, as archive tools set it, but
// whose change time is fine, is trusted without a second read. Run without a
// lease (root, kept from one on another user's file), which would decide
// alone.
TEST_F(PosixRun, WholeSecondModificationTimeDoesNotCostASecondRead)
{
    if (!running_as_root())
        GTEST_SKIP() << "only root may run without a lease on a file of its own";
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(ChunkRecords + 10, 3);
    write_file(user(), original);
    const timespec whole_second[2] = {{1767225600, 0}, {1767225600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, user().c_str(), whole_second, 0), 0);
    ASSERT_EQ(chown(user().c_str(), OtherUid, OtherGid), 0);
    settle(user());
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    ASSERT_NE(st.st_ctim.tv_nsec % 1000000, 0) << "a file system with coarse change times";
    const fs::path trace = dir.string() + ".reads";
    RunOptions options;
    options.prefix = {
        "setpriv", "--inh-caps",   "-lease", "--bounding-set", "-lease", "--",    "strace", "-qq",
        "-o",      trace.string(), "-e",     "trace=pread64",  "-P",     UserFile};
    options.stderr_path = dir.string() + ".strace"; // strace's word on the name it traces

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    fs::remove(options.stderr_path);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(read_file(trace).find("pread64("), Bytes::npos) << "read twice:\n"
                                                              << read_file(trace);
    fs::remove(trace);
}

// An open for writing between two reads of the user file: the writer waits
// for the run, which reads no more of the file and gives up at once.
TEST_F(PosixRun, OpenForWritingBetweenTwoReadsEndsTheReading)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(3 * ChunkRecords, 5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    RunOptions options;
    options.stderr_path = dir.string() + ".strace"; // strace's word on the name it holds at
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"read", UserFile, 1}, run, why, options)) << why;
    std::thread application([&] {
        const int fd = open(user().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "late", 4, 0), 4);
        close(fd);
    });
    EXPECT_TRUE(open_waits_for_lease(user()));
    Bytes reads;
    const RunResult r = resume(run, dir, options, &reads);
    application.join();
    fs::remove(options.stderr_path);

    EXPECT_TRUE(ended_with(r, Changed));
    const std::size_t held = reads.find("--- stopped by SIGSTOP");
    ASSERT_NE(held, Bytes::npos) << reads;
    EXPECT_EQ(reads.find("read(", held), Bytes::npos) << "read on after the open:\n"
                                                      << reads.substr(held);
    Bytes written = original;
    written.replace(0, 4, "late");
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// As root, the run is kept from taking a lease on the user file (it lacks
// the right to one on another user's file), so that the times and bytes
// alone must show the write, as on a file system without leases. As
// another user the lease holds, and an application's open for writing
// waits for the run, which must give up.
TEST_P(ApplicationWritesDuringARun, AreKeptAndTheEarlierBackupWithThem)
{
    const Write& w = GetParam().write;
    const Bytes original = sample_user_file(ChunkRecords + 3000, 7); // more than one read
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    if (!w.user_file)
        fs::remove(user());
    write_file(backup(), w.user_file ? earlier : original);
    RunOptions options;
    // FAT has no owners to give.
    bool leased = !running_as_root();
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        leased = leased || lchown(entry.path().c_str(), OtherUid, OtherGid) != 0;
    // FAT here is FUSE, whose leases only this machine's opens break: the
    // run takes none there.
    if (GetParam().file_system == std::string("vfat"))
        leased = false;
    if (!leased)
        options.prefix = {"setpriv", "--inh-caps", "-lease", "--bounding-set", "-lease", "--"};
    // Where times can tell, the run trusts them, unless the file changed
    // just before it looked: so that they, not the bytes, have to show the write.
    if (w.user_file)
        settle(user());
    HeldRun run;
    std::string why;
    ASSERT_TRUE(hold_before_the_check(dir, run, why, options)) << why;
    std::thread application([&] { w.apply(user()); });
    RunResult result;
    if (leased && w.opens_it) {
        EXPECT_TRUE(open_waits_for_lease(user()));
        result = resume(run, dir, options);
        application.join();
    } else {
        application.join();
        result = resume(run, dir, options);
    }
    const Bytes written = read_file(user());

    EXPECT_TRUE(ended_with(result, Changed));
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    EXPECT_TRUE(same_bytes(read_file(backup()), w.user_file ? earlier : original));
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(written)));
    EXPECT_TRUE(same_bytes(read_file(backup()), written));
}

std::vector<WriteCase> write_cases()
{
    std::vector<WriteCase> cases;
    // Whole-second times, and FAT's, cannot show a write in the same second.
    for (const char* file_system : {"", "ext4_whole_seconds", "vfat", "xfs"}) {
        for (const Write& w : ApplicationWrites)
            cases.push_back({w, file_system});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writes, ApplicationWritesDuringARun, testing::ValuesIn(write_cases()),
                         [](const auto& param) {
                             const char* f = param.param.file_system;
                             return std::string(param.param.write.what) + "_on_" +
                                    (f[0] ? f : "default");
                         });

// A writer that has the user file open, or mapped shared and writable,
// would write past the run into a file that is no longer the user file.
TEST_F(PosixRun, WriterThatHoldsTheUserFileMakesTheRunBusy)
{
    for (const bool tmpfs : {false, true}) {
        std::string why;
        if (tmpfs && !mount_small_tmpfs("8m", why))
            continue; // not as another user: the default file system is enough there
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(std::string(mapped ? "mapped" : "open") + (tmpfs ? " on tmpfs" : ""));
            write_file(user(), sample_user_file(30, 5));
            write_file(backup(), sample_user_file(2));
            const int fd = open(user().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            void* map = nullptr;
            if (mapped) {
                map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                ASSERT_NE(map, MAP_FAILED);
                close(fd);
            }
            const auto before = snapshot(dir);
            EXPECT_TRUE(ended_with(run_usrreset(dir), Busy));
            EXPECT_EQ(snapshot(dir), before);
            if (mapped)
                munmap(map, 4096);
            else
                close(fd);
            EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
        }
    }
}

// An application that saves by writing a new file and renaming it over
// the user file while the run makes its backup: its file must stay, and
// never be replaced by the run's.
struct SaveMoment {
    const char* what;
    Hold hold;
};

void PrintTo(const SaveMoment& m, std::ostream* os)
{
    *os << m.what;
}

class SaveByRename : public PosixRun,
                     public testing::WithParamInterface<std::tuple<SaveMoment, const char*>> {
  protected:
    void SetUp() override
    {
        PosixRun::SetUp();
        if (!IsSkipped() && !have_strace())
            GTEST_SKIP() << "strace is not installed (apt-get install strace)";
        std::string why;
        const char* file_system = std::get<1>(GetParam());
        if (!IsSkipped() && file_system[0] != '\0' && !mount_image(file_system, why))
            GTEST_SKIP() << why;
    }
};

TEST_P(SaveByRename, IsKeptAndNeverReplaced)
{
    const SaveMoment& m = std::get<0>(GetParam());
    const Bytes original = sample_user_file(300, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    settle(user());
    // strace says on its standard error how it found the user file's name.
    RunOptions options;
    options.stderr_path = dir.string() + ".strace";
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, m.hold, run, why, options)) << why;
    const Bytes saved = sample_user_file(301);
    write_file(dir / "save.tmp", saved);
    fs::rename(dir / "save.tmp", user());

    EXPECT_TRUE(ended_with(resume(run, dir, options), Changed));
    const Bytes errors = read_file(options.stderr_path);
    fs::remove(options.stderr_path);
    EXPECT_EQ(errors.find("\n"), errors.rfind("\n")) << errors; // strace's one line alone
    EXPECT_TRUE(same_bytes(read_file(user()), saved));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier)) << "a change keeps the earlier backup";
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveByRename,
    testing::Combine(testing::Values(SaveMoment{"before_the_link", {"fsync", UserFile}},
                                     SaveMoment{"after_the_link", {"link", UserFile}},
                                     // Just after the new file took the name.
                                     SaveMoment{"after_the_last_rename", {"renameat2", UserFile}}),
                     testing::Values("", "ext4_whole_seconds")),
    [](const auto& param) {
        const char* f = std::get<1>(param.param);
        return std::string(std::get<0>(param.param).what) + "_on_" + (f[0] ? f : "default");
    });

// Saves by rename at random moments of many runs, no strace to slow either:
// each save must be the user file once both are done, reset or not. On
// tmpfs where it can be had, where the window is widest.
TEST_F(PosixRun, SavesByRenameDuringRunsAreNeverLost)
{
    std::string why;
    if (running_as_root() && !mount_small_tmpfs("16m", why))
        GTEST_SKIP() << why;
    constexpr int Runs = 2000;
    std::srand(12345);
    write_file(user(), sample_user_file(40));
    int lost = 0;
    for (int generation = 1; generation <= Runs && lost < 3; ++generation) {
        // Each save unlike every other, in bytes the rule keeps.
        Bytes saved = sample_user_file(40);
        const std::string mark = "save " + std::to_string(generation);
        saved.replace(0, mark.size(), mark);
        const int delay_us = std::rand() % 3000;
        const pid_t run = start_usrreset(dir);
        ASSERT_GT(run, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        const fs::path temporary = dir / "save.tmp";
        write_file(temporary, saved);
        ASSERT_EQ(rename(temporary.c_str(), user().c_str()), 0);
        const RunResult r = wait_usrreset(run, dir);
        const Bytes now = read_file(user());
        if (now != saved && now != expected_after_reset(saved)) {
            ++lost;
            ADD_FAILURE() << "save " << generation << " lost, " << delay_us
                          << " us into a run that ended with status " << r.status;
        }
    }
    EXPECT_EQ(lost, 0);
}

// A record appended between the backup's link and its rename: the linked
// user file is no longer what was read, so the earlier backup stays. Run
// without a lease (root lacking the right to one on another user's file),
// as on a file system that grants none, so that the look after the link
// alone must see it.
TEST_F(PosixRun, AppendAfterTheBackupsLinkKeepsTheEarlierBackup)
{
    if (!running_as_root())
        GTEST_SKIP() << "only root may run without a lease on a file of its own";
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(300, 7);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    for (const fs::path& path : {user(), backup()})
        ASSERT_EQ(chown(path.c_str(), OtherUid, OtherGid), 0);
    settle(user());
    RunOptions options;
    options.prefix = {"setpriv", "--inh-caps", "-lease", "--bounding-set", "-lease", "--"};
    options.stderr_path = dir.string() + ".strace"; // strace's word on the name it holds at
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"link", UserFile}, run, why, options)) << why;
    std::ofstream(user(), std::ios::binary | std::ios::app) << Bytes(110, 'n');
    const Bytes written = read_file(user());

    EXPECT_TRUE(ended_with(resume(run, dir, options), Changed));
    fs::remove(options.stderr_path);
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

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

// Nothing written to the times of a file that nobody wrote makes it changed.
TEST_F(PosixRun, UnwrittenFileWithCoarseTimesIsNotChanged)
{
    std::string why;
    if (!mount_image("ext4_whole_seconds", why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(50));
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE(run_number);
        EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    }
}

// Standard output or error on one of the run's files: the message would
// damage it, so nothing is done and nothing said.
struct Output {
    const char* what;
    const char* name;
    int flags; // as the shell opens it
    bool error;
};

void PrintTo(const Output& o, std::ostream* os)
{
    *os << o.what;
}

class OutputOnARunFile : public PosixRun, public testing::WithParamInterface<Output> {};

// A run, or a dry run: the line it prints would damage the file as much.
TEST_P(OutputOnARunFile, TouchesNothing)
{
    const Output& o = GetParam();
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        write_file(user(), sample_user_file(5, 2));
        write_file(backup(), sample_user_file(3));
        RunOptions options;
        if (dry)
            options.args = {"--dry-run"};
        (o.error ? options.stderr_path : options.stdout_path) = (dir / o.name).string();
        options.stdout_flags = o.flags;
        if (o.error)
            options.stdout_path = "/dev/null";
        // As the shell leaves it, before the run starts.
        const int fd = open((dir / o.name).c_str(), o.flags | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        const auto before = snapshot(dir);

        const RunResult r = run_usrreset(dir, options);
        EXPECT_EQ(r.status, OutputIsRunFile.status);
        EXPECT_EQ(snapshot(dir), before);
        fs::remove(dir / o.name);
    }
}

// Help, the version and a usage error, which only print, print into no
// run's file either: their status says what was asked, nothing is written.
TEST_P(OutputOnARunFile, TouchesNothingWithHelpVersionOrAUsageError)
{
    const Output& o = GetParam();
    for (const char* arg : {"--help", "--version", "-x"}) {
        SCOPED_TRACE(arg);
        write_file(user(), sample_user_file(5, 2));
        write_file(backup(), sample_user_file(3));
        RunOptions options;
        options.args = {arg};
        (o.error ? options.stderr_path : options.stdout_path) = (dir / o.name).string();
        options.stdout_flags = o.flags;
        if (o.error)
            options.stdout_path = "/dev/null";
        const int fd = open((dir / o.name).c_str(), o.flags | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        const auto before = snapshot(dir);

        const RunResult r = run_usrreset(dir, options);
        EXPECT_EQ(r.status, arg[1] == 'x' ? program::UnknownOption : OutputIsRunFile.status);
        EXPECT_EQ(snapshot(dir), before);
        fs::remove(dir / o.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputOnARunFile,
    testing::Values(Output{"appended_to_the_user_file", UserFile, O_WRONLY | O_APPEND, false},
                    Output{"opened_read_write_on_the_user_file", UserFile, O_RDWR, false},
                    Output{"written_over_the_user_file", UserFile, O_WRONLY | O_TRUNC, false},
                    Output{"written_over_the_backup", BackupFile, O_WRONLY | O_TRUNC, false},
                    Output{"errors_appended_to_the_user_file", UserFile, O_WRONLY | O_APPEND, true},
                    Output{"appended_to_the_lock_file", LockFile, O_WRONLY | O_APPEND, false}),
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

// Who runs it must be able to give the run's files the user file's owner
// and group; anyone else would hand them to itself, and the application
// that owns them could no longer write its own file. Such a run touches
// nothing, and set-ID bits are no help to it.
struct Runner {
    const char* what;
    uid_t file_owner; // the user file's; the runner is OtherUid
    bool in_group;    // the runner is in the user file's group
    mode_t mode;
    bool allowed;
};

void PrintTo(const Runner& r, std::ostream* os)
{
    *os << r.what;
}

class WhoRuns : public ResetRun, public testing::WithParamInterface<Runner> {};

TEST_P(WhoRuns, OnlyTheOwnerInItsGroupOrRoot)
{
    if (windows_target())
        GTEST_SKIP() << "Windows files have no owner and group of this kind";
    std::string why;
    if (!running_as_root() || !other_user_can_start(why))
        GTEST_SKIP() << (why.empty() ? "only root may set up another user's files" : why);
    const Runner& r = GetParam();
    constexpr gid_t Group = 1003;
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    // A group-writable setgid data directory, as applications share them.
    for (const fs::path& path : {dir, user(), backup()})
        ASSERT_EQ(chown(path.c_str(), r.file_owner, Group), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
    ASSERT_EQ(chmod(user().c_str(), r.mode), 0);
    const auto before = snapshot(dir);
    // A refused run creates nothing, not even for a moment (its lock).
    const int created = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(created, 0);
    ASSERT_GE(inotify_add_watch(created, dir.c_str(), IN_CREATE), 0);

    RunOptions options;
    options.as_other_user = true;
    if (r.in_group)
        options.other_groups = {Group};
    const RunResult got = run_usrreset(dir, options);
    alignas(inotify_event) char events[4096];
    const ssize_t got_events = read(created, events, sizeof events);
    close(created);
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    if (!r.allowed) {
        EXPECT_TRUE(ended_with(got, NotFound));
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(st.st_uid, r.file_owner);
        EXPECT_LT(got_events, 0) << "the refused run created "
                                 << reinterpret_cast<const inotify_event*>(events)->name;
        return;
    }
    EXPECT_TRUE(ended_with(got, Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    for (const fs::path& path : {user(), backup()}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, r.file_owner) << path;
        EXPECT_EQ(st.st_gid, Group) << path;
    }
    // Set last, after every write, which would clear set-ID bits.
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, WhoRuns,
    testing::Values(Runner{"member_of_the_group", 1002, true, 0664, false},
                    Runner{"member_of_the_group_setgid", 1002, true, 02664, false},
                    Runner{"member_of_the_group_setuid_setgid", 1002, true, 06664, false},
                    Runner{"owner_outside_the_group", OtherUid, false, 0664, false},
                    Runner{"owner_in_the_group", OtherUid, true, 0664, true},
                    Runner{"owner_in_the_group_setuid", OtherUid, true, 04755, true},
                    Runner{"owner_in_the_group_setgid", OtherUid, true, 02775, true},
                    Runner{"owner_in_the_group_setuid_setgid", OtherUid, true, 06775, true}),
    [](const auto& param) { return std::string(param.param.what); });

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
    // The directory cannot be opened to sync it: the whole file system is.
    const fs::path trace = dir.string() + ".syncs";
    if (have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=fsync,syncfs"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    if (have_strace()) {
        EXPECT_NE(read_file(trace).find("syncfs("), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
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
    write_file(user(), sample_user_file(2));
    fs::permissions(user(), fs::perms(0600)); // root's own file
    fs::permissions(dir, fs::perms(0777));
    const auto before = snapshot(dir);
    // A run, and a dry run: neither may read it, and neither touches a file.
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        RunOptions options;
        if (dry)
            options.args = {"--dry-run"};
        options.as_other_user = true;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Shared directories: a run that could not replace a file it would have to
// replace finds that out first, and touches nothing; a run whose files are
// all its own goes ahead, though the directory is not its own.
struct Sticky {
    const char* what;
    uid_t user_owner; // of the user file
    perms user_mode;
    uid_t backup_owner;  // of an earlier backup
    uid_t scratch_owner; // of the backup an interrupted run was making
    program::Outcome want;
};

void PrintTo(const Sticky& s, std::ostream* os)
{
    *os << s.what;
}

class StickyDirectory : public PosixRun, public testing::WithParamInterface<Sticky> {};

TEST_P(StickyDirectory, RunsOnlyWhereItMayReplaceEveryFile)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Sticky& c = GetParam();
    const Bytes original = sample_user_file(4, 3);
    write_file(user(), original);
    write_file(backup(), sample_user_file(2));
    ASSERT_EQ(chown(user().c_str(), c.user_owner, c.user_owner), 0);
    ASSERT_EQ(chown(backup().c_str(), c.backup_owner, c.backup_owner), 0);
    fs::permissions(user(), c.user_mode);
    fs::permissions(backup(), perms(0644));
    // Left by a run of OtherUid's that was killed, but for the scratch file:
    // copies of the user file and the backup, which a run may remove.
    write_file(dir / NewFile, original);
    write_file(dir / ScratchFile, read_file(backup()));
    write_file(dir / LockFile, "");
    for (const char* name : {NewFile, LockFile})
        ASSERT_EQ(chown((dir / name).c_str(), OtherUid, OtherGid), 0);
    ASSERT_EQ(chown((dir / ScratchFile).c_str(), c.scratch_owner, c.scratch_owner), 0);
    fs::permissions(dir, perms(01777));
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), outcome(c.want)));
    if (c.want != program::Done) {
        EXPECT_EQ(snapshot(dir), before);
        return;
    }
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OtherUid) << path;
        EXPECT_EQ(st.st_gid, OtherGid) << path;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.user_mode)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, StickyDirectory,
                         testing::Values(Sticky{"user_file_of_another_user_open_to_all", 1002,
                                                perms(0666), OtherUid, OtherUid, program::NotFound},
                                         Sticky{"user_file_of_another_user", 1002, perms(0644),
                                                OtherUid, OtherUid, program::NotFound},
                                         Sticky{"backup_of_another_user", OtherUid, perms(0644),
                                                1002, OtherUid, program::NotFound},
                                         Sticky{"scratch_file_of_another_user", OtherUid,
                                                perms(0644), OtherUid, 1002, program::NotFound},
                                         // OtherUid's group is its own.
                                         Sticky{"every_file_its_own", OtherUid, perms(0640),
                                                OtherUid, OtherUid, program::Done}),
                         [](const auto& param) { return std::string(param.param.what); });

// The usual first run there: the user file alone, and none of the other
// names yet, which nobody owns and so may be made.
TEST_F(PosixRun, StickyDirectoryWithTheUserFileAloneIsRun)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(4, 3);
    write_file(user(), original);
    ASSERT_EQ(chown(user().c_str(), OtherUid, OtherGid), 0);
    fs::permissions(dir, perms(01777));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// A read-only file system: permission, status 1, and nothing touched.
TEST_F(PosixRun, ReadOnlyFileSystemIsAPermissionProblem)
{
    std::string why;
    if (!mount_small_tmpfs("8m", why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(30, 5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto before = snapshot(dir);
    EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
    EXPECT_EQ(snapshot(dir), before);

    // The run holds its lock file open for writing, so the file system
    // cannot be made read-only under a run; once writable again, all is well.
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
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

// Whose files the run's take their owner from is decided by the first
// regular file among them: a directory of root's at the user file's name is
// no user file, and the runner's own backup decides.
TEST_F(PosixRun, OwnerIsTakenFromARegularFileOnly)
{
    std::string why;
    if (!running_as_root() || !other_user_can_start(why))
        GTEST_SKIP() << (why.empty() ? "only root may set up another user's files" : why);
    write_file(backup(), sample_user_file(2));
    give_to_other_user();
    fs::create_directory(user()); // root's
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
}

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
TEST_F(PosixRun, HardLinkAtTheLockNameIsLeftAlone)
{
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    const fs::path someones = dir.string() + ".someones";
    write_file(someones, "");
    fs::permissions(someones, perms(0644));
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

// A hard link planted at the new file's name, whose removal fails without
// a word: the exclusive creation refuses it, and nothing is written through it.
TEST_F(PosixRun, NeverWritesThroughAPlantedHardLink)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path victim = dir.string() + ".victim";
    const Bytes original = sample_user_file(8, 1);
    // A copy of the user file, so that the run takes it for a left-over.
    write_file(victim, original);
    fs::permissions(victim, perms(0600));
    write_file(user(), original);
    fs::permissions(user(), perms(0644));
    fs::create_hard_link(victim, dir / NewFile);
    RunOptions options;
    // The run's first removal is of the new file's name.
    options.prefix = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=unlink:retval=0:when=1"};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(victim), original));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_EQ(fs::status(victim).permissions(), perms(0600)) << "the planted link was given a mode";
    fs::remove(victim);
}

// No user file, only a backup, and a directory the run may not create in.
TEST_F(PosixRun, DirectoryTheRunMayNotWriteIsAPermissionProblem)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    write_file(backup(), sample_user_file(3));
    give_to_other_user();
    fs::permissions(dir, perms(0555));
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
    EXPECT_EQ(snapshot(dir), before);
}

// Past the lock, the new file's own creation may still be refused (a rule
// of a security module, say): that too is a permission problem, and leaves
// both files as they were.
TEST_F(PosixRun, RefusedNewFileIsAPermissionProblem)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(4);
    const Bytes earlier = sample_user_file(2);
    for (const bool with_user_file : {true, false}) {
        SCOPED_TRACE(with_user_file ? "with a user file" : "from the backup");
        fs::remove(user());
        if (with_user_file)
            write_file(user(), original);
        write_file(backup(), with_user_file ? earlier : original);
        HeldRun held;
        std::string why;
        ASSERT_TRUE(start_held(dir, {"openat", NewFile, 1, "error=EACCES"}, held, why)) << why;

        EXPECT_TRUE(ended_with(resume(held, dir), NotFound));
        if (with_user_file)
            EXPECT_TRUE(same_bytes(read_file(user()), original));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(user())));
        EXPECT_TRUE(same_bytes(read_file(backup()), with_user_file ? earlier : original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

// Too little memory for the buffers ends in a message, never in a signal.
TEST_F(PosixRun, LittleMemoryEndsInAMessage)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more memory than these limits allow";
#endif
    const Bytes original = sample_user_file(3);
    // Less than the 1 MiB buffer, and room enough for it.
    for (const auto& [limit, want] :
         {std::pair{rlim_t(1) << 20, ReadFailed}, std::pair{rlim_t(1) << 23, Done}}) {
        SCOPED_TRACE(limit);
        write_file(user(), original);
        fs::remove(backup());
        RunOptions options;
        options.data_limit = limit;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), want));
        EXPECT_TRUE(same_bytes(read_file(user()),
                               want.status == 0 ? expected_after_reset(original) : original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

// Holes stay holes: a sparse user file does not come back fully allocated,
// and a block whose one byte of data is its first or its last is no hole.
TEST_F(PosixRun, SparseUserFileKeepsItsHoles)
{
    Bytes records = sample_user_file(10);
    write_file(user(), records);
    ASSERT_EQ(truncate(user().c_str(), 110 * 200000), 0); // 22 MB, nearly all hole
    const int fd = open(user().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The last byte of a block in the hole, and the first of another, each
    // outside any reset block.
    for (std::size_t at : {std::size_t(4096) * 2000 - 1, std::size_t(4096) * 3000}) {
        while (at % 110 >= 35 && at % 110 < 67)
            at += 4096;
        ASSERT_EQ(pwrite(fd, "\x01", 1, static_cast<off_t>(at)), 1);
    }
    close(fd);
    const Bytes original = read_file(user());

    struct stat before;
    ASSERT_EQ(stat(user().c_str(), &before), 0);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    // No more blocks than the file had: none at the edges of the run's reads
    // either, which lie across the holes every megabyte or so.
    EXPECT_LE(st.st_blocks, before.st_blocks) << "the holes were written";
}

// Set-ID bits come last: a new file that had them while it was written
// would be a set-ID program anyone could run, with what is half written.
// Root's writes leave them, so root shows whether they were there.
TEST_F(PosixRun, NewFileHasNoSetIdBitsWhileItIsWritten)
{
    if (!running_as_root())
        GTEST_SKIP() << "another user's writes clear set-ID bits themselves";
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), sample_user_file(30, 2));
    fs::permissions(user(), perms(06755));
    RunOptions options;
    options.stderr_path = dir.string() + ".strace"; // strace's word on the name it holds at
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"write", NewFile, 1}, run, why, options)) << why;
    struct stat st;
    ASSERT_EQ(stat((dir / NewFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 06000, 0u) << "set-ID bits before the last write";
    EXPECT_TRUE(ended_with(resume(run, dir, options), Done));
    fs::remove(options.stderr_path);
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// A user file that ends in a hole needs its size set after the last write,
// and that too clears set-ID bits where the owner, not root, runs: they are
// given after it.
TEST_F(PosixRun, OwnersRunKeepsSetIdBitsOfAFileEndingInAHole)
{
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    Bytes records(110 * 100, '\0'); // kept as they are: the reset blocks are clear
    write_file(user(), records);
    // Whole records that end a whole block of 4096 bytes: the last block a hole.
    ASSERT_EQ(truncate(user().c_str(), 110 * 2048 * 20), 0);
    give_to_other_user();
    fs::permissions(user(), perms(04755));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 110 * 2048 * 20);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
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
        BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));

    // And with the real interpreter, started the same way, the backup is made.
    EXPECT_TRUE(ended_with(run_usrreset(dir, started_by("C:\\windows\\system32\\cmd.exe")), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

// What an argument the program refuses gets on standard error: the usage
// error as other tools give it, naming the argument, with status 11.
struct Refusal {
    const char* kind; // "unknown option" or "extra operand"
    std::string named;
};

Bytes refusal_text(const Refusal& r, const char* priority = "")
{
    const Bytes text = std::string(priority) + "usrreset: " + r.kind + " '" + r.named + "'\n" +
                       priority +
                       (windows_target() ? "Try 'usrreset /?'.\n" : "Try 'usrreset --help'.\n");
    return windows_target() ? crlf_text(text) : text;
}

const int UnknownOption = program::UnknownOption;

testing::AssertionResult refused_with(const RunResult& got, const Refusal& want)
{
    const Bytes errors = refusal_text(want);
    if (got.status == UnknownOption && got.out.empty() && got.err == errors)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "ended with status " << got.status << ", output \"" << got.out << "\", errors \""
           << got.err << "\"; want status " << UnknownOption << ", no output, errors \"" << errors
           << "\"";
}

// Arguments the program does not know: a mistyped or guessed option, and an
// operand, such as a directory typed where the run would not be made, must
// never make the run.
enum class Where { everywhere, posix, windows };

struct Refused {
    std::vector<std::string> args;
    Refusal refusal; // of the first argument refused
    Where where = Where::everywhere;
};

void PrintTo(const Refused& r, std::ostream* os)
{
    for (const std::string& arg : r.args)
        *os << "'" << arg << "' ";
    if (r.where != Where::everywhere)
        *os << (r.where == Where::posix ? "(POSIX)" : "(Windows)");
}

const char* const Unknown = "unknown option";
const char* const Operand = "extra operand";

const Refused RefusedCases[] = {
    {{"-x"}, {Unknown, "-x"}},
    {{"--Version"}, {Unknown, "--Version"}},
    {{"--HELP"}, {Unknown, "--HELP"}},
    {{"-H"}, {Unknown, "-H"}},
    {{"-N"}, {Unknown, "-N"}},
    {{"-Q"}, {Unknown, "-Q"}},
    {{"--dry"}, {Unknown, "--dry"}},
    {{"--dryrun"}, {Unknown, "--dryrun"}},
    {{"--dry-run=yes"}, {Unknown, "--dry-run=yes"}},
    {{"--quiet=yes"}, {Unknown, "--quiet=yes"}},
    {{"--helpx"}, {Unknown, "--helpx"}},
    {{"-nh"}, {Unknown, "-nh"}},
    {{"-qn"}, {Unknown, "-qn"}},
    {{"-"}, {Unknown, "-"}},
    {{"--"}, {Unknown, "--"}},
    {{"-?"}, {Unknown, "-?"}},
    // Operands: the run works in the current directory and takes none.
    {{"x"}, {Operand, "x"}},
    {{"BRINDLEX.USR"}, {Operand, "BRINDLEX.USR"}},
    {{"../data"}, {Operand, "../data"}},
    {{"."}, {Operand, "."}},
    {{"n"}, {Operand, "n"}},
    {{""}, {Operand, ""}},
    {{"a\tb\x7f"}, {Operand, "a?b?"}}, // control characters would garble the line
    // Anywhere on the line, before everything the program knows; the first
    // one is named.
    {{"--help", "-x"}, {Unknown, "-x"}},
    {{"-x", "--version"}, {Unknown, "-x"}},
    {{"-n", "--bogus"}, {Unknown, "--bogus"}},
    {{"-n", "data"}, {Operand, "data"}},
    {{"data", "-n"}, {Operand, "data"}},
    {{"--dry-run", "x", "-"}, {Operand, "x"}},
    // Here a leading slash begins a path, and the switches of Windows are
    // operands too.
    {{"/srv/data"}, {Operand, "/srv/data"}, Where::posix},
    {{"/N"}, {Operand, "/N"}, Where::posix},
    {{"/?"}, {Operand, "/?"}, Where::posix},
    {{"/Q"}, {Operand, "/Q"}, Where::posix},
    {{"/x"}, {Unknown, "/x"}, Where::windows},
    {{"/H"}, {Unknown, "/H"}, Where::windows},
    {{"/help"}, {Unknown, "/help"}, Where::windows},
    {{"/V"}, {Unknown, "/V"}, Where::windows},
    {{"/NN"}, {Unknown, "/NN"}, Where::windows},
    {{"/N/Q"}, {Unknown, "/N/Q"}, Where::windows},
    {{"/dry-run"}, {Unknown, "/dry-run"}, Where::windows},
    {{"/srv/data"}, {Unknown, "/srv/data"}, Where::windows},
    {{"/?x"}, {Unknown, "/?x"}, Where::windows},
    {{"/"}, {Unknown, "/"}, Where::windows},
    {{"/n", "/x"}, {Unknown, "/x"}, Where::windows},
    {{"/?", "/X"}, {Unknown, "/X"}, Where::windows},
    {{"/N", "D:\\brindlex"}, {Operand, "D:\\brindlex"}, Where::windows},
};

class RefusedArgument : public ResetRun, public testing::WithParamInterface<Refused> {};

TEST_P(RefusedArgument, IsNamedOnStandardErrorAndChangesNothing)
{
    const Refused& r = GetParam();
    if (r.where == (windows_target() ? Where::posix : Where::windows))
        GTEST_SKIP() << "a case of the other builds";
    RunOptions options;
    options.args = r.args;

    // Where a run would change both files, and where it would create one.
    write_file(user(), sample_user_file(4, 3));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);
    EXPECT_TRUE(refused_with(run_usrreset(dir, options), r.refusal));
    EXPECT_EQ(snapshot(dir), before);

    fs::remove(user());
    fs::remove(backup());
    EXPECT_TRUE(refused_with(run_usrreset(dir, options), r.refusal));
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArgument, testing::ValuesIn(RefusedCases),
                         [](const auto& param) { return std::to_string(param.index); });

// What the one line of a dry run says.
Outcome dry_run_line(std::size_t records, std::size_t to_reset, std::size_t to_drop)
{
    return {0, std::to_string(records) + " records, " + std::to_string(to_reset) + " to reset, " +
                   std::to_string(to_drop) + " bytes to drop\n\n"};
}

// The records of file whose reset block is not all zero and whose keep mark
// is not two blanks: those a run changes.
std::size_t records_to_reset(const Bytes& file)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at + 110 <= file.size(); at += 110) {
        const bool kept = file.compare(at + 33, 2, "  ") == 0;
        const bool zero = file.compare(at + 35, 32, Bytes(32, '\0')) == 0;
        count += !kept && !zero;
    }
    return count;
}

// Every kind of record a dry run tells apart, then a fragment: 8 records,
// 4 to reset, 37 bytes to drop.
Bytes dry_run_fixture()
{
    const auto record = [](const Bytes& mark, char block, std::size_t nonzero_at = 32) {
        Bytes r(110, 'r');
        r.replace(33, 2, mark);
        r.replace(35, 32, Bytes(32, block));
        if (nonzero_at < 32)
            r[35 + nonzero_at] = 'z';
        return r;
    };
    return record("  ", 'b')                  // kept
           + record("  ", '\0')               // kept, and zero
           + record("XY", '\0')               // zero already
           + record("XY", 'b')                // reset
           + record(" X", 'b')                // reset: one blank is no keep mark
           + record("X ", 'b')                // reset
           + record(Bytes(2, '\0'), '\0', 31) // reset: only its last byte is set
           + record(Bytes(2, '\0'), '\0')     // zero, between bytes that are not
           + Bytes(37, 'f');
}

// The forms a dry run is asked for by.
std::vector<std::vector<std::string>> dry_run_forms()
{
    std::vector<std::vector<std::string>> forms = {{"--dry-run"}, {"-n"}, {"-n", "--dry-run"}};
    if (windows_target())
        forms.insert(forms.end(), {{"/N"}, {"/n"}});
    return forms;
}

RunOptions dry_run_options()
{
    RunOptions options;
    options.args = {"--dry-run"};
    return options;
}

TEST_F(ResetRun, DryRunCountsTheUserFileAndChangesNothing)
{
    const Bytes original = dry_run_fixture();
    ASSERT_EQ(records_to_reset(original), 4u);
    write_file(user(), original);
    write_file(backup(), sample_user_file(2)); // not what is read
    const auto before = snapshot(dir);

    for (const std::vector<std::string>& form : dry_run_forms()) {
        SCOPED_TRACE(form.front());
        RunOptions options;
        options.args = form;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), dry_run_line(8, 4, 37)));
        EXPECT_EQ(snapshot(dir), before);
    }

    // And a run then does what it said.
    ASSERT_TRUE(ended_with(run_usrreset(dir), Done));
    const Bytes after = read_file(user());
    std::size_t changed = 0;
    for (std::size_t at = 0; at < after.size(); at += 110)
        changed += after.compare(at, 110, original, at, 110) != 0;
    EXPECT_EQ(changed, 4u);
    EXPECT_EQ(original.size() - after.size(), 37u);
}

TEST_F(ResetRun, DryRunWithOnlyTheBackupCountsItAndCreatesNothing)
{
    write_file(backup(), dry_run_fixture());
    const auto before = snapshot(dir);
    EXPECT_TRUE(ended_with(run_usrreset(dir, dry_run_options()), dry_run_line(8, 4, 37)));
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(ResetRun, DryRunWithNeitherFileCreatesNothing)
{
    EXPECT_TRUE(ended_with(run_usrreset(dir, dry_run_options()), NotFound));
    EXPECT_TRUE(fs::is_empty(dir));
}

// Files from empty to longer than one read; the numbers are worked out here.
class DryRunSize : public ResetRun,
                   public testing::WithParamInterface<std::pair<std::size_t, std::size_t>> {};

TEST_P(DryRunSize, CountsEveryRecord)
{
    const auto [records, fragment] = GetParam();
    const Bytes file = sample_user_file(records, fragment);
    write_file(user(), file);
    EXPECT_TRUE(ended_with(run_usrreset(dir, dry_run_options()),
                           dry_run_line(records, records_to_reset(file), fragment)));
    EXPECT_TRUE(same_bytes(read_file(user()), file));
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_FALSE(fs::exists(backup()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DryRunSize,
                         testing::Values(std::pair<std::size_t, std::size_t>{0, 0},
                                         std::pair<std::size_t, std::size_t>{0, 109},
                                         std::pair<std::size_t, std::size_t>{1, 0},
                                         std::pair<std::size_t, std::size_t>{20000, 1}),
                         [](const auto& param) {
                             return std::to_string(param.param.first) + "_records_" +
                                    std::to_string(param.param.second) + "_bytes";
                         });

// A dry run opens only to read, and never the lock or a file the run writes.
TEST_F(PosixRun, DryRunOpensNothingToWriteAndTakesNoLock)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), dry_run_fixture());
    RunOptions options = dry_run_options();
    const fs::path trace = dir.string() + ".calls";
    options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=%file,%desc"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), dry_run_line(8, 4, 37)));
    const Bytes calls = read_file(trace);
    fs::remove(trace);
    EXPECT_NE(calls.find(UserFile), Bytes::npos) << calls;
    // Run files are only looked at, or opened to read.
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        const std::string call = line.substr(0, line.find('('));
        if (line.find("BRINDLEX.") != std::string::npos) {
            const bool looked = call == "newfstatat" || call == "statx" || call == "lstat";
            const bool read = call == "openat" && line.find("O_RDONLY") != std::string::npos &&
                              line.find("O_CREAT") == std::string::npos;
            EXPECT_TRUE(looked || read) << line;
        }
        for (const char* changing :
             {"flock", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat",
              "symlink", "symlinkat", "ftruncate", "truncate", "mkdir", "mkdirat", "pwrite64"})
            EXPECT_NE(call, changing) << line;
        if (call == "write") { // only the line, on standard output
            EXPECT_TRUE(line.starts_with("write(1, ")) << line;
        }
        EXPECT_EQ(line.find("F_SETLK"), std::string::npos) << line;
        EXPECT_EQ(line.find("F_OFD_SETLK"), std::string::npos) << line;
    }
}

TEST_P(NotARegularFile, IsRefusedByADryRunToo)
{
    const Planted& c = GetParam();
    if (c.posix_only && windows_target())
        GTEST_SKIP() << "Wine shows FIFOs and devices, and links to them, as plain files";
    outside = dir.string() + ".outside";
    fs::create_directory(outside);
    write_file(outside / "secret", sample_user_file(3));
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    const std::string name = std::string("BRINDLEX.") + c.name;
    c.make(dir / name, outside);
    const auto before = snapshot(dir);

    RunOptions options = dry_run_options();
    const fs::path trace = dir.string() + ".opens";
    if (!windows_target() && have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=open,openat"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
    if (!options.prefix.empty()) {
        EXPECT_EQ(read_file(trace).find("\"" + name + "\""), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
}

// A read of the user file that fails or ends early, or a close that
// reports an error, is a read failure.
struct ReadFault {
    const char* name;
    const char* call;
    const char* fault;
    bool posix_only; // Wine closes the file in its server, where strace does not see it
};

void PrintTo(const ReadFault& f, std::ostream* os)
{
    *os << f.call << ":" << f.fault;
}

class DryRunReadFault : public ResetRun, public testing::WithParamInterface<ReadFault> {};

TEST_P(DryRunReadFault, IsAReadFailure)
{
    const ReadFault& f = GetParam();
    if (f.posix_only && windows_target())
        GTEST_SKIP() << "Wine closes the file in its server";
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), dry_run_fixture());
    const auto before = snapshot(dir);
    RunOptions options = dry_run_options();
    // Under Wine the reads are made by the program's own process, which -f follows.
    options.prefix = {"strace",
                      "-f",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-P",
                      user().string(),
                      "-e",
                      std::string("trace=") + f.call,
                      "-e",
                      std::string("inject=") + f.call + ":" + f.fault};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), ReadFailed));
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, DryRunReadFault,
                         testing::Values(ReadFault{"IoError", "read", "error=EIO", false},
                                         ReadFault{"EarlyEndOfFile", "read", "retval=0", false},
                                         ReadFault{"CloseFails", "close", "error=EIO", true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(UnwritableOutput, IsReportedByTheStatusOfADryRunToo)
{
    const Unwritable& u = GetParam();
    if (u.user_file)
        write_file(user(), dry_run_fixture());
    RunOptions options = dry_run_options();
    options.stdout_closed_pipe = u.pipe;
    options.stdout_path = u.pipe ? "" : "/dev/full";
    const auto before = snapshot(dir);
    const RunResult r = run_usrreset(dir, options);
    EXPECT_TRUE(ended_with(r, u.user_file ? OutputFailed : Outcome{NotFound.status, ""}));
    EXPECT_EQ(snapshot(dir), before);
}

// A run started with standard output or error closed: the first file it
// opens takes that descriptor, and the message must never go into a run's
// file through it. A message that cannot be written is status 6.
TEST_F(PosixRun, ClosedStandardStreamsTakeNoRunFile)
{
    for (const char* closing : {">&-", "2>&-", ">&- 2>&-"}) {
        SCOPED_TRACE(closing);
        const Bytes original = sample_user_file(3, 1);
        write_file(user(), original);
        fs::remove(backup());
        RunOptions options;
        options.prefix = {"sh", "-c", std::string("exec \"$@\" ") + closing, "sh"};
        const RunResult r = run_usrreset(dir, options);
        const bool output_closed = closing[0] == '>';
        EXPECT_TRUE(ended_with(r, output_closed ? Outcome{OutputFailed.status, ""} : Done));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

// The help and the version are all such a run is for: output that cannot
// take them fails it. A usage error goes to standard error, which output
// that cannot be written leaves to be seen; where standard error cannot
// take it either, the status says it alone.
TEST_P(UnwritableOutput, IsReportedByTheStatusOfHelpVersionAndUsage)
{
    const Unwritable& u = GetParam();
    if (u.user_file)
        write_file(user(), dry_run_fixture());
    const auto before = snapshot(dir);
    for (const char* arg : {"--help", "--version", "--no-such-option"}) {
        const bool unknown = std::string(arg) == "--no-such-option";
        for (const bool errors_too : {false, true}) {
            if (errors_too && !unknown)
                continue;
            SCOPED_TRACE(std::string(arg) + (errors_too ? ", errors unwritable too" : ""));
            RunOptions options;
            options.args = {arg};
            options.stdout_closed_pipe = u.pipe;
            options.stdout_path = u.pipe ? "" : "/dev/full";
            if (errors_too)
                options.stderr_path = "/dev/full";
            RunResult r = run_usrreset(dir, options);
            // These requests end with 0, 6 or 11 and nothing else; any other
            // status with no word on errors is Wine failing to start the
            // program, with its output out of the test's sight. They touch no
            // file, so that run is made once more as it was.
            if (windows_target() && r.err.empty() && r.status != 0 && r.status != 6 &&
                r.status != 11)
                r = run_usrreset(dir, options);
            if (!unknown)
                EXPECT_TRUE(ended_with(r, Outcome{OutputFailed.status, ""}));
            else if (errors_too)
                EXPECT_TRUE(ended_with(r, Outcome{UnknownOption, ""}));
            else
                EXPECT_TRUE(refused_with(r, {Unknown, arg}));
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

// Which request wins where the line holds more than one.
struct Precedence {
    std::vector<std::string> args;
    const char* answer; // "help", "version", "dry run" or "nothing" (a quiet dry run)
};

void PrintTo(const Precedence& p, std::ostream* os)
{
    for (const std::string& arg : p.args)
        *os << "'" << arg << "' ";
}

class RequestPrecedence : public ResetRun, public testing::WithParamInterface<Precedence> {};

TEST_P(RequestPrecedence, HelpThenVersionThenDryRun)
{
    const Precedence& p = GetParam();
    write_file(user(), dry_run_fixture());
    const auto before = snapshot(dir);
    RunOptions options;
    options.args = p.args;
    const RunResult got = run_usrreset(dir, options);
    const std::string answer = p.answer;
    if (answer == "help") {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: usrreset [")) << got.out;
        EXPECT_NE(got.out.find("11"), Bytes::npos) << "status 11 is listed";
        EXPECT_EQ(got.err, "");
    } else if (answer == "version") {
        EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
    } else if (answer == "nothing") {
        EXPECT_TRUE(ended_with(got, {0, ""}));
    } else {
        EXPECT_TRUE(ended_with(got, dry_run_line(8, 4, 37)));
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RequestPrecedence,
    testing::Values(Precedence{{"-h"}, "help"}, Precedence{{"--version", "--help"}, "help"},
                    Precedence{{"-n", "-h"}, "help"}, Precedence{{"--dry-run", "--help"}, "help"},
                    Precedence{{"-q", "--help"}, "help"},
                    Precedence{{"-n", "--version"}, "version"},
                    Precedence{{"--version", "--dry-run"}, "version"},
                    Precedence{{"--quiet", "--version"}, "version"},
                    Precedence{{"-n", "--dry-run"}, "dry run"}, Precedence{{"-n", "-q"}, "nothing"},
                    Precedence{{"--quiet", "--dry-run"}, "nothing"}),
    [](const auto& param) { return std::to_string(param.index); });

// Quiet: a success says nothing, so that a scheduler mails only the
// failures; every failure says what it always says.
std::vector<std::vector<std::string>> quiet_forms()
{
    std::vector<std::vector<std::string>> forms = {{"-q"}, {"--quiet"}};
    if (windows_target())
        forms.insert(forms.end(), {{"/Q"}, {"/q"}});
    return forms;
}

TEST_F(ResetRun, QuietRunAndDryRunSayNothingAfterASuccess)
{
    for (const std::vector<std::string>& form : quiet_forms()) {
        SCOPED_TRACE(form[0]);
        const Bytes original = sample_user_file(4, 2);
        write_file(user(), original);
        fs::remove(backup());
        RunOptions options;
        options.args = form;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), {0, ""}));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));

        options.args.push_back("--dry-run");
        const auto before = snapshot(dir);
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), {0, ""}));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Nothing at all is written: output that could take nothing is no failure.
TEST_F(ResetRun, QuietRunWritesNoOutputThatCouldFail)
{
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    RunOptions options;
    options.args = {"-q"};
    options.stdout_path = "/dev/full";
    const RunResult r = run_usrreset(dir, options);
    EXPECT_EQ(r.status, Done.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

TEST_F(ResetRun, QuietRunStillReportsEveryFailure)
{
    for (const std::vector<std::string>& form : quiet_forms()) {
        SCOPED_TRACE(form[0]);
        std::vector<std::string> dry = form;
        dry.push_back("-n");
        RunOptions options;
        // Neither file: a dry run creates nothing, a run the empty user file.
        options.args = dry;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        EXPECT_TRUE(fs::is_empty(dir));
        options.args = form;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        fs::remove(user());
        // Something else at the user file's name, left alone.
        fs::create_directory(user());
        for (const std::vector<std::string>& args : {form, dry}) {
            options.args = args;
            EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
        }
        EXPECT_TRUE(fs::is_directory(user()));
        fs::remove(user());
    }
}

// Under systemd standard output is the journal, which takes a line that
// begins "<N>" at priority N: a failure at err, so that `journalctl -p err`
// shows it, a success at info. A named pipe of the test's own stands in for
// the journal's stream, named in $JOURNAL_STREAM by device and inode as
// systemd names it.
class Journal : public ResetRun {
  protected:
    void SetUp() override
    {
        ResetRun::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        pipe_path = dir.string() + ".journal";
        ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0) << std::strerror(errno);
        reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(reader, &st), 0);
        device = st.st_dev;
        inode = st.st_ino;
        stream = std::to_string(device) + ":" + std::to_string(inode);
    }

    void TearDown() override
    {
        if (reader >= 0)
            close(reader);
        std::error_code ec;
        fs::remove(pipe_path, ec);
        ResetRun::TearDown();
    }

    // A run with its output (and its errors, where asked) on the pipe, and
    // $JOURNAL_STREAM set to named; out is what came through the pipe.
    RunResult run_logged(const std::vector<std::string>& args, const std::string& named,
                         bool errors_too)
    {
        RunOptions options;
        options.args = args;
        options.stdout_path = pipe_path.string();
        if (errors_too)
            options.stderr_path = pipe_path.string();
        options.env = {"JOURNAL_STREAM=" + named};
        RunResult r = run_usrreset(dir, options);
        r.out = drain();
        // Wine can fail to start the program, with what it said in the pipe;
        // the cases under Wine change nothing, and are made once more.
        if (wine_failed(r, errors_too ? r.out : r.err)) {
            say_made_again(r, errors_too ? r.out : r.err);
            r = run_usrreset(dir, options);
            r.out = drain();
        }
        return r;
    }

    Bytes drain()
    {
        Bytes out;
        for (char buffer[4096];;) {
            const ssize_t got = read(reader, buffer, sizeof buffer);
            if (got <= 0)
                return out;
            out.append(buffer, std::size_t(got));
        }
    }

    fs::path pipe_path;
    int reader = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string stream;
};

// A message as the journal's stream gets it on POSIX; Windows has no
// journal, and its messages are as everywhere else.
Bytes logged(const char* priority, const Bytes& message)
{
    return windows_target() ? crlf_text(message) : priority + message;
}

TEST_F(Journal, FailuresAreErrorsAndSuccessesInformation)
{
    write_file(user(), dry_run_fixture());
    RunResult r = run_logged({"--dry-run"}, stream, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, logged("<6>", dry_run_line(8, 4, 37).message));

    r = run_logged({"-x"}, stream, true);
    EXPECT_EQ(r.status, program::UnknownOption);
    EXPECT_EQ(r.out, windows_target() ? refusal_text({Unknown, "-x"})
                                      : refusal_text({Unknown, "-x"}, "<3>"));

    fs::remove(user());
    fs::create_directory(user());
    r = run_logged({}, stream, true);
    EXPECT_EQ(r.status, NotRegular.status);
    EXPECT_EQ(r.out, logged("<3>", NotRegular.message));
    fs::remove(user());
    EXPECT_TRUE(fs::is_empty(dir));

    // A run that changes files only where nothing is lost in a second
    // start: Wine can fail to start the program, out of this test's sight.
    if (windows_target())
        return;
    write_file(user(), sample_user_file(3));
    r = run_logged({}, stream, true);
    EXPECT_EQ(r.status, Done.status);
    EXPECT_EQ(r.out, logged("<6>", Done.message));
    r = run_logged({"-q"}, stream, true);
    EXPECT_EQ(r.status, Done.status);
    EXPECT_EQ(r.out, "");
    fs::remove(user());
    fs::remove(backup());
    r = run_logged({"--quiet"}, stream, true);
    EXPECT_EQ(r.status, NotFound.status);
    EXPECT_EQ(r.out, logged("<3>", NotFound.message));
}

// Only the stream that $JOURNAL_STREAM names is the journal's: anything
// else, a value that names another file or none, leaves every message as it
// is everywhere else.
TEST_F(Journal, NothingChangesWhereTheStreamIsNotTheJournal)
{
    write_file(user(), dry_run_fixture());
    const std::string device_only = std::to_string(device);
    for (const std::string& named :
         {device_only + ":" + std::to_string(inode + 1),
          std::to_string(device + 1) + ":" + std::to_string(inode), device_only, device_only + ":",
          stream + ":1", stream + " ", "x" + stream, ":" + std::to_string(inode), std::string()}) {
        SCOPED_TRACE("JOURNAL_STREAM=" + named);
        RunResult r = run_logged({"-n"}, named, true);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, logged("", dry_run_line(8, 4, 37).message));
        r = run_logged({"-x"}, named, true);
        EXPECT_EQ(r.status, program::UnknownOption);
        EXPECT_EQ(r.out, refusal_text({Unknown, "-x"}));
    }
    // The journal takes the output, and errors go elsewhere: they are as
    // everywhere else.
    const RunResult r = run_logged({"-x"}, stream, false);
    EXPECT_TRUE(refused_with({r.status, "", r.err}, {Unknown, "-x"}));
    EXPECT_EQ(r.out, "");
}

} // namespace
