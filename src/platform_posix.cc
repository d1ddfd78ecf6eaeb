// POSIX: the backup is made in-process, since there is no command interpreter
// with a COPY command here. It is a clone of the user file where the file
// system can clone, the user file itself (a hard link) where it cannot, and
// a copy where it has no hard links.
#include "platform.h"

#include "outcomes.h"
#include "posix/last_step.h"
#include "posix/names.h"
#include "times_rule.h"

#include <attr/libattr.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

namespace {

// What the run saw of a file when it opened it, for the later checks and
// for giving its owner and permissions on.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t opened_ns = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0; // permission and set-ID bits
    bool leased = false;    // the kernel tells of any open for writing
    bool no_clone = false;  // the file system refused to clone it: copy or link instead
};

// A regular file the run opened and checked. Every later read goes through
// stream, never through the name again.
struct CheckedFile {
    const char* name = nullptr;
    std::FILE* stream = nullptr; // binary, unbuffered, at the start of the file
    std::uint64_t size = 0;
    bool read_only = false; // no write permission bit
    // Non-zero where the file has holes: a copy may leave a hole for any run
    // of this many zero bytes that starts at a multiple of it.
    std::uint32_t hole_size = 0;
    FileIdentity identity;
};

Result remove_file(const char* name);
void remove_leftover(const char* name);
Result open_checked(const char* name, CheckedFile& file);
Result close_checked(CheckedFile& file);
Result check_lease(const CheckedFile& file);
Result nothing_at(const char* name);
Result replace_file(const char* from_name, const char* to_name);
Result sync_directory(const char* renamed_name);

constexpr mode_t PermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t DefaultMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t Private = S_IRUSR | S_IWUSR;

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

// The lock this process holds (-1 before lock_run and after its end), what
// it records, the record a killed run left in a lock taken over, and
// whether a file that either names may be left, its removal failed: the
// lock then stays with its record.
int held_lock = -1;
LeftoverRecord recorded = {};
LeftoverRecord left_record = {};
bool left_behind = false;

// Records in the lock, durably, that the file of this inode is the run's
// at one of its scratch names, before it can be left there; with
// earlier_at, the regular file there too, as the earlier backup that the
// scratch file will be exchanged with: one write for both.
Result record_leftover(Slot slot, std::uint64_t device, std::uint64_t inode,
                       const char* earlier_at = nullptr)
{
    if (held_lock < 0)
        return Result::done; // no run: nothing can be left
    LeftoverRecord next = recorded;
    std::memcpy(next.magic, RecordMagic, sizeof RecordMagic);
    next.device = device;
    next.inodes[slot] = inode;
    struct stat st;
    if (earlier_at != nullptr) {
        if (lstat(earlier_at, &st) == 0)
            next.inodes[set_aside] = S_ISREG(st.st_mode) && st.st_dev == device ? st.st_ino : 0;
        else if (errno != ENOENT)
            return result_of(errno);
    }
    if (std::memcmp(&next, &recorded, sizeof next) == 0)
        return Result::done;
    recorded = next;
    const ssize_t written = pwrite(held_lock, &recorded, sizeof recorded, 0);
    if (written < 0)
        return result_of(errno);
    if (written != ssize_t(sizeof recorded))
        return Result::failed;
    return fdatasync(held_lock) == 0 ? Result::done : result_of(errno);
}

