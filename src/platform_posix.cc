// platform.h on POSIX systems: the states of the run's three resources and
// their ends, and each call of the calling sequence, made from the parts in
// src/posix/: the files the run opens and their checks (files.cc), raw I/O
// (io.cc), what a new file gets of the old (attributes.cc), the lease
// (lease.cc), the lock and its record (lock.cc), the backup by clone, link
// or copy (backup.cc), and the last step with the clearing of left-overs
// (last_step.cc, on the names of names.cc). The backup is made in-process,
// since there is no command interpreter with a COPY command here.
#include "platform.h"

#include "posix/posix.h"

#include <memory>
#include <new>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

using namespace posix;

// The platform's own state of each resource.
struct LockState {
    Ledger ledger;
};
// A file and a new file opened under a run's lock record in its ledger the
// files they leave at the scratch names; the lock outlives them. Opened
// outside a run (a dry run), they have none.
struct FileState {
    CheckedFile file;
    Placed backup = Placed::none; // how this run's backup went in place, until it is done
    Ledger* ledger = nullptr;
};
struct NewFileState {
    std::FILE* stream = nullptr;
    std::uint64_t position = 0; // where the stream stands
    std::uint64_t device = 0;   // what it is
    std::uint64_t inode = 0;
    std::uint32_t hole_size = 0;
    std::uint32_t shared_block = 0;
    FileIdentity like;
    bool at_name = false;       // the file is at the new file's name
    bool clone_refused = false; // the file system refused to clone like: nor will it its backup
    Ledger* ledger = nullptr;
};

