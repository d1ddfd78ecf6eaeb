// What the run needs from the operating system. Each platform has one
// implementation file; the build picks it. Every call reports failure through
// its result and prints nothing.
#pragma once

#include <cstdio>

enum class FileKind {
    missing,   // nothing at all by that name
    writable,  // a regular file (or a link to one) that may be written
    read_only, // a regular file that is marked read-only
    other,     // a directory, FIFO, device, dangling link, or anything else
};

// Looks at the name without opening it, so that a FIFO or a device cannot block.
FileKind file_kind(const char* name);

// Saves user_name as backup_name and makes the copy durable. On success
// backup_name is a regular file byte-identical to user_name; on failure
// user_name is untouched.
bool make_backup(const char* user_name, const char* backup_name, const char* scratch_name);

// Copies from_name into a new file to_name, created exclusively, synced and
// closed. Fails if the copy is not the same size as its source.
bool copy_synced(const char* from_name, const char* to_name);

// Opens a regular file for binary reading, never blocking on a FIFO or device.
std::FILE* open_for_reading(const char* name);

// Creates a new file for binary writing; fails if anything exists by that
// name, including a link. The file gets the permission bits of `like`, or the
// usual ones for a new file when `like` is null.
std::FILE* create_exclusive(const char* name, std::FILE* like);

// Flushes the stream, syncs its data to disk and closes it. The stream is
// closed even when this fails.
bool sync_and_close(std::FILE* stream);

// Atomically puts from_name in the place of to_name, replacing what is there.
bool replace_file(const char* from_name, const char* to_name);

// Makes the renames done in the current directory durable.
bool sync_directory();
