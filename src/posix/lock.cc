// The POSIX run's lock, BRINDLEX.LCK: who may run at all (owner, group, a
// sticky directory), the lock file private to the user file's owner and
// held by an open file description lock, taken over from a killed run, and
// the record in it of the files the run leaves at its scratch names.
#include "posix.h"

#include <grp.h>
#include <memory>
#include <new>

namespace posix {

// Records in the lock, durably, that the file of this inode is the run's
// at one of its scratch names, before it can be left there; with
// earlier_at, the regular file there too, as the earlier backup that the
// scratch file will be exchanged with: one write for both.
Result record_leftover(Ledger* ledger, Slot slot, std::uint64_t device, std::uint64_t inode,
                       const char* earlier_at)
{
    if (ledger == nullptr)
        return Result::done; // no run: nothing can be left
    LeftoverRecord& recorded = ledger->recorded;
    LeftoverRecord next = recorded;
    std::memcpy(next.magic, RecordMagic, sizeof RecordMagic);
    next.device = device;
    next.inodes[slot] = inode;
    struct stat st;
    if (earlier_at != nullptr) {
        if (lstat(earlier_at, &st) == 0)
            next.inodes[set_aside] = S_ISREG(st.st_mode) && st.st_dev == device ? st.st_ino : 0;
        else if (errno != ENOENT)
            return result_of(errno);
    }
    if (std::memcmp(&next, &recorded, sizeof next) == 0)
        return Result::done;
    recorded = next;
    const ssize_t written = pwrite(ledger->lock, &recorded, sizeof recorded, 0);
    if (written < 0)
        return result_of(errno);
    if (written != ssize_t(sizeof recorded))
        return Result::failed;
    return fdatasync(ledger->lock) == 0 ? Result::done : result_of(errno);
}

// done if the process is in group, as its own or a supplementary one;
// denied if not.
Result check_group(gid_t group)
{
    if (getegid() == group)
        return Result::done;
    const int count = getgroups(0, nullptr);
    if (count < 0)
        return result_of(errno);
    const std::unique_ptr<gid_t[]> groups(new (std::nothrow) gid_t[count + 1]);
    if (groups == nullptr)
        return Result::failed;
    const int got = getgroups(count + 1, groups.get());
    if (got < 0)
        return result_of(errno);
    for (int i = 0; i < got; ++i) {
        if (groups[i] == group)
            return Result::done;
    }
    return Result::denied;
}

// Looks at the first of the null-terminated names that is a regular file:
// done, missing where none is, or the look's failure.
Result first_regular(const char* const* names, struct stat& st)
{
    for (const char* const* name = names; *name != nullptr; ++name) {
        if (lstat(*name, &st) == 0) {
            if (S_ISREG(st.st_mode))
                return Result::done;
        } else if (errno != ENOENT) {
            return result_of(errno);
        }
    }
    return Result::missing;
}

// denied if the run could not remove or replace a file by one of the
// null-terminated names that is there (a sticky directory and another
// user's file).
Result check_replaceable(const char* const* names)
{
    struct stat dir;
    if (stat(".", &dir) != 0)
        return result_of(errno);
    // In a sticky directory only a file's owner, the directory's owner and
    // root may remove or replace a file.
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) == 0 || me == 0 || dir.st_uid == me)
        return Result::done;
    for (const char* const* name = names; *name != nullptr; ++name) {
        struct stat st;
        if (lstat(*name, &st) == 0) {
            if (st.st_uid != me)
                return Result::denied;
        } else if (errno != ENOENT) {
            return result_of(errno);
        }
    }
    return Result::done;
}

// denied unless the run can give its files the owner and group of the
// first of the null-terminated like_names that is there: it runs as root,
// or as that owner and a member of that group.
Result check_owner(const char* const* like_names)
{
    struct stat st;
    const Result found = first_regular(like_names, st);
    if (found != Result::done)
        return found == Result::missing ? Result::done : found;
    // Anyone else would hand the files to itself, or to its own group.
    const uid_t me = geteuid();
    if (me == 0)
        return Result::done;
    if (st.st_uid != me)
        return Result::denied;
    return check_group(st.st_gid);
}