namespace {

// Where a removal that failed is noted: in the run's ledger, or nowhere
// outside a run.
bool& left_behind_in(Ledger* ledger, bool& nowhere)
{
    return ledger != nullptr ? ledger->left_behind : nowhere;
}

// The run is done with the user file's backup: the earlier one goes.
void keep_backup(FileState& user)
{
    bool nowhere = false;
    let_earlier_go(user.backup, left_behind_in(user.ledger, nowhere));
}

// Removes what is at name if it is still the file st saw there.
void remove_if_still(const char* name, const struct stat& st, Ledger* ledger)
{
    struct stat now;
    if (lstat(name, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        remove_leftover(name, ledger);
}

} // namespace

void LockEnd::operator()(LockState* lock) const
{
    // While it is still held, so that no run can take the name we remove.
    // Where a file it records may still be at a scratch name (its removal
    // failed), the lock stays with the record, for the next run to take
    // over and remove that file.
    if (!lock->ledger.left_behind)
        (void)unlink(LockName);
    (void)close(lock->ledger.lock); // written only by record_leftover, which synced
    delete lock;
}

void FileEnd::operator()(FileState* file) const
{
    // A backup put in place by a run that then failed: the earlier one goes
    // back, or a link that an application's write would reach goes.
    undo_backup(file->backup, seen_of(file->file.identity));
    (void)close_checked(file->file); // only read: a failed close loses nothing
    delete file;
}

void NewFileEnd::operator()(NewFileState* file) const
{
    if (file->stream != nullptr)
        (void)std::fclose(file->stream); // the file goes, or was given up on
    // Only the run's own file: after an exchange the name can hold the old
    // user file or an application's save.
    bool nowhere = false;
    let_new_file_go(file->at_name, left_behind_in(file->ledger, nowhere));
    delete file;
}

Result lock_run(RunLock& lock)
{
    Result result = check_replaceable(RunFiles);
    if (result == Result::done)
        result = check_owner(LockLike);
    if (result != Result::done)
        return result;
    std::unique_ptr<LockState> state(new (std::nothrow) LockState);
    if (state == nullptr)
        return Result::failed;
    result = take_lock(LockName, LockLike, state->ledger);
    if (result == Result::done)
        lock.reset(state.release());
    return result;
}

Result clear_leftovers(RunLock& lock)
{
    Ledger& ledger = lock->ledger;
    // What the killed run recorded, the copies and the earlier backup it
    // set aside, goes; anything else that is a regular file stays, since it
    // may hold the only copy of the user's data: at the new file's name
    // what an exchange gave back, an application's save or the old user
    // file as a writer wrote it.
    const Result result = clear_scratch_names(ledger.left);
    if (result != Result::done) {
        ledger.left_behind = holds_a_record(ledger.left); // the lock keeps it
        return result;
    }
    ledger.left = {};
    // Nothing it names is left: this run records its own from the start.
    struct stat st;
    if (fstat(ledger.lock, &st) != 0)
        return result_of(errno);
    if (st.st_size != 0 && ftruncate(ledger.lock, 0) != 0)
        return result_of(errno);
    return Result::done;
}

Result open_file(const char* name, const RunLock& lock, File& file)
{
    std::unique_ptr<FileState> state(new (std::nothrow) FileState);
    if (state == nullptr)
        return Result::failed;
    state->ledger = lock != nullptr ? &lock->ledger : nullptr;
    const Result result = open_checked(name, state->file);
    if (result == Result::done)
        file.reset(state.release());
    return result;
}

std::uint64_t size_of(const File& file)
{
    return file->file.size;
}

bool read_only(const File& file)
{
    return file->file.read_only;
}

Result read_file(File& file, void* into, std::size_t size)
{
    // A writer that opened the file waits for the run: nothing more of it is
    // read, and the run gives up at once.
    const Result leased = check_lease(file->file);
    if (leased != Result::done)
        return leased;
    if (std::fread(into, 1, size, file->file.stream) == size)
        return Result::done;
    // A writer let go meanwhile may have cut it: its change.
    return check_lease(file->file) == Result::changed ? Result::changed : Result::unreadable;
}

Result close_file(File& file)
{
    const Result result = close_checked(file->file);
    file.reset();
    return result;
}

Result begin_backup(File& user, RunLock&)
{
    // The backup is made once the new user file is written, until then
    // the earlier backup stays as it is; the lease tells of any write
    // meanwhile.
    CheckedFile& file = user->file;
#ifdef F_SETLEASE
    // A lease on a file another machine may write tells of this machine's
    // opens alone: the times and bytes must decide there.
    struct statfs where;
    if (fstatfs(fileno(file.stream), &where) != 0)
        return looked_at(errno);
    if (shared_over_network(where))
        return Result::done;
    if (watch_leases() != Result::done)
        return Result::failed;
    if (take_lease(fileno(file.stream)) == 0) {
        file.identity.leased = true;
        return Result::done;
    }
    // A writer, or a writable mapping: its writes would go past the run.
    if (errno == EAGAIN)
        return Result::busy;
    // No lease here (NFS, leases turned off, a run without the right
    // to one): the times and bytes decide alone.
    if (errno != EINVAL && errno != EACCES && errno != EPERM && errno != ENOSYS &&
        errno != EOPNOTSUPP)
        return looked_at(errno);
#else
    (void)file;
#endif
    return Result::done;
}

Result finish_backup(File& user, const NewFile& out)
{
    const bool no_clone = out != nullptr && out->clone_refused;
    Result result =
        save_as(user->ledger, user->file, BackupName, ScratchName, &user->backup, no_clone);
    // A writer let go meanwhile may have cut the file being copied: its change.
    if (result != Result::done && check_lease(user->file) == Result::changed)
        result = Result::changed;
    // A read-only user file is not replaced: its backup is all there is to do.
    if (result == Result::done && user->file.read_only)
        keep_backup(*user);
    return result;
}

Result unchanged(File& user, const Digest& digest)
{
    const CheckedFile& file = user->file;
    const Result same = name_is_still(file.name, file);
    if (same != Result::done)
        return same;
    const int fd = fileno(file.stream);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return result_of(errno);
    if (static_cast<std::uint64_t>(st.st_size) != file.size)
        return Result::changed;
    // Times that moved are a write, even where the bytes came out the same:
    // a false alarm costs a rerun, a missed write the data.
    if (nanoseconds(st.st_mtim) != file.identity.modified_ns ||
        nanoseconds(st.st_ctim) != file.identity.changed_ns)
        return Result::changed;
    // A lease held since before the first read saw any open for writing.
    if (file.identity.leased || times_can_tell(file.identity))
        return Result::done;
    return bytes_unchanged(fd, digest);
}

bool needs_digest(const File& user)
{
    const FileIdentity& id = user->file.identity;
    return !id.leased && !times_can_tell(id);
}

Result create_new(File& like, NewFile& out)
{
    std::unique_ptr<NewFileState> state(new (std::nothrow) NewFileState);
    if (state == nullptr)
        return Result::failed;
    CheckedFile& from = like->file;
    Ledger* const ledger = like->ledger;
    state->ledger = ledger;
    Descriptor fd;
    Result result = open_new(ledger, NewName, &from, O_WRONLY, fd);
    if (result != Result::done)
        return result;
    struct stat st;
    result = fstat(fd.fd, &st) == 0 ? record_leftover(ledger, new_file, st.st_dev, st.st_ino)
                                    : result_of(errno);
    if (result != Result::done) {
        remove_leftover(NewName, ledger);
        return result;
    }
    state->device = st.st_dev;
    state->inode = st.st_ino;
    state->at_name = true;
    bool cloned = false;
    state->clone_refused = true;
#ifdef __linux__
    cloned = ioctl(fd.fd, FICLONE, fileno(from.stream)) == 0;
    if ((!cloned && !clone_unsupported(errno)) || (cloned && fstat(fd.fd, &st) != 0)) {
        result = result_of(errno);
        remove_leftover(NewName, ledger);
        return result;
    }
    state->clone_refused = !cloned;
    // A file system that does not say its block size gets the usual one.
    if (cloned)
        state->shared_block = st.st_blksize > 0 ? static_cast<std::uint32_t>(st.st_blksize) : 4096;
#endif
    // A clone has the source's holes already.
    state->hole_size = cloned ? 0 : from.hole_size;
    state->like = from.identity;
    state->stream = stream_of(fd.release(), "wb");
    if (state->stream == nullptr) {
        remove_leftover(NewName, ledger);
        return Result::failed;
    }
    out.reset(state.release());
    return Result::done;
}

std::uint32_t shared_block_size(const NewFile& out)
{
    return out->shared_block;
}

Result write_new(NewFile& out, std::uint64_t at, const void* bytes, std::size_t size)
{
    NewFileState& file = *out;
    // Relative steps that any long holds: the stream is only ever moved on.
    constexpr std::uint64_t Step = std::uint64_t(1) << 30;
    if (at < file.position)
        return Result::failed;
    while (file.position < at) {
        const std::uint64_t step = at - file.position < Step ? at - file.position : Step;
        if (std::fseek(file.stream, static_cast<long>(step), SEEK_CUR) != 0)
            return write_result(errno);
        file.position += step;
    }
    const auto* data = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // Where the source had holes, zeros are skipped a block at a time, a
        // block's part too: a block that lies across two writes stays a hole
        // when both its parts are zeros, and one with data is filled anyway.
        std::size_t n = size;
        bool hole = false;
        if (file.hole_size != 0) {
            n = file.hole_size - file.position % file.hole_size;
            if (n > size)
                n = size;
            hole = data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
        }
        if (hole ? std::fseek(file.stream, static_cast<long>(n), SEEK_CUR) != 0
                 : std::fwrite(data, 1, n, file.stream) != n)
            return write_result(errno);
        data += n;
        file.position += n;
        size -= n;
    }
    return Result::done;
}

Result finish_new(NewFile& out, std::uint64_t size)
{
    NewFileState& file = *out;
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    const int fd = fileno(stream);
    Result result = std::fflush(stream) == 0 ? Result::done : write_result(errno);
    struct stat st;
    // A hole at the end has no bytes written to give the file its size, and
    // a clone has the fragment after the last whole record.
    if (result == Result::done && fstat(fd, &st) != 0)
        result = result_of(errno);
    if (result == Result::done && static_cast<std::uint64_t>(st.st_size) != size &&
        ftruncate(fd, static_cast<off_t>(size)) != 0)
        result = write_result(errno);
    if (result == Result::done)
        result = give_mode(fd, file.like);
    if (result == Result::done && fsync(fd) != 0)
        result = result_of(errno);
    const bool closed = std::fclose(stream) == 0;
    if (result == Result::done && !closed)
        result = result_of(errno);
    return result;
}

Result replace_user(NewFile& out, File& user)
{
    CheckedFile& file = user->file;
    // The new file leased as the user file is: from here on an open of
    // either for writing waits for the run's decision, and says so.
    // Watched from before its lease, so that an open that broke the lease
    // and gave up can be told from one that came through and may write.
    Descriptor held_new, new_watch;
    if (file.identity.leased) {
        held_new.fd = open(NewName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (held_new.fd < 0 || fstat(held_new.fd, &st) != 0)
            return result_of(errno);
        if (st.st_dev != out->device || st.st_ino != out->inode)
            return Result::failed; // no longer the run's new file
        new_watch.fd = watch_opens(held_new.fd);
        if (take_lease(held_new.fd) != 0)
            return result_of(errno);
    }
    // The last look: an application's save by rename meanwhile must not be
    // replaced. What fails here is a look at the user file.
    Result result = name_is_still(UserFileName, file);
    if (result == Result::done)
        result = times_unchanged(fileno(file.stream), file, false);
    if (result != Result::done)
        return result == Result::failed ? Result::unreadable : result;
    LastStep step;
    step.read = seen_of(file.identity);
    step.fresh.device = out->device;
    step.fresh.inode = out->inode;
    step.read_lease = file.identity.leased ? fileno(file.stream) : -1;
    step.fresh_lease = held_new.fd;
    step.fresh_watch = new_watch.fd;
    bool keep = false, cannot_exchange = false;
    result = exchange_and_decide(step, keep, cannot_exchange);
    out->at_name = step.fresh_at_new;
    if (step.left_behind && user->ledger != nullptr)
        user->ledger->left_behind = true;
    if (keep)
        keep_backup(*user);
    if (!cannot_exchange)
        return result;
    // Where the file system cannot exchange (FAT through FUSE), the rename
    // replaces whatever came between the last look and it.
    result = replace_file(NewName, UserFileName);
    out->at_name = result != Result::done;
    if (result != Result::done) {
        // Where rename cannot replace a name the user file is removed first;
        // if the rename then failed, the backup puts it back.
        if (nothing_at(UserFileName) == Result::done)
            put_back_user_file(user->ledger);
        return result;
    }
    // The new user file may not survive a power loss: put back what was
    // there, so that the failure reported is the state left.
    if (sync_directory(UserFileName) != Result::done) {
        put_back_user_file(user->ledger);
        return Result::failed;
    }
    // An open for writing that came between the last look and the rename
    // waits on the old file, which a linked backup still names: put that
    // back as the user file, so that the write lands there.
    result = check_lease(file);
    if (result != Result::done) {
        put_back_user_file(user->ledger);
        return result;
    }
    keep_backup(*user);
    return Result::done;
}

Result place_new(NewFile& out)
{
    const Result result = place_file(NewName, UserFileName);
    if (result != Result::done)
        return result;
    out->at_name = false;
    if (sync_directory(UserFileName) == Result::done)
        return Result::done;
    // The new user file may not survive a power loss: it goes, so that the
    // failure reported is the state left; a file made there since stays.
    struct stat ours = {};
    ours.st_dev = static_cast<dev_t>(out->device);
    ours.st_ino = static_cast<ino_t>(out->inode);
    remove_if_still(UserFileName, ours, out->ledger);
    return Result::failed;
}

Result create_empty(const char* name)
{
    Descriptor fd;
    Result result = open_new(nullptr, name, nullptr, O_WRONLY, fd);
    if (result != Result::done)
        return result;
    result = fsync(fd.fd) == 0 ? Result::done : result_of(errno);
    const Result closed = close_written(fd.release());
    return result == Result::done ? closed : result;
}

// Whether the file's times can tell that it was written since they were
// read: not where they are kept in whole milliseconds or coarser (FAT,
// exFAT, small ext4 inodes), and not where its last change was so recent
// that a write in the same tick of the kernel's file time clock (10 ms at
// the most) would leave them as they were.
bool times_can_tell(std::int64_t changed_ns, std::int64_t opened_ns)
{
    constexpr std::int64_t Millisecond = 1000000;
    constexpr std::int64_t TwoTicks = 20 * Millisecond;
    return changed_ns % Millisecond != 0 && changed_ns + TwoTicks < opened_ns;
}
