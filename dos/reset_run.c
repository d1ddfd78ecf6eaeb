#include "reset_run.h"

#include "dos_calls.h"
#include "user_record.h"

#include <stdio.h>
#include <string.h>

static const char UserFileName[] = "BRINDLEX.USR";
static const char BackupName[] = "BRINDLEX.OLD";
/* The new user file is written here and renamed into place when complete. */
static const char NewName[] = "BRINDLEX.NEW";
/* The earlier backup waits here until COPY's copy is proven. */
static const char ScratchName[] = "BRINDLEX.TMP";
static const char BackupCommand[] = "COPY BRINDLEX.USR BRINDLEX.OLD > Nul";

/* How a run ends; each is its exit status, as on the other systems. */
enum Outcome {
    Done = 0,
    NotFound = 1,
    BackupFailed = 2,
    ReadFailed = 3,
    WriteFailed = 4,
    NotRegular = 5,
    OutputFailed = 6 /* the run succeeded but could not say so */
};

/* Indexed by Outcome. */
static const char* const Messages[] = {
    "Done...\n\n",
    "File not found Error!\n\n",
    "Backup Error!\n\n",
    "Read Error!\n\n",
    "Write Error!\n\n",
    "Not a regular file Error!\n\n",
    "",
};

/* What makes a name something other than a file. */
#define NotAFile (DosDirectory | DosVolumeLabel)
/* What makes DOS refuse to delete or write a file, or COPY to replace it. */
#define Blocking (DosReadOnly | DosHidden | DosSystem)

/* Records move through one fixed buffer of whole records: memory use is the
 * same whatever the size of the file, and small beside the .COM's one data
 * segment. */
#define ChunkRecords 32

static int is_missing(int result)
{
    return result == DosFileNotFound || result == DosPathNotFound;
}

