// Windows: the backup is made by the command interpreter's COPY command,
// which the run then checks rather than trusts.
#include "platform.h"

#include "outcomes.h"

#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <new>
#include <string>
#include <windows.h>

namespace {

// The empty file that a run moves onto a second name of a file, to try
// whether another program holds it (see check_unheld): one of the run's
// files too, which a power cut can leave.
constexpr char EmptyName[] = ScratchName "~";

// What the run saw of a file when it opened it, for the later checks.
struct FileIdentity {
    std::uint64_t device = 0; // the volume's serial number
    std::uint64_t inode = 0;  // the file's index
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint32_t mode = 0; // the attributes
};

// A regular file the run opened and checked. Every later read goes through
// stream, never through the name again.
struct CheckedFile {
    const char* name = nullptr;
    std::FILE* stream = nullptr; // binary, unbuffered, at the start of the file
    std::uint64_t size = 0;
    bool read_only = false; // the attribute
    FileIdentity identity;
};

// What the run sees of a file through a handle before it renames or
// removes it by that handle.
struct Seen {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    DWORD attributes = 0;
    DWORD links = 0; // its names
};

// What a run records in its lock while an earlier backup is set aside at
// the scratch name: the files that may be there, by volume and index, so
// that a later run, should this one end first, puts back only a file that
// this run alone can have put there. The index is the file's own: no copy,
// save or other file there can carry it, and a second name of the user
// file or the backup is told apart first. Each is recorded where it was
// and where it went, since FAT numbers a file by where its directory entry
// lies. A lock with no record is empty.
struct SetAsideRecord {
    char magic[8];
    std::uint64_t volume;
    std::uint32_t attributes; // the earlier backup's, to be given back
    std::uint32_t unused;
    std::uint64_t earlier[2]; // the earlier backup, as the backup and as set aside
    std::uint64_t proven[2];  // the new backup, as the backup and at the scratch name
};

constexpr char RecordMagic[8] = {'U', 'S', 'R', 'R', 'E', 'S', 'E', 'T'};

Result open_checked(const char* name, CheckedFile& file);
Result close_checked(CheckedFile& file);
Result replace_file(const char* from_name, const char* to_name);

// Everyone else may go on reading, writing and renaming the file while the
// run holds it open: the final move over the user file needs that too.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows will not delete, replace or write a read-only file, nor COPY onto a
// hidden or system one; the run's own files must lose those attributes first.
constexpr DWORD Blocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// What the new user file takes over from the user file: read-only never
// applies, since a read-only user file is not rewritten.
constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// What a run gives the earlier backup while it is set aside: hidden and
// system at once, which NTFS and FAT keep, and Wine too. Only the record in
// the lock says that a file at the scratch name is a run's, never the mark,
// which a copy, a second name or a save carries too; but a marked file
// there that no run recorded may be an earlier backup whose record is gone
// (a lock someone removed): it is left alone. Not read-only: Wine would not
// move it then.
constexpr DWORD SetAsideMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The attributes a run may give a file and put back.
constexpr DWORD Settable = Blocking | FILE_ATTRIBUTE_ARCHIVE;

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

std::int64_t nanoseconds(LARGE_INTEGER time)
{
    return time.QuadPart * 100;
}

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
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

// A stream on fd, which it takes over: if there is none, fd is closed.
// Streams move whole chunks of records, so a stream buffer would only copy
// them once more. setvbuf cannot fail for a stream not yet used.
std::FILE* stream_of(int fd, const char* mode)
{
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        (void)_close(fd); // nothing was written through it
        return nullptr;
    }
    (void)std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// A stream on handle, which it takes over: if there is none, handle is closed.
std::FILE* stream_of(HANDLE handle, int flags, const char* mode)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        (void)CloseHandle(handle); // nothing was written through it
        return nullptr;
    }
    return stream_of(fd, mode);
}

// Each piece of a read.
constexpr std::size_t PieceSize = 1 << 16;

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
    HANDLE file = CreateFileA(name, GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    const Result result = FlushFileBuffers(file) ? Result::done : last_error();
    if (!CloseHandle(file))
        return result == Result::done ? last_error() : result;
    return result;
}

// The path of what handle is open on within its volume, as the system
// gives it, and the volume's serial number. Under Wine the path of what a
// Unix link names, not the link's.
Result path_of(HANDLE handle, std::wstring& path, DWORD& volume)
{
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!GetFileInformationByHandle(handle, &by_handle))
        return last_error();
    volume = by_handle.dwVolumeSerialNumber;
    // Room for the longest path there is, 32,767 characters.
    constexpr std::size_t Room = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[Room]);
    if (buffer == nullptr)
        return Result::failed;
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.get());
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, DWORD(Room)))
        return last_error();
    path.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    return Result::done;
}

