// POSIX: the backup is an in-process copy, since there is no command
// interpreter with a COPY command here.
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t DefaultMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Opens for reading only if it is a regular file. O_NONBLOCK keeps the open
// itself from waiting on a FIFO whose type we have not seen yet.
int open_regular(const char* name, struct stat* st)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// O_EXCL also refuses a symbolic link, so nothing is ever written through one.
// With `like`, the file gets exactly its permission bits; without it, the
// usual ones for a new file.
int create_new(const char* name, const struct stat* like)
{
    const mode_t initial = like != nullptr ? S_IRUSR | S_IWUSR : DefaultMode;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, initial);
    if (fd < 0)
        return -1;
    if (like != nullptr && fchmod(fd, like->st_mode & PermissionBits) != 0) {
        close(fd);
        unlink(name);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool copy_by_reading(int in, int out)
{
    static char buffer[1 << 20];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(out, buffer, static_cast<size_t>(n)))
            return false;
    }
}

bool copy_data(int in, int out)
{
#ifdef __linux__
    // The kernel copies without bringing the data into this process. Where the
    // file system cannot, it says so on the first call and we read instead.
    for (bool first = true;; first = false) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (first && (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL))
            break;
        return false;
    }
#endif
    return copy_by_reading(in, out);
}

} // namespace

FileKind file_kind(const char* name)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno == ENOENT ? FileKind::missing : FileKind::other;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return FileKind::other;
    // Decided by the mode bits alone, so that it holds for root too.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return FileKind::read_only;
    return FileKind::writable;
}

bool copy_synced(const char* from_name, const char* to_name)
{
    struct stat from;
    int in = open_regular(from_name, &from);
    if (in < 0)
        return false;
    int out = create_new(to_name, &from);
    if (out < 0) {
        close(in);
        return false;
    }
    struct stat to;
    bool ok =
        copy_data(in, out) && fstat(out, &to) == 0 && to.st_size == from.st_size && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    ok = close(in) == 0 && ok;
    if (!ok)
        unlink(to_name); // best effort: the next run removes it as well
    return ok;
}

bool make_backup(const char* user_name, const char* backup_name, const char* scratch_name)
{
    if (!copy_synced(user_name, scratch_name))
        return false;
    if (!replace_file(scratch_name, backup_name)) {
        unlink(scratch_name); // best effort: the next run removes it as well
        return false;
    }
    return sync_directory();
}

std::FILE* open_for_reading(const char* name)
{
    struct stat st;
    int fd = open_regular(name, &st);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

std::FILE* create_exclusive(const char* name, std::FILE* like)
{
    struct stat st;
    if (like != nullptr && fstat(fileno(like), &st) != 0)
        return nullptr;
    int fd = create_new(name, like != nullptr ? &st : nullptr);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        unlink(name);
    }
    return stream;
}

bool sync_and_close(std::FILE* stream)
{
    bool ok = std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    return std::fclose(stream) == 0 && ok;
}

bool replace_file(const char* from_name, const char* to_name)
{
    return rename(from_name, to_name) == 0;
}

bool sync_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}
