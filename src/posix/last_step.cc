// The last step and the clearing of left-overs, on names alone: see
// last_step.h. Nothing here makes a call of its own on a file; every look,
// exchange, removal and sync is one of names.h.
#include "last_step.h"

#include "outcomes.h"

#include <cerrno>
#include <cstring>

const char RecordMagic[8] = {'u', 's', 'r', 'r', 's', 't', '1', '\n'};

bool holds_a_record(const LeftoverRecord& record)
{
    return std::memcmp(record.magic, RecordMagic, sizeof RecordMagic) == 0;
}

bool in_record(const LeftoverRecord& record, const char* name, const Seen& seen)
{
    if (!holds_a_record(record) || record.device != seen.device || seen.inode == 0)
        return false;
    if (std::strcmp(name, NewName) == 0)
        return record.inodes[new_file] == seen.inode;
    return record.inodes[scratch] == seen.inode || record.inodes[set_aside] == seen.inode;
}

namespace {

// What an error of a call on a name means to the run.
Result failure_of(int error)
{
    return error == EACCES || error == EPERM || error == EROFS ? Result::denied : Result::failed;
}

// Best effort: what stays is removed by the next run, by the lock's record.
void remove_ours(const char* name, bool& left_behind)
{
    const int error = remove_name(name);
    if (error != 0 && error != ENOENT)
        left_behind = true;
}

// Whether a lease still holds: changed once an open for writing broke it,
// unless a watch shows that no open came through (one that gave up at the
// lease, O_NONBLOCK, wrote nothing); done without one; unreadable where a
// look failed.
Result lease_of(int lease, int watch = -1)
{
    if (lease < 0)
        return Result::done;
    bool broken = false;
    if (lease_broken(lease, broken) != 0)
        return Result::unreadable;
    if (!broken)
        return Result::done;
    // A look there that fails proves nothing either way: it is reported as
    // the failure it is, and the files go where a broken lease would not
    // put them (the old file back, the new one kept).
    bool opened = true;
    if (watch >= 0 && opened_since(lease, watch, opened) != 0)
        return Result::unreadable;
    return opened ? Result::changed : Result::done;
}

// Puts the file at the new file's name back at the user file's, by
// exchange, where the run's new file is expected: what comes back is
// checked, since a save by rename that took the name meanwhile is newer
// than what was put there and is exchanged in again, until what comes back
// is what was expected there. Nothing is removed: the new file's name holds
// the run's new file at the end, which goes as its handle ends, or an
// application's earlier version, which stays. failed where an exchange, a
// look or the sync fails: every file is still at one of the two names.
Result put_back(LastStep& step)
{
    Seen expected = step.fresh;
    for (int exchange = 0; exchange < 16; ++exchange) {
        Seen moving;
        const bool known = look_at(NewName, moving) == 0;
        if (exchange_names(NewName, UserFileName) != 0)
            return Result::failed;
        Seen back;
        if (look_at(NewName, back) != 0)
            return Result::failed;
        if (same_inode(back, expected)) {
            // The new file goes as its handle ends, but not where a writer
            // that opened it at the user file's name waits on it: its write
            // must stay somewhere.
            step.fresh_at_new =
                exchange == 0 && lease_of(step.fresh_lease, step.fresh_watch) == Result::done;
            return sync_names(UserFileName) == 0 ? Result::done : Result::failed;
        }
        // What came back took the user file's name after the last exchange.
        if (!known)
            return Result::failed;
        expected = moving;
    }
    return Result::failed;
}

// Puts back what the exchange handed over, for reason: reason once it is
// back, failed where the put-back failed.
Result give_back(LastStep& step, Result reason)
{
    if (put_back(step) == Result::done)
        return reason;
    // The new file may be at either name. Where its lease shows no open
    // came through, it holds only what the run wrote, and the next run may
    // remove it by the lock's record; else it stays, as anyone's would.
    if (step.fresh_lease >= 0 && lease_of(step.fresh_lease, step.fresh_watch) == Result::done)
        step.left_behind = true;
    return Result::failed;
}

// The new file and the user file have just been exchanged: what was at the
// user file's name is at the new file's, where it stays until the run
// decides.
Result decide(LastStep& step, bool& keep)
{
    // An application saved by rename between the last look and the
    // exchange: its file goes back over the run's. A look that fails puts
    // back what is there too, and is reported as what it is.
    Seen old;
    if (const int error = look_at(NewName, old); error != 0)
        return error == ENOENT ? Result::changed : give_back(step, Result::failed);
    if (!same_inode(old, step.read))
        return give_back(step, Result::changed);
    if (sync_names(UserFileName) != 0)
        return give_back(step, Result::failed);
    // An application that saved by rename since has the last word: its
    // save replaces the file the run read, as it would have without the
    // run, and the earlier backup stays. One that removed the name, to make
    // it anew (tar), finds it free; the old file stays where it is, since a
    // look that says nothing is there proves nothing of what was.
    Seen now;
    if (const int error = look_at(UserFileName, now); error != 0)
        return error == ENOENT ? Result::changed : give_back(step, Result::failed);
    if (!same_inode(now, step.fresh)) {
        remove_ours(NewName, step.left_behind);
        return Result::changed;
    }
    // Which file a writer that opened meanwhile waits on decides which
    // stays: its write must land in the user file. A writer on the new file
    // is served by keeping it; one on the old file only by putting that
    // back. Where both came (two applications within the same moment), the
    // one that opened the new file wins.
    // A lease that cannot be looked at tells nothing: the user file goes back.
    const Result old_lease = lease_of(step.read_lease);
    const Result new_lease = lease_of(step.fresh_lease, step.fresh_watch);
    if (old_lease == Result::unreadable || new_lease == Result::unreadable ||
        (old_lease == Result::changed && new_lease == Result::done))
        return give_back(step, old_lease != Result::done ? old_lease : new_lease);
    // The old user file's last name but the backup's, which holds it.
    remove_ours(NewName, step.left_behind);
    keep = true;
    return Result::done;
}

// done if what an interrupted run left at name is proven a copy, or is no
// regular file (there is set then), foreign if not.
Result proven_copy(const char* name, const LeftoverRecord& record, bool& there)
{
    Seen seen;
    const int looked = look_at(name, seen);
    there = looked == 0;
    if (looked != 0)
        return looked == ENOENT ? Result::done : failure_of(looked);
    if (seen.regular && seen.size != 0 && !in_record(record, name, seen)) {
        bool same = false;
        for (const char* other : {UserFileName, BackupName}) {
            if (const int error = same_content(name, seen, other, same); error != 0)
                return error == EACCES || error == EPERM ? Result::denied : Result::unreadable;
            if (same)
                break;
        }
        if (!same)
            return Result::foreign;
    }
    return Result::done;
}

} // namespace