// not_regular unless handle is open on name in the current directory. Wine
// shows a Unix link as the file it names, opens that through it, and would
// rename or delete that too: only the path that the handle has tells.
Result check_named_here(HANDLE handle, const char* name)
{
    HANDLE dir = CreateFileA(".", FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return last_error();
    std::wstring here;
    std::wstring there;
    DWORD here_volume = 0;
    DWORD there_volume = 0;
    Result result = path_of(dir, here, here_volume);
    if (result == Result::done)
        result = path_of(handle, there, there_volume);
    (void)CloseHandle(dir); // only looked at
    if (result != Result::done)
        return result;
    if (here_volume != there_volume)
        return Result::not_regular;
    if (here.empty() || here.back() != L'\\')
        here += L'\\';
    // The run's names are ASCII; Windows compares names without case.
    for (const char* c = name; *c != '\0'; ++c)
        here += wchar_t(static_cast<unsigned char>(*c));
    if (here.size() != there.size())
        return Result::not_regular;
    for (std::size_t i = 0; i < here.size(); ++i) {
        if (towupper(here[i]) != towupper(there[i]))
            return Result::not_regular;
    }
    return Result::done;
}

Result listed_index(const char* name, std::uint64_t& index);

// Whether handle, opened by name without following a reparse point, is a
// regular file that is the current directory's entry of that name, which
// lists it by the same index: not_regular for a link, reparse point,
// directory or device (seen says which); busy where the name now lists
// another file, put there meanwhile.
Result check_here(HANDLE handle, const char* name, Seen& seen)
{
    if (!look(handle, seen))
        return last_error();
    if (!is_plain_file(seen.attributes))
        return Result::not_regular;
    Result result = check_named_here(handle, name);
    std::uint64_t listed = 0;
    if (result == Result::done)
        result = listed_index(name, listed);
    if (result == Result::done && listed != seen.index)
        result = Result::busy;
    return result;
}

// Opens name with access (and its attributes), never what a reparse point
// there names, and checks it with check_here. On failure handle is
// INVALID_HANDLE_VALUE; seen is filled wherever the file could be looked at.
Result open_here(const char* name, DWORD access, DWORD share, HANDLE& handle, Seen& seen)
{
    handle = CreateFileA(name, access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    const Result result = check_here(handle, name, seen);
    if (result != Result::done) {
        (void)CloseHandle(handle); // nothing was changed through it
        handle = INVALID_HANDLE_VALUE;
    }
    return result;
}

// done where nothing at all is at name. Wine shows a Unix link that names
// nothing as no file, to a look and in the directory's listing alike, and
// COPY, a create or a rename would go through it or replace it: only a
// create that must have the name to itself tells. What it makes goes at
// once. At the user file's and the backup's names that is a directory: one
// a power cut leaves there is refused (status 5, or 2 for the backup),
// where an empty file would pass for data; at the run's scratch names an
// empty file, which the next run removes. not_regular where something is
// there all the same: a link, or a file put there this moment, which is
// left alone either way.
Result nothing_hidden_at(const char* name)
{
    const bool data_name =
        std::strcmp(name, UserFileName) == 0 || std::strcmp(name, BackupName) == 0;
    DWORD error = 0;
    if (data_name) {
        if (CreateDirectoryA(name, nullptr))
            return RemoveDirectoryA(name) ? Result::done : last_error();
        error = GetLastError();
    } else {
        HANDLE probe = CreateFileA(name, DELETE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                                       FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(probe); // deletes it
            return Result::done;
        }
        error = GetLastError();
    }
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Result::not_regular
                                                                       : result_of(error);
}

// Starts interpreter with arguments, suspended, its standard output and
// error on the null device: a pipe nobody reads must not fail the copy.
bool start_suspended(const char* interpreter, std::string command_line, HANDLE output,
                     PROCESS_INFORMATION& started)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    return CreateProcessA(interpreter, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &started) != 0;
}

// Whether program is a whole path, from a drive's root or a server's share,
// that names a file. CreateProcess looks for any other name in the current
// directory, which is the data's, where anyone who may write it could have
// put a program of that name.
bool whole_path_of_a_file(const std::string& program)
{
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool from_a_drive =
        program.size() >= 3 &&
        ((program[0] >= 'A' && program[0] <= 'Z') || (program[0] >= 'a' && program[0] <= 'z')) &&
        program[1] == ':' && separator(program[2]);
    const bool from_a_share = program.size() >= 3 && separator(program[0]) && separator(program[1]);
    if (!from_a_drive && !from_a_share)
        return false;
    const DWORD attrs = GetFileAttributesA(program.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Starts the interpreter the program COMSPEC names (quotes around it
// allowed), if that is a whole path that names a file, and where it is not,
// or is not set, or cannot be started as a program, the system's own
// cmd.exe by its full path: never one a search would find first in the
// current directory, which is the data's.
bool start_interpreter(const std::string& command, HANDLE output, PROCESS_INFORMATION& started)
{
    char comspec[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("COMSPEC", comspec, sizeof comspec);
    if (length > 0 && length < sizeof comspec) {
        std::string program = comspec;
        if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
            program = program.substr(1, program.size() - 2);
        if (whole_path_of_a_file(program)) {
            if (start_suspended(program.c_str(), "\"" + program + "\" /c " + command, output,
                                started))
                return true;
            const DWORD error = GetLastError();
            if (!is_missing(error) && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_NAME &&
                error != ERROR_BAD_EXE_FORMAT)
                return false;
        }
    }
    char system[MAX_PATH];
    const UINT got = GetSystemDirectoryA(system, sizeof system);
    if (got == 0 || got >= sizeof system)
        return false;
    const std::string cmd = std::string(system) + "\\cmd.exe";
    return start_suspended(cmd.c_str(), "\"" + cmd + "\" /c " + command, output, started);
}

// Hands command to the command interpreter and waits for it. It is moved
// into a job of its own, nested in the run's, that ends whatever it started
// once it has finished: a copy made after the check could go unseen.
Result run_interpreter(const std::string& command)
{
    // Its standard output and error: its own complaints ("Access denied.",
    // "Disk full.") must not reach the console, where the run's one message
    // is all there is.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE output =
        CreateFileA("NUL", GENERIC_WRITE, ShareAll, &inherited, OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return Result::failed;
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
        (void)CloseHandle(output); // only written to
        return Result::failed;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    PROCESS_INFORMATION started = {};
    Result result = Result::failed;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        start_interpreter(command, output, started)) {
        // Its result says nothing reliable: the copy is checked instead.
        if (!AssignProcessToJobObject(job, started.hProcess))
            (void)TerminateProcess(started.hProcess, 1); // never ran; the run fails anyway
        else if (ResumeThread(started.hThread) != DWORD(-1) &&
                 WaitForSingleObject(started.hProcess, INFINITE) == WAIT_OBJECT_0)
            result = Result::done;
        (void)CloseHandle(started.hThread);  // only waited on
        (void)CloseHandle(started.hProcess); // likewise
    }
    (void)CloseHandle(job);    // ends whatever is still running in it, a suspended interpreter too
    (void)CloseHandle(output); // only written to
    return result;
}

// Whether the interpreter's copy is the user file, byte for byte, and on
// disk. copied gets the digest of the bytes compared, for unchanged to
// check the user file and what the run read against, and index the copy's
// file index, by which it is known when it is moved.
Result check_copy(CheckedFile& user, const char* name, Digest& copied, std::uint64_t& index)
{
    // COPY gives the copy the user file's attributes; a read-only copy could
    // not be flushed, nor replaced by the next run's.
    Result result = clear_attributes(name);
    CheckedFile copy;
    if (result == Result::done)
        result = open_checked(name, copy);
    if (result != Result::done)
        return result == Result::missing || result == Result::not_regular
                   ? Result::failed // no copy was made
                   : result;
    index = copy.identity.inode;
    copied = Digest();
    if (copy.size != user.size || !same_contents(user.stream, copy.stream, copied) ||
        std::fseek(user.stream, 0, SEEK_SET) != 0)
        result = Result::failed;
    const Result closed = close_checked(copy);
    if (result == Result::done)
        result = closed;
    return result == Result::done ? sync_file(name) : result;
}

// Whether the user file was written since the run opened it, as its size
// and times through the run's own handle tell: a copy unlike it is then no
// failed backup but a change.
bool written_since_opened(const CheckedFile& file)
{
    CheckedFile now;
    if (!describe(handle_of(file.stream), now))
        return false; // the failure stands as it is
    return now.size != file.size || now.identity.modified_ns != file.identity.modified_ns ||
           now.identity.changed_ns != file.identity.changed_ns;
}

// Whether the length wide characters at name spell one of the
// null-terminated names, as Windows compares names: the run's are ASCII.
bool is_one_of(const char* const* names, const wchar_t* name, std::size_t length)
{
    for (const char* const* one = names; *one != nullptr; ++one) {
        std::size_t i = 0;
        while (i < length && (*one)[i] != '\0' &&
               towupper(name[i]) == towupper(static_cast<unsigned char>((*one)[i])))
            ++i;
        if (i == length && (*one)[i] == '\0')
            return true;
    }
    return false;
}

// Hands each entry the current directory lists to visit, with the
// directory's volume, until visit says it has seen enough. Only the
// directory is opened: a handle on one of the files, even one that reads
// nothing, stops a rename onto it under Wine, and a file whose last name is
// going cannot be opened at all.
template <typename Visit> Result list_directory(Visit visit)
{
    HANDLE dir = CreateFileA(".", FILE_LIST_DIRECTORY, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return last_error();
    BY_HANDLE_FILE_INFORMATION here;
    Result result = GetFileInformationByHandle(dir, &here) ? Result::done : last_error();
    constexpr std::size_t ListingSize = 1 << 16;
    // Aligned as every entry is, by new.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[ListingSize]);
    if (buffer == nullptr)
        result = Result::failed;
    char* const listing = buffer.get();
    FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;
    for (bool more = true; result == Result::done && more;) {
        if (!GetFileInformationByHandleEx(dir, part, listing, ListingSize)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                result = last_error();
            break;
        }
        part = FileIdBothDirectoryInfo;
        for (const char* at = listing; more;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            more = visit(here.dwVolumeSerialNumber, *entry);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    (void)CloseHandle(dir); // only listed
    return result;
}

// conflict if the current directory lists a file by one of the
// null-terminated names with this volume and file index.
Result listed_as(const char* const* names, std::uint64_t volume, std::uint64_t index)
{
    bool found = false;
    const Result result = list_directory([&](DWORD here, const FILE_ID_BOTH_DIR_INFO& entry) {
        // Wine knows no volume for a handle it was given by a Unix
        // shell: the file alone must tell then.
        found = (volume == 0 || volume == here) && std::uint64_t(entry.FileId.QuadPart) == index &&
                is_one_of(names, entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        return !found;
    });
    return result == Result::done && found ? Result::conflict : result;
}

// The file index of what the current directory lists by name; 0 for nothing.
Result listed_index(const char* name, std::uint64_t& index)
{
    const char* const names[] = {name, nullptr};
    index = 0;
    return list_directory([&](DWORD, const FILE_ID_BOTH_DIR_INFO& entry) {
        if (is_one_of(names, entry.FileName, entry.FileNameLength / sizeof(wchar_t)))
            index = std::uint64_t(entry.FileId.QuadPart);
        return index == 0;
    });
}

// busy if another program has name open to read, write or delete it, found
// by an open that shares none of that: no link is made for it.
Result check_unshared(const char* name, DWORD access)
{
    HANDLE probe =
        CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return last_error();
    (void)CloseHandle(probe); // only opened
    return Result::done;
}

// busy if another program has name open at all, even for its attributes
// only, which no sharing governs but which stops any move onto the file
// under Wine. Tried on a second name of it made at link_name, by moving an
// empty file of the run's own, at EmptyName, onto that name: the move fails
// just as the run's own would at the end. Where the file system has no
// hard links (FAT) there is nothing to try it on. The empty file goes
// whenever the run ends, a killed run's too; a second name left behind, or
// the empty file after a power cut, is the next run's to remove. Wine lets
// no name of a held file go until the holder does: the second name stays
// till then, the same file, and the next run says busy as long as it is
// there.
Result check_unheld(const char* name, const char* link_name)
{
    if (!CreateHardLinkA(link_name, name, nullptr)) {
        // Something is at the trial name, which the run found free: a link
        // put there since, which Wine shows as nothing where it names
        // nothing. Else there are no hard links here.
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Result::not_regular
                                                                           : Result::done;
    }
    HANDLE empty = CreateFileA(EmptyName, DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    Result result = Result::failed;
    if (empty == INVALID_HANDLE_VALUE) {
        result = last_error();
    } else {
        // The directory took a new name and a new file just now: a move
        // within it that is refused can only be refused for the file.
        result = rename_held(empty, link_name, true);
        if (result == Result::denied)
            result = Result::busy;
        (void)CloseHandle(empty); // deletes it, by whichever name it has now
    }
    if (result != Result::done)
        (void)DeleteFileA(link_name); // else the next run removes it
    return result;
}

// Opens the user file again after the run let go of it: changed unless it
// is still the file it opened, which it describes afresh (making a second
// name of it changed its change time).
Result reopen_checked(CheckedFile& file)
{
    CheckedFile now;
    Result result = open_checked(file.name, now);
    if (result == Result::missing || result == Result::not_regular)
        return Result::changed;
    if (result != Result::done)
        return result;
    if (now.identity.device != file.identity.device || now.identity.inode != file.identity.inode) {
        (void)close_checked(now); // only opened
        return Result::changed;
    }
    file = now;
    return Result::done;
}

// Whether record is one a run wrote, and says which files may be at the
// scratch name.
bool holds_a_record(const SetAsideRecord& record)
{
    return std::memcmp(record.magic, RecordMagic, sizeof RecordMagic) == 0;
}

// Whether record names the file of this volume and index.
bool recorded(const SetAsideRecord& record, std::uint64_t volume, std::uint64_t index)
{
    if (!holds_a_record(record) || record.volume != volume || index == 0)
        return false;
    for (std::uint64_t one :
         {record.earlier[0], record.earlier[1], record.proven[0], record.proven[1]}) {
        if (one == index)
            return true;
    }
    return false;
}

// Reads what a lock held open holds, seen as it was opened: whether it is a
// run's, and its record if it has one. A run's lock is empty, holds a
// record, or, where a power cut came as the record was written, the
// record's size in zero bytes.
bool read_lock(HANDLE lock, const Seen& seen, SetAsideRecord& record)
{
    std::memset(&record, 0, sizeof record);
    if (seen.size == 0)
        return true;
    if (seen.size != sizeof record)
        return false;
    OVERLAPPED from = {};
    DWORD got = 0;
    if (!ReadFile(lock, &record, sizeof record, &got, &from) || got != sizeof record)
        return false;
    if (holds_a_record(record))
        return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// Takes the lock file name, new or left by a run: see lock_run. A lock left
// by a run may hold the record of an earlier backup that it set aside:
// found gets it, and the file keeps it until the run clears it.
Result take_lock(const char* name, HANDLE& lock, SetAsideRecord& found)
{
    // A run that was ending may still have its lock open, marked for
    // deletion, between our attempts; bounded, in case it never goes.
    Result result = Result::busy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0)
            Sleep(1);
        // New, empty and hidden: a run's own, held with no sharing. Not
        // deleted as it closes: a run that ends with an earlier backup set
        // aside leaves its record there, however it ends.
        HANDLE held = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (held != INVALID_HANDLE_VALUE) {
            std::memset(&found, 0, sizeof found);
            lock = held;
            return Result::done;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
            (error != ERROR_ACCESS_DENIED || GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES))
            return result_of(error);
        // Something is there: another run's lock, one a run left (killed,
        // or by a power cut, or with a record), or someone's file. Held with
        // no sharing, it is ours to look at alone.
        Seen seen;
        result = open_here(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, held, seen);
        if (result == Result::not_regular)
            return Result::foreign; // a link, a directory: no run's
        if (result == Result::missing)
            continue; // gone meanwhile: try again
        if (result == Result::denied) {
            // Going, as an ending run's does; or read-only, which a run's
            // own never is but a power cut can leave with its attributes
            // half set. An empty one is made writable and taken next time.
            HANDLE look = INVALID_HANDLE_VALUE;
            result = open_here(name, 0, ShareAll, look, seen);
            if (result == Result::not_regular)
                return Result::foreign;
            if (result != Result::done)
                continue;
            (void)CloseHandle(look); // only looked at
            if (seen.size != 0)
                return Result::foreign; // nobody's lock is read-only with data
            if ((seen.attributes & FILE_ATTRIBUTE_READONLY) == 0) {
                result = Result::denied;
                continue;
            }
            if (!SetFileAttributesA(
                    name, as_given(seen.attributes & Settable & ~FILE_ATTRIBUTE_READONLY)))
                return last_error();
            continue;
        }
        if (result != Result::done)
            return result; // a sharing violation: a run holds it
        if (!read_lock(held, seen, found)) {
            result = Result::foreign;
        } else {
            // A run's own, left behind, whatever its attributes (Wine gives
            // a new file its hidden attribute in a second step, which a
            // power cut can miss): taken over.
            result = set_held_attributes(held, FILE_ATTRIBUTE_HIDDEN);
            if (result == Result::done) {
                lock = held;
                return result;
            }
        }
        (void)CloseHandle(held); // nothing was changed through it
        return result;
    }
    // Every create found something there that no look could see: a link
    // that names nothing, which is no run's lock.
    return result == Result::missing ? Result::foreign : result;
}

// Removes one of the run's own files left by an interrupted run, once it is
// seen to be a regular file at the name: a link, reparse point or directory
// there is no run's, and is left alone (not_regular). Read-only goes first,
// since Windows deletes no read-only file.
Result remove_run_file(const char* name)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(name, DELETE, ShareAll, file, seen);
    if (result == Result::missing)
        return nothing_hidden_at(name);
    if (result != Result::done)
        return result;
    if ((seen.attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(name, as_given(seen.attributes & Settable & ~FILE_ATTRIBUTE_READONLY)))
        result = last_error();
    if (result == Result::done)
        result = delete_held(file);
    (void)CloseHandle(file); // deletes it, if it was marked so
    return result;
}

// Removes name, a second name of the file that other_name is too, through
// file, open on it with DELETE: only the name goes, and the file keeps its
// attributes (attrs), read-only too, which would stop the removal.
Result remove_second_name(HANDLE file, const char* name, DWORD attrs, const char* other_name)
{
    const bool read_only = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only &&
        !SetFileAttributesA(name, as_given(attrs & Settable & ~FILE_ATTRIBUTE_READONLY)))
        return last_error();
    Result result = delete_held(file);
    if (read_only && !SetFileAttributesA(other_name, as_given(attrs & Settable)) &&
        result == Result::done)
        result = last_error();
    return result;
}

// The backup's name, where a set-aside backup is to go back: done where it
// may be replaced (its attributes cleared) or nothing is there; not_regular
// where a directory or link is, which the set-aside backup must not
// replace.
Result ready_for_the_backup()
{
    HANDLE there = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(BackupName, 0, ShareAll, there, seen);
    if (result == Result::missing)
        return nothing_hidden_at(BackupName);
    if (result != Result::done)
        return result;
    (void)CloseHandle(there); // only looked at: it would stop the move onto it
    return clear_attributes(BackupName);
}

Result nothing_at(const char* name);

// Finishes what an interrupted run left at the scratch name, as its record
// says: see clear_leftovers.
Result finish_set_aside(SetAsideRecord& found, bool& cleared)
{
    cleared = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(ScratchName, DELETE, ShareAll, file, seen);
    if (result == Result::missing)
        result =
            nothing_hidden_at(ScratchName) == Result::done ? Result::missing : Result::not_regular;
    if (result == Result::missing) {
        // A run cut off as it marked the earlier backup, before the move:
        // the backup gets its own attributes back.
        std::uint64_t backup = 0;
        result = holds_a_record(found) ? listed_index(BackupName, backup) : Result::done;
        if (result == Result::done && backup != 0 && backup == found.earlier[0])
            result = give_attributes(BackupName, found.attributes);
        cleared = result == Result::done;
        return result;
    }
    if (result != Result::done)
        return result;
    // A second name of the user file or the backup, made to try whether
    // another program holds it: only the name goes, never the attributes,
    // which are that file's. Where it cannot go, the file is still held.
    std::uint64_t user = 0;
    std::uint64_t backup = 0;
    result = listed_index(UserFileName, user);
    if (result == Result::done)
        result = listed_index(BackupName, backup);
    if (result == Result::done && (seen.index == user || seen.index == backup)) {
        result = remove_second_name(file, ScratchName, seen.attributes,
                                    seen.index == user ? UserFileName : BackupName);
        (void)CloseHandle(file); // removes the name, unless another program holds the file
        // A run cut off as it tried the earlier backup: it gets back the
        // attributes it had.
        if (result == Result::done && seen.index == backup && seen.index != user &&
            holds_a_record(found) && found.earlier[0] == backup)
            result = give_attributes(BackupName, found.attributes);
        if (result != Result::done)
            return result;
        cleared = true;
        return nothing_at(ScratchName) == Result::done ? Result::done : Result::busy;
    }
    if (result == Result::done && recorded(found, seen.volume, seen.index)) {
        // The earlier backup, or the new one about to take its place,
        // perhaps the only complete copy there is: it goes back whatever is
        // at the backup's name, and stays set aside where that is no file
        // it could replace, so that the run fails on that name as it would
        // without it.
        const bool earlier = seen.index == found.earlier[0] || seen.index == found.earlier[1];
        result = ready_for_the_backup();
        if (result == Result::not_regular) {
            (void)CloseHandle(file); // nothing was changed through it
            return Result::done;
        }
        if (result == Result::done) {
            result = rename_held(file, BackupName, true);
            if (result == Result::denied)
                result = Result::busy; // another program holds what is there
        }
        // The mark goes only once it is back: it cannot be lost on the way.
        if (result == Result::done && earlier)
            result = give_attributes(BackupName, found.attributes);
        (void)CloseHandle(file); // only renamed through it
        cleared = result == Result::done;
        return result;
    }
    if (result == Result::done && (seen.attributes & SetAsideMark) == SetAsideMark) {
        // Marked as a run marks the earlier backup, and recorded by none:
        // it may still be one, whose record went. Left alone, and so is the
        // backup.
        (void)CloseHandle(file); // only looked at
        return Result::foreign;
    }
    // Anything else is no earlier backup, and must never replace one.
    if (result == Result::done && (seen.attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(ScratchName,
                            as_given(seen.attributes & Settable & ~FILE_ATTRIBUTE_READONLY)))
        result = last_error();
    if (result == Result::done)
        result = delete_held(file);
    (void)CloseHandle(file); // deletes it, if it was marked so
    cleared = result == Result::done;
    return result;
}

Result open_checked(const char* name, CheckedFile& file)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return last_error();
    if (!is_plain_file(attrs))
        return Result::not_regular;
    // The reparse point itself, if one was put there meanwhile, never what it names.
    HANDLE handle = CreateFileA(name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    Result result = Result::done;
    if (!describe(handle, file))
        result = last_error();
    else if (!is_plain_file(file.identity.mode))
        result = Result::not_regular;
    else
        result = check_named_here(handle, name); // a Unix link, under Wine
    if (result != Result::done) {
        (void)CloseHandle(handle); // only read
        return result;
    }
    file.stream = stream_of(handle, _O_RDONLY, "rb");
    if (file.stream == nullptr)
        return Result::failed;
    file.name = name;
    return Result::done;
}

// Closes the file's stream unless it is closed already; failed if the
// close reports an error.
Result close_checked(CheckedFile& file)
{
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    if (stream == nullptr)
        return Result::done; // closed already
    return std::fclose(stream) == 0 ? Result::done : Result::failed;
}

Result nothing_at(const char* name)
{
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
        return Result::changed;
    return is_missing(GetLastError()) ? Result::done : last_error();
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

} // namespace

// The platform's own state of each resource.
struct LockState {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The file holds a record: it stays when the run ends, however it ends,
    // until the run clears it.
    bool recorded = false;
    // The record a run left in the lock, taken over with it.
    SetAsideRecord found = {};
};
struct FileState {
    CheckedFile file;
    // The bytes COPY's backup was checked against, and its file index.
    Digest copied;
    std::uint64_t copy_index = 0;
    // An earlier backup is set aside at the scratch name while the new one
    // is proven: held open on the way (until the new one is to take its
    // place), its index there, the attributes it had, and whether it is a
    // second name of the user file rather than a file of its own.
    bool aside = false;
    HANDLE set_aside = INVALID_HANDLE_VALUE;
    std::uint64_t set_aside_index = 0;
    DWORD set_aside_attributes = 0;
    bool second_name = false;
    SetAsideRecord record = {};
};
struct NewFileState {
    std::FILE* stream = nullptr;
    std::uint64_t position = 0; // where the stream stands
    std::uint64_t index = 0;    // the file's index, by which it is known when it is moved
    bool placed = false;
};

namespace {

// The lock this process holds, in which a run records an earlier backup it
// sets aside; none outside a run.
LockState* held_lock = nullptr;

// Writes record into the lock, durably, before the file it names is moved.
Result write_record(const SetAsideRecord& record)
{
    LockState& lock = *held_lock;
    // From the first byte on, the lock holds what the next run must read.
    lock.recorded = true;
    OVERLAPPED at = {};
    DWORD written = 0;
    if (!WriteFile(lock.handle, &record, sizeof record, &written, &at))
        return last_error();
    if (written != sizeof record)
        return Result::failed;
    return FlushFileBuffers(lock.handle) ? Result::done : last_error();
}

// Empties the lock again, once nothing it recorded is set aside.
Result clear_record()
{
    LockState& lock = *held_lock;
    if (!lock.recorded)
        return Result::done;
    const LARGE_INTEGER start = {};
    if (!SetFilePointerEx(lock.handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(lock.handle) ||
        !FlushFileBuffers(lock.handle))
        return last_error();
    lock.recorded = false;
    std::memset(&lock.found, 0, sizeof lock.found);
    return Result::done;
}

// Whether an interrupted run's record, in a lock no run holds, names the
// file at the scratch name, and the backup's name is one it could go back
// to: a dry run then counts that file, which the run would put back.
bool set_aside_left_over()
{
    HANDLE lock = INVALID_HANDLE_VALUE;
    Seen seen;
    // A run at work holds its lock with no sharing: this open fails then.
    if (open_here(LockName, GENERIC_READ, ShareAll, lock, seen) != Result::done)
        return false;
    SetAsideRecord record;
    const bool read = read_lock(lock, seen, record);
    (void)CloseHandle(lock); // only read
    HANDLE scratch = INVALID_HANDLE_VALUE;
    if (!read || !holds_a_record(record) ||
        open_here(ScratchName, 0, ShareAll, scratch, seen) != Result::done)
        return false;
    (void)CloseHandle(scratch); // only looked at
    if (!recorded(record, seen.volume, seen.index))
        return false;
    HANDLE backup = INVALID_HANDLE_VALUE;
    const Result there = open_here(BackupName, 0, ShareAll, backup, seen);
    if (there == Result::done)
        (void)CloseHandle(backup); // only looked at
    return there == Result::done || there == Result::missing;
}

// Puts the earlier backup back at the backup's name, with its attributes,
// undoing a backup begun and not finished: false where it stays set aside
// (marked and recorded, for the next run).
bool abandon_backup(FileState& user)
{
    if (!user.aside)
        return true;
    HANDLE held = user.set_aside;
    user.set_aside = INVALID_HANDLE_VALUE;
    // Let go of while the new backup was to take its place: opened again,
    // if it is still the file set aside.
    if (held == INVALID_HANDLE_VALUE) {
        Seen seen;
        // Whatever sharing another program that opened it since allows: a
        // move needs only that it shares deletion.
        const DWORD access = user.second_name ? DELETE : DELETE | FILE_WRITE_ATTRIBUTES;
        if (open_here(ScratchName, access, ShareAll, held, seen) != Result::done)
            return false;
        if (seen.index != user.set_aside_index) {
            (void)CloseHandle(held); // not the file set aside: nothing was changed through it
            return false;
        }
    }
    // Only the run's own copy at the backup's name is replaced; anything
    // else there stays, and so does the earlier backup, aside.
    HANDLE there = INVALID_HANDLE_VALUE;
    Seen seen;
    const Result at_backup = open_here(BackupName, 0, ShareAll, there, seen);
    if (at_backup == Result::done)
        (void)CloseHandle(there); // only looked at: it would stop the move onto it
    const bool own_copy =
        at_backup == Result::done && user.copy_index != 0 && seen.index == user.copy_index;
    if (own_copy)
        (void)clear_attributes(BackupName);
    const bool free = at_backup == Result::missing && nothing_hidden_at(BackupName) == Result::done;
    bool back = (own_copy || free) && rename_held(held, BackupName, own_copy) == Result::done;
    // Its attributes as they were, the mark gone: a second name keeps the
    // user file's, which it never lost.
    if (back && !user.second_name)
        back = set_held_attributes(held, user.set_aside_attributes) == Result::done;
    (void)CloseHandle(held); // only renamed and given attributes through it
    if (!back)
        return false;
    user.aside = false;
    // Left recorded where this fails: the next run finds the backup back at
    // its name, and empties the lock.
    (void)clear_record();
    return true;
}

// Sets the earlier backup, seen at the backup's name, aside at the scratch
// name: see begin_backup.
Result set_aside(FileState& state, const Seen& earlier)
{
    // Recorded, with the attributes it has, before any of them changes, so
    // that a run cut off from here on leaves the next one what to give back;
    // and before it moves, and marked, so that it is never at the scratch
    // name without either. Where the file system cannot keep the mark the
    // run stops with nothing changed.
    const DWORD kept = earlier.attributes & Settable;
    SetAsideRecord& record = state.record;
    std::memcpy(record.magic, RecordMagic, sizeof RecordMagic);
    record.volume = earlier.volume;
    record.attributes = kept;
    record.earlier[0] = earlier.index;
    Result result = write_record(record);
    // Read-only, it could not be opened to be given the mark: whatever
    // happens, it is given its attributes back.
    if (result == Result::done && (kept & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(BackupName, as_given(kept & ~FILE_ATTRIBUTE_READONLY)))
        result = last_error();
    // Tried before the run holds it: its own handle would count.
    if (result == Result::done)
        result = check_unshared(BackupName, DELETE | FILE_READ_ATTRIBUTES);
    if (result == Result::done)
        result = check_unheld(BackupName, ScratchName);
    // Held, shared for deletion only, so that no other program opens it to
    // read or write meanwhile; it must still be the file seen.
    HANDLE held = INVALID_HANDLE_VALUE;
    Seen seen;
    if (result == Result::done)
        result =
            open_here(BackupName, DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_DELETE, held, seen);
    if (result == Result::done && seen.index != earlier.index)
        result = Result::busy; // another program put another file there
    if (result != Result::done) {
        if (held != INVALID_HANDLE_VALUE)
            (void)CloseHandle(held); // nothing was changed through it
        // As it was (where the file system keeps none, it never changed);
        // else the next run gives them back.
        const DWORD now = GetFileAttributesA(BackupName);
        if (SetFileAttributesA(BackupName, as_given(kept)) ||
            (now != INVALID_FILE_ATTRIBUTES && (now & Settable) == kept))
            (void)clear_record();
        return result;
    }
    BY_HANDLE_FILE_INFORMATION marked;
    if (result == Result::done)
        result = set_held_attributes(held, SetAsideMark);
    if (result == Result::done)
        result = GetFileInformationByHandle(held, &marked) ? Result::done : last_error();
    if (result == Result::done && (marked.dwFileAttributes & SetAsideMark) != SetAsideMark)
        result = Result::failed;
    if (result == Result::done)
        result = rename_held(held, ScratchName, false);
    if (result != Result::done) {
        // As it was, if it can be, or seen to be so still where the file
        // system keeps no attributes (FAT under Wine); nothing else was
        // changed through it. Else the next run finds the mark on the
        // backup, and clears it.
        Seen now;
        if (set_held_attributes(held, kept) == Result::done ||
            (look(held, now) && (now.attributes & Settable) == kept))
            (void)clear_record();
        (void)CloseHandle(held);
        return result;
    }
    state.aside = true;
    state.set_aside = held;
    state.set_aside_index = seen.index;
    state.set_aside_attributes = kept;
    // Numbered where it is now too: FAT numbers a file by its place. On
    // failure it goes back as the backup begun ends.
    Seen moved;
    if (!look(held, moved))
        return last_error();
    state.set_aside_index = moved.index;
    if (moved.index == record.earlier[0])
        return Result::done;
    record.earlier[1] = moved.index;
    return write_record(record);
}

// Sets aside a backup that is a second name of the user file, seen at the
// backup's name: its bytes are the user file's, which stay until the run
// ends, so only the name is moved, with no mark: the attributes are the
// user file's. The run's own handle on the user file is open meanwhile,
// and the holders of the user file were tried already.
Result set_aside_second_name(FileState& state, const Seen& earlier)
{
    HANDLE held = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(BackupName, DELETE, ShareAll, held, seen);
    if (result == Result::done && seen.index != earlier.index)
        result = Result::busy; // another program put another file there
    SetAsideRecord& record = state.record;
    if (result == Result::done) {
        // Recorded, should the user file be saved by rename before the next
        // run: the second name is then the earlier backup alone.
        std::memcpy(record.magic, RecordMagic, sizeof RecordMagic);
        record.volume = seen.volume;
        record.attributes = seen.attributes & Settable;
        record.earlier[0] = seen.index;
        result = write_record(record);
    }
    if (result == Result::done)
        result = rename_held(held, ScratchName, false);
    if (result != Result::done) {
        if (held != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(held); // nothing was changed through it
            (void)clear_record();    // else the next run clears it
        }
        return result;
    }
    state.aside = true;
    state.second_name = true;
    state.set_aside = held;
    state.set_aside_index = seen.index;
    state.set_aside_attributes = seen.attributes & Settable;
    // Moving a name of the user file changed its change time, and only
    // that: it is described afresh, as after its trial name. On failure
    // the name goes back as the backup begun ends.
    CheckedFile& file = state.file;
    CheckedFile now;
    if (!describe(handle_of(file.stream), now))
        return last_error();
    if (now.size != file.size || now.identity.modified_ns != file.identity.modified_ns)
        return Result::changed;
    file.identity.changed_ns = now.identity.changed_ns;
    return Result::done;
}

// Where the new backup could not take the earlier one's place: the earlier
// one goes back, and the run says what stopped it only where everything is
// as it was; else the backup failed, the earlier one set aside for the next
// run to put back.
Result keep_earlier_backup(FileState& state, Result result)
{
    return abandon_backup(state) ? result : Result::failed;
}

// Finishes the backup where the earlier one was a second name of the user
// file: that name goes. Under Wine it goes as the run lets go of the user
// file.
Result finish_second_name(FileState& state)
{
    HANDLE held = state.set_aside;
    state.set_aside = INVALID_HANDLE_VALUE;
    const Result result =
        remove_second_name(held, ScratchName, state.set_aside_attributes, UserFileName);
    (void)CloseHandle(held); // removes the name, once the user file is let go of
    if (result != Result::done)
        return keep_earlier_backup(state, result);
    state.aside = false;
    return clear_record();
}

} // namespace

void LockEnd::operator()(LockState* lock) const
{
    held_lock = nullptr;
    // A lock that records a backup set aside stays, for the next run to
    // put it back; any other is deleted as it closes (where that fails,
    // the next run takes it over).
    if (!lock->recorded)
        (void)delete_held(lock->handle);
    (void)CloseHandle(lock->handle);
    delete lock;
}

void FileEnd::operator()(FileState* file) const
{
    (void)abandon_backup(*file);     // where it stays aside, the next run puts it back
    (void)close_checked(file->file); // only read: a failed close loses nothing
    delete file;
}

void NewFileEnd::operator()(NewFileState* file) const
{
    if (file->stream != nullptr)
        (void)std::fclose(file->stream); // the file goes, or was given up on
    if (!file->placed)
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
    delete file;
}

Result prepare_process()
{
    // The run goes into a job of its own that ends everything in it when
    // the run ends, however it ends: an interpreter is in it from the
    // moment it exists, before it is moved into its own job, so none can
    // outlive the run and copy later over a later run's backup. The one
    // handle is never closed: closing it would end the run itself.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return Result::failed;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        return Result::failed;
    // COPY asks before it replaces a file unless told not to; there is
    // nobody to answer.
    return SetEnvironmentVariableA("COPYCMD", "/Y") ? Result::done : Result::failed;
}

Result check_outputs(const char* const* names)
{
    // The run's empty file, which only this platform has, is one of them.
    std::size_t count = 0;
    while (names[count] != nullptr)
        ++count;
    const std::unique_ptr<const char*[]> all(new (std::nothrow) const char*[count + 2]);
    if (all == nullptr)
        return Result::failed;
    for (std::size_t i = 0; i < count; ++i)
        all[i] = names[i];
    all[count] = EmptyName;
    all[count + 1] = nullptr;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE out = GetStdHandle(which);
        if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK)
            continue; // none, the console, a pipe or a device: no file to damage
        FILE_ID_INFO seen;
        if (!GetFileInformationByHandleEx(out, FileIdInfo, &seen, sizeof seen))
            return last_error();
        // The directory lists the 64 bits of a file's index that NTFS and
        // FAT have; a longer one (ReFS) is told by those too.
        std::uint64_t index = 0;
        std::memcpy(&index, seen.FileId.Identifier, sizeof index);
        const Result result = listed_as(all.get(), seen.VolumeSerialNumber, index);
        if (result != Result::done)
            return result;
    }
    return Result::done;
}

Result lock_run(RunLock& lock)
{
    // A new file's owner is its creator, and its rights the directory's,
    // and there are no sticky directories: there is nothing to check first.
    std::unique_ptr<LockState> state(new (std::nothrow) LockState);
    if (state == nullptr)
        return Result::failed;
    const Result result = take_lock(LockName, state->handle, state->found);
    if (result != Result::done)
        return result;
    state->recorded = holds_a_record(state->found);
    held_lock = state.get();
    lock.reset(state.release());
    return result;
}

Result clear_leftovers()
{
    Result result = remove_run_file(NewName);
    if (result == Result::done)
        result = remove_run_file(EmptyName);
    bool cleared = false;
    if (result == Result::done)
        result = finish_set_aside(held_lock->found, cleared);
    // Nothing it recorded is aside any more.
    if (cleared) {
        const Result emptied = clear_record();
        if (result == Result::done)
            result = emptied;
    }
    return result;
}

Result open_file(const char* name, File& file)
{
    std::unique_ptr<FileState> state(new (std::nothrow) FileState);
    if (state == nullptr)
        return Result::failed;
    // Outside a run (a dry run), the backup is what the run would find
    // there: an earlier backup an interrupted run set aside, which it puts
    // back first.
    const bool set_aside =
        held_lock == nullptr && std::strcmp(name, BackupName) == 0 && set_aside_left_over();
    Result result = open_checked(set_aside ? ScratchName : name, state->file);
    // A run would make the file there (the user file) or read one (the
    // backup) through a link that names nothing; a dry run makes nothing.
    if (result == Result::missing && held_lock != nullptr) {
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
    return std::fread(into, 1, size, file->file.stream) == size ? Result::done : Result::unreadable;
}

Result close_file(File& file)
{
    const Result result = close_checked(file->file);
    file.reset();
    return result == Result::done ? result : Result::unreadable;
}

namespace {

// Has the interpreter copy the user file into a file that the run has just
// made at the new file's name and holds, so that COPY writes into nothing
// a link put at a name meanwhile could lead elsewhere; checks the copy, and
// moves it to the backup's name, where nothing may be by then.
Result make_backup(FileState& state)
{
    CheckedFile& file = state.file;
    // Held for reading: COPY may write it, and no other program may rename
    // or delete it meanwhile.
    HANDLE held =
        CreateFileA(NewName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // clear_leftovers left nothing there: a link put there since.
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Result::not_regular
                                                                           : result_of(error);
    }
    Seen made;
    Result result = look(held, made) ? Result::done : last_error();
    // Only the run's own constant names go into the command line.
    if (result == Result::done)
        result = run_interpreter(std::string("COPY ") + file.name + " " + NewName + " > Nul");
    std::uint64_t copied = 0;
    if (result == Result::done)
        result = check_copy(file, NewName, state.copied, copied);
    if (result == Result::done && copied != made.index)
        result = Result::failed; // not the file the run made
    // A copy unlike a user file written meanwhile: an application at work.
    if (result == Result::failed && written_since_opened(file))
        result = Result::changed;
    (void)CloseHandle(held); // only looked at
    HANDLE copy = INVALID_HANDLE_VALUE;
    Seen seen;
    if (result == Result::done)
        result = open_here(NewName, DELETE, ShareAll, copy, seen);
    if (result == Result::done && seen.index != made.index)
        result = Result::failed; // another program put another file there
    // Nothing may have come to the backup's name meanwhile: a file another
    // program put there stays (busy), and so does a link, which Wine's
    // rename would replace where it names nothing.
    if (result == Result::done) {
        HANDLE there = INVALID_HANDLE_VALUE;
        Seen other;
        result = open_here(BackupName, 0, ShareAll, there, other);
        if (result == Result::done) {
            (void)CloseHandle(there); // only looked at
            result = Result::busy;
        } else if (result == Result::missing) {
            result = nothing_hidden_at(BackupName);
        }
    }
    if (result == Result::done) {
        result = rename_held(copy, BackupName, false);
        const DWORD error = GetLastError();
        if (result == Result::failed &&
            (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            result = Result::not_regular; // put there meanwhile: left alone
    }
    const bool moved = result == Result::done;
    if (moved) {
        // The rename is made, whatever the flush says.
        (void)FlushFileBuffers(copy);
        // Numbered where it is now: FAT numbers a file by its place.
        Seen there;
        result = look(copy, there) ? Result::done : last_error();
        if (result == Result::done)
            state.copy_index = there.index;
        else
            (void)delete_held(copy); // the run's own copy, at the backup's name
    }
    if (copy != INVALID_HANDLE_VALUE)
        (void)CloseHandle(copy); // only renamed through it, or deleted
    if (!moved)
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
    return result;
}

} // namespace

Result begin_backup(File& user)
{
    FileState& state = *user;
    CheckedFile& file = state.file;
    // The earlier backup, looked at without following a link: COPY would
    // write into a directory of that name, and through a link.
    HANDLE look_at = INVALID_HANDLE_VALUE;
    Seen earlier;
    Result result = open_here(BackupName, 0, ShareAll, look_at, earlier);
    if (result == Result::not_regular)
        return (earlier.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (earlier.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                   ? Result::failed
                   : result;
    if (result == Result::missing) {
        const Result free = nothing_hidden_at(BackupName);
        result = free == Result::done ? result : free;
    }
    if (result != Result::done && result != Result::missing)
        return result;
    const bool there = result == Result::done;
    if (there)
        (void)CloseHandle(look_at); // only looked at: it would stop the trial moves
    // A second name of the user file is set aside as a name alone.
    const bool second_name =
        there && earlier.volume == file.identity.device && earlier.index == file.identity.inode;
    // Another program that holds the user file or the earlier backup open
    // in any way would make a move onto it fail at the end, after the
    // backup was replaced: the run is busy, with nothing touched. The run's
    // own handle on the user file would count as one: it goes meanwhile.
    // A read-only user file is not replaced.
    result = close_checked(file);
    if (result == Result::done)
        result = check_unshared(file.name, GENERIC_READ);
    if (result == Result::done && !file.read_only)
        result = check_unheld(file.name, ScratchName);
    if (result == Result::done)
        result = reopen_checked(file);
    if (result != Result::done)
        return result;
    // COPY cuts the file it replaces before it writes: the earlier backup is
    // kept aside until the new one is proven. One that another program has
    // open makes the run busy before anything is touched.
    if (there)
        result = second_name ? set_aside_second_name(state, earlier) : set_aside(state, earlier);
    if (result != Result::done) {
        // Set aside, but not recorded where it went: back it goes, else the
        // backup failed.
        return abandon_backup(state) ? result : Result::failed;
    }
    result = make_backup(state);
    // A link put at the backup's name meanwhile stays, and so does the
    // earlier backup, until it is gone. Else an earlier backup that cannot
    // go back is a failed backup, not a run that touched nothing.
    if (result != Result::done && state.aside && !abandon_backup(state) &&
        result != Result::not_regular)
        result = Result::failed; // the next run puts it back
    return result;
}

Result finish_backup(File& user)
{
    FileState& state = *user;
    if (!state.aside)
        return Result::done;
    if (state.second_name)
        return finish_second_name(state);
    // The new backup takes the earlier one's place, then its own name: a
    // replacement fails while another program has the earlier one open at
    // all, where a deletion would wait for it and the name would stay. It
    // is moved through a handle of its own, once seen to be the copy that
    // was checked; a program that holds it without sharing deletion makes
    // that open fail.
    HANDLE proven = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(BackupName, DELETE, ShareAll, proven, seen);
    if (result == Result::done && seen.index != state.copy_index) {
        (void)CloseHandle(proven); // nothing was changed through it
        result = Result::failed;   // not the copy that was checked
    }
    if (result != Result::done)
        return keep_earlier_backup(state, result);
    // The earlier one is let go of: a handle on it would stop the move
    // onto it. The mark stays until it is replaced, unless the file has
    // another name (an archive by hard link), which outlives the
    // replacement: that name must find the file as it was, so it gets its
    // own attributes back first. The record, not the mark, says what the
    // next run puts back.
    Seen earlier;
    if (!look(state.set_aside, earlier))
        result = last_error();
    else if (earlier.links > 1)
        result = set_held_attributes(state.set_aside, state.set_aside_attributes);
    if (result != Result::done) {
        (void)CloseHandle(proven); // nothing was changed through it
        return keep_earlier_backup(state, result);
    }
    (void)CloseHandle(state.set_aside); // only its attributes were changed through it
    state.set_aside = INVALID_HANDLE_VALUE;
    // Recorded first: from here on the new backup may be at the scratch name.
    SetAsideRecord& record = state.record;
    record.proven[0] = seen.index;
    result = write_record(record);
    std::uint64_t at_scratch = 0;
    if (result == Result::done)
        result = listed_index(ScratchName, at_scratch);
    if (result == Result::done && at_scratch != state.set_aside_index)
        result = Result::busy; // another program moved it
    if (result == Result::done) {
        result = rename_held(proven, ScratchName, true);
        if (result == Result::denied)
            result = Result::busy; // the earlier backup is held
    }
    if (result != Result::done) {
        (void)CloseHandle(proven); // nothing was changed through it
        return keep_earlier_backup(state, result);
    }
    // The earlier backup is gone; the new one is recorded at the scratch
    // name, where the next run puts it back should this run end now.
    state.aside = false;
    Seen moved;
    if (!look(proven, moved))
        result = last_error();
    if (result == Result::done && moved.index != record.proven[0]) {
        record.proven[1] = moved.index; // FAT numbers a file by its place
        result = write_record(record);
    }
    if (result == Result::done)
        result = rename_held(proven, BackupName, false);
    // The rename is made, whatever the flush says: MoveFileEx's
    // write-through commits it the same way, and does not report this.
    if (result == Result::done)
        (void)FlushFileBuffers(proven);
    (void)CloseHandle(proven); // only renamed through it
    if (result != Result::done)
        return result; // the new backup stays recorded, for the next run
    return clear_record();
}

Result unchanged(File& user, const Digest& digest)
{
    const FileState& state = *user;
    const CheckedFile& file = state.file;
    // A handle of its own: a file system that returned other bytes through
    // the run's handle (FAT through FUSE has) need not do so through it.
    HANDLE now = CreateFileA(file.name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return is_missing(GetLastError()) ? Result::changed : last_error();
    CheckedFile there;
    CheckedFile held;
    Result result = Result::done;
    if (!describe(now, there) || !describe(handle_of(file.stream), held))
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
        result = digests_of(now, file.size, digest.length, whole, first);
    (void)CloseHandle(now); // only read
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
    const DWORD kept = like->file.identity.mode & Kept;
    HANDLE handle = CreateFileA(NewName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, as_given(kept), nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    Seen seen;
    if (!look(handle, seen)) {
        const Result result = last_error();
        (void)CloseHandle(handle);      // nothing was written through it
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
        return result;
    }
    state->index = seen.index;
    state->stream = stream_of(handle, _O_WRONLY, "wb");
    if (state->stream == nullptr) {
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
        (at != file.position && _fseeki64(file.stream, static_cast<__int64>(at), SEEK_SET) != 0))
        return Result::failed;
    file.position = at;
    if (std::fwrite(bytes, 1, size, file.stream) != size)
        return Result::failed;
    file.position += size;
    return Result::done;
}

Result finish_new(NewFile& out, std::uint64_t size)
{
    NewFileState& file = *out;
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    Result result = std::fflush(stream) == 0 ? Result::done : Result::failed;
    // Every byte was written, so this only ever confirms the size.
    if (result == Result::done && file.position != size &&
        _chsize_s(_fileno(stream), static_cast<__int64>(size)) != 0)
        result = Result::failed;
    if (result == Result::done && !FlushFileBuffers(handle_of(stream)))
        result = last_error();
    const bool closed = std::fclose(stream) == 0;
    return result == Result::done && !closed ? Result::failed : result;
}

namespace {

// Moves the new file, seen to be the one the run wrote, to the user file's
// name through a handle of its own; replace says whether a file there may
// be replaced.
Result move_new(NewFileState& out, bool replace)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    Seen seen;
    Result result = open_here(NewName, DELETE, ShareAll, file, seen);
    if (result == Result::done && seen.index != out.index)
        result = Result::failed; // not the file the run wrote
    if (result == Result::done) {
        result = rename_held(file, UserFileName, replace);
        const DWORD error = GetLastError();
        if (result == Result::failed && !replace &&
            (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            result = Result::changed; // something is there now, which stays
    }
    if (result == Result::done) {
        out.placed = true;
        // The rename is made, whatever the flush says: MoveFileEx's
        // write-through commits it the same way, and does not report this.
        (void)FlushFileBuffers(file);
    }
    if (file != INVALID_HANDLE_VALUE)
        (void)CloseHandle(file); // only renamed through it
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
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    const Result result = FlushFileBuffers(handle) ? Result::done : last_error();
    if (!CloseHandle(handle))
        return result == Result::done ? last_error() : result;
    return result;
}

const bool slash_switches = true;
