// The program's entry: the command line read (switches, glued ones too,
// and the order in which a refusal, help, the version and the dry run win),
// the help and usage texts of each platform, and the request handed to the
// run or the dry run. Only a usage error goes to standard error.
#include "outcomes.h"
#include "platform.h"
#include "reset_run.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char* PosixUsage = "usage: usrreset [-q | --quiet] [-n | --dry-run]\n"
                                   "       usrreset -h | --help | --version\n";
constexpr const char* WindowsUsage = "usage: usrreset [/Q | -q | --quiet] [/N | -n | --dry-run]\n"
                                     "       usrreset /? | -h | --help | --version\n";

constexpr const char* About =
    "\n"
    "Rewrites BRINDLEX.USR in the current directory, clearing each 110-byte\n"
    "record's reset block (bytes 35-66) unless its keep mark (bytes 33-34)\n"
    "holds two blanks, and keeps the file as it was as BRINDLEX.OLD.\n"
    "A run writes BRINDLEX.NEW and BRINDLEX.TMP on the way and removes them;\n"
    "any that a killed run or a failed removal leaves, the next run removes (on\n"
    "Windows a set-aside earlier backup is put back). BRINDLEX.LCK is its lock,\n"
    "there while it works.\n"
    "\n";

constexpr const char* DryRunText =
    "read the user file (with none, the backup) and print\n"
    "                     how many records it holds, how many a run would\n"
    "                     reset and how many bytes after the last whole record\n"
    "                     it would drop; nothing is created or changed\n";

constexpr const char* QuietText = "print nothing after a success; a failure as ever\n";

constexpr const char* PosixOptions = "  -h, --help         print this text\n"
                                     "  --version          print the version\n"
                                     "  -n, --dry-run      ";
constexpr const char* PosixQuiet = "  -q, --quiet        ";
constexpr const char* PosixOthers =
    "It takes no operand: run it in the data directory. Any other argument is\n"
    "refused on standard error with status 11, and nothing is done.\n";

constexpr const char* WindowsOptions = "  /?, -h, --help     print this text\n"
                                       "  --version          print the version\n"
                                       "  /N, -n, --dry-run  ";
constexpr const char* WindowsQuiet = "  /Q, -q, --quiet    ";
constexpr const char* WindowsOthers =
    "It takes no operand: run it in the data directory. Any other argument is\n"
    "refused on standard error with status 11, and nothing is done. Switches\n"
    "that begin with / may be given in either case, and straight after the\n"
    "program's name (usrreset/N).\n";

constexpr const char* Statuses =
    "\n"
    "It prints one message; the exit status says the same:\n"
    "  0  Done...\n"
    "  1  File not found Error!      no user file and no backup, a read-only\n"
    "                                user file, or no permission (a read-only\n"
    "                                file system, a sticky directory, a run by\n"
    "                                anyone but root or the file's owner in its\n"
    "                                group)\n"
    "  2  Backup Error!              the user file is untouched\n"
    "  3  Read Error!                the user file is untouched\n"
    "  4  Write Error!               the user file is as it was\n"
    "  5  Not a regular file Error!  a link or other non-file was left alone\n"
    "  6  (none)                     done, but the message could not be written\n"
    "  7  Busy Error!                another run is working in this directory,\n"
    "                                or another program has the user file open\n"
    "                                for writing (Linux) or holds it or the\n"
    "                                backup (Windows)\n"
    "  8  File changed Error!        an application wrote the user file meanwhile\n"
    "  9  (none)                     standard output or error is one of the run's\n"
    "                                files: nothing done\n"
    "  10 Lock file Error!           BRINDLEX.LCK is not a run's lock; left alone\n"
    "  11 (on standard error)        an unknown option or an operand: nothing done\n"
    "\n"
    "Under systemd each message goes to the journal with its priority: err for\n"
    "a failure, info for a success.\n"
    "More in the manual page usrreset(1), or usrreset.txt beside usrreset.exe.\n";

// What the command line asks for, each above the ones it takes precedence
// over.
enum Request { Run, DryRun, Version, Help, Refused };

struct CommandLine {
    Request request = Run;
    bool quiet = false;
    std::string refused;  // the first argument refused, as the diagnostic names it
    bool operand = false; // whether that is an operand rather than an unknown option
};

