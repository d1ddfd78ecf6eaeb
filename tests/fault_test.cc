// Makes each I/O system call of a real run fail in turn, then kills the run
// at each one in turn, and checks that the user file is never lost and that
// each failure is reported for what it is. strace does the injecting, so the
// binary under test is the one that ships.
#include "reset_run.h"
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The calls that lock, look at, open, read, write, sync, close, link, rename,
// remove or copy.
const char* const TracedCalls =
    "openat,open,creat,read,write,pread64,pwrite64,readv,writev,copy_file_range,sendfile,"
    "fsync,fdatasync,syncfs,close,rename,renameat,renameat2,link,linkat,unlink,unlinkat,rmdir,"
    "fchmod,fchown,ftruncate,fcntl,ioctl,flistxattr,fgetxattr,fsetxattr,fremovexattr,newfstatat,"
    "fstat,lstat,"
    "stat,statx";

// Calls with more occurrences than this are sampled evenly.
constexpr int MostPerCall = 12;

struct Call {
    std::string name;
    int occurrence; // counted from the start of the process, as strace counts
    std::size_t at; // its place among the run's own calls
    std::string line;
};

// Whether the call's line holds the text, whose parts between '*' may
// have anything between them; of texts split by '|', any one.
bool names(const Call& call, const std::string& text)
{
    if (const std::size_t bar = text.find('|'); bar != std::string::npos)
        return names(call, text.substr(0, bar)) || names(call, text.substr(bar + 1));
    std::size_t at = 0;
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t star = std::min(text.find('*', from), text.size());
        at = call.line.find(text.substr(from, star - from), at);
        if (at == std::string::npos)
            return false;
        from = star + 1;
    }
    return true;
}

// A step of the run: where it begins, and what an I/O error in it is
// reported as.
struct Step {
    const char* what;
    const char* marker; // text of the step's first traced call
    Outcome outcome;
};

// The step whose calls are all that a copy fixture's sweeps make fail: the
// others are those of the fixture on the same file system.
const char* const BackupStep = "making the backup";

const std::vector<Step> StepsWithUserFile = {
    {"checking the outputs", "(1<", BackupFailed},
    // Past the outputs' look at every run file's name.
    {"taking the lock", "\"BRINDLEX.LCK\", O_RDWR", BackupFailed},
    {"removing left-overs", "newfstatat(*\"BRINDLEX.NEW\"", WriteFailed},
    {"opening the user file", "\"BRINDLEX.USR\"", ReadFailed},
    {"writing the new file", "\"BRINDLEX.NEW\", O_WRONLY", WriteFailed},
    {"checking the user file", "\"BRINDLEX.USR\"", ReadFailed},
    // A clone or copy at the scratch name, or the user file synced to be linked.
    {BackupStep, "\"BRINDLEX.TMP\", O_WRONLY|fsync(*BRINDLEX.USR>)", BackupFailed},
    // The new file opened to be leased as the user file is.
    {"holding the new file", "\"BRINDLEX.NEW\", O_RDONLY", WriteFailed},
    {"looking at the user file's name once more", "newfstatat(*\"BRINDLEX.USR\"", ReadFailed},
    // Exchanged with the user file, which stays at the new file's name
    // until the run has decided.
    {"putting the new file in place", "renameat2(*\"BRINDLEX.NEW\"", WriteFailed},
    // The old user file's name, and the earlier backup: what is left of
    // them the next run removes.
    {"letting the old files go", "unlink(\"BRINDLEX.NEW\"", Done},
    // Only read, and the run done: nothing is lost.
    {"closing the user file", "close(*BRINDLEX.USR>", Done},
    {"letting the lock go", "unlink(\"BRINDLEX.LCK\"", Done},
};

const std::vector<Step> StepsFromBackup = {
    {"checking the outputs", "(1<", BackupFailed},
    // Past the outputs' look at every run file's name.
    {"taking the lock", "\"BRINDLEX.LCK\", O_RDWR", BackupFailed},
    {"removing left-overs", "newfstatat(*\"BRINDLEX.NEW\"", WriteFailed},
    {"looking for the user file", "\"BRINDLEX.USR\"", ReadFailed},
    {"opening the backup", "\"BRINDLEX.OLD\"", ReadFailed},
    {"writing the new file", "\"BRINDLEX.NEW\", O_WRONLY", WriteFailed},
    {"closing the backup", "close(*BRINDLEX.OLD>)", ReadFailed},
    {"putting the new file in place", "renameat2(*\"BRINDLEX.NEW\"", WriteFailed},
    {"letting the lock go", "unlink(\"BRINDLEX.LCK\"", Done},
};

// With a user file, or with only the backup an earlier run left.
// A fixture, and the file system it lies on: the one the tests run on (the
// backup a link), xfs (a clone), or ext4 with whole-second times (where the
// run reads the user file twice). Or the backup made as a copy, with the
// calls refused that would make it anything else.
struct FaultCase {
    bool user_file;
    const char* file_system;
    const char* copy = nullptr; // how the backup is copied, if it is
    std::vector<std::string> refusals = {};
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << (c.user_file ? "with a user file" : "from an earlier backup") << " on "
        << (c.file_system[0] ? c.file_system : "default");
    if (c.copy != nullptr)
        *os << ", the backup a " << c.copy;
}

class FaultTest : public ScratchDirTest, public testing::WithParamInterface<FaultCase> {
  protected:
    bool has_user_file() const
    {
        return GetParam().user_file;
    }

