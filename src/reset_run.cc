// The run, the same on every platform: its order of steps on platform.h
// (lock, left-overs, the user file or its backup read and checked, the new
// file written record by record through the rule, the backup, the last
// step), each call's result made into the run's outcome, and the one line
// that reports it. The dry run reads as a run would and changes nothing.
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
    case Result::unreadable:
        return ReadFailed;
    case Result::failed:
        break;
    }
    return io_failure;
}

// The journal's priority for a message: "<3>" (err) for a failure, so that
// `journalctl -p err` shows it, "<6>" (info) for a success.
const char* priority_of(Outcome outcome, const Reporting& reporting)
{
    if (!reporting.journal)
        return "";
    return outcome == Done ? "<6>" : "<3>";
}

// A failure is reported by its status even when its message cannot be.
int finish(Outcome outcome, const Reporting& reporting)
{
    if (outcome == OutputIsRunFile || (outcome == Done && reporting.quiet))
        return outcome;
    const int printed = print_text(OutcomeMessages[outcome], priority_of(outcome, reporting));
    return outcome == Done ? printed : outcome;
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

// The part of a clone that changed records fall in and that is not yet
// written: whole blocks, from and to in the file, none when they meet.
struct Patch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// Writes the bytes from..to of the new file over its clone, taken from
// bytes, which hold the file from offset base on.
Result write_changes(NewFile& out, const unsigned char* bytes, std::uint64_t base,
                     std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return Result::done;
    return write_new(out, from, bytes + (from - base), std::size_t(to - from));
}

// Every whole record of source, in order, reset; a trailing fragment is not
// copied. Fewer records than the checked size promises is a read failure.
// digest is of every byte read, where the check after the write needs it.
// Over a clone of source only the blocks that hold a change are written,
// and those between them where they lie close, each whole: a write of part
// of a shared block has the file system read the rest of it first.
Outcome copy_records(File& source, NewFile& out, Digest& digest)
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
    const std::uint32_t shared = shared_block_size(out);
    const bool cloned = shared != 0;
    const std::size_t block = shared > ChunkBytes ? ChunkBytes : shared;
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
    for (std::uint64_t left = size_of(source) / RecordSize; left > 0;) {
        const std::size_t count = left < ChunkRecords ? std::size_t(left) : ChunkRecords;
        UserRecord* const records = buffer.get() + carried;
        // An application that opens the file for writing waits for the run:
        // the read says so, and the run gives up at once.
        const Result read = read_file(source, records, count * RecordSize);
        if (read != Result::done)
            return outcome_of(read, ReadFailed);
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
                const Result written = write_changes(out, bytes, base, patch.from, patch.to);
                if (written != Result::done)
                    return outcome_of(written, WriteFailed);
                patch.from = first;
            }
            patch.to = last;
        }
        left -= count;
        const std::uint64_t end = at + count * RecordSize;
        at = end;
        if (!cloned) {
            const Result written = write_new(out, base, bytes, count * RecordSize);
            if (written != Result::done)
                return outcome_of(written, WriteFailed);
            continue;
        }
        // The block the chunk ends in is written with the next chunk, whole;
        // the last ends where the whole records do.
        const std::uint64_t ready = left == 0 ? end : end / block * block;
        const std::uint64_t to = patch.to < ready ? patch.to : ready;
        const Result written = write_changes(out, bytes, base, patch.from, to);
        if (written != Result::done)
            return outcome_of(written, WriteFailed);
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
Outcome write_new_file(File& source, NewFile& out, Digest& digest)
{
    const Result created = create_new(source, out);
    if (created != Result::done)
        return outcome_of(created, WriteFailed);
    const Outcome copied = copy_records(source, out, digest);
    if (copied != Done)
        return copied;
    return outcome_of(finish_new(out, size_of(source) / RecordSize * RecordSize), WriteFailed);
}

// Rewrites the user file, and backs it up as it was, under lock. Whatever
// fails, the new file and a backup begun are undone as their handles end.
Outcome rewrite_user_file(File& user, RunLock& lock)
{
    Outcome outcome = outcome_of(begin_backup(user, lock), BackupFailed);
    if (outcome != Done)
        return outcome;
    if (read_only(user)) {
        // A read-only user file is saved, but not changed: no new file.
        const NewFile none;
        outcome = outcome_of(finish_backup(user, none), BackupFailed);
        return outcome == Done ? NotFound : outcome;
    }
    NewFile out;
    Digest digest;
    outcome = write_new_file(user, out, digest);
    // Whatever an application wrote to the user file meanwhile would be in
    // neither file, so the user file it wrote must stay.
    if (outcome == Done)
        outcome = outcome_of(unchanged(user, digest), ReadFailed);
    // Only now, so that a failure keeps the earlier backup.
    if (outcome == Done)
        outcome = outcome_of(finish_backup(user, out), BackupFailed);
    // An application's save by rename meanwhile must not be replaced.
    if (outcome == Done)
        outcome = outcome_of(replace_user(out, user), WriteFailed);
    return outcome;
}

