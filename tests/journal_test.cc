// The messages' priorities where standard output is the journal's stream.
#include "run_fixtures.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
