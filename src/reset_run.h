// The run and the dry run, as main calls them, and the one way they print.
#pragma once

#include <cstddef>

// Records that a run streams through its buffer in one go: about 1 MiB,
// so that memory use is the same whatever the size of the file.
inline constexpr std::size_t ChunkRecords = 9536;

// How a run says how it went.
struct Reporting {
    bool quiet = false;   // nothing after a success; a failure as ever
    bool journal = false; // standard output is systemd's journal: each message
                          // begins with its priority, err or (a success) info
};

// Backs up the user file, rewrites it with every record reset, and prints one
// line saying how it went. Returns the process exit status.
int run_reset(const Reporting& reporting = {});

// Reads the user file, or with none its backup, as a run would, and prints
// how many records it holds, how many the run would reset and how many
// bytes past the last whole record it would drop. Creates, locks and
// changes nothing. Returns the process exit status.
int dry_run(const Reporting& reporting = {});

// Writes text to standard output, after priority (a journal's "<N>", or
// nothing): 0 if it all went out, else the status of a run whose message
// could not be written.
int print_text(const char* text, const char* priority = "");
