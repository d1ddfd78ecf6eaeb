// The POSIX run's last step, and the next run's clearing of left-overs,
// against the model file system: every point between two of the run's
// calls with one application event, and every pair of points with two;
// every call failing; a kill and a power cut at every point, each followed
// by the next run, itself failing at each of its calls. After each case:
// every application's newest version is the user file, or at BRINDLEX.NEW
// where the run's status says so; "Done..." only where the user file holds
// every write; the backup is the user file as the run read it or, after a
// failure, the earlier backup; no run removes a version that is nowhere
// else. The windows the manual page's CAVEATS give are counted apart.
#include "last_step.h"
#include "model_names.h"
#include "outcomes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string Original = "the user file as the run read it";
const std::string Reset = "the run's new user file, reset";
const std::string Earlier = "the earlier backup";

// How the run left things before its last step.
struct Setting {
    bool linked;  // the backup is a second name of the user file (ext4), else a copy or clone
    bool earlier; // an earlier backup was exchanged aside to BRINDLEX.TMP
    bool leases;  // the file system grants leases that see every open for writing
};

enum class Kind {
    save,            // a new file renamed over the user file
    write,           // an open for writing (waiting on a lease), then a write over its first bytes
    truncating_save, // an open with O_TRUNC (waiting on a lease), then the whole file anew
    remove,          // tar: the user file removed, to be made anew by the app's create
    create,          // tar: made anew where nothing is
    gives_up,        // an open for writing with O_NONBLOCK: refused by a lease, it gives up
};

struct Event {
    int at; // before the run's call of this number; past its last, after the run
    Kind kind;
    int app;
};

struct Case {
    Setting setting;
    std::vector<Event> events;
    int fail_at = -1;
    int fail_errno = 0;
    int kill_at = -1;
    bool power_cut = false;
    int next_fail_at = -1; // a failure in the next run's clearing
};

std::string describe(const Case& c)
{
    std::ostringstream out;
    out << (c.setting.linked ? "linked" : "copied") << " backup"
        << (c.setting.earlier ? ", an earlier one aside" : ", none earlier")
        << (c.setting.leases ? "" : ", no leases");
    const char* kinds[] = {"save", "write", "truncating save", "remove", "create", "gives up"};
    for (const Event& e : c.events)
        out << "; app " << e.app << " " << kinds[int(e.kind)] << " before call " << e.at;
    if (c.fail_at >= 0)
        out << "; call " << c.fail_at << " fails with " << c.fail_errno;
    if (c.kill_at >= 0)
        out << (c.power_cut ? "; power cut" : "; killed") << " at call " << c.kill_at;
    if (c.next_fail_at >= 0)
        out << "; the next run's call " << c.next_fail_at << " fails";
    return out.str();
}

// What a case came to.
struct Ending {
    Result result = Result::done;
    bool ended = false; // killed or cut off
    std::vector<std::string> failures;
    int window = 0; // one the manual page gives, by Windows; 0 for none
    int calls = 0;  // the last step's
};

class Explorer {
  public:
    explicit Explorer(const Case& c) : c_(c), fs_(model::current())
    {
    }

