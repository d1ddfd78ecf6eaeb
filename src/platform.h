// What the run needs from the operating system. Each platform has its
// implementation, chosen by the build (POSIX: platform_posix.cc with the
// parts in posix/; Windows: the files in windows/), and a file for how the
// program was started (its command line and its output); the tests of the
// run's order link a fake in place of the first. Nothing here prints, and
// every name is relative to the current directory.
//
// The run holds three kinds of resource, each a handle that owns the
// platform's own state for it and undoes it at its end unless it was
// committed: so an early return leaves nothing behind. A call that needs
// what the lock holds is handed the lock.
//
//   RunLock   the one run's lock in a directory; its end removes and
//             releases it, unless it records what the next run must put
//             back (Windows).
//   File      a regular file opened for reading and checked, the user file
//             or its backup; with the user file, the backup begun of it.
//             What it makes may be recorded in the lock it was opened or
//             its backup begun under, which outlives it. Its end closes
//             it, and undoes a backup begun and not finished: the earlier
//             backup stays, or is put back.
//   NewFile   the new user file; its end closes it and removes it, unless
//             it was put in place.
//
// Calling sequence of one run:
//
//   prepare_process()                before anything else
//   lock_run(lock)                   nothing is created before it; then,
//                                    until the lock ends:
//     clear_leftovers(lock)          what only an interrupted run leaves
//     open_file(UserFileName, lock, user)   with a user file:
//       begin_backup(user, lock)
//       create_new(user, out)        write_new(out, ...) any number of
//       finish_new(out, size)          times, in order, then finish it
//       unchanged(user, digest)
//       finish_backup(user, out)     only now: a failure keeps the earlier
//       replace_user(out, user)        backup
//     open_file(BackupName, lock, backup)   with none: create_new,
//       ... close_file(backup)         write_new, finish_new as above,
//       place_new(out)                 then place_new
//     create_empty(UserFileName)     with neither
//
// A dry run takes no lock: it calls open_file with an empty one, and reads.
// A read-only user file is backed up (begin_backup, then finish_backup with
// an empty NewFile) and not rewritten. Every function that can fail returns
// a Result; on anything but done it has changed nothing, unless it says
// otherwise.
#pragma once

#include "digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Whether an argument that begins with a slash is a switch, as on Windows,
// where switches are also case-insensitive.
extern const bool slash_switches;

// What the command line holds straight after the program's name, with no
// blank between them, as one argument: "/N" of "usrreset/N", which Windows
// hands over as part of the name (its cmd.exe ends the name at the slash).
// Empty where nothing follows the name, and always on POSIX, whose shells
// split words themselves.
std::string glued_to_name();

// Whether stream is systemd's journal, as $JOURNAL_STREAM names it: a line
// that begins with "<N>" there is logged at priority N. Never on Windows.
bool is_journal(std::FILE* stream);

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
    unreadable,  // an I/O error reading, or looking at, a file the run opened
    failed,      // any other I/O error, or no memory
};

// The platform's own state of each resource, and how each ends.
struct LockState;
struct FileState;
struct NewFileState;
struct LockEnd {
    void operator()(LockState* lock) const;
};
struct FileEnd {
    void operator()(FileState* file) const;
};
struct NewFileEnd {
    void operator()(NewFileState* file) const;
};
using RunLock = std::unique_ptr<LockState, LockEnd>;
using File = std::unique_ptr<FileState, FileEnd>;
using NewFile = std::unique_ptr<NewFileState, NewFileEnd>;

// Makes the process ready for a run, or for a text that only prints, and
// looks at where its messages go: writes past a file size limit or into a
// closed pipe fail with an error instead of a signal, and no process the
// run starts outlives it (Windows); conflict if standard output or standard
// error is a file by one of the run's names (RunFiles) or one of the
// platform's own scratch files (Windows: BRINDLEX.TMP~), which a message
// written there would damage.
Result prepare_process();

// Takes the lock that one run at a time may hold in the current directory,
// BRINDLEX.LCK, private to the user file's owner (with none, the backup's;
// with neither, the runner's). First, with nothing created: denied if the
// run could not give its files that owner and group, or could not replace
// one of them (POSIX). busy if another run holds the lock; a lock file that
// no run holds is taken over. foreign if what is at the name is no lock
// file a run made: it is left alone. On failure lock is empty.
Result lock_run(RunLock& lock);

// Removes what only an interrupted run leaves: the new file, and at the
// scratch name either a backup in the making, removed, or an earlier
// backup a run had set aside (Windows), put back where the record that
// lock_run took over with the lock says it is one; the record goes once
// nothing it names is left aside. not_regular where a link or anything but
// a regular file is at one of those names; foreign where what is at the
// scratch name may be an earlier backup the run cannot tell for its own
// (Windows): it stays, and so does the backup. On failure what could not
// be removed stays, for the next run, and so does the record.
Result clear_leftovers(RunLock& lock);

