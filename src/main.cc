#include "reset_run.h"

#include <cstring>

namespace {

constexpr const char* Usage =
    "usage: usrreset [--help | --version]\n"
    "\n"
    "Rewrites BRINDLEX.USR in the current directory, clearing each 110-byte\n"
    "record's reset block (bytes 35-66) unless its keep mark (bytes 33-34)\n"
    "holds two blanks, and keeps the file as it was as BRINDLEX.OLD.\n"
    "A run writes BRINDLEX.NEW and BRINDLEX.TMP on the way, and leaves neither;\n"
    "BRINDLEX.LCK is its lock, there while it works.\n"
    "Any other argument is ignored, and the run is made.\n"
    "\n"
    "It prints one message; the exit status says the same:\n"
    "  0  Done...\n"
    "  1  File not found Error!      no user file and no backup, a read-only\n"
    "                                user file, or no permission (a read-only\n"
    "                                file system, a sticky directory)\n"
    "  2  Backup Error!              the user file is untouched\n"
    "  3  Read Error!                the user file is untouched\n"
    "  4  Write Error!               the user file is as it was\n"
    "  5  Not a regular file Error!  a link or other non-file was left alone\n"
    "  6  (none)                     done, but the message could not be written\n"
    "  7  Busy Error!                another run is working in this directory\n"
    "  8  File changed Error!        an application wrote the user file meanwhile\n"
    "  9  (none)                     standard output or error is one of the run's\n"
    "                                files: nothing done\n"
    "  10 Lock file Error!           BRINDLEX.LCK is not a run's lock; left alone\n"
    "\n"
    "More in the manual page usrreset(1), or usrreset.txt beside usrreset.exe.\n";

// Asking for help must never make the run, which rewrites the user file and
// replaces its backup.
bool has_option(int argc, char** argv, const char* option, const char* other = nullptr)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0 || (other && std::strcmp(argv[i], other) == 0))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (has_option(argc, argv, "--help", "/?"))
        return print_text(Usage);
    if (has_option(argc, argv, "--version"))
        return print_text("usrreset " USRRESET_VERSION "\n");
    return run_reset();
}
