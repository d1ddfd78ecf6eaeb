#include "outcomes.h"
#include "reset_run.h"

#include <string.h>

/* One screen of 80 by 25, prompt included. */
static const char Usage[] =
    "usage: USRRESET [/? | -h | --help | --version | /N | -n | --dry-run]\n"
    "\n"
    "Backs up BRINDLEX.USR in the current directory as BRINDLEX.OLD, by the\n"
    "COPY command of the command interpreter, then rewrites it from the backup,\n"
    "clearing each 110-byte record's reset block (bytes 35-66) unless its keep\n"
    "mark (bytes 33-34) holds two blanks, by way of BRINDLEX.NEW and BRINDLEX.TMP.\n"
    "/N, -n or --dry-run only counts records, those to reset and bytes to drop.\n"
    "Any other option gives status 11; other arguments are ignored.\n"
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
    " 11  (the usage line)           an unknown option: nothing done\n"
    "\n"
    "More in USRRESET.TXT beside USRRESET.COM.\n";

/* What an unknown option gets, and its status. */
static const char ShortUsage[] =
    "usage: USRRESET [/? | -h | --help | --version | /N | -n | --dry-run]\n";

/* The options, each in every form it has. */
enum Option { None, Help, Version, DryRun, Unknown };

/* Whether text is a DOS switch: "/" and one letter or "?", in either case. */
static int is_switch(const char* text, char letter)
{
    char c = text[1];
    if (c >= 'a' && c <= 'z')
        c = (char)(c - 'a' + 'A');
    return text[0] == '/' && c == letter && text[2] == 0;
}

static enum Option option(const char* argument)
{
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0 || is_switch(argument, '?'))
        return Help;
    if (strcmp(argument, "--version") == 0)
        return Version;
    if (strcmp(argument, "--dry-run") == 0 || strcmp(argument, "-n") == 0 ||
        is_switch(argument, 'N'))
        return DryRun;
    /* A mistyped or guessed option must never make the run, which rewrites
     * the user file and replaces its backup. */
    if (argument[0] == '-' || argument[0] == '/')
        return Unknown;
    return None;
}

/* Whether any argument is the option. */
static int asked(int argc, char** argv, enum Option wanted)
{
    int i;
    for (i = 1; i < argc; ++i) {
        if (option(argv[i]) == wanted)
            return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (asked(argc, argv, Unknown)) {
        /* The status says it whether or not the line could be written. */
        (void)print_text(ShortUsage);
        return UnknownOption;
    }
    if (asked(argc, argv, Help))
        return print_text(Usage);
    if (asked(argc, argv, Version))
        return print_text("usrreset " USRRESET_VERSION "\n");
    if (asked(argc, argv, DryRun))
        return dry_run();
    return run_reset();
}
