// What the files of the Windows platform share, and no other part of the
// program sees: the owners of a handle (Handle) and of a stream on one
// (Stream), the view of a file a handle gives (FileIdentity, CheckedFile,
// Seen), the attributes the run gives and takes, the state of each of
// platform.h's resources, and the calls one file makes of another. Each
// call is described where it is defined.
#pragma once

#include "platform.h"
#include "set_aside_record.h"

#include "outcomes.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <windows.h>

// Owns one handle, closed at its end: what a file, directory, job, process
// or thread handle the platform opens is held by, so that no return leaves
// one open. Where the order matters (a handle on a file stops a move onto
// it, and a close deletes a file marked so), close() lets go of it sooner.
// INVALID_HANDLE_VALUE, which CreateFile gives on failure, and null, which
// CreateJobObject gives, are both none.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle)
    {
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.release())
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            (void)close();
            handle_ = other.release();
        }
        return *this;
    }
    ~Handle()
    {
        (void)close(); // a failed close of a handle the run is done with loses nothing
    }

    HANDLE get() const
    {
        return handle_;
    }
    bool is_open() const
    {
        return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
    }
    // Gives up the handle to a new owner.
    HANDLE release()
    {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes it now: false if the close reports an error. None afterwards.
    bool close()
    {
        const HANDLE handle = release();
        return handle == INVALID_HANDLE_VALUE || handle == nullptr || CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Owns one C runtime stream, and the descriptor and handle under it, closed
// at its end: what the run reads the user file or the backup through, and
// writes the new file through. Where the order matters (the new file must
// be closed before it is removed) or the close's error does (a write it
// flushes may fail), close() lets go of it sooner.
class Stream {
  public:
    Stream() = default;
    explicit Stream(std::FILE* stream) : stream_(stream)
    {
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr))
    {
    }
    Stream& operator=(Stream&& other) noexcept
    {
        if (this != &other) {
            (void)close();
            stream_ = std::exchange(other.stream_, nullptr);
        }
        return *this;
    }
    ~Stream()
    {
        (void)close(); // only read, or given up on: a failed close loses nothing
    }

    std::FILE* get() const
    {
        return stream_;
    }
    bool is_open() const
    {
        return stream_ != nullptr;
    }
    // Closes it now: false if the close reports an error. None afterwards.
    bool close()
    {
        std::FILE* const stream = std::exchange(stream_, nullptr);
        return stream == nullptr || std::fclose(stream) == 0;
    }

  private:
    std::FILE* stream_ = nullptr;
};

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
    Stream stream; // binary, unbuffered, at the start of the file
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

// Everyone else may go on reading, writing and renaming the file while the
// run holds it open: the final move over the user file needs that too.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows will not delete, replace or write a read-only file, nor COPY onto a
// hidden or system one; the run's own files must lose those attributes first.
constexpr DWORD Blocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// What the new user file takes over from the user file: read-only never
// applies, since a read-only user file is not rewritten. The same bits as
// SetAsideMark, below, and another idea: a user file that has both looks
// marked, and its backup too, which is why only the lock's record says
// that a file is a run's.
constexpr DWORD TakenOver = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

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

// The platform's own state of each resource.
struct LockState {
    Handle handle;
    // The file holds a record: it stays when the run ends, however it ends,
    // until the run clears it.
    bool recorded = false;
    // The record a run left in the lock, taken over with it.
    SetAsideRecord found = {};
};

struct FileState {
    CheckedFile file;
    // The run's lock, in which the backup begun records an earlier backup
    // set aside; none until begin_backup. The lock outlives the file.
    LockState* lock = nullptr;
    // The bytes COPY's backup was checked against, and its file index.
    Digest copied;
    std::uint64_t copy_index = 0;
    // An earlier backup is set aside at the scratch name while the new one
    // is proven: held open on the way (until the new one is to take its
    // place), its index there, the attributes it had, and whether it is a
    // second name of the user file rather than a file of its own.
    bool aside = false;
    Handle set_aside;
    std::uint64_t set_aside_index = 0;
    DWORD set_aside_attributes = 0;
    bool second_name = false;
    SetAsideRecord record = {};
};

struct NewFileState {
    Stream stream;
    std::uint64_t position = 0; // where the stream stands
    std::uint64_t index = 0;    // the file's index, by which it is known when it is moved
    bool placed = false;
};

// handles.cc: one file, by a handle or by a name just seen to be it.
bool is_missing(DWORD error);
Result result_of(DWORD error);
Result last_error();
bool is_plain_file(DWORD attrs);
DWORD as_given(DWORD attrs);
HANDLE handle_of(const Stream& stream);
bool describe(HANDLE file, CheckedFile& info);
bool look(HANDLE handle, Seen& seen);
Stream stream_of(Handle handle, int flags, const char* mode);
bool same_contents(std::FILE* a, std::FILE* b, Digest& digest);
Result digests_of(HANDLE file, std::uint64_t size, std::uint64_t first_length, Digest& whole,
                  Digest& first);
Result clear_attributes(const char* name);
Result set_held_attributes(HANDLE held, DWORD attrs);
Result give_attributes(const char* name, DWORD attrs);
Result rename_held(HANDLE held, const char* to_name, bool replace);
Result delete_held(HANDLE held);
Result sync_file(const char* name);
Result replace_file(const char* from_name, const char* to_name);
Result restore_file(const char* backup_name, const char* name, const char* scratch_name);

// names_here.cc: which file a name is.
Result open_here(const char* name, DWORD access, DWORD share, Handle& handle, Seen& seen);
Result nothing_hidden_at(const char* name);
Result nothing_at(const char* name);
Result listed_index(const char* name, std::uint64_t& index);
Result open_checked(const char* name, CheckedFile& file);
Result close_checked(CheckedFile& file);
Result reopen_checked(CheckedFile& file);
Result check_outputs(const char* const* names);

// holders.cc: other programs that hold a file.
Result check_unshared(const char* name, DWORD access);
Result check_unheld(const char* name, const char* link_name);
Result remove_second_name(HANDLE file, const char* name, DWORD attrs, const char* other_name);

// interpreter.cc: COPY's backup, made and checked, and the job it runs in.
Result start_job();
Result make_backup(FileState& state);

// lock.cc: the record in the lock (its format: set_aside_record.h).
bool read_lock(HANDLE lock, const Seen& seen, SetAsideRecord& record);
Result write_record(LockState& lock, const SetAsideRecord& record);
Result clear_record(LockState& lock);

// leftovers.cc: what an interrupted run leaves.
Result remove_run_file(const char* name);
bool set_aside_left_over();

// set_aside.cc: the earlier backup, put back.
bool abandon_backup(FileState& user);