// A stream on fd, which it takes over: if there is none, fd is closed.
// Streams move whole chunks of records, so a stream buffer would only copy
// them once more. setvbuf cannot fail for a stream not yet used.
std::FILE* stream_of(int fd, const char* mode)
{
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// A file system with no owners, modes or attributes of this kind (FAT
// through FUSE, say).
bool cannot_keep(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;
}

// Every attribute but those the system keeps for itself: ACLs are copied
// too, which libattr leaves out unless asked. Security labels are the
// system's to give a new file; a run that is not root may not copy them.
int copy_attribute(const char* name, struct error_context* context)
{
    return attr_copy_action(name, context) != ATTR_ACTION_SKIP &&
           std::strncmp(name, "security.", 9) != 0;
}

// A new file inherits the directory's default ACL; the run's files must
// have exactly the user file's, so it goes before anything is given.
Result drop_inherited_acl(int fd)
{
    if (fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || cannot_keep(errno))
        return Result::done;
    return result_of(errno);
}

// Gives fd like's owner, group, permission bits and extended attributes,
// its ACL exactly, as far as the file system keeps them. Set-ID bits wait
// for give_mode: a write clears them. Owner first, since a change of owner
// clears set-ID bits too.
Result give_like(int fd, const CheckedFile& like)
{
    const FileIdentity& id = like.identity;
    Result result = drop_inherited_acl(fd);
    if (result != Result::done)
        return result;
    // EINVAL: an owner or group the user namespace cannot name, which no
    // right can give.
    if (fchown(fd, id.owner, id.group) != 0 && !cannot_keep(errno))
        return errno == EINVAL ? Result::denied : result_of(errno);
    if (fchmod(fd, id.mode & PermissionBits) != 0 && !cannot_keep(errno))
        return result_of(errno);
    // No error context: libattr then reports nothing of its own.
    if (like.stream != nullptr &&
        attr_copy_fd(like.name, fileno(like.stream), nullptr, fd, copy_attribute, nullptr) != 0 &&
        !cannot_keep(errno))
        return result_of(errno);
    return Result::done;
}

// Gives fd like's whole mode, set-ID bits included, once nothing more is
// written to it. Setting the mode keeps the ACL's named entries: the mask
// is the group bits, as like's is.
Result give_mode(int fd, const FileIdentity& like)
{
    if ((like.mode & (S_ISUID | S_ISGID)) == 0)
        return Result::done;
    if (fchmod(fd, like.mode) != 0 && !cannot_keep(errno))
        return result_of(errno);
    return Result::done;
}

// O_EXCL refuses anything by that name, a link included, so nothing is ever
// written through one. The file starts private and then gets like's owner
// and permissions, or with no like the usual ones of a new file.
int create_new(const char* name, const CheckedFile* like, int access, Result& result)
{
    const mode_t initial = like != nullptr ? Private : DefaultMode;
    const int fd = open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, initial);
    if (fd < 0) {
        result = result_of(errno);
        return -1;
    }
    result = like != nullptr ? give_like(fd, *like) : Result::done;
    if (result == Result::done)
        return fd;
    close(fd);
    remove_leftover(name);
    return -1;
}

// A clone refused for want of a file system that shares blocks, or that can
// share these: the file is then written in full instead.
bool clone_unsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
           error == ENOSYS;
}

// What an error while writing an open file means: a full FAT through FUSE
// says EPERM, which is no matter of rights there.
Result write_result(int error)
{
    return error == EPERM ? Result::failed : result_of(error);
}

// Closes a descriptor the run wrote; an error there may be a lost write.
Result close_written(int fd)
{
    return close(fd) == 0 ? Result::done : result_of(errno);
}

bool write_all(int fd, const char* data, std::size_t size, off_t at)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        data += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// pread until size bytes are in or the file ends; the count, or -1.
ssize_t read_fully(int fd, char* into, std::size_t size, off_t at)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, into + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Each piece of a read.
constexpr std::size_t PieceSize = 1 << 20;

// From byte `at` on; a source that ends before `size` is a failure.
bool copy_by_reading(int in, int out, off_t at, off_t size)
{
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[PieceSize]);
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    while (at < size) {
        const std::size_t want = size - at < off_t(PieceSize) ? std::size_t(size - at) : PieceSize;
        const ssize_t n = read_fully(in, buffer.get(), want, at);
        if (n >= 0 && n != static_cast<ssize_t>(want))
            errno = EIO; // the source ended early
        if (n != static_cast<ssize_t>(want) ||
            !write_all(out, buffer.get(), static_cast<std::size_t>(n), at))
            return false;
        at += n;
    }
    return true;
}

// Copies exactly `size` bytes from the start of `in` to the start of `out`,
// leaving both file offsets where they were. errno says why not, EIO where
// the source ended early.
bool copy_data(int in, int out, off_t size)
{
    off_t done = 0;
#ifdef __linux__
    // The kernel copies without bringing the data into this process. Where the
    // file system cannot, its first call says so and we read instead.
    while (done < size) {
        off_t in_at = done;
        off_t out_at = done;
        const ssize_t n =
            copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0) {
            errno = EIO; // the source ended early
            return false;
        }
        if (errno == EINTR)
            continue;
        if (done == 0 &&
            (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL))
            break;
        return false;
    }
#endif
    return copy_by_reading(in, out, done, size);
}

bool times_can_tell(const FileIdentity& id)
{
    return ::times_can_tell(id.changed_ns, id.opened_ns);
}

