// The command line: help and the version, the arguments refused as a
// usage error, which request wins where the line holds more than one, and
// a quiet run.
#include "run_fixtures.h"

namespace {

// A request for help or for the version is answered, and no file touched.
class Question : public ResetRun, public testing::WithParamInterface<const char*> {};

TEST_P(Question, IsAnsweredWithoutTouchingAFile)
{
    if (GetParam() == std::string("/?") && !windows_target())
        GTEST_SKIP() << "here a path, refused as an operand (RefusedArgument)";
    write_file(user(), sample_user_file(3, 4));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    // Alone, and after a dry run's option, which both come before.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{GetParam()}, std::vector<std::string>{"-n", GetParam()}}) {
        SCOPED_TRACE(args.size());
        RunOptions options;
        options.args = args;
        const RunResult got = run_usrreset(dir, options);
        if (GetParam() == std::string("--version")) {
            EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
        } else {
            EXPECT_EQ(got.status, 0);
            EXPECT_TRUE(got.out.starts_with("usage: usrreset")) << got.out;
            EXPECT_EQ(got.err, "");
        }
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Here "/?" is a path (RefusedArgument), so only the Windows build asks it.
INSTANTIATE_TEST_SUITE_P(Arguments, Question, testing::Values("--help", "--version"),
                         question_name);
INSTANTIATE_TEST_SUITE_P(WindowsArguments, Question, testing::Values("/?"), question_name);

// The usage lists every status with its message as the program has them,
// so that the two cannot drift apart.
TEST_F(ResetRun, UsageListsEveryStatusAndItsMessage)
{
    RunOptions options;
    options.args = {"--help"};
    const RunResult got = run_usrreset(dir, options);
    ASSERT_EQ(got.status, 0);
    const Bytes text = windows_target() ? got.out : crlf_text(got.out);
    for (int o = 0; o < program::OutcomeCount; ++o) {
        const Bytes message = program::OutcomeMessages[o];
        Bytes number = std::to_string(o);
        number.resize(3, ' ');
        const Bytes line =
            "\r\n  " + number + (message.empty() ? "(" : message.substr(0, message.size() - 2));
        EXPECT_NE(text.find(line), Bytes::npos) << "status " << o << " is not listed so:\n"
                                                << got.out;
    }
}

// Arguments the program does not know: a mistyped or guessed option, and an
// operand, such as a directory typed where the run would not be made, must
// never make the run.
enum class Where { everywhere, posix, windows };

struct Refused {
    std::vector<std::string> args;
    Refusal refusal; // of the first argument refused
    Where where = Where::everywhere;
};

void PrintTo(const Refused& r, std::ostream* os)
{
    for (const std::string& arg : r.args)
        *os << "'" << arg << "' ";
    if (r.where != Where::everywhere)
        *os << (r.where == Where::posix ? "(POSIX)" : "(Windows)");
}

const char* const Operand = "extra operand";

const Refused RefusedCases[] = {
    {{"-x"}, {Unknown, "-x"}},
    {{"--Version"}, {Unknown, "--Version"}},
    {{"--HELP"}, {Unknown, "--HELP"}},
    {{"-H"}, {Unknown, "-H"}},
    {{"-N"}, {Unknown, "-N"}},
    {{"-Q"}, {Unknown, "-Q"}},
    {{"--dry"}, {Unknown, "--dry"}},
    {{"--dryrun"}, {Unknown, "--dryrun"}},
    {{"--dry-run=yes"}, {Unknown, "--dry-run=yes"}},
    {{"--quiet=yes"}, {Unknown, "--quiet=yes"}},
    {{"--helpx"}, {Unknown, "--helpx"}},
    {{"-nh"}, {Unknown, "-nh"}},
    {{"-qn"}, {Unknown, "-qn"}},
    {{"-"}, {Unknown, "-"}},
    {{"--"}, {Unknown, "--"}},
    {{"-?"}, {Unknown, "-?"}},
    // Operands: the run works in the current directory and takes none.
    {{"x"}, {Operand, "x"}},
    {{"BRINDLEX.USR"}, {Operand, "BRINDLEX.USR"}},
    {{"../data"}, {Operand, "../data"}},
    {{"."}, {Operand, "."}},
    {{"n"}, {Operand, "n"}},
    {{""}, {Operand, ""}},
    {{"a\tb\x7f"}, {Operand, "a?b?"}}, // control characters would garble the line
    // Anywhere on the line, before everything the program knows; the first
    // one is named.
    {{"--help", "-x"}, {Unknown, "-x"}},
    {{"-x", "--version"}, {Unknown, "-x"}},
    {{"-n", "--bogus"}, {Unknown, "--bogus"}},
    {{"-n", "data"}, {Operand, "data"}},
    {{"data", "-n"}, {Operand, "data"}},
    {{"--dry-run", "x", "-"}, {Operand, "x"}},
};

// Here a leading slash begins a path, and the switches of Windows are
// operands too; there they are switches, and one the program does not know
// is refused as unknown.
const Refused PosixRefusedCases[] = {
    {{"/srv/data"}, {Operand, "/srv/data"}, Where::posix},
    {{"/N"}, {Operand, "/N"}, Where::posix},
    {{"/?"}, {Operand, "/?"}, Where::posix},
    {{"/Q"}, {Operand, "/Q"}, Where::posix},
};

const Refused WindowsRefusedCases[] = {
    {{"/x"}, {Unknown, "/x"}, Where::windows},
    {{"/H"}, {Unknown, "/H"}, Where::windows},
    {{"/help"}, {Unknown, "/help"}, Where::windows},
    {{"/V"}, {Unknown, "/V"}, Where::windows},
    {{"/NN"}, {Unknown, "/NN"}, Where::windows},
    {{"/N/Q"}, {Unknown, "/N/Q"}, Where::windows},
    {{"/dry-run"}, {Unknown, "/dry-run"}, Where::windows},
    {{"/srv/data"}, {Unknown, "/srv/data"}, Where::windows},
    {{"/?x"}, {Unknown, "/?x"}, Where::windows},
    {{"/"}, {Unknown, "/"}, Where::windows},
    {{"/n", "/x"}, {Unknown, "/x"}, Where::windows},
    {{"/?", "/X"}, {Unknown, "/X"}, Where::windows},
    {{"/N", "D:\\brindlex"}, {Operand, "D:\\brindlex"}, Where::windows},
};

class RefusedArgument : public ResetRun, public testing::WithParamInterface<Refused> {};

TEST_P(RefusedArgument, IsNamedOnStandardErrorAndChangesNothing)
{
    const Refused& r = GetParam();
    if (r.where == (windows_target() ? Where::posix : Where::windows))
        GTEST_SKIP() << "a case of the other builds";
    RunOptions options;
    options.args = r.args;

    // Where a run would change both files, and where it would create one.
    write_file(user(), sample_user_file(4, 3));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);
    EXPECT_TRUE(refused_with(run_usrreset(dir, options), r.refusal));
    EXPECT_EQ(snapshot(dir), before);

    fs::remove(user());
    fs::remove(backup());
    EXPECT_TRUE(refused_with(run_usrreset(dir, options), r.refusal));
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArgument, testing::ValuesIn(RefusedCases),
                         [](const auto& param) { return std::to_string(param.index); });
INSTANTIATE_TEST_SUITE_P(PosixArguments, RefusedArgument, testing::ValuesIn(PosixRefusedCases),
                         [](const auto& param) { return std::to_string(param.index); });
INSTANTIATE_TEST_SUITE_P(WindowsArguments, RefusedArgument, testing::ValuesIn(WindowsRefusedCases),
                         [](const auto& param) { return std::to_string(param.index); });

// Which request wins where the line holds more than one.
struct Precedence {
    std::vector<std::string> args;
    const char* answer; // "help", "version", "dry run" or "nothing" (a quiet dry run)
};

void PrintTo(const Precedence& p, std::ostream* os)
{
    for (const std::string& arg : p.args)
        *os << "'" << arg << "' ";
}

class RequestPrecedence : public ResetRun, public testing::WithParamInterface<Precedence> {};

TEST_P(RequestPrecedence, HelpThenVersionThenDryRun)
{
    const Precedence& p = GetParam();
    write_file(user(), dry_run_fixture());
    const auto before = snapshot(dir);
    RunOptions options;
    options.args = p.args;
    const RunResult got = run_usrreset(dir, options);
    const std::string answer = p.answer;
    if (answer == "help") {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: usrreset [")) << got.out;
        EXPECT_NE(got.out.find("11"), Bytes::npos) << "status 11 is listed";
        EXPECT_EQ(got.err, "");
    } else if (answer == "version") {
        EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
    } else if (answer == "nothing") {
        EXPECT_TRUE(ended_with(got, {0, ""}));
    } else {
        EXPECT_TRUE(ended_with(got, dry_run_line(8, 4, 37)));
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RequestPrecedence,
    testing::Values(Precedence{{"-h"}, "help"}, Precedence{{"--version", "--help"}, "help"},
                    Precedence{{"-n", "-h"}, "help"}, Precedence{{"--dry-run", "--help"}, "help"},
                    Precedence{{"-q", "--help"}, "help"},
                    Precedence{{"-n", "--version"}, "version"},
                    Precedence{{"--version", "--dry-run"}, "version"},
                    Precedence{{"--quiet", "--version"}, "version"},
                    Precedence{{"-n", "--dry-run"}, "dry run"}, Precedence{{"-n", "-q"}, "nothing"},
                    Precedence{{"--quiet", "--dry-run"}, "nothing"}),
    [](const auto& param) { return std::to_string(param.index); });

// Quiet: a success says nothing, so that a scheduler mails only the
// failures; every failure says what it always says.
std::vector<std::vector<std::string>> quiet_forms()
{
    std::vector<std::vector<std::string>> forms = {{"-q"}, {"--quiet"}};
    if (windows_target())
        forms.insert(forms.end(), {{"/Q"}, {"/q"}});
    return forms;
}

TEST_F(ResetRun, QuietRunAndDryRunSayNothingAfterASuccess)
{
    for (const std::vector<std::string>& form : quiet_forms()) {
        SCOPED_TRACE(form[0]);
        const Bytes original = sample_user_file(4, 2);
        write_file(user(), original);
        fs::remove(backup());
        RunOptions options;
        options.args = form;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), {0, ""}));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));

        options.args.push_back("--dry-run");
        const auto before = snapshot(dir);
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), {0, ""}));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Nothing at all is written: output that could take nothing is no failure.
TEST_F(ResetRun, QuietRunWritesNoOutputThatCouldFail)
{
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    RunOptions options;
    options.args = {"-q"};
    options.stdout_path = "/dev/full";
    const RunResult r = run_usrreset(dir, options);
    EXPECT_EQ(r.status, Done.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

TEST_F(ResetRun, QuietRunStillReportsEveryFailure)
{
    for (const std::vector<std::string>& form : quiet_forms()) {
        SCOPED_TRACE(form[0]);
        std::vector<std::string> dry = form;
        dry.push_back("-n");
        RunOptions options;
        // Neither file: a dry run creates nothing, a run the empty user file.
        options.args = dry;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        EXPECT_TRUE(fs::is_empty(dir));
        options.args = form;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        fs::remove(user());
        // Something else at the user file's name, left alone.
        fs::create_directory(user());
        for (const std::vector<std::string>& args : {form, dry}) {
            options.args = args;
            EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
        }
        EXPECT_TRUE(fs::is_directory(user()));
        fs::remove(user());
    }
}

} // namespace
