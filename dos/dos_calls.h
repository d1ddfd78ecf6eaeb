/* The MS-DOS calls that the C library lacks, each made through INT 21h.
 *
 * Calling sequence: every name is an ASCIZ string in the program's data
 * segment, relative to the current drive and directory unless it says
 * otherwise. Every call returns DosOk or the error code that DOS gave for it
 * (AX, with the carry flag set): callers compare the result with the names
 * below and take any other value as a failure. The library's own errno is
 * not used, since it comes from function 59h, which DOS 2 lacks. Nothing
 * here prints.
 *
 * Only functions of DOS 2.0 are called, except by dos_commit, which asks for
 * the version first.
 */
#ifndef DOS_CALLS_H
#define DOS_CALLS_H

/* Results. */
#define DosOk 0
#define DosFileNotFound 2
#define DosPathNotFound 3
#define DosAccessDenied 5
#define DosNoMemory 8
#define DosBadEnvironment 10
#define DosBadData 13

/* File attributes. */
#define DosReadOnly 0x01
#define DosHidden 0x02
#define DosSystem 0x04
#define DosVolumeLabel 0x08
#define DosDirectory 0x10
#define DosArchive 0x20

/* Hands command to the command interpreter with "/c" and waits for it to
 * end, as the standard library's system() does elsewhere: the program that
 * COMSPEC names; if COMSPEC is not set, or that program cannot be found or
 * may not be opened, "command.com" from the current directory, then from
 * each directory of PATH in turn. DosOk once an interpreter has run, whatever
 * it did; otherwise the error of the last start, DosFileNotFound when there
 * was no interpreter to be found. Any other error, such as DosNoMemory, ends
 * the search at once. */
int dos_system(const char* command);

/* Deletes name (41h). */
int dos_remove(const char* name);

/* Renames from to to (56h); DOS refuses when to is there already. */
int dos_rename(const char* from, const char* to);

/* The attributes of name, which may be a directory (4300h). */
int dos_get_attributes(const char* name, unsigned* attributes);

/* Gives name these attributes (4301h). */
int dos_set_attributes(const char* name, unsigned attributes);

/* Writes what DOS holds of the open file handle to disk: commit (68h) where
 * DOS is 3.30 or later. Earlier versions have no such call, and their close
 * writes the file out, so there it does nothing. */
int dos_commit(int handle);

#endif