// Whether what is at the lock's name could be a run's lock file: regular,
// with one name (none once a run that ended removed it), empty or the size
// of a record.
bool could_be_lock(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 &&
           (st.st_size == 0 || st.st_size == off_t(sizeof(LeftoverRecord)));
}

// Reads the record of a lock that no run holds: done with none or a run's
// record (zero bytes count as none), foreign for any other data.
Result read_record(int fd, LeftoverRecord& record)
{
    record = {};
    const ssize_t got = pread(fd, &record, sizeof record, 0);
    if (got < 0)
        return looked_at(errno);
    if (got == 0)
        return Result::done;
    if (got != ssize_t(sizeof record))
        return Result::foreign;
    if (holds_a_record(record))
        return Result::done;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != 0)
            return Result::foreign;
    }
    return Result::done;
}

// Takes the lock file name, private to the owner of the first of
// like_names that is there (else to the runner): see lock_run.
Result take_lock(const char* name, const char* const* like_names, Ledger& ledger)
{
    CheckedFile like;
    struct stat st;
    const Result found = first_regular(like_names, st);
    if (found != Result::done && found != Result::missing)
        return found;
    const bool have_like = found == Result::done;
    if (have_like)
        describe(st, like);
    // Private to the user file's owner from its creation to its removal:
    // whoever may open it may hold it, and keep every run out.
    like.identity.mode = Private;
    // Without a like, the runner's own.
    if (!have_like) {
        like.identity.owner = geteuid();
        like.identity.group = getegid();
    }
    // A run that was ending may remove the name between our open and our
    // lock; then we try again. Bounded, in case someone plays with the name.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Result result = Result::done;
        // Closed at the end of each attempt, unless it becomes the lock.
        Descriptor held(open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Private));
        const bool created = held.fd >= 0;
        if (!created) {
            if (errno != EEXIST)
                return result_of(errno);
            // Left by a run that ended or was killed, or held by one at work.
            struct stat seen;
            if (lstat(name, &seen) != 0) {
                if (errno == ENOENT)
                    continue;
                return result_of(errno);
            }
            // A run's lock file is empty or holds its record, with one name:
            // anything else is someone's (a second name of a stranger's
            // file), and stays.
            if (!could_be_lock(seen))
                return Result::foreign;
            held.fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (held.fd < 0) {
                if (errno == ENOENT)
                    continue;
                return errno == ELOOP ? Result::foreign : result_of(errno);
            }
            // Something else may have been put at the name since the look.
            if (fstat(held.fd, &seen) != 0)
                return result_of(errno);
            if (!could_be_lock(seen))
                return Result::foreign;
        }
        // An open file description's lock: released when the run ends,
        // however it ends, and taken only through a descriptor that may
        // write the file. Taken first, so that a lock another run holds is
        // never touched.
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        int locked;
        while ((locked = fcntl(held.fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            const int error = errno;
            if (error == EAGAIN || error == EACCES)
                return Result::busy; // and the file is the holder's, even if we made it
            if (created)
                remove_leftover(name, &ledger);
            return result_of(error);
        }
        // Held, it can be read: a killed run's record says which files it
        // left at its scratch names; any other data is no run's.
        if (!created) {
            result = read_record(held.fd, ledger.left);
            if (result != Result::done)
                return result;
        }
        // Made now, or left by an earlier version or widened by a stranger:
        // private to its owner either way.
        // Removed while held, so that no run can take the name we remove.
        result = give_like(held.fd, like);
        if (result != Result::done) {
            remove_leftover(name, &ledger); // ours now, whoever made it
            return result;
        }
        struct stat now;
        if (fstat(held.fd, &st) != 0) {
            result = result_of(errno);
            remove_leftover(name, &ledger); // ours now, whoever made it
            return result;
        }
        const bool looked = lstat(name, &now) == 0;
        if (looked && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            ledger.lock = held.release();
            return Result::done;
        }
        const int error = errno;
        if (!looked && error != ENOENT) {
            remove_leftover(name, &ledger); // ours, whoever made it: we hold it
            return result_of(error);
        }
    }
    return Result::busy;
}

} // namespace posix