    Ending run()
    {
        set_up();
        fs_.before = [this](int call) { act_before(call); };
        fs_.fail_at = c_.fail_at;
        fs_.fail_errno = c_.fail_errno;
        fs_.kill_at = c_.kill_at;
        Ending ending;
        bool left_behind = false;
        try {
            ending.result = last_step(left_behind);
        } catch (const model::Killed&) {
            ending.ended = true;
        }
        fs_.before = nullptr;
        fs_.fail_at = fs_.kill_at = -1;
        ending.calls = fs_.calls;
        if (ending.ended && c_.power_cut) {
            fs_.names = fs_.durable;
            fs_.waiting.clear(); // the writers went down with the machine
            fs_.leases.clear();
        }
        // The process is gone: waiting writers write; later events come.
        const std::vector<model::Waiting> waited = fs_.waiting;
        fs_.let_go();
        for (const model::Waiting& w : waited)
            versions_[w.version] = fs_.files[w.file].bytes;
        for (const Event& e : c_.events) {
            if (!done_.count(&e - c_.events.data()))
                act(e);
        }
        check(ending, "after the run");
        // The next run: what it finds, with the lock's record where the
        // run left it.
        const LeftoverRecord left = ending.ended || left_behind ? record_ : LeftoverRecord{};
        fs_.calls = 0;
        fs_.fail_at = c_.next_fail_at;
        fs_.fail_errno = EIO;
        const auto before = fs_.names;
        const Result cleared = clear_scratch_names(left);
        fs_.fail_at = -1;
        if (cleared == Result::foreign && fs_.names != before)
            ending.failures.push_back("the next run found a file no copy, and changed names");
        if (cleared == Result::done && (fs_.names.count(NewName) || fs_.names.count(ScratchName)))
            ending.failures.push_back("the next run cleared, and left a scratch name");
        // Every later run stops there, for a file no one but the run wrote,
        // though the run could tell: not where a look at a lease failed, or
        // without leases, where a write in place leaves no sign.
        const std::string* at_new = bytes_at(NewName);
        const std::string& failed = fs_.failed_call;
        const bool could_tell =
            c_.setting.leases && failed.rfind("lease", 0) != 0 && failed.rfind("opened", 0) != 0;
        if (cleared == Result::foreign && at_new != nullptr && *at_new == Reset && could_tell)
            ending.failures.push_back("the next run stops for the run's own new file");
        check(ending, "after the next run's clearing");
        ending.window = window();
        return ending;
    }

  private:
    int file(const char* name) const
    {
        const auto found = fs_.names.find(name);
        return found == fs_.names.end() ? 0 : found->second;
    }
    const std::string* bytes_at(const char* name) const
    {
        const int f = file(name);
        return f == 0 ? nullptr : &fs_.files.at(f).bytes;
    }

    void set_up()
    {
        fs_ = model::FileSystem{};
        x_ = fs_.make(Original);
        n_ = fs_.make(Reset);
        fs_.names[UserFileName] = x_;
        fs_.names[NewName] = n_;
        const int backup = c_.setting.linked ? x_ : fs_.make(Original);
        fs_.names[BackupName] = backup;
        int e = 0;
        if (c_.setting.earlier) {
            e = fs_.make(Earlier);
            fs_.names[ScratchName] = e;
        }
        fs_.durable = fs_.names;
        if (c_.setting.leases) {
            fs_.leases[1] = x_;
            fs_.leases[2] = n_;
        }
        std::memcpy(record_.magic, RecordMagic, sizeof RecordMagic);
        record_.device = 1;
        record_.inodes[new_file] = std::uint64_t(n_);
        record_.inodes[scratch] = c_.setting.linked ? 0 : std::uint64_t(backup);
        record_.inodes[set_aside] = std::uint64_t(e);
        versions_.clear();
        done_.clear();
    }

    // As the POSIX platform's replace_user and the ends of its resources
    // call them, in that order.
    Result last_step(bool& left_behind)
    {
        LastStep step;
        step.read = {1, std::uint64_t(x_), Original.size(), true};
        step.fresh = {1, std::uint64_t(n_), Reset.size(), true};
        step.read_lease = c_.setting.leases ? 1 : -1;
        step.fresh_lease = c_.setting.leases ? 2 : -1;
        step.fresh_watch = c_.setting.leases ? 2 : -1;
        Placed placed = c_.setting.earlier ? Placed::over_earlier : Placed::fresh;
        bool keep = false, cannot = false;
        const Result result = exchange_and_decide(step, keep, cannot);
        left_behind = step.left_behind;
        if (keep)
            let_earlier_go(placed, left_behind);
        let_new_file_go(step.fresh_at_new, left_behind);
        undo_backup(placed, step.read);
        return result;
    }

    void act_before(int call)
    {
        for (std::size_t i = 0; i < c_.events.size(); ++i) {
            if (c_.events[i].at == call && !done_.count(i)) {
                done_.insert(i);
                act(c_.events[i]);
            }
        }
    }

