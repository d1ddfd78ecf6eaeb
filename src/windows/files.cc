// The user file and the backup as the Windows run reads them, each through
// the one handle it opened and checked; the last check that the user file
// is unchanged, by its identity, times and bytes; and the new user file,
// written whole through a stream with the user file's hidden and system
// attributes, then moved into place through a handle of its own.
#include "internal.h"

#include "outcomes.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <new>
#include <utility>

void FileEnd::operator()(FileState* file) const
{
    (void)abandon_backup(*file); // where it stays aside, the next run puts it back
    delete file;                 // closes it: it was only read
}

void NewFileEnd::operator()(NewFileState* file) const
{
    (void)file->stream.close(); // first, so that the file can go: it was given up on
    if (!file->placed)
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
    delete file;
}

Result open_file(const char* name, const RunLock& lock, File& file)
{
    std::unique_ptr<FileState> state(new (std::nothrow) FileState);
    if (state == nullptr)
        return Result::failed;
    // Outside a run (a dry run, which holds no lock), the backup is what the
    // run would find there: an earlier backup an interrupted run set aside,
    // which it puts back first.
    const bool in_a_run = lock != nullptr;
    const bool set_aside = !in_a_run && std::strcmp(name, BackupName) == 0 && set_aside_left_over();
    Result result = open_checked(set_aside ? ScratchName : name, state->file);
    // A run would make the file there (the user file) or read one (the
    // backup) through a link that names nothing; a dry run makes nothing.
    if (result == Result::missing && in_a_run) {
        const Result free = nothing_hidden_at(name);
        result = free == Result::done ? result : free;
    }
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
    // No writer can come between: see begin_backup.
    return std::fread(into, 1, size, file->file.stream.get()) == size ? Result::done
                                                                      : Result::unreadable;
}

Result close_file(File& file)
{
    const Result result = close_checked(file->file);
    file.reset();
    return result == Result::done ? result : Result::unreadable;
}

Result unchanged(File& user, const Digest& digest)
{
    const FileState& state = *user;
    const CheckedFile& file = state.file;
    // A handle of its own: a file system that returned other bytes through
    // the run's handle (FAT through FUSE has) need not do so through it.
    const Handle now(CreateFileA(file.name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr)); // only read
    if (!now.is_open())
        return is_missing(GetLastError()) ? Result::changed : last_error();
    CheckedFile there;
    CheckedFile held;
    Result result = Result::done;
    if (!describe(now.get(), there) || !describe(handle_of(file.stream), held))
        result = last_error();
    else if (there.identity.device != file.identity.device ||
             there.identity.inode != file.identity.inode || held.size != file.size ||
             held.identity.modified_ns != file.identity.modified_ns ||
             held.identity.changed_ns != file.identity.changed_ns)
        result = Result::changed;
    // Times can miss a write (FAT keeps two seconds, NTFS may update them
    // late), and the bytes are cheap to read once more.
    Digest whole;
    Digest first;
    if (result == Result::done)
        result = digests_of(now.get(), file.size, digest.length, whole, first);
    if (result != Result::done)
        return result;
    if (!(whole == state.copied))
        return Result::changed; // written since it was compared with its backup
    // The user file is as it was backed up, but what the new file was made
    // from is not what it holds.
    return first == digest ? Result::done : Result::failed;
}

bool needs_digest(const File&)
{
    return true; // times can miss a write here: the check always compares the bytes
}

Result create_new(File& like, NewFile& out)
{
    std::unique_ptr<NewFileState> state(new (std::nothrow) NewFileState);
    if (state == nullptr)
        return Result::failed;
    // Read-only never applies, since a read-only user file is not rewritten.
    const DWORD kept = like->file.identity.mode & TakenOver;
    Handle handle(CreateFileA(NewName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, as_given(kept), nullptr));
    if (!handle.is_open())
        return last_error();
    Seen seen;
    if (!look(handle.get(), seen)) {
        const Result result = last_error();
        (void)handle.close();           // nothing was written through it
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
        return result;
    }
    state->index = seen.index;
    state->stream = stream_of(std::move(handle), _O_WRONLY, "wb");
    if (!state->stream.is_open()) {
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
        return Result::failed;
    }
    out.reset(state.release());
    return Result::done;
}

std::uint32_t shared_block_size(const NewFile&)
{
    return 0; // the new file is always written whole here
}

Result write_new(NewFile& out, std::uint64_t at, const void* bytes, std::size_t size)
{
    NewFileState& file = *out;
    if (at < file.position ||
        (at != file.position &&
         _fseeki64(file.stream.get(), static_cast<__int64>(at), SEEK_SET) != 0))
        return Result::failed;
    file.position = at;
    if (std::fwrite(bytes, 1, size, file.stream.get()) != size)
        return Result::failed;
    file.position += size;
    return Result::done;
}

Result finish_new(NewFile& out, std::uint64_t size)
{
    NewFileState& file = *out;
    Stream stream = std::move(file.stream);
    Result result = std::fflush(stream.get()) == 0 ? Result::done : Result::failed;
    // Every byte was written, so this only ever confirms the size.
    if (result == Result::done && file.position != size &&
        _chsize_s(_fileno(stream.get()), static_cast<__int64>(size)) != 0)
        result = Result::failed;
    if (result == Result::done && !FlushFileBuffers(handle_of(stream)))
        result = last_error();
    const bool closed = stream.close();
    return result == Result::done && !closed ? Result::failed : result;
}

namespace {

// Moves the new file, seen to be the one the run wrote, to the user file's
// name through a handle of its own; replace says whether a file there may
// be replaced.
Result move_new(NewFileState& out, bool replace)
{
    Handle file; // only renamed through
    Seen seen;
    Result result = open_here(NewName, DELETE, ShareAll, file, seen);
    if (result == Result::done && seen.index != out.index)
        result = Result::failed; // not the file the run wrote
    if (result == Result::done) {
        result = rename_held(file.get(), UserFileName, replace);
        const DWORD error = GetLastError();
        if (result == Result::failed && !replace &&
            (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            result = Result::changed; // something is there now, which stays
    }
    if (result == Result::done) {
        out.placed = true;
        // The rename is made, whatever the flush says: MoveFileEx's
        // write-through commits it the same way, and does not report this.
        (void)FlushFileBuffers(file.get());
    }
    return result;
}

} // namespace

Result replace_user(NewFile& out, File& user)
{
    // unchanged looked at the name just now, and a file held open without
    // delete sharing cannot be renamed over; nor can the run's own handle
    // stay open for the move.
    if (close_checked(user->file) != Result::done)
        return Result::unreadable;
    const Result result = move_new(*out, true);
    if (result == Result::done)
        return result;
    // Should the move have taken the user file and not put the new one in
    // its place, the backup puts it back.
    if (nothing_at(UserFileName) == Result::done)
        (void)restore_file(BackupName, UserFileName, ScratchName); // the failure is reported anyway
    return result;
}

Result place_new(NewFile& out)
{
    return move_new(*out, false);
}

Result create_empty(const char* name)
{
    Handle handle(CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.is_open())
        return last_error();
    const Result result = FlushFileBuffers(handle.get()) ? Result::done : last_error();
    if (!handle.close())
        return result == Result::done ? last_error() : result;
    return result;
}
