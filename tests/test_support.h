// Helpers for the tests that run the real usrreset binary in a scratch
// directory and look at what it left there.
#pragma once

#include "expected_reset.h" // expected_after_reset

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace fs = std::filesystem;

// Raw file contents.
using Bytes = std::string;

// The programs' own list of outcomes and names, apart from the tests' own
// Outcome, which pairs a status with its message.
namespace program {
#include "outcomes.h"
}

inline const char* const UserFile = UserFileName;
inline const char* const BackupFile = BackupName;
inline const char* const NewFile = NewName;
inline const char* const ScratchFile = ScratchName;
inline const char* const LockFile = LockName;

// How a run can end, as the documentation lists it.
struct Outcome {
    int status;
    Bytes message; // as written on POSIX
};
inline Outcome outcome(program::Outcome o)
{
    return {o, program::OutcomeMessages[o]};
}
inline const Outcome Done = outcome(program::Done);
inline const Outcome NotFound = outcome(program::NotFound);
inline const Outcome BackupFailed = outcome(program::BackupFailed);
inline const Outcome ReadFailed = outcome(program::ReadFailed);
inline const Outcome WriteFailed = outcome(program::WriteFailed);
inline const Outcome NotRegular = outcome(program::NotRegular);
inline const Outcome OutputFailed = outcome(program::OutputFailed); // done, but not said
inline const Outcome Busy = outcome(program::Busy);
inline const Outcome Changed = outcome(program::Changed);
inline const Outcome OutputIsRunFile = outcome(program::OutputIsRunFile); // nothing done
inline const Outcome ForeignLock = outcome(program::ForeignLock);

// The questions every build answers without touching a file, and their
// test names.
inline const char* const Questions[] = {"--help", "--version", "/?"};
inline std::string question_name(const testing::TestParamInfo<const char*>& info)
{
    const std::string asked = info.param;
    return asked == "--help" ? "Help" : asked == "--version" ? "Version" : "SlashQuestionMark";
}

// The unprivileged user that permission tests run as when the tests run as root.
inline constexpr uid_t OtherUid = 65534;
inline constexpr gid_t OtherGid = 65534;

struct RunOptions {
    std::vector<std::string> args;   // given to usrreset, which should ignore them
    std::vector<std::string> prefix; // a command that runs usrreset, such as strace
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t data_limit = RLIM_INFINITY;
    std::string stdout_path; // where standard output goes instead of being captured
    int stdout_flags = 0;    // how it is opened there: O_TRUNC unless O_APPEND or O_RDWR is given
    std::string stderr_path; // where standard error goes instead of being captured
    bool stdout_closed_pipe = false;  // standard output is a pipe nobody reads
    std::vector<std::string> env;     // NAME=VALUE settings added to the environment
    std::vector<std::string> command; // runs in place of usrreset_command() when set
    bool as_other_user = false;       // run as OtherUid when the tests run as root
    std::vector<gid_t> other_groups;  // the supplementary groups it runs with
};

struct RunResult {
    int status; // the exit status, or 128 + the signal that ended it
    Bytes out;
    Bytes err;
};

// The command that runs usrreset: set from the test program's arguments.
std::vector<std::string>& usrreset_command();

// Whether the command runs a Windows build (under Wine).
bool windows_target();

bool running_as_root();

// Whether any process (only those whose name begins with program, if
// given) has path open.
bool held_open(const fs::path& path, const char* program = nullptr);

// Whether a run with as_other_user can start usrreset at all: not where the
// build lies under a directory that only its owner may search. why says so.
bool other_user_can_start(std::string& why);

// Whether the run ended as `want` says: its status, its one message (with
// CR LF on Windows), and nothing on standard error.
testing::AssertionResult ended_with(const RunResult& got, const Outcome& want);

// Starts usrreset with dir as its current directory, with the default
// disposition for every signal, and returns its process id.
pid_t start_usrreset(const fs::path& dir, const RunOptions& options = {});

// Waits for a run that start_usrreset began.
RunResult wait_usrreset(pid_t pid, const fs::path& dir, const RunOptions& options = {});

// Runs usrreset (or options.command) with dir as its current directory.
// Under Wine a run that Wine itself failed (see wine_failed), with output
// and errors captured and under no tracer, is made once more from the files
// as they were before it, and the test's output says so (see
// say_made_again); that second result stands.
RunResult run_usrreset(const fs::path& dir, const RunOptions& options = {});