// Opens name for reading if it is a regular file, without following a link
// and without opening anything else. Every later read and look goes
// through the file, never through the name again. On failure file is
// empty: missing where nothing is at the name; changed where another
// regular file took the name between the look and the open (POSIX: an
// application's save by rename). lock is the run's, or empty outside a run
// (a dry run): the backup is then the one a run would find, an earlier
// backup that an interrupted run set aside (Windows), which a run puts back
// first.
Result open_file(const char* name, const RunLock& lock, File& file);

// The size the file had when opened; whether it was read-only then.
std::uint64_t size_of(const File& file);
bool read_only(const File& file);

// Reads the next size bytes of file into `into`. unreadable if they are not
// all there; changed if the file was opened for writing since its backup
// began (the writer waits for the run: it must give up at once). The file
// stays open either way, and is read no further.
Result read_file(File& file, void* into, std::size_t size);

// Closes the file; unreadable if the close reports an error. The file is
// empty afterwards, whatever the result.
Result close_file(File& file);

// Begins the backup of the user file as BRINDLEX.OLD; the user file is
// never written. From here on the file is held as its backup will have it:
// where the platform copies at once (Windows, by the command interpreter's
// COPY), the copy is made and checked against the file here, and an
// earlier backup set aside until finish_backup; elsewhere (POSIX) the file
// is leased, so that any open of it for writing is seen, and the backup is
// made of the file itself by finish_backup. An earlier backup set aside is
// recorded in lock (Windows), the run's, which must outlive user: until the
// backup is finished, user's end puts it back and clears the record. busy
// if another program has the file open in a way that would spoil the
// backup. On failure the earlier backup is as it was.
Result begin_backup(File& user, RunLock& lock);

// Puts the backup in place, durably: from here on BRINDLEX.OLD holds the
// user file as it was opened. Where the file system can exchange names
// (POSIX), the earlier backup is kept aside until replace_user succeeds, or
// a read-only user file's backup is made; the user file's end puts it back
// after any later failure. out is the new user file made from user, or
// empty for a read-only user file: where the file system would not make it
// a clone of user (POSIX), the backup is not tried as one either. On
// failure the earlier backup is kept, or is put back by the user file's
// end.
Result finish_backup(File& user, const NewFile& out);

// Whether the user file is still as it was opened, unwritten since: the same
// file at its name, with the same size and times, and where the times
// cannot tell, the same bytes as digest, of a whole read. changed if not;
// failed where the bytes read match the backup and not what was read.
// Changes nothing.
Result unchanged(File& user, const Digest& digest);

// Whether unchanged will need the digest of the user file's bytes.
bool needs_digest(const File& user);

// Creates BRINDLEX.NEW for writing, failing if anything at all is there,
// with like's owner, group, permission bits and attributes (its ACL
// exactly) where the platform has them; set-ID bits come with finish_new,
// since a write clears them. Where the file system can share blocks it
// starts as a clone of like (see shared_block_size); out knows whether the
// file system refused that clone, which finish_backup is handed it to
// learn. On failure out is empty and nothing is left at the name.
Result create_new(File& like, NewFile& out);

// 0 where the new file starts empty and every byte must be written; else it
// starts as a clone of like, holding like's bytes already: only the bytes
// that differ need writing, in whole blocks of this size (a write of part
// of a shared block has the file system read the rest of it first).
std::uint32_t shared_block_size(const NewFile& out);

// Writes size bytes at offset at, which is never before the end of the last
// write. Where like had holes, a run of zeros may be left as one. On
// failure the file is removed by its end.
Result write_new(NewFile& out, std::uint64_t at, const void* bytes, std::size_t size);

// Makes the new file size bytes long (anything a clone had past it is cut),
// gives it like's whole mode, syncs it to disk and closes it. On failure it
// is closed too, and removed by its end.
Result finish_new(NewFile& out, std::uint64_t size);

// The last step with a user file: puts the new file in its place, durably,
// if the name is still the user file, unwritten, and says whether it was
// opened for writing up to then. The user file's handle is closed on the
// way where an open file cannot be replaced (Windows). changed if an
// application saved or wrote it meanwhile: where the file system can
// exchange names (POSIX), the new file and the user file are exchanged and
// the user file put back if an application saved by rename just before, or
// waits to write the old file; elsewhere a write that came after the rename
// has the file as it was put back from the backup. On any other failure the
// user file is as it was, put back from the backup if the rename had begun.
Result replace_user(NewFile& out, File& user);

// The last step with no user file: puts the new file at BRINDLEX.USR,
// durably, where nothing may be: changed if something is, which stays as it
// is (atomically where the file system can tell). On failure no new user
// file is left.
Result place_new(NewFile& out);

// Creates name, empty, with the permissions of any new file. On failure an
// empty file may be left, unsynced: it is what a success leaves.
Result create_empty(const char* name);
