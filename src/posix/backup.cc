// The POSIX run's backup: a clone, a second name or a copy of the user file,
// synced, recorded and put in place by exchange with the earlier backup
// where the file system can; and the renames that replace a name or refuse
// to.
#include "posix.h"

#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

namespace posix {

// Puts scratch_name in the place of name and makes that durable; on
// failure scratch_name is removed. With placed, a regular file at name is
// not replaced but exchanged to scratch_name, where the file system can,
// so that it can be put back until the run is done; placed says how it went.
// With a second name of the user file, where it cannot exchange, nothing is
// placed and a copy must be made instead (copy is set): the backup would
// stay the user file itself should the run then fail, and take its writes.
Result put_in_place(Ledger* ledger, const char* scratch_name, const char* name, Placed* placed,
                    bool* copy)
{
    struct stat st;
    bool earlier = false;
    if (placed != nullptr) {
        if (lstat(name, &st) == 0)
            earlier = S_ISREG(st.st_mode);
        else if (errno != ENOENT) {
            const Result result = result_of(errno);
            remove_leftover(scratch_name, ledger);
            return result;
        }
    }
    // Set aside, it is one of the run's files there: recorded with the
    // scratch file, unless another came since.
    if (earlier) {
        const Result result = record_leftover(ledger, set_aside, st.st_dev, st.st_ino);
        if (result != Result::done) {
            remove_leftover(scratch_name, ledger);
            return result;
        }
    }
#ifdef RENAME_EXCHANGE
    if (earlier && renameat2(AT_FDCWD, scratch_name, AT_FDCWD, name, RENAME_EXCHANGE) == 0) {
        *placed = Placed::over_earlier;
        return sync_directory(name);
    }
    // Where the file system cannot exchange, the earlier backup is replaced.
    if (earlier && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        const Result result = result_of(errno);
        remove_leftover(scratch_name, ledger);
        return result;
    }
    if (earlier && copy != nullptr) {
        *copy = true;
        return remove_file(scratch_name);
    }
#endif
    Result result = replace_file(scratch_name, name);
    if (result != Result::done) {
        remove_leftover(scratch_name, ledger);
        return result;
    }
    if (placed != nullptr)
        *placed = earlier ? Placed::none : Placed::fresh;
    return sync_directory(name);
}

// Makes a new file scratch_name like file, fills it by clone or copy,
// checks that file was not written meanwhile (its change time too, unless
// linked, since a second name made and removed moves it), syncs it and puts
// it in place as name. unsupported where the file system cannot clone.
Result clone_or_copy(Ledger* ledger, const CheckedFile& file, const char* name,
                     const char* scratch_name, bool clone, bool& unsupported, Placed* placed,
                     bool linked)
{
    Descriptor fd;
    Result result = open_new(ledger, scratch_name, &file, O_WRONLY, fd);
    if (result != Result::done)
        return result;
    struct stat made;
    result = fstat(fd.fd, &made) != 0 ? result_of(errno)
                                      : record_leftover(ledger, scratch, made.st_dev, made.st_ino,
                                                        placed != nullptr ? name : nullptr);
    if (result != Result::done) {
        remove_leftover(scratch_name, ledger);
        return result;
    }
    const int from = fileno(file.stream);
    bool filled = false;
    if (clone) {
#ifdef __linux__
        filled = ioctl(fd.fd, FICLONE, from) == 0;
        unsupported = !filled && clone_unsupported(errno);
#else
        unsupported = true;
#endif
    } else {
        filled = copy_data(from, fd.fd, static_cast<off_t>(file.size));
        unsupported = false;
    }
    result = filled ? times_unchanged(from, file, !linked) : write_result(errno);
    if (result == Result::done)
        result = give_mode(fd.fd, file.identity);
    if (result == Result::done && fsync(fd.fd) != 0)
        result = result_of(errno);
    const Result closed = close_written(fd.release());
    if (result == Result::done)
        result = closed;
    if (result != Result::done || unsupported) {
        remove_leftover(scratch_name, ledger);
        return unsupported ? Result::done : result;
    }
    return put_in_place(ledger, scratch_name, name, placed);
}

enum class Linked {
    yes,         // scratch_name is now a second name of the file
    already,     // the name it was to be linked as is one already
    unsupported, // no hard link can be made here: copy instead
    failed,
};

// Gives the file that `file` was checked to be a second name, scratch_name,
// on its way to become link_name. A name that no longer is the checked file
// is an application's save by rename: changed, and nothing linked. The
// second name is not recorded: the file's other names prove it.
Linked link_checked(Ledger* ledger, const CheckedFile& file, const char* link_name,
                    const char* scratch_name, Result& result)
{
    struct stat st;
    if (lstat(link_name, &st) == 0) {
        if (same_file(st, file.identity))
            return Linked::already;
    } else if (errno != ENOENT) {
        result = result_of(errno);
        return Linked::failed;
    }
    if (link(file.name, scratch_name) != 0) {
        // File systems without hard links, or a file too linked already.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK ||
            errno == ENOSYS)
            return Linked::unsupported;
        // The name was just the file: another file is saved over it.
        result = errno == ENOENT ? Result::changed : result_of(errno);
        return Linked::failed;
    }
    const bool looked = lstat(scratch_name, &st) == 0;
    if (looked && same_file(st, file.identity))
        return Linked::yes;
    result = looked ? Result::changed : result_of(errno);
    remove_leftover(scratch_name, ledger);
    return Linked::failed;
}