    void SetUp() override
    {
        if (!have_strace())
            GTEST_SKIP() << "strace is not installed (apt-get install strace)";
        ScratchDirTest::SetUp();
        std::string why;
        const std::string file_system = GetParam().file_system;
        if (file_system == "tmpfs" ? !mount_small_tmpfs("64m", why)
                                   : !file_system.empty() && !mount_image(file_system.c_str(), why))
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove(trace, ignored); // left by a failed assertion
        ScratchDirTest::TearDown();
    }

    // A user file of three chunks' worth of records and a trailing fragment,
    // and a stale backup that a failed run must not be left relying on; or
    // that same file as the backup, and no user file.
    void make_fixture()
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
        if (has_user_file()) {
            write_file(dir / UserFile, original);
            write_file(dir / BackupFile, stale);
        } else {
            write_file(dir / BackupFile, original);
        }
        settle(dir / (has_user_file() ? UserFile : BackupFile));
    }

    RunResult run_under_strace(const std::vector<std::string>& strace_args)
    {
        RunOptions options;
        options.prefix = {"strace", "-qq"};
        // First, so that a fault on the same call replaces the refusal.
        for (const std::string& refusal : GetParam().refusals)
            options.prefix.insert(options.prefix.end(), {"-e", "inject=" + refusal});
        options.prefix.insert(options.prefix.end(), strace_args.begin(), strace_args.end());
        return run_usrreset(dir, options);
    }

    // Every traced call the run itself makes, after the loader's: from its
    // look at its standard output on.
    void trace_one_run()
    {
        make_fixture();
        trace = dir.string() + ".trace";
        const RunResult r = run_under_strace({"-y", "-o", trace.string(), "-e", TracedCalls});
        EXPECT_TRUE(ended_with(r, Done));
        std::ifstream in(trace);
        std::map<std::string, int> seen;
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find('('));
            const int occurrence = ++seen[name];
            if (calls.empty() && line.find("(1<") == std::string::npos)
                continue;
            calls.push_back({name, occurrence, calls.size(), line});
        }
        fs::remove(trace);
        ASSERT_GT(calls.size(), 20u) << "the trace looks too short";
        // Each step of the run begins at the first call that matches it.
        std::size_t from = 0;
        for (const Step& step : has_user_file() ? StepsWithUserFile : StepsFromBackup) {
            const auto begins = std::find_if(calls.begin() + std::ptrdiff_t(from), calls.end(),
                                             [&](const Call& c) { return names(c, step.marker); });
            ASSERT_NE(begins, calls.end()) << "no call begins " << step.what;
            from = begins->at;
            step_starts.push_back({from, &step});
        }
        const bool copied = std::any_of(calls.begin(), calls.end(), [](const Call& c) {
            return (c.name == "copy_file_range" || c.name == "pwrite64") &&
                   c.line.find("(INJECTED)") == std::string::npos;
        });
        ASSERT_TRUE(GetParam().copy == nullptr || copied) << "the backup was not copied";
    }

    const Step& step_of(const Call& call) const
    {
        const Step* step = step_starts.front().second;
        for (const auto& [at, s] : step_starts) {
            if (at <= call.at)
                step = s;
        }
        return *step;
    }

    // What a failure of this call must be reported as: what its step's are,
    // but a failed read is a read error wherever it comes.
    Outcome expected_failure(const Call& call, const std::string& fault) const
    {
        if (fault == "error=EPERM")
            return NotFound;
        // A look at the user file's lease is a read of it too.
        if (call.name == "read" || names(call, "F_GETLEASE"))
            return ReadFailed;
        // A second read of the user file that ends early finds it cut.
        if (call.name == "pread64" && fault == "retval=0" &&
            step_of(call).what != std::string(BackupStep))
            return Changed;
        // Closes whose result the run leaves aside: of what it only read
        // for syncing or locking, and of a scratch file it then removes.
        const bool removed_next = call.at + 1 < calls.size() &&
                                  calls[call.at + 1].line.starts_with("unlink(\"BRINDLEX.TMP\"");
        if (call.name == "close" && (names(call, "<" + dir.string() + ">)") ||
                                     names(call, "BRINDLEX.LCK>") || removed_next))
            return Done;
        return step_of(call).outcome;
    }

    // Calls of each kind sampled evenly; with every_from_lease, every call
    // from the lease on too, where each look and put-back decides where the
    // data ends up, so that no distribution's calls pass unseen.
    std::vector<Call> sampled_calls(bool every_from_lease = false) const
    {
        std::map<std::string, std::vector<Call>> by_name;
        for (const Call& c : calls) {
            if (GetParam().copy == nullptr || step_of(c).what == std::string(BackupStep))
                by_name[c.name].push_back(c);
        }
        std::vector<bool> chosen(calls.size(), false);
        for (const auto& [name, all] : by_name) {
            const std::size_t n = all.size();
            const std::size_t keep = std::min<std::size_t>(n, MostPerCall);
            for (std::size_t i = 0; i < keep; ++i)
                chosen[all[keep == 1 ? 0 : i * (n - 1) / (keep - 1)].at] = true;
        }
        const auto leased = std::find_if(calls.begin(), calls.end(),
                                         [](const Call& c) { return names(c, "F_SETLEASE"); });
        if (every_from_lease && GetParam().copy == nullptr) {
            for (auto c = leased; c != calls.end(); ++c)
                chosen[c->at] = true;
        }
        std::vector<Call> sample;
        for (const Call& c : calls) {
            if (chosen[c.at])
                sample.push_back(c);
        }
        return sample;
    }

    // The message's own calls, once the run is over.
    bool on_standard_output(const Call& call) const
    {
        return call.at > step_starts.back().first && names(call, "(1<");
    }

    std::string state_of_user_file() const
    {
        const fs::path user = dir / UserFile;
        if (!fs::exists(fs::symlink_status(user)))
            return has_user_file() ? "missing" : "as it was";
        const Bytes now = read_file(user);
        if (has_user_file() && now == original)
            return "as it was";
        if (now == expected_after_reset(original))
            return "rewritten";
        return "damaged";
    }

    void expect_whole_after_failure(const RunResult& r, const Outcome& want, const Call& call)
    {
        EXPECT_TRUE(ended_with(r, want));
        const Bytes backup = read_file(dir / BackupFile);
        if (want.status == Done.status) { // only the lock file may be left
            EXPECT_EQ(state_of_user_file(), "rewritten");
            EXPECT_TRUE(same_bytes(backup, original));
            return;
        }
        EXPECT_EQ(state_of_user_file(), "as it was");
        if (has_user_file())
            EXPECT_TRUE(backup == stale || backup == original) << "the backup is damaged";
        else
            EXPECT_TRUE(same_bytes(backup, original));
        // A removal that failed leaves what it removed, for the next run.
        if (call.name != "unlink") {
            EXPECT_TRUE(no_stray_files(dir));
        }
    }

    void fail_each_call()
    {
        trace_one_run();
        for (const Call& call : sampled_calls(true)) {
            const std::string when = ":when=" + std::to_string(call.occurrence);
            std::vector<std::string> faults = {"error=EIO"};
            if (call.name == "write" || call.name == "pwrite64" || call.name == "copy_file_range" ||
                call.name == "fsync")
                faults.push_back("error=ENOSPC");
            // An early end of file, or a write that moved nothing.
            if (call.name == "read" || call.name == "pread64" || call.name == "pwrite64" ||
                call.name == "copy_file_range")
                faults.push_back("retval=0");
            // An owner the run may not give: a matter of rights, wherever it comes.
            if (call.name == "fchown")
                faults.push_back("error=EPERM");
            for (const std::string& fault : faults) {
                SCOPED_TRACE(fault + " at " + call.line);
                make_fixture();
                const RunResult r = run_under_strace(
                    {"-o", "/dev/null", "-e", "inject=" + call.name + ":" + fault + when});
                if (on_standard_output(call)) {
                    // Only the message is lost; the run itself is done.
                    // A failed write loses the message; stdio's look at the
                    // stream before it only costs it a buffer.
                    EXPECT_TRUE(ended_with(r, call.name == "write" ? OutputFailed : Done));
                    EXPECT_EQ(state_of_user_file(), "rewritten");
                    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), original));
                    EXPECT_TRUE(no_stray_files(dir));
                } else {
                    expect_whole_after_failure(r, expected_failure(call, fault), call);
                }
                // Whatever was left, the next run finishes the job.
                EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
                EXPECT_EQ(state_of_user_file(), "rewritten");
                EXPECT_TRUE(no_stray_files(dir));
            }
        }
    }

    void kill_at_each_call()
    {
        trace_one_run();
        for (const Call& call : sampled_calls(true)) {
            SCOPED_TRACE("killed at " + call.line);
            make_fixture();
            const std::string inject =
                "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.occurrence);
            const RunResult killed = run_under_strace({"-o", "/dev/null", "-e", inject});
            EXPECT_NE(killed.status, 0);
            const std::string state = state_of_user_file();
            EXPECT_TRUE(state == "as it was" || state == "rewritten") << state;

            EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
            EXPECT_EQ(state_of_user_file(), "rewritten");
            EXPECT_TRUE(no_stray_files(dir));
        }
    }

    const Bytes original = sample_user_file(3 * ChunkRecords + 17, 37);
    const Bytes stale = sample_user_file(4);
    fs::path trace;
    std::vector<Call> calls;
    std::vector<std::pair<std::size_t, const Step*>> step_starts;
};

