#ifndef RESET_RUN_H
#define RESET_RUN_H

/* Backs up the user file, rewrites it with every record reset, and prints one
 * line saying how it went. Returns the process exit status. */
int run_reset(void);

/* Writes text to standard output: 0 if it all went out, else the status of a
 * run whose message could not be written. */
int print_text(const char* text);

#endif
