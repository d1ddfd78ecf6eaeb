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

// What a run records on the earlier backup as it sets it aside, and what
// nothing else makes at the scratch name: hidden and system at once, which
// NTFS and FAT keep, and Wine too. A file there is put back as the backup by
// that alone, never by comparing it with the others, which an application
// may have changed since. Not read-only: Wine would not move it then.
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

// Clears what would stop the run replacing or removing one of its own files.
Result clear_attributes(const char* name)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError()) ? Result::done : last_error();
    if ((attrs & Blocking) == 0)
        return Result::done;
    const DWORD kept = attrs & ~Blocking;
    if (!SetFileAttributesA(name, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL))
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
        basic.FileAttributes = step != 0 ? step : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(held, FileBasicInfo, &basic, sizeof basic))
            return last_error();
    }
    return Result::done;
}

// The same for a file by its name.
Result give_attributes(const char* name, DWORD attrs)
{
    for (DWORD step : {attrs & ~FILE_ATTRIBUTE_READONLY, attrs}) {
        if (!SetFileAttributesA(name, step != 0 ? step : FILE_ATTRIBUTE_NORMAL))
            return last_error();
    }
    return Result::done;
}

// Moves one of the run's own files onto another, whatever its attributes.
Result move_own_file(const char* from_name, const char* to_name)
{
    const Result cleared = clear_attributes(to_name);
    return cleared == Result::done ? replace_file(from_name, to_name) : cleared;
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
// check the user file and what the run read against.
Result check_copy(CheckedFile& user, const char* name, Digest& copied)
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
    copied = Digest();
    if (copy.size != user.size || !same_contents(user.stream, copy.stream, copied) ||
        std::fseek(user.stream, 0, SEEK_SET) != 0)
        result = Result::failed;
    const Result closed = close_checked(copy);
    if (result == Result::done)
        result = closed;
    return result == Result::done ? sync_file(name) : result;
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
// empty file of the run's own onto that name: the move fails just as the
// run's own would at the end. Where the file system has no hard links
// (FAT) there is nothing to try it on. The empty file goes whenever the run
// ends, a killed run's too; a second name left behind is the next run's to
// remove. Wine lets no name of a held file go until the holder does: the
// second name stays till then, the same file, and the next run says busy
// as long as it is there.
Result check_unheld(const char* name, const char* link_name)
{
    if (!CreateHardLinkA(link_name, name, nullptr))
        return Result::done;
    const std::string empty_name = std::string(link_name) + "~";
    HANDLE empty = CreateFileA(empty_name.c_str(), DELETE, 0, nullptr, CREATE_NEW,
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

// Takes the lock file name, new or left by a run: see lock_run.
Result take_lock(const char* name, HANDLE& lock)
{
    // A run that was ending may still have its lock open, marked for
    // deletion, between our attempts; bounded, in case it never goes.
    Result result = Result::busy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0)
            Sleep(1);
        // New, empty and hidden: a run's own. Held with no sharing, and
        // deleted by the system when the run ends, however it ends.
        HANDLE held =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (held != INVALID_HANDLE_VALUE) {
            lock = held;
            return Result::done;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
            (error != ERROR_ACCESS_DENIED || GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES))
            return result_of(error);
        // Something is there: another run's lock, a lock left by a run the
        // system could not delete it for (a power loss), or someone's file.
        // Held with no sharing, it is ours to look at alone.
        held = CreateFileA(name, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (is_missing(error) || error == ERROR_ACCESS_DENIED) {
                result = result_of(error); // gone or going meanwhile: try again
                continue;
            }
            return result_of(error); // a sharing violation: a run holds it
        }
        BY_HANDLE_FILE_INFORMATION seen;
        if (!GetFileInformationByHandle(held, &seen)) {
            result = last_error();
            (void)CloseHandle(held); // only looked at
            return result;
        }
        const bool own = (seen.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0 &&
                         is_plain_file(seen.dwFileAttributes) && seen.nFileSizeHigh == 0 &&
                         seen.nFileSizeLow == 0;
        FILE_DISPOSITION_INFO deleted = {TRUE};
        if (!own) {
            result = Result::foreign;
        } else if (SetFileAttributesA(name, FILE_ATTRIBUTE_HIDDEN) &&
                   SetFileInformationByHandle(held, FileDispositionInfo, &deleted,
                                              sizeof deleted)) {
            // A run's own, left behind: taken over, and deleted as ours is.
            lock = held;
            return Result::done;
        } else {
            result = last_error();
        }
        (void)CloseHandle(held); // nothing was changed through it
        return result;
    }
    return result == Result::missing ? Result::busy : result;
}

Result remove_file(const char* name)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError()) ? Result::done : last_error();
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Result::failed; // no left-over of a run
    const Result cleared = clear_attributes(name);
    if (cleared != Result::done)
        return cleared;
    return DeleteFileA(name) || is_missing(GetLastError()) ? Result::done : last_error();
}

