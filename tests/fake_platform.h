// A platform for the run that keeps its files in memory, records every call
// and makes any one of them fail: linked in place of the real one, so that
// the run's order can be tried at every step in-process.
#pragma once

#include "platform.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake {

// Whose order the fake keeps: where the backup is made (POSIX: from the
// user file once the new one is written, the earlier one kept aside until
// the user file is replaced; Windows: by COPY at once, the earlier one set
// aside until it is proven) and what an interrupted run's scratch file is
// taken for.
enum class Order { posix, windows };

using Files = std::map<std::string, std::string>;

struct Script {
    Order order = Order::posix;
    Files files;                       // the directory as the run finds it
    bool user_read_only = false;       // the user file has no write permission
    std::uint32_t shared_block = 0;    // the new file starts as a clone with these blocks
    bool digest = true;                // the check compares the bytes: times cannot tell
    int fail_at = 0;                   // the call (from 1) that fails; 0 for none
    Result fail_with = Result::failed; // and what it returns
};

// Starts afresh with script: no call made, no resource held.
void start(const Script& script);

// The calls made so far that can fail, by name, in order.
const std::vector<std::string>& calls();

// The directory as it is now.
const Files& files();

// How many resources the run holds now (the lock, files, new files), and
// what it did that the calling sequence does not allow, if anything.
int held();
const std::vector<std::string>& misuses();

} // namespace fake