// Whether fd still holds the bytes digest was made of.
Result same_bytes(int fd, const Digest& digest)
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

// Whether fd, the file id describes, has been written or cut since; the
// change time is left out where the run's own link changed it.
Result still_as_seen(int fd, const CheckedFile& file, bool with_change_time)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return result_of(errno);
    const bool same = static_cast<std::uint64_t>(st.st_size) == file.size &&
                      nanoseconds(st.st_mtim) == file.identity.modified_ns &&
                      (!with_change_time || nanoseconds(st.st_ctim) == file.identity.changed_ns);
    return same ? Result::done : Result::changed;
}

// Puts scratch_name in the place of name and makes that durable; on
// failure scratch_name is removed. With placed, a regular file at name is
// not replaced but exchanged to scratch_name, where the file system can,
// so that it can be put back until the run is done; placed says how it went.
// With a second name of the user file, where it cannot exchange, nothing is
// placed and a copy must be made instead (copy is set): the backup would
// stay the user file itself should the run then fail, and take its writes.
Result put_in_place(const char* scratch_name, const char* name, Placed* placed,
                    bool* copy = nullptr)
{
    struct stat st;
    bool earlier = false;
    if (placed != nullptr) {
        if (lstat(name, &st) == 0)
            earlier = S_ISREG(st.st_mode);
        else if (errno != ENOENT) {
            const Result result = result_of(errno);
            remove_leftover(scratch_name);
            return result;
        }
    }
    // Set aside, it is one of the run's files there: recorded with the
    // scratch file, unless another came since.
    if (earlier) {
        const Result result = record_leftover(set_aside, st.st_dev, st.st_ino);
        if (result != Result::done) {
            remove_leftover(scratch_name);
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
        remove_leftover(scratch_name);
        return result;
    }
    if (earlier && copy != nullptr) {
        *copy = true;
        return remove_file(scratch_name);
    }
#endif
    Result result = replace_file(scratch_name, name);
    if (result != Result::done) {
        remove_leftover(scratch_name);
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
Result clone_or_copy(const CheckedFile& file, const char* name, const char* scratch_name,
                     bool clone, bool& unsupported, Placed* placed, bool linked = false)
{
    Result result;
    const int fd = create_new(scratch_name, &file, O_WRONLY, result);
    if (fd < 0)
        return result;
    struct stat made;
    result = fstat(fd, &made) != 0 ? result_of(errno)
                                   : record_leftover(scratch, made.st_dev, made.st_ino,
                                                     placed != nullptr ? name : nullptr);
    if (result != Result::done) {
        close(fd);
        remove_leftover(scratch_name);
        return result;
    }
    const int from = fileno(file.stream);
    bool filled = false;
    if (clone) {
#ifdef __linux__
        filled = ioctl(fd, FICLONE, from) == 0;
        unsupported = !filled && clone_unsupported(errno);
#else
        unsupported = true;
#endif
    } else {
        filled = copy_data(from, fd, static_cast<off_t>(file.size));
        unsupported = false;
    }
    result = filled ? still_as_seen(from, file, !linked) : write_result(errno);
    if (result == Result::done)
        result = give_mode(fd, file.identity);
    if (result == Result::done && fsync(fd) != 0)
        result = result_of(errno);
    const Result closed = close_written(fd);
    if (result == Result::done)
        result = closed;
    if (result != Result::done || unsupported) {
        remove_leftover(scratch_name);
        return unsupported ? Result::done : result;
    }
    return put_in_place(scratch_name, name, placed);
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
Linked link_checked(const CheckedFile& file, const char* link_name, const char* scratch_name,
                    Result& result)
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
    remove_leftover(scratch_name);
    return Linked::failed;
}

// Makes name a durable copy of file as it was opened, by way of
// scratch_name: a clone where the file system can clone, else the file
// itself (not a read-only one, which stays in place and so would stay
// linked), else a copy.
Result save_as(const CheckedFile& file, const char* name, const char* scratch_name, Placed* placed)
{
    bool unsupported = file.identity.no_clone;
    Result result = Result::done;
    if (!unsupported) {
        // The new user file's clone was refused where it is refused here
        // too: a scratch file made only to learn that costs an inode.
        result = clone_or_copy(file, name, scratch_name, true, unsupported, placed);
        if (!unsupported)
            return result;
    }
    if (!file.read_only) {
        // A link makes no copy of the data: it must be on disk already.
        if (fsync(fileno(file.stream)) != 0)
            return result_of(errno);
        switch (link_checked(file, name, scratch_name, result)) {
        case Linked::yes: {
            result = still_as_seen(fileno(file.stream), file, false);
            if (result != Result::done) {
                remove_leftover(scratch_name);
                return result;
            }
            bool copy = false;
            result = put_in_place(scratch_name, name, placed, placed != nullptr ? &copy : nullptr);
            if (!copy || result != Result::done)
                return result;
            return clone_or_copy(file, name, scratch_name, false, unsupported, placed, true);
        }
        case Linked::already: // a run that failed after its link left them one file
            return sync_directory(name);
        case Linked::unsupported:
            break;
        case Linked::failed:
            return result;
        }
    }
    return clone_or_copy(file, name, scratch_name, false, unsupported, placed);
}

// done if the process is in group, as its own or a supplementary one;
// denied if not.
Result check_group(gid_t group)
{
    if (getegid() == group)
        return Result::done;
    const int count = getgroups(0, nullptr);
    if (count < 0)
        return result_of(errno);
    const std::unique_ptr<gid_t[]> groups(new (std::nothrow) gid_t[count + 1]);
    if (groups == nullptr)
        return Result::failed;
    const int got = getgroups(count + 1, groups.get());
    if (got < 0)
        return result_of(errno);
    for (int i = 0; i < got; ++i) {
        if (groups[i] == group)
            return Result::done;
    }
    return Result::denied;
}

// What the lock file takes its owner and permissions from: the first there.
constexpr const char* LockLike[] = {UserFileName, BackupName, nullptr};

// Looks at the first of the null-terminated names that is a regular file:
// done, missing where none is, or the look's failure.
Result first_regular(const char* const* names, struct stat& st)
{
    for (const char* const* name = names; *name != nullptr; ++name) {
        if (lstat(*name, &st) == 0) {
            if (S_ISREG(st.st_mode))
                return Result::done;
        } else if (errno != ENOENT) {
            return result_of(errno);
        }
    }
    return Result::missing;
}

// denied if the run could not remove or replace a file by one of the
// null-terminated names that is there (a sticky directory and another
// user's file).
Result check_replaceable(const char* const* names)
{
    struct stat dir;
    if (stat(".", &dir) != 0)
        return result_of(errno);
    // In a sticky directory only a file's owner, the directory's owner and
    // root may remove or replace a file.
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) == 0 || me == 0 || dir.st_uid == me)
        return Result::done;
    for (const char* const* name = names; *name != nullptr; ++name) {
        struct stat st;
        if (lstat(*name, &st) == 0) {
            if (st.st_uid != me)
                return Result::denied;
        } else if (errno != ENOENT) {
            return result_of(errno);
        }
    }
    return Result::done;
}

// denied unless the run can give its files the owner and group of the
// first of the null-terminated like_names that is there: it runs as root,
// or as that owner and a member of that group.
Result check_owner(const char* const* like_names)
{
    struct stat st;
    const Result found = first_regular(like_names, st);
    if (found != Result::done)
        return found == Result::missing ? Result::done : found;
    // Anyone else would hand the files to itself, or to its own group.
    const uid_t me = geteuid();
    if (me == 0)
        return Result::done;
    if (st.st_uid != me)
        return Result::denied;
    return check_group(st.st_gid);
}

// Whether what is at the lock's name could be a run's lock file: regular,
// with one name (none once a run that ended removed it), empty or the size
// of a record.
bool could_be_lock(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 &&
           (st.st_size == 0 || st.st_size == off_t(sizeof(LeftoverRecord)));
}

// Reads the record of a lock that no run holds: done with none or a run's
// record (zero bytes count as none), foreign for any other data.
Result read_record(int fd, LeftoverRecord& record)
{
    record = {};
    const ssize_t got = pread(fd, &record, sizeof record, 0);
    if (got < 0)
        return looked_at(errno);
    if (got == 0)
        return Result::done;
    if (got != ssize_t(sizeof record))
        return Result::foreign;
    if (holds_a_record(record))
        return Result::done;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != 0)
            return Result::foreign;
    }
    return Result::done;
}