// Whether a run under Wine ended as Wine fails, in Wine's own words, not as
// the program ends: its loader's assertion as the process exits (status
// 127, and errors holds the loader's complaint), Wine's cmd.exe saying that
// ShellExecuteEx failed or that it cannot recognize the program, or Wine or
// its server saying on errors that it cannot go on (an unhandled exception
// is the program's, not Wine's); or status 1 with no word at all, which the
// program never gives (it says why it ends with 1) and Wine's failure to
// start it does. Any other status alone is the program's answer.
bool wine_failed(const RunResult& r, const Bytes& errors);

// Says, in the test's output and as a property of the test, that a run Wine
// failed is made once more, and what the first run gave (errors: what it
// said on standard error, wherever that went).
void say_made_again(const RunResult& first, const Bytes& errors);

// A run stopped by strace at the first `call` on `path` (as the run names it,
// or a descriptor open on it), once that call has returned.
struct HeldRun {
    pid_t strace = -1; // what wait_usrreset waits for
    pid_t run = -1;    // the stopped usrreset
    fs::path trace;    // strace's trace of the held calls, until resume
};

// Where a run is held: at the nth call (counted as strace counts, from the
// start of the process) that is on path in dir, or on anything where path
// is null; the call fails as fault says if one is given ("error=EOPNOTSUPP").
struct Hold {
    const char* call;
    const char* path = nullptr;
    int nth = 1;
    const char* fault = nullptr;
    // A fault in another call, as strace's inject takes it
    // ("fcntl:error=EINVAL:when=4"), counted among its calls on path and
    // on descriptors open on also_on.
    const char* also = nullptr;
    const char* also_on = nullptr;
};

// Starts a run and waits until it is held; false (with why) if it ended
// first or strace is missing.
bool start_held(const fs::path& dir, const Hold& hold, HeldRun& held, std::string& why,
                RunOptions options = {});

// Lets a held run go on and waits for it to end; calls, if given, gets
// strace's lines for the held call and any later ones like it, on its path.
RunResult resume(const HeldRun& held, const fs::path& dir, const RunOptions& options = {},
                 Bytes* calls = nullptr);

bool have_strace();

Bytes read_file(const fs::path& path);

// What a process's file under /proc holds, or nothing once it has gone
// (reading it then fails, which read_file would throw for).
Bytes read_process_file(const fs::path& path);

// Waits until a file's last change is far enough back that a run trusts its
// times and does not read it twice, so that the calls a run makes are the
// same from one run to the next.
void settle(const fs::path& path);

// Every name under dir with its contents (a link as its target), to show
// that a run touched nothing.
std::map<std::string, Bytes> snapshot(const fs::path& dir);

// Text as a DOS or Windows console writes it: each newline as CR LF.
Bytes crlf_text(const Bytes& text);
void write_file(const fs::path& path, const Bytes& bytes);

// A user file whose records hold every byte value, CR, LF, Ctrl-Z and 0xFF
// among them, with a mix of keep marks, then `fragment` bytes of a partial record.
Bytes sample_user_file(std::size_t records, std::size_t fragment = 0);

// Compares file contents, saying where they first differ rather than
// printing them whole.
testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want);

// Whether dir holds nothing but the user file and the backup; if not, the
// failure names what else is there.
testing::AssertionResult no_stray_files(const fs::path& dir);

// Each test gets a fresh, empty scratch directory.
class ScratchDirTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts a tmpfs of that size on dir for the rest of the test; false
    // where that cannot be done (not root), with why.
    bool mount_small_tmpfs(const char* size, std::string& why);
    // A ramfs at the directory: a file system that keeps no extended
    // attributes, where Wine can keep no file attributes.
    bool mount_ramfs(std::string& why);

    // Makes a file system of that type (ext4_whole_seconds: ext4 with
    // 128-byte inodes, whose times are whole seconds; ext4, xfs, btrfs, vfat)
    // in an image and mounts it on dir for the rest of the test; false where
    // that cannot be done, with why.
    bool mount_image(const std::string& type, std::string& why);

    // Gives dir and everything in it to OtherUid, when the tests run as root.
    void give_to_other_user() const;

    fs::path user() const
    {
        return dir / UserFile;
    }
    fs::path backup() const
    {
        return dir / BackupFile;
    }

    fs::path dir;

  private:
    bool mounted_ = false;
    fs::path image_;
};
