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
 * Only functions of DOS 2.0 are called, except by dos_commit and
 * dos_absolute_read, which ask for the version first.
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
#define DosInvalidDrive 15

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

/* Opens name for reading (3D00h), giving its handle. */
int dos_open(const char* name, int* handle);

/* Creates name, or empties the file there, for writing (3Ch, no
 * attributes), giving its handle. */
int dos_create(const char* name, int* handle);

/* Reads up to count bytes (3Fh); got says how many came, 0 at the end. */
int dos_read(int handle, void* buffer, unsigned count, unsigned* got);

/* Writes count bytes (40h); put says how many DOS took. */
int dos_write(int handle, const void* buffer, unsigned count, unsigned* put);

/* The same, to or from offset in segment: memory outside the data segment. */
int dos_read_far(int handle, unsigned segment, unsigned offset, unsigned count, unsigned* got);
int dos_write_far(int handle, unsigned segment, unsigned offset, unsigned count, unsigned* put);

/* Takes a block of memory of that many paragraphs (48h), giving its
 * segment, and gives one back (49h). DOS gives back whatever is left at the
 * program's end. */
int dos_allocate(unsigned paragraphs, unsigned* segment);
int dos_free(unsigned segment);

/* Closes the handle (3Eh). */
int dos_close(int handle);

/* Where the file pointer may be moved from (42h). */
#define DosFromStart 0
#define DosFromHere 1
#define DosFromEnd 2

/* Moves the file pointer to offset from where (42h), giving the new
 * position: from the end with offset 0, the file's size as DOS has it. */
int dos_seek(int handle, int from, unsigned long offset, unsigned long* position);

/* The date and time of the open file (5700h), as its directory entry has
 * them. */
int dos_file_stamp(int handle, unsigned* date, unsigned* time);

/* The drive of the file that the handle is open on (4400h), 0 for A:, or
 * DosDevice where it is a device. */
#define DosDevice 0xFFFFu
int dos_file_drive(int handle, unsigned* drive);

/* The current drive (19h, which cannot fail), 0 for A:. */
unsigned dos_current_drive(void);

/* How the current drive is laid out, as 36h gives it: bytes in a sector,
 * sectors in a cluster, how many clusters it has and how many are free. */
struct DosLayout {
    unsigned sector_bytes;
    unsigned cluster_sectors;
    unsigned clusters;
    unsigned free_clusters;
};
int dos_drive_layout(struct DosLayout* layout);

/* Writes every buffer DOS holds for any drive to its disk (disk reset, 0Dh,
 * which cannot fail). Files stay open. */
void dos_reset_disks(void);

/* One file of the current directory as its directory entry gives it, found
 * by an extended FCB search (11h), which matches hidden and system files but
 * no directory: DOS copies the entry into the search's answer, from its
 * attribute byte on. Where DOS answers otherwise (DOSBox fills in the fields
 * of an open FCB instead), what is read there is not the entry. */
struct DosEntry {
    unsigned attributes;
    unsigned time;
    unsigned date;
    unsigned first_cluster;
    unsigned long size;
};

/* DosOk with the entry, or DosFileNotFound: 11h tells no other failure. name
 * is a run file's name, eight letters, a dot and three. */
int dos_find_entry(const char* name, struct DosEntry* entry);

/* The current directory of the current drive (47h), without the drive or
 * the leading backslash ("" at the root); path holds 64 bytes. */
int dos_current_directory(char* path);

/* The BIOS's own disk calls (INT 13h), for drive (0 for the first floppy,
 * 80h for the first hard disk): its geometry (08h), and one 512-byte sector
 * read by its number from the start of the disk (02h). Each returns 0 or the
 * BIOS's status. */
struct BiosGeometry {
    unsigned heads;
    unsigned sectors; /* on a track */
    unsigned cylinders;
    unsigned drives; /* how many of this kind (floppy or hard disk) */
};
int bios_geometry(unsigned drive, struct BiosGeometry* geometry);
int bios_read(unsigned drive, const struct BiosGeometry* geometry, unsigned long sector,
              void* buffer);

/* Reads one 512-byte sector of drive (0 for A:), counted from its boot
 * sector, through DOS (INT 25h, absolute disk read): the first form, or
 * where that fails (a partition over 32 MiB) or the sector is past 65535,
 * the form with a packet of DOS 3.31 and later. The caller has seen that
 * the drive's sectors are 512 bytes. DosOk, or what DOS gave in AX. */
int dos_absolute_read(unsigned drive, unsigned long sector, void* buffer);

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

/* What EXEC (4B00h) is given besides the program's name. */
struct ExecBlock {
    unsigned environment; /* 0: a copy of this program's */
    unsigned tail_offset;
    unsigned tail_segment;
    unsigned fcb1_offset;
    unsigned fcb1_segment;
    unsigned fcb2_offset;
    unsigned fcb2_segment;
};

/* int exec_program(const char* program, struct ExecBlock* block): EXEC of
 * program, a full name, with block; DosOk or DOS's error. In assembly: DOS
 * 2 keeps nothing but CS:IP across it. */
int exec_program();

#endif