// Takes the lock file name, private to the owner of the first of
// like_names that is there (else to the runner): see lock_run.
Result take_lock(const char* name, const char* const* like_names, int& held)
{
    CheckedFile like;
    struct stat st;
    const Result found = first_regular(like_names, st);
    if (found != Result::done && found != Result::missing)
        return found;
    const bool have_like = found == Result::done;
    if (have_like)
        describe(st, like);
    // Private to the user file's owner from its creation to its removal:
    // whoever may open it may hold it, and keep every run out.
    like.identity.mode = Private;
    // Without a like, the runner's own.
    if (!have_like) {
        like.identity.owner = geteuid();
        like.identity.group = getegid();
    }
    // A run that was ending may remove the name between our open and our
    // lock; then we try again. Bounded, in case someone plays with the name.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Result result = Result::done;
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Private);
        const bool created = fd >= 0;
        if (fd < 0) {
            if (errno != EEXIST)
                return result_of(errno);
            // Left by a run that ended or was killed, or held by one at work.
            struct stat seen;
            if (lstat(name, &seen) != 0) {
                if (errno == ENOENT)
                    continue;
                return result_of(errno);
            }
            // A run's lock file is empty or holds its record, with one name:
            // anything else is someone's (a second name of a stranger's
            // file), and stays.
            if (!could_be_lock(seen))
                return Result::foreign;
            fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;
                return errno == ELOOP ? Result::foreign : result_of(errno);
            }
            // Something else may have been put at the name since the look.
            if (fstat(fd, &seen) != 0) {
                result = result_of(errno);
                close(fd);
                return result;
            }
            if (!could_be_lock(seen)) {
                close(fd);
                return Result::foreign;
            }
        }
        // An open file description's lock: released when the run ends,
        // however it ends, and taken only through a descriptor that may
        // write the file. Taken first, so that a lock another run holds is
        // never touched.
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        int locked;
        while ((locked = fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            const int error = errno;
            close(fd);
            if (error == EAGAIN || error == EACCES)
                return Result::busy; // and the file is the holder's, even if we made it
            if (created)
                remove_leftover(name);
            return result_of(error);
        }
        // Held, it can be read: a killed run's record says which files it
        // left at its scratch names; any other data is no run's.
        if (!created) {
            result = read_record(fd, left_record);
            if (result != Result::done) {
                close(fd);
                return result;
            }
        }
        // Made now, or left by an earlier version or widened by a stranger:
        // private to its owner either way.
        result = give_like(fd, like);
        if (result != Result::done) {
            close(fd);
            remove_leftover(name); // ours now, whoever made it
            return result;
        }
        struct stat now;
        if (fstat(fd, &st) != 0) {
            result = result_of(errno);
            close(fd);
            remove_leftover(name); // ours now, whoever made it
            return result;
        }
        const bool looked = lstat(name, &now) == 0;
        if (looked && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            held = fd;
            return Result::done;
        }
        const int error = errno;
        if (!looked && error != ENOENT) {
            remove_leftover(name); // ours, whoever made it: we hold it
            close(fd);
            return result_of(error);
        }
        close(fd);
    }
    return Result::busy;
}

