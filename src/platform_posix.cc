// POSIX: the backup is made in-process, since there is no command interpreter
// with a COPY command here.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t DefaultMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The current directory, held open for the lock and for syncing; -1 where it
// may be entered but not read.
int directory = -1;

bool denied_error(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void take_stat(const struct stat& st, CheckedFile& file)
{
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified_ns = nanoseconds(st.st_mtim);
    file.changed_ns = nanoseconds(st.st_ctim);
    file.owner = st.st_uid;
    file.group = st.st_gid;
    file.mode = st.st_mode & PermissionBits;
}

bool same_file(const struct stat& st, const CheckedFile& file)
{
    return st.st_dev == file.device && st.st_ino == file.inode;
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

// A file system with no owners or modes of this kind (FAT through FUSE, say).
bool cannot_keep(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;
}

// As much of like's owner and group as the run may give and the file system
// keep: a run that is not root may give the group alone, if it is in it.
bool give_owner(int fd, const CheckedFile& like)
{
    if (fchown(fd, like.owner, like.group) == 0 || cannot_keep(errno))
        return true;
    if (errno != EPERM)
        return false;
    return fchown(fd, static_cast<uid_t>(-1), like.group) == 0 || errno == EPERM ||
           cannot_keep(errno);
}

// Where the mode cannot be given, the file keeps its private one.
bool give_mode(int fd, const CheckedFile& like)
{
    return fchmod(fd, like.mode) == 0 || errno == EPERM || cannot_keep(errno);
}

// O_EXCL refuses anything by that name, a link included, so nothing is ever
// written through one. The file starts private and then gets like's owner,
// group and permission bits, owner first, since a change of owner may clear
// mode bits.
int create_new(const char* name, const CheckedFile* like, int access, bool& denied)
{
    const mode_t initial = like != nullptr ? S_IRUSR | S_IWUSR : DefaultMode;
    int fd = open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, initial);
    if (fd < 0) {
        denied = denied_error(errno);
        return -1;
    }
    if (like == nullptr || (give_owner(fd, *like) && give_mode(fd, *like)))
        return fd;
    denied = false;
    close(fd);
    unlink(name); // best effort: the next run removes it as well
    return -1;
}

bool write_all(int fd, const char* data, std::size_t size, off_t at)
{
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// From byte `at` on; a source that ends before `size` is a failure.
bool copy_by_reading(int in, int out, off_t at, off_t size)
{
    static char buffer[1 << 20];
    while (at < size) {
        const std::size_t want =
            size - at < off_t(sizeof buffer) ? std::size_t(size - at) : sizeof buffer;
        ssize_t n = pread(in, buffer, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (!write_all(out, buffer, static_cast<std::size_t>(n), at))
            return false;
        at += n;
    }
    return true;
}

// Copies exactly `size` bytes from the start of `in` to the start of `out`,
// leaving both file offsets where they were.
bool copy_data(int in, int out, off_t size)
{
    off_t done = 0;
#ifdef __linux__
    // The kernel copies without bringing the data into this process. Where the
    // file system cannot, its first call says so and we read instead.
    while (done < size) {
        off_t in_at = done;
        off_t out_at = done;
        ssize_t n =
            copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0)
            return false; // the source ended early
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

// Copies source into a new file scratch_name, synced, like source. Returns
// its descriptor, open for reading and writing, or -1.
int synced_copy(const CheckedFile& source, const char* scratch_name, bool& denied)
{
    int fd = create_new(scratch_name, &source, O_RDWR, denied);
    if (fd < 0)
        return -1;
    if (copy_data(fileno(source.stream), fd, static_cast<off_t>(source.size)) && fsync(fd) == 0)
        return fd;
    close(fd);
    unlink(scratch_name); // best effort: the next run removes it as well
    return -1;
}

// Puts scratch_name in the place of name and makes that durable.
bool put_in_place(const char* scratch_name, const char* name)
{
    if (rename(scratch_name, name) != 0) {
        unlink(scratch_name); // best effort: the next run removes it as well
        return false;
    }
    return sync_directory(name);
}

enum class Linked {
    yes,         // scratch_name is now a second name of the file
    already,     // the name it was to be linked as is one already
    unsupported, // no hard link can be made here: copy instead
    failed,
};

// Gives the file that `file` was checked to be a second name, scratch_name,
// on its way to become link_name. A name that no longer is the checked file
// is not linked: the copy then goes through the checked descriptor.
Linked link_checked(const CheckedFile& file, const char* link_name, const char* scratch_name,
                    bool& denied)
{
    struct stat st;
    if (lstat(link_name, &st) == 0) {
        if (same_file(st, file))
            return Linked::already;
    } else if (errno != ENOENT) {
        return Linked::failed;
    }
    if (link(file.name, scratch_name) != 0) {
        // File systems without hard links, or a file too linked already.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK ||
            errno == ENOSYS)
            return Linked::unsupported;
        denied = denied_error(errno);
        return Linked::failed;
    }
    const bool looked = lstat(scratch_name, &st) == 0;
    if (looked && same_file(st, file))
        return Linked::yes;
    unlink(scratch_name); // best effort: the next run removes it as well
    return looked ? Linked::unsupported : Linked::failed;
}

// Makes backup a stream that reads fd, the backup as st describes it; fd is
// the stream's from then on, or closed.
bool read_backup(int fd, const struct stat& st, const char* backup_name, CheckedFile& backup)
{
    backup.stream = stream_of(fd, "rb");
    if (backup.stream == nullptr)
        return false;
    backup.name = backup_name;
    take_stat(st, backup);
    return true;
}

// The backup is the user file itself: read it through a descriptor of its own.
bool share_backup(CheckedFile& user, const char* backup_name, CheckedFile& backup)
{
    // The link changed the file's change time; this is the state to keep.
    struct stat st;
    if (fstat(fileno(user.stream), &st) != 0)
        return false;
    take_stat(st, user);
    int fd = dup(fileno(user.stream));
    return fd >= 0 && read_backup(fd, st, backup_name, backup);
}

// The backup as a separate copy, where it cannot be the user file itself.
bool copy_backup(const CheckedFile& user, const char* backup_name, const char* scratch_name,
                 CheckedFile& backup, bool& denied)
{
    int fd = synced_copy(user, scratch_name, denied);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        unlink(scratch_name); // best effort: the next run removes it as well
        return false;
    }
    if (!put_in_place(scratch_name, backup_name)) {
        close(fd);
        return false;
    }
    return read_backup(fd, st, backup_name, backup);
}

} // namespace

void ignore_write_signals()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

Lock lock_directory()
{
    directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return denied_error(errno) ? Lock::unavailable : Lock::failed;
    // Held by the open directory until the process ends, however it ends.
    while (flock(directory, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Lock::busy;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
            return Lock::unavailable;
        return Lock::failed;
    }
    return Lock::held;
}

bool remove_file(const char* name)
{
    return unlink(name) == 0 || errno == ENOENT;
}

bool recover_backup(const char*, const char* scratch_name)
{
    // The earlier backup is never moved: what is here is a link to the user
    // file or a copy of it, not yet the backup.
    return remove_file(scratch_name);
}

// The name is looked at before it is opened, so that no FIFO or device is
// ever opened; the descriptor is then checked to be what was looked at.
Found open_checked(const char* name, CheckedFile& file)
{
    struct stat seen;
    if (lstat(name, &seen) != 0) {
        if (errno == ENOENT)
            return Found::missing;
        return denied_error(errno) ? Found::denied : Found::failed;
    }
    if (!S_ISREG(seen.st_mode))
        return Found::not_regular;
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Found::missing;
        if (errno == ELOOP)
            return Found::not_regular;
        return denied_error(errno) ? Found::denied : Found::failed;
    }
    struct stat st;
    Found found = Found::file;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, 0) != 0)
        found = Found::failed;
    else if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        found = Found::not_regular; // something else was put there meanwhile
    if (found != Found::file) {
        close(fd);
        return found;
    }
    file.stream = stream_of(fd, "rb");
    if (file.stream == nullptr)
        return Found::failed;
    file.name = name;
    take_stat(st, file);
    return found;
}

