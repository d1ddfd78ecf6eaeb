#include "times_rule.h"
#include "windows/set_aside_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

constexpr std::int64_t Millisecond = 1000000;
constexpr std::int64_t Second = 1000 * Millisecond;
// A change time as the kernel keeps it on a file system with nanosecond times.
constexpr std::int64_t Fine = 1767225600 * Second + 123456789;

struct TimesCase {
    const char* name;
    std::int64_t changed_ns;
    std::int64_t opened_ns;
    bool bytes_compared;
};

void PrintTo(const TimesCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimesRule : public testing::TestWithParam<TimesCase> {};

// A write in the same tick of the file time clock as the last change leaves
// the times as they were, and so does any write to a file whose times are
// whole milliseconds or coarser: there only the bytes can tell.
TEST_P(TimesRule, ComparesTheBytesWhereTheTimesCannotTell)
{
    const TimesCase c = GetParam();
    EXPECT_EQ(!times_can_tell(c.changed_ns, c.opened_ns), c.bytes_compared);
}

INSTANTIATE_TEST_SUITE_P(
    , TimesRule,
    testing::Values(TimesCase{"fine_and_long_ago", Fine, Fine + 60 * Second, false},
                    TimesCase{"fine_just_past_two_ticks", Fine, Fine + 20 * Millisecond + 1, false},
                    TimesCase{"fine_two_ticks_before_the_open", Fine, Fine + 20 * Millisecond,
                              true},
                    TimesCase{"fine_one_tick_before_the_open", Fine, Fine + 10 * Millisecond, true},
                    TimesCase{"fine_after_the_open", Fine, Fine - Millisecond, true},
                    TimesCase{"whole_seconds", 1767225600 * Second, Fine + 60 * Second, true},
                    TimesCase{"whole_milliseconds", 1767225600 * Second + 123 * Millisecond,
                              Fine + 60 * Second, true},
                    TimesCase{"no_clock_at_the_open", Fine, 0, true}),
    [](const testing::TestParamInfo<TimesCase>& p) { return std::string(p.param.name); });

// The Windows lock's record as it lies on disk, written out byte by byte:
// a lock that an earlier version of the program left must read the same.
using RecordBytes = std::array<unsigned char, RecordSize>;

void put_little_endian(RecordBytes& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

RecordBytes record_bytes(const char (&magic)[9], std::uint64_t volume, std::uint32_t attributes,
                         std::array<std::uint64_t, 4> files)
{
    RecordBytes bytes = {};
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(magic[i]);
    put_little_endian(bytes, 8, volume, 8);
    put_little_endian(bytes, 16, attributes, 4);
    for (std::size_t i = 0; i < files.size(); ++i)
        put_little_endian(bytes, 24 + 8 * i, files[i], 8);
    return bytes;
}

TEST(SetAsideRecord, ReadsEachFieldFromItsPlaceOnDisk)
{
    const RecordBytes bytes = record_bytes("USRRESET", 0x1122334455667788, 0x26,
                                           {0x0101010101010101, 0x0202, 0x0303, 0x0404});
    SetAsideRecord record;
    ASSERT_TRUE(read_record(bytes.data(), bytes.size(), record));
    ASSERT_TRUE(holds_a_record(record));
    EXPECT_EQ(record.volume, 0x1122334455667788u);
    EXPECT_EQ(record.attributes, 0x26u);
    EXPECT_EQ(record.earlier[0], 0x0101010101010101u);
    EXPECT_EQ(record.earlier[1], 0x0202u);
    EXPECT_EQ(record.proven[0], 0x0303u);
    EXPECT_EQ(record.proven[1], 0x0404u);
}

// What a lock may hold: a run's (empty, a record, or a record's size in
// zeros, as a power cut as the record was first written leaves it), or
// anything else, which is no run's lock and is left alone.
struct LockCase {
    const char* name;
    std::array<unsigned char, RecordSize + 8> bytes; // the first size of them
    std::uint64_t size;
    bool a_runs;
    bool holds_a_record;
};

void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

std::array<unsigned char, RecordSize + 8> lock_bytes(const RecordBytes& record)
{
    std::array<unsigned char, RecordSize + 8> bytes = {};
    std::copy(record.begin(), record.end(), bytes.begin());
    return bytes;
}

const RecordBytes ARecord = record_bytes("USRRESET", 7, 0x21, {11, 12, 0, 0});

RecordBytes zeros_but_the_last_byte()
{
    RecordBytes bytes = {};
    bytes.back() = 1;
    return bytes;
}

class LockContents : public testing::TestWithParam<LockCase> {};

TEST_P(LockContents, AreARunsOnlyAsTheRunLeavesThem)
{
    const LockCase& c = GetParam();
    SetAsideRecord record;
    EXPECT_EQ(read_record(c.bytes.data(), c.size, record), c.a_runs);
    EXPECT_EQ(holds_a_record(record), c.holds_a_record);
}

INSTANTIATE_TEST_SUITE_P(
    , LockContents,
    testing::Values(
        LockCase{"empty", {}, 0, true, false},
        LockCase{"a_record", lock_bytes(ARecord), RecordSize, true, true},
        LockCase{"zeros_of_a_record", {}, RecordSize, true, false},
        LockCase{"zeros_but_one_byte", lock_bytes(zeros_but_the_last_byte()), RecordSize, false,
                 false},
        LockCase{"another_magic", lock_bytes(record_bytes("usrreset", 7, 0x21, {11, 12, 0, 0})),
                 RecordSize, false, false},
        LockCase{"a_record_one_byte_short", lock_bytes(ARecord), RecordSize - 1, false, false},
        LockCase{"a_record_and_one_byte_more", lock_bytes(ARecord), RecordSize + 1, false, false},
        LockCase{"one_byte", {}, 1, false, false}),
    [](const testing::TestParamInfo<LockCase>& p) { return std::string(p.param.name); });

// Which files a record names, by volume and index: the next run puts back
// only those.
struct NamedCase {
    const char* name;
    SetAsideRecord record;
    std::uint64_t volume;
    std::uint64_t index;
    bool named;
};

void PrintTo(const NamedCase& c, std::ostream* os)
{
    *os << c.name;
}

SetAsideRecord read_from(const RecordBytes& bytes)
{
    SetAsideRecord record;
    (void)read_record(bytes.data(), bytes.size(), record);
    return record;
}

const SetAsideRecord Full = read_from(record_bytes("USRRESET", 7, 0x21, {11, 12, 13, 14}));
const SetAsideRecord Begun = record_of(7, 0x21, 11);

SetAsideRecord without_magic(SetAsideRecord record)
{
    record.magic[0] = 'u';
    return record;
}

class RecordNames : public testing::TestWithParam<NamedCase> {};

TEST_P(RecordNames, OnlyTheFilesItRecordsOnItsVolume)
{
    const NamedCase& c = GetParam();
    EXPECT_EQ(recorded(c.record, c.volume, c.index), c.named);
}

INSTANTIATE_TEST_SUITE_P(
    , RecordNames,
    testing::Values(NamedCase{"earlier_as_the_backup", Full, 7, 11, true},
                    NamedCase{"earlier_as_set_aside", Full, 7, 12, true},
                    NamedCase{"proven_as_the_backup", Full, 7, 13, true},
                    NamedCase{"proven_at_the_scratch_name", Full, 7, 14, true},
                    NamedCase{"another_file", Full, 7, 15, false},
                    NamedCase{"another_volume", Full, 8, 11, false},
                    NamedCase{"begun_names_the_earlier_backup", Begun, 7, 11, true},
                    NamedCase{"begun_names_no_file_numbered_0", Begun, 7, 0, false},
                    NamedCase{"no_record", without_magic(Full), 7, 11, false}),
    [](const testing::TestParamInfo<NamedCase>& p) { return std::string(p.param.name); });

// A file the record names that a move numbered anew (FAT numbers a file by
// its place) is named by both indexes, and the record must be written
// again; one that kept its index changes nothing.
TEST(SetAsideRecord, NamesAFileAMoveNumberedAnew)
{
    SetAsideRecord record = record_of(7, 0x21, 11);
    EXPECT_TRUE(note_moved(record.earlier, 12));
    EXPECT_TRUE(recorded(record, 7, 11));
    EXPECT_TRUE(recorded(record, 7, 12));
    record.proven[0] = 13;
    EXPECT_TRUE(note_moved(record.proven, 14));
    EXPECT_TRUE(recorded(record, 7, 13));
    EXPECT_TRUE(recorded(record, 7, 14));
    EXPECT_EQ(record.earlier[1], 12u) << "the earlier backup's new index went";
}

TEST(SetAsideRecord, NamesNothingMoreForAMoveThatKeptTheIndex)
{
    SetAsideRecord record = record_of(7, 0x21, 11);
    EXPECT_FALSE(note_moved(record.earlier, 11));
    record.proven[0] = 13;
    EXPECT_FALSE(note_moved(record.proven, 13));
    EXPECT_EQ(record.earlier[1], 0u);
    EXPECT_EQ(record.proven[1], 0u);
    EXPECT_FALSE(recorded(record, 7, 12));
}

TEST(SetAsideRecord, BegunKeepsTheAttributesToGiveBack)
{
    const SetAsideRecord record = record_of(7, 0x27, 11);
    EXPECT_TRUE(holds_a_record(record));
    EXPECT_EQ(record.attributes, 0x27u);
}

} // namespace