Result remove_file(const char* name)
{
    return unlink(name) == 0 || errno == ENOENT ? Result::done : result_of(errno);
}

void remove_leftover(const char* name)
{
    // Best effort: the next run removes it as well, by the lock's record.
    if (unlink(name) != 0 && errno != ENOENT)
        left_behind = true;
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
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Result::missing;
        return errno == ELOOP ? Result::not_regular : result_of(errno);
    }
    struct stat st;
    Result result = Result::done;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, 0) != 0)
        result = result_of(errno);
    else if (!S_ISREG(st.st_mode))
        result = Result::not_regular; // something else was put there meanwhile
    else if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        result = Result::changed; // another file, an application's save by rename
    if (result != Result::done) {
        close(fd);
        return result;
    }
    file.stream = stream_of(fd, "rb");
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

// An open for writing broke a lease the run holds: the kernel says so at
// once, with the descriptor (F_SETSIG). The lease is let go there, so that
// the writer waits only as long as the signal takes, not until the run's
// next look; that look then finds no lease, which it takes for the write
// it is, and the run decides as for any write. Only async-signal-safe
// calls here.
void let_writer_go(int, siginfo_t* info, void*)
{
#ifdef F_SETLEASE
    const int saved = errno;
    if (info != nullptr && info->si_fd >= 0)
        (void)fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
#else
    (void)info;
#endif
}