bool make_backup(CheckedFile& user, const char* backup_name, const char* scratch_name,
                 CheckedFile& backup, bool& denied)
{
    // The user file itself becomes the backup: once synced its data is on
    // disk already, and it keeps its owner, mode, times and attributes. Not
    // a read-only one, which stays in place and so would stay linked.
    if (user.read_only)
        return copy_backup(user, backup_name, scratch_name, backup, denied);
    if (fsync(fileno(user.stream)) != 0)
        return false;
    switch (link_checked(user, backup_name, scratch_name, denied)) {
    case Linked::yes:
        break;
    case Linked::already: // a run that failed after its link left them one file
        if (!sync_directory(backup_name))
            return false;
        return share_backup(user, backup_name, backup);
    case Linked::unsupported:
        return copy_backup(user, backup_name, scratch_name, backup, denied);
    case Linked::failed:
        return false;
    }
    if (!put_in_place(scratch_name, backup_name))
        return false;
    return share_backup(user, backup_name, backup);
}

std::FILE* create_file(const char* name, const CheckedFile* like, bool& denied)
{
    const int fd = create_new(name, like, O_WRONLY, denied);
    std::FILE* stream = fd < 0 ? nullptr : stream_of(fd, "wb");
    if (fd >= 0 && stream == nullptr) {
        denied = false;
        unlink(name); // best effort: the next run removes it as well
    }
    return stream;
}

