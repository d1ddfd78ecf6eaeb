// Windows: the backup is made by the command interpreter's COPY command,
// which the run then checks rather than trusts.
#include "platform.h"

#include <cstring>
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

// Opens name for looking at only, a reparse point itself rather than what
// it names, and a directory too.
HANDLE open_to_look(const char* name)
{
    return CreateFileA(name, FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// Starts the interpreter the way the C library's system() finds it: the
// program COMSPEC names, and where it is not set, or cannot be found or
// opened, cmd.exe wherever Windows finds it.
bool start_interpreter(const std::string& command, PROCESS_INFORMATION& started)
{
    char comspec[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("COMSPEC", comspec, sizeof comspec);
    if (length > 0 && length < sizeof comspec) {
        if (start_suspended(comspec, std::string("\"") + comspec + "\" /c " + command, started))
            return true;
        const DWORD error = GetLastError();
        if (!is_missing(error) && error != ERROR_ACCESS_DENIED)
            return false;
    }
    return start_suspended(nullptr, "cmd.exe /c " + command, started);
}

// Hands command to the command interpreter and waits for it. It runs in a
// job that ends it, and whatever it started, when the run ends, however the
// run ends: a copy made after that could replace a later run's backup.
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
        return result == Result::missing ? Result::failed : result; // no copy was made
    user.identity.copied = Digest();
    if (copy.size != user.size || !same_contents(user.stream, copy.stream, user.identity.copied) ||
        std::fseek(user.stream, 0, SEEK_SET) != 0)
        result = Result::failed;
    const Result closed = close_checked(copy);
    if (result == Result::done)
        result = closed;
    return result == Result::done ? sync_file(name) : result;
}

// Whether a file at the scratch name, with the user file and backup as they
// are, can only be the earlier backup that a run set aside and did not put
// back: there is a user file, and the COPY did not finish.
Result set_aside_by_a_run(const char* user_name, const char* backup_name, bool& put_back)
{
    put_back = false;
    CheckedFile user;
    Result result = open_checked(user_name, user);
    if (result == Result::missing || result == Result::not_regular)
        return Result::done;
    if (result != Result::done)
        return result;
    CheckedFile backup;
    result = open_checked(backup_name, backup);
    if (result == Result::missing || result == Result::not_regular) {
        put_back = true;
        result = Result::done;
    } else if (result == Result::done) {
        Digest unused;
        put_back = backup.size != user.size || !same_contents(user.stream, backup.stream, unused);
        result =
            std::ferror(user.stream) || std::ferror(backup.stream) ? Result::failed : Result::done;
        (void)close_checked(backup); // only read
    }
    (void)close_checked(user); // only read
    return result;
}

} // namespace

Result prepare_process()
{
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
        for (const char* const* name = names; *name != nullptr; ++name) {
            HANDLE file = open_to_look(*name);
            if (file == INVALID_HANDLE_VALUE) {
                if (is_missing(GetLastError()))
                    continue;
                return last_error();
            }
            FILE_ID_INFO there;
            const bool looked =
                GetFileInformationByHandleEx(file, FileIdInfo, &there, sizeof there) != 0;
            const Result result = looked ? Result::done : last_error();
            (void)CloseHandle(file); // only looked at
            if (result != Result::done)
                return result;
            // Wine knows no volume for a handle it was given by a Unix
            // shell: the file alone must tell then.
            const bool same_volume =
                seen.VolumeSerialNumber == there.VolumeSerialNumber || seen.VolumeSerialNumber == 0;
            if (same_volume && std::memcmp(&seen.FileId, &there.FileId, sizeof seen.FileId) == 0)
                return Result::conflict;
        }
    }
    return Result::done;
}

Result check_replaceable(const char* const*)
{
    // Windows has no sticky directories: whoever may create the run's files
    // may replace them.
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
    if (!is_plain_file(attrs))
        return remove_file(scratch_name);
    // Anything else there is not the earlier backup, and must never replace
    // a complete one.
    bool put_back = false;
    const Result result = set_aside_by_a_run(user_name, backup_name, put_back);
    if (result != Result::done)
        return result;
    return put_back ? move_own_file(scratch_name, backup_name) : remove_file(scratch_name);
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
    if (earlier) {
        // COPY cuts the file it replaces before it writes: the earlier
        // backup is kept aside until the new one is proven. It is held so
        // that nobody else has it open: only then does its deletion remove
        // its name at once. Another program that has it open makes the run
        // busy before anything is touched.
        HANDLE held = CreateFileA(backup.name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (held == INVALID_HANDLE_VALUE)
            return last_error();
        // Read-only, it could not be deleted once proven unneeded.
        Result result = clear_attributes(backup.name);
        if (result == Result::done)
            result = rename_held(held, backup.scratch_name, false);
        if (result != Result::done) {
            (void)CloseHandle(held); // nothing was changed through it
            return result;
        }
        backup.handle = reinterpret_cast<std::intptr_t>(held);
        backup.set_aside = true;
    }
    // Only the run's own constant names go into the command line.
    Result result =
        run_interpreter(std::string("COPY ") + user.name + " " + backup.name + " > Nul");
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
    // Nobody else has it open, so its name goes as the handle closes.
    HANDLE held = handle_of(backup.handle);
    FILE_DISPOSITION_INFO deleted = {TRUE};
    const Result result =
        SetFileInformationByHandle(held, FileDispositionInfo, &deleted, sizeof deleted)
            ? Result::done
            : last_error();
    (void)CloseHandle(held); // nothing was written through it
    backup.handle = -1;
    backup.set_aside = false;
    if (result != Result::done)
        return result;
    // Left there, the next run would take it for an interrupted run's.
    const DWORD attrs = GetFileAttributesA(backup.scratch_name);
    if (attrs != INVALID_FILE_ATTRIBUTES)
        return Result::failed;
    return is_missing(GetLastError()) ? Result::done : last_error();
}

void abandon_backup(Backup& backup)
{
    // With no earlier backup, COPY's proven one is left: it is the user
    // file as the run found it.
    if (!backup.set_aside)
        return;
    // Best effort: the next run puts the earlier backup back as well.
    HANDLE held = handle_of(backup.handle);
    if (clear_attributes(backup.name) == Result::done)
        (void)rename_held(held, backup.name, true);
    (void)CloseHandle(held); // nothing was written through it
    backup.handle = -1;
    backup.set_aside = false;
}

Result create_like(const char* name, const CheckedFile& like, std::FILE*& stream, bool& cloned)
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

Result sync_and_close(std::FILE* stream, std::uint64_t)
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