TEST_P(FaultTest, EveryFailedCallLeavesTheUserFileWholeAndIsReportedForWhatItIs)
{
    fail_each_call();
}

// How an application writes the user file while a run works on it.
enum class AppWrite {
    in_place,          // a blocking open for writing, then a write over the first bytes
    in_place_retrying, // the same with O_NONBLOCK, retried until the file is free
    truncating_save,   // a blocking open with O_TRUNC, then the whole file anew
    save_by_rename,    // a new file renamed over the user file
};

const char* name_of(AppWrite w)
{
    switch (w) {
    case AppWrite::in_place:
        return "in place";
    case AppWrite::in_place_retrying:
        return "in place, retrying a non-blocking open";
    case AppWrite::truncating_save:
        return "a truncating save";
    case AppWrite::save_by_rename:
        return "a save by rename";
    }
    return "";
}

// Writes as the application would; false if it could not.
bool write_as_application(AppWrite w, const fs::path& user, const Bytes& saved)
{
    const char* const marker = "late";
    if (w == AppWrite::save_by_rename) {
        const fs::path temporary = user.string() + ".save";
        write_file(temporary, saved);
        return rename(temporary.c_str(), user.c_str()) == 0;
    }
    int flags = O_WRONLY;
    if (w == AppWrite::truncating_save)
        flags |= O_TRUNC;
    if (w == AppWrite::in_place_retrying)
        flags |= O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 2000 && fd < 0; ++attempt) {
        fd = open(user.c_str(), flags);
        if (fd < 0 && errno != EWOULDBLOCK)
            return false;
        if (fd < 0)
            usleep(10000);
    }
    if (fd < 0)
        return false;
    const Bytes& data = w == AppWrite::truncating_save ? saved : Bytes(marker);
    const bool written = pwrite(fd, data.data(), data.size(), 0) == ssize_t(data.size());
    return close(fd) == 0 && written;
}