bool sync_data(std::FILE* stream)
{
    return fsync(fileno(stream)) == 0;
}

bool unchanged(const char* name, const CheckedFile* user, bool& failed)
{
    struct stat now;
    if (lstat(name, &now) != 0) {
        failed = errno != ENOENT;
        return user == nullptr && !failed;
    }
    if (user == nullptr || !same_file(now, *user))
        return false;
    // The name is the same file; now whether it was written through it.
    struct stat st;
    if (fstat(fileno(user->stream), &st) != 0) {
        failed = true;
        return false;
    }
    return static_cast<std::uint64_t>(st.st_size) == user->size &&
           nanoseconds(st.st_mtim) == user->modified_ns &&
           nanoseconds(st.st_ctim) == user->changed_ns;
}

bool replace_file(const char* from_name, const char* to_name)
{
    return rename(from_name, to_name) == 0;
}

// Where the directory cannot be opened for reading, syncing the whole file
// system through the file just renamed makes the rename durable too.
bool sync_directory(const char* renamed_name)
{
    if (directory >= 0)
        return fsync(directory) == 0;
#ifdef __linux__
    int fd = open(renamed_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = syncfs(fd) == 0;
    return close(fd) == 0 && ok;
#else
    (void)renamed_name;
    return false;
#endif
}

bool restore_file(const CheckedFile& backup, const char* name, const char* scratch_name)
{
    bool denied = false;
    switch (link_checked(backup, name, scratch_name, denied)) {
    case Linked::yes:
        return put_in_place(scratch_name, name);
    case Linked::already:
        return sync_directory(name);
    case Linked::unsupported:
        break;
    case Linked::failed:
        return false;
    }
    CheckedFile again;
    if (open_checked(backup.name, again) != Found::file)
        return false;
    bool ok = again.device == backup.device && again.inode == backup.inode &&
              again.size == backup.size && again.modified_ns == backup.modified_ns;
    int fd = ok ? synced_copy(again, scratch_name, denied) : -1;
    (void)close_checked(again); // only read, and the copy is already checked
    if (fd < 0)
        return false;
    if (close(fd) != 0) {
        unlink(scratch_name); // best effort: the next run removes it as well
        return false;
    }
    return put_in_place(scratch_name, name);
}
