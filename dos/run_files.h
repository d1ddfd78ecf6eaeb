/* The run's own files on DOS, and standard output (run_files.c). */
#ifndef RUN_FILES_H
#define RUN_FILES_H

/* What makes a name something other than a file. */
#define NotAFile (DosDirectory | DosVolumeLabel)
/* What makes DOS refuse to delete or write a file, or COPY to replace it. */
#define Blocking (DosReadOnly | DosHidden | DosSystem)

/* An open file read to the size that its directory entry gives. */
struct Source {
    int handle;
    unsigned long size;
    unsigned long left; /* still to be read */
};

/* Where a comparison could not read. */
enum Failed { NoneFailed, FirstFailed, SecondFailed };

int is_missing(int result);
int is_refused(int result);
int look(const char* name, unsigned* attributes);
void settle(void);
int clear_attributes(const char* name);
int remove_own_file(const char* name);
int move_own_file(const char* from, const char* to);
int open_source(const char* name, struct Source* source);
void close_source(struct Source* source);
int read_source_at(struct Source* source, unsigned segment, unsigned offset, unsigned count,
                   unsigned* got);
int read_source(struct Source* source, void* buffer, unsigned count, unsigned* got);
int file_size(const char* name, unsigned long* size);
int same_contents(const char* a, const char* b, int reset_b, enum Failed* failed,
                  unsigned char* buffer, unsigned half);
int fits(unsigned long size);
int creation_refused(void);
int output_is_run_file(unsigned char* buffer, unsigned half);

#endif
