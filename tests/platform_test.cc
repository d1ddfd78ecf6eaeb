#include "times_rule.h"

#include <gtest/gtest.h>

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

} // namespace
