/* The MS-DOS run and dry run: the run files looked at and the left-overs of
 * an interrupted run finished, the backup by COPY and proven byte for byte,
 * the new user file written from the backup through the rule, the renames,
 * and the one line that reports it. */
#include "dos_run.h"

#include "clusters.h"
#include "dos_calls.h"
#include "outcomes.h"
#include "user_record.h"

#include <stdio.h>
#include <string.h>

static const char BackupCommand[] = "COPY " UserFileName " " BackupName " > Nul";

/* Where each of the run's files is in RunFiles. */
enum { UserFile, BackupFile, NewFile, ScratchFile };

/* What makes a name something other than a file. */
#define NotAFile (DosDirectory | DosVolumeLabel)
/* What makes DOS refuse to delete or write a file, or COPY to replace it. */
#define Blocking (DosReadOnly | DosHidden | DosSystem)

/* Records move through one fixed buffer of whole records: memory use is the
 * same whatever the size of the file, within the .COM's one data segment of
 * 64 KiB, and each DOS call moves many of them at once. Comparisons use its
 * two halves, one for each file. */
#define ChunkRecords 470
#define ChunkBytes (ChunkRecords * RecordSize)
#define HalfBytes (ChunkRecords / 2 * RecordSize)
/* What the stack keeps free below it besides the library's own 512 bytes:
 * the deepest calls here and the interrupts that come meanwhile, with room
 * to spare. */
#define StackBytes 4096

/* The buffer, taken from the heap once the run has seen that it fits: the
 * library's start-up puts the stack at the top of whatever memory DOS gave,
 * which may end inside a buffer that the image held. */
static struct UserRecord* chunk;

/* The C library's, which its headers do not declare: moves the end of the
 * heap, refusing what would come within 512 bytes of the stack; (void*)-1
 * when refused. */
void* sbrk(int increment);

/* Whether the buffer and the stack fit in the memory that DOS gave: the
 * stack's share is asked for after the buffer, then given back. */
static int take_memory(void)
{
    void* taken;
    if (chunk != NULL)
        return 1;
    /* sbrk takes an int, so the buffer is asked for by halves, which follow
     * one another. */
    taken = sbrk(HalfBytes);
    if (taken == (void*)-1 || sbrk(HalfBytes) == (void*)-1 || sbrk(StackBytes) == (void*)-1)
        return 0;
    (void)sbrk(-StackBytes); /* giving back cannot fail */
    chunk = (struct UserRecord*)taken;
    return 1;
}

/* The rule of common/user_record.c over count whole records, as 8086 string
 * instructions: under an emulator a call of reset_record for each record
 * costs more than the disk does. reset_record stays the one definition,
 * which the tests compare every build against; this one is given the
 * record's layout from it. keep_mark is that of the first record, in
 * segment. */
void clear_blocks(unsigned segment, unsigned keep_mark, unsigned count, unsigned stride,
                  unsigned block_at, unsigned words, unsigned blanks);

/* The reset block is cleared a word at a time. */
typedef char BlockIsWords[sizeof(((struct UserRecord*)0)->reset_block) % 2 == 0 ? 1 : -1];

/* The records start at offset in segment. */
static void reset_records(unsigned segment, unsigned offset, unsigned count)
{
    struct UserRecord layout;
    unsigned keep_at = (unsigned)(layout.keep_mark - (unsigned char*)&layout);
    clear_blocks(segment, offset + keep_at, count, RecordSize,
                 (unsigned)(layout.reset_block - layout.keep_mark), sizeof layout.reset_block / 2,
                 ' ' << 8 | ' ');
}

/* Whether the count bytes at a and at b are the same, compared a word at a
 * time: memcmp's order is not wanted, and a byte at a time costs twice. */
int same_bytes(unsigned a_segment, unsigned a_offset, unsigned b_segment, unsigned b_offset,
               unsigned count);
static int same_near(const void* a, const void* b, unsigned count)
{
    return same_bytes(__get_ds(), (unsigned)a, __get_ds(), (unsigned)b, count);
}

/* The message for want of memory, written by DOS itself with each newline as
 * CR LF, as dos/start.c writes it where even the stack does not fit: stdio
 * may want heap for its buffer, which is what there is too little of. */
static int no_memory(void)
{
    static const char Text[] = "Read Error!\r\n\r\n";
    unsigned put;
    (void)dos_write(1, Text, sizeof Text - 1, &put); /* the status says it as well */
    return ReadFailed;
}

