#ifndef DOS_RUN_H
#define DOS_RUN_H

/* Backs up the user file, rewrites it with every record reset, and prints one
 * line saying how it went; quiet, nothing after a success. Returns the
 * process exit status. */
int dos_run(int quiet);

/* Reads the user file, or with none the backup, as a run would, changes
 * nothing, and prints how many records it holds, how many a run would reset
 * and how many bytes after the last record it would drop; quiet, nothing.
 * Returns the exit status. */
int dos_dry_run(int quiet);

/* Writes text to standard output: 0 if it all went out, else the status of a
 * run whose message could not be written. */
int dos_print(const char* text);

/* Writes the help or version text as dos_print does, unless standard output
 * is one of the run's files, which the text would damage: then nothing is
 * written and the status is that of such a run. */
int dos_show(const char* text);

#endif