// Held at any call from the lease on, with an application writing the user
// file meanwhile, in each way applications write: its write is in the user
// file, and the run says Done only where the new file holds it.
class ApplicationWriteTest : public FaultTest {};

TEST_P(ApplicationWriteTest, WhileTheRunIsHeldAtAnyCallTheWriteIsKept)
{
    trace_one_run();
    const auto leased = std::find_if(calls.begin(), calls.end(),
                                     [](const Call& c) { return names(c, "F_SETLEASE"); });
    ASSERT_NE(leased, calls.end()) << "the run took no lease";
    const Bytes saved = sample_user_file(11, 3);
    for (const Call& call : sampled_calls()) {
        if (call.at < leased->at || on_standard_output(call))
            continue;
        for (const AppWrite w : {AppWrite::in_place, AppWrite::in_place_retrying,
                                 AppWrite::truncating_save, AppWrite::save_by_rename}) {
            SCOPED_TRACE(std::string(name_of(w)) + " held after " + call.line);
            make_fixture();
            HeldRun run;
            std::string why;
            ASSERT_TRUE(start_held(dir, {call.name.c_str(), nullptr, call.occurrence}, run, why))
                << why;
            bool wrote = false;
            std::thread application(
                [&] { wrote = write_as_application(w, dir / UserFile, saved); });
            // Time for its open to reach the run's lease and wait there.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const RunResult r = resume(run, dir);
            application.join();
            ASSERT_TRUE(wrote) << "the application could not write";
            const bool done = ended_with(r, Done);
            EXPECT_TRUE(done || ended_with(r, Changed));
            Bytes want = done ? expected_after_reset(original) : original;
            if (w == AppWrite::in_place || w == AppWrite::in_place_retrying)
                want.replace(0, 4, "late");
            else
                want = saved;
            EXPECT_TRUE(same_bytes(read_file(dir / UserFile), want)) << "the write was lost";
            const Bytes backup = read_file(dir / BackupFile);
            if (done)
                EXPECT_TRUE(same_bytes(backup, original));
            else
                EXPECT_TRUE(backup == stale || backup == original) << "the backup is no copy";
            EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
            EXPECT_TRUE(no_stray_files(dir));
        }
    }
}

std::string write_case_name(const testing::TestParamInfo<FaultCase>& info)
{
    const char* f = info.param.file_system;
    return std::string("on_") + (f[0] ? f : "default");
}

INSTANTIATE_TEST_SUITE_P(Writes, ApplicationWriteTest, testing::Values(FaultCase{true, ""}),
                         write_case_name);
// Only root may mount an image or a tmpfs.
INSTANTIATE_TEST_SUITE_P(RootWrites, ApplicationWriteTest,
                         testing::Values(FaultCase{true, "xfs"}, FaultCase{true, "btrfs"},
                                         FaultCase{true, "ext4_whole_seconds"},
                                         FaultCase{true, "tmpfs"}),
                         write_case_name);

// A user file written and settled, and a run held just after its exchange
// with the new file, which fails as fault says if given.
bool held_at_the_exchange(const fs::path& dir, const Bytes& original, HeldRun& held,
                          std::string& why, const char* fault = nullptr)
{
    write_file(dir / UserFile, original);
    settle(dir / UserFile);
    return start_held(dir, {"renameat2", NewFile, 1, fault}, held, why);
}

// Just after the exchange, an open of the new file (now at the user file's
// name) that gives up at its lease, as one with O_NONBLOCK does, and a
// writer of the old file (opened by the name it has now, as a writer that
// found it just before the exchange would have it): the old file, with the
// write, goes back as the user file, and the new file, which no one wrote,
// goes. Taken for a writer, the open that gave up would keep the new file
// and remove the old one under the writer, or leave the new file for every
// later run to stop at.
TEST_F(ScratchDirTest, AnOpenThatGaveUpAtTheNewFileOutweighsNoWriter)
{
    const Bytes original = sample_user_file(11, 3);
    HeldRun held;
    std::string why;
    if (!held_at_the_exchange(dir, original, held, why))
        GTEST_SKIP() << why;
    const int refused = open((dir / UserFile).c_str(), O_WRONLY | O_NONBLOCK);
    const int error = errno;
    if (refused >= 0)
        close(refused);
    EXPECT_LT(refused, 0) << "no lease held the new file";
    EXPECT_EQ(error, EWOULDBLOCK);
    bool wrote = false;
    std::thread writer(
        [&] { wrote = write_as_application(AppWrite::in_place, dir / NewFile, original); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const RunResult r = resume(held, dir);
    writer.join();
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(ended_with(r, Changed));
    Bytes want = original;
    want.replace(0, 4, "late");
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), want)) << "the write was lost";
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), original) || !fs::exists(dir / BackupFile));
    EXPECT_TRUE(no_stray_files(dir));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
}

