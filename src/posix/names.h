// The calls on names, and on the leases the run holds, that the POSIX run's
// last step and the next run's clearing of left-overs make, relative to the
// current directory. Each returns 0 or the errno the call met, and does
// nothing else: no retry, no second look. The program links names.cc, the
// kernel's calls; the tests of the last step link a model file system in
// its place, which can fail any call, let applications act between any two
// and end the process at any of them.
#pragma once

#include <cstdint>

// What a look at a name saw.
struct Seen {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool regular = false;
};

inline bool same_inode(const Seen& a, const Seen& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// lstat(2).
int look_at(const char* name, Seen& seen);

// renameat2(2) with RENAME_EXCHANGE: EINVAL, ENOSYS or EOPNOTSUPP where the
// file system cannot.
int exchange_names(const char* a, const char* b);

// rename(2).
int rename_name(const char* from, const char* to);

// unlink(2).
int remove_name(const char* name);

// Makes the renames in the directory durable, the last onto renamed.
int sync_names(const char* renamed);

// Whether the regular files at name, as seen, and at other hold the same
// bytes; false where either is no longer what was looked at.
int same_content(const char* name, const Seen& seen, const char* other, bool& same);

// Whether the lease on a descriptor the run holds was broken by an open for
// writing, which then waits for the run (fcntl F_GETLEASE).
int lease_broken(int lease, bool& broken);

// Whether the file under a lease the run holds was opened by anyone since
// watch began to watch it (inotify: an open that broke the lease and then
// gave up, O_NONBLOCK, is none), or is being opened, which keeps it open
// and refuses the run a write lease. Without a watch (-1), opened.
int opened_since(int lease, int watch, bool& opened);
