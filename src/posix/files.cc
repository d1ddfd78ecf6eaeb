// What the POSIX run knows of a file it opened: how it looks at a name and
// opens it without following a link, what it saw (FileIdentity), and the
// checks that the file is still that file, unwritten, by its name, times
// and bytes; the meaning of an error to the run.
#include "posix.h"

#include <ctime>
#include <memory>
#include <new>

namespace posix {

bool denied_error(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// What an error from a call on a name or a descriptor means to the run.
Result result_of(int error)
{
    return denied_error(error) ? Result::denied : Result::failed;
}

// The same for a read of, or a look at, a file the run opened.
Result looked_at(int error)
{
    return denied_error(error) ? Result::denied : Result::unreadable;
}

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void describe(const struct stat& st, CheckedFile& file)
{
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    const bool sparse = static_cast<std::uint64_t>(st.st_blocks) * 512 < file.size;
    file.hole_size = sparse ? static_cast<std::uint32_t>(st.st_blksize) : 0;
    FileIdentity& id = file.identity;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.modified_ns = nanoseconds(st.st_mtim);
    id.changed_ns = nanoseconds(st.st_ctim);
    id.owner = st.st_uid;
    id.group = st.st_gid;
    id.mode = st.st_mode & (PermissionBits | S_ISUID | S_ISGID);
    timespec now{};
    // Without the clock every change counts as recent, which costs a reread.
    id.opened_ns = clock_gettime(CLOCK_REALTIME, &now) == 0 ? nanoseconds(now) : 0;
}

// File systems whose files other machines may write, or whose kernel
// leases only this machine's opens break: FUSE (any network file system in
// user space among them), NFS, SMB, 9P, Ceph, AFS.
bool shared_over_network(const struct statfs& where)
{
    constexpr unsigned long Fuse = 0x65735546, Nfs = 0x6969, Smb = 0x517B, Cifs = 0xFF534D42,
                            Smb2 = 0xFE534D42, NineP = 0x01021997, Ceph = 0x00C36400,
                            Afs = 0x6B414653;
    const auto type = static_cast<unsigned long>(where.f_type);
    for (unsigned long network : {Fuse, Nfs, Smb, Cifs, Smb2, NineP, Ceph, Afs}) {
        if (type == network)
            return true;
    }
    return false;
}

bool same_file(const struct stat& st, const FileIdentity& id)
{
    return st.st_dev == id.device && st.st_ino == id.inode;
}

Seen seen_of(const FileIdentity& id)
{
    Seen seen;
    seen.device = id.device;
    seen.inode = id.inode;
    seen.regular = true;
    return seen;
}

bool times_can_tell(const FileIdentity& id)
{
    return ::times_can_tell(id.changed_ns, id.opened_ns);
}

// Whether a file was written since it was read, by what each check looks
// at: name_is_still (the name, and the lease), times_unchanged (the size
// and times), bytes_unchanged (every byte); platform.h's unchanged takes
// them together.

// Whether fd still holds the bytes digest was made of.
Result bytes_unchanged(int fd, const Digest& digest)
{
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[PieceSize]);
    if (buffer == nullptr)
        return Result::failed;
    Digest again;
    for (std::uint64_t at = 0; at < digest.length;) {
        const std::uint64_t left = digest.length - at;
        const std::size_t want = left < PieceSize ? std::size_t(left) : PieceSize;
        const ssize_t n = read_fully(fd, buffer.get(), want, static_cast<off_t>(at));
        if (n < 0)
            return result_of(errno);
        if (n != static_cast<ssize_t>(want))
            return Result::changed;
        add_to_digest(again, buffer.get(), want);
        at += want;
    }
    return again == digest ? Result::done : Result::changed;
}

// Whether fd, the file `file` describes, still has its size and times:
// unwritten and uncut. The change time is left out where the run's own
// link changed it.
Result times_unchanged(int fd, const CheckedFile& file, bool with_change_time)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return result_of(errno);
    const bool same = static_cast<std::uint64_t>(st.st_size) == file.size &&
                      nanoseconds(st.st_mtim) == file.identity.modified_ns &&
                      (!with_change_time || nanoseconds(st.st_ctim) == file.identity.changed_ns);
    return same ? Result::done : Result::changed;
}

Result remove_file(const char* name)
{
    return unlink(name) == 0 || errno == ENOENT ? Result::done : result_of(errno);
}

void remove_leftover(const char* name, Ledger* ledger)
{
    // Best effort: the next run removes it as well, by the lock's record.
    if (unlink(name) != 0 && errno != ENOENT && ledger != nullptr)
        ledger->left_behind = true;
}

// The name is looked at before it is opened, so that no FIFO or device is
// ever opened; the descriptor is then checked to be what was looked at.
Result open_checked(const char* name, CheckedFile& file)
{
    struct stat seen;
    if (lstat(name, &seen) != 0)
        return errno == ENOENT ? Result::missing : result_of(errno);
    if (!S_ISREG(seen.st_mode))
        return Result::not_regular;
    Descriptor fd(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return Result::missing;
        return errno == ELOOP ? Result::not_regular : result_of(errno);
    }
    struct stat st;
    Result result = Result::done;
    if (fstat(fd.fd, &st) != 0 || fcntl(fd.fd, F_SETFL, 0) != 0)
        result = result_of(errno);
    else if (!S_ISREG(st.st_mode))
        result = Result::not_regular; // something else was put there meanwhile
    else if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        result = Result::changed; // another file, an application's save by rename
    if (result != Result::done)
        return result;
    file.stream = stream_of(fd.release(), "rb");
    if (file.stream == nullptr)
        return Result::failed;
    file.name = name;
    describe(st, file);
    return Result::done;
}

Result close_checked(CheckedFile& file)
{
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    if (stream == nullptr)
        return Result::done; // closed already
    return std::fclose(stream) == 0 ? Result::done : Result::unreadable;
}

// changed unless name is still the file that file was opened as, and no
// open for writing broke its lease.
Result name_is_still(const char* name, const CheckedFile& file)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno == ENOENT ? Result::changed : result_of(errno);
    if (!same_file(st, file.identity))
        return Result::changed;
    return check_lease(file);
}

Result nothing_at(const char* name)
{
    struct stat st;
    if (lstat(name, &st) == 0)
        return Result::changed;
    return errno == ENOENT ? Result::done : result_of(errno);
}

} // namespace posix
