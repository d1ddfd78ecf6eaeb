// Windows: the backup is made by the command interpreter's COPY command,
// which the run then checks rather than trusts.
#include "platform.h"

#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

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

// The attributes the earlier backup had before the run set it aside: a run
// that fails puts it back with them.
DWORD set_aside_attributes = 0;

// The interpreter's standard output and error: its own complaints ("Access
// denied.", "Disk full.") must not reach the console, where the run's one
// message is all there is.
HANDLE interpreter_output = INVALID_HANDLE_VALUE;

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

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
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
    static char a_buffer[PieceSize];
    static char b_buffer[PieceSize];
    for (;;) {
        const std::size_t a_got = std::fread(a_buffer, 1, sizeof a_buffer, a);
        const std::size_t b_got = std::fread(b_buffer, 1, sizeof b_buffer, b);
        if (a_got != b_got || std::memcmp(a_buffer, b_buffer, a_got) != 0)
            return false;
        add_to_digest(digest, a_buffer, a_got);
        if (a_got < sizeof a_buffer)
            break;
    }
    return !std::ferror(a) && !std::ferror(b);
}

// Digests of the size bytes of the file that handle is open on, whole and
// of its first `first_length` bytes.
Result digests_of(HANDLE file, std::uint64_t size, std::uint64_t first_length, Digest& whole,
                  Digest& first)
{
    static char buffer[PieceSize];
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
bool start_suspended(const char* interpreter, std::string command_line,
                     PROCESS_INFORMATION& started)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = interpreter_output;
    startup.hStdError = interpreter_output;
    return CreateProcessA(interpreter, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &started) != 0;
}

// Starts the interpreter the program COMSPEC names (quotes around it
// allowed), and where it is not set, or cannot be found or opened, the
// system's own cmd.exe by its full path: never one a search would find
// first in the current directory, which is the data's.
bool start_interpreter(const std::string& command, PROCESS_INFORMATION& started)
{
    char comspec[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("COMSPEC", comspec, sizeof comspec);
    if (length > 0 && length < sizeof comspec) {
        std::string program = comspec;
        if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
            program = program.substr(1, program.size() - 2);
        if (!program.empty() &&
            start_suspended(program.c_str(), "\"" + program + "\" /c " + command, started))
            return true;
        const DWORD error = GetLastError();
        if (!program.empty() && !is_missing(error) && error != ERROR_ACCESS_DENIED &&
            error != ERROR_INVALID_NAME)
            return false;
    }
    char system[MAX_PATH];
    const UINT got = GetSystemDirectoryA(system, sizeof system);
    if (got == 0 || got >= sizeof system)
        return false;
    const std::string cmd = std::string(system) + "\\cmd.exe";
    return start_suspended(cmd.c_str(), "\"" + cmd + "\" /c " + command, started);
}

// Hands command to the command interpreter and waits for it. It is moved
// into a job of its own, nested in the run's, that ends whatever it started
// once it has finished: a copy made after the check could go unseen.
Result run_interpreter(const std::string& command)
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return Result::failed;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    PROCESS_INFORMATION started = {};
    Result result = Result::failed;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        start_interpreter(command, started)) {
        // Its result says nothing reliable: the copy is checked instead.
        if (!AssignProcessToJobObject(job, started.hProcess))
            (void)TerminateProcess(started.hProcess, 1); // never ran; the run fails anyway
        else if (ResumeThread(started.hThread) != DWORD(-1) &&
                 WaitForSingleObject(started.hProcess, INFINITE) == WAIT_OBJECT_0)
            result = Result::done;
        (void)CloseHandle(started.hThread);  // only waited on
        (void)CloseHandle(started.hProcess); // likewise
    }
    (void)CloseHandle(job); // ends whatever is still running in it, a suspended interpreter too
    return result;
}

