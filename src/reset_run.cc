#include "reset_run.h"

#include "outcomes.h"
#include "platform.h"
#include "user_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// What the lock file takes its owner and permissions from: the first there.
constexpr const char* LockLike[] = {UserFileName, BackupName, nullptr};

// What a call's result makes of the run; io_failure is what an I/O error
// in that step is reported as.
Outcome outcome_of(Result result, Outcome io_failure)
{
    switch (result) {
    case Result::done:
        return Done;
    case Result::missing:
    case Result::denied:
        return NotFound;
    case Result::not_regular:
        return NotRegular;
    case Result::busy:
        return Busy;
    case Result::changed:
        return Changed;
    case Result::conflict:
        return OutputIsRunFile;
    case Result::foreign:
        return ForeignLock;
    case Result::failed:
        break;
    }
    return io_failure;
}

// A failure is reported by its status even when its message cannot be.
int finish(Outcome outcome)
{
    if (outcome == OutputIsRunFile)
        return outcome;
    const int printed = print_text(OutcomeMessages[outcome]);
    return outcome == Done ? printed : outcome;
}

// Removes the new user file unless it was put in place.
struct NewFileGuard {
    bool in_place = false;
    ~NewFileGuard()
    {
        if (!in_place)
            remove_leftover(NewName);
    }
};