void remove_leftover(const char* name)
{
    (void)remove_file(name); // best effort: the next run removes it as well
}

// Finishes a backup that an interrupted run set aside at scratch_name:
// puts it back as backup_name where it can only be that, else removes it.
Result finish_set_aside(const char* user_name, const char* backup_name, const char* scratch_name)
{
    const DWORD attrs = GetFileAttributesA(scratch_name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return is_missing(GetLastError()) ? Result::done : last_error();
    // A second name of the user file or the backup, made to try whether
    // another program holds it: only the name goes, never the attributes,
    // which are that file's. Where it cannot go, the file is still held.
    std::uint64_t scratch = 0;
    std::uint64_t user = 0;
    std::uint64_t backup = 0;
    Result result = listed_index(scratch_name, scratch);
    if (result == Result::done)
        result = listed_index(user_name, user);
    if (result == Result::done)
        result = listed_index(backup_name, backup);
    if (result != Result::done)
        return result;
    if (scratch != 0 && (scratch == user || scratch == backup)) {
        (void)DeleteFileA(scratch_name); // whether it went is seen next
        if (GetFileAttributesA(scratch_name) != INVALID_FILE_ATTRIBUTES)
            return Result::busy;
        return is_missing(GetLastError()) ? Result::done : last_error();
    }
    // Anything without the mark is not the earlier backup, and must never
    // replace one.
    if (!is_plain_file(attrs) || (attrs & SetAsideMark) != SetAsideMark)
        return remove_file(scratch_name);
    // The earlier backup an interrupted run set aside, perhaps the only
    // complete copy there is: it goes back whatever is at the backup's name,
    // and stays set aside where that is no file it could replace, so that
    // the run fails on that name as it would without it.
    const DWORD there = GetFileAttributesA(backup_name);
    if (there == INVALID_FILE_ATTRIBUTES && !is_missing(GetLastError()))
        return last_error();
    if (there != INVALID_FILE_ATTRIBUTES && !is_plain_file(there))
        return Result::done;
    result = move_own_file(scratch_name, backup_name);
    // Only then does the mark go (the attributes it had are not known): it
    // cannot be lost on the way.
    if (result == Result::done && !SetFileAttributesA(backup_name, FILE_ATTRIBUTE_NORMAL))
        result = last_error();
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
        remove_leftover(scratch_name);
    return result;
}

} // namespace

// The platform's own state of each resource.
struct LockState {
    HANDLE handle = INVALID_HANDLE_VALUE;
};
struct FileState {
    CheckedFile file;
    // The bytes COPY's backup was checked against.
    Digest copied;
    // The earlier backup, set aside at the scratch name while the new one
    // is proven, held open on the way, and the attributes it had.
    HANDLE set_aside = INVALID_HANDLE_VALUE;
    DWORD set_aside_attributes = 0;
};
struct NewFileState {
    std::FILE* stream = nullptr;
    std::uint64_t position = 0; // where the stream stands
    bool placed = false;
};