/* A failure is reported by its status even when its message cannot be. */
static int finish(enum Outcome outcome)
{
    int printed = print_text(Messages[outcome]);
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
 * not there is no error. */
static int remove_own_file(const char* name)
{
    int result = clear_attributes(name);
    if (result == DosOk)
        result = dos_remove(name);
    return result == DosOk || is_missing(result);
}

/* Gives one of the run's own files a name that nothing has yet. */
static int move_own_file(const char* from, const char* to)
{
    return clear_attributes(from) == DosOk && dos_rename(from, to) == DosOk;
}

/* Whether the files a and b hold the same bytes; false too when either
 * cannot be opened. failed says whether a false came from a read error. */
static int same_contents(const char* a, const char* b, int* failed)
{
    static unsigned char a_buffer[1024];
    static unsigned char b_buffer[1024];
    FILE* a_file;
    FILE* b_file;
    size_t a_got;
    size_t b_got;
    int same = 1;
    *failed = 0;
    a_file = fopen(a, "rb");
    if (a_file == NULL)
        return 0;
    b_file = fopen(b, "rb");
    if (b_file == NULL) {
        (void)fclose(a_file); /* read only: nothing is lost whatever this says */
        return 0;
    }
    do {
        a_got = fread(a_buffer, 1, sizeof a_buffer, a_file);
        b_got = fread(b_buffer, 1, sizeof b_buffer, b_file);
        same = a_got == b_got && memcmp(a_buffer, b_buffer, a_got) == 0;
    } while (same && a_got == sizeof a_buffer);
    *failed = ferror(a_file) || ferror(b_file);
    /* Read only: nothing is lost whatever these say. */
    (void)fclose(b_file);
    (void)fclose(a_file);
    return same && !*failed;
}

/* Flushes the stream, writes it to disk and closes it, even when the rest
 * fails. */
static int commit_and_close(FILE* stream)
{
    int ok = fflush(stream) == 0 && dos_commit(fileno(stream)) == DosOk;
    return fclose(stream) == 0 && ok;
}

/* Every whole record of in, in order, reset; a trailing fragment is not
 * copied. */
static enum Outcome copy_records(FILE* in, FILE* out)
{
    static struct UserRecord chunk[ChunkRecords];
    size_t count;
    size_t i;
    do {
        count = fread(chunk, RecordSize, ChunkRecords, in);
        for (i = 0; i < count; ++i)
            reset_record(&chunk[i]);
        if (count > 0 && fwrite(chunk, RecordSize, count, out) != count)
            return WriteFailed;
    } while (count == ChunkRecords);
    return ferror(in) ? ReadFailed : Done;
}

/* Writes the new user file from the backup and puts it in place of the user
 * file, if there is one, or leaves what is there as it was. */
static enum Outcome rebuild(int user_file_there)
{
    FILE* in;
    FILE* out;
    enum Outcome outcome;
    in = fopen(BackupName, "rb");
    if (in == NULL)
        return ReadFailed;
    out = fopen(NewName, "wb");
    if (out == NULL) {
        (void)fclose(in); /* read only: the run fails whatever this says */
        return WriteFailed;
    }
    outcome = copy_records(in, out);
    if (!commit_and_close(out) && outcome == Done)
        outcome = WriteFailed;
    if (fclose(in) != 0 && outcome == Done)
        outcome = ReadFailed;
    /* DOS renames onto no name that is taken, so the user file goes first. A
     * run stopped between the two leaves the backup and no user file, from
     * which the next run rebuilds the same user file. */
    if (outcome == Done && user_file_there && dos_remove(UserFileName) != DosOk)
        outcome = WriteFailed;
    if (outcome == Done && dos_rename(NewName, UserFileName) != DosOk)
        outcome = WriteFailed;
    if (outcome != Done)
        (void)remove_own_file(NewName); /* the next run removes it as well */
    return outcome;
}

/* Whether COPY's copy is the user file, byte for byte. */
static int copy_is_exact(void)
{
    int failed;
    /* COPY may give the copy the user file's attributes, and the next run
     * could not replace a read-only backup. */
    return clear_attributes(BackupName) == DosOk &&
           same_contents(UserFileName, BackupName, &failed);
}

/* Makes BRINDLEX.OLD an exact copy of the user file by the interpreter's COPY,
 * or keeps the earlier backup. The user file is never written. */
static enum Outcome make_backup(void)
{
    unsigned attributes;
    int earlier;
    int result = dos_get_attributes(BackupName, &attributes);
    if (result != DosOk && !is_missing(result))
        return BackupFailed;
    earlier = result == DosOk;
    /* COPY would write into a directory of that name. */
    if (earlier && (attributes & NotAFile) != 0)
        return BackupFailed;
    /* COPY cuts the file it replaces before it writes: the earlier backup is
     * kept aside until the new one is proven. */
    if (earlier && !move_own_file(BackupName, ScratchName))
        return BackupFailed;
    /* An interpreter that ran says nothing of the copy, which is checked. */
    if (dos_system(BackupCommand) == DosOk && copy_is_exact()) {
        /* Left aside, the earlier backup would be put back over this one once
         * the user file is rewritten. */
        if (!earlier || remove_own_file(ScratchName))
            return Done;
        return BackupFailed;
    }
    /* Best effort: the next run puts the earlier backup back as well. */
    if (remove_own_file(BackupName) && earlier)
        (void)move_own_file(ScratchName, BackupName);
    return BackupFailed;
}

static enum Outcome reset_user_file(int read_only)
{
    enum Outcome outcome = make_backup();
    if (outcome != Done)
        return outcome;
    /* A read-only user file is saved, but not changed. */
    if (read_only)
        return NotFound;
    return rebuild(1);
}

/* With no user file, an earlier run's backup is the one source there is. */
static enum Outcome reset_from_backup(void)
{
    unsigned attributes;
    FILE* empty;
    int result = dos_get_attributes(BackupName, &attributes);
    if (result == DosOk)
        return (attributes & NotAFile) != 0 ? NotRegular : rebuild(0);
    if (!is_missing(result))
        return ReadFailed;
    /* With neither file present an empty user file is left, as it always has
     * been; if even that fails, the message is the same. */
    empty = fopen(UserFileName, "wb");
    if (empty != NULL)
        (void)commit_and_close(empty);
    return NotFound;
}

/* Finishes what an interrupted backup left as BRINDLEX.TMP: the earlier
 * backup, set aside before a COPY that did not finish. It is put back only
 * where it can be nothing else, with the user file there and BRINDLEX.OLD not
 * its exact copy; anything else by that name is removed, and never put over a
 * complete backup. */
static enum Outcome recover_backup(void)
{
    unsigned attributes;
    unsigned user_attributes;
    int failed = 0;
    int put_back = 0;
    int result = dos_get_attributes(ScratchName, &attributes);
    if (is_missing(result))
        return Done;
    if (result != DosOk)
        return WriteFailed;
    result = dos_get_attributes(UserFileName, &user_attributes);
    if (result != DosOk && !is_missing(result))
        return ReadFailed;
    if (result == DosOk && ((attributes | user_attributes) & NotAFile) == 0) {
        put_back = !same_contents(UserFileName, BackupName, &failed);
        if (failed)
            return ReadFailed;
    }
    if (!put_back)
        return remove_own_file(ScratchName) ? Done : WriteFailed;
    if (!remove_own_file(BackupName) || !move_own_file(ScratchName, BackupName))
        return WriteFailed;
    return Done;
}

static enum Outcome reset(void)
{
    unsigned attributes;
    enum Outcome outcome;
    int result;
    /* Only an interrupted run leaves these; DOS runs one program at a time,
     * so no other run can be writing them. */
    if (!remove_own_file(NewName))
        return WriteFailed;
    outcome = recover_backup();
    if (outcome != Done)
        return outcome;

    result = dos_get_attributes(UserFileName, &attributes);
    if (is_missing(result))
        return reset_from_backup();
    /* The backup was the next step, and looking at the user file its first. */
    if (result != DosOk)
        return BackupFailed;
    if ((attributes & NotAFile) != 0)
        return NotRegular;
    return reset_user_file((attributes & DosReadOnly) != 0);
}

int print_text(const char* text)
{
    int shown = fputs(text, stdout) >= 0 && fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int run_reset(void)
{
    return finish(reset());
}
