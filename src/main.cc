#include "outcomes.h"
#include "platform.h"
#include "reset_run.h"

#include <cstring>

namespace {

constexpr const char* PosixUsage = "usage: usrreset [-h | --help | --version | -n | --dry-run]\n";
constexpr const char* WindowsUsage =
    "usage: usrreset [/? | -h | --help | --version | /N | -n | --dry-run]\n";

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

constexpr const char* PosixOptions = "  -h, --help, /?     print this text\n"
                                     "  --version          print the version\n"
                                     "  -n, --dry-run      ";
constexpr const char* PosixOthers =
    "Any other argument that begins with - is refused with a short usage and\n"
    "status 11, and nothing is done; other arguments are ignored.\n";

constexpr const char* WindowsOptions = "  /?, -h, --help     print this text\n"
                                       "  --version          print the version\n"
                                       "  /N, -n, --dry-run  ";
constexpr const char* WindowsOthers =
    "Any other argument that begins with - or / is refused with a short usage\n"
    "and status 11, and nothing is done; other arguments are ignored. Switches\n"
    "that begin with / may be given in either case.\n";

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
    "  11 (the short usage)          an unknown option: nothing done\n"
    "\n"
    "More in the manual page usrreset(1), or usrreset.txt beside usrreset.exe.\n";

// What the command line asks for, each above the ones it takes precedence
// over.
enum Request { Run, DryRun, Version, Help, Unknown };

Request request_of(const char* arg)
{
    const auto is = [arg](const char* form) { return std::strcmp(arg, form) == 0; };
    if (is("--help") || is("-h") || is("/?"))
        return Help;
    if (is("--version"))
        return Version;
    if (is("--dry-run") || is("-n") || (slash_switches && (is("/N") || is("/n"))))
        return DryRun;
    if (arg[0] == '-' || (slash_switches && arg[0] == '/'))
        return Unknown;
    return Run;
}

} // namespace

int main(int argc, char** argv)
{
    Request request = Run;
    for (int i = 1; i < argc; ++i) {
        const Request asked = request_of(argv[i]);
        if (asked > request)
            request = asked;
    }
    const char* usage = slash_switches ? WindowsUsage : PosixUsage;
    // What only prints is made ready as a run is, so that a closed pipe
    // fails the output instead of ending the process with a signal.
    const bool printing = request == Unknown || request == Help || request == Version;
    if (printing && prepare_process() != Result::done)
        return request == Unknown ? UnknownOption : OutputFailed;
    switch (request) {
    case Unknown:
        (void)print_text(usage); // the status says it whether or not this is seen
        return UnknownOption;
    case Help: {
        const char* const parts[] = {usage,
                                     About,
                                     slash_switches ? WindowsOptions : PosixOptions,
                                     DryRunText,
                                     slash_switches ? WindowsOthers : PosixOthers,
                                     Statuses};
        int status = 0;
        for (const char* part : parts) {
            if (status == 0)
                status = print_text(part);
        }
        return status;
    }
    case Version:
        return print_text("usrreset " USRRESET_VERSION "\n");
    case DryRun:
        return dry_run();
    case Run:
        break;
    }
    return run_reset();
}
