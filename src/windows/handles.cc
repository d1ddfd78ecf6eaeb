// The calls the Windows platform makes on one file, by a handle or by a
// name it has just seen to be that file: what their errors mean to the run
// (result_of), a file's identity and attributes as a handle shows them,
// attributes given and put back, renames and deletions through a handle,
// streams on a handle, the reads that compare and digest bytes, and the
// durable moves of whole files. Which file a name is, names_here.cc
// decides.
#include "internal.h"

#include "outcomes.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <new>

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What an error from a call on a name or a handle means to the run.
Result result_of(DWORD error)
{
    if (is_missing(error))
        return Result::missing;
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return Result::denied;
    case ERROR_SHARING_VIOLATION: // another program has the file open
    case ERROR_LOCK_VIOLATION:
        return Result::busy;
    default:
        return Result::failed;
    }
}

Result last_error()
{
    return result_of(GetLastError());
}

bool is_plain_file(DWORD attrs)
{
    return attrs != INVALID_FILE_ATTRIBUTES &&
           (attrs &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Attributes as SetFileAttributes takes them: none at all is "normal".
DWORD as_given(DWORD attrs)
{
    return attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL;
}

namespace {

std::int64_t nanoseconds(LARGE_INTEGER time)
{
    return time.QuadPart * 100;
}

} // namespace

HANDLE handle_of(const Stream& stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.get())));
}

