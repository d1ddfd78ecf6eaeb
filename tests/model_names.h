// A model file system for the POSIX run's last step: names.h in memory, as
// the tests link it in place of the kernel's calls. Small on purpose, so
// that it is plainly right: names and the files they name, with their
// bytes; leases that see an open for writing and make it wait, and a watch
// that sees which opens came through; exchange,
// rename, removal, a directory's sync, and a power cut that keeps only the
// names last synced. Each call can fail, be preceded by what applications
// do, or end the process.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace model {

// A file: its bytes, and which version of the user's data they are.
struct File {
    std::string bytes;
};

// An application's open for writing that waits on a lease: once the run
// lets go, it writes into the file it opened.
struct Waiting {
    int file;
    int version;        // the version of the user's data it makes, by when it was begun
    std::string marker; // written over the file's first bytes
    bool whole = false; // or the file cut and written anew (O_TRUNC, once the open returns)
};

// The process ended at a call, before it was made.
struct Killed {};

struct FileSystem {
    std::map<std::string, int> names;   // name to file number
    std::map<std::string, int> durable; // the names as the last sync left them
    std::map<int, File> files;
    std::map<int, int> leases;  // a lease descriptor to the file it is on
    std::map<int, bool> broken; // whether an open for writing broke it
    std::map<int, bool> opened; // by file: an open for writing came through, or waits
    std::vector<Waiting> waiting;
    bool can_exchange = true;
    int next_file = 1;

    // What the calls meet, counted from 0: before call n, before(n) runs;
    // call fail_at fails with fail_errno; call kill_at ends the process.
    int calls = 0;
    int fail_at = -1;
    int fail_errno = 0;
    int kill_at = -1;
    std::function<void(int)> before;

    int make(const std::string& bytes);
    // Each of the run's calls begins here: 0 to go on, or the error to fail with.
    int begin_call(const char* call, const char* name);
    std::string failed_call; // the call made to fail, and its name
    // The process has ended: its leases go, and each waiting writer writes.
    void let_go();
};

// The one model the seam's functions work on.
FileSystem& current();

} // namespace model