// Takes a read lease on fd that tells of the first open for writing at once.
int take_lease(int fd)
{
#ifdef F_SETLEASE
    if (fcntl(fd, F_SETSIG, SIGIO) != 0)
        return -1;
    return fcntl(fd, F_SETLEASE, F_RDLCK);
#else
    (void)fd;
    errno = EINVAL;
    return -1;
#endif
}

// changed if file was opened for writing since its lease was taken: the
// run must then give up at once, since that open waits for it, or was let
// go (see let_writer_go). done without a lease.
Result check_lease(const CheckedFile& file)
{
#ifdef F_GETLEASE
    if (!file.identity.leased)
        return Result::done;
    // A lease being broken reads as the type it is broken to.
    const int lease = fcntl(fileno(file.stream), F_GETLEASE);
    if (lease != F_RDLCK)
        return lease < 0 ? Result::unreadable : Result::changed;
#else
    (void)file;
#endif
    return Result::done;
}

// changed unless name is still the file that file was opened as, and no
// open for writing broke its lease.
Result still_the_file(const char* name, const CheckedFile& file)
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
Result restore_file(const char* backup_name, const char* name, const char* scratch_name)
{
    CheckedFile backup;
    Result result = open_checked(backup_name, backup);
    if (result != Result::done)
        return result;
    result = save_as(backup, name, scratch_name, nullptr);
    (void)close_checked(backup); // only read
    return result;
}

// Puts the user file as it was back from its backup: the failure that
// called for it is reported whatever becomes of this.
void put_back_user_file()
{
    (void)restore_file(BackupName, UserFileName, ScratchName);
}

} // namespace

// The platform's own state of each resource.
struct LockState {
    int fd = -1;
};
struct FileState {
    CheckedFile file;
    Placed backup = Placed::none; // how this run's backup went in place, until it is done
};
struct NewFileState {
    std::FILE* stream = nullptr;
    std::uint64_t position = 0; // where the stream stands
    std::uint64_t device = 0;   // what it is
    std::uint64_t inode = 0;
    std::uint32_t hole_size = 0;
    std::uint32_t shared_block = 0;
    FileIdentity like;
    bool at_name = false; // the file is at the new file's name
};

namespace {

// A descriptor the run only reads through, closed at its end.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            (void)close(fd); // only read
    }
};

// The run is done with the user file's backup: the earlier one goes.
void keep_backup(FileState& user)
{
    let_earlier_go(user.backup, left_behind);
}

// Removes what is at name if it is still the file st saw there.
void remove_if_still(const char* name, const struct stat& st)
{
    struct stat now;
    if (lstat(name, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        remove_leftover(name);
}

} // namespace

void LockEnd::operator()(LockState* lock) const
{
    // While it is still held, so that no run can take the name we remove.
    // Where a file it records may still be at a scratch name (its removal
    // failed), the lock stays with the record, for the next run to take
    // over and remove that file.
    if (!left_behind)
        (void)unlink(LockName);
    (void)close(lock->fd); // written only by record_leftover, which synced
    held_lock = -1;
    recorded = {};
    left_record = {};
    left_behind = false;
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
    let_new_file_go(file->at_name, left_behind);
    delete file;
}

Result prepare_process()
{
    // Reported as errors instead.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return Result::failed;
    // A lease broken: let the writer go at once (see let_writer_go).
    struct sigaction on_break = {};
    on_break.sa_sigaction = let_writer_go;
    on_break.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&on_break.sa_mask);
    return sigaction(SIGIO, &on_break, nullptr) == 0 ? Result::done : Result::failed;
}

Result check_outputs(const char* const* names)
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out;
        if (fstat(fd, &out) != 0) {
            if (errno == EBADF)
                continue; // closed: nothing to damage
            return result_of(errno);
        }
        if (!S_ISREG(out.st_mode))
            continue;
        for (const char* const* name = names; *name != nullptr; ++name) {
            struct stat st;
            if (lstat(*name, &st) != 0) {
                if (errno == ENOENT)
                    continue;
                return result_of(errno);
            }
            if (st.st_dev == out.st_dev && st.st_ino == out.st_ino)
                return Result::conflict;
        }
    }
    return Result::done;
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
    result = take_lock(LockName, LockLike, state->fd);
    if (result == Result::done) {
        held_lock = state->fd;
        lock.reset(state.release());
    }
    return result;
}