static int is_missing(int result)
{
    return result == DosFileNotFound || result == DosPathNotFound;
}

/* Whether a failure to create or rename one of the run's files in the
 * current directory, which is there, is a permission problem: DOS says
 * access denied, DOSBox on a read-only host directory that it is not there. */
static int is_refused(int result)
{
    return result == DosAccessDenied || is_missing(result);
}

/* Whether name is there: 1 with its attributes, 0 when it is not, -1 when
 * DOS could not say. */
static int look(const char* name, unsigned* attributes)
{
    int result = dos_get_attributes(name, attributes);
    if (result == DosOk)
        return 1;
    return is_missing(result) ? 0 : -1;
}

/* Puts the run's last changes to the directory and the FAT on the disk
 * before it reports: DOS writes the buffers it holds at a disk reset (0Dh).
 * DOSBox ignores that call, but holds the last sector that it wrote to a
 * disk image only until it next reads the image, which a look at the
 * directory makes it do. */
static void settle(void)
{
    unsigned attributes;
    dos_reset_disks();
    (void)look(UserFileName, &attributes); /* the read is all that is wanted */
}

/* A failure is reported by its status even when its message cannot be;
 * quiet, a success says nothing. */
static int end_run(enum Outcome outcome, int quiet)
{
    int printed;
    /* Standard output is one of the run's files: nothing may go there. */
    if (outcome == OutputIsRunFile || (outcome == Done && quiet))
        return outcome;
    printed = dos_print(OutcomeMessages[outcome]);
    return outcome == Done ? printed : (int)outcome;
}

/* Clears what would stop the run from replacing or removing one of its own
 * files; DosOk, or why not (DosFileNotFound when it is not there). */
static int clear_attributes(const char* name)
{
    unsigned attributes;
    int result = dos_get_attributes(name, &attributes);
    if (result != DosOk || (attributes & Blocking) == 0)
        return result;
    return dos_set_attributes(name, attributes & ~Blocking);
}

/* Removes one of the run's own files, whatever its attributes; one that is
 * not there is no error, a directory is (DOSBox says that it is not there). */
static int remove_own_file(const char* name)
{
    unsigned attributes;
    int there = look(name, &attributes);
    if (there <= 0)
        return there == 0;
    if ((attributes & NotAFile) != 0)
        return 0;
    return clear_attributes(name) == DosOk && dos_remove(name) == DosOk;
}

/* Gives one of the run's own files a name that nothing has yet; DosOk or
 * why not. */
static int move_own_file(const char* from, const char* to)
{
    int result = clear_attributes(from);
    return result == DosOk ? dos_rename(from, to) : result;
}

/* An open file read to the size that its directory entry gives. */
struct Source {
    int handle;
    unsigned long size;
    unsigned long left; /* still to be read */
};

/* Opens name to be read from its start; DosOk or why not. */
static int open_source(const char* name, struct Source* source)
{
    unsigned long start;
    int result = dos_open(name, &source->handle);
    if (result != DosOk)
        return result;
    /* bcc drops prototypes: a long argument must be given as one. */
    result = dos_seek(source->handle, DosFromEnd, 0UL, &source->size);
    if (result == DosOk)
        result = dos_seek(source->handle, DosFromStart, 0UL, &start);
    if (result != DosOk) {
        (void)dos_close(source->handle); /* read only: nothing is lost */
        return result;
    }
    source->left = source->size;
    return DosOk;
}

static void close_source(struct Source* source)
{
    (void)dos_close(source->handle); /* read only: nothing is lost */
}

/* Reads the next count bytes, or what is left of the file if less, to
 * offset in segment; got says how many. False if a read failed or the file
 * ended before the size its directory entry gives (a broken cluster chain). */
static int read_source_at(struct Source* source, unsigned segment, unsigned offset, unsigned count,
                          unsigned* got)
{
    unsigned part;
    if (count > source->left)
        count = (unsigned)source->left;
    for (*got = 0; *got < count; *got += part) {
        if (dos_read_far(source->handle, segment, offset + *got, count - *got, &part) != DosOk ||
            part == 0)
            return 0;
    }
    source->left -= count;
    return 1;
}

static int read_source(struct Source* source, void* buffer, unsigned count, unsigned* got)
{
    return read_source_at(source, __get_ds(), (unsigned)buffer, count, got);
}

/* The size of name as its directory entry gives it. */
static int file_size(const char* name, unsigned long* size)
{
    struct Source source;
    int result = open_source(name, &source);
    if (result == DosOk) {
        *size = source.size;
        close_source(&source);
    }
    return result;
}

