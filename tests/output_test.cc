// Standard output and error: output that cannot take the message, closed
// streams, and output on one of the run's own files.
#include "run_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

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

} // namespace
