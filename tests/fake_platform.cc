#include "fake_platform.h"

#include "outcomes.h"
#include "user_record.h"

#include <algorithm>
#include <cstring>

namespace {

struct World {
    fake::Script script;
    fake::Files files;
    std::vector<std::string> calls;
    std::vector<std::string> misuses;
    // Handles now alive: the lock, opened files and new files. Each deleter takes one off, so
    // anything above zero after a run is a leak.
    int held = 0;
    bool locked = false;
};

World world;

// Records a call that can fail, and says what it is to return: the
// scripted failure, or done to carry on.
Result call(const char* name)
{
    world.calls.emplace_back(name);
    if (!world.locked && std::strcmp(name, "prepare_process") != 0 &&
        std::strcmp(name, "lock_run") != 0 && std::strcmp(name, "open_file") != 0 &&
        std::strcmp(name, "read_file") != 0 && std::strcmp(name, "close_file") != 0)
        world.misuses.push_back(std::string(name) + " without the lock");
    return int(world.calls.size()) == world.script.fail_at ? world.script.fail_with : Result::done;
}

bool there(const char* name)
{
    return world.files.count(name) != 0;
}

// Overwrites the target. The source must exist, since indexing would create it empty, and the
// names must differ, or the erase would lose the file.
void move(const char* from, const char* to)
{
    world.files[to] = world.files[from];
    world.files.erase(from);
}

bool windows()
{
    return world.script.order == fake::Order::windows;
}

} // namespace

struct LockState {};
struct FileState {
    std::string name;
    std::string bytes; // as the file was opened
    std::size_t read = 0;
    bool read_only = false;
    bool backup_begun = false;
    bool set_aside = false; // the earlier backup is at the scratch name
};
struct NewFileState {
    std::string like; // the bytes it was made like
    std::uint64_t position = 0;
    // Nonzero makes the new file start as a copy of the old bytes.
    std::uint32_t shared_block = 0;
    bool finished = false;
    bool placed = false;
};

namespace fake {

void start(const Script& script)
{
    // Drop handles from an earlier run first: their deleters would change the new world's files
    // and count.
    world = World{};
    world.script = script;
    world.files = script.files;
}

const std::vector<std::string>& calls()
{
    return world.calls;
}

const Files& files()
{
    return world.files;
}

int held()
{
    return world.held;
}

const std::vector<std::string>& misuses()
{
    return world.misuses;
}

} // namespace fake

void LockEnd::operator()(LockState* lock) const
{
    world.files.erase(LockName);
    world.locked = false;
    --world.held;
    delete lock;
}

void FileEnd::operator()(FileState* file) const
{
    // A backup begun and not finished is undone: the earlier one goes back.
    if (file->set_aside) {
        world.files.erase(BackupName);
        move(ScratchName, BackupName);
    }
    --world.held;
    delete file;
}

void NewFileEnd::operator()(NewFileState* file) const
{
    // Once placed, the file lives under the user's name and must outlast its handle.
    if (!file->placed)
        world.files.erase(NewName);
    --world.held;
    delete file;
}

Result prepare_process()
{
    return call("prepare_process");
}

Result lock_run(RunLock& lock)
{
    if (const Result r = call("lock_run"); r != Result::done)
        return r;
    if (world.locked)
        world.misuses.emplace_back("lock_run twice");
    world.files[LockName] = "";
    world.locked = true;
    ++world.held;
    lock.reset(new LockState);
    return Result::done;
}

Result clear_leftovers(RunLock&)
{
    if (const Result r = call("clear_leftovers"); r != Result::done)
        return r;
    world.files.erase(NewName);
    if (windows() && there(ScratchName)) {
        world.files.erase(BackupName);
        move(ScratchName, BackupName);
    }
    world.files.erase(ScratchName);
    return Result::done;
}

Result open_file(const char* name, const RunLock&, File& file)
{
    if (const Result r = call("open_file"); r != Result::done)
        return r;
    if (!there(name))
        return Result::missing;
    auto* state = new FileState;
    state->name = name;
    state->bytes = world.files[name];
    state->read_only = world.script.user_read_only && state->name == UserFileName;
    ++world.held;
    file.reset(state);
    return Result::done;
}

std::uint64_t size_of(const File& file)
{
    return file->bytes.size();
}

bool read_only(const File& file)
{
    return file->read_only;
}

Result read_file(File& file, void* into, std::size_t size)
{
    if (const Result r = call("read_file"); r != Result::done)
        return r;
    // A short read fails whole: with 10 bytes, 8 of them read, asking for 4 gives 12 > 10, and
    // nothing is copied or advanced.
    if (file->read + size > file->bytes.size())
        return Result::unreadable;
    std::memcpy(into, file->bytes.data() + file->read, size);
    file->read += size;
    return Result::done;
}

Result close_file(File& file)
{
    const Result r = call("close_file");
    // The handle goes even when the call is scripted to fail, so a backup still set aside is put
    // back here too.
    file.reset();
    return r;
}

