// The user file changed while a run is busy with it, by hand or by an
// application writing it in place or saving by rename: the change is
// seen and kept, with the earlier backup.
#include "reset_run.h"
#include "run_fixtures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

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
        UserFileRace{"cut_before_the_open", Moment::before_the_open, cut_shorter, program::Done}),
    [](const auto& param) { return std::string(param.param.what); });
// Only root may run without a lease (cut_while_open).
INSTANTIATE_TEST_SUITE_P(RootRaces, UserFileChanged,
                         testing::Values(UserFileRace{"cut_between_two_reads",
                                                      Moment::between_two_reads, cut_shorter,
                                                      program::ReadFailed}),
                         [](const auto& param) { return std::string(param.param.what); });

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

std::vector<WriteCase> write_cases(std::initializer_list<const char*> file_systems)
{
    std::vector<WriteCase> cases;
    for (const char* file_system : file_systems) {
        for (const Write& w : ApplicationWrites)
            cases.push_back({w, file_system});
    }
    return cases;
}

std::string write_case_name(const testing::TestParamInfo<WriteCase>& info)
{
    const char* f = info.param.file_system;
    return std::string(info.param.write.what) + "_on_" + (f[0] ? f : "default");
}

INSTANTIATE_TEST_SUITE_P(Writes, ApplicationWritesDuringARun, testing::ValuesIn(write_cases({""})),
                         write_case_name);
// Whole-second times, and FAT's, cannot show a write in the same second.
// Only root may mount an image.
INSTANTIATE_TEST_SUITE_P(RootWrites, ApplicationWritesDuringARun,
                         testing::ValuesIn(write_cases({"ext4_whole_seconds", "vfat", "xfs"})),
                         write_case_name);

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

const SaveMoment SaveMoments[] = {
    {"before_the_link", {"fsync", UserFile}},
    {"after_the_link", {"link", UserFile}},
    // Just after the new file took the name.
    {"after_the_last_rename", {"renameat2", UserFile}},
};

std::string save_name(const testing::TestParamInfo<std::tuple<SaveMoment, const char*>>& info)
{
    const char* f = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).what) + "_on_" + (f[0] ? f : "default");
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveByRename,
                         testing::Combine(testing::ValuesIn(SaveMoments), testing::Values("")),
                         save_name);
// Only root may mount an image.
INSTANTIATE_TEST_SUITE_P(RootSaves, SaveByRename,
                         testing::Combine(testing::ValuesIn(SaveMoments),
                                          testing::Values("ext4_whole_seconds")),
                         save_name);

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

} // namespace
