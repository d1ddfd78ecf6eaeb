// The run's order, tried in-process against the fake platform: every call
// that can fail is made to fail in turn with every result it can return,
// in each platform's order, and what the run then reports and leaves
// behind is checked against what the documentation promises.
#include "expected_reset.h"
#include "fake_platform.h"
#include "reset_run.h"

#include "outcomes.h"
#include "user_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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
        // Kept only with two blanks: one blank, either one, is no keep mark.
        record[33] = i % 3 == 0 ? ' ' : 'K';
        record[34] = i % 5 == 0 ? 'K' : ' ';
        record[35 + i % 32] = char(i % 251 + 1);
        bytes += record;
    }
    return bytes + Bytes(fragment, 'f');
}

// The exit statuses as the manual's EXIT STATUS table (man/usrreset.1)
// numbers them: written out here, not taken from the program's list, so
// that a mistake the two share fails.
namespace status {
constexpr int done = 0;        // Done...
constexpr int not_found = 1;   // File not found Error!: also any permission problem
constexpr int backup = 2;      // Backup Error!: the lock or the backup could not be made
constexpr int read = 3;        // Read Error!: reading the user file, or the backup, failed
constexpr int write = 4;       // Write Error!: the new user file not written or put in place
constexpr int not_regular = 5; // Not a regular file Error!
constexpr int busy = 7;        // Busy Error!: another run, or a program holding a file
constexpr int changed = 8;     // File changed Error!: an application wrote it meanwhile
constexpr int run_file = 9;    // standard output or error is one of the run's files
constexpr int lock_file = 10;  // Lock file Error!: what no run made is at the lock's name
} // namespace status

// What each call can return besides done, as the platforms' own can, and
// the status the manual gives the run that it ends. A missing user file is
// no failure but the way to the rebuild, tried as a case of its own. A
// permission problem is 1 wherever it comes.
struct Failure {
    const char* call;
    Result result;
    int status;
};

using R = Result;
namespace s = status;

const Failure Failures[] = {
    // Before the lock, and the lock: an I/O error is one in making the lock.
    {"prepare_process", R::failed, s::backup},
    {"prepare_process", R::conflict, s::run_file},
    {"prepare_process", R::denied, s::not_found},
    {"lock_run", R::denied, s::not_found},
    {"lock_run", R::busy, s::busy},
    {"lock_run", R::foreign, s::lock_file},
    {"lock_run", R::failed, s::backup},
    // A file at a scratch name that no run can prove a copy: 2; a left-over
    // that could not be removed: 4.
    {"clear_leftovers", R::denied, s::not_found},
    {"clear_leftovers", R::not_regular, s::not_regular},
    {"clear_leftovers", R::busy, s::busy},
    {"clear_leftovers", R::foreign, s::backup},
    {"clear_leftovers", R::failed, s::write},
    // Reading the user file, or with none the backup.
    {"open_file", R::denied, s::not_found},
    {"open_file", R::not_regular, s::not_regular},
    {"open_file", R::busy, s::busy},
    {"open_file", R::changed, s::changed},
    {"open_file", R::unreadable, s::read},
    {"open_file", R::failed, s::read},
    {"read_file", R::unreadable, s::read},
    {"read_file", R::changed, s::changed},
    {"close_file", R::unreadable, s::read},
    // The backup.
    {"begin_backup", R::busy, s::busy},
    {"begin_backup", R::changed, s::changed},
    {"begin_backup", R::denied, s::not_found},
    {"begin_backup", R::unreadable, s::read},
    {"begin_backup", R::failed, s::backup},
    {"finish_backup", R::busy, s::busy},
    {"finish_backup", R::changed, s::changed},
    {"finish_backup", R::denied, s::not_found},
    {"finish_backup", R::failed, s::backup},
    // The check that nothing wrote the user file meanwhile reads it again.
    {"unchanged", R::changed, s::changed},
    {"unchanged", R::denied, s::not_found},
    {"unchanged", R::unreadable, s::read},
    {"unchanged", R::failed, s::read},
    // The new user file, written, synced and put in place.
    {"create_new", R::denied, s::not_found},
    {"create_new", R::failed, s::write},
    {"write_new", R::denied, s::not_found},
    {"write_new", R::failed, s::write},
    {"finish_new", R::denied, s::not_found},
    {"finish_new", R::failed, s::write},
    {"replace_user", R::changed, s::changed},
    {"replace_user", R::busy, s::busy},
    {"replace_user", R::denied, s::not_found},
    {"replace_user", R::unreadable, s::read},
    {"replace_user", R::failed, s::write},
    {"place_new", R::changed, s::changed},
    {"place_new", R::denied, s::not_found},
    {"place_new", R::failed, s::write},
    // Neither file: an empty user file is created, or cannot be; 1 either way.
    {"create_empty", R::denied, s::not_found},
    {"create_empty", R::failed, s::not_found},
};