Result begin_backup(File& user, RunLock&)
{
    if (const Result r = call("begin_backup"); r != Result::done)
        return r;
    if (user->name != UserFileName)
        world.misuses.emplace_back("begin_backup of " + user->name);
    user->backup_begun = true;
    if (windows()) {
        if (there(BackupName)) {
            move(BackupName, ScratchName);
            user->set_aside = true;
        }
        world.files[BackupName] = user->bytes;
    }
    return Result::done;
}

Result finish_backup(File& user, const NewFile&)
{
    if (const Result r = call("finish_backup"); r != Result::done)
        return r;
    if (!user->backup_begun)
        world.misuses.emplace_back("finish_backup not begun");
    if (windows()) {
        // COPY's backup is proven: the earlier one goes.
        if (user->set_aside)
            world.files.erase(ScratchName);
        user->set_aside = false;
    } else {
        // Exchanged with the earlier backup, which stays aside until the
        // user file is replaced.
        if (there(BackupName)) {
            move(BackupName, ScratchName);
            user->set_aside = true;
        }
        world.files[BackupName] = user->bytes;
        // A read-only user file is not replaced: nothing is left to wait for.
        if (user->read_only) {
            world.files.erase(ScratchName);
            user->set_aside = false;
        }
    }
    return Result::done;
}

Result unchanged(File& user, const Digest& digest)
{
    if (const Result r = call("unchanged"); r != Result::done)
        return r;
    if (world.script.digest) {
        // Compared here as the platforms do where the times cannot tell.
        Digest whole;
        add_to_digest(whole, user->bytes.data(), digest.length);
        if (!(whole == digest) || digest.length != user->bytes.size() / RecordSize * RecordSize)
            world.misuses.emplace_back("unchanged given a digest of other bytes");
    } else if (digest.length != 0) {
        // The times tell here: a digest is work for nothing on every read.
        world.misuses.emplace_back("a digest made that unchanged does not need");
    }
    return world.files[UserFileName] == user->bytes ? Result::done : Result::changed;
}

bool needs_digest(const File&)
{
    return world.script.digest;
}

Result create_new(File& like, NewFile& out)
{
    if (const Result r = call("create_new"); r != Result::done)
        return r;
    // A leftover new file blocks this, so clear_leftovers has to run first.
    if (there(NewName))
        return Result::failed;
    auto* state = new NewFileState;
    state->like = like->bytes;
    state->shared_block = world.script.shared_block;
    world.files[NewName] = state->shared_block != 0 ? like->bytes : "";
    ++world.held;
    out.reset(state);
    return Result::done;
}

std::uint32_t shared_block_size(const NewFile& out)
{
    return out->shared_block;
}

Result write_new(NewFile& out, std::uint64_t at, const void* bytes, std::size_t size)
{
    if (const Result r = call("write_new"); r != Result::done)
        return r;
    // Writes go forward but may leave gaps: after 4 bytes at 8, the next may start at 12 or 16,
    // while 10 is noted.
    if (at < out->position)
        world.misuses.emplace_back("write_new before the end of the last write");
    std::string& file = world.files[NewName];
    // Bytes skipped past the old end become zeros; in a file that began as a copy, skipped ranges
    // keep the old bytes.
    if (file.size() < at + size)
        file.resize(at + size);
    file.replace(at, size, static_cast<const char*>(bytes), size);
    out->position = at + size;
    return Result::done;
}

Result finish_new(NewFile& out, std::uint64_t size)
{
    if (const Result r = call("finish_new"); r != Result::done)
        return r;
    // Cuts off what a longer copied file still has past the new end.
    world.files[NewName].resize(size);
    out->finished = true;
    return Result::done;
}

Result replace_user(NewFile& out, File& user)
{
    if (const Result r = call("replace_user"); r != Result::done)
        return r;
    if (!out->finished)
        world.misuses.emplace_back("replace_user with the new file unfinished");
    if (windows() && user->set_aside)
        world.misuses.emplace_back("replace_user with the backup unfinished");
    move(NewName, UserFileName);
    out->placed = true;
    if (user->set_aside)
        world.files.erase(ScratchName);
    // Cleared so that FileEnd does not try to restore the backup just dropped.
    user->set_aside = false;
    return Result::done;
}

Result place_new(NewFile& out)
{
    if (const Result r = call("place_new"); r != Result::done)
        return r;
    if (!out->finished)
        world.misuses.emplace_back("place_new with the new file unfinished");
    // Unlike replace_user, this never overwrites a user file; the unplaced new file is then
    // removed with its handle.
    if (there(UserFileName))
        return Result::changed;
    move(NewName, UserFileName);
    out->placed = true;
    return Result::done;
}

Result create_empty(const char* name)
{
    if (const Result r = call("create_empty"); r != Result::done)
        return r;
    world.files[name] = "";
    return Result::done;
}