// Held just after the exchange, two writers: one that opened the old file
// before it (by the name it has now) and one that opens the user file's
// name, the new file. The later one's write is the user file's; the
// earlier one's can only be lost, as it would be had it written first.
TEST_F(ScratchDirTest, OfWritersOnBothFilesTheLaterWins)
{
    const Bytes original = sample_user_file(11, 3);
    HeldRun held;
    std::string why;
    if (!held_at_the_exchange(dir, original, held, why))
        GTEST_SKIP() << why;
    auto write_over = [](const fs::path& path, const char* marker) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        const bool written = pwrite(fd, marker, 4, 0) == 4;
        return close(fd) == 0 && written;
    };
    bool first = false, second = false;
    std::thread earlier([&] { first = write_over(dir / NewFile, "1st!"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread later([&] { second = write_over(dir / UserFile, "2nd!"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const RunResult r = resume(held, dir);
    earlier.join();
    later.join();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(ended_with(r, Done));
    Bytes want = expected_after_reset(original);
    want.replace(0, 4, "2nd!");
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), want)) << "the later write was lost";
    // A backup that is a second name of the old file (ext4) takes the
    // earlier write: the manual page's window of two writers.
    Bytes written_over = original;
    written_over.replace(0, 4, "1st!");
    const Bytes backup = read_file(dir / BackupFile);
    EXPECT_TRUE(backup == original || backup == written_over) << "the backup is no copy";
    EXPECT_TRUE(no_stray_files(dir));
}

// A backup the run put in place with none before it, replaced by someone
// while the run was held; the run then fails: what is at the backup's name
// is not the run's, and stays.
TEST_F(ScratchDirTest, FailedRunLeavesABackupThatIsNotItsOwn)
{
    const Bytes original = sample_user_file(11, 3);
    const Bytes theirs = sample_user_file(4, 9);
    HeldRun held;
    std::string why;
    if (!held_at_the_exchange(dir, original, held, why, "error=EIO"))
        GTEST_SKIP() << why;
    write_file(dir / "theirs", theirs);
    fs::rename(dir / "theirs", dir / BackupFile);
    EXPECT_TRUE(ended_with(resume(held, dir), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), original));
    EXPECT_TRUE(fs::exists(dir / BackupFile) && same_bytes(read_file(dir / BackupFile), theirs))
        << "a backup not the run's was removed";
}

// Where no lease can be had (FUSE, leases turned off), an append made once
// the backup is in place, before the last look, is seen there by the file's
// size and times: the run gives up, and the append is the user file's.
TEST_F(ScratchDirTest, WithoutALeaseTheLastLookSeesAnAppend)
{
    const Bytes original = sample_user_file(11, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(dir / UserFile, original);
    write_file(dir / BackupFile, earlier); // exchanged aside: a call to hold at
    settle(dir / UserFile);
    HeldRun held;
    std::string why;
    // The fourth fcntl on the user file is its lease: F_SETFL, F_GETFL, F_SETSIG, F_SETLEASE.
    Hold hold{"renameat2", ScratchFile, 1};
    hold.also = "fcntl:error=EINVAL:when=4";
    hold.also_on = UserFile;
    if (!start_held(dir, hold, held, why))
        GTEST_SKIP() << why;
    const Bytes appended = sample_user_file(1, 7);
    {
        std::ofstream out(dir / UserFile, std::ios::binary | std::ios::app);
        out.write(appended.data(), std::streamsize(appended.size()));
    }
    EXPECT_TRUE(ended_with(resume(held, dir), Changed));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), original + appended))
        << "the append was lost";
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_P(FaultTest, KilledAtAnyCallTheUserFileIsWholeAndTheNextRunFinishes)
{
    kill_at_each_call();
}

// Where the backup is a copy, made by the kernel or by reading: only the
// calls that make it are failed and killed at, since the others are those
// of the fixture above.
class CopyFaultTest : public FaultTest {};

TEST_P(CopyFaultTest, EveryFailedCallLeavesTheUserFileWholeAndIsReportedForWhatItIs)
{
    fail_each_call();
}

TEST_P(CopyFaultTest, KilledAtAnyCallTheUserFileIsWholeAndTheNextRunFinishes)
{
    kill_at_each_call();
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyFaultTest,
                         testing::Values(FaultCase{true, "", "kernel copy", {"link:error=EPERM"}},
                                         FaultCase{
                                             true,
                                             "",
                                             "copy by reading",
                                             {"link:error=EPERM", "copy_file_range:error=EXDEV"}}),
                         [](const auto& param) {
                             std::string name = param.param.copy;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return "WithUserFile_" + name;
                         });

// The quoted names in a traced call, each without its directory.
std::string quoted_names(const std::string& line)
{
    std::string out;
    for (std::size_t at = line.find('"'); at != std::string::npos;) {
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string::npos)
            break;
        out += " " + line.substr(at + 1, end - at - 1);
        at = line.find('"', end + 1);
    }
    return out;
}

