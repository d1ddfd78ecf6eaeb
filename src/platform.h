// What the run needs from the operating system. Each platform has one
// implementation file, chosen by the build. Nothing here prints.
//
// Calling sequence of one run, all names relative to the current directory:
//
//   prepare_process()
//   check_outputs(names)            before anything else
//   check_replaceable(names)        before anything is created
//   check_owner(like)               likewise
//   lock_run(name, like, lock)      then, until unlock_run(lock):
//     remove_leftover(name) ...     what only an interrupted run leaves
//     finish_set_aside(...)
//     open_checked(user)            the user file, or with none the backup
//     lease_file(user)              with a user file: from here on
//                                   check_lease(user) says if it was opened
//                                   for writing since
//     begin_backup(user, ...)       with a user file
//     create_like(new, user)        the new user file: write it,
//     sync_and_close(new, ...)        give it user's mode, sync, close it
//     unchanged(user, digest)
//     finish_backup(user, ...) or abandon_backup(...)
//     ready_to_replace(user)
//     replace_file(new, user)       with none, place_file(new, user);
//                                   then sync_directory
//     close_checked(user)
//   unlock_run(lock)
//
// Every function that can fail returns a Result; on anything but done it
// has left no file of its own behind, unless it says otherwise.
#pragma once

#include "digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Whether an argument that begins with a slash is a switch, as on Windows,
// where switches are also case-insensitive.
extern const bool slash_switches;

// What a call met.
enum class Result {
    done,
    missing,     // nothing by that name
    denied,      // no permission, a read-only file system, or a file the run may not replace
    not_regular, // a link, directory, FIFO, device or anything but a regular file
    busy,        // another run holds the lock, or another program holds the file
    changed,     // the file is no longer what it was when the run opened it
    conflict,    // standard output or error is one of the run's files
    foreign,     // something the run did not make is where it makes its own file
    failed,      // an I/O error, or no memory
};

// What the platform saw of a file when it opened it, for its own later
// checks and for giving its owner and permissions on; the run only carries it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t opened_ns = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0; // permission bits (POSIX), attributes (Windows)
    Digest copied;          // the bytes a copy was checked against, where one is (Windows)
    bool leased = false;    // the platform is told of any open for writing (POSIX)
    bool no_clone = false;  // the file system refused to clone it: copy or link instead
};

// A regular file the run opened and checked. Every later read goes through
// stream, never through the name again.
struct CheckedFile {
    const char* name = nullptr;
    std::FILE* stream = nullptr; // binary, unbuffered, at the start of the file
    std::uint64_t size = 0;
    bool read_only = false; // no write permission bit (POSIX), the attribute (Windows)
    // Non-zero where the file has holes: a copy may leave a hole for any run
    // of this many zero bytes that starts at a multiple of it.
    std::uint32_t hole_size = 0;
    // Where create_like made a clone of this file: the block size of the
    // clone's file system (0 if it cannot tell), which a write over shared
    // blocks should cover whole.
    std::uint32_t clone_block_size = 0;
    FileIdentity identity;
};

// The lock a run holds; the platform's own.
struct RunLock {
    std::intptr_t handle = -1;
};

// The backup as a run makes it: what begin_backup did for finish_backup or
// abandon_backup to complete or undo.
struct Backup {
    const char* name = nullptr;         // BRINDLEX.OLD
    const char* scratch_name = nullptr; // where it is made, or the earlier one set aside
    bool set_aside = false;             // the earlier backup is at scratch_name
    std::intptr_t handle = -1;          // the platform's own, on what it set aside
};

// Makes ready for a run: writes past a file size limit or into a closed
// pipe fail with an error instead of a signal, and child processes get no
// console output of their own.
Result prepare_process();

// conflict if standard output or standard error is a file by one of the
// null-terminated names: a message written there would damage it.
Result check_outputs(const char* const* names);

// denied if the run could not remove or replace a file by one of the
// null-terminated names that is there (a sticky directory and another
// user's file); nothing is created.
Result check_replaceable(const char* const* names);

// denied unless the run can give its files the owner and group of the
// first of the null-terminated like_names that is there: it runs as root,
// or as that owner and a member of that group. Nothing is created.
Result check_owner(const char* const* like_names);