/* Where a comparison could not read. */
enum Failed { NoneFailed, FirstFailed, SecondFailed };

/* Whether the file a holds the bytes of b; with reset_b, the whole records of
 * b, each reset, which is what a run makes of b. Each file is read to its
 * full size. failed says which of the two could not be read. */
static int same_contents(const char* a, const char* b, int reset_b, enum Failed* failed)
{
    unsigned char* a_bytes = (unsigned char*)chunk;
    unsigned char* b_bytes = a_bytes + HalfBytes;
    struct Source a_file;
    struct Source b_file;
    unsigned a_got;
    unsigned b_got;
    int same;
    *failed = NoneFailed;
    if (open_source(a, &a_file) != DosOk) {
        *failed = FirstFailed;
        return 0;
    }
    if (open_source(b, &b_file) != DosOk) {
        close_source(&a_file);
        *failed = SecondFailed;
        return 0;
    }
    if (reset_b)
        b_file.left -= b_file.left % RecordSize;
    same = a_file.left == b_file.left;
    while (same && a_file.left > 0) {
        if (!read_source(&a_file, a_bytes, HalfBytes, &a_got))
            *failed = FirstFailed;
        else if (!read_source(&b_file, b_bytes, HalfBytes, &b_got))
            *failed = SecondFailed;
        if (*failed != NoneFailed)
            break;
        if (reset_b)
            reset_records(__get_ds(), (unsigned)b_bytes, b_got / RecordSize);
        same = same_near(a_bytes, b_bytes, a_got);
    }
    /* Whether they differ or not, a must be read whole: a file that cannot
     * be is a read error, not a bad copy of it. */
    while (*failed == NoneFailed && a_file.left > 0) {
        if (!read_source(&a_file, a_bytes, HalfBytes, &a_got))
            *failed = FirstFailed;
    }
    close_source(&b_file);
    close_source(&a_file);
    return same && *failed == NoneFailed;
}

/* Whether a file of size bytes fits in the free space of the current drive,
 * counted in whole clusters as FAT gives them out. */
static int fits(unsigned long size)
{
    struct DosLayout layout;
    unsigned long cluster_bytes;
    unsigned long needed;
    if (dos_drive_layout(&layout) != DosOk)
        return 0;
    cluster_bytes = (unsigned long)layout.cluster_sectors * layout.sector_bytes;
    if (cluster_bytes == 0)
        return 0;
    needed = size / cluster_bytes + (size % cluster_bytes != 0);
    return needed <= layout.free_clusters;
}

/* Whether DOS refuses to create any file here, as on a read-only drive (a
 * CD-ROM), which also says that it has no room: asked by creating
 * BRINDLEX.NEW, which is not there until the new user file is written, and
 * removing it again. */
static int creation_refused(void)
{
    int probe;
    int result = dos_create(NewName, &probe);
    if (result != DosOk)
        return is_refused(result);
    (void)dos_close(probe);    /* empty: nothing to lose */
    (void)dos_remove(NewName); /* the next run removes it as well */
    return 0;
}

/* What a backup that is not the user file comes to: Backup Error, or Read
 * Error where the rest of the user file cannot be read, since a file that
 * cannot be read whole is a read error, not a bad copy of it. */
static enum Outcome read_whole(struct Source* user, unsigned char* buffer)
{
    unsigned got;
    while (user->left > 0) {
        if (!read_source(user, buffer, HalfBytes, &got))
            return ReadFailed;
    }
    return BackupFailed;
}

/* The chunks of write_from_backup where DOS has the memory: beyond the data
 * segment, each as many whole records as one DOS call moves. Under an
 * emulator each call costs more than its bytes. */
#define FarRecords 595u
#define FarBytes (FarRecords * RecordSize)
#define FarParagraphs ((FarBytes + 15u) / 16u)

/* Where write_from_backup reads the backup (and makes the new file from it)
 * and the user file, and how much at a time; far is the block taken for
 * them, 0 where the buffer's halves serve. */
struct Chunks {
    unsigned in_segment;
    unsigned in_offset;
    unsigned user_segment;
    unsigned user_offset;
    unsigned bytes;
    unsigned far;
};

/* Two chunks beyond the data segment, or with one file to read, one; where
 * DOS has not the memory, the buffer. Taken after the COPY, which needs the
 * memory for the interpreter. */