// Whether the interpreter's copy is the user file, byte for byte, and on
// disk. user.identity.copied gets the digest of the bytes compared, for
// unchanged to check the user file and what the rebuild read against.
Result check_copy(CheckedFile& user, const char* name)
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
    user.identity.copied = Digest();
    if (copy.size != user.size || !same_contents(user.stream, copy.stream, user.identity.copied) ||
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
    alignas(FILE_ID_BOTH_DIR_INFO) static char listing[1 << 16];
    FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;
    for (bool more = true; result == Result::done && more;) {
        if (!GetFileInformationByHandleEx(dir, part, listing, sizeof listing)) {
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

} // namespace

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
    if (!SetEnvironmentVariableA("COPYCMD", "/Y"))
        return Result::failed;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    interpreter_output =
        CreateFileA("NUL", GENERIC_WRITE, ShareAll, &inherited, OPEN_EXISTING, 0, nullptr);
    return interpreter_output != INVALID_HANDLE_VALUE ? Result::done : Result::failed;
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

Result check_replaceable(const char* const*)
{
    // Windows has no sticky directories: whoever may create the run's files
    // may replace them.
    return Result::done;
}

Result check_owner(const char* const*)
{
    // A new file's owner is its creator, and its rights the directory's:
    // there is nothing of the user file's owner to keep.
    return Result::done;
}

Result lock_run(const char* name, const char* const*, RunLock& lock)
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
            lock.handle = reinterpret_cast<std::intptr_t>(held);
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
            lock.handle = reinterpret_cast<std::intptr_t>(held);
            return Result::done;
        } else {
            result = last_error();
        }
        (void)CloseHandle(held); // nothing was changed through it
        return result;
    }
    return result == Result::missing ? Result::busy : result;
}

