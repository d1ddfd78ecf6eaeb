/* The run's own files on DOS, and standard output: looks at a name, the
 * attributes that would stop a run cleared, the run's own files removed
 * and renamed, files read to the size their directory entry gives, the
 * free space, and whether standard output is one of the run's files. */
#include "run_files.h"

#include "dos_calls.h"
#include "fast_rule.h"
#include "outcomes.h"
#include "user_record.h"

int is_missing(int result)
{
    return result == DosFileNotFound || result == DosPathNotFound;
}

/* Whether a failure to create or rename one of the run's files in the
 * current directory, which is there, is a permission problem: DOS says
 * access denied, DOSBox on a read-only host directory that it is not there. */
int is_refused(int result)
{
    return result == DosAccessDenied || is_missing(result);
}

/* Whether name is there: 1 with its attributes, 0 when it is not, -1 when
 * DOS could not say. */
int look(const char* name, unsigned* attributes)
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
void settle(void)
{
    unsigned attributes;
    dos_reset_disks();
    (void)look(UserFileName, &attributes); /* the read is all that is wanted */
}

/* Clears what would stop the run from replacing or removing one of its own
 * files; DosOk, or why not (DosFileNotFound when it is not there). */
int clear_attributes(const char* name)
{
    unsigned attributes;
    int result = dos_get_attributes(name, &attributes);
    if (result != DosOk || (attributes & Blocking) == 0)
        return result;
    return dos_set_attributes(name, attributes & ~Blocking);
}

/* Removes one of the run's own files, whatever its attributes; one that is
 * not there is no error, a directory is (DOSBox says that it is not there). */
int remove_own_file(const char* name)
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
int move_own_file(const char* from, const char* to)
{
    int result = clear_attributes(from);
    return result == DosOk ? dos_rename(from, to) : result;
}

/* Opens name to be read from its start; DosOk or why not. */
int open_source(const char* name, struct Source* source)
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

void close_source(struct Source* source)
{
    (void)dos_close(source->handle); /* read only: nothing is lost */
}

/* Reads the next count bytes, or what is left of the file if less, to
 * offset in segment; got says how many. False if a read failed or the file
 * ended before the size its directory entry gives (a broken cluster chain). */
int read_source_at(struct Source* source, unsigned segment, unsigned offset, unsigned count,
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

int read_source(struct Source* source, void* buffer, unsigned count, unsigned* got)
{
    return read_source_at(source, __get_ds(), (unsigned)buffer, count, got);
}

/* The size of name as its directory entry gives it. */
int file_size(const char* name, unsigned long* size)
{
    struct Source source;
    int result = open_source(name, &source);
    if (result == DosOk) {
        *size = source.size;
        close_source(&source);
    }
    return result;
}

/* Whether the file a holds the bytes of b; with reset_b, the whole records of
 * b, each reset, which is what a run makes of b. Each file is read to its
 * full size. failed says which of the two could not be read. */
int same_contents(const char* a, const char* b, int reset_b, enum Failed* failed,
                  unsigned char* buffer, unsigned half)
{
    unsigned char* a_bytes = buffer;
    unsigned char* b_bytes = a_bytes + half;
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
        if (!read_source(&a_file, a_bytes, half, &a_got))
            *failed = FirstFailed;
        else if (!read_source(&b_file, b_bytes, half, &b_got))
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
        if (!read_source(&a_file, a_bytes, half, &a_got))
            *failed = FirstFailed;
    }
    close_source(&b_file);
    close_source(&a_file);
    return same && *failed == NoneFailed;
}

/* Whether a file of size bytes fits in the free space of the current drive,
 * counted in whole clusters as FAT gives them out. */
int fits(unsigned long size)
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
int creation_refused(void)
{
    int probe;
    int result = dos_create(NewName, &probe);
    if (result != DosOk)
        return is_refused(result);
    (void)dos_close(probe);    /* empty: nothing to lose */
    (void)dos_remove(NewName); /* the next run removes it as well */
    return 0;
}

/* Whether standard output holds the bytes of the run file open as file,
 * whose size it has, read from its start through the handle, which the
 * shell opens for reading as well as writing. Where either cannot be read
 * it proves nothing, and the answer is yes. The file pointer is put back at
 * here. */
static int output_holds(struct Source* file, unsigned long here, unsigned char* buffer,
                        unsigned half)
{
    unsigned char* mine = buffer;
    unsigned char* theirs = mine + half;
    unsigned long at;
    unsigned got;
    unsigned read_back;
    int same = 1;
    if (buffer == NULL || dos_seek(1, DosFromStart, 0UL, &at) != DosOk)
        return 1;
    while (same && file->left > 0) {
        if (!read_source(file, mine, half, &got) || dos_read(1, theirs, got, &read_back) != DosOk ||
            read_back != got)
            break;
        same = same_near(mine, theirs, got);
    }
    return dos_seek(1, DosFromStart, here, &at) != DosOk || same;
}

/* Whether standard output, a disk file of that size and stamp, is the file
 * at name: 1 where it is, or DOS cannot say; 0 where nothing is there or it
 * is something else. here is where the output's file pointer stays. */
static int output_is(const char* name, unsigned long size, unsigned date, unsigned time,
                     unsigned long here, unsigned char* buffer, unsigned half)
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
    same = dos_file_stamp(file.handle, &file_date, &file_time) != DosOk ||
           (file.size == size && file_date == date && file_time == time &&
            output_holds(&file, here, buffer, half));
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
int output_is_run_file(unsigned char* buffer, unsigned half)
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
        if (output_is(RunFiles[i], size, date, time, here, buffer, half))
            return 1;
    }
    return 0;
}
