// Windows: the backup is made by the command interpreter's COPY command,
// which the run then checks rather than trusts.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Open while a run holds the lock; nobody may share it, and the system
// deletes it when the run ends, however it ends.
constexpr const char* LockName = "BRINDLEX.LCK";

// Everyone else may go on reading, writing and renaming the file while the
// run holds it open: the final move over the user file needs that too.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_plain_file(DWORD attrs)
{
    return attrs != INVALID_FILE_ATTRIBUTES &&
           (attrs &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::int64_t nanoseconds(LARGE_INTEGER time)
{
    return time.QuadPart * 100;
}

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Identity, size and times of an open file.
bool describe(HANDLE file, CheckedFile& info)
{
    BY_HANDLE_FILE_INFORMATION by_handle;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(file, &by_handle) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    info.size = (std::uint64_t(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
    info.read_only = (by_handle.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    info.device = by_handle.dwVolumeSerialNumber;
    info.inode = (std::uint64_t(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    info.modified_ns = nanoseconds(basic.LastWriteTime);
    info.changed_ns = nanoseconds(basic.ChangeTime);
    info.mode = by_handle.dwFileAttributes;
    return true;
}

// A stream on fd, which it takes over: if there is none, fd is closed.
// Streams move whole chunks of records, so a stream buffer would only copy
// them once more. setvbuf cannot fail for a stream not yet used.
std::FILE* stream_of(int fd, const char* mode)
{
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        _close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

bool same_contents(std::FILE* a, std::FILE* b)
{
    static char a_buffer[1 << 16];
    static char b_buffer[1 << 16];
    for (;;) {
        std::size_t a_got = std::fread(a_buffer, 1, sizeof a_buffer, a);
        std::size_t b_got = std::fread(b_buffer, 1, sizeof b_buffer, b);
        if (a_got != b_got || std::memcmp(a_buffer, b_buffer, a_got) != 0)
            return false;
        if (a_got < sizeof a_buffer)
            break;
    }
    return !std::ferror(a) && !std::ferror(b);
}

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Windows will not delete, replace or write a read-only file, nor COPY onto a
// hidden or system one; the run's own files must lose those attributes first.
bool clear_attributes(const char* name)
{
    constexpr DWORD Blocking =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError());
    if ((attrs & Blocking) == 0)
        return true;
    const DWORD kept = attrs & ~Blocking;
    return SetFileAttributesA(name, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) != 0;
}

// Moves one of the run's own files onto another, whatever its attributes.
bool move_own_file(const char* from_name, const char* to_name)
{
    return clear_attributes(to_name) && replace_file(from_name, to_name);
}

// Writes the file's data to disk: FlushFileBuffers needs a handle that may write.
bool sync_file(const char* name)
{
    HANDLE file = CreateFileA(name, GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = FlushFileBuffers(file) != 0;
    return CloseHandle(file) != 0 && ok;
}

// Hands COPY to the command interpreter. Its own complaints ("Access
// denied.", "Disk full.") would reach the console through the standard error
// it inherits, so that goes to the null device for the rest of the run, which
// writes nothing there itself.
bool copy_by_interpreter(const char* from_name, const char* to_name)
{
    const int nul = _open("NUL", _O_WRONLY);
    if (nul < 0)
        return false;
    const bool redirected = _dup2(nul, 2) == 0;
    if (_close(nul) != 0 || !redirected)
        return false;
    // COPY asks before it replaces a file unless told not to; there is nobody
    // to answer.
    if (_putenv("COPYCMD=/Y") != 0)
        return false;
    // Only the run's own constant names go into the command line.
    const std::string command = std::string("COPY ") + from_name + " " + to_name + " > Nul";
    std::system(command.c_str()); // its result says nothing reliable; the copy is checked
    return true;
}

// Whether the interpreter's copy is the user file, byte for byte, and on
// disk; if so, backup is it, open for reading.
bool check_copy(CheckedFile& user, const char* name, CheckedFile& backup)
{
    // COPY gives the copy the user file's attributes; a read-only copy could
    // not be flushed, nor replaced by the next run's.
    if (!clear_attributes(name) || open_checked(name, backup) != Found::file)
        return false;
    const bool ok = backup.size == user.size && same_contents(user.stream, backup.stream) &&
                    std::fseek(user.stream, 0, SEEK_SET) == 0 &&
                    std::fseek(backup.stream, 0, SEEK_SET) == 0 && sync_file(name);
    if (!ok)
        (void)close_checked(backup); // the copy is refused whatever this says
    return ok;
}

} // namespace

void ignore_write_signals()
{
    // Windows reports these as errors already.
}

Lock lock_directory()
{
    // Never closed: the lock lasts as long as the process.
    HANDLE lock = CreateFileA(LockName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock != INVALID_HANDLE_VALUE)
        return Lock::held;
    return GetLastError() == ERROR_SHARING_VIOLATION ? Lock::busy : Lock::failed;
}

bool remove_file(const char* name)
{
    return clear_attributes(name) && (DeleteFileA(name) || is_missing(GetLastError()));
}

bool recover_backup(const char* backup_name, const char* scratch_name)
{
    // Only make_backup leaves a file here: the earlier backup, set aside
    // before a COPY that did not finish. The user file is as it was then.
    const DWORD attrs = GetFileAttributesA(scratch_name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError());
    if (!is_plain_file(attrs))
        return remove_file(scratch_name);
    return move_own_file(scratch_name, backup_name);
}

Found open_checked(const char* name, CheckedFile& file)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (is_missing(error))
            return Found::missing;
        return error == ERROR_ACCESS_DENIED ? Found::denied : Found::failed;
    }
    if (!is_plain_file(attrs))
        return Found::not_regular;
    // The reparse point itself, if one was put there meanwhile, never what it names.
    HANDLE handle = CreateFileA(name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (is_missing(error))
            return Found::missing;
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? Found::denied
                                                                                : Found::failed;
    }
    if (!describe(handle, file)) {
        CloseHandle(handle);
        return Found::failed;
    }
    if (!is_plain_file(file.mode)) {
        CloseHandle(handle);
        return Found::not_regular;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return Found::failed;
    }
    file.stream = stream_of(fd, "rb");
    if (file.stream == nullptr)
        return Found::failed;
    file.name = name;
    return Found::file;
}

bool make_backup(CheckedFile& user, const char* backup_name, const char* scratch_name,
                 CheckedFile& backup, bool& denied)
{
    denied = false;
    const DWORD attrs = GetFileAttributesA(backup_name);
    const bool earlier = attrs != INVALID_FILE_ATTRIBUTES;
    if (!earlier && !is_missing(GetLastError()))
        return false;
    // COPY would write into a directory of that name.
    if (earlier && !is_plain_file(attrs))
        return false;
    // COPY cuts the file it replaces before it writes: the earlier backup is
    // kept aside until the new one is proven.
    if (earlier && !move_own_file(backup_name, scratch_name))
        return false;
    if (copy_by_interpreter(user.name, backup_name) && check_copy(user, backup_name, backup)) {
        if (!earlier || remove_file(scratch_name))
            return true;
        // Left aside, the earlier backup would be put back by the next run.
        (void)close_checked(backup); // the run fails whatever this says
        return false;
    }
    // Best effort: the next run puts the earlier backup back as well.
    if (earlier)
        (void)move_own_file(scratch_name, backup_name);
    else
        (void)remove_file(backup_name);
    return false;
}

std::FILE* create_file(const char* name, const CheckedFile*, bool& denied)
{
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    denied = fd < 0 && errno == EACCES;
    std::FILE* stream = fd < 0 ? nullptr : stream_of(fd, "wb");
    if (fd >= 0 && stream == nullptr)
        DeleteFileA(name); // best effort: the next run removes it as well
    return stream;
}

bool sync_data(std::FILE* stream)
{
    return _commit(_fileno(stream)) == 0;
}

bool unchanged(const char* name, const CheckedFile* user, bool& failed)
{
    HANDLE now = CreateFileA(name, FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (now == INVALID_HANDLE_VALUE) {
        failed = !is_missing(GetLastError());
        return user == nullptr && !failed;
    }
    CheckedFile there;
    const bool described = describe(now, there);
    CloseHandle(now);
    CheckedFile held;
    if (!described || (user != nullptr && !describe(handle_of(user->stream), held))) {
        failed = true;
        return false;
    }
    return user != nullptr && there.device == user->device && there.inode == user->inode &&
           held.size == user->size && held.modified_ns == user->modified_ns &&
           held.changed_ns == user->changed_ns;
}

bool replace_file(const char* from_name, const char* to_name)
{
    return MoveFileExA(from_name, to_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool sync_directory(const char*)
{
    // A move made with MOVEFILE_WRITE_THROUGH is on disk when it returns.
    return true;
}

bool restore_file(const CheckedFile& backup, const char* name, const char* scratch_name)
{
    if (!CopyFileA(backup.name, scratch_name, TRUE))
        return false;
    if (sync_file(scratch_name) && replace_file(scratch_name, name))
        return true;
    DeleteFileA(scratch_name); // best effort: the next run removes it as well
    return false;
}
