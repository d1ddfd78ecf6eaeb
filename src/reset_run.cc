#include "reset_run.h"

#include "platform.h"
#include "user_record.h"

#include <cstdio>

namespace {

constexpr const char* UserFileName = "BRINDLEX.USR";
constexpr const char* BackupName = "BRINDLEX.OLD";
// The new user file is written here and renamed into place when complete.
constexpr const char* NewName = "BRINDLEX.NEW";
// The backup in the making.
constexpr const char* ScratchName = "BRINDLEX.TMP";

// How a run ends; each is its exit status.
enum Outcome {
    Done = 0,
    NotFound = 1,
    BackupFailed = 2,
    ReadFailed = 3,
    WriteFailed = 4,
    NotRegular = 5,
    OutputFailed = 6, // the run succeeded but could not say so
    Busy = 7,
    Changed = 8,
};

// Indexed by Outcome.
constexpr const char* Messages[] = {
    "Done...\n\n",
    "File not found Error!\n\n",
    "Backup Error!\n\n",
    "Read Error!\n\n",
    "Write Error!\n\n",
    "Not a regular file Error!\n\n",
    "",
    "Busy Error!\n\n",
    "File changed Error!\n\n",
};

// A failure is reported by its status even when its message cannot be.
int finish(Outcome outcome)
{
    const int printed = print_text(Messages[outcome]);
    return outcome == Done ? printed : outcome;
}

// Flushes the stream, syncs its data to disk and closes it, even when the
// rest fails.
bool sync_and_close(std::FILE* stream)
{
    const bool ok = std::fflush(stream) == 0 && sync_data(stream);
    return std::fclose(stream) == 0 && ok;
}

// Every whole record of source, in order, reset; a trailing fragment is not
// copied. Fewer records than the checked size promises is a read failure.
Outcome copy_records(const CheckedFile& source, std::FILE* out)
{
    // Many records per call keeps streaming fast; one fixed buffer keeps
    // memory use the same whatever the size of the file.
    static UserRecord chunk[(1 << 20) / RecordSize];
    constexpr std::size_t ChunkRecords = sizeof chunk / sizeof chunk[0];
    for (std::uint64_t left = source.size / RecordSize; left > 0;) {
        const std::size_t count = left < ChunkRecords ? std::size_t(left) : ChunkRecords;
        if (std::fread(chunk, RecordSize, count, source.stream) != count)
            return ReadFailed;
        for (std::size_t i = 0; i < count; ++i)
            reset_record(chunk[i]);
        if (std::fwrite(chunk, RecordSize, count, out) != count)
            return WriteFailed;
        left -= count;
    }
    return Done;
}

// Writes the new user file from source and puts it in place of user (null:
// there was no user file), or leaves what is there as it was. Closes both
// before anything is replaced, so that a failing close still counts.
Outcome rebuild(CheckedFile& source, CheckedFile* user)
{
    bool denied = false;
    std::FILE* out = create_file(NewName, user != nullptr ? user : &source, denied);
    Outcome outcome = denied ? NotFound : WriteFailed;
    if (out != nullptr) {
        outcome = copy_records(source, out);
        if (!sync_and_close(out) && outcome == Done)
            outcome = WriteFailed;
    }
    // Whatever an application wrote to the user file meanwhile is in neither
    // file, so the user file it wrote must stay.
    bool failed = false;
    if (outcome == Done && !unchanged(UserFileName, user, failed))
        outcome = failed ? WriteFailed : Changed;
    if (!close_checked(source) && outcome == Done)
        outcome = ReadFailed;
    if (user != nullptr && !close_checked(*user) && outcome == Done)
        outcome = ReadFailed;
    if (outcome == Done && !replace_file(NewName, UserFileName))
        outcome = WriteFailed;
    if (outcome != Done) {
        (void)remove_file(NewName); // the next run removes it as well
        return outcome;
    }
    if (sync_directory(UserFileName))
        return Done;
    // The new user file may not survive a power loss: put back what was
    // there, so that the failure reported is the state left.
    if (user == nullptr)
        (void)remove_file(UserFileName);
    else
        (void)restore_file(source, UserFileName, NewName);
    return WriteFailed;
}

Outcome reset_user_file(CheckedFile& user)
{
    CheckedFile backup;
    bool denied = false;
    if (!make_backup(user, BackupName, ScratchName, backup, denied)) {
        (void)close_checked(user); // the run fails whatever this says
        return denied ? NotFound : BackupFailed;
    }
    if (!user.read_only)
        return rebuild(backup, &user);
    // A read-only user file is saved, but not changed.
    (void)close_checked(backup); // the run fails whatever this says
    (void)close_checked(user);
    return NotFound;
}

// Why a name that is there could not be used; io_failure where it was an
// I/O error.
Outcome refused(Found found, Outcome io_failure)
{
    if (found == Found::denied)
        return NotFound;
    if (found == Found::not_regular)
        return NotRegular;
    return io_failure;
}

// With no user file, an earlier run's backup is the one source there is.
Outcome reset_from_backup()
{
    CheckedFile backup;
    const Found found = open_checked(BackupName, backup);
    if (found == Found::file)
        return rebuild(backup, nullptr);
    if (found != Found::missing)
        return refused(found, ReadFailed);
    // With neither file present an empty user file is left, as it always has
    // been; if even that fails, the message is the same.
    bool denied = false;
    std::FILE* empty = create_file(UserFileName, nullptr, denied);
    if (empty != nullptr)
        (void)sync_and_close(empty);
    return NotFound;
}

Outcome reset()
{
    switch (lock_directory()) {
    case Lock::held:
    case Lock::unavailable: // documented: such a directory runs unguarded
        break;
    case Lock::busy:
        return Busy;
    case Lock::failed:
        return BackupFailed;
    }
    // Only an interrupted run leaves these, and only under the lock can no
    // other run be writing them.
    if (!remove_file(NewName) || !recover_backup(BackupName, ScratchName))
        return WriteFailed;

    CheckedFile user;
    const Found found = open_checked(UserFileName, user);
    if (found == Found::file)
        return reset_user_file(user);
    if (found == Found::missing)
        return reset_from_backup();
    // The backup was the next step, and reading the user file is its first.
    return refused(found, BackupFailed);
}

} // namespace

int print_text(const char* text)
{
    const bool shown = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    return shown ? Done : OutputFailed;
}

int run_reset()
{
    ignore_write_signals();
    return finish(reset());
}
