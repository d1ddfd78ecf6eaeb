/* The MS-DOS run and dry run: the run files looked at and the left-overs of
 * an interrupted run finished, the backup by COPY and proven byte for byte,
 * the new user file written from the backup through the rule, the renames,
 * and the one line that reports it. */
#include "dos_run.h"

#include "clusters.h"
#include "dos_calls.h"
#include "fast_rule.h"
#include "outcomes.h"
#include "run_files.h"
#include "user_record.h"

#include <stdio.h>
#include <string.h>

static const char BackupCommand[] = "COPY " UserFileName " " BackupName " > Nul";

/* Where each of the run's files is in RunFiles. */
enum { UserFile, BackupFile, NewFile, ScratchFile };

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
        if (!same_contents(UserFileName, BackupName, 0, &failed, (unsigned char*)chunk,
                           HalfBytes)) {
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
            put_back = !same_contents(UserFileName, BackupName, 0, &failed, (unsigned char*)chunk,
                                      HalfBytes) &&
                       failed != FirstFailed &&
                       !same_contents(UserFileName, BackupName, 1, &failed, (unsigned char*)chunk,
                                      HalfBytes);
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
    return !output_is_run_file((unsigned char*)chunk, HalfBytes);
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
