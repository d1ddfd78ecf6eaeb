/* How a run ends and the files it works on: the one list that the POSIX,
 * Windows and MS-DOS programs, their usage texts and their tests share.
 * C89, since the MS-DOS program is C; usable from C++ as it is.
 *
 * Each outcome is the process's exit status; OutcomeMessages[outcome] is what
 * the run prints for it, "" where it prints nothing (6: the message could not
 * be written; 9: it would be written into one of the run's files) or
 * something of its own (11: a usage error, on standard error). */
#ifndef USRRESET_OUTCOMES_H
#define USRRESET_OUTCOMES_H

/* First: bcc's library headers are what teach its compiler const. */
#include <stddef.h>

enum Outcome {
    Done = 0,
    NotFound = 1,        /* neither file, or a permission problem */
    BackupFailed = 2,    /* the backup could not be made; the user file untouched */
    ReadFailed = 3,      /* the user file (with none, the backup) could not be read */
    WriteFailed = 4,     /* the new user file could not be written or put in place */
    NotRegular = 5,      /* a link, directory or other non-file was left alone */
    OutputFailed = 6,    /* the run succeeded but could not say so */
    Busy = 7,            /* another run, or a program holding a file (not MS-DOS) */
    Changed = 8,         /* an application wrote the user file meanwhile (not MS-DOS) */
    OutputIsRunFile = 9, /* standard output or error is a run file: nothing done */
    ForeignLock = 10,    /* the lock file's name holds something else (not MS-DOS) */
    UnknownOption = 11,  /* an unknown option or an operand: nothing done */
    OutcomeCount
};

static const char* const OutcomeMessages[] = {
    "Done...\n\n",
    "File not found Error!\n\n",
    "Backup Error!\n\n",
    "Read Error!\n\n",
    "Write Error!\n\n",
    "Not a regular file Error!\n\n",
    "",
    "Busy Error!\n\n",
    "File changed Error!\n\n",
    "",
    "Lock file Error!\n\n",
    "",
};

/* One message for each outcome: a table that missed one fails to compile. */
typedef char OutcomeMessagesComplete
    [sizeof OutcomeMessages / sizeof OutcomeMessages[0] == OutcomeCount ? 1 : -1];

#define UserFileName "BRINDLEX.USR"
#define BackupName "BRINDLEX.OLD"
/* The new user file is written here and renamed into place when complete. */
#define NewName "BRINDLEX.NEW"
/* The backup in the making, or the earlier one set aside. */
#define ScratchName "BRINDLEX.TMP"
/* Held by the one run working in a directory (not on MS-DOS). */
#define LockName "BRINDLEX.LCK"
/* Windows only: an empty file moved onto a second name of a file, to try
 * whether another program holds it; a power cut can leave it. Not in
 * RunFiles: the Windows program adds it where it looks for its files. */
#define EmptyFileName ScratchName "~"

/* Every file a run works on, null-terminated; the lock last, so that the
 * MS-DOS program, which takes none, counts only the first
 * UnlockedRunFileCount. */
static const char* const RunFiles[] = {UserFileName, BackupName, NewName,
                                       ScratchName,  LockName,   NULL};
enum { UnlockedRunFileCount = 4 };

#endif