// The order in which things reach the disk decides what a power loss leaves.
TEST_P(FaultTest, SyncsBeforeEachReplaceAndTheDirectoryAfter)
{
    const bool clone = GetParam().file_system == std::string("xfs");
    // As the file system has it, and with hard links refused, as where there are none.
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        make_fixture();
        trace = dir.string() + ".trace";
        std::vector<std::string> args = {
            "-y", "-o", trace.string(), "-e",
            "trace=fsync,fdatasync,syncfs,link,linkat,rename,renameat,renameat2"};
        if (!links)
            args.insert(args.end(), {"-e", "inject=link:error=EPERM"});
        ASSERT_TRUE(ended_with(run_under_strace(args), Done));
        std::vector<std::string> steps;
        std::ifstream in(trace);
        const std::string d = dir.string();
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find('('));
            if (line.starts_with("+++") || line.find("(INJECTED)") != std::string::npos)
                continue;
            if (name == "fsync" || name == "fdatasync" || name == "syncfs") {
                const std::string path =
                    line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1);
                steps.push_back(name + " " +
                                (path == d ? "." : fs::path(path).filename().string()));
            } else {
                steps.push_back(name + quoted_names(line));
            }
        }
        fs::remove(trace);
        // With no user file, the new one must not replace one that came meanwhile.
        // Where there is one, the user file and the earlier backup are
        // exchanged, not replaced, so that they can be put back.
        // The lock records each file the run makes at a scratch name before
        // anything is written to it, and the earlier backup before it is
        // exchanged aside: a file left there is then one the next run may
        // remove.
        const std::string record = "fdatasync BRINDLEX.LCK";
        std::vector<std::string> want = {record, "fsync BRINDLEX.NEW",
                                         "renameat2 BRINDLEX.NEW BRINDLEX.USR", "fsync ."};
        // The backup: a clone or a copy synced before its name is made, or
        // the user file synced before it is linked.
        if (has_user_file() && clone)
            want.insert(want.begin() + 2, {record, "fsync BRINDLEX.TMP",
                                           "renameat2 BRINDLEX.TMP BRINDLEX.OLD", "fsync ."});
        else if (has_user_file() && !links)
            want.insert(want.begin() + 2, {"fsync BRINDLEX.USR", record, "fsync BRINDLEX.TMP",
                                           "renameat2 BRINDLEX.TMP BRINDLEX.OLD", "fsync ."});
        else if (has_user_file())
            want.insert(want.begin() + 2,
                        {"fsync BRINDLEX.USR", "link BRINDLEX.USR BRINDLEX.TMP", record,
                         "renameat2 BRINDLEX.TMP BRINDLEX.OLD", "fsync ."});
        EXPECT_EQ(steps, want);
    }
}

std::string run_case_name(const testing::TestParamInfo<FaultCase>& info)
{
    const char* f = info.param.file_system;
    return std::string(info.param.user_file ? "WithUserFile" : "FromEarlierBackup") +
           (f[0] ? std::string("_on_") + f : std::string());
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultTest,
                         testing::Values(FaultCase{true, ""}, FaultCase{false, ""}), run_case_name);
// Only root may mount an image.
INSTANTIATE_TEST_SUITE_P(RootRuns, FaultTest,
                         testing::Values(FaultCase{true, "xfs"}, FaultCase{false, "xfs"},
                                         FaultCase{true, "ext4_whole_seconds"},
                                         FaultCase{false, "ext4_whole_seconds"}),
                         run_case_name);

// Where the backup must be copied: calls that are interrupted, or that
// refuse to copy in the kernel, must not stop the run; a copy that comes up
// short must.
struct Injection {
    const char* call;
    const char* fault;
    int nth;       // counted among the run's own calls, after the loader's
    int count = 1; // calls in a row from the nth on
};

// The run's writes of its record into the lock, of the new file and of the
// backup's copy, come before the copy's own writes.
constexpr int Recorded = 2;

// A file system that cannot exchange two names (FAT through FUSE): the
// run's two exchanges refused.
const Injection NoExchange = {"renameat2", "error=EINVAL", 1, 2};

struct Refusal {
    const char* what;
    std::vector<Injection> injections;
    Outcome outcome;
    bool backup_made = false; // a failure after the backup was put in place
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.what;
}

class TransientOrRefusedCall : public ScratchDirTest, public testing::WithParamInterface<Refusal> {
  protected:
    // How many times the loader makes the call before the run begins.
    int loader_calls(const std::string& call)
    {
        const fs::path trace = dir.string() + ".trace";
        RunOptions options;
        // -y: a call on one of the run's files names it, so that the count ends there.
        options.prefix = {"strace", "-qq", "-y", "-o", trace.string(), "-e", "trace=" + call};
        run_usrreset(dir, options);
        std::ifstream in(trace);
        int count = 0;
        for (std::string line;
             std::getline(in, line) && line.find("BRINDLEX") == std::string::npos;)
            ++count;
        fs::remove(trace);
        return count;
    }
};

