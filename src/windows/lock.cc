// The Windows run's lock, BRINDLEX.LCK: taken new, or taken over from a
// run that ended without removing it, and left alone where it is no run's;
// and the record of an earlier backup set aside, which a run keeps in it
// while that backup is away, written durably before the file it names
// moves. The lock's state is handed to what needs it: clear_leftovers reads
// the record taken over with it, and the user file's backup, begun under
// it, writes and clears its own.
#include "internal.h"

#include "outcomes.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

// Reads what a lock held open holds, seen as it was opened: whether it is a
// run's, and its record if it has one (see read_record). Only a lock of a
// record's size is read.
bool read_lock(HANDLE lock, const Seen& seen, SetAsideRecord& record)
{
    unsigned char bytes[RecordSize] = {};
    if (seen.size == RecordSize) {
        OVERLAPPED from = {};
        DWORD got = 0;
        if (!ReadFile(lock, bytes, RecordSize, &got, &from) || got != RecordSize) {
            record = SetAsideRecord();
            return false;
        }
    }
    return read_record(bytes, seen.size, record);
}

namespace {

// Takes the lock file name, new or left by a run: see lock_run. A lock left
// by a run may hold the record of an earlier backup that it set aside:
// found gets it, and the file keeps it until the run clears it.
Result take_lock(const char* name, Handle& lock, SetAsideRecord& found)
{
    // A run that was ending may still have its lock open, marked for
    // deletion, between our attempts; bounded, in case it never goes.
    Result result = Result::busy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0)
            Sleep(1);
        // New, empty and hidden: a run's own, held with no sharing. Not
        // deleted as it closes: a run that ends with an earlier backup set
        // aside leaves its record there, however it ends.
        Handle held(CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (held.is_open()) {
            std::memset(&found, 0, sizeof found);
            lock = std::move(held);
            return Result::done;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
            (error != ERROR_ACCESS_DENIED || GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES))
            return result_of(error);
        // Something is there: another run's lock, one a run left (killed,
        // or by a power cut, or with a record), or someone's file. Held with
        // no sharing, it is ours to look at alone.
        Seen seen;
        result = open_here(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, held, seen);
        if (result == Result::not_regular)
            return Result::foreign; // a link, a directory: no run's
        if (result == Result::missing)
            continue; // gone meanwhile: try again
        if (result == Result::denied) {
            // Going, as an ending run's does; or read-only, which a run's
            // own never is but a power cut can leave with its attributes
            // half set. An empty one is made writable and taken next time.
            Handle look;
            result = open_here(name, 0, ShareAll, look, seen);
            if (result == Result::not_regular)
                return Result::foreign;
            if (result != Result::done)
                continue;
            (void)look.close(); // only looked at
            if (seen.size != 0)
                return Result::foreign; // nobody's lock is read-only with data
            if ((seen.attributes & FILE_ATTRIBUTE_READONLY) == 0) {
                result = Result::denied;
                continue;
            }
            if (!SetFileAttributesA(
                    name, as_given(seen.attributes & Settable & ~FILE_ATTRIBUTE_READONLY)))
                return last_error();
            continue;
        }
        if (result != Result::done)
            return result; // a sharing violation: a run holds it
        if (!read_lock(held.get(), seen, found)) {
            result = Result::foreign;
        } else {
            // A run's own, left behind, whatever its attributes (Wine gives
            // a new file its hidden attribute in a second step, which a
            // power cut can miss): taken over.
            result = set_held_attributes(held.get(), FILE_ATTRIBUTE_HIDDEN);
            if (result == Result::done) {
                lock = std::move(held);
                return result;
            }
        }
        return result; // nothing was changed through the handle
    }
    // Every create found something there that no look could see: a link
    // that names nothing, which is no run's lock.
    return result == Result::missing ? Result::foreign : result;
}

} // namespace

// Writes record into the lock, durably, before the file it names is moved.
Result write_record(LockState& lock, const SetAsideRecord& record)
{
    // From the first byte on, the lock holds what the next run must read.
    lock.recorded = true;
    OVERLAPPED at = {};
    DWORD written = 0;
    if (!WriteFile(lock.handle.get(), &record, sizeof record, &written, &at))
        return last_error();
    if (written != sizeof record)
        return Result::failed;
    return FlushFileBuffers(lock.handle.get()) ? Result::done : last_error();
}

// Empties the lock again, once nothing it recorded is set aside.
Result clear_record(LockState& lock)
{
    if (!lock.recorded)
        return Result::done;
    const LARGE_INTEGER start = {};
    if (!SetFilePointerEx(lock.handle.get(), start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(lock.handle.get()) || !FlushFileBuffers(lock.handle.get()))
        return last_error();
    lock.recorded = false;
    std::memset(&lock.found, 0, sizeof lock.found);
    return Result::done;
}

void LockEnd::operator()(LockState* lock) const
{
    // A lock that records a backup set aside stays, for the next run to
    // put it back; any other is deleted as it closes (where that fails,
    // the next run takes it over).
    if (!lock->recorded)
        (void)delete_held(lock->handle.get());
    delete lock; // closes it
}

Result lock_run(RunLock& lock)
{
    // A new file's owner is its creator, and its rights the directory's,
    // and there are no sticky directories: there is nothing to check first.
    std::unique_ptr<LockState> state(new (std::nothrow) LockState);
    if (state == nullptr)
        return Result::failed;
    const Result result = take_lock(LockName, state->handle, state->found);
    if (result != Result::done)
        return result;
    state->recorded = holds_a_record(state->found);
    lock.reset(state.release());
    return result;
}
