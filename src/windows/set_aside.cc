// The Windows backup, begun and finished. COPY cuts the file it replaces
// before it writes, so the earlier backup is set aside at the scratch name,
// recorded in the lock and marked, until the new one is proven and takes
// its place; on any failure it goes back, or stays recorded for the next
// run to put back. A backup that is a second name of the user file is set
// aside as a name alone.
#include "internal.h"

#include "outcomes.h"

#include <utility>

// Puts the earlier backup back at the backup's name, with its attributes,
// undoing a backup begun and not finished: false where it stays set aside
// (marked and recorded, for the next run).
bool abandon_backup(FileState& user)
{
    if (!user.aside)
        return true;
    Handle held = std::move(user.set_aside);
    // Let go of while the new backup was to take its place: opened again,
    // if it is still the file set aside.
    if (!held.is_open()) {
        Seen seen;
        // Whatever sharing another program that opened it since allows: a
        // move needs only that it shares deletion.
        const DWORD access = user.second_name ? DELETE : DELETE | FILE_WRITE_ATTRIBUTES;
        if (open_here(ScratchName, access, ShareAll, held, seen) != Result::done)
            return false;
        if (seen.index != user.set_aside_index)
            return false; // not the file set aside: nothing was changed through it
    }
    // Only the run's own copy at the backup's name is replaced; anything
    // else there stays, and so does the earlier backup, aside.
    Handle there;
    Seen seen;
    const Result at_backup = open_here(BackupName, 0, ShareAll, there, seen);
    (void)there.close(); // only looked at: it would stop the move onto it
    const bool own_copy =
        at_backup == Result::done && user.copy_index != 0 && seen.index == user.copy_index;
    if (own_copy)
        (void)clear_attributes(BackupName);
    const bool free = at_backup == Result::missing && nothing_hidden_at(BackupName) == Result::done;
    bool back = (own_copy || free) && rename_held(held.get(), BackupName, own_copy) == Result::done;
    // Its attributes as they were, the mark gone: a second name keeps the
    // user file's, which it never lost.
    if (back && !user.second_name)
        back = set_held_attributes(held.get(), user.set_aside_attributes) == Result::done;
    (void)held.close(); // only renamed and given attributes through it
    if (!back)
        return false;
    user.aside = false;
    // Left recorded where this fails: the next run finds the backup back at
    // its name, and empties the lock.
    (void)clear_record(*user.lock);
    return true;
}

namespace {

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
    record = record_of(earlier.volume, kept, earlier.index);
    Result result = write_record(*state.lock, record);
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
    Handle held;
    Seen seen;
    if (result == Result::done)
        result =
            open_here(BackupName, DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_DELETE, held, seen);
    if (result == Result::done && seen.index != earlier.index)
        result = Result::busy; // another program put another file there
    if (result != Result::done) {
        (void)held.close(); // nothing was changed through it
        // As it was (where the file system keeps none, it never changed);
        // else the next run gives them back.
        const DWORD now = GetFileAttributesA(BackupName);
        if (SetFileAttributesA(BackupName, as_given(kept)) ||
            (now != INVALID_FILE_ATTRIBUTES && (now & Settable) == kept))
            (void)clear_record(*state.lock);
        return result;
    }
    BY_HANDLE_FILE_INFORMATION marked;
    if (result == Result::done)
        result = set_held_attributes(held.get(), SetAsideMark);
    if (result == Result::done)
        result = GetFileInformationByHandle(held.get(), &marked) ? Result::done : last_error();
    if (result == Result::done && (marked.dwFileAttributes & SetAsideMark) != SetAsideMark)
        result = Result::failed;
    if (result == Result::done)
        result = rename_held(held.get(), ScratchName, false);
    if (result != Result::done) {
        // As it was, if it can be, or seen to be so still where the file
        // system keeps no attributes (FAT under Wine); nothing else was
        // changed through it. Else the next run finds the mark on the
        // backup, and clears it.
        Seen now;
        if (set_held_attributes(held.get(), kept) == Result::done ||
            (look(held.get(), now) && (now.attributes & Settable) == kept))
            (void)clear_record(*state.lock);
        return result;
    }
    state.aside = true;
    state.set_aside = std::move(held);
    state.set_aside_index = seen.index;
    state.set_aside_attributes = kept;
    // Numbered where it is now too: FAT numbers a file by its place. On
    // failure it goes back as the backup begun ends.
    Seen moved;
    if (!look(state.set_aside.get(), moved))
        return last_error();
    state.set_aside_index = moved.index;
    return note_moved(record.earlier, moved.index) ? write_record(*state.lock, record)
                                                   : Result::done;
}