Result exchange_and_decide(LastStep& step, bool& keep, bool& cannot_exchange)
{
    keep = false;
    cannot_exchange = false;
    // Exchanged, not replaced: what was at the name comes back, to be
    // checked, and put back if an application had the last word.
    if (const int error = exchange_names(NewName, UserFileName); error != 0) {
        // The name was just the user file: an application removed it to
        // make it anew (tar), which is its change.
        if (error == ENOENT)
            return Result::changed;
        cannot_exchange = error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
        return cannot_exchange ? Result::done : failure_of(error);
    }
    step.fresh_at_new = false;
    return decide(step, keep);
}

void let_new_file_go(bool at_new, bool& left_behind)
{
    if (at_new)
        remove_ours(NewName, left_behind);
}

void let_earlier_go(Placed& placed, bool& left_behind)
{
    if (placed == Placed::over_earlier)
        remove_ours(ScratchName, left_behind);
    placed = Placed::none;
}

void undo_backup(Placed placed, const Seen& read)
{
    // Best effort, as the failure is reported anyway: the backup left is
    // the user file as it was, or the earlier one.
    if (placed == Placed::over_earlier) {
        if (rename_name(ScratchName, BackupName) == 0)
            (void)sync_names(BackupName);
        return;
    }
    Seen seen;
    if (placed == Placed::fresh && look_at(BackupName, seen) == 0 && same_inode(seen, read))
        (void)remove_name(BackupName); // the next write would reach it
}

Result clear_scratch_names(const LeftoverRecord& record)
{
    // Both proven before either goes: where one stays, everything does.
    const char* const names[] = {NewName, ScratchName};
    bool there[2] = {};
    for (int i = 0; i < 2; ++i) {
        if (const Result result = proven_copy(names[i], record, there[i]); result != Result::done)
            return result;
    }
    for (int i = 0; i < 2; ++i) {
        const int error = there[i] ? remove_name(names[i]) : 0;
        if (error != 0 && error != ENOENT)
            return failure_of(error);
    }
    return Result::done;
}