namespace {

// Undoes a backup begun and not finished: the earlier backup is put back.
void abandon_backup(FileState& user)
{
    // With no earlier backup, COPY's proven one is left: it is the user
    // file as the run found it.
    if (user.set_aside == INVALID_HANDLE_VALUE)
        return;
    // Best effort: the next run puts the earlier backup back as well. What
    // the interpreter made at the backup's name goes, an empty directory too.
    HANDLE held = user.set_aside;
    user.set_aside = INVALID_HANDLE_VALUE;
    const DWORD there = GetFileAttributesA(BackupName);
    if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0)
        (void)RemoveDirectoryA(BackupName);
    else
        (void)clear_attributes(BackupName);
    if (rename_held(held, BackupName, true) == Result::done)
        (void)set_held_attributes(held, user.set_aside_attributes); // as it was
    (void)CloseHandle(held); // nothing was written through it
}

} // namespace

void LockEnd::operator()(LockState* lock) const
{
    // The system deletes it as the handle closes; it was opened so.
    (void)CloseHandle(lock->handle);
    delete lock;
}

void FileEnd::operator()(FileState* file) const
{
    abandon_backup(*file);
    (void)close_checked(file->file); // only read: a failed close loses nothing
    delete file;
}

void NewFileEnd::operator()(NewFileState* file) const
{
    if (file->stream != nullptr)
        (void)std::fclose(file->stream); // the file goes, or was given up on
    if (!file->placed)
        remove_leftover(NewName);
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
        const Result result = listed_as(names, seen.VolumeSerialNumber, index);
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
    const Result result = take_lock(LockName, state->handle);
    if (result == Result::done)
        lock.reset(state.release());
    return result;
}

Result clear_leftovers()
{
    const Result result = remove_file(NewName);
    return result == Result::done ? finish_set_aside(UserFileName, BackupName, ScratchName)
                                  : result;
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
    // No writer can come between: see begin_backup.
    return std::fread(into, 1, size, file->file.stream) == size ? Result::done : Result::unreadable;
}

Result close_file(File& file)
{
    const Result result = close_checked(file->file);
    file.reset();
    return result == Result::done ? result : Result::unreadable;
}