void unlock_run(const char*, RunLock& lock)
{
    if (lock.handle == -1)
        return;
    // The system deletes it as the handle closes; it was opened so.
    (void)CloseHandle(handle_of(lock.handle));
    lock.handle = -1;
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

Result close_checked(CheckedFile& file)
{
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    if (stream == nullptr)
        return Result::done; // closed already
    return std::fclose(stream) == 0 ? Result::done : Result::failed;
}

Result begin_backup(CheckedFile& user, Backup& backup)
{
    backup.set_aside = false;
    const DWORD attrs = GetFileAttributesA(backup.name);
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
    Result result = close_checked(user);
    if (result == Result::done)
        result = check_unshared(user.name, GENERIC_READ);
    if (result == Result::done && !user.read_only)
        result = check_unheld(user.name, backup.scratch_name);
    if (result == Result::done)
        result = reopen_checked(user);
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
        set_aside_attributes = attrs & Settable;
        const DWORD writable = set_aside_attributes & ~FILE_ATTRIBUTE_READONLY;
        if ((attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
            !SetFileAttributesA(backup.name, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL))
            return last_error();
        // Tried before the run holds it: its own handle would count.
        result = check_unshared(backup.name, DELETE | FILE_READ_ATTRIBUTES);
        if (result == Result::done)
            result = check_unheld(backup.name, backup.scratch_name);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (result == Result::done) {
            held = CreateFileA(backup.name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (held == INVALID_HANDLE_VALUE)
                result = last_error();
        }
        if (result != Result::done) {
            (void)SetFileAttributesA(backup.name, set_aside_attributes); // as it was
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
            result = rename_held(held, backup.scratch_name, false);
        if (result != Result::done) {
            (void)set_held_attributes(held, set_aside_attributes); // as it was, if it can be
            (void)CloseHandle(held); // nothing else was changed through it
            return result;
        }
        backup.handle = reinterpret_cast<std::intptr_t>(held);
        backup.set_aside = true;
    }
    // Only the run's own constant names go into the command line.
    result = run_interpreter(std::string("COPY ") + user.name + " " + backup.name + " > Nul");
    if (result == Result::done)
        result = check_copy(user, backup.name);
    if (result == Result::done)
        return result;
    if (backup.set_aside)
        abandon_backup(backup);
    else
        remove_leftover(backup.name); // what COPY made of it, if anything
    return result;
}

Result finish_backup(CheckedFile&, Backup& backup)
{
    if (!backup.set_aside)
        return Result::done;
    // Unmarked from here on: a run stopped now leaves a scratch file that
    // the next removes, with the new backup complete.
    HANDLE held = handle_of(backup.handle);
    Result result = set_held_attributes(held, FILE_ATTRIBUTE_NORMAL);
    (void)CloseHandle(held); // only its attributes were changed through it
    backup.handle = -1;
    backup.set_aside = false;
    // The new backup takes the earlier one's place, then its own name: a
    // replacement fails while another program has the earlier one open at
    // all, where a deletion would wait for it and the name would stay.
    if (result == Result::done && !MoveFileExA(backup.name, backup.scratch_name,
                                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = GetLastError() == ERROR_ACCESS_DENIED ? Result::busy : last_error();
    if (result == Result::done)
        return replace_file(backup.scratch_name, backup.name);
    // The earlier backup stays, as it was. Best effort: the failure is
    // reported anyway, and if this fails too the new backup stays.
    if (replace_file(backup.scratch_name, backup.name) == Result::done)
        (void)give_attributes(backup.name, set_aside_attributes);
    return result;
}

void abandon_backup(Backup& backup)
{
    // With no earlier backup, COPY's proven one is left: it is the user
    // file as the run found it.
    if (!backup.set_aside)
        return;
    // Best effort: the next run puts the earlier backup back as well. What
    // the interpreter made at the backup's name goes, an empty directory too.
    HANDLE held = handle_of(backup.handle);
    const DWORD there = GetFileAttributesA(backup.name);
    if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0)
        (void)RemoveDirectoryA(backup.name);
    else
        (void)clear_attributes(backup.name);
    if (rename_held(held, backup.name, true) == Result::done)
        (void)set_held_attributes(held, set_aside_attributes); // as it was
    (void)CloseHandle(held);                                   // nothing was written through it
    backup.handle = -1;
    backup.set_aside = false;
}

Result create_like(const char* name, CheckedFile& like, std::FILE*& stream, bool& cloned)
{
    cloned = false; // no block sharing is asked of the file system here
    const DWORD kept = like.identity.mode & Kept;
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    stream = stream_of(handle, _O_WRONLY, "wb");
    if (stream != nullptr)
        return Result::done;
    remove_leftover(name);
    return Result::failed;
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

Result sync_and_close(std::FILE* stream, std::uint64_t, const CheckedFile&)
{
    // The size needs no help here: every byte is written, holes never made.
    Result result = std::fflush(stream) == 0 ? Result::done : Result::failed;
    if (result == Result::done && !FlushFileBuffers(handle_of(stream)))
        result = last_error();
    const bool closed = std::fclose(stream) == 0;
    return result == Result::done && !closed ? Result::failed : result;
}

Result unchanged(const char* name, CheckedFile& user, const Digest& digest)
{
    // A handle of its own: a file system that returned other bytes through
    // the run's handle (FAT through FUSE has) need not do so through it.
    HANDLE now = CreateFileA(name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return is_missing(GetLastError()) ? Result::changed : last_error();
    CheckedFile there;
    CheckedFile held;
    Result result = Result::done;
    if (!describe(now, there) || !describe(handle_of(user.stream), held))
        result = last_error();
    else if (there.identity.device != user.identity.device ||
             there.identity.inode != user.identity.inode || held.size != user.size ||
             held.identity.modified_ns != user.identity.modified_ns ||
             held.identity.changed_ns != user.identity.changed_ns)
        result = Result::changed;
    // Times can miss a write (FAT keeps two seconds, NTFS may update them
    // late), and the bytes are cheap to read once more.
    Digest whole;
    Digest first;
    if (result == Result::done)
        result = digests_of(now, user.size, digest.length, whole, first);
    (void)CloseHandle(now); // only read
    if (result != Result::done)
        return result;
    if (!(whole == user.identity.copied))
        return Result::changed; // written since it was compared with its backup
    // The user file is as it was backed up, but what the new file was made
    // from is not what it holds.
    return first == digest ? Result::done : Result::failed;
}

bool needs_digest(const CheckedFile&)
{
    return true; // times can miss a write here: the check always compares the bytes
}

Result lease_file(CheckedFile&)
{
    // The run's handle on the user file shares no writing: no writer can
    // open it while the run works, and one that has it open makes it busy.
    return Result::done;
}

Result check_lease(const CheckedFile&)
{
    return Result::done;
}

Result ready_to_replace(const char*, CheckedFile& file)
{
    // unchanged looked at the name just now, and a file held open without
    // delete sharing cannot be renamed over; nor can the run's own handle
    // stay open for the move.
    return close_checked(file);
}

Result place_file(const char* from_name, const char* to_name)
{
    if (MoveFileExA(from_name, to_name, MOVEFILE_WRITE_THROUGH))
        return Result::done;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Result::changed
                                                                       : last_error();
}

Result nothing_at(const char* name)
{
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
        return Result::changed;
    return is_missing(GetLastError()) ? Result::done : last_error();
}

Result replace_file(const char* from_name, const char* to_name)
{
    if (!MoveFileExA(from_name, to_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return Result::done;
}

Result sync_directory(const char*)
{
    // A move made with MOVEFILE_WRITE_THROUGH is on disk when it returns.
    return Result::done;
}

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

const bool slash_switches = true;