static void take_chunks(int check, struct Chunks* chunks)
{
    unsigned segment;
    if (dos_allocate(check ? 2 * FarParagraphs : FarParagraphs, &segment) == DosOk) {
        chunks->far = segment;
        chunks->in_segment = segment;
        chunks->in_offset = 0;
        chunks->user_segment = segment + FarParagraphs;
        chunks->user_offset = 0;
        chunks->bytes = FarBytes;
        return;
    }
    chunks->far = 0;
    chunks->in_segment = __get_ds();
    chunks->in_offset = (unsigned)chunk;
    chunks->user_segment = __get_ds();
    chunks->user_offset = (unsigned)chunk + HalfBytes;
    chunks->bytes = check ? HalfBytes : ChunkBytes;
}

/* Writes BRINDLEX.NEW from the backup: every whole record, in order, reset; a
 * trailing fragment is not copied. With check, the backup is proven in the
 * same pass, chunk by chunk, to be the user file byte for byte, fragment
 * included: each is read once, and nothing is replaced before both reads are
 * done. A backup that is not the user file, or that cannot be read, is
 * Backup Error; a user file that cannot be read whole, Read Error. After
 * each write the file's size as DOS has it must be what was written, and so
 * must its directory entry once it is committed and closed. On failure it is
 * removed. */
static enum Outcome write_from_backup(int check)
{
    unsigned char* other = (unsigned char*)chunk + HalfBytes;
    struct Chunks chunks;
    struct Source in;
    struct Source user;
    int out;
    unsigned got;
    unsigned user_got;
    unsigned put;
    unsigned long whole;
    unsigned long written = 0;
    unsigned long size;
    enum Outcome outcome = Done;
    int result = open_source(BackupName, &in);
    if (result != DosOk)
        return check ? BackupFailed : ReadFailed;
    whole = in.size - in.size % RecordSize;
    if (check && open_source(UserFileName, &user) != DosOk) {
        close_source(&in);
        return ReadFailed;
    }
    if (check && user.size != in.size)
        outcome = read_whole(&user, other);
    /* Where DOS cannot say that there is room, nothing is begun. */
    else if (!fits(whole))
        outcome = creation_refused() ? NotFound : WriteFailed;
    else if ((result = dos_create(NewName, &out)) != DosOk)
        outcome = is_refused(result) ? NotFound : WriteFailed;
    if (outcome != Done) {
        if (check)
            close_source(&user);
        close_source(&in);
        return outcome;
    }
    take_chunks(check, &chunks);
    while (outcome == Done && in.left > 0) {
        if (!read_source_at(&in, chunks.in_segment, chunks.in_offset, chunks.bytes, &got)) {
            outcome = check ? BackupFailed : ReadFailed;
            break;
        }
        if (check &&
            !read_source_at(&user, chunks.user_segment, chunks.user_offset, got, &user_got)) {
            outcome = ReadFailed;
            break;
        }
        if (check && !same_bytes(chunks.in_segment, chunks.in_offset, chunks.user_segment,
                                 chunks.user_offset, got)) {
            outcome = BackupFailed;
            break;
        }
        /* Chunks are whole records: only the last holds the fragment. */
        if (got > whole - written)
            got = (unsigned)(whole - written);
        reset_records(chunks.in_segment, chunks.in_offset, got / RecordSize);
        written += got;
        if (got != 0 &&
            (dos_write_far(out, chunks.in_segment, chunks.in_offset, got, &put) != DosOk ||
             put != got || dos_seek(out, DosFromEnd, 0UL, &size) != DosOk || size != written))
            outcome = WriteFailed;
    }
    if (chunks.far != 0)
        (void)dos_free(chunks.far); /* DOS takes it back at the end as well */
    if (check && outcome == BackupFailed)
        outcome = read_whole(&user, other);
    if (dos_commit(out) != DosOk && outcome == Done)
        outcome = WriteFailed;
    if (dos_close(out) != DosOk && outcome == Done)
        outcome = WriteFailed;
    if (check)
        close_source(&user);
    close_source(&in);
    if (outcome == Done && (file_size(NewName, &size) != DosOk || size != written))
        outcome = WriteFailed;
    if (outcome != Done)
        (void)remove_own_file(NewName); /* the next run removes it as well */
    return outcome;
}

/* Undoes the backup of a run that failed before the new user file was in
 * place: the earlier backup, set aside, goes back, or with none the new one
 * goes, so that the backup is as it was. Best effort: the next run puts the
 * earlier backup back as well. */