    // An open for writing of the file at the user file's name: it waits
    // where the run holds a lease on that file, else writes at once.
    // One with O_NONBLOCK gives up at a lease, and writes nothing.
    void open_for_writing(int version, const std::string& marker, bool whole,
                          bool nonblocking = false)
    {
        const int f = file(UserFileName);
        if (f == 0)
            return; // nothing to open: the application's write fails, and it knows
        for (const auto& [lease, on] : fs_.leases) {
            if (on == f) {
                fs_.broken[lease] = true;
                if (nonblocking)
                    return;
                fs_.opened[f] = true;
                fs_.waiting.push_back({f, version, marker, whole});
                return;
            }
        }
        std::string& bytes = fs_.files[f].bytes;
        if (whole)
            bytes = marker;
        else
            bytes.replace(0, marker.size(), marker);
        versions_[version] = bytes;
    }

    // Each version of the user's data an application makes is numbered by
    // when it began: the last begun is the newest, whenever its write lands.
    void act(const Event& e)
    {
        const int version = ++made_;
        const std::string tag = "app " + std::to_string(e.app) + " #" + std::to_string(version);
        switch (e.kind) {
        case Kind::save: {
            const int f = fs_.make(tag + " saved");
            fs_.names[UserFileName] = fs_.durable[UserFileName] = f;
            versions_[version] = fs_.files[f].bytes;
            break;
        }
        case Kind::write:
            open_for_writing(version, tag + " wrote", false);
            break;
        case Kind::truncating_save:
            open_for_writing(version, tag + " truncated and saved", true);
            break;
        case Kind::gives_up:
            open_for_writing(version, tag + " wrote, not held", false, true);
            break;
        case Kind::remove:
            fs_.names.erase(UserFileName);
            fs_.durable.erase(UserFileName);
            break;
        case Kind::create:
            if (file(UserFileName) != 0)
                return; // tar's create refuses a name that is there
            fs_.names[UserFileName] = fs_.durable[UserFileName] = fs_.make(tag + " created");
            versions_[version] = tag + " created";
            break;
        }
    }

    void check(Ending& ending, const char* when)
    {
        auto fail = [&](const std::string& what) {
            ending.failures.push_back(std::string(when) + ": " + what);
        };
        const std::string* user = bytes_at(UserFileName);
        const std::string* at_new = bytes_at(NewName);
        auto at_user_or_new = [&](const std::string& v) {
            return (user != nullptr && *user == v) || (at_new != nullptr && *at_new == v);
        };
        // The newest version is the user file, or at the new file's name
        // where the run did not say Done; every earlier one it replaced, as
        // it would have without the run.
        if (!versions_.empty()) {
            const std::string& newest = versions_.rbegin()->second;
            const bool said_where = ending.ended || ending.result != Result::done;
            if (!(user != nullptr && *user == newest) && !(said_where && at_user_or_new(newest)))
                fail("the newest version \"" + newest + "\" is not the user file");
        }
        // With no application, the user file as it was or its reset.
        if (versions_.empty()) {
            const bool whole = user != nullptr && (ending.result == Result::done && !ending.ended
                                                       ? *user == Reset
                                                       : *user == Original || *user == Reset);
            if (!whole)
                fail("the user file is " + (user ? "\"" + *user + "\"" : std::string("gone")));
            if (user != nullptr && *user == Reset && ending.result != Result::done &&
                !ending.ended && !at_user_or_new(Original) &&
                !(bytes_at(BackupName) && *bytes_at(BackupName) == Original))
                fail("the user file as it was is nowhere");
        }
        // The backup: the user file as the run read it, or after a failure
        // the earlier backup; with none earlier, none.
        const std::string* backup = bytes_at(BackupName);
        const bool failed = ending.ended || ending.result != Result::done;
        const bool good = backup != nullptr ? *backup == Original || (failed && *backup == Earlier)
                                            : failed && !c_.setting.earlier;
        if (!good)
            fail("the backup is " + (backup ? "\"" + *backup + "\"" : std::string("gone")));
    }