Result begin_backup(File& user)
{
    FileState& state = *user;
    CheckedFile& file = state.file;
    const DWORD attrs = GetFileAttributesA(BackupName);
    if (attrs == INVALID_FILE_ATTRIBUTES && !is_missing(GetLastError()))
        return last_error();
    const bool earlier = attrs != INVALID_FILE_ATTRIBUTES;
    // COPY would write into a directory of that name.
    if (earlier && !is_plain_file(attrs))
        return Result::failed;
    // Another program that holds the user file or the earlier backup open
    // in any way would make a move onto it fail at the end, after the
    // backup was replaced: the run is busy, with nothing touched. The run's
    // own handle on the user file would count as one: it goes meanwhile.
    // A read-only user file is not replaced.
    Result result = close_checked(file);
    if (result == Result::done)
        result = check_unshared(file.name, GENERIC_READ);
    if (result == Result::done && !file.read_only)
        result = check_unheld(file.name, ScratchName);
    if (result == Result::done)
        result = reopen_checked(file);
    if (result != Result::done)
        return result;
    if (earlier) {
        // COPY cuts the file it replaces before it writes: the earlier
        // backup is kept aside until the new one is proven, held, shared for
        // deletion only, so that no other program opens it to read or write
        // meanwhile. One that has it open so already makes the run busy
        // before anything is touched.
        // Read-only, it could not be opened to be moved: whatever happens,
        // it is given its attributes back.
        const DWORD kept = attrs & Settable;
        const DWORD writable = kept & ~FILE_ATTRIBUTE_READONLY;
        if ((attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
            !SetFileAttributesA(BackupName, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL))
            return last_error();
        // Tried before the run holds it: its own handle would count.
        result = check_unshared(BackupName, DELETE | FILE_READ_ATTRIBUTES);
        if (result == Result::done)
            result = check_unheld(BackupName, ScratchName);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (result == Result::done) {
            held = CreateFileA(BackupName, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (held == INVALID_HANDLE_VALUE)
                result = last_error();
        }
        if (result != Result::done) {
            (void)SetFileAttributesA(BackupName, kept); // as it was
            return result;
        }
        // Marked before it moves, so that it is never at the scratch name
        // unmarked; where the file system cannot keep the mark, an
        // interrupted run's could not be told from a stray file, and the
        // run stops with nothing changed.
        BY_HANDLE_FILE_INFORMATION seen;
        result = set_held_attributes(held, SetAsideMark);
        if (result == Result::done)
            result = GetFileInformationByHandle(held, &seen) ? Result::done : last_error();
        if (result == Result::done && (seen.dwFileAttributes & SetAsideMark) != SetAsideMark)
            result = Result::failed;
        if (result == Result::done)
            result = rename_held(held, ScratchName, false);
        if (result != Result::done) {
            (void)set_held_attributes(held, kept); // as it was, if it can be
            (void)CloseHandle(held);               // nothing else was changed through it
            return result;
        }
        state.set_aside = held;
        state.set_aside_attributes = kept;
    }
    // Only the run's own constant names go into the command line.
    result = run_interpreter(std::string("COPY ") + file.name + " " + BackupName + " > Nul");
    if (result == Result::done)
        result = check_copy(file, BackupName, state.copied);
    if (result == Result::done)
        return result;
    if (state.set_aside != INVALID_HANDLE_VALUE)
        abandon_backup(state);
    else
        remove_leftover(BackupName); // what COPY made of it, if anything
    return result;
}

Result finish_backup(File& user)
{
    FileState& state = *user;
    if (state.set_aside == INVALID_HANDLE_VALUE)
        return Result::done;
    // Unmarked from here on: a run stopped now leaves a scratch file that
    // the next removes, with the new backup complete.
    HANDLE held = state.set_aside;
    state.set_aside = INVALID_HANDLE_VALUE;
    Result result = set_held_attributes(held, FILE_ATTRIBUTE_NORMAL);
    (void)CloseHandle(held); // only its attributes were changed through it
    // The new backup takes the earlier one's place, then its own name: a
    // replacement fails while another program has the earlier one open at
    // all, where a deletion would wait for it and the name would stay.
    if (result == Result::done &&
        !MoveFileExA(BackupName, ScratchName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = GetLastError() == ERROR_ACCESS_DENIED ? Result::busy : last_error();
    if (result == Result::done)
        return replace_file(ScratchName, BackupName);
    // The earlier backup stays, as it was. Best effort: the failure is
    // reported anyway, and if this fails too the new backup stays.
    if (replace_file(ScratchName, BackupName) == Result::done)
        (void)give_attributes(BackupName, state.set_aside_attributes);
    return result;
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
                                CREATE_NEW, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    state->stream = stream_of(handle, _O_WRONLY, "wb");
    if (state->stream == nullptr) {
        remove_leftover(NewName);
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

Result replace_user(NewFile& out, File& user)
{
    // unchanged looked at the name just now, and a file held open without
    // delete sharing cannot be renamed over; nor can the run's own handle
    // stay open for the move.
    if (close_checked(user->file) != Result::done)
        return Result::unreadable;
    const Result result = replace_file(NewName, UserFileName);
    if (result == Result::done) {
        out->placed = true;
        return result;
    }
    // Should the move have taken the user file and not put the new one in
    // its place, the backup puts it back.
    if (nothing_at(UserFileName) == Result::done)
        (void)restore_file(BackupName, UserFileName, ScratchName); // the failure is reported anyway
    return result;
}

Result place_new(NewFile& out)
{
    if (MoveFileExA(NewName, UserFileName, MOVEFILE_WRITE_THROUGH)) {
        out->placed = true;
        return Result::done;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Result::changed
                                                                       : last_error();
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
