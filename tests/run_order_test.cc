// The run's order, tried in-process against the fake platform: every call
// that can fail is made to fail in turn with every result it can return,
// in each platform's order, and what the run then reports and leaves
// behind is checked against what the documentation promises.
#include "fake_platform.h"
#include "reset_run.h"

#include "outcomes.h"
#include "user_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Records whose keep marks and reset blocks vary, so that a reset changes
// some and not others, and a fragment after the last whole record.
Bytes sample(std::size_t records, std::size_t fragment, char fill)
{
    Bytes bytes;
    for (std::size_t i = 0; i < records; ++i) {
        Bytes record(RecordSize, fill);
        record[33] = i % 3 == 0 ? ' ' : 'K';
        record[34] = ' ';
        record[35 + i % 32] = char(i % 251 + 1);
        bytes += record;
    }
    return bytes + Bytes(fragment, 'f');
}

Bytes after_reset(const Bytes& bytes)
{
    Bytes out = bytes.substr(0, bytes.size() / RecordSize * RecordSize);
    for (std::size_t at = 0; at < out.size(); at += RecordSize)
        reset_record(reinterpret_cast<UserRecord*>(out.data() + at));
    return out;
}

// What each call can return besides done, as the platforms' own can. A
// missing user file is no failure but the way to the rebuild, tried as a
// case of its own.
std::vector<Result> results_of(const std::string& call)
{
    using R = Result;
    if (call == "prepare_process")
        return {R::failed};
    if (call == "check_outputs")
        return {R::conflict, R::denied, R::failed};
    if (call == "lock_run")
        return {R::denied, R::busy, R::foreign, R::failed};
    if (call == "clear_leftovers")
        return {R::denied, R::not_regular, R::busy, R::foreign, R::failed};
    if (call == "open_file")
        return {R::denied, R::not_regular, R::busy, R::changed, R::unreadable, R::failed};
    if (call == "read_file")
        return {R::unreadable, R::changed};
    if (call == "close_file")
        return {R::unreadable};
    if (call == "begin_backup")
        return {R::busy, R::changed, R::denied, R::unreadable, R::failed};
    if (call == "finish_backup")
        return {R::busy, R::changed, R::denied, R::failed};
    if (call == "unchanged")
        return {R::changed, R::denied, R::unreadable, R::failed};
    if (call == "replace_user")
        return {R::changed, R::busy, R::denied, R::unreadable, R::failed};
    if (call == "place_new")
        return {R::changed, R::denied, R::failed};
    // create_new, write_new, finish_new, create_empty
    return {R::denied, R::failed};
}

// The status a failure of call with result is reported as: the result's
// own where it has one, else what an I/O error in that step is.
int status_of(const std::string& call, Result result)
{
    // What may be an earlier backup, left at a scratch name: none can be made.
    if (call == "clear_leftovers" && result == Result::foreign)
        return BackupFailed;
    switch (result) {
    case Result::missing:
    case Result::denied:
        return NotFound;
    case Result::not_regular:
        return NotRegular;
    case Result::busy:
        return Busy;
    case Result::changed:
        return Changed;
    case Result::conflict:
        return OutputIsRunFile;
    case Result::foreign:
        return ForeignLock;
    case Result::unreadable:
        return ReadFailed;
    case Result::done:
    case Result::failed:
        break;
    }
    if (call == "prepare_process" || call == "check_outputs" || call == "lock_run" ||
        call == "begin_backup" || call == "finish_backup")
        return BackupFailed;
    if (call == "open_file" || call == "read_file" || call == "close_file" || call == "unchanged")
        return ReadFailed;
    return WriteFailed;
}

// What a file holds, in a word, for a message that stays short.
std::string which(const Bytes& bytes, const Bytes& original, const Bytes& earlier)
{
    if (bytes == original)
        return "the user file as it was";
    if (bytes == after_reset(original))
        return "the user file reset";
    if (bytes == earlier)
        return "the earlier backup";
    return std::to_string(bytes.size()) + " other bytes";
}

struct OrderCase {
    const char* name;
    fake::Order order;
    bool user_file;
    bool earlier_backup;
    bool read_only = false;
    std::uint32_t shared_block = 0;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

struct Ran {
    int status;
    std::string said;
};

Ran run(const fake::Script& script)
{
    fake::start(script);
    testing::internal::CaptureStdout();
    const int status = run_reset();
    return {status, testing::internal::GetCapturedStdout()};
}

class RunOrder : public testing::TestWithParam<OrderCase> {
  protected:
    // A user file of more than one chunk, so that reads and writes come
    // between others, and an earlier backup unlike it.
    const Bytes original = sample(ChunkRecords + 5, 17, 'u');
    const Bytes earlier = sample(3, 0, 'e');

