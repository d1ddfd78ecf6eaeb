// The tests' own rule for a run under Wine that Wine failed: made once more
// only on Wine's own words, never on the program's status alone. Stand-ins
// for Wine end the first run as each case says, and the second as the
// program would.
#include "test_support.h"

#include <ostream>
#include <string>

namespace {

struct FirstRun {
    const char* name;
    const char* script; // what the first run does, in sh
    int status;         // what run_usrreset gives
    bool made_again;    // whether the run was made once more
};

void PrintTo(const FirstRun& c, std::ostream* os)
{
    *os << c.name;
}

class WineFailure : public ScratchDirTest, public testing::WithParamInterface<FirstRun> {};

// The property say_made_again records, or nothing if it recorded none.
std::string made_again_property()
{
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.test_property_count(); ++i) {
        if (std::string(result.GetTestProperty(i).key()) == "made_again")
            return result.GetTestProperty(i).value();
    }
    return {};
}

TEST_P(WineFailure, MakesTheRunAgainOnlyOnWinesOwnWords)
{
    const FirstRun& c = GetParam();
    ASSERT_TRUE(windows_target()) << "registered with a Windows build only";
    write_file(user(), "as it was\n");
    const fs::path runs = dir.string() + ".runs";
    // Each run counts itself outside dir; a second one shows what the
    // first one left of the user file.
    RunOptions options;
    options.command = {"sh", "-c",
                       "echo run >>\"$1\"; if [ \"$(wc -l <\"$1\")\" -gt 1 ]; then cat " +
                           std::string(UserFile) + "; exit 0; fi; " + c.script,
                       "sh", runs.string()};
    const RunResult r = run_usrreset(dir, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(runs), c.made_again ? "run\nrun\n" : "run\n");
    const std::string said = made_again_property();
    if (c.made_again) {
        EXPECT_EQ(r.out, "as it was\n") << "the second run starts from the files as they were";
        EXPECT_NE(said.find("(status "), std::string::npos) << said;
    } else {
        EXPECT_EQ(said, "");
    }
}

// 49 is the low byte of cmd.exe's 9009.
const FirstRun FirstRuns[] = {
    {"SilentStatus3", "exit 3", 3, false},
    // Wine's silent failure to start the program: the program says why it ends with 1.
    {"SilentStatus1", "exit 1", 0, true},
    {"StatusOneWithItsMessage", "echo 'File not found Error!'; echo; exit 1", 1, false},
    {"SilentStatus127", "exit 127", 127, false},
    {"SilentStatus49", "exit 49", 49, false},
    {"UnhandledException",
     "echo 'wine: Unhandled page fault on read access to 0000000000000000 at address "
     "0000000140001234 (thread 0024), starting debugger...' >&2; exit 5",
     5, false},
    {"WineCannotLoad",
     "echo spoiled >BRINDLEX.USR; echo 'wine: could not load kernel32.dll, status c0000135' "
     ">&2; exit 1",
     0, true},
    {"ServerGone", "echo 'wine client error:0: write: Bad file descriptor' >&2; exit 1", 0, true},
    {"LoaderAssertion",
     "echo spoiled >BRINDLEX.USR; echo 'Inconsistency detected by ld.so: dl-fini.c: 87: "
     "_dl_fini: Assertion `i < nloaded'\"'\"' failed!' >&2; exit 127",
     0, true},
    {"ShellExecuteExFailed", "echo 'ShellExecuteEx failed: Internal error.'; exit 1", 0, true},
    {"CannotRecognize",
     "echo \"Can't recognize 'usrreset.exe' as an internal or external command, or batch "
     "script.\" >&2; exit 49",
     0, true},
};

INSTANTIATE_TEST_SUITE_P(FirstRuns, WineFailure, testing::ValuesIn(FirstRuns),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