// With no user file, an earlier run's backup is the one source there is.
Outcome rebuild_from_backup(const RunLock& lock)
{
    File backup;
    const Result found = open_file(BackupName, lock, backup);
    if (found == Result::missing) {
        // With neither file present an empty user file is left, as it always
        // has been; if even that fails, the message is the same.
        (void)create_empty(UserFileName);
        return NotFound;
    }
    if (found != Result::done)
        return outcome_of(found, ReadFailed);
    NewFile out;
    Digest digest;
    Outcome outcome = write_new_file(backup, out, digest);
    const Result closed = close_file(backup);
    if (outcome == Done)
        outcome = outcome_of(closed, ReadFailed);
    if (outcome != Done)
        return outcome;
    return outcome_of(place_new(out), WriteFailed);
}

// What the lock guards: left-overs, then the user file or its backup.
Outcome run_under_lock(RunLock& lock)
{
    // Only an interrupted run leaves these, and under the lock no other run
    // can be writing them. Something there that may be an earlier backup,
    // and is no run's own, stays as the backup does: none can be made.
    Result result = clear_leftovers(lock);
    if (result == Result::foreign)
        return BackupFailed;
    if (result != Result::done)
        return outcome_of(result, WriteFailed);
    File user;
    result = open_file(UserFileName, lock, user);
    if (result == Result::missing)
        return rebuild_from_backup(lock);
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    return rewrite_user_file(user, lock);
}

// The run, once nothing it could damage is its output, and under the lock.
Outcome guarded_run()
{
    Result result = prepare_process();
    if (result != Result::done)
        return outcome_of(result, BackupFailed);
    RunLock lock;
    result = lock_run(lock);
    if (result != Result::done)
        return outcome_of(result, BackupFailed);
    return run_under_lock(lock);
}

} // namespace

int print_text(const char* text, const char* priority)
{
    const bool shown = std::fputs(priority, stdout) >= 0 && std::fputs(text, stdout) >= 0 &&
                       std::fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int run_reset(const Reporting& reporting)
{
    return finish(guarded_run(), reporting);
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
Outcome tally_records(File& source, Tally& tally)
{
    const std::unique_ptr<UserRecord[]> chunk(new (std::nothrow) UserRecord[ChunkRecords]);
    if (chunk == nullptr)
        return ReadFailed;
    tally.records = size_of(source) / RecordSize;
    tally.to_drop = size_of(source) % RecordSize;
    for (std::uint64_t left = tally.records; left > 0;) {
        const std::size_t count = left < ChunkRecords ? std::size_t(left) : ChunkRecords;
        const Result read = read_file(source, chunk.get(), count * RecordSize);
        if (read != Result::done)
            return outcome_of(read, ReadFailed);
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
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    // No lock: a dry run reads what a run would find.
    const RunLock none;
    File source;
    result = open_file(UserFileName, none, source);
    if (result == Result::missing)
        result = open_file(BackupName, none, source);
    if (result != Result::done)
        return outcome_of(result, ReadFailed);
    const Outcome outcome = tally_records(source, tally);
    const Result closed = close_file(source);
    return outcome == Done ? outcome_of(closed, ReadFailed) : outcome;
}

} // namespace

int dry_run(const Reporting& reporting)
{
    Tally tally;
    const Outcome outcome = guarded_dry_run(tally);
    if (outcome != Done || reporting.quiet)
        return finish(outcome, reporting);
    // Room for the words and three numbers of up to 20 digits each.
    char line[128];
    const int length =
        std::snprintf(line, sizeof line, "%llu records, %llu to reset, %llu bytes to drop\n\n",
                      static_cast<unsigned long long>(tally.records),
                      static_cast<unsigned long long>(tally.to_reset),
                      static_cast<unsigned long long>(tally.to_drop));
    if (length < 0 || std::size_t(length) >= sizeof line)
        return OutputFailed;
    return print_text(line, priority_of(Done, reporting));
}
