// Windows: the backup is made by the command interpreter's COPY command,
// which the run then checks rather than trusts.
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace {

bool is_plain_file(DWORD attrs)
{
    return attrs != INVALID_FILE_ATTRIBUTES &&
           (attrs &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool same_contents(const char* a_name, const char* b_name)
{
    static char a_buffer[1 << 16];
    static char b_buffer[1 << 16];
    std::FILE* a = std::fopen(a_name, "rb");
    if (a == nullptr)
        return false;
    std::FILE* b = std::fopen(b_name, "rb");
    if (b == nullptr) {
        std::fclose(a);
        return false;
    }
    bool same = true;
    for (;;) {
        std::size_t a_got = std::fread(a_buffer, 1, sizeof a_buffer, a);
        std::size_t b_got = std::fread(b_buffer, 1, sizeof b_buffer, b);
        if (a_got != b_got || std::memcmp(a_buffer, b_buffer, a_got) != 0) {
            same = false;
            break;
        }
        if (a_got < sizeof a_buffer)
            break;
    }
    same = same && !std::ferror(a) && !std::ferror(b);
    same = std::fclose(b) == 0 && same;
    return std::fclose(a) == 0 && same;
}

// Writes the file's data to disk: FlushFileBuffers needs a handle that may write.
bool sync_file(const char* name)
{
    HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = FlushFileBuffers(file) != 0;
    return CloseHandle(file) != 0 && ok;
}

} // namespace

// The read-only attribute is checked here rather than left to the file
// calls, some of which ignore it.
FileKind file_kind(const char* name)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return FileKind::missing;
        return FileKind::other;
    }
    if (!is_plain_file(attrs))
        return FileKind::other;
    if (attrs & FILE_ATTRIBUTE_READONLY)
        return FileKind::read_only;
    return FileKind::writable;
}

bool make_backup(const char* user_name, const char* backup_name, const char*)
{
    // Only the run's own constant names go into the command line.
    const std::string command = std::string("COPY ") + user_name + " " + backup_name + " > Nul";
    // COPY asks before it replaces a file unless told not to; there is nobody
    // to answer.
    if (_putenv("COPYCMD=/Y") != 0)
        return false;
    std::system(command.c_str()); // its result says nothing reliable; the copy is checked below
    if (!is_plain_file(GetFileAttributesA(backup_name)))
        return false;
    return same_contents(user_name, backup_name) && sync_file(backup_name);
}

bool copy_synced(const char* from_name, const char* to_name)
{
    if (!is_plain_file(GetFileAttributesA(from_name)))
        return false;
    if (!CopyFileA(from_name, to_name, TRUE))
        return false;
    if (same_contents(from_name, to_name) && sync_file(to_name))
        return true;
    DeleteFileA(to_name); // best effort: the next run removes it as well
    return false;
}

std::FILE* open_for_reading(const char* name)
{
    if (!is_plain_file(GetFileAttributesA(name)))
        return nullptr;
    return std::fopen(name, "rb");
}

std::FILE* create_exclusive(const char* name, std::FILE*)
{
    int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
        DeleteFileA(name);
    }
    return stream;
}

bool sync_and_close(std::FILE* stream)
{
    bool ok = std::fflush(stream) == 0 && _commit(_fileno(stream)) == 0;
    return std::fclose(stream) == 0 && ok;
}

bool replace_file(const char* from_name, const char* to_name)
{
    return MoveFileExA(from_name, to_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool sync_directory()
{
    // A rename made with MOVEFILE_WRITE_THROUGH is on disk when it returns.
    return true;
}