// Takes the lock that one run at a time may hold in the current directory:
// a file named name, private to the owner of the first of the
// null-terminated like_names that is there (else to the runner), so that
// nobody else may open it at all. busy if
// another run holds it; a lock file that no run holds is taken over.
// foreign if what is at name is no lock file a run made (anything but an
// empty file the run may take over): it is left alone.
Result lock_run(const char* name, const char* const* like_names, RunLock& lock);

// Removes the lock file while still holding it, then lets it go. A lock
// file that cannot be removed is taken over by the next run.
void unlock_run(const char* name, RunLock& lock);

// Removes name; a name that is not there is done.
Result remove_file(const char* name);

// Removes what a failed run wrote, if it can: the next run removes it too.
void remove_leftover(const char* name);

// Finishes a backup that an interrupted run set aside at scratch_name:
// puts it back as backup_name where it can only be that, else removes it.
Result finish_set_aside(const char* user_name, const char* backup_name, const char* scratch_name);

// Opens name for reading if it is a regular file, without following a link
// and without opening anything else.
Result open_checked(const char* name, CheckedFile& file);

// Closes the file's stream, and with it any lease, unless it is closed
// already; failed if the close reports an error.
Result close_checked(CheckedFile& file);

// Asks to be told of any open of file for writing from now on. busy if a
// process has it open for writing or mapped writable; done without a lease
// where the file system or the run's rights give none (the times then
// tell alone).
Result lease_file(CheckedFile& file);

// changed if file was opened for writing since lease_file: the run must
// then give up at once, since that open waits for it. done without a lease.
Result check_lease(const CheckedFile& file);

// The last look before the user file is replaced: changed unless name is
// still the file that file was opened as, unwritten. Where an open file
// cannot be replaced (Windows) it closes file's stream, as close_checked
// does, which then does nothing more; elsewhere the stream, and its
// lease, stay until close_checked.
Result ready_to_replace(const char* name, CheckedFile& file);

// Starts the backup of user as backup.name; the user file is never written.
// Where the platform backs up by copying at once, the copy is made and
// checked here, and any earlier backup set aside until finish_backup.
Result begin_backup(CheckedFile& user, Backup& backup);

// Puts the backup in place, durably: from here on backup.name holds the
// user file as it was opened. On failure the earlier backup is kept.
Result finish_backup(CheckedFile& user, Backup& backup);

// Undoes begin_backup: the earlier backup stays, or is put back.
void abandon_backup(Backup& backup);

// Creates name for binary writing, failing if anything at all is there, with
// like's owner, group, permission bits and attributes (ACLs exactly like's)
// where the platform has them; set-ID bits come with sync_and_close, since
// a write clears them. Where the file system can share blocks, it starts as
// a clone of like, at no data cost, and cloned says so; else it starts
// empty, and like.identity.no_clone says why.
Result create_like(const char* name, CheckedFile& like, std::FILE*& stream, bool& cloned);

// Creates name, empty, with the permissions of any new file.
Result create_empty(const char* name);

// Flushes what was written through stream, gives it like's whole mode,
// syncs it to disk and closes it; size is what the file must come to, holes
// included, and anything past it (what a clone had beyond the whole
// records) is cut. The stream is closed whatever the result.
Result sync_and_close(std::FILE* stream, std::uint64_t size, const CheckedFile& like);

// Whether name is still the file user was when opened, unwritten since:
// same file, no open for writing (where leased), same size and times, and
// where times cannot tell (too coarse, or too recent), the same bytes as
// the digest of a whole read. changed if not.
Result unchanged(const char* name, CheckedFile& user, const Digest& digest);

// Whether unchanged will need the digest of user's bytes, or its times tell.
bool needs_digest(const CheckedFile& user);

// done if nothing is at name, changed if something is.
Result nothing_at(const char* name);

// Puts from_name in the place of to_name. Atomically where the file system
// can; where it cannot replace a name, to_name is removed first.
Result replace_file(const char* from_name, const char* to_name);

// Puts from_name at to_name, where nothing may be: changed if something is,
// which stays as it is (atomically where the file system can tell).
Result place_file(const char* from_name, const char* to_name);

// Makes the renames done in the current directory durable, the last of
// them the one onto renamed_name.
Result sync_directory(const char* renamed_name);

// Puts the file at backup_name back as name by way of scratch_name, durably.
Result restore_file(const char* backup_name, const char* name, const char* scratch_name);
