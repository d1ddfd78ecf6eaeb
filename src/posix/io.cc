// Raw I/O of the POSIX run: unbuffered streams on descriptors, whole writes
// and reads at an offset, and the copy of a file by the kernel or by reading.
#include "posix.h"

#include <sys/ioctl.h>

namespace posix {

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

} // namespace posix
