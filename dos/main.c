#include "reset_run.h"

#include <string.h>

/* One screen of 80 by 25, prompt included. */
static const char Usage[] =
    "usage: USRRESET [/? | --help | --version]\n"
    "\n"
    "Backs up BRINDLEX.USR in the current directory as BRINDLEX.OLD, by the\n"
    "COPY command of the command interpreter, then rewrites it from the backup,\n"
    "clearing each 110-byte record's reset block (bytes 35-66) unless its keep\n"
    "mark (bytes 33-34) holds two blanks. A run writes BRINDLEX.NEW and\n"
    "BRINDLEX.TMP on the way, and leaves neither. Any other argument is ignored.\n"
    "\n"
    "It prints one message; ERRORLEVEL says the same:\n"
    "  0  Done...\n"
    "  1  File not found Error!      no user file and no backup, a read-only user\n"
    "                                file (backed up, left as it is), or no right\n"
    "                                to create files here\n"
    "  2  Backup Error!              the user file is untouched\n"
    "  3  Read Error!                the user file is untouched\n"
    "  4  Write Error!               the user file is as it was, or missing and\n"
    "                                rebuilt from the backup by the next run\n"
    "  5  Not a regular file Error!  a directory was left alone\n"
    "  6  (none)                     done, but the message could not be written\n"
    "  9  (none)                     output is one of those files: nothing done\n"
    "\n"
    "More in USRRESET.TXT beside USRRESET.COM.\n";

/* Asking for help must never make the run, which rewrites the user file and
 * replaces its backup. */
static int asked(int argc, char** argv, const char* option, const char* other)
{
    int i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], option) == 0 || (other != 0 && strcmp(argv[i], other) == 0))
            return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (asked(argc, argv, "--help", "/?"))
        return print_text(Usage);
    if (asked(argc, argv, "--version", 0))
        return print_text("usrreset " USRRESET_VERSION "\n");
    return run_reset();
}