TEST_P(TransientOrRefusedCall, StillFinishesOrFailsAsItShould)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(3 * ChunkRecords + 17, 37); // more than one read
    const Bytes stale = sample_user_file(2);
    std::vector<Injection> injections = GetParam().injections;
    // Where no hard link can be made, the backup is a copy.
    if (std::none_of(injections.begin(), injections.end(),
                     [](const Injection& i) { return i.call == std::string("link"); }))
        injections.push_back({"link", "error=EPERM", 1});
    RunOptions options;
    options.prefix = {"strace", "-qq", "-o", "/dev/null"};
    for (const Injection& i : injections) {
        write_file(dir / UserFile, original);
        const int when = loader_calls(i.call) + i.nth;
        options.prefix.insert(options.prefix.end(),
                              {"-e", std::string("inject=") + i.call + ":" + i.fault +
                                         ":when=" + std::to_string(when) + ".." +
                                         std::to_string(when + i.count - 1)});
    }
    fs::remove_all(dir);
    fs::create_directory(dir);
    write_file(dir / UserFile, original);
    write_file(dir / BackupFile, stale);
    settle(dir / UserFile);

    const RunResult r = run_usrreset(dir, options);
    EXPECT_TRUE(ended_with(r, GetParam().outcome));
    const bool done = GetParam().outcome.status == Done.status;
    EXPECT_TRUE(
        same_bytes(read_file(dir / BackupFile), done || GetParam().backup_made ? original : stale));
    EXPECT_TRUE(
        same_bytes(read_file(dir / UserFile), done ? expected_after_reset(original) : original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TransientOrRefusedCall,
    testing::Values(
        Refusal{"no_hard_links", {}, Done},
        Refusal{"no_hard_links_here", {{"link", "error=EOPNOTSUPP", 1}}, Done},
        Refusal{"no_hard_links_across_devices", {{"link", "error=EXDEV", 1}}, Done},
        Refusal{"too_many_links", {{"link", "error=EMLINK", 1}}, Done},
        Refusal{"no_link_operation", {{"link", "error=ENOSYS", 1}}, Done},
        Refusal{"kernel_copy_interrupted_at_once", {{"copy_file_range", "error=EINTR", 1}}, Done},
        Refusal{"kernel_copy_across_devices", {{"copy_file_range", "error=EXDEV", 1}}, Done},
        Refusal{"kernel_copy_not_supported", {{"copy_file_range", "error=EOPNOTSUPP", 1}}, Done},
        Refusal{"kernel_copy_invalid_here", {{"copy_file_range", "error=EINVAL", 1}}, Done},
        Refusal{"no_kernel_copy_operation", {{"copy_file_range", "error=ENOSYS", 1}}, Done},
        Refusal{"copy_by_reading_interrupted",
                {{"copy_file_range", "error=EXDEV", 1},
                 {"pwrite64", "error=EINTR", Recorded + 1},
                 {"pread64", "error=EINTR", 2}},
                Done},
        Refusal{"kernel_copy_ends_at_once", {{"copy_file_range", "retval=0", 1}}, BackupFailed},
        // As FAT through FUSE reports a full disk: a failed write, no matter of rights.
        Refusal{"kernel_copy_refused_as_fuse_says_of_a_full_disk",
                {{"copy_file_range", "error=EPERM", 1}},
                BackupFailed},
        Refusal{"copy_by_reading_refused_as_fuse_says_of_a_full_disk",
                {{"copy_file_range", "error=EXDEV", 1}, {"pwrite64", "error=EPERM", Recorded + 1}},
                BackupFailed},
        Refusal{"copy_by_reading_ends_early",
                {{"copy_file_range", "error=EXDEV", 1}, {"pread64", "retval=0", 2}},
                BackupFailed},
        // After a piece is in: a failure later on is no less one.
        Refusal{"copy_by_reading_read_fails",
                {{"copy_file_range", "error=EXDEV", 1}, {"pread64", "error=EIO", 2}},
                BackupFailed},
        Refusal{"copy_by_reading_write_fails",
                {{"copy_file_range", "error=EXDEV", 1}, {"pwrite64", "error=EIO", Recorded + 2}},
                BackupFailed},
        Refusal{"copy_by_reading_writes_nothing",
                {{"copy_file_range", "error=EXDEV", 1}, {"pwrite64", "retval=0", Recorded + 2}},
                BackupFailed},
        // The user file's name gone under the run: an application's save by
        // rename under the backup's link, or its removal to make it anew
        // (tar) at the exchange. Its change, which a rerun takes.
        Refusal{"user_file_saved_under_the_link", {{"link", "error=ENOENT", 1}}, Changed},
        Refusal{"user_file_removed_at_the_exchange", {{"renameat2", "error=ENOENT", 2}}, Changed},
        // Where rename cannot replace a name, the name is removed first; nor
        // can such a file system exchange two names. The renames are the
        // backup's, then the user file's; the removals before them are of
        // left-overs.
        Refusal{"backup_renamed_where_rename_cannot_replace",
                {NoExchange, {"rename", "error=EEXIST", 1}},
                Done},
        Refusal{"user_file_renamed_where_rename_cannot_replace",
                {NoExchange, {"rename", "error=EEXIST", 2}},
                Done},
        // No left-over is there to remove: the first removal is the name's.
        Refusal{"backup_name_not_removed",
                {NoExchange, {"rename", "error=EEXIST", 1}, {"unlink", "error=EIO", 1}},
                BackupFailed},
        Refusal{"user_file_name_not_removed",
                {NoExchange, {"rename", "error=EEXIST", 2}, {"unlink", "error=EIO", 1}},
                WriteFailed,
                true},
        // The user file's name is gone: it is put back from the backup.
        Refusal{"user_file_not_renamed_once_its_name_is_removed",
                {NoExchange, {"rename", "error=EEXIST", 2, 2}},
                WriteFailed,
                true},
        // The new user file renamed in place, then the directory's sync
        // fails: what was there goes back, so that the failure is the state.
        Refusal{"directory_not_synced_where_names_cannot_be_exchanged",
                {NoExchange, {"fsync", "error=EIO", 5}},
                WriteFailed,
                true},
        // An owner the user namespace cannot name: a permission problem.
        Refusal{
            "owner_not_given_where_it_cannot_be_named", {{"fchown", "error=EINVAL", 1}}, NotFound}),
    [](const auto& param) { return std::string(param.param.what); });

// A user file rebuilt from the earlier backup is put in place by a rename
// that refuses to replace one made meanwhile; where the kernel or the file
// system cannot refuse so, a look before a plain rename must do.
class RenameThatCannotRefuse : public ScratchDirTest,
                               public testing::WithParamInterface<const char*> {};

TEST_P(RenameThatCannotRefuse, StillRebuildsTheUserFile)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes earlier = sample_user_file(5, 2);
    write_file(dir / BackupFile, earlier);
    RunOptions options;
    options.prefix = {"strace",    "-qq", "-o",
                      "/dev/null", "-e",  std::string("inject=renameat2:error=") + GetParam()};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Errors, RenameThatCannotRefuse, testing::Values("EINVAL", "ENOSYS"),
                         [](const auto& param) { return std::string(param.param); });