static void put_back_earlier(int earlier)
{
    if (remove_own_file(BackupName) && earlier)
        (void)move_own_file(ScratchName, BackupName);
}

/* Makes BRINDLEX.OLD a copy of the user file by the interpreter's COPY,
 * setting the earlier backup aside as BRINDLEX.TMP (earlier says whether there
 * was one), or keeps the earlier backup. The user file is never written. The
 * copy is proven by the caller, which must put the earlier backup back where
 * it is not the user file. */
static enum Outcome make_backup(int* earlier)
{
    unsigned attributes;
    unsigned long size;
    enum Outcome outcome = BackupFailed;
    int probe;
    int result = dos_get_attributes(BackupName, &attributes);
    if (result != DosOk && !is_missing(result))
        return BackupFailed;
    *earlier = result == DosOk;
    /* COPY would write into a directory of that name. */
    if (*earlier && (attributes & NotAFile) != 0)
        return BackupFailed;
    if (file_size(UserFileName, &size) != DosOk)
        return ReadFailed;
    /* The earlier backup keeps its clusters while it waits aside. */
    if (!fits(size))
        return creation_refused() ? NotFound : BackupFailed;
    /* COPY cuts the file it replaces before it writes: the earlier backup is
     * kept aside until the new user file is in place. */
    if (*earlier) {
        result = move_own_file(BackupName, ScratchName);
        if (result != DosOk)
            return is_refused(result) ? NotFound : BackupFailed;
    }
    /* An interpreter that ran says nothing of the copy, which the caller
     * checks. COPY may give the copy the user file's attributes, and the next
     * run could not replace a read-only backup. */
    if (dos_system(BackupCommand) == DosOk && clear_attributes(BackupName) == DosOk)
        return Done;
    /* A directory in which nothing may be created gets no copy either. */
    if (!*earlier && look(BackupName, &attributes) == 0) {
        result = dos_create(BackupName, &probe);
        if (result == DosOk)
            (void)dos_close(probe); /* empty, and removed below */
        else if (is_refused(result))
            outcome = NotFound;
    }
    put_back_earlier(*earlier);
    return outcome;
}

/* Renames BRINDLEX.NEW, complete, to the user file's name, which is free. */
static enum Outcome put_in_place(void)
{
    if (dos_rename(NewName, UserFileName) == DosOk)
        return Done;
    (void)remove_own_file(NewName); /* the next run removes it as well */
    return WriteFailed;
}

static enum Outcome reset_user_file(int read_only)
{
    int earlier;
    enum Failed failed;
    enum Outcome outcome = make_backup(&earlier);
    if (outcome != Done)
        return outcome;
    /* A read-only user file is saved, but not changed: its backup is
     * checked alone. */
    if (read_only) {
        if (!same_contents(UserFileName, BackupName, 0, &failed)) {
            put_back_earlier(earlier);
            return failed == FirstFailed ? ReadFailed : BackupFailed;
        }
        outcome = NotFound;
    } else {
        outcome = write_from_backup(1);
        if (outcome == Done && dos_remove(UserFileName) != DosOk) {
            (void)remove_own_file(NewName); /* the next run removes it as well */
            outcome = WriteFailed;
        }
        if (outcome != Done) {
            put_back_earlier(earlier);
            return outcome;
        }
        /* DOS renames onto no name that is taken, so the user file went
         * first. From here the backup is the data: it stays, whatever happens
         * to the rename, and a run stopped before it, or after a failed one,
         * leaves the backup and no user file, from which the next run
         * rebuilds the same user file. */
        outcome = put_in_place();
        if (outcome != Done)
            return outcome;
    }
    /* Only now is the earlier backup of no more use. Left, the next run
     * removes it, since the user file is what the backup makes. */
    if (earlier && !remove_own_file(ScratchName))
        return BackupFailed;
    return outcome;
}

/* With no user file, an earlier run's backup is the one source there is. */
static enum Outcome reset_from_backup(int backup_there)
{
    int empty;
    enum Outcome outcome;
    if (backup_there) {
        outcome = write_from_backup(0);
        return outcome == Done ? put_in_place() : outcome;
    }
    /* With neither file present an empty user file is left, as it always has
     * been; if even that fails, the message is the same. */
    if (dos_create(UserFileName, &empty) == DosOk)
        (void)dos_close(empty); /* nothing written: nothing to lose */
    return NotFound;
}

/* Which of the run's names are taken, once nothing stands in the way: 1
 * where there is a file, 0 where there is nothing. */