    // The windows that the manual page's CAVEATS give, as Windows numbers them.
    int window() const
    {
        int writers = 0;
        for (const Event& e : c_.events) {
            if (e.kind == Kind::write || e.kind == Kind::truncating_save)
                ++writers;
        }
        for (const auto& [version, bytes] : versions_) {
            if (bytes.find("not held") != std::string::npos)
                ++writers; // no lease held it: it wrote
        }
        const bool writer = writers > 0;
        if (writers > 1)
            return 1;
        if (writer && c_.kill_at >= 0)
            return 2;
        if (writer && !c_.setting.leases)
            return 3;
        // The earlier backup's put-back that fails, where the backup is a
        // second name of the user file that a writer waits on.
        const std::string& failed = fs_.failed_call;
        if (writer && c_.setting.linked &&
            (failed == "rename BRINDLEX.TMP" || failed == "look BRINDLEX.OLD" ||
             failed == "remove BRINDLEX.OLD"))
            return 4;
        return 0;
    }

    const Case& c_;
    model::FileSystem& fs_;
    int x_ = 0, n_ = 0;
    LeftoverRecord record_ = {};
    std::map<int, std::string> versions_;
    std::set<std::size_t> done_;
    int made_ = 0;
};

// Every setting a run can reach its last step in.
std::vector<Setting> settings()
{
    std::vector<Setting> all;
    for (bool linked : {true, false})
        for (bool earlier : {true, false})
            for (bool leases : {true, false})
                all.push_back({linked, earlier, leases});
    return all;
}

// The windows the manual page's CAVEATS give, where a version can be lost or
// misplaced whatever the run does.
const char* const Windows[] = {
    "",
    "two opens for writing in the same moment, one on each side of the exchange",
    "a run killed or cut off in its last moment while a writer waits",
    "no lease (FUSE, NFS): a write in place in the last moment is not seen",
    "the earlier backup's put-back failing with a writer on a linked backup",
};

// Every case, counted; the failures outside the documented windows named.
struct Tally {
    long cases = 0;
    long in_windows = 0;
    std::map<int, long> by_window;
    std::vector<std::string> failures;
};

void explore(const Case& c, Tally& tally)
{
    ++tally.cases;
    Explorer explorer(c);
    const Ending ending = explorer.run();
    if (ending.failures.empty())
        return;
    if (ending.window != 0) {
        ++tally.in_windows;
        ++tally.by_window[ending.window];
        return;
    }
    if (tally.failures.size() < 20)
        tally.failures.push_back(describe(c) + ": " + ending.failures.front());
}

// How many calls the last step makes at most in a setting, with any one
// event: past them, an event comes after the run.
int most_calls(const Setting& s)
{
    int most = 0;
    for (int at = 0; at < 24; ++at) {
        for (Kind k : {Kind::save, Kind::write}) {
            Case c{s, {{at, k, 1}}};
            Explorer explorer(c);
            most = std::max(most, explorer.run().calls);
        }
    }
    return most;
}

