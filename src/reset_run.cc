#include "reset_run.h"

#include "platform.h"
#include "user_record.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* UserName = "BRINDLEX.USR";
constexpr const char* BackupName = "BRINDLEX.OLD";
// The new user file is written here and renamed into place when complete.
constexpr const char* NewName = "BRINDLEX.NEW";
// A copy in progress (the backup, or a restore) is written here.
constexpr const char* ScratchName = "BRINDLEX.TMP";

constexpr const char* DoneMessage = "Done...\n\n";
constexpr const char* NotFoundMessage = "File not found Error!\n\n";
constexpr const char* BackupMessage = "Backup Error!\n\n";
constexpr const char* ReadMessage = "Read Error!\n\n";
constexpr const char* WriteMessage = "Write Error!\n\n";
constexpr const char* NotRegularMessage = "Not a regular file Error!\n\n";

enum ExitStatus {
    ExitDone = 0,
    ExitNotFound = 1,
    ExitBackup = 2,
    ExitRead = 3,
    ExitWrite = 4,
    ExitNotRegular = 5,
    ExitOutput = 6,
};

// Many records per call keeps streaming fast; one fixed buffer keeps memory
// use the same whatever the size of the file.
constexpr std::size_t ChunkRecords = (1 << 20) / RecordSize;
UserRecord chunk[ChunkRecords];

int finish(int status, const char* message)
{
    bool shown = std::fputs(message, stdout) >= 0 && std::fflush(stdout) == 0;
    if (!shown && status == ExitDone)
        return ExitOutput;
    return status;
}

// A missing file is no error.
bool remove_if_present(const char* name)
{
    std::error_code ec;
    std::filesystem::remove(name, ec);
    return !ec;
}

// For the failure paths: nothing better can be done if this fails too, and
// the next run removes the file anyway.
void discard(const char* name)
{
    remove_if_present(name);
}

// A trailing fragment shorter than a record is not copied.
bool copy_records(std::FILE* in, std::FILE* out)
{
    for (;;) {
        std::size_t got = std::fread(chunk, RecordSize, ChunkRecords, in);
        for (std::size_t i = 0; i < got; ++i)
            reset_record(chunk[i]);
        if (std::fwrite(chunk, RecordSize, got, out) != got)
            return false;
        if (got < ChunkRecords)
            return true;
    }
}

// The new user file is in place but may not survive a power loss, so put the
// original back from its backup, which this run has just verified and synced.
void restore_user_file(FileKind kind)
{
    if (kind == FileKind::missing) {
        discard(UserName);
        return;
    }
    if (!copy_synced(BackupName, ScratchName))
        return;
    if (!replace_file(ScratchName, UserName)) {
        discard(ScratchName);
        return;
    }
    sync_directory(); // the run fails whatever this returns
}

// Writes the new user file from the backup and puts it in place of the old
// one, or leaves the old one as it was.
int rebuild_user_file(FileKind kind)
{
    std::FILE* in = open_for_reading(BackupName);
    if (in == nullptr) {
        // With neither file present an empty user file is left, as it always
        // has been; if even that fails, the message is the same. Not when the
        // backup is there but unreadable: the next run would take the empty
        // user file for the real one and save it over the only good copy.
        if (kind == FileKind::missing && file_kind(BackupName) == FileKind::missing) {
            std::FILE* empty = create_exclusive(UserName, nullptr);
            if (empty != nullptr)
                sync_and_close(empty);
        }
        return finish(ExitNotFound, NotFoundMessage);
    }
    std::FILE* out = create_exclusive(NewName, in);
    if (out == nullptr) {
        std::fclose(in);
        return finish(ExitNotFound, NotFoundMessage);
    }

    // The records move in whole chunks: a stream buffer would only split them
    // and copy them once more.
    if (std::setvbuf(in, nullptr, _IONBF, 0) != 0 || std::setvbuf(out, nullptr, _IONBF, 0) != 0) {
        std::fclose(out);
        std::fclose(in);
        discard(NewName);
        return finish(ExitWrite, WriteMessage);
    }

    bool written = copy_records(in, out);
    if (std::ferror(in)) {
        std::fclose(out);
        std::fclose(in);
        discard(NewName);
        return finish(ExitRead, ReadMessage);
    }
    written = sync_and_close(out) && written;
    if (std::fclose(in) != 0) {
        discard(NewName);
        return finish(ExitRead, ReadMessage);
    }
    if (!written || !replace_file(NewName, UserName)) {
        discard(NewName);
        return finish(ExitWrite, WriteMessage);
    }
    if (!sync_directory()) {
        restore_user_file(kind);
        return finish(ExitWrite, WriteMessage);
    }
    return finish(ExitDone, DoneMessage);
}

} // namespace

int run_reset()
{
    if (!remove_if_present(NewName) || !remove_if_present(ScratchName))
        return finish(ExitWrite, WriteMessage);

    const FileKind kind = file_kind(UserName);
    if (kind == FileKind::other)
        return finish(ExitNotRegular, NotRegularMessage);
    if (kind != FileKind::missing && !make_backup(UserName, BackupName, ScratchName))
        return finish(ExitBackup, BackupMessage);
    if (kind == FileKind::read_only)
        return finish(ExitNotFound, NotFoundMessage);
    return rebuild_user_file(kind);
}