// Identity, size, times and attributes of an open file.
bool describe(HANDLE file, CheckedFile& info)
{
    BY_HANDLE_FILE_INFORMATION by_handle;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(file, &by_handle) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    info.size = (std::uint64_t(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
    info.read_only = (by_handle.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    FileIdentity& id = info.identity;
    id.device = by_handle.dwVolumeSerialNumber;
    id.inode = (std::uint64_t(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    id.modified_ns = nanoseconds(basic.LastWriteTime);
    id.changed_ns = nanoseconds(basic.ChangeTime);
    id.mode = by_handle.dwFileAttributes;
    return true;
}

// Volume, index, size and attributes of what handle is open on.
bool look(HANDLE handle, Seen& seen)
{
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!GetFileInformationByHandle(handle, &by_handle))
        return false;
    seen.volume = by_handle.dwVolumeSerialNumber;
    seen.index = (std::uint64_t(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    seen.size = (std::uint64_t(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
    seen.attributes = by_handle.dwFileAttributes;
    seen.links = by_handle.nNumberOfLinks;
    return true;
}

namespace {

// Owns a C runtime descriptor, and the handle under it, until a stream
// takes it over; closed at its end.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            (void)_close(fd_); // nothing was written through it
    }

    int get() const
    {
        return fd_;
    }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

} // namespace

// A stream on handle, which it takes over: if there is none, handle is
// closed, with nothing written through it. Streams move whole chunks of
// records, so a stream buffer would only copy them once more. setvbuf
// cannot fail for a stream not yet used.
Stream stream_of(Handle handle, int flags, const char* mode)
{
    Descriptor fd(_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY));
    if (fd.get() < 0)
        return Stream();
    (void)handle.release(); // the descriptor's now
    Stream stream(_fdopen(fd.get(), mode));
    if (!stream.is_open())
        return stream;
    (void)fd.release(); // the stream's now
    (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    return stream;
}

namespace {

// Each piece of a read.
constexpr std::size_t PieceSize = 1 << 16;

} // namespace

// Whether a and b, read from where they stand to their ends, hold the same
// bytes; digest gets those of a.
bool same_contents(std::FILE* a, std::FILE* b, Digest& digest)
{
    const std::unique_ptr<char[]> buffers(new (std::nothrow) char[2 * PieceSize]);
    if (buffers == nullptr)
        return false;
    char* const a_buffer = buffers.get();
    char* const b_buffer = a_buffer + PieceSize;
    for (;;) {
        const std::size_t a_got = std::fread(a_buffer, 1, PieceSize, a);
        const std::size_t b_got = std::fread(b_buffer, 1, PieceSize, b);
        if (a_got != b_got || std::memcmp(a_buffer, b_buffer, a_got) != 0)
            return false;
        add_to_digest(digest, a_buffer, a_got);
        if (a_got < PieceSize)
            break;
    }
    return !std::ferror(a) && !std::ferror(b);
}

// Digests of the size bytes of the file that handle is open on, whole and
// of its first `first_length` bytes.
Result digests_of(HANDLE file, std::uint64_t size, std::uint64_t first_length, Digest& whole,
                  Digest& first)
{
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[PieceSize]);
    if (piece == nullptr)
        return Result::failed;
    char* const buffer = piece.get();
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t left = size - at;
        const DWORD want = left < PieceSize ? DWORD(left) : DWORD(PieceSize);
        OVERLAPPED from = {};
        from.Offset = DWORD(at);
        from.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        if (!ReadFile(file, buffer, want, &got, &from) && GetLastError() != ERROR_HANDLE_EOF)
            return last_error();
        if (got != want)
            return Result::changed; // shorter now
        add_to_digest(whole, buffer, got);
        if (at < first_length) {
            const std::uint64_t wanted = first_length - at;
            add_to_digest(first, buffer, wanted < got ? std::size_t(wanted) : got);
        }
        at += got;
    }
    return Result::done;
}

// Clears what would stop the run replacing or removing one of its own files,
// by a name it has just seen to be that file.
Result clear_attributes(const char* name)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError()) ? Result::done : last_error();
    if ((attrs & Blocking) == 0)
        return Result::done;
    if (!SetFileAttributesA(name, as_given(attrs & ~Blocking)))
        return last_error();
    return Result::done;
}

// Gives the file held open (with FILE_WRITE_ATTRIBUTES) these attributes,
// its times as they are.
// Read-only goes on last: Wine keeps hidden and system where a read-only
// file would not let it change them.
Result set_held_attributes(HANDLE held, DWORD attrs)
{
    FILE_BASIC_INFO basic = {};
    for (DWORD step : {attrs & ~FILE_ATTRIBUTE_READONLY, attrs}) {
        basic.FileAttributes = as_given(step);
        if (!SetFileInformationByHandle(held, FileBasicInfo, &basic, sizeof basic))
            return last_error();
    }
    return Result::done;
}

// The same for a file by its name.
Result give_attributes(const char* name, DWORD attrs)
{
    for (DWORD step : {attrs & ~FILE_ATTRIBUTE_READONLY, attrs}) {
        if (!SetFileAttributesA(name, as_given(step)))
            return last_error();
    }
    return Result::done;
}

// Renames the file that held is open on, through it: the handle then goes on
// naming the file, and a deletion through it removes the new name.
Result rename_held(HANDLE held, const char* to_name, bool replace)
{
    // The run's own names are short and plain: a simple name stays in the
    // same directory.
    const std::size_t length = std::strlen(to_name);
    const std::size_t size = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
    alignas(
        FILE_RENAME_INFO) char buffer[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(wchar_t)] = {};
    if (length >= MAX_PATH)
        return Result::failed;
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(length * sizeof(wchar_t));
    for (std::size_t i = 0; i < length; ++i)
        info->FileName[i] = static_cast<unsigned char>(to_name[i]);
    if (!SetFileInformationByHandle(held, FileRenameInfo, info, DWORD(size)))
        return last_error();
    return Result::done;
}

// Marks the file held (with DELETE) for deletion when its last handle closes.
Result delete_held(HANDLE held)
{
    FILE_DISPOSITION_INFO deleted = {TRUE};
    if (!SetFileInformationByHandle(held, FileDispositionInfo, &deleted, sizeof deleted))
        return last_error();
    return Result::done;
}

// Writes the file's data to disk: FlushFileBuffers needs a handle that may write.
Result sync_file(const char* name)
{
    Handle file(CreateFileA(name, GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.is_open())
        return last_error();
    const Result result = FlushFileBuffers(file.get()) ? Result::done : last_error();
    if (!file.close())
        return result == Result::done ? last_error() : result;
    return result;
}

// Puts from_name in the place of to_name, durably.
Result replace_file(const char* from_name, const char* to_name)
{
    if (!MoveFileExA(from_name, to_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return Result::done;
}

// Puts the file at backup_name back as name by way of scratch_name, durably.
Result restore_file(const char* backup_name, const char* name, const char* scratch_name)
{
    if (!CopyFileA(backup_name, scratch_name, TRUE))
        return last_error();
    Result result = sync_file(scratch_name);
    if (result == Result::done)
        result = replace_file(scratch_name, name);
    if (result != Result::done)
        (void)DeleteFileA(scratch_name); // best effort: the next run removes it as well
    return result;
}