TEST(LastStepModel, EveryEventFailureAndKillKeepsEveryVersion)
{
    Tally tally;
    const std::vector<Kind> kinds = {Kind::save, Kind::write, Kind::truncating_save,
                                     Kind::gives_up};
    for (const Setting& s : settings()) {
        Case plain{s, {}};
        Explorer explorer(plain);
        const Ending untouched = explorer.run();
        EXPECT_EQ(untouched.result, Result::done) << describe(plain);
        EXPECT_TRUE(untouched.failures.empty())
            << describe(plain) << ": " << untouched.failures.front();
        // Points: before each call a run with events can make, and after.
        const int points = most_calls(s) + 1;
        for (int at = 0; at <= points; ++at) {
            // Each call failing, and the run ending there.
            for (int error : {EIO, ENOSPC, ENOENT, EXDEV})
                explore(Case{s, {}, at, error}, tally);
            for (bool cut : {false, true}) {
                for (int next = -1; next < 4; ++next)
                    explore(Case{s, {}, -1, 0, at, cut, next}, tally);
            }
            // One application event, alone, with a failure or an end at any call.
            for (Kind k : kinds) {
                explore(Case{s, {{at, k, 1}}}, tally);
                for (int other = 0; other <= points; ++other) {
                    explore(Case{s, {{at, k, 1}}, other, EIO}, tally);
                    explore(Case{s, {{at, k, 1}}, -1, 0, other, false}, tally);
                    explore(Case{s, {{at, k, 1}}, -1, 0, other, true}, tally);
                }
            }
            // tar: the name removed, then made anew.
            for (int later = at; later <= points; ++later)
                explore(Case{s, {{at, Kind::remove, 1}, {later, Kind::create, 1}}}, tally);
            // A writer and another application's open that gives up at a
            // lease, with each call failing: the watch's look among them.
            for (int later = at; later <= points; ++later) {
                for (Kind writer : {Kind::write, Kind::truncating_save}) {
                    for (int other = 0; other <= points; ++other)
                        explore(Case{s, {{at, writer, 1}, {later, Kind::gives_up, 2}}, other, EIO},
                                tally);
                }
            }
            // Two events: the same application twice, or two applications.
            for (int later = at; later <= points; ++later) {
                for (Kind first : kinds) {
                    for (Kind second : kinds) {
                        for (int app : {1, 2})
                            explore(Case{s, {{at, first, 1}, {later, second, app}}}, tally);
                    }
                }
            }
        }
    }
    std::cout << "explored " << tally.cases << " cases of the last step, " << tally.in_windows
              << " in the windows the manual page gives:\n";
    for (const auto& [window, count] : tally.by_window)
        std::cout << "  " << count << ": " << Windows[window] << "\n";
    EXPECT_GT(tally.cases, 10000);
    for (const std::string& failure : tally.failures)
        ADD_FAILURE() << failure;
}

// The model itself, against what the kernel does: an exchange hands each
// name the other's file, a rename replaces, a power cut keeps the names
// last synced, and a writer waits on a lease until the run lets go.
TEST(LastStepModel, ModelBehavesAsTheKernel)
{
    model::FileSystem& fs = model::current();
    fs = model::FileSystem{};
    const int a = fs.make("a"), b = fs.make("b");
    fs.names["A"] = a;
    fs.names["B"] = b;
    ASSERT_EQ(exchange_names("A", "B"), 0);
    EXPECT_EQ(fs.names["A"], b);
    EXPECT_EQ(fs.names["B"], a);
    EXPECT_EQ(exchange_names("A", "C"), ENOENT);
    ASSERT_EQ(sync_names("A"), 0);
    ASSERT_EQ(rename_name("A", "B"), 0);
    EXPECT_EQ(fs.names.count("A"), 0u);
    EXPECT_EQ(fs.names["B"], b);
    EXPECT_EQ(fs.durable["B"], a) << "a rename is durable only once synced";
    Seen seen;
    EXPECT_EQ(look_at("A", seen), ENOENT);
    ASSERT_EQ(look_at("B", seen), 0);
    EXPECT_EQ(seen.inode, std::uint64_t(b));
    bool same = true;
    fs.names["C"] = fs.make("b");
    ASSERT_EQ(same_content("B", seen, "C", same), 0);
    EXPECT_TRUE(same);
    fs.leases[7] = b;
    fs.broken[7] = true;
    fs.waiting.push_back({b, 1, "B"});
    bool broken = false;
    ASSERT_EQ(lease_broken(7, broken), 0);
    EXPECT_TRUE(broken);
    fs.let_go();
    EXPECT_EQ(fs.files[b].bytes, "B");
    EXPECT_TRUE(fs.leases.empty());
    fs.fail_at = fs.calls;
    fs.fail_errno = EIO;
    EXPECT_EQ(remove_name("B"), EIO);
    EXPECT_EQ(fs.names.count("B"), 1u) << "a failed call changes nothing";
}

} // namespace