// Sets aside a backup that is a second name of the user file, seen at the
// backup's name: its bytes are the user file's, which stay until the run
// ends, so only the name is moved, with no mark: the attributes are the
// user file's. The run's own handle on the user file is open meanwhile,
// and the holders of the user file were tried already.
Result set_aside_second_name(FileState& state, const Seen& earlier)
{
    Handle held;
    Seen seen;
    Result result = open_here(BackupName, DELETE, ShareAll, held, seen);
    if (result == Result::done && seen.index != earlier.index)
        result = Result::busy; // another program put another file there
    SetAsideRecord& record = state.record;
    if (result == Result::done) {
        // Recorded, should the user file be saved by rename before the next
        // run: the second name is then the earlier backup alone.
        record = record_of(seen.volume, seen.attributes & Settable, seen.index);
        result = write_record(*state.lock, record);
    }
    if (result == Result::done)
        result = rename_held(held.get(), ScratchName, false);
    if (result != Result::done) {
        if (held.is_open()) {
            (void)held.close();              // nothing was changed through it
            (void)clear_record(*state.lock); // else the next run clears it
        }
        return result;
    }
    state.aside = true;
    state.second_name = true;
    state.set_aside = std::move(held);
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
// run to put back. The new backup, if the run holds it (proven), is let
// go of first, with nothing changed through it: a handle on it would stop
// the move onto it.
Result keep_earlier_backup(FileState& state, Result result, Handle proven = Handle())
{
    (void)proven.close();
    return abandon_backup(state) ? result : Result::failed;
}

// Finishes the backup where the earlier one was a second name of the user
// file: that name goes. Under Wine it goes as the run lets go of the user
// file.
Result finish_second_name(FileState& state)
{
    Handle held = std::move(state.set_aside);
    const Result result =
        remove_second_name(held.get(), ScratchName, state.set_aside_attributes, UserFileName);
    (void)held.close(); // removes the name, once the user file is let go of
    if (result != Result::done)
        return keep_earlier_backup(state, result);
    state.aside = false;
    return clear_record(*state.lock);
}

} // namespace

Result begin_backup(File& user, RunLock& lock)
{
    FileState& state = *user;
    // What is set aside from here on is recorded there, until it is back.
    state.lock = lock.get();
    CheckedFile& file = state.file;
    // The earlier backup, looked at without following a link: COPY would
    // write into a directory of that name, and through a link.
    Handle look_at;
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
    (void)look_at.close(); // only looked at: it would stop the trial moves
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

Result finish_backup(File& user, const NewFile&)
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
    Handle proven;
    Seen seen;
    Result result = open_here(BackupName, DELETE, ShareAll, proven, seen);
    if (result == Result::done && seen.index != state.copy_index)
        result = Result::failed; // not the copy that was checked
    if (result != Result::done)
        return keep_earlier_backup(state, result, std::move(proven));
    // The earlier one is let go of: a handle on it would stop the move
    // onto it. The mark stays until it is replaced, unless the file has
    // another name (an archive by hard link), which outlives the
    // replacement: that name must find the file as it was, so it gets its
    // own attributes back first. The record, not the mark, says what the
    // next run puts back.
    Seen earlier;
    if (!look(state.set_aside.get(), earlier))
        result = last_error();
    else if (earlier.links > 1)
        result = set_held_attributes(state.set_aside.get(), state.set_aside_attributes);
    if (result != Result::done)
        return keep_earlier_backup(state, result, std::move(proven));
    (void)state.set_aside.close(); // only its attributes were changed through it
    // Recorded first: from here on the new backup may be at the scratch name.
    SetAsideRecord& record = state.record;
    record.proven[0] = seen.index;
    result = write_record(*state.lock, record);
    std::uint64_t at_scratch = 0;
    if (result == Result::done)
        result = listed_index(ScratchName, at_scratch);
    if (result == Result::done && at_scratch != state.set_aside_index)
        result = Result::busy; // another program moved it
    if (result == Result::done) {
        result = rename_held(proven.get(), ScratchName, true);
        if (result == Result::denied)
            result = Result::busy; // the earlier backup is held
    }
    if (result != Result::done)
        return keep_earlier_backup(state, result, std::move(proven));
    // The earlier backup is gone; the new one is recorded at the scratch
    // name, where the next run puts it back should this run end now.
    state.aside = false;
    Seen moved;
    if (!look(proven.get(), moved))
        result = last_error();
    if (result == Result::done && note_moved(record.proven, moved.index))
        result = write_record(*state.lock, record);
    if (result == Result::done)
        result = rename_held(proven.get(), BackupName, false);
    // The rename is made, whatever the flush says: MoveFileEx's
    // write-through commits it the same way, and does not report this.
    if (result == Result::done)
        (void)FlushFileBuffers(proven.get());
    (void)proven.close(); // only renamed through it
    if (result != Result::done)
        return result; // the new backup stays recorded, for the next run
    return clear_record(*state.lock);
}