// Makes name a durable copy of file as it was opened, by way of
// scratch_name: a clone where the file system can clone, else the file
// itself (not a read-only one, which stays in place and so would stay
// linked), else a copy. no_clone where the file system refused a clone of
// file already (the new user file's): it is not tried again.
Result save_as(Ledger* ledger, const CheckedFile& file, const char* name, const char* scratch_name,
               Placed* placed, bool no_clone)
{
    bool unsupported = no_clone;
    Result result = Result::done;
    if (!unsupported) {
        // The new user file's clone was refused where it is refused here
        // too: a scratch file made only to learn that costs an inode.
        result = clone_or_copy(ledger, file, name, scratch_name, true, unsupported, placed);
        if (!unsupported)
            return result;
    }
    if (!file.read_only) {
        // A link makes no copy of the data: it must be on disk already.
        if (fsync(fileno(file.stream)) != 0)
            return result_of(errno);
        switch (link_checked(ledger, file, name, scratch_name, result)) {
        case Linked::yes: {
            result = times_unchanged(fileno(file.stream), file, false);
            if (result != Result::done) {
                remove_leftover(scratch_name, ledger);
                return result;
            }
            bool copy = false;
            result = put_in_place(ledger, scratch_name, name, placed,
                                  placed != nullptr ? &copy : nullptr);
            if (!copy || result != Result::done)
                return result;
            return clone_or_copy(ledger, file, name, scratch_name, false, unsupported, placed,
                                 true);
        }
        case Linked::already: // a run that failed after its link left them one file
            return sync_directory(name);
        case Linked::unsupported:
            break;
        case Linked::failed:
            return result;
        }
    }
    return clone_or_copy(ledger, file, name, scratch_name, false, unsupported, placed);
}

// Puts from_name in the place of to_name. Atomically where the file system
// can; where it cannot replace a name, to_name is removed first.
Result replace_file(const char* from_name, const char* to_name)
{
    if (rename(from_name, to_name) == 0)
        return Result::done;
    // Some file systems (FAT through FUSE) cannot rename onto a name: remove
    // it first. Only the run's own files are replaced so, and an
    // interruption in between is finished by the next run, which rebuilds
    // a missing user file from its backup.
    const int error = errno;
    struct stat st;
    if (error != EEXIST || lstat(to_name, &st) != 0 || !S_ISREG(st.st_mode))
        return result_of(error);
    if (unlink(to_name) != 0 || rename(from_name, to_name) != 0)
        return result_of(errno);
    return Result::done;
}

// Puts from_name at to_name, where nothing may be: changed if something is,
// which stays as it is (atomically where the file system can tell).
Result place_file(const char* from_name, const char* to_name)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from_name, AT_FDCWD, to_name, RENAME_NOREPLACE) == 0)
        return Result::done;
    if (errno == EEXIST)
        return Result::changed;
    if (errno != EINVAL && errno != ENOSYS)
        return result_of(errno);
#endif
    // Where the file system cannot refuse to replace, a look must do.
    const Result nothing = nothing_at(to_name);
    return nothing == Result::done ? replace_file(from_name, to_name) : nothing;
}

// Makes the renames done in the current directory durable, the last of
// them the one onto renamed_name. Where the directory cannot be opened for
// reading, syncing the whole file system through the file just renamed
// makes the rename durable too.
Result sync_directory(const char* renamed_name)
{
    const int error = sync_names(renamed_name);
    return error == 0 ? Result::done : result_of(error);
}

// Puts the file at backup_name back as name by way of scratch_name, durably.
Result restore_file(Ledger* ledger, const char* backup_name, const char* name,
                    const char* scratch_name)
{
    CheckedFile backup;
    Result result = open_checked(backup_name, backup);
    if (result != Result::done)
        return result;
    result = save_as(ledger, backup, name, scratch_name, nullptr, false);
    (void)close_checked(backup); // only read
    return result;
}

// Puts the user file as it was back from its backup: the failure that
// called for it is reported whatever becomes of this.
void put_back_user_file(Ledger* ledger)
{
    (void)restore_file(ledger, BackupName, UserFileName, ScratchName);
}

} // namespace posix