struct Names {
    int user_file;
    unsigned user_attributes;
    int backup;
    int new_file;
    int scratch;
};

/* Finishes what an interrupted run left. BRINDLEX.NEW is removed; where it
 * might be the only copy of the data the run has stopped before this.
 * BRINDLEX.TMP is the earlier backup, set aside: it is put back where the
 * backup was not proven, with the user file there and BRINDLEX.OLD neither
 * its exact copy nor what the user file was rewritten from; it becomes the
 * backup again where it is the only copy (it is only ever made whole, by a
 * rename); otherwise it is removed. */
static enum Outcome finish_left_overs(const struct Names* names)
{
    enum Failed failed;
    int put_back;
    if (names->new_file && !remove_own_file(NewName))
        return WriteFailed;
    if (!names->scratch)
        return Done;
    if (!names->user_file && !names->backup)
        return move_own_file(ScratchName, BackupName) == DosOk ? Done : WriteFailed;
    put_back = 0;
    if (names->user_file) {
        put_back = !names->backup;
        if (names->backup) {
            put_back = !same_contents(UserFileName, BackupName, 0, &failed) &&
                       failed != FirstFailed &&
                       !same_contents(UserFileName, BackupName, 1, &failed);
            /* A backup that cannot be read was never proven; the user file
             * must be read whole. */
            if (failed == FirstFailed)
                return ReadFailed;
        }
    }
    if (!put_back)
        return remove_own_file(ScratchName) ? Done : WriteFailed;
    if (!remove_own_file(BackupName) || move_own_file(ScratchName, BackupName) != DosOk)
        return WriteFailed;
    return Done;
}

/* Whether standard output holds the bytes of the run file open as file,
 * whose size it has, read from its start through the handle, which the
 * shell opens for reading as well as writing. Where either cannot be read
 * it proves nothing, and the answer is yes. The file pointer is put back at
 * here. */
static int output_holds(struct Source* file, unsigned long here)
{
    unsigned char* mine = (unsigned char*)chunk;
    unsigned char* theirs = mine + HalfBytes;
    unsigned long at;
    unsigned got;
    unsigned read_back;
    int same = 1;
    if (chunk == NULL || dos_seek(1, DosFromStart, 0UL, &at) != DosOk)
        return 1;
    while (same && file->left > 0) {
        if (!read_source(file, mine, HalfBytes, &got) ||
            dos_read(1, theirs, got, &read_back) != DosOk || read_back != got)
            break;
        same = same_near(mine, theirs, got);
    }
    return dos_seek(1, DosFromStart, here, &at) != DosOk || same;
}

/* Whether standard output, a disk file of that size and stamp, is the file
 * at name: 1 where it is, or DOS cannot say; 0 where nothing is there or it
 * is something else. here is where the output's file pointer stays. */
static int output_is(const char* name, unsigned long size, unsigned date, unsigned time,
                     unsigned long here)
{
    unsigned attributes;
    unsigned file_date;
    unsigned file_time;
    struct Source file;
    int same;
    int there = look(name, &attributes);
    if (there <= 0 || (attributes & NotAFile) != 0)
        return there < 0;
    if (open_source(name, &file) != DosOk)
        return 1;
    same =
        dos_file_stamp(file.handle, &file_date, &file_time) != DosOk ||
        (file.size == size && file_date == date && file_time == time && output_holds(&file, here));
    close_source(&file);
    return same;
}

/* Whether standard output is one of the run's files, which its message would
 * damage and the run itself replace or remove. DOS names no file by its
 * handle, and a drive letter is no proof (DOSBox's mount, SUBST and network
 * drives can give one directory two, at any depth), so a disk file, on
 * whatever drive, is compared with each run file of the current directory
 * by what the handle and the name give alike: size, date and time, and then
 * the bytes. Two empty files of one stamp cannot be told apart, nor where the
 * output cannot be read. A match that is another file costs a rerun; where
 * DOS cannot say, the run does not start. */
static int output_is_run_file(void)
{
    unsigned drive;
    unsigned date;
    unsigned time;
    unsigned long here;
    unsigned long size;
    unsigned i;
    /* Whatever cannot say what it is, a write there would fail as well. */
    if (dos_file_drive(1, &drive) != DosOk || drive == DosDevice)
        return 0;
    /* The size, with the file pointer put back where it was. */
    if (dos_seek(1, DosFromHere, 0UL, &here) != DosOk ||
        dos_seek(1, DosFromEnd, 0UL, &size) != DosOk ||
        dos_seek(1, DosFromStart, here, &here) != DosOk || dos_file_stamp(1, &date, &time) != DosOk)
        return 1;
    /* DOS takes no lock: the lock file, last in the list, is no file of this
     * run. */
    for (i = 0; i < UnlockedRunFileCount; ++i) {
        if (output_is(RunFiles[i], size, date, time, here))
            return 1;
    }
    return 0;
}