// The occurrence, as strace counts them from the start of the process, of
// the first `call` whose line (with -y: descriptors named) holds text; 0 if none.
int occurrence_of(const fs::path& dir, const std::string& call, const std::string& text,
                  const std::vector<std::string>& strace_args = {})
{
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    options.prefix = {"strace", "-qq", "-y", "-o", trace.string(), "-e", "trace=" + call};
    options.prefix.insert(options.prefix.end(), strace_args.begin(), strace_args.end());
    run_usrreset(dir, options);
    std::ifstream in(trace);
    int count = 0;
    int found = 0;
    for (std::string line; found == 0 && std::getline(in, line);) {
        if (line.starts_with(call + "(") && ++count > 0 && line.find(text) != std::string::npos)
            found = count;
    }
    fs::remove(trace);
    return found;
}

// With neither file, the empty user file left is a courtesy: a failure to
// make it changes nothing of what the run says, and leaves no more than an
// empty user file.
struct EmptyFileFault {
    const char* what;
    const char* call;
    const char* text; // of the call's line
    const char* fault;
};

void PrintTo(const EmptyFileFault& f, std::ostream* os)
{
    *os << f.what;
}

class EmptyUserFileNotMade : public ScratchDirTest,
                             public testing::WithParamInterface<EmptyFileFault> {};

TEST_P(EmptyUserFileNotMade, StillSaysFileNotFound)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const EmptyFileFault& f = GetParam();
    const int when = occurrence_of(dir, f.call, f.text);
    ASSERT_GT(when, 0) << "no " << f.call << " holds " << f.text;
    fs::remove(dir / UserFile);
    RunOptions options;
    options.prefix = {
        "strace",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        std::string("inject=") + f.call + ":" + f.fault + ":when=" + std::to_string(when)};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
    if (fs::exists(dir / UserFile)) {
        EXPECT_EQ(fs::file_size(dir / UserFile), 0u);
    }
    EXPECT_FALSE(fs::exists(dir / BackupFile));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EmptyUserFileNotMade,
    testing::Values(
        EmptyFileFault{"not_created", "openat", "\"BRINDLEX.USR\", O_WRONLY|O_CREAT", "error=EIO"},
        EmptyFileFault{"no_room", "openat", "\"BRINDLEX.USR\", O_WRONLY|O_CREAT", "error=ENOSPC"},
        EmptyFileFault{"not_synced", "fsync", "BRINDLEX.USR>", "error=EIO"},
        EmptyFileFault{"not_closed", "close", "BRINDLEX.USR>", "error=EIO"}),
    [](const auto& param) { return std::string(param.param.what); });

// A kernel copy that fills the disk has copied part of the file when the
// next call fails: the backup is not made, and the earlier one stays. The
// disk holds the files, the new user file and some pages more; hard links
// are refused, so that the backup is a copy.
TEST_F(ScratchDirTest, KernelCopyThatFillsTheDiskFailsAfterItsFirstPart)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(400, 3); // 11 pages, as is the new file
    const Bytes earlier = sample_user_file(2);       // 1 page
    std::string why;
    if (!mount_small_tmpfs("108k", why)) // 27 pages: 4 for the copy
        GTEST_SKIP() << why;
    write_file(dir / UserFile, original);
    write_file(dir / BackupFile, earlier);
    settle(dir / UserFile);
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    options.prefix = {"strace", "-qq",
                      "-o",     trace.string(),
                      "-e",     "trace=copy_file_range,link",
                      "-e",     "inject=link:error=EPERM"};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), earlier));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), original));
    EXPECT_TRUE(no_stray_files(dir));
    // The fixture did what it is for: a first call that copied part, a
    // second that failed. (A call injected into must be traced.)
    std::ifstream in(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("copy_file_range("))
            calls.push_back(line);
    }
    fs::remove(trace);
    ASSERT_EQ(calls.size(), 2u);
    const long first = std::stol(calls[0].substr(calls[0].rfind('=') + 1));
    EXPECT_GT(first, 0);
    EXPECT_LT(first, long(original.size()));
    EXPECT_NE(calls[1].find("ENOSPC"), std::string::npos) << calls[1];
}

// A kernel copy that comes up short is continued where it ended. The file
// size limit, lowered once the run has begun its backup, cuts the copy
// short, and the next piece then fails. A piece written at the wrong place
// would make the backup whole in length and wrong in content. The user file
// is read-only, so that the backup is a copy and not a link; the clone is
// refused, so that it is one wherever the tests run.
TEST_F(ScratchDirTest, ShortKernelCopyIsContinuedWhereItEnded)
{
    const Bytes original = sample_user_file(40, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(dir / UserFile, original);
    fs::permissions(dir / UserFile, fs::perms(0444));
    write_file(dir / BackupFile, earlier);
    HeldRun held;
    std::string why;
    if (!start_held(dir, {"ioctl", ScratchFile, 1, "error=EOPNOTSUPP"}, held, why))
        GTEST_SKIP() << why;
    const rlimit limit = {original.size() * 3 / 4, original.size() * 3 / 4};
    EXPECT_EQ(prlimit(held.run, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

    EXPECT_TRUE(ended_with(resume(held, dir), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), earlier));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), original));
    EXPECT_TRUE(no_stray_files(dir));
}

} // namespace
