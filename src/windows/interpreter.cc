// The backup by the command interpreter's COPY, which the run checks
// rather than trusts: the process made ready (a job that ends whatever the
// run starts, and COPY told not to ask); the interpreter found by a whole
// path, never by a search of the data's directory, run in a job of its own
// and waited for; and its copy compared byte for byte with the user file,
// then moved to the backup's name only where nothing came there meanwhile.
#include "internal.h"

#include "outcomes.h"

#include <cstring>
#include <string>

namespace {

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
    // Closed last, once the job is: it is only written to.
    const Handle output(
        CreateFileA("NUL", GENERIC_WRITE, ShareAll, &inherited, OPEN_EXISTING, 0, nullptr));
    if (!output.is_open())
        return Result::failed;
    // Its end ends whatever is still running in it, a suspended interpreter too.
    const Handle job(CreateJobObjectA(nullptr, nullptr));
    if (!job.is_open())
        return Result::failed;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    PROCESS_INFORMATION started = {};
    Result result = Result::failed;
    if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) &&
        start_interpreter(command, output.get(), started)) {
        // Only waited on, the thread closed first.
        const Handle process(started.hProcess);
        const Handle thread(started.hThread);
        // Its result says nothing reliable: the copy is checked instead.
        if (!AssignProcessToJobObject(job.get(), process.get()))
            (void)TerminateProcess(process.get(), 1); // never ran; the run fails anyway
        else if (ResumeThread(thread.get()) != DWORD(-1) &&
                 WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0)
            result = Result::done;
    }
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
    if (copy.size != user.size || !same_contents(user.stream.get(), copy.stream.get(), copied) ||
        std::fseek(user.stream.get(), 0, SEEK_SET) != 0)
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

} // namespace

Result start_job()
{
    // The run goes into a job of its own that ends everything in it when
    // the run ends, however it ends: an interpreter is in it from the
    // moment it exists, before it is moved into its own job, so none can
    // outlive the run and copy later over a later run's backup. Once the
    // run is in it, its handle is let go of and never closed: closing it
    // would end the run itself.
    Handle job(CreateJobObjectA(nullptr, nullptr));
    if (!job.is_open())
        return Result::failed;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(job.get(), GetCurrentProcess()))
        return Result::failed; // closed: the run is not in it
    (void)job.release();
    // COPY asks before it replaces a file unless told not to; there is
    // nobody to answer.
    return SetEnvironmentVariableA("COPYCMD", "/Y") ? Result::done : Result::failed;
}

// Has the interpreter copy the user file into a file that the run has just
// made at the new file's name and holds, so that COPY writes into nothing
// a link put at a name meanwhile could lead elsewhere; checks the copy, and
// moves it to the backup's name, where nothing may be by then.
Result make_backup(FileState& state)
{
    CheckedFile& file = state.file;
    // Held for reading: COPY may write it, and no other program may rename
    // or delete it meanwhile.
    Handle held(CreateFileA(NewName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (!held.is_open()) {
        const DWORD error = GetLastError();
        // clear_leftovers left nothing there: a link put there since.
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Result::not_regular
                                                                           : result_of(error);
    }
    Seen made;
    Result result = look(held.get(), made) ? Result::done : last_error();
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
    (void)held.close(); // only looked at: it shares no deletion
    Handle copy;
    Seen seen;
    if (result == Result::done)
        result = open_here(NewName, DELETE, ShareAll, copy, seen);
    if (result == Result::done && seen.index != made.index)
        result = Result::failed; // another program put another file there
    // Nothing may have come to the backup's name meanwhile: a file another
    // program put there stays (busy), and so does a link, which Wine's
    // rename would replace where it names nothing.
    if (result == Result::done) {
        Handle there; // only looked at
        Seen other;
        result = open_here(BackupName, 0, ShareAll, there, other);
        if (result == Result::done)
            result = Result::busy;
        else if (result == Result::missing) {
            result = nothing_hidden_at(BackupName);
        }
    }
    if (result == Result::done) {
        result = rename_held(copy.get(), BackupName, false);
        const DWORD error = GetLastError();
        if (result == Result::failed &&
            (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            result = Result::not_regular; // put there meanwhile: left alone
    }
    const bool moved = result == Result::done;
    if (moved) {
        // The rename is made, whatever the flush says.
        (void)FlushFileBuffers(copy.get());
        // Numbered where it is now: FAT numbers a file by its place.
        Seen there;
        result = look(copy.get(), there) ? Result::done : last_error();
        if (result == Result::done)
            state.copy_index = there.index;
        else
            (void)delete_held(copy.get()); // the run's own copy, at the backup's name
    }
    (void)copy.close(); // only renamed through it, or deleted
    if (!moved)
        (void)remove_run_file(NewName); // best effort: the next run removes it as well
    return result;
}