// What a file holds, in a word, for a message that stays short.
std::string which(const Bytes& bytes, const Bytes& original, const Bytes& earlier)
{
    if (bytes == original)
        return "the user file as it was";
    if (bytes == expected_after_reset(original))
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

    fake::Script script(bool digest) const
    {
        const OrderCase& c = GetParam();
        fake::Script s;
        s.order = c.order;
        s.digest = digest;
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
    // The POSIX platform needs no digest of what the run read where the
    // file's times, or a lease, can tell a write: both ways are swept.
    // Windows always compares the bytes.
    for (const bool digest : {true, false}) {
        if (!digest && c.order == fake::Order::windows)
            continue;
        SCOPED_TRACE(digest ? "with a digest" : "without a digest");
        const Ran whole = run(script(digest));
        const std::vector<std::string> calls = fake::calls();
        expect_nothing_left("the whole run");
        if (c.user_file && c.read_only) {
            EXPECT_EQ(whole.status, status::not_found);
            EXPECT_EQ(held_by(UserFileName), "the user file as it was");
            EXPECT_EQ(held_by(BackupName), "the user file as it was");
        } else if (c.user_file || c.earlier_backup) {
            EXPECT_EQ(whole.status, status::done);
            EXPECT_EQ(whole.said, OutcomeMessages[status::done]);
            EXPECT_EQ(held_by(UserFileName), "the user file reset");
            EXPECT_EQ(held_by(BackupName), "the user file as it was");
        } else {
            EXPECT_EQ(whole.status, status::not_found);
            EXPECT_EQ(held_by(UserFileName), "0 other bytes");
        }
        // Any failure keeps the earlier backup, but on Windows that of the
        // last step, which comes after COPY's backup is proven.
        const auto last = std::find(calls.begin(), calls.end(), "replace_user");
        const std::size_t backup_at = last == calls.end() || c.order == fake::Order::posix
                                          ? calls.size()
                                          : std::size_t(last - calls.begin());

        for (std::size_t k = 0; k < calls.size(); ++k) {
            EXPECT_TRUE(std::any_of(std::begin(Failures), std::end(Failures),
                                    [&](const Failure& f) { return f.call == calls[k]; }))
                << calls[k] << " is not in the table of failures";
            for (const Failure& failure : Failures) {
                if (failure.call != calls[k])
                    continue;
                fake::Script failing = script(digest);
                failing.fail_at = int(k + 1);
                failing.fail_with = failure.result;
                const Ran r = run(failing);
                const std::string when = "call " + std::to_string(k + 1) + ", " + calls[k] +
                                         ", returning " + std::to_string(int(failure.result));
                SCOPED_TRACE(when);
                expect_nothing_left(when);
                EXPECT_EQ(r.status, failure.status);
                EXPECT_EQ(r.said, failure.status == status::run_file
                                      ? ""
                                      : OutcomeMessages[failure.status]);
                // The user file is never replaced after a failure.
                if (c.user_file)
                    EXPECT_EQ(held_by(UserFileName), "the user file as it was");
                else
                    EXPECT_EQ(held_by(UserFileName), "nothing");
                // The earlier backup is kept, or put back, until the backup
                // is in place; then that is the user file as it was.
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
