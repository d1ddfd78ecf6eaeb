/*
 * Checks reset_record on single records in memory, comparing every byte before and after the call.
 * sample_record builds a patterned record around a chosen two-byte mark, and the parameterized
 * test pairs each mark with whether the block must survive. A separate test starts from a block
 * already zero.
 */
#include "user_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Every byte distinct from its neighbours, so any stray change shows.
UserRecord sample_record(unsigned char first, unsigned char second)
{
    UserRecord record;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    // Bytes 35 to 66, the block, get 0xA3 to 0xC2: none is zero, so a missed clear shows.
    for (std::size_t i = 0; i < RecordSize; ++i)
        bytes[i] = static_cast<unsigned char>(0x80 + i);
    bytes[33] = first;
    bytes[34] = second;
    return record;
}

struct MarkCase {
    unsigned char first;
    unsigned char second;
    bool kept;
};

class ResetRecordTest : public testing::TestWithParam<MarkCase> {};

TEST_P(ResetRecordTest, ClearsOnlyTheResetBlockAndOnlyWithoutTwoBlanks)
{
    const MarkCase c = GetParam();
    const UserRecord before = sample_record(c.first, c.second);
    UserRecord after = before;
    reset_record(&after);

    const auto* b = reinterpret_cast<const unsigned char*>(&before);
    const auto* a = reinterpret_cast<const unsigned char*>(&after);
    for (std::size_t i = 0; i < RecordSize; ++i) {
        const bool in_block = i >= 35 && i < 67;
        const unsigned char want = in_block && !c.kept ? 0 : b[i];
        EXPECT_EQ(a[i], want) << "byte " << i;
    }

    // The mark at 33 and 34 lies outside the block, so a second call must decide the same way.
    UserRecord twice = after;
    reset_record(&twice);
    EXPECT_EQ(std::memcmp(&twice, &after, RecordSize), 0) << "applying the rule twice changed it";
}

// Only two 0x20 bytes keep the block; a single blank, a tab or 0xA0 (0x20 with the high bit set)
// must not.
INSTANTIATE_TEST_SUITE_P(KeepMarks, ResetRecordTest,
                         testing::Values(MarkCase{' ', ' ', true}, MarkCase{' ', 'A', false},
                                         MarkCase{'A', ' ', false}, MarkCase{0x00, 0x00, false},
                                         MarkCase{0xA0, 0xA0, false}, MarkCase{'\t', ' ', false}),
                         [](const testing::TestParamInfo<MarkCase>& param) {
                             // Test names take no blanks or control characters, hence hex: ' '
                             // then 'A' gives mark_2041.
                             char name[16];
                             std::snprintf(name, sizeof name, "mark_%02X%02X", param.param.first,
                                           param.param.second);
                             return std::string(name);
                         });

TEST(ResetRecord, LeavesAnAlreadyClearBlockAsItIs)
{
    // Two blanks exercise the keeping case, two X's the clearing one.
    for (unsigned char mark : {' ', 'X'}) {
        UserRecord record = sample_record(mark, mark);
        std::memset(record.reset_block, 0, sizeof record.reset_block);
        const UserRecord before = record;
        reset_record(&record);
        EXPECT_EQ(std::memcmp(&record, &before, RecordSize), 0) << "mark " << int(mark);
    }
}

} // namespace