// Whether arg is the switch "/" letter, in either case, where slashes begin
// switches.
bool is_switch(const char* arg, char letter)
{
    const char lower = letter >= 'A' && letter <= 'Z' ? char(letter - 'A' + 'a') : letter;
    return slash_switches && arg[0] == '/' && (arg[1] == letter || arg[1] == lower) &&
           arg[2] == '\0';
}

// What one argument asks for; quiet is set by the option that asks for it.
Request request_of(const char* arg, bool& quiet)
{
    const auto is = [arg](const char* form) { return std::strcmp(arg, form) == 0; };
    if (is("--help") || is("-h") || is_switch(arg, '?'))
        return Help;
    if (is("--version"))
        return Version;
    if (is("--dry-run") || is("-n") || is_switch(arg, 'N'))
        return DryRun;
    if (is("--quiet") || is("-q") || is_switch(arg, 'Q')) {
        quiet = true;
        return Run;
    }
    // A mistyped or guessed option, and an operand, such as a directory
    // that the run would not be made in, must never make the run.
    return Refused;
}

void take(CommandLine& line, const char* arg)
{
    const Request asked = request_of(arg, line.quiet);
    if (asked == Refused && line.request != Refused) {
        line.refused = arg;
        line.operand = !(arg[0] == '-' || (slash_switches && arg[0] == '/'));
    }
    if (asked > line.request)
        line.request = asked;
}

CommandLine command_line(int argc, char** argv)
{
    CommandLine line;
    const std::string glued = glued_to_name();
    if (!glued.empty())
        take(line, glued.c_str());
    for (int i = 1; i < argc; ++i)
        take(line, argv[i]);
    return line;
}

// The usage error, on standard error as every other tool gives it, so that
// it still reaches someone whose standard output goes nowhere; in the
// journal at priority err. A control character in the argument would end
// or garble the line: each is shown as '?'.
void print_refusal(const CommandLine& line)
{
    const char* const priority = is_journal(stderr) ? "<3>" : "";
    // The status says it whether or not this is seen.
    (void)std::fputs(priority, stderr);
    (void)std::fputs(line.operand ? "usrreset: extra operand '" : "usrreset: unknown option '",
                     stderr);
    for (const char c : line.refused) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        (void)std::fputc(control ? '?' : c, stderr);
    }
    (void)std::fputs("'\n", stderr);
    (void)std::fputs(priority, stderr);
    (void)std::fputs(slash_switches ? "Try 'usrreset /?'.\n" : "Try 'usrreset --help'.\n", stderr);
    (void)std::fflush(stderr);
}

int print_help()
{
    const char* const parts[] = {slash_switches ? WindowsUsage : PosixUsage,     About,
                                 slash_switches ? WindowsOptions : PosixOptions, DryRunText,
                                 slash_switches ? WindowsQuiet : PosixQuiet,     QuietText,
                                 slash_switches ? WindowsOthers : PosixOthers,   Statuses};
    int status = 0;
    for (const char* part : parts) {
        if (status == 0)
            status = print_text(part);
    }
    return status;
}

int answer(const CommandLine& line)
{
    // What only prints is made ready as a run is, so that a closed pipe
    // fails the output instead of ending the process with a signal, and
    // never writes into one of the run's files.
    const bool printing =
        line.request == Refused || line.request == Help || line.request == Version;
    if (printing) {
        const Result result = prepare_process();
        if (result == Result::conflict)
            return line.request == Refused ? UnknownOption : OutputIsRunFile;
        if (result != Result::done)
            return line.request == Refused ? UnknownOption : OutputFailed;
    }
    Reporting reporting;
    reporting.quiet = line.quiet;
    reporting.journal = is_journal(stdout);
    switch (line.request) {
    case Refused:
        print_refusal(line);
        return UnknownOption;
    case Help:
        return print_help();
    case Version:
        return print_text("usrreset " USRRESET_VERSION "\n");
    case DryRun:
        return dry_run(reporting);
    case Run:
        break;
    }
    return run_reset(reporting);
}

// Where even the command line's text finds no memory: nothing has been
// done, and the run's own status for it says so.
int no_memory()
{
    const Result result = prepare_process();
    if (result != Result::done)
        return result == Result::conflict ? OutputIsRunFile : ReadFailed;
    (void)print_text(OutcomeMessages[ReadFailed]); // the status says it too
    return ReadFailed;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine line;
    try {
        line = command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
    return answer(line);
}