bool all_zero(const unsigned char* bytes, std::size_t size)
{
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Whether a record's reset block is zero already: eight bytes at a time,
// since on a file already reset this is all a run does with each record.
bool zero_reset_block(const UserRecord& record)
{
    std::uint64_t words[4];
    static_assert(sizeof words == sizeof record.reset_block);
    std::memcpy(words, record.reset_block, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// Resets record, and says whether that changed it: only a reset block not
// yet zero can change, and only the rule says whether it does.
bool reset_changes(UserRecord& record)
{
    if (zero_reset_block(record))
        return false;
    reset_record(&record);
    return zero_reset_block(record);
}

// Writes bytes at offset `at`, where the stream stands, leaving a hole for
// each aligned block of hole_size zero bytes, as the source had holes.
bool write_out(std::FILE* out, const unsigned char* bytes, std::size_t size, std::uint64_t at,
               std::uint32_t hole_size)
{
    if (hole_size == 0)
        return std::fwrite(bytes, 1, size, out) == size;
    while (size > 0) {
        std::size_t n = hole_size - at % hole_size;
        if (n > size)
            n = size;
        const bool hole = n == hole_size && all_zero(bytes, n);
        if (hole ? std::fseek(out, static_cast<long>(n), SEEK_CUR) != 0
                 : std::fwrite(bytes, 1, n, out) != n)
            return false;
        bytes += n;
        at += n;
        size -= n;
    }
    return true;
}

// The part of a clone that changed records fall in and that is not yet
// written: whole blocks, from and to in the file, none when they meet.
struct Patch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// Writes the bytes from..to of the new file over its clone, taken from
// bytes, which hold the file from offset base on; position is the
// stream's, which this moves.
bool write_changes(std::FILE* out, const unsigned char* bytes, std::uint64_t base,
                   std::uint64_t from, std::uint64_t to, std::uint64_t& position)
{
    // Relative steps that any long holds: the stream is only ever moved on.
    constexpr std::uint64_t Step = std::uint64_t(1) << 30;
    if (from >= to)
        return true;
    while (position < from) {
        const std::uint64_t step = from - position < Step ? from - position : Step;
        if (std::fseek(out, static_cast<long>(step), SEEK_CUR) != 0)
            return false;
        position += step;
    }
    const std::size_t size = std::size_t(to - from);
    if (std::fwrite(bytes + (from - base), 1, size, out) != size)
        return false;
    position = to;
    return true;
}

// Every whole record of source, in order, reset; a trailing fragment is not
// copied. Fewer records than the checked size promises is a read failure.
// digest is of every byte read, where the check after the write needs it.
// Over a clone of source only the blocks that hold a change are written,
// and those between them where they lie close, each whole: a write of part
// of a shared block has the file system read the rest of it first.
Outcome copy_records(CheckedFile& source, std::FILE* out, bool cloned, Digest& digest)
{
    // Many records per call keeps streaming fast; the buffer, allocated
    // here so that a refusal is reported, keeps memory use the same
    // whatever the size of the file.
    constexpr std::size_t ChunkBytes = ChunkRecords * RecordSize;
    // Unchanged blocks between changes closer than this are written too:
    // each stretch of shared blocks left between written ones costs the
    // file system an extent of its own, and a first run of mixed records
    // several times what writing them costs.
    constexpr std::uint64_t ShortGap = 64 * 1024;
    std::size_t block = 0;
    if (cloned)
        block = source.clone_block_size == 0           ? 4096
                : source.clone_block_size > ChunkBytes ? ChunkBytes
                                                       : source.clone_block_size;
    // Over a clone the records of the block a chunk ends in are carried to
    // the next, which completes the block.
    const std::size_t carry = cloned ? block / RecordSize + 1 : 0;
    const std::unique_ptr<UserRecord[]> buffer(new (std::nothrow) UserRecord[carry + ChunkRecords]);
    if (buffer == nullptr)
        return ReadFailed;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    const bool digested = needs_digest(source);
    std::size_t carried = 0;
    Patch patch;
    std::uint64_t at = 0; // where the records read next start in the file
    std::uint64_t position = 0;
    for (std::uint64_t left = source.size / RecordSize; left > 0;) {
        const std::size_t count = left < ChunkRecords ? std::size_t(left) : ChunkRecords;
        UserRecord* const records = buffer.get() + carried;
        if (std::fread(records, RecordSize, count, source.stream) != count)
            return ReadFailed;
        // An application that opens the file for writing waits for the run:
        // give up at once.
        const Result leased = check_lease(source);
        if (leased != Result::done)
            return outcome_of(leased, ReadFailed);
        if (digested)
            add_to_digest(digest, records, count * RecordSize);
        // The file offset of the buffer's first byte.
        const std::uint64_t base = at - carried * RecordSize;
        for (std::size_t i = 0; i < count; ++i) {
            if (!reset_changes(records[i]) || !cloned)
                continue;
            const std::uint64_t changed = at + i * RecordSize + offsetof(UserRecord, reset_block);
            const std::uint64_t first = changed / block * block;
            const std::uint64_t last =
                (changed + sizeof records[i].reset_block + block - 1) / block * block;
            // Everything before this record is reset, and the patch ends
            // before its reset block.
            if (patch.from == patch.to || first > patch.to + ShortGap) {
                if (!write_changes(out, bytes, base, patch.from, patch.to, position))
                    return WriteFailed;
                patch.from = first;
            }
            patch.to = last;
        }
        left -= count;
        const std::uint64_t end = at + count * RecordSize;
        at = end;
        if (!cloned) {
            if (!write_out(out, bytes, count * RecordSize, base, source.hole_size))
                return WriteFailed;
            continue;
        }
        // The block the chunk ends in is written with the next chunk, whole;
        // the last ends where the whole records do.
        const std::uint64_t ready = left == 0 ? end : end / block * block;
        const std::uint64_t to = patch.to < ready ? patch.to : ready;
        if (!write_changes(out, bytes, base, patch.from, to, position))
            return WriteFailed;
        // What is left of the patch is in the records carried.
        patch.from = patch.from < ready ? ready : patch.from;
        patch.to = patch.to < ready ? ready : patch.to;
        const std::size_t kept = std::size_t((ready - base) / RecordSize);
        carried = carried + count - kept;
        std::memmove(buffer.get(), buffer.get() + kept, carried * RecordSize);
    }
    return Done;
}

// Writes the new user file from source, synced and closed.
Outcome write_new_file(CheckedFile& source, Digest& digest)
{
    std::FILE* out = nullptr;
    bool cloned = false;
    const Result created = create_like(NewName, source, out, cloned);
    if (created != Result::done)
        return outcome_of(created, WriteFailed);
    const Outcome copied = copy_records(source, out, cloned, digest);
    const Result closed = sync_and_close(out, source.size / RecordSize * RecordSize, source);
    return copied != Done ? copied : outcome_of(closed, WriteFailed);
}

// Renames the new user file over the user file and makes that durable.
// had_user_file: there was one, and its backup is in place; else nothing
// may be at its name.
Outcome put_new_in_place(NewFileGuard& guard, bool had_user_file)
{
    const Result replaced =
        had_user_file ? replace_file(NewName, UserFileName) : place_file(NewName, UserFileName);
    if (replaced != Result::done) {
        // Where rename cannot replace a name the user file is removed first;
        // if the rename then failed, the backup puts it back.
        if (had_user_file && nothing_at(UserFileName) == Result::done)
            (void)restore_file(BackupName, UserFileName,
                               ScratchName); // the failure is reported anyway
        return outcome_of(replaced, WriteFailed);
    }
    guard.in_place = true;
    if (sync_directory(UserFileName) == Result::done)
        return Done;
    // The new user file may not survive a power loss: put back what was
    // there, so that the failure reported is the state left.
    if (!had_user_file)
        remove_leftover(UserFileName);
    else
        (void)restore_file(BackupName, UserFileName, ScratchName); // the failure is reported anyway
    return WriteFailed;
}

// Rewrites the user file, and backs it up as it was.
Outcome rewrite_user_file(CheckedFile& user)
{
    Backup backup;
    backup.name = BackupName;
    backup.scratch_name = ScratchName;
    Outcome outcome = outcome_of(begin_backup(user, backup), BackupFailed);
    NewFileGuard guard;
    if (outcome == Done && user.read_only) {
        // A read-only user file is saved, but not changed.
        outcome = outcome_of(finish_backup(user, backup), BackupFailed);
        if (outcome == Done)
            outcome = NotFound;
    } else if (outcome == Done) {
        Digest digest;
        outcome = write_new_file(user, digest);
        // Whatever an application wrote to the user file meanwhile would
        // be in neither file, so the user file it wrote must stay.
        if (outcome == Done)
            outcome = outcome_of(unchanged(UserFileName, user, digest), ReadFailed);
        // Only now, so that a failure keeps the earlier backup.
        if (outcome == Done)
            outcome = outcome_of(finish_backup(user, backup), BackupFailed);
        else
            abandon_backup(backup);
        // An application's save by rename meanwhile must not be replaced.
        if (outcome == Done)
            outcome = outcome_of(ready_to_replace(UserFileName, user), ReadFailed);
    }
    // The lease, and with it the user file, is held until the rename.
    if (outcome == Done)
        outcome = put_new_in_place(guard, true);
    // An open for writing that came between the last look and the rename
    // waits on the old file, which a linked backup still names: put that
    // back as the user file, so that the write lands there.
    if (outcome == Done) {
        const Result leased = check_lease(user);
        if (leased != Result::done) {
            (void)restore_file(BackupName, UserFileName,
                               ScratchName); // the change is reported either way
            outcome = outcome_of(leased, ReadFailed);
        }
    }
    (void)close_checked(user); // only read, and the run is over: a failed close loses nothing
    return outcome;
}

// With no user file, an earlier run's backup is the one source there is.
Outcome rebuild_from_backup()
{
    CheckedFile backup;
    const Result found = open_checked(BackupName, backup);
    if (found == Result::missing) {
        // With neither file present an empty user file is left, as it always
        // has been; if even that fails, the message is the same.
        (void)create_empty(UserFileName);
        return NotFound;
    }
    if (found != Result::done)
        return outcome_of(found, ReadFailed);
    NewFileGuard guard;
    Digest digest;
    Outcome outcome = write_new_file(backup, digest);
    if (close_checked(backup) != Result::done && outcome == Done)
        outcome = ReadFailed;
    if (outcome != Done)
        return outcome;
    return put_new_in_place(guard, false);
}

// What the lock guards: left-overs, then the user file or its backup.
Outcome run_under_lock()
{
    // Only an interrupted run leaves these, and under the lock no other run
    // can be writing them.
    Result result = remove_file(NewName);
    if (result == Result::done)
        result = finish_set_aside(UserFileName, BackupName, ScratchName);
    if (result != Result::done)
        return outcome_of(result, WriteFailed);

    CheckedFile user;
    result = open_checked(UserFileName, user);
    if (result == Result::missing)
        return rebuild_from_backup();
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    result = lease_file(user);
    if (result != Result::done) {
        (void)close_checked(user); // only read
        return outcome_of(result, ReadFailed);
    }
    return rewrite_user_file(user);
}

// The run, once nothing it could damage is its output, and under the lock.
Outcome guarded_run()
{
    Result result = prepare_process();
    if (result == Result::done)
        result = check_outputs(RunFiles);
    if (result == Result::done)
        result = check_replaceable(RunFiles);
    if (result == Result::done)
        result = check_owner(LockLike);
    if (result != Result::done)
        return outcome_of(result, BackupFailed);
    RunLock lock;
    result = lock_run(LockName, LockLike, lock);
    if (result != Result::done)
        return outcome_of(result, BackupFailed);
    const Outcome outcome = run_under_lock();
    unlock_run(LockName, lock);
    return outcome;
}

} // namespace

int print_text(const char* text)
{
    const bool shown = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int run_reset()
{
    return finish(guarded_run());
}

namespace {

// What a run would make of a file: its whole records, those of them the
// rule changes, and the bytes past the last of them.
struct Tally {
    std::uint64_t records = 0;
    std::uint64_t to_reset = 0;
    std::uint64_t to_drop = 0;
};

// Reads every whole record of source through its stream, as a run does.
Outcome tally_records(CheckedFile& source, Tally& tally)
{
    const std::unique_ptr<UserRecord[]> chunk(new (std::nothrow) UserRecord[ChunkRecords]);
    if (chunk == nullptr)
        return ReadFailed;
    tally.records = source.size / RecordSize;
    tally.to_drop = source.size % RecordSize;
    for (std::uint64_t left = tally.records; left > 0;) {
        const std::size_t count = left < ChunkRecords ? std::size_t(left) : ChunkRecords;
        if (std::fread(chunk.get(), RecordSize, count, source.stream) != count)
            return ReadFailed;
        // Decided as a run decides it, by the rule itself.
        for (std::size_t i = 0; i < count; ++i) {
            if (reset_changes(chunk[i]))
                ++tally.to_reset;
        }
        left -= count;
    }
    return Done;
}

// The user file, or with none the backup, read as a run reads it; nothing
// is created, not even the lock, so that a look can never cost data.
Outcome guarded_dry_run(Tally& tally)
{
    Result result = prepare_process();
    if (result == Result::done)
        result = check_outputs(RunFiles);
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    CheckedFile source;
    result = open_checked(UserFileName, source);
    if (result == Result::missing)
        result = open_checked(BackupName, source);
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    const Outcome outcome = tally_records(source, tally);
    if (close_checked(source) != Result::done && outcome == Done)
        return ReadFailed;
    return outcome;
}

} // namespace

int dry_run()
{
    Tally tally;
    const Outcome outcome = guarded_dry_run(tally);
    if (outcome != Done)
        return finish(outcome);
    // Room for the words and three numbers of up to 20 digits each.
    char line[128];
    const int length =
        std::snprintf(line, sizeof line, "%llu records, %llu to reset, %llu bytes to drop\n\n",
                      static_cast<unsigned long long>(tally.records),
                      static_cast<unsigned long long>(tally.to_reset),
                      static_cast<unsigned long long>(tally.to_drop));
    if (length < 0 || std::size_t(length) >= sizeof line)
        return OutputFailed;
    return print_text(line);
}
