// The POSIX run's last step and the next run's clearing of left-overs,
// where each look and each put-back decides where the user's data ends up.
// Every call on a name goes through names.h, so that the tests can run this
// code against a model file system that explores every order of events.
//
// From the exchange on, BRINDLEX.NEW and BRINDLEX.TMP can hold the only copy
// of the user's data (an application's save that the exchange handed over,
// the old file as a writer wrote it), so:
//   - nothing is removed there that is not proven a copy: the run's new
//     file, a file the lock's record names, an empty file, or one whose
//     inode or bytes are those of the user file or the backup;
//   - a look, sync or exchange that fails is reported as a failure, never as
//     an application's change, and removes nothing;
//   - what goes back goes by exchange, never by a rename that could replace
//     a save made meanwhile.
#pragma once

#include "names.h"
#include "platform.h"

#include <cstdint>

// What a run records in its lock, durably, before each step that can leave
// a file at the new file's or the scratch name: every file it makes or sets
// aside there, by its inode on the directory's device. A lock with no record
// is empty; one that a power cut caught as the record was first written may
// hold the record's size in zero bytes.
struct LeftoverRecord {
    char magic[8];
    std::uint64_t device;
    std::uint64_t inodes[3]; // by Slot; 0 for none
};

enum Slot {
    new_file, // the new user file, at BRINDLEX.NEW
    scratch,  // at BRINDLEX.TMP: the backup in the making, or the copy that puts the user file back
    set_aside, // at BRINDLEX.TMP: the earlier backup, exchanged there
};

extern const char RecordMagic[8];

bool holds_a_record(const LeftoverRecord& record);

// Whether seen, at name, is a file that record names there.
bool in_record(const LeftoverRecord& record, const char* name, const Seen& seen);

// How a backup went in place, for the user file's end to undo.
enum class Placed {
    none,         // not by this run
    over_earlier, // the earlier backup was exchanged to the scratch name
    fresh,        // there was no earlier backup
};

// The last step's state: what it works on, and what it leaves for the ends
// of the run's resources.
struct LastStep {
    Seen read;            // the user file as the run read it
    Seen fresh;           // the run's new file
    int read_lease = -1;  // a descriptor whose lease tells of a writer of the user file; -1: none
    int fresh_lease = -1; // the same of the new file
    int fresh_watch = -1; // watches the new file for opens since its lease (opened_since); -1: none
    bool fresh_at_new = true; // the new file is at BRINDLEX.NEW, for its end to remove
    bool left_behind = false; // a removal failed: the lock keeps its record
};

// Exchanges the new file with the user file and decides which stays, once
// the last look found the user file's name still the file the run read.
// done: the new file is the user file, the old file's name is removed, and
// keep is set (the backup stays, the earlier one may go). changed: an
// application saved or wrote meanwhile, and its version is the user file
// (an earlier version it saved may stay at BRINDLEX.NEW). failed or
// unreadable: a look, sync or put-back failed; every file is at one of the
// two names. cannot_exchange: the file system cannot, and nothing was done.
Result exchange_and_decide(LastStep& step, bool& keep, bool& cannot_exchange);

// The new file's end: it goes while it is at BRINDLEX.NEW, since the run
// did not put it in place.
void let_new_file_go(bool at_new, bool& left_behind);

// The run is done with the backup: the earlier one, set aside, goes.
void let_earlier_go(Placed& placed, bool& left_behind);

// Undoes a backup put in place by a run that then failed: the earlier one
// goes back, or a second name of the user file with none earlier goes.
void undo_backup(Placed placed, const Seen& read);

// Removes what an interrupted run left at BRINDLEX.NEW and BRINDLEX.TMP where
// it is proven a copy; foreign where a regular file there is not, which
// stays, as everything does. Anything but a regular file there holds no
// data and goes.
Result clear_scratch_names(const LeftoverRecord& record);