/* Whether a run file is a directory or the like, which nothing here may
 * touch: -1 where DOS could not say. */
static int look_at_file(const char* name, int* there)
{
    unsigned attributes;
    *there = look(name, &attributes);
    if (*there < 0)
        return -1;
    return *there && (attributes & NotAFile) != 0;
}

/* What the run, and the dry run alike, find before anything is changed,
 * once standard output is known to be none of the run's files and the
 * buffer taken: Done with the names that are taken, or the outcome that
 * stops the run. */
static enum Outcome check_names(struct Names* names)
{
    unsigned backup_attributes;
    unsigned first;
    unsigned second;
    unsigned with_data;
    names->user_file = look(UserFileName, &names->user_attributes);
    names->backup = look(BackupName, &backup_attributes);
    /* The backup was the next step, and looking at the user file its first. */
    if (names->user_file < 0)
        return BackupFailed;
    if (names->backup < 0)
        return names->user_file ? BackupFailed : ReadFailed;
    /* Nothing is touched where one of the run's names is a directory. */
    if (names->user_file && (names->user_attributes & NotAFile) != 0)
        return NotRegular;
    if (!names->user_file && names->backup && (backup_attributes & NotAFile) != 0)
        return NotRegular;
    switch (look_at_file(NewName, &names->new_file)) {
    case -1:
        return WriteFailed;
    case 1:
        return NotRegular;
    }
    switch (look_at_file(ScratchName, &names->scratch)) {
    case -1:
        return WriteFailed;
    case 1:
        return NotRegular;
    }
    /* Two names on one cluster chain, left by a power cut inside a rename
     * (NEW to USR, OLD to TMP and back: one is always NEW or TMP):
     * removing, replacing or putting back either would free the other's
     * data. Only CHKDSK can part them. */
    switch (find_shared_cluster(RunFiles, UnlockedRunFileCount, 1u << NewFile | 1u << ScratchFile,
                                &first, &second, &with_data, (unsigned char*)chunk)) {
    case Shared:
        return first == NewFile || second == NewFile ? WriteFailed : BackupFailed;
    case Unknown:
        /* Where the directory cannot be read, a left-over with data beside
         * another file with data may share its chain: neither is touched. */
        if ((with_data & 1u << NewFile) != 0 && (with_data & ~(1u << NewFile)) != 0)
            return WriteFailed;
        if ((with_data & 1u << ScratchFile) != 0 && (with_data & ~(1u << ScratchFile)) != 0)
            return BackupFailed;
        break;
    default:
        break;
    }
    /* A new user file with neither the user file nor the backup may be the
     * only copy of the data, and nothing shows whether it is complete: it is
     * left for the operator. */
    if (names->new_file && !names->user_file && !names->backup)
        return NotFound;
    return Done;
}

static enum Outcome reset(void)
{
    struct Names names;
    unsigned attributes;
    enum Outcome outcome = check_names(&names);
    if (outcome != Done)
        return outcome;
    /* Only an interrupted run leaves these; DOS runs one program at a time,
     * so no other run can be writing them. */
    outcome = finish_left_overs(&names);
    if (outcome != Done)
        return outcome;
    if (!names.user_file)
        return reset_from_backup(look(BackupName, &attributes) == 1);
    return reset_user_file((names.user_attributes & DosReadOnly) != 0);
}

/* Whether the record's reset block is zero, every byte of it. */
static int zero_reset_block(const struct UserRecord* record)
{
    unsigned i;
    for (i = 0; i < sizeof record->reset_block; ++i) {
        if (record->reset_block[i] != 0)
            return 0;
    }
    return 1;
}

/* Whether a run would change the record: the rule itself decides, on a copy,
 * so that the count cannot drift from what a run does. */
static int would_reset(const struct UserRecord* record)
{
    struct UserRecord copy;
    if (zero_reset_block(record))
        return 0;
    copy = *record;
    reset_record(&copy);
    return zero_reset_block(&copy);
}

/* Counts what a run would make of the file that it would read: the user
 * file, or with none the backup, or with neither the earlier backup set
 * aside, which the run would make the backup again. */
