// One record of the user file and the rule that resets it.
#pragma once

#include <cstddef>

inline constexpr std::size_t RecordSize = 110;

// Raw bytes only: no character set, terminator or byte order is assumed.
// Only keep_mark and reset_block mean anything to usrreset.
struct UserRecord {
    unsigned char head[33];
    unsigned char keep_mark[2];
    unsigned char reset_block[32];
    unsigned char tail[43];
};

static_assert(sizeof(UserRecord) == RecordSize, "records are read and written as raw 110 bytes");
static_assert(offsetof(UserRecord, keep_mark) == 33 && offsetof(UserRecord, reset_block) == 35);

// Clears the reset block unless the keep mark holds two blanks.
void reset_record(UserRecord& record);
