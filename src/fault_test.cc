// Makes each I/O system call of a real run fail in turn, then kills the run
// at each one in turn, and checks that the user file is never lost. strace
// does the injecting, so the binary under test is the one that ships.
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

// The calls that open, read, write, sync, close, rename, remove or copy.
const char* const TracedCalls = "openat,open,creat,read,write,pread64,pwrite64,readv,writev,"
                                "copy_file_range,sendfile,fsync,fdatasync,close,rename,renameat,"
                                "renameat2,unlink,unlinkat,rmdir,fchmod,ftruncate";

// Calls with more occurrences than this are sampled evenly.
constexpr int MostPerCall = 12;

struct Call {
    std::string name;
    int occurrence;     // counted from the start of the process, as strace counts
    bool final_message; // the write of the run's one line to standard output
    std::string line;
};

bool have_strace()
{
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// With a user file, or with only the backup an earlier run left.
class FaultTest : public ScratchDirTest, public testing::WithParamInterface<bool> {
  protected:
    bool has_user_file() const
    {
        return GetParam();
    }

    void SetUp() override
    {
        if (!have_strace())
            GTEST_SKIP() << "strace is not installed (apt-get install strace)";
        ScratchDirTest::SetUp();
    }

    // A user file of three chunks' worth of records and a trailing fragment,
    // and a stale backup that a failed run must not be left relying on; or
    // that same file as the backup, and no user file.
    void make_fixture()
    {
        fs::remove_all(dir);
        fs::create_directory(dir);
        if (has_user_file()) {
            write_file(dir / UserFile, original);
            write_file(dir / BackupFile, stale);
        } else {
            write_file(dir / BackupFile, original);
        }
    }

    RunResult run_under_strace(const std::vector<std::string>& strace_args)
    {
        RunOptions options;
        options.prefix = {"strace", "-qq"};
        options.prefix.insert(options.prefix.end(), strace_args.begin(), strace_args.end());
        return run_usrreset(dir, options);
    }

    // Every traced call the run itself makes, after the loader's.
    std::vector<Call> calls_of_one_run()
    {
        make_fixture();
        const fs::path trace = dir.string() + ".trace";
        const RunResult r = run_under_strace({"-o", trace.string(), "-e", TracedCalls});
        EXPECT_EQ(r.status, 0);
        std::ifstream in(trace);
        std::map<std::string, int> seen;
        std::vector<Call> calls;
        bool started = false;
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find('('));
            const int occurrence = ++seen[name];
            started = started || line.find("BRINDLEX") != std::string::npos;
            if (started)
                calls.push_back({name, occurrence, line.rfind("write(1,", 0) == 0, line});
        }
        fs::remove(trace);
        EXPECT_GT(calls.size(), 20u) << "the trace looks too short";
        return sample(calls);
    }

    static std::vector<Call> sample(const std::vector<Call>& calls)
    {
        std::map<std::string, std::vector<Call>> by_name;
        for (const Call& c : calls)
            by_name[c.name].push_back(c);
        std::vector<Call> chosen;
        for (const auto& [name, all] : by_name) {
            const std::size_t n = all.size();
            const std::size_t keep = std::min<std::size_t>(n, MostPerCall);
            for (std::size_t i = 0; i < keep; ++i)
                chosen.push_back(all[keep == 1 ? 0 : i * (n - 1) / (keep - 1)]);
        }
        return chosen;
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

    const Bytes original = sample_user_file(3 * 9532 + 17, 37);
    const Bytes stale = sample_user_file(4);
};

