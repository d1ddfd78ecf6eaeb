// The dry run: the one line it prints, worked out here from the file, and
// that it changes, creates and locks nothing.
#include "run_fixtures.h"

#include <sstream>

namespace {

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

// The forms a dry run is asked for by.
std::vector<std::vector<std::string>> dry_run_forms()
{
    std::vector<std::vector<std::string>> forms = {{"--dry-run"}, {"-n"}, {"-n", "--dry-run"}};
    if (windows_target())
        forms.insert(forms.end(), {{"/N"}, {"/n"}});
    return forms;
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
                                         ReadFault{"EarlyEndOfFile", "read", "retval=0", false}),
                         [](const auto& param) { return std::string(param.param.name); });
INSTANTIATE_TEST_SUITE_P(PosixFaults, DryRunReadFault,
                         testing::Values(ReadFault{"CloseFails", "close", "error=EIO", true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