Result clear_leftovers()
{
    // What the killed run recorded, the copies and the earlier backup it
    // set aside, goes; anything else that is a regular file stays, since it
    // may hold the only copy of the user's data: at the new file's name
    // what an exchange gave back, an application's save or the old user
    // file as a writer wrote it.
    const Result result = clear_scratch_names(left_record);
    if (result != Result::done) {
        left_behind = holds_a_record(left_record); // the lock keeps it
        return result;
    }
    left_record = {};
    // Nothing it names is left: this run records its own from the start.
    struct stat st;
    if (fstat(held_lock, &st) != 0)
        return result_of(errno);
    if (st.st_size != 0 && ftruncate(held_lock, 0) != 0)
        return result_of(errno);
    return Result::done;
}

Result open_file(const char* name, File& file)
{
    std::unique_ptr<FileState> state(new (std::nothrow) FileState);
    if (state == nullptr)
        return Result::failed;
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

Result begin_backup(File& user)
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

Result finish_backup(File& user)
{
    Result result = save_as(user->file, BackupName, ScratchName, &user->backup);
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
    const Result same = still_the_file(file.name, file);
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
    return same_bytes(fd, digest);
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
    Result result;
    const int fd = create_new(NewName, &from, O_WRONLY, result);
    if (fd < 0)
        return result;
    struct stat st;
    result =
        fstat(fd, &st) == 0 ? record_leftover(new_file, st.st_dev, st.st_ino) : result_of(errno);
    if (result != Result::done) {
        close(fd);
        remove_leftover(NewName);
        return result;
    }
    state->device = st.st_dev;
    state->inode = st.st_ino;
    state->at_name = true;
    bool cloned = false;
    from.identity.no_clone = true;
#ifdef __linux__
    cloned = ioctl(fd, FICLONE, fileno(from.stream)) == 0;
    if ((!cloned && !clone_unsupported(errno)) || (cloned && fstat(fd, &st) != 0)) {
        result = result_of(errno);
        close(fd);
        remove_leftover(NewName);
        return result;
    }
    from.identity.no_clone = !cloned;
    // A file system that does not say its block size gets the usual one.
    if (cloned)
        state->shared_block = st.st_blksize > 0 ? static_cast<std::uint32_t>(st.st_blksize) : 4096;
#endif
    // A clone has the source's holes already.
    state->hole_size = cloned ? 0 : from.hole_size;
    state->like = from.identity;
    state->stream = stream_of(fd, "wb");
    if (state->stream == nullptr) {
        remove_leftover(NewName);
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
    Descriptor held_new;
    if (file.identity.leased) {
        held_new.fd = open(NewName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (held_new.fd < 0 || fstat(held_new.fd, &st) != 0)
            return result_of(errno);
        if (st.st_dev != out->device || st.st_ino != out->inode)
            return Result::failed; // no longer the run's new file
        if (take_lease(held_new.fd) != 0)
            return result_of(errno);
    }
    // The last look: an application's save by rename meanwhile must not be
    // replaced. What fails here is a look at the user file.
    Result result = still_the_file(UserFileName, file);
    if (result == Result::done)
        result = still_as_seen(fileno(file.stream), file, false);
    if (result != Result::done)
        return result == Result::failed ? Result::unreadable : result;
    LastStep step;
    step.read = seen_of(file.identity);
    step.fresh.device = out->device;
    step.fresh.inode = out->inode;
    step.read_lease = file.identity.leased ? fileno(file.stream) : -1;
    step.fresh_lease = held_new.fd;
    bool keep = false, cannot_exchange = false;
    result = exchange_and_decide(step, keep, cannot_exchange);
    out->at_name = step.fresh_at_new;
    left_behind = left_behind || step.left_behind;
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
            put_back_user_file();
        return result;
    }
    // The new user file may not survive a power loss: put back what was
    // there, so that the failure reported is the state left.
    if (sync_directory(UserFileName) != Result::done) {
        put_back_user_file();
        return Result::failed;
    }
    // An open for writing that came between the last look and the rename
    // waits on the old file, which a linked backup still names: put that
    // back as the user file, so that the write lands there.
    result = check_lease(file);
    if (result != Result::done) {
        put_back_user_file();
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
    remove_if_still(UserFileName, ours);
    return Result::failed;
}

Result create_empty(const char* name)
{
    Result result;
    const int fd = create_new(name, nullptr, O_WRONLY, result);
    if (fd < 0)
        return result;
    result = fsync(fd) == 0 ? Result::done : result_of(errno);
    const Result closed = close_written(fd);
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

// Here a leading slash begins a path.
const bool slash_switches = false;
