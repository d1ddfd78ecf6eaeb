#include "reset_run.h"

#include "dos_calls.h"
#include "outcomes.h"
#include "user_record.h"

#include <stdio.h>
#include <string.h>

static const char BackupCommand[] = "COPY " UserFileName " " BackupName " > Nul";

/* What makes a name something other than a file. */
#define NotAFile (DosDirectory | DosVolumeLabel)
/* What makes DOS refuse to delete or write a file, or COPY to replace it. */
#define Blocking (DosReadOnly | DosHidden | DosSystem)

/* Records move through one fixed buffer of whole records: memory use is the
 * same whatever the size of the file, within the .COM's one data segment of
 * 64 KiB, and each DOS call moves many of them at once. Comparisons use its
 * two halves, one for each file. */
#define ChunkRecords 296
#define HalfBytes (ChunkRecords / 2 * RecordSize)
static struct UserRecord chunk[ChunkRecords];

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

/* A failure is reported by its status even when its message cannot be;
 * quiet, a success says nothing. */
static int finish(enum Outcome outcome, int quiet)
{
    int printed;
    /* Standard output is one of the run's files: nothing may go there. */
    if (outcome == OutputIsRunFile || (outcome == Done && quiet))
        return outcome;
    printed = print_text(OutcomeMessages[outcome]);
    return outcome == Done ? printed : (int)outcome;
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

/* Reads the next count bytes, or what is left of the file if less, into
 * buffer; got says how many. False if a read failed or the file ended before
 * the size its directory entry gives (a broken cluster chain). */
static int read_source(struct Source* source, void* buffer, unsigned count, unsigned* got)
{
    unsigned part;
    if (count > source->left)
        count = (unsigned)source->left;
    for (*got = 0; *got < count; *got += part) {
        if (dos_read(source->handle, (unsigned char*)buffer + *got, count - *got, &part) != DosOk ||
            part == 0)
            return 0;
    }
    source->left -= count;
    return 1;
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
    unsigned i;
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
        for (i = 0; reset_b && i < b_got / RecordSize; ++i)
            reset_record((struct UserRecord*)b_bytes + i);
        same = memcmp(a_bytes, b_bytes, a_got) == 0;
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
    unsigned free_clusters;
    unsigned long cluster_bytes;
    unsigned long needed;
    if (dos_free_space(&free_clusters, &cluster_bytes) != DosOk || cluster_bytes == 0)
        return 0;
    needed = size / cluster_bytes + (size % cluster_bytes != 0);
    return needed <= free_clusters;
}

/* Writes BRINDLEX.NEW from the backup: every whole record, in order, reset; a
 * trailing fragment is not copied. After each write the file's size as DOS
 * has it must be what was written, and so must its directory entry once it
 * is committed and closed. On failure it is removed. */
static enum Outcome write_new_file(void)
{
    struct Source in;
    int out;
    unsigned got;
    unsigned put;
    unsigned i;
    unsigned long written = 0;
    unsigned long size;
    enum Outcome outcome = Done;
    int result = open_source(BackupName, &in);
    if (result != DosOk)
        return ReadFailed;
    in.left -= in.left % RecordSize;
    /* Where DOS cannot say that there is room, nothing is begun. */
    if (!fits(in.left)) {
        close_source(&in);
        return WriteFailed;
    }
    result = dos_create(NewName, &out);
    if (result != DosOk) {
        close_source(&in);
        return is_refused(result) ? NotFound : WriteFailed;
    }
    while (outcome == Done && in.left > 0) {
        if (!read_source(&in, chunk, sizeof chunk, &got)) {
            outcome = ReadFailed;
            break;
        }
        for (i = 0; i < got / RecordSize; ++i)
            reset_record(&chunk[i]);
        written += got;
        if (dos_write(out, chunk, got, &put) != DosOk || put != got ||
            dos_seek(out, DosFromEnd, 0UL, &size) != DosOk || size != written)
            outcome = WriteFailed;
    }
    if (dos_commit(out) != DosOk && outcome == Done)
        outcome = WriteFailed;
    if (dos_close(out) != DosOk && outcome == Done)
        outcome = WriteFailed;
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

/* Makes BRINDLEX.OLD an exact copy of the user file by the interpreter's COPY,
 * setting the earlier backup aside as BRINDLEX.TMP (earlier says whether there
 * was one), or keeps the earlier backup. The user file is never written. */
static enum Outcome make_backup(int* earlier)
{
    unsigned attributes;
    unsigned long size;
    enum Failed failed;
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
        return BackupFailed;
    /* COPY cuts the file it replaces before it writes: the earlier backup is
     * kept aside until the new user file is in place. */
    if (*earlier) {
        result = move_own_file(BackupName, ScratchName);
        if (result != DosOk)
            return is_refused(result) ? NotFound : BackupFailed;
    }
    /* An interpreter that ran says nothing of the copy, which is checked. COPY
     * may give the copy the user file's attributes, and the next run could
     * not replace a read-only backup. */
    if (dos_system(BackupCommand) == DosOk && clear_attributes(BackupName) == DosOk) {
        if (same_contents(UserFileName, BackupName, 0, &failed))
            return Done;
        if (failed == FirstFailed)
            outcome = ReadFailed;
    }
    /* A directory in which nothing may be created gets no copy either. */
    if (outcome == BackupFailed && !*earlier && look(BackupName, &attributes) == 0) {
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
    enum Outcome outcome = make_backup(&earlier);
    if (outcome != Done)
        return outcome;
    /* A read-only user file is saved, but not changed. */
    if (read_only) {
        outcome = NotFound;
    } else {
        outcome = write_new_file();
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
        outcome = write_new_file();
        return outcome == Done ? put_in_place() : outcome;
    }
    /* With neither file present an empty user file is left, as it always has
     * been; if even that fails, the message is the same. */
    if (dos_create(UserFileName, &empty) == DosOk)
        (void)dos_close(empty); /* nothing written: nothing to lose */
    return NotFound;
}

/* Finishes what an interrupted run left. BRINDLEX.NEW is removed, except
 * where it might be the only copy of the data, with neither the user file
 * nor the backup there: then it is left for the operator, and the run stops.
 * BRINDLEX.TMP is the earlier backup, set aside: it is put back where the
 * backup was not proven, with the user file there and BRINDLEX.OLD neither
 * its exact copy nor what the user file was rewritten from; it becomes the
 * backup again where it is the only copy (it is only ever made whole, by a
 * rename); otherwise it is removed. */
static enum Outcome finish_left_overs(int user_file_there, int backup_there)
{
    unsigned attributes;
    enum Failed failed;
    int put_back;
    int there = look(NewName, &attributes);
    if (there < 0)
        return WriteFailed;
    if (there && !user_file_there && !backup_there)
        return NotFound;
    if (there && !remove_own_file(NewName))
        return WriteFailed;

    there = look(ScratchName, &attributes);
    if (there <= 0)
        return there == 0 ? Done : WriteFailed;
    if (!user_file_there && !backup_there)
        return move_own_file(ScratchName, BackupName) == DosOk ? Done : WriteFailed;
    put_back = 0;
    if (user_file_there) {
        put_back = !backup_there;
        if (backup_there) {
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

/* Whether standard output is one of the run's files, which its message would
 * damage and the run itself replace or remove. DOS names no file by its
 * handle, so a disk file on the current drive is compared by what the handle
 * and each name give alike: size, date and time. A match that is another
 * file costs a rerun; where DOS cannot say, the run does not start. */
static int output_is_run_file(void)
{
    unsigned drive;
    unsigned date;
    unsigned time;
    unsigned file_date;
    unsigned file_time;
    unsigned attributes;
    unsigned long here;
    unsigned long size;
    struct Source file;
    int stamped;
    int there;
    unsigned i;
    /* Whatever cannot say what it is, a write there would fail as well. */
    if (dos_file_drive(1, &drive) != DosOk || drive == DosDevice)
        return 0;
    if (drive != dos_current_drive())
        return 0;
    /* The size, with the file pointer put back where it was. */
    if (dos_seek(1, DosFromHere, 0UL, &here) != DosOk ||
        dos_seek(1, DosFromEnd, 0UL, &size) != DosOk ||
        dos_seek(1, DosFromStart, here, &here) != DosOk || dos_file_stamp(1, &date, &time) != DosOk)
        return 1;
    /* DOS takes no lock: the lock file, last in the list, is no file of this
     * run. */
    for (i = 0; i < UnlockedRunFileCount; ++i) {
        there = look(RunFiles[i], &attributes);
        if (there < 0)
            return 1;
        if (there == 0 || (attributes & NotAFile) != 0)
            continue;
        if (open_source(RunFiles[i], &file) != DosOk)
            return 1;
        stamped = dos_file_stamp(file.handle, &file_date, &file_time) == DosOk;
        close_source(&file);
        if (!stamped || (file.size == size && file_date == date && file_time == time))
            return 1;
    }
    return 0;
}

static enum Outcome reset(void)
{
    unsigned attributes;
    unsigned backup_attributes;
    unsigned other;
    int user_file_there;
    int backup_there;
    enum Outcome outcome;
    if (output_is_run_file())
        return OutputIsRunFile;

    user_file_there = look(UserFileName, &attributes);
    backup_there = look(BackupName, &backup_attributes);
    /* The backup was the next step, and looking at the user file its first. */
    if (user_file_there < 0)
        return BackupFailed;
    if (backup_there < 0)
        return user_file_there ? BackupFailed : ReadFailed;
    /* Nothing is touched where one of the run's names is a directory. */
    if (user_file_there && (attributes & NotAFile) != 0)
        return NotRegular;
    if (!user_file_there && backup_there && (backup_attributes & NotAFile) != 0)
        return NotRegular;
    if (look(NewName, &other) == 1 && (other & NotAFile) != 0)
        return NotRegular;
    if (look(ScratchName, &other) == 1 && (other & NotAFile) != 0)
        return NotRegular;

    /* Only an interrupted run leaves these; DOS runs one program at a time,
     * so no other run can be writing them. */
    outcome = finish_left_overs(user_file_there, backup_there);
    if (outcome != Done)
        return outcome;
    if (!user_file_there)
        return reset_from_backup(look(BackupName, &backup_attributes) == 1);
    return reset_user_file((attributes & DosReadOnly) != 0);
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

/* Counts what a run would make of the file that it would read. */
static enum Outcome count_records(int quiet)
{
    static char line[80];
    unsigned attributes;
    const char* name = UserFileName;
    struct Source source;
    unsigned long to_reset = 0;
    unsigned got;
    unsigned i;
    int there = look(UserFileName, &attributes);
    if (there == 0) {
        name = BackupName;
        there = look(BackupName, &attributes);
        if (there == 0)
            return NotFound;
    }
    if (there < 0)
        return ReadFailed;
    if ((attributes & NotAFile) != 0)
        return NotRegular;
    if (open_source(name, &source) != DosOk)
        return ReadFailed;
    source.left -= source.left % RecordSize;
    while (source.left > 0) {
        if (!read_source(&source, chunk, sizeof chunk, &got)) {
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
    return print_text(line) == Done ? Done : OutputFailed;
}

int dry_run(int quiet)
{
    enum Outcome outcome = output_is_run_file() ? OutputIsRunFile : count_records(quiet);
    /* Done and OutputFailed have printed, or tried to, already. */
    return outcome == Done || outcome == OutputFailed ? (int)outcome : finish(outcome, quiet);
}

int print_text(const char* text)
{
    int shown = fputs(text, stdout) >= 0 && fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int run_reset(int quiet)
{
    return finish(reset(), quiet);
}
