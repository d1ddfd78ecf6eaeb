// Helpers for the tests that run the real usrreset binary in a scratch
// directory and look at what it left there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

// Raw file contents.
using Bytes = std::string;

inline const char* const UserFile = "BRINDLEX.USR";
inline const char* const BackupFile = "BRINDLEX.OLD";

struct RunOptions {
    std::vector<std::string> args;   // given to usrreset, which should ignore them
    std::vector<std::string> prefix; // a command that runs usrreset, such as strace
    rlim_t file_size_limit = RLIM_INFINITY;
    std::string stdout_path;          // where standard output goes instead of being captured
    std::vector<std::string> env;     // NAME=VALUE settings added to the environment
    std::vector<std::string> command; // runs in place of usrreset_command() when set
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

// A message as usrreset prints it: standard output is in text mode, so on
// Windows each newline goes out as CR LF.
Bytes console_text(const Bytes& text);

// Runs usrreset with dir as its current directory.
RunResult run_usrreset(const fs::path& dir, const RunOptions& options = {});

Bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const Bytes& bytes);

// A user file whose records use every byte value, including CR, LF and
// Ctrl-Z, with a mix of keep marks, then `fragment` bytes of a partial record.
Bytes sample_user_file(std::size_t records, std::size_t fragment = 0);

// What usrreset should make of a user file: whole records only, each reset
// block cleared unless the keep mark holds two blanks.
Bytes expected_after_reset(const Bytes& user_file);

// Compares file contents, saying where they first differ rather than
// printing them whole.
testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want);

// Names in dir other than the user file and the backup.
std::vector<std::string> stray_files(const fs::path& dir);

// Each test gets a fresh, empty scratch directory.
class ScratchDirTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;
};
