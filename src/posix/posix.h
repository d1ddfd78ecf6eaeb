// What the files of the POSIX platform share: the state of a file the run
// opened, and the functions each file gives the others. platform_posix.cc
// makes the calls of platform.h from them; last_step.cc and names.cc hold
// the last step, apart so that the tests can run it on a model.
#pragma once

#include "last_step.h"
#include "names.h"
#include "outcomes.h"
#include "platform.h"
#include "times_rule.h"

#include <attr/libattr.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace posix {

// What the run saw of a file when it opened it, for the later checks and
// for giving its owner and permissions on.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t opened_ns = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0; // permission and set-ID bits
    bool leased = false;    // the kernel tells of any open for writing
};

// A regular file the run opened and checked. Every later read goes through
// stream, never through the name again.
struct CheckedFile {
    const char* name = nullptr;
    std::FILE* stream = nullptr; // binary, unbuffered, at the start of the file
    std::uint64_t size = 0;
    bool read_only = false; // no write permission bit
    // Non-zero where the file has holes: a copy may leave a hole for any run
    // of this many zero bytes that starts at a multiple of it.
    std::uint32_t hole_size = 0;
    FileIdentity identity;
};

constexpr mode_t PermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t DefaultMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t Private = S_IRUSR | S_IWUSR;

// Each piece of a read.
constexpr std::size_t PieceSize = 1 << 20;

// What the lock file takes its owner and permissions from: the first there.
inline constexpr const char* LockLike[] = {UserFileName, BackupName, nullptr};

// A descriptor the run owns, closed at its end unless released to what
// takes it over (a stream, the lock's state). A close whose error matters
// (of a written file) is made on the released descriptor, and checked.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            (void)close(fd); // given up on, or only read: nothing is lost
    }
    int release()
    {
        const int released = fd;
        fd = -1;
        return released;
    }
};

// What the run's lock holds of the files the run may leave at the scratch
// names (lock.cc): the record as last synced into the lock, the record a
// killed run left in a lock taken over, and whether a file either names
// may still be there, its removal having failed: the lock then stays with
// its record, for the next run. Outside a run (a dry run) there is none,
// and nothing is recorded.
struct Ledger {
    int lock = -1; // the lock file, written only by record_leftover
    LeftoverRecord recorded = {};
    LeftoverRecord left = {};
    bool left_behind = false;
};

// files.cc
bool denied_error(int error);
Result result_of(int error);
Result looked_at(int error);
std::int64_t nanoseconds(const timespec& t);
void describe(const struct stat& st, CheckedFile& file);
bool shared_over_network(const struct statfs& where);
bool same_file(const struct stat& st, const FileIdentity& id);
Seen seen_of(const FileIdentity& id);
bool times_can_tell(const FileIdentity& id);
Result bytes_unchanged(int fd, const Digest& digest);
Result times_unchanged(int fd, const CheckedFile& file, bool with_change_time);
Result remove_file(const char* name);
void remove_leftover(const char* name, Ledger* ledger);
Result open_checked(const char* name, CheckedFile& file);
Result close_checked(CheckedFile& file);
Result name_is_still(const char* name, const CheckedFile& file);
Result nothing_at(const char* name);

// io.cc
std::FILE* stream_of(int fd, const char* mode);
bool clone_unsupported(int error);
Result write_result(int error);
Result close_written(int fd);
bool write_all(int fd, const char* data, std::size_t size, off_t at);
ssize_t read_fully(int fd, char* into, std::size_t size, off_t at);
bool copy_by_reading(int in, int out, off_t at, off_t size);
bool copy_data(int in, int out, off_t size);

// attributes.cc
bool cannot_keep(int error);
int copy_attribute(const char* name, struct error_context* context);
Result drop_inherited_acl(int fd);
Result give_like(int fd, const CheckedFile& like);
Result give_mode(int fd, const FileIdentity& like);
Result open_new(Ledger* ledger, const char* name, const CheckedFile* like, int access,
                Descriptor& fd);

// lease.cc
void let_writer_go(int, siginfo_t* info, void*);
Result watch_leases();
int take_lease(int fd);
int watch_opens(int fd);
Result check_lease(const CheckedFile& file);

// lock.cc
Result record_leftover(Ledger* ledger, Slot slot, std::uint64_t device, std::uint64_t inode,
                       const char* earlier_at = nullptr);
Result check_group(gid_t group);
Result first_regular(const char* const* names, struct stat& st);
Result check_replaceable(const char* const* names);
Result check_owner(const char* const* like_names);
bool could_be_lock(const struct stat& st);
Result read_record(int fd, LeftoverRecord& record);
Result take_lock(const char* name, const char* const* like_names, Ledger& ledger);

// backup.cc
Result put_in_place(Ledger* ledger, const char* scratch_name, const char* name, Placed* placed,
                    bool* copy = nullptr);
Result clone_or_copy(Ledger* ledger, const CheckedFile& file, const char* name,
                     const char* scratch_name, bool clone, bool& unsupported, Placed* placed,
                     bool linked = false);
Result save_as(Ledger* ledger, const CheckedFile& file, const char* name, const char* scratch_name,
               Placed* placed, bool no_clone);
Result replace_file(const char* from_name, const char* to_name);
Result place_file(const char* from_name, const char* to_name);
Result sync_directory(const char* renamed_name);
Result restore_file(Ledger* ledger, const char* backup_name, const char* name,
                    const char* scratch_name);
void put_back_user_file(Ledger* ledger);

} // namespace posix