    fake::Script script() const
    {
        const OrderCase& c = GetParam();
        fake::Script s;
        s.order = c.order;
        s.user_read_only = c.read_only;
        s.shared_block = c.shared_block;
        if (c.user_file) {
            s.files[UserFileName] = original;
            if (c.earlier_backup)
                s.files[BackupName] = earlier;
        } else if (c.earlier_backup) {
            s.files[BackupName] = original;
        }
        return s;
    }

    std::string held_by(const char* name) const
    {
        const fake::Files& now = fake::files();
        const auto file = now.find(name);
        return file == now.end() ? "nothing" : which(file->second, original, earlier);
    }

    // Every run ends holding nothing, with nothing of its own left and
    // nothing done against the calling sequence.
    void expect_nothing_left(const std::string& when) const
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(fake::held(), 0) << "a resource outlived the run";
        EXPECT_TRUE(fake::misuses().empty()) << fake::misuses().front();
        const fake::Files& now = fake::files();
        for (const char* name : {NewName, ScratchName, LockName})
            EXPECT_EQ(now.count(name), 0u) << name << " is left";
    }
};

TEST_P(RunOrder, EveryFailureIsReportedAndUndoneAtEveryStep)
{
    const OrderCase& c = GetParam();
    const Ran whole = run(script());
    const std::vector<std::string> calls = fake::calls();
    expect_nothing_left("the whole run");
    if (c.user_file && c.read_only) {
        EXPECT_EQ(whole.status, NotFound);
        EXPECT_EQ(held_by(UserFileName), "the user file as it was");
        EXPECT_EQ(held_by(BackupName), "the user file as it was");
    } else if (c.user_file || c.earlier_backup) {
        EXPECT_EQ(whole.status, Done);
        EXPECT_EQ(whole.said, OutcomeMessages[Done]);
        EXPECT_EQ(held_by(UserFileName), "the user file reset");
        EXPECT_EQ(held_by(BackupName), "the user file as it was");
    } else {
        EXPECT_EQ(whole.status, NotFound);
        EXPECT_EQ(held_by(UserFileName), "0 other bytes");
    }
    // Any failure keeps the earlier backup, but on Windows that of the last
    // step, which comes after COPY's backup is proven.
    const auto last = std::find(calls.begin(), calls.end(), "replace_user");
    const std::size_t backup_at = last == calls.end() || c.order == fake::Order::posix
                                      ? calls.size()
                                      : std::size_t(last - calls.begin());

    for (std::size_t k = 0; k < calls.size(); ++k) {
        for (const Result result : results_of(calls[k])) {
            fake::Script failing = script();
            failing.fail_at = int(k + 1);
            failing.fail_with = result;
            const Ran r = run(failing);
            const std::string when = "call " + std::to_string(k + 1) + ", " + calls[k] +
                                     ", returning " + std::to_string(int(result));
            SCOPED_TRACE(when);
            expect_nothing_left(when);
            if (calls[k] == "create_empty") {
                // Reported the same, made or not.
                EXPECT_EQ(r.status, NotFound);
                continue;
            }
            const int status = status_of(calls[k], result);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.said, status == OutputIsRunFile ? "" : OutcomeMessages[status]);
            // The user file is never replaced after a failure.
            if (c.user_file)
                EXPECT_EQ(held_by(UserFileName), "the user file as it was");
            else
                EXPECT_EQ(held_by(UserFileName), "nothing");
            // The earlier backup is kept, or put back, until the backup is
            // in place; then that is the user file as it was.
            if (!c.user_file && !c.earlier_backup)
                EXPECT_EQ(held_by(BackupName), "nothing");
            else if (!c.user_file || k >= backup_at)
                EXPECT_EQ(held_by(BackupName), "the user file as it was");
            else if (c.earlier_backup)
                EXPECT_EQ(held_by(BackupName), "the earlier backup");
            else // a proven copy may stay where there was none (Windows)
                EXPECT_TRUE(held_by(BackupName) == "nothing" ||
                            held_by(BackupName) == "the user file as it was")
                    << held_by(BackupName);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , RunOrder,
    testing::Values(OrderCase{"posix_over_an_earlier_backup", fake::Order::posix, true, true},
                    OrderCase{"posix_first_backup", fake::Order::posix, true, false},
                    OrderCase{"posix_over_a_clone", fake::Order::posix, true, true, false, 4096},
                    OrderCase{"posix_read_only", fake::Order::posix, true, true, true},
                    OrderCase{"posix_rebuild", fake::Order::posix, false, true},
                    OrderCase{"posix_neither_file", fake::Order::posix, false, false},
                    OrderCase{"windows_over_an_earlier_backup", fake::Order::windows, true, true},
                    OrderCase{"windows_first_backup", fake::Order::windows, true, false},
                    OrderCase{"windows_read_only", fake::Order::windows, true, true, true},
                    OrderCase{"windows_rebuild", fake::Order::windows, false, true}),
    [](const testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.name); });

} // namespace