TEST_P(FaultTest, EveryFailedCallLeavesTheUserFileWholeAndIsReported)
{
    for (const Call& call : calls_of_one_run()) {
        std::vector<std::string> errors = {"EIO"};
        if (call.name == "write" || call.name == "copy_file_range" || call.name == "fsync")
            errors.push_back("ENOSPC");
        for (const std::string& error : errors) {
            SCOPED_TRACE(error + " at " + call.line);
            make_fixture();
            const std::string inject = "inject=" + call.name + ":error=" + error +
                                       ":when=" + std::to_string(call.occurrence);
            const RunResult r = run_under_strace({"-o", "/dev/null", "-e", inject});

            EXPECT_EQ(r.err, "");
            const std::string state = state_of_user_file();
            if (call.final_message) {
                EXPECT_EQ(r.status, 6);
                EXPECT_EQ(state, "rewritten");
                EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), original));
            } else if (!has_user_file()) {
                EXPECT_NE(r.status, 0) << "reported " << r.out;
                EXPECT_EQ(state, "as it was");
                EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), original));
            } else {
                EXPECT_NE(r.status, 0) << "reported " << r.out;
                EXPECT_NE(r.out, "Done...\n\n");
                EXPECT_EQ(state, "as it was");
                const Bytes backup = read_file(dir / BackupFile);
                EXPECT_TRUE(backup == stale || backup == original) << "the backup is damaged";
            }
            EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
        }
    }
}

TEST_P(FaultTest, KilledAtAnyCallTheUserFileIsWholeAndTheNextRunFinishes)
{
    for (const Call& call : calls_of_one_run()) {
        SCOPED_TRACE("killed at " + call.line);
        make_fixture();
        const std::string inject =
            "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.occurrence);
        const RunResult killed = run_under_strace({"-o", "/dev/null", "-e", inject});
        EXPECT_NE(killed.status, 0);
        const std::string state = state_of_user_file();
        EXPECT_TRUE(state == "as it was" || state == "rewritten") << state;

        const RunResult next = run_usrreset(dir);
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.out, "Done...\n\n");
        EXPECT_EQ(state_of_user_file(), "rewritten");
        EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
    }
}

// The order in which things reach the disk decides what a power loss leaves.
TEST_P(FaultTest, SyncsBeforeEachReplaceAndTheDirectoryAfter)
{
    make_fixture();
    const fs::path trace = dir.string() + ".trace";
    const RunResult r = run_under_strace(
        {"-y", "-o", trace.string(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> steps;
    std::ifstream in(trace);
    const std::string d = dir.string();
    for (std::string line; std::getline(in, line);) {
        if (line.find("fsync(") == 0 || line.find("fdatasync(") == 0) {
            const std::string path =
                line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1);
            steps.push_back(path == d ? "sync ." : "sync " + fs::path(path).filename().string());
        } else if (line.find("rename") == 0) {
            steps.push_back(line.find("\"BRINDLEX.NEW\"") != std::string::npos
                                ? "rename NEW to USR"
                                : "rename TMP to OLD");
        }
    }
    fs::remove(trace);
    std::vector<std::string> want = {"sync BRINDLEX.NEW", "rename NEW to USR", "sync ."};
    if (has_user_file())
        want.insert(want.begin(), {"sync BRINDLEX.TMP", "rename TMP to OLD", "sync ."});
    EXPECT_EQ(steps, want);
}

// Where the file system cannot copy in the kernel, the first copy_file_range
// says so and the backup is copied by reading instead.
class KernelCopyRefused : public ScratchDirTest {};

TEST_F(KernelCopyRefused, BackupIsCopiedByReading)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(3 * 9532 + 17, 37); // more than one read
    write_file(dir / UserFile, original);
    RunOptions options;
    options.prefix = {"strace",    "-qq", "-o",
                      "/dev/null", "-e",  "inject=copy_file_range:error=EXDEV:when=1"};
    const RunResult r = run_usrreset(dir, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Done...\n\n");
    EXPECT_TRUE(same_bytes(read_file(dir / BackupFile), original));
    EXPECT_TRUE(same_bytes(read_file(dir / UserFile), expected_after_reset(original)));
    EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "WithUserFile" : "FromEarlierBackup");
                         });

} // namespace