static enum Outcome count_records(int quiet)
{
    static char line[80];
    struct Names names;
    const char* name;
    struct Source source;
    unsigned long to_reset = 0;
    unsigned got;
    unsigned i;
    enum Outcome outcome = check_names(&names);
    if (outcome != Done)
        return outcome;
    name = names.user_file ? UserFileName
           : names.backup  ? BackupName
           : names.scratch ? ScratchName
                           : NULL;
    if (name == NULL)
        return NotFound;
    if (open_source(name, &source) != DosOk)
        return ReadFailed;
    source.left -= source.left % RecordSize;
    while (source.left > 0) {
        if (!read_source(&source, chunk, ChunkBytes, &got)) {
            close_source(&source);
            return ReadFailed;
        }
        for (i = 0; i < got / RecordSize; ++i)
            to_reset += would_reset(&chunk[i]);
    }
    close_source(&source);
    if (quiet)
        return Done;
    sprintf(line, "%lu records, %lu to reset, %lu bytes to drop\n\n", source.size / RecordSize,
            to_reset, source.size % RecordSize);
    return dos_print(line) == Done ? Done : OutputFailed;
}

/* Whether standard output may be written: never where it is one of the run's
 * files, not even with the message for want of memory. The buffer is taken
 * first, since the comparison reads through it (without it, only size and
 * stamp are compared); *memory says whether it was. Taking it changes
 * nothing but the heap. */
static int output_allowed(int* memory)
{
    *memory = take_memory();
    return !output_is_run_file();
}

/* Done where a run or dry run may begin; else the status it ends with, its
 * message (for want of memory) written where output is allowed. */
static int refusal(void)
{
    int memory;
    if (!output_allowed(&memory))
        return OutputIsRunFile;
    return memory ? Done : no_memory();
}

int dos_dry_run(int quiet)
{
    enum Outcome outcome;
    int refused = refusal();
    if (refused != Done)
        return refused;
    outcome = count_records(quiet);
    /* Done and OutputFailed have printed, or tried to, already. */
    return outcome == Done || outcome == OutputFailed ? (int)outcome : end_run(outcome, quiet);
}

int dos_print(const char* text)
{
    int shown = fputs(text, stdout) >= 0 && fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int dos_show(const char* text)
{
    int memory; /* the text needs none */
    return output_allowed(&memory) ? dos_print(text) : OutputIsRunFile;
}

int dos_run(int quiet)
{
    enum Outcome outcome;
    int refused = refusal();
    if (refused != Done)
        return refused;
    outcome = reset();
    settle();
    return end_run(outcome, quiet);
}

/* clear_blocks and same_bytes, declared above. */
/* clang-format off */
#asm
    .text
    .globl _clear_blocks
_clear_blocks:
    push bp
    mov bp,sp
    push si
    push di
    push es
    mov es,4[bp]
    cld
    mov dx,8[bp]
    or dx,dx
    jz cleared
    ; di: the first record's reset block; bx: from there back to its keep
    ; mark, as [bx+di] finds it
    mov di,6[bp]
    add di,12[bp]
    xor bx,bx
    sub bx,12[bp]
    mov ax,10[bp]
    seg cs
    mov [clear_stride],ax
    mov cx,14[bp]
    seg cs
    mov [clear_words],cx
    ; bp: from the end of one cleared block to the next block
    sub ax,cx
    sub ax,cx
    mov si,16[bp]
    mov bp,ax
    xor ax,ax
clear_next:
    seg es
    cmp si,[bx+di]
    je clear_kept
    seg cs
    mov cx,[clear_words]
    rep
    stosw
    add di,bp
    dec dx
    jnz clear_next
    jmp cleared
clear_kept:
    seg cs
    add di,[clear_stride]
    dec dx
    jnz clear_next
cleared:
    pop es
    pop di
    pop si
    pop bp
    ret
clear_stride:
    .word 0
clear_words:
    .word 0

    .globl _same_bytes
_same_bytes:
    push bp
    mov bp,sp
    push si
    push di
    push ds
    push es
    cld
    mov si,6[bp]
    mov es,8[bp]
    mov di,10[bp]
    mov cx,12[bp]
    mov ds,4[bp]
    shr cx,#1
    jnc same_words
    cmpsb
    jne differ
same_words:
    repe
    cmpsw
    jne differ
    mov ax,#1
    jmp compared
differ:
    xor ax,ax
compared:
    pop es
    pop ds
    pop di
    pop si
    pop bp
    ret
#endasm
