// The end-to-end tests run the real binary in a scratch directory, on real
// files and real faults: one program, reset_run_test, of a file for each
// subject (cmake/tests.cmake lists them). What those files share: their
// fixtures, the sample file and the line of a dry run, the text of a usage
// error, and the hold before a run's check.
#pragma once

#include "test_support.h"

#include <ostream>
#include <string>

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

// How the backup is made on each kind of file system, and that the result
// is the same on all of them (file_systems_test.cc; the attributes kept on
// each, attributes_test.cc).
struct FileSystem {
    const char* type;   // "" for the one the tests run on
    const char* backup; // "clone", "link" or "copy"
};

inline void PrintTo(const FileSystem& f, std::ostream* os)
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

// Held once its new user file is written and synced, before it checks the
// user file and makes the backup.
bool hold_before_the_check(const fs::path& dir, HeldRun& held, std::string& why,
                           const RunOptions& options = {});

// What an argument the program refuses gets on standard error: the usage
// error as other tools give it, naming the argument, with status 11.
struct Refusal {
    const char* kind; // "unknown option" or "extra operand"
    std::string named;
};

Bytes refusal_text(const Refusal& r, const char* priority = "");

const int UnknownOption = program::UnknownOption;

testing::AssertionResult refused_with(const RunResult& got, const Refusal& want);

const char* const Unknown = "unknown option";

// What the one line of a dry run says.
Outcome dry_run_line(std::size_t records, std::size_t to_reset, std::size_t to_drop);

// Every kind of record a dry run tells apart, then a fragment: 8 records,
// 4 to reset, 37 bytes to drop.
Bytes dry_run_fixture();

RunOptions dry_run_options();
