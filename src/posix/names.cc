// names.h on the kernel's calls.
#include "names.h"

#include "posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <climits>
#include <sys/inotify.h>
#endif

namespace {

int error_of(int result)
{
    return result == 0 ? 0 : errno;
}

// Opens name only to read it, never through a link, and never a FIFO's wait.
int open_to_read(const char* name)
{
    return open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace

int look_at(const char* name, Seen& seen)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno;
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = static_cast<std::uint64_t>(st.st_size);
    seen.regular = S_ISREG(st.st_mode);
    return 0;
}

int exchange_names(const char* a, const char* b)
{
#ifdef RENAME_EXCHANGE
    return error_of(renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
#else
    (void)a;
    (void)b;
    return ENOSYS;
#endif
}

int rename_name(const char* from, const char* to)
{
    return error_of(std::rename(from, to));
}

int remove_name(const char* name)
{
    return error_of(unlink(name));
}

int sync_names(const char* renamed)
{
    // Where the directory cannot be opened for reading, syncing the whole
    // file system through the file just renamed makes the rename durable.
    posix::Descriptor fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool whole_file_system = false;
    if (fd.fd < 0 && errno == EACCES) {
        fd.fd = open(renamed, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        whole_file_system = true;
    }
    if (fd.fd < 0)
        return errno;
#ifdef __linux__
    return error_of(whole_file_system ? syncfs(fd.fd) : fsync(fd.fd));
#else
    return whole_file_system ? ENOSYS : error_of(fsync(fd.fd));
#endif
}

int same_content(const char* name, const Seen& seen, const char* other, bool& same)
{
    same = false;
    Seen them;
    if (const int error = look_at(other, them); error != 0)
        return error == ENOENT ? 0 : error;
    if (!them.regular || them.size != seen.size)
        return 0;
    if (same_inode(them, seen)) {
        same = true; // one file, two names
        return 0;
    }
    const posix::Descriptor ours(open_to_read(name)), theirs(open_to_read(other));
    if (ours.fd < 0 || theirs.fd < 0)
        return errno;
    struct stat a, b;
    if (fstat(ours.fd, &a) != 0 || fstat(theirs.fd, &b) != 0)
        return errno;
    if (a.st_ino != seen.inode || b.st_ino != them.inode || a.st_size != b.st_size)
        return 0; // moved meanwhile: nothing is proven
    constexpr std::size_t Chunk = std::size_t(1) << 20;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[2 * Chunk]);
    if (buffer == nullptr)
        return ENOMEM;
    for (off_t at = 0; at < a.st_size;) {
        const std::size_t size =
            a.st_size - at < off_t(Chunk) ? std::size_t(a.st_size - at) : Chunk;
        const ssize_t got = posix::read_fully(ours.fd, buffer.get(), size, at);
        const ssize_t got_theirs = posix::read_fully(theirs.fd, buffer.get() + Chunk, size, at);
        if (got < 0 || got_theirs < 0)
            return errno;
        if (got != ssize_t(size) || got_theirs != ssize_t(size) ||
            std::memcmp(buffer.get(), buffer.get() + Chunk, size) != 0)
            return 0;
        at += off_t(size);
    }
    same = true;
    return 0;
}

int lease_broken(int lease, bool& broken)
{
#ifdef F_GETLEASE
    // A lease being broken reads as the type it is broken to.
    const int type = fcntl(lease, F_GETLEASE);
    if (type < 0)
        return errno;
    broken = type != F_RDLCK;
#else
    (void)lease;
    broken = false;
#endif
    return 0;
}

int opened_since(int lease, int watch, bool& opened)
{
    opened = true;
#ifdef __linux__
    if (watch < 0)
        return 0;
    // Only opens, writes and the close of a write are watched for, and the
    // run opens the file no more once watching: any event is someone's.
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    const ssize_t got = read(watch, events, sizeof events);
    if (got > 0)
        return 0;
    if (got < 0 && errno != EAGAIN)
        return errno;
#ifdef F_SETLEASE
    // No open came through; one still being made already counts as open.
    if (fcntl(lease, F_SETLEASE, F_WRLCK) != 0)
        return errno == EAGAIN ? 0 : errno;
    opened = false;
#endif
#else
    (void)lease;
    (void)watch;
#endif
    return 0;
}
