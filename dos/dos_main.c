/* The MS-DOS program's entry: the switches, the usage, then the run or the
 * dry run. */
#include "dos_run.h"
#include "outcomes.h"

#include <stdio.h>
#include <string.h>

/* One screen of 80 by 25, prompt included. */
static const char Usage[] =
    "usage: USRRESET [/Q | -q | --quiet] [/N | -n | --dry-run]\n"
    "       USRRESET /? | -h | --help | --version\n"
    "\n"
    "Backs up BRINDLEX.USR in the current directory as BRINDLEX.OLD by COPY, then\n"
    "rewrites it from the backup by way of BRINDLEX.NEW and BRINDLEX.TMP, clearing\n"
    "each 110-byte record's bytes 35-66 unless bytes 33-34 hold two blanks.\n"
    "/N, -n or --dry-run only counts records, those to reset and bytes to drop;\n"
    "/Q, -q or --quiet prints nothing after a success. It takes no operand.\n"
    "\n"
    "It prints one message; ERRORLEVEL says the same:\n"
    "  0  Done...\n"
    "  1  File not found Error!      neither file, a read-only user file (backed\n"
    "                                up, left as it is), or no right to write here\n"
    "  2  Backup Error!              the user file is untouched\n"
    "  3  Read Error!                the user file is untouched\n"
    "  4  Write Error!               the user file as it was, or missing: run again\n"
    "  5  Not a regular file Error!  a directory was left alone\n"
    "  6  (none)                     done, but the message could not be written\n"
    "  9  (none)                     output is one of those files: nothing done\n"
    " 11  (on standard error)        an unknown option or an operand: nothing done\n"
    "\n"
    "More in USRRESET.TXT beside USRRESET.COM.\n";

/* What the command line asks for, each above the ones it takes precedence
 * over. */
enum Request { Run, DryRun, Version, Help, Refused };

/* Whether text is a DOS switch: "/" and one letter or "?", in either case. */
static int is_switch(const char* text, char letter)
{
    char c = text[1];
    if (c >= 'a' && c <= 'z')
        c = (char)(c - 'a' + 'A');
    return text[0] == '/' && c == letter && text[2] == 0;
}

/* What one argument asks for; *quiet is set by the option that asks for it. */
static enum Request request_of(const char* argument, int* quiet)
{
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0 || is_switch(argument, '?'))
        return Help;
    if (strcmp(argument, "--version") == 0)
        return Version;
    if (strcmp(argument, "--dry-run") == 0 || strcmp(argument, "-n") == 0 ||
        is_switch(argument, 'N'))
        return DryRun;
    if (strcmp(argument, "--quiet") == 0 || strcmp(argument, "-q") == 0 ||
        is_switch(argument, 'Q')) {
        *quiet = 1;
        return Run;
    }
    /* A mistyped or guessed option, and an operand, such as a directory that
     * the run would not be made in, must never make the run, which rewrites
     * the user file and replaces its backup. */
    return Refused;
}

/* The usage error, on standard error, which DOS's redirection leaves on the
 * console: it reaches the operator even where the output goes to a file. A
 * control character in the argument is shown as '?'. */
static void print_refusal(const char* argument)
{
    const char* c;
    int operand = argument[0] != '-' && argument[0] != '/';
    /* The status says it whether or not this is seen. */
    (void)fputs(operand ? "USRRESET: extra operand '" : "USRRESET: unknown option '", stderr);
    for (c = argument; *c != 0; ++c)
        (void)fputc((unsigned char)*c < 0x20 || *c == 0x7f ? '?' : *c, stderr);
    (void)fputs("'\nTry 'USRRESET /?'.\n", stderr);
    (void)fflush(stderr);
}

int main(int argc, char** argv)
{
    enum Request request = Run;
    enum Request asked;
    const char* refused = NULL;
    int quiet = 0;
    int i;
    for (i = 1; i < argc; ++i) {
        asked = request_of(argv[i], &quiet);
        if (asked == Refused && refused == NULL)
            refused = argv[i];
        if (asked > request)
            request = asked;
    }
    switch (request) {
    case Refused:
        print_refusal(refused);
        return UnknownOption;
    case Help:
        return dos_show(Usage);
    case Version:
        return dos_show("usrreset " USRRESET_VERSION "\n");
    case DryRun:
        return dos_dry_run(quiet);
    default:
        return dos_run(quiet);
    }
}
