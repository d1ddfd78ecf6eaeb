// What an interrupted Windows run leaves, and the next run's clearing of
// it: the new file and the empty trial file removed where they are plain
// files; at the scratch name, a second name a run made removed, an earlier
// backup (or the new one about to replace it) put back where the lock's
// record names it, a file that bears the set-aside mark and no record left
// alone, and anything else removed. A dry run counts the backup that a run
// would put back (set_aside_left_over).
#include "internal.h"

#include "outcomes.h"

#include <cstdint>

// Removes one of the run's own files left by an interrupted run, once it is
// seen to be a regular file at the name: a link, reparse point or directory
// there is no run's, and is left alone (not_regular). Read-only goes first,
// since Windows deletes no read-only file.
Result remove_run_file(const char* name)
{
    Handle file; // its close deletes it, if it was marked so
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
        result = delete_held(file.get());
    return result;
}

namespace {

// The backup's name, where a set-aside backup is to go back: done where it
// may be replaced (its attributes cleared) or nothing is there; not_regular
// where a directory or link is, which the set-aside backup must not
// replace.
Result ready_for_the_backup()
{
    Handle there;
    Seen seen;
    Result result = open_here(BackupName, 0, ShareAll, there, seen);
    if (result == Result::missing)
        return nothing_hidden_at(BackupName);
    if (result != Result::done)
        return result;
    (void)there.close(); // only looked at: it would stop the move onto it
    return clear_attributes(BackupName);
}

// Finishes what an interrupted run left at the scratch name, as its record
// says: see clear_leftovers.
Result finish_set_aside(SetAsideRecord& found, bool& cleared)
{
    cleared = false;
    Handle file;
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
        result = remove_second_name(file.get(), ScratchName, seen.attributes,
                                    seen.index == user ? UserFileName : BackupName);
        (void)file.close(); // removes the name, unless another program holds the file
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
        if (result == Result::not_regular)
            return Result::done; // nothing was changed through the handle
        if (result == Result::done) {
            result = rename_held(file.get(), BackupName, true);
            if (result == Result::denied)
                result = Result::busy; // another program holds what is there
        }
        // The mark goes only once it is back: it cannot be lost on the way.
        if (result == Result::done && earlier)
            result = give_attributes(BackupName, found.attributes);
        cleared = result == Result::done;
        return result; // the handle was only renamed through
    }
    if (result == Result::done && (seen.attributes & SetAsideMark) == SetAsideMark) {
        // Marked as a run marks the earlier backup, and recorded by none:
        // it may still be one, whose record went. Left alone, and so is the
        // backup.
        return Result::foreign;
    }
    // Anything else is no earlier backup, and must never replace one.
    if (result == Result::done && (seen.attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(ScratchName,
                            as_given(seen.attributes & Settable & ~FILE_ATTRIBUTE_READONLY)))
        result = last_error();
    if (result == Result::done)
        result = delete_held(file.get());
    cleared = result == Result::done;
    return result; // the handle's close deletes it, if it was marked so
}

} // namespace

// Whether an interrupted run's record, in a lock no run holds, names the
// file at the scratch name, and the backup's name is one it could go back
// to: a dry run then counts that file, which the run would put back.
bool set_aside_left_over()
{
    Handle lock;
    Seen seen;
    // A run at work holds its lock with no sharing: this open fails then.
    if (open_here(LockName, GENERIC_READ, ShareAll, lock, seen) != Result::done)
        return false;
    SetAsideRecord record;
    const bool read = read_lock(lock.get(), seen, record);
    (void)lock.close(); // only read
    Handle scratch;
    if (!read || !holds_a_record(record) ||
        open_here(ScratchName, 0, ShareAll, scratch, seen) != Result::done)
        return false;
    (void)scratch.close(); // only looked at
    if (!recorded(record, seen.volume, seen.index))
        return false;
    Handle backup; // only looked at
    const Result there = open_here(BackupName, 0, ShareAll, backup, seen);
    return there == Result::done || there == Result::missing;
}

Result clear_leftovers(RunLock& lock)
{
    Result result = remove_run_file(NewName);
    if (result == Result::done)
        result = remove_run_file(EmptyFileName);
    bool cleared = false;
    if (result == Result::done)
        result = finish_set_aside(lock->found, cleared);
    // Nothing it recorded is aside any more.
    if (cleared) {
        const Result emptied = clear_record(*lock);
        if (result == Result::done)
            result = emptied;
    }
    return result;
}
