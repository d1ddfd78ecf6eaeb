// What the run needs from the operating system. Each platform has one
// implementation file; the build picks it. Nothing here prints, and every
// function reports failure through its result.
#pragma once

#include <cstdint>
#include <cstdio>

// What a name turned out to be when the run opened it.
enum class Found {
    file,        // a regular file, opened without following a link
    missing,     // nothing by that name
    denied,      // there, but the run may not open it
    not_regular, // a link, directory, FIFO, device or anything but a regular file
    failed,      // the open or its check failed with an I/O error
};

// A regular file the run opened and checked, and what it was like then. Every
// later read goes through `stream`, never through the name again.
struct CheckedFile {
    const char* name = nullptr;
    std::FILE* stream = nullptr; // binary, unbuffered, at the start of the file
    std::uint64_t size = 0;
    bool read_only = false; // no write permission bit (POSIX), the attribute (Windows)
    // Identity and ownership, compared and copied by the platform alone.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
};

enum class Lock {
    held,        // this run is the only one in the directory until it exits
    busy,        // another run holds it
    unavailable, // the file system or the directory cannot be locked
    failed,      // an I/O error while trying
};

// Makes writes past a file size limit or into a closed pipe fail with an
// error the run can report, instead of a signal that ends the process.
void ignore_write_signals();

// Takes the lock on the current directory that one run at a time may hold.
Lock lock_directory();

// Removes name; a name that is not there is no error.
bool remove_file(const char* name);

// Undoes what an interrupted make_backup left at scratch_name: an earlier
// backup set aside there goes back to backup_name, anything else is removed.
bool recover_backup(const char* backup_name, const char* scratch_name);

// Opens name for reading if it is a regular file, without following a link
// and without opening anything else.
Found open_checked(const char* name, CheckedFile& file);

// Closes the file's stream; false if the close reports an error.
inline bool close_checked(CheckedFile& file)
{
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    return std::fclose(stream) == 0;
}

// Makes backup_name a durable, verified copy of user, by way of scratch_name;
// on failure the earlier backup_name is kept, or put back by recover_backup.
// On success backup is that copy, open for reading. The user file is never
// written.
// denied says whether a failure was for want of permission.
bool make_backup(CheckedFile& user, const char* backup_name, const char* scratch_name,
                 CheckedFile& backup, bool& denied);

// Creates name for binary writing, failing if anything at all is there. It
// gets like's owner, group and permission bits where the platform has them,
// or the usual ones for a new file when like is null. denied says whether a
// failure was for want of permission rather than an I/O error.
std::FILE* create_file(const char* name, const CheckedFile* like, bool& denied);

// Syncs to disk what has been written through the flushed stream.
bool sync_data(std::FILE* stream);

// Whether name is still the file user was when it was checked, unwritten
// since; with user null, whether nothing is there. failed says whether a
// false came from an I/O error rather than a change.
bool unchanged(const char* name, const CheckedFile* user, bool& failed);

// Atomically puts from_name in the place of to_name, replacing what is there.
bool replace_file(const char* from_name, const char* to_name);

// Makes the renames done in the current directory durable, the last of them
// the one onto renamed_name.
bool sync_directory(const char* renamed_name);

// Puts backup, still unchanged under its name, back as name by way of
// scratch_name, durably.
bool restore_file(const CheckedFile& backup, const char* name, const char* scratch_name);
