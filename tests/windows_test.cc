// The Windows build under Wine, in what only Windows has: other programs
// holding the run's files open, the command interpreter, the lock file and
// file attributes. The stand-in programs are built beside usrreset.exe.
#include "test_support.h"
#include "windows/set_aside_record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The empty file a run moves onto a second name of a file, to try whether
// another program holds it.
const char* const EmptyFile = EmptyFileName;

// A run file's test name: its extension.
std::string extension_of(const char* name)
{
    const std::string extension = std::string(name).substr(9);
    return extension == "TMP~" ? "TMPTilde" : extension;
}

// The command that runs usrreset.exe, without it: Wine and its settings.
std::vector<std::string> wine_command()
{
    std::vector<std::string> words = usrreset_command();
    words.pop_back();
    return words;
}

fs::path windows_build()
{
    return fs::path(usrreset_command().back()).parent_path();
}

std::string windows_path(const fs::path& path)
{
    std::string name = "Z:" + path.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Runs usrreset with COMSPEC set to comspec (unset where it is empty). Wine
// takes COMSPEC from its registry, not from the Unix environment, so it is
// set by a command interpreter that then starts usrreset.
RunOptions with_comspec(const std::string& comspec)
{
    RunOptions options;
    options.command = wine_command();
    options.command.insert(
        options.command.end(),
        // The system's own, not one that a test put in the current directory.
        {"C:\\windows\\system32\\cmd.exe", "/c",
         "set COMSPEC=" + comspec + "&& " + windows_path(usrreset_command().back())});
    return options;
}

// Runs usrreset with COMSPEC naming one of the stand-in interpreters.
RunOptions with_interpreter(const char* interpreter)
{
    return with_comspec(windows_path(windows_build() / interpreter));
}

template <typename Condition> bool wait_until(Condition condition, std::chrono::seconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Wine's server closes the handles of a program that ended a moment after
// it is gone: attrib's on name must not pass for another program's holding
// it when a run starts.
void wait_for_attrib(const fs::path& dir, const char* name)
{
    std::error_code ec;
    const fs::path file = fs::canonical(dir / name, ec);
    if (!ec)
        (void)wait_until([&] { return !held_open(file, "wineserver"); }, 10s);
}

// Runs Wine's attrib in dir with words, and waits until Wine lets go of
// name. A tool of the tests, not the program under test: under load Wine
// now and then fails to start it or ends it early, so a run that did not
// do its work (a status, or no listing where one was asked for) is tried
// again, up to three times in all.
RunResult run_attrib(const fs::path& dir, const std::vector<std::string>& words, const char* name)
{
    RunOptions options;
    options.command = wine_command();
    options.command.push_back("attrib");
    options.command.insert(options.command.end(), words.begin(), words.end());
    options.command.push_back(name);
    const bool listing = words.empty();
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = run_usrreset(dir, options);
        wait_for_attrib(dir, name);
        if (r.status == 0 && (!listing || r.out.find("Z:") != std::string::npos))
            break;
    }
    return r;
}

// The attribute letters that attrib shows for name in dir, such as "AH".
std::string attributes_of(const fs::path& dir, const char* name)
{
    const RunResult shown = run_attrib(dir, {}, name);
    EXPECT_NE(shown.out.find("Z:"), std::string::npos)
        << "attrib listed nothing for " << name << ": status " << shown.status << ", errors \""
        << shown.err << "\"";
    std::string letters;
    for (char c : shown.out.substr(0, shown.out.find("Z:"))) {
        if (c != ' ')
            letters += c;
    }
    return letters;
}

// Sets attributes ("+h", "+s", "+r") on name in dir, as a user would, and
// sees each one set. Wine's attrib exits with 0 whatever became of the
// change, even where it made none: only its listing tells, and a change
// that did not take is made again, up to three times in all.
void set_attributes(const fs::path& dir, const char* name, const std::vector<const char*>& flags)
{
    for (const char* flag : flags) { // Wine's attrib takes one at a time
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(flag[1])));
        std::string shown;
        bool set = false;
        for (int attempt = 0; attempt < 3 && !set; ++attempt) {
            (void)run_attrib(dir, {flag}, name); // its status says nothing
            shown = attributes_of(dir, name);
            set = (shown.find(letter) != std::string::npos) == (flag[0] == '+');
        }
        ASSERT_TRUE(set) << "attrib " << flag << " " << name << " left it " << shown;
    }
}

// The Unix process of a Windows program that Wine runs with dir as its
// current directory, or -1.
pid_t windows_process(const fs::path& dir, const std::string& program)
{
    std::error_code ec;
    const fs::directory_iterator end;
    for (fs::directory_iterator process("/proc", ec); !ec && process != end;
         process.increment(ec)) {
        const std::string name = process->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code cwd_ec;
        if (fs::read_symlink(process->path() / "cwd", cwd_ec) != dir)
            continue;
        // Its program, not another whose command line names it (cmd /c).
        const Bytes command = read_process_file(process->path() / "cmdline");
        if (command.substr(0, command.find('\0')).ends_with(program))
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// The processes whose current directory is dir, but for those given.
std::vector<pid_t> processes_in(const fs::path& dir, const std::vector<pid_t>& but)
{
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::directory_iterator end;
    for (fs::directory_iterator process("/proc", ec); !ec && process != end;
         process.increment(ec)) {
        const std::string name = process->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code cwd_ec;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (fs::read_symlink(process->path() / "cwd", cwd_ec) == dir &&
            std::find(but.begin(), but.end(), pid) == but.end())
            found.push_back(pid);
    }
    return found;
}

// Each process's command line and state, to say which one is left.
std::string described(const std::vector<pid_t>& pids)
{
    std::string text;
    for (const pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        Bytes line = read_process_file(proc + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        const Bytes status = read_process_file(proc + "/status");
        const std::size_t state = status.find("State:");
        text +=
            "\n  " + std::to_string(pid) + " " + line +
            (state == Bytes::npos ? "" : status.substr(state, status.find('\n', state) - state));
    }
    return text;
}

// A Windows program holding a file open, as an application would.
struct Holder {
    pid_t pid = -1;
    int input = -1; // closing it lets go of the file
};

// Starts holder.exe on name in dir with the given sharing, and waits until
// it holds the file.
testing::AssertionResult hold(const fs::path& dir, const char* name, const char* sharing,
                              Holder& holder)
{
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0)
        return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    std::vector<std::string> words = wine_command();
    words.insert(words.end(), {(windows_build() / "holder.exe").string(), name, sharing});
    holder.pid = fork();
    if (holder.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (chdir(dir.c_str()) != 0 || dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0 ||
            null < 0 || dup2(null, 2) < 0)
            _exit(126);
        for (int fd : {input[0], input[1], output[0], output[1], null})
            close(fd);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    holder.input = input[1];
    std::string said;
    char c = 0;
    pollfd ready = {output[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&ready, 1, 60000) == 1 &&
           read(output[0], &c, 1) == 1)
        said += c;
    close(output[0]);
    if (said.starts_with("held"))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "holder.exe said \"" << said << "\"";
}

void release(Holder& holder)
{
    close(holder.input);
    int status = 0;
    waitpid(holder.pid, &status, 0);
}

class WindowsRun : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        if (!windows_target())
            GTEST_SKIP() << "these tests run the Windows build under Wine";
    }
};

// Another program holds one of the run's files open, with any sharing or
// for its attributes only: the run touches nothing and says so, the next
// one too while it holds on, and once it lets go a run finishes and leaves
// nothing behind. A program holding the user file so would otherwise make
// the final move fail, after the backup was replaced.
struct Held {
    const char* what;
    const char* name;
    const char* sharing;
};

const Held HeldFiles[] = {
    {"user_file_unshared", UserFile, "-"},
    {"user_file_shared_for_reading", UserFile, "r"},
    {"user_file_shared_for_reading_and_writing", UserFile, "rw"},
    {"user_file_shared_for_reading_and_deletion", UserFile, "rd"},
    {"user_file_shared_for_all", UserFile, "rwd"},
    {"user_file_attributes_only", UserFile, "a"},
    {"backup_shared_for_all", BackupFile, "rwd"},
    {"backup_unshared", BackupFile, "-"},
    {"backup_attributes_only", BackupFile, "a"},
};

void PrintTo(const Held& h, std::ostream* os)
{
    *os << h.what;
}

// What is in dir but the names of the held file: Wine lets no name of a
// file that is held go before the holder does, so that the one the run
// made to try it stays till then, the same file by another name.
std::map<std::string, Bytes> snapshot_but_names_of(const fs::path& dir, const fs::path& held)
{
    std::map<std::string, Bytes> files = snapshot(dir);
    for (auto name = files.begin(); name != files.end();) {
        std::error_code ec;
        if (name->first != held.filename() && fs::equivalent(dir / name->first, held, ec))
            name = files.erase(name);
        else
            ++name;
    }
    return files;
}

class HeldByAnotherProgram : public WindowsRun, public testing::WithParamInterface<Held> {};

TEST_P(HeldByAnotherProgram, MakesTheRunBusy)
{
    const Held& h = GetParam();
    const Bytes original = sample_user_file(6, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    const auto before = snapshot(dir);
    Holder holder;
    ASSERT_TRUE(hold(dir, h.name, h.sharing, holder));
    // The interpreter says it started the backup, which a busy run never does.
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    write_file(go, "");
    RunOptions options = with_interpreter("waiting_interpreter.exe");
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};
    // Only a holder that no sharing shows is found by a second name.
    const bool attributes_only = std::string(h.sharing) == "a";

    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), Busy)) << "run " << run;
        EXPECT_FALSE(fs::exists(started)) << "the backup was begun";
        EXPECT_EQ(attributes_only ? snapshot_but_names_of(dir, dir / h.name) : snapshot(dir),
                  before);
    }
    release(holder);
    EXPECT_TRUE(wait_until([&] { return snapshot(dir) == before; }, 30s))
        << "a name the run made stayed after the holder let go";
    fs::remove(go);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Files, HeldByAnotherProgram, testing::ValuesIn(HeldFiles),
                         [](const auto& param) { return std::string(param.param.what); });

// The earlier backup, set aside while the new one is made, shares nothing
// but deletion; a program may still open it for its attributes, which then
// stops the new backup taking its place. The run is busy, and the earlier
// backup stays as it was, its attributes too.
TEST_F(WindowsRun, SetAsideBackupHeldForItsAttributesKeepsTheEarlierBackup)
{
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    set_attributes(dir, BackupFile, {"+h"});
    const std::string attributes = attributes_of(dir, BackupFile);
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    RunOptions options = with_interpreter("waiting_interpreter.exe");
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};
    const pid_t run = start_usrreset(dir, options);
    ASSERT_TRUE(wait_until([&] { return held_open(started); }, 120s))
        << "the interpreter did not start";
    Holder holder;
    ASSERT_TRUE(hold(dir, ScratchFile, "a", holder));
    write_file(go, "");

    EXPECT_TRUE(ended_with(wait_usrreset(run, dir, options), Busy));
    release(holder);
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_EQ(attributes_of(dir, BackupFile), attributes);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(wait_until([&] { return no_stray_files(dir); }, 30s)) << no_stray_files(dir);
    fs::remove(started);
    fs::remove(go);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

// Something put at the backup's name while the interpreter is about to
// copy (the earlier backup, if any, set aside): a link that names nothing,
// which COPY would write through, out of the directory, or another
// program's file, which it would replace. COPY writes into a file the run
// made itself, and the copy takes the place of neither: a link is left
// alone with status 5, a file with 7, or where an earlier backup is aside
// with 2, since the earlier backup cannot go back over it; it stays aside,
// recorded. Once the link is gone it goes back, and a run finishes.
struct PutAtBackup {
    const char* what;
    bool link; // else a file
    bool with_earlier;
    Outcome outcome;
};

const PutAtBackup PutAtBackups[] = {
    {"link_beside_earlier_backup", true, true, NotRegular},
    {"link", true, false, NotRegular},
    {"file_beside_earlier_backup", false, true, BackupFailed},
    {"file", false, false, Busy},
};

void PrintTo(const PutAtBackup& p, std::ostream* os)
{
    *os << p.what;
}

class PutAtTheBackupsName : public WindowsRun, public testing::WithParamInterface<PutAtBackup> {};

TEST_P(PutAtTheBackupsName, AsTheInterpreterStartsIsLeftAlone)
{
    const PutAtBackup& p = GetParam();
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    const Bytes theirs = "someone's file, 25 bytes.";
    write_file(user(), original);
    if (p.with_earlier)
        write_file(backup(), earlier);
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    const fs::path target = dir.string() + ".loot";
    RunOptions options = with_interpreter("waiting_interpreter.exe");
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};
    const pid_t run = start_usrreset(dir, options);
    ASSERT_TRUE(wait_until([&] { return held_open(started); }, 120s))
        << "the interpreter did not start";
    ASSERT_FALSE(fs::exists(fs::symlink_status(backup())));
    if (p.link)
        fs::create_symlink(target, backup());
    else
        write_file(backup(), theirs);
    write_file(go, "");

    EXPECT_TRUE(ended_with(wait_usrreset(run, dir, options), p.outcome));
    fs::remove(started);
    fs::remove(go);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    if (p.with_earlier) {
        EXPECT_TRUE(same_bytes(read_file(dir / ScratchFile), earlier)) << "the earlier backup went";
    }
    if (!p.link) {
        EXPECT_TRUE(same_bytes(read_file(backup()), theirs)) << "their file was replaced";
        return;
    }
    EXPECT_FALSE(fs::exists(target)) << "the user file went out through the link";
    EXPECT_TRUE(fs::is_symlink(backup())) << "the link was replaced";
    EXPECT_TRUE(ended_with(run_usrreset(dir), NotRegular));
    EXPECT_FALSE(fs::exists(target));
    fs::remove(backup());

    EXPECT_TRUE(
        ended_with(run_usrreset(dir, with_interpreter("null_interpreter.exe")), BackupFailed));
    if (p.with_earlier) {
        EXPECT_TRUE(same_bytes(read_file(backup()), earlier)) << "the earlier backup is not back";
    }
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Things, PutAtTheBackupsName, testing::ValuesIn(PutAtBackups),
                         [](const auto& param) { return std::string(param.param.what); });

// A link that names nothing, put at the scratch name after the run found it
// free and before it tries there whether another program holds the user
// file (held at its look for a holder that no sharing hides): the trial
// second name cannot be made, and the run must not take that for a file
// system without hard links, miss a holder, and move the earlier backup
// over the link. It is left alone, with status 5, and nothing is touched.
TEST_F(WindowsRun, LinkPutAtTheTrialNameIsLeftAlone)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    const auto before = snapshot(dir);
    HeldRun run;
    std::string why;
    // Held as it lets go of the user file, for the looks that its own
    // handle would spoil.
    ASSERT_TRUE(start_held(dir, Hold{"close", UserFile, 1}, run, why)) << why;
    const fs::path target = dir.string() + ".loot";
    fs::create_symlink(target, dir / ScratchFile);

    // strace says on standard error how it resolved the name.
    const RunResult r = resume(run, dir);
    EXPECT_EQ(r.status, NotRegular.status);
    EXPECT_EQ(r.out, crlf_text(NotRegular.message));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(dir / ScratchFile)) << "the link was replaced";
    fs::remove(dir / ScratchFile);
    EXPECT_EQ(snapshot(dir), before);
}

// The new backup cannot take the earlier one's place once another program
// opens it sharing reading and writing but not deletion, nor once one so
// opens the earlier backup the moment the run lets go of it: then the
// earlier one cannot go back either. The run is busy only where everything
// is as it was; else it says the backup failed, the user file as it was,
// and the earlier backup stays aside, marked, for the next run to put back
// once the program has let go. The run is held where the new backup is
// made and, for the earlier one, where it has let go of it: once it has
// recorded that the new one is to take its place.
struct LateHolder {
    const char* what;
    const char* name;    // what the program opens
    Hold hold;           // where the run is held for it
    const char* sharing; // the program's
    bool busy;           // the earlier backup can go back, and does
};

const LateHolder LateHolders[] = {
    {"new_backup", BackupFile, {"write", NewFile}, "rw", false},
    {"new_backup_unshared", BackupFile, {"write", NewFile}, "-", false},
    {"earlier_backup_let_go_of", ScratchFile, {"fsync", LockFile, 2}, "rw", false},
    // Shared for deletion, it can be moved back whoever holds it.
    {"earlier_backup_let_go_of_shared_for_deletion",
     ScratchFile,
     {"fsync", LockFile, 2},
     "rwd",
     true},
};

void PrintTo(const LateHolder& l, std::ostream* os)
{
    *os << l.what;
}

class HeldAsTheBackupIsPutInPlace : public WindowsRun,
                                    public testing::WithParamInterface<LateHolder> {};

TEST_P(HeldAsTheBackupIsPutInPlace, KeepsTheEarlierBackupForTheNextRun)
{
    const LateHolder& l = GetParam();
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    set_attributes(dir, BackupFile, {"+h"});
    const std::string attributes = attributes_of(dir, BackupFile);
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, l.hold, run, why)) << why;
    Holder holder;
    ASSERT_TRUE(hold(dir, l.name, l.sharing, holder));

    const RunResult r = resume(run, dir);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    if (l.busy || r.status == Busy.status) {
        EXPECT_TRUE(ended_with(r, Busy));
        EXPECT_TRUE(same_bytes(read_file(backup()), earlier)) << "busy, with the backup replaced";
        EXPECT_EQ(attributes_of(dir, BackupFile), attributes);
    } else {
        EXPECT_TRUE(ended_with(r, BackupFailed));
        EXPECT_TRUE(same_bytes(read_file(dir / ScratchFile), earlier))
            << "the earlier backup is not aside";
    }
    release(holder);

    // The interpreter copies nothing: the earlier backup is what stays.
    EXPECT_TRUE(
        ended_with(run_usrreset(dir, with_interpreter("null_interpreter.exe")), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_EQ(attributes_of(dir, BackupFile), attributes);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(no_stray_files(dir));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Programs, HeldAsTheBackupIsPutInPlace, testing::ValuesIn(LateHolders),
                         [](const auto& param) { return std::string(param.param.what); });

// A run whose output is a file makes sure that file is none of its own
// before it takes the lock: it must hold none of them open meanwhile, since
// another run at work could then not replace it. The second run is held at
// the first moment it has the user file open; the first, at work then,
// either finishes or finds it at work, never fails on a file it holds.
TEST_F(WindowsRun, RunLookingAtItsOutputHoldsNoFileAnotherMustReplace)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(8, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    // Wine gives a program the descriptor of a file it opened, which it
    // then keeps from its children.
    HeldRun looking;
    std::string why;
    ASSERT_TRUE(start_held(dir, Hold{"fcntl", UserFile}, looking, why)) << why;

    const RunResult other = run_usrreset(dir);
    EXPECT_TRUE(other.status == Done.status || other.status == Busy.status)
        << "ended with " << other.status << ": " << other.out;
    // strace says on standard error how it resolved the name.
    EXPECT_EQ(resume(looking, dir).status, Done.status);
    const Bytes backed_up = other.status == Done.status ? expected_after_reset(original) : original;
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), backed_up));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(WindowsRun, DirectoryTheUserMayNotWriteIsAPermissionProblem)
{
    if (running_as_root())
        GTEST_SKIP() << "Wine lets root create files anywhere; windows_unprivileged runs this";
    write_file(user(), sample_user_file(3));
    fs::permissions(dir, fs::perms(0555));
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
    EXPECT_EQ(snapshot(dir), before);
    fs::permissions(dir, fs::perms(0755));
}

// Each step a run takes on one of its own files, as strace counts them: a
// call on path that the run itself makes.
struct Step {
    std::string call;
    const char* path;
    int nth;
};

// The steps of a run in dir on each of paths, from one run traced on each,
// counting the calls that come between the run's changes to them (a file
// made, a record written, a file renamed or removed by the Wine server as
// the run asks): a run cut off at one of these has made all the changes
// before it and none after.
// The process and the call a line of strace -f is of ("1234 openat(..."),
// if it is one; std::regex would do, but GCC 12 warns inside it.
bool process_and_call(const std::string& text, std::string& process, std::string& call)
{
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] == ' ')
        ++at;
    const std::size_t name = at;
    while (at < text.size() &&
           (std::islower(static_cast<unsigned char>(text[at])) ||
            std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '_'))
        ++at;
    if (digits == 0 || name == digits || at == name || at == text.size() || text[at] != '(')
        return false;
    process = text.substr(0, digits);
    call = text.substr(name, at - name);
    return true;
}

testing::AssertionResult steps_of_a_run(const fs::path& dir, const std::vector<const char*>& paths,
                                        void (*fixture)(const fs::path&), std::vector<Step>& steps)
{
    for (const char* path : paths) {
        fixture(dir);
        const fs::path trace = dir.string() + ".steps";
        RunOptions traced;
        traced.prefix = {"strace",
                         "-f",
                         "-qq",
                         "-o",
                         trace.string(),
                         "-e",
                         "trace=fcntl,fsetxattr,pwrite64,write,fsync,ftruncate,close",
                         "-P",
                         path,
                         "-P",
                         (dir / path).string()};
        const RunResult r = run_usrreset(dir, traced);
        if (r.status != Done.status)
            return testing::AssertionFailure() << "the traced run ended with " << r.status;
        // The run's own calls, not those of a program it started.
        std::istringstream lines(read_file(trace));
        fs::remove(trace);
        std::string run;
        std::map<std::string, int> counted;
        for (std::string text; std::getline(lines, text);) {
            std::string process;
            std::string call;
            if (!process_and_call(text, process, call))
                continue;
            if (run.empty())
                run = process;
            if (process != run)
                continue;
            steps.push_back({call, path, ++counted[call]});
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
    }
    return testing::AssertionSuccess();
}

void user_file_and_earlier_backup(const fs::path& at)
{
    write_file(at / UserFile, sample_user_file(6, 1));
    write_file(at / BackupFile, sample_user_file(2));
}

// A run that finds what dir holds ends "Done...", the backup the user file
// as it found it.
testing::AssertionResult next_run_is_done(const fs::path& dir)
{
    const Bytes was = read_file(dir / UserFile);
    const RunResult r = run_usrreset(dir);
    if (!ended_with(r, Done))
        return ended_with(r, Done);
    if (read_file(dir / BackupFile) != was)
        return testing::AssertionFailure() << "the backup is not the user file as it was";
    if (read_file(dir / UserFile) != expected_after_reset(was))
        return testing::AssertionFailure() << "the user file is not reset";
    return no_stray_files(dir);
}

// A run cut off at any step on its lock, its empty file or the scratch name,
// killed or by a power cut, leaves nothing that stops the next run, whatever
// attributes Wine had given the files by then: that run ends "Done...", with
// the backup the user file as it was. The Wine server deletes a killed
// run's files that were to go as it closes their handles (the empty file),
// which a power cut would leave: for a power cut the files are linked into
// another directory at that step, each the very file with its index and
// attributes, and the next run is made there.
class RunCutOff : public WindowsRun, public testing::WithParamInterface<bool> {};

TEST_P(RunCutOff, AtAnyStepOnItsOwnFilesLeavesNothingInTheWay)
{
    const bool power_cut = GetParam();
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path runs = dir / "runs";
    fs::create_directory(runs);
    std::vector<Step> steps;
    ASSERT_TRUE(steps_of_a_run(runs, {LockFile, EmptyFile, ScratchFile},
                               user_file_and_earlier_backup, steps));
    ASSERT_FALSE(steps.empty()) << "strace saw no call on the run's files";
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.call + " #" + std::to_string(step.nth) + " on " + step.path);
        const fs::path killed = dir / ("killed" + std::to_string(i));
        const fs::path cut = dir / ("cut" + std::to_string(i++));
        fs::create_directory(killed);
        user_file_and_earlier_backup(killed);
        HeldRun held;
        std::string why;
        if (!start_held(killed, Hold{step.call.c_str(), step.path, step.nth}, held, why)) {
            ADD_FAILURE() << why;
            continue;
        }
        const std::string link = "cp -al -- '" + killed.string() + "' '" + cut.string() + "'";
        if (power_cut) {
            EXPECT_EQ(std::system(link.c_str()), 0) << "the files could not be linked aside";
        }
        ASSERT_EQ(kill(held.run, SIGKILL), 0);
        (void)wait_usrreset(held.strace, killed); // killed: what it says does not matter
        if (power_cut)
            fs::remove_all(killed); // its names only: the files stay as the cut left them

        EXPECT_TRUE(next_run_is_done(power_cut ? cut : killed));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RunCutOff, testing::Bool(),
                         [](const auto& param) { return param.param ? "PowerCut" : "Kill"; });

// The interpreter a killed run started must not copy afterwards, over the
// backup of a later run.
TEST_F(WindowsRun, KilledRunTakesItsInterpreterWithIt)
{
    const Bytes original = sample_user_file(20, 1);
    write_file(user(), original);
    write_file(backup(), sample_user_file(3));
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    RunOptions options = with_interpreter("waiting_interpreter.exe");
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};
    const pid_t wrapper = start_usrreset(dir, options);
    ASSERT_TRUE(wait_until([&] { return held_open(started); }, 120s))
        << "the interpreter did not start";
    const pid_t run = windows_process(dir, "usrreset.exe");
    ASSERT_GT(run, 0) << "no usrreset.exe at work in " << dir;

    ASSERT_EQ(kill(run, SIGKILL), 0);
    (void)wait_usrreset(wrapper, dir, options); // what cmd says of it does not matter
    EXPECT_TRUE(wait_until([&] { return !held_open(started); }, 60s))
        << "the interpreter outlived the run";
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    // Were the interpreter still there, it would now copy the reset user
    // file over the backup.
    write_file(go, "");
    EXPECT_TRUE(wait_until([&] { return !held_open(started); }, 60s));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
    fs::remove(started);
    fs::remove(go);
}

// A run killed while the interpreter it starts is still being made (held
// where Wine waits for the process that starts it) leaves no interpreter:
// one that outlived the run, suspended, could copy over a later run's
// backup once anything let it go on.
TEST_F(WindowsRun, RunKilledAsItStartsTheInterpreterLeavesNoneBehind)
{
    const Bytes original = sample_user_file(20, 1);
    write_file(user(), original);
    write_file(backup(), sample_user_file(3));
    HeldRun held;
    std::string why;
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    ASSERT_TRUE(start_held(dir, Hold{"wait4"}, held, why)) << why;
    const std::vector<pid_t> run = {held.strace, held.run};
    // Windows makes a process and its first thread in one call, which the
    // job then ends. Wine's new process makes its first thread only once it
    // has started, and until then a job has nothing to end: the run is
    // killed once the interpreter has mapped its program, as far as Windows
    // would have it at this point.
    const auto interpreter_made = [&] {
        for (const pid_t pid : processes_in(dir, run)) {
            if (read_process_file("/proc/" + std::to_string(pid) + "/maps").find("cmd.exe") !=
                Bytes::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(interpreter_made, 30s)) << "the run started no interpreter";

    ASSERT_EQ(kill(held.run, SIGKILL), 0);
    (void)wait_usrreset(held.strace, dir);
    EXPECT_TRUE(wait_until([&] { return processes_in(dir, run).empty(); }, 30s))
        << "the interpreter outlived the run:" << described(processes_in(dir, run));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
}

// The interpreter where COMSPEC names none is the system's own: a cmd.exe
// in the data's directory, which a search would find first, is never run
// (the one planted here would make no backup). COMSPEC may be quoted, and
// may name a program on a server's share; only a whole path that names a
// file is taken, so that a relative name never runs a program planted in
// the data's directory (a cmd.exe and a cmd.bat that copy nothing), and a
// directory is no program, nor is a file that cannot be run as one.
struct Comspec {
    const char* what;
    // "" unsets it; a leading '@' names a stand-in, '%' a stand-in on a
    // share, '+' a directory beside dir, '#' a file of text beside dir.
    const char* value;
    bool quoted;
    bool taken; // the interpreter COMSPEC names is the one that runs
};

const Comspec Comspecs[] = {
    {"unset", "", false, false},
    {"naming_nothing", "Z:\\no\\such\\interpreter.exe", false, false},
    {"quoted", "@waiting_interpreter.exe", true, true},
    {"on_a_share", "%waiting_interpreter.exe", false, true},
    {"relative_name", "cmd.exe", false, false},
    {"relative_to_the_current_directory", ".\\cmd.exe", false, false},
    {"relative_batch_file", "cmd.bat", false, false},
    {"relative_to_the_drive", "\\cmd.exe", false, false},
    {"directory", "+interpreters", false, false},
    {"not_a_program", "#text.exe", false, false},
};

// The Wine prefix the tests run the program in, from its command; empty
// where it names none.
fs::path wine_prefix()
{
    const std::string set = "WINEPREFIX=";
    for (const std::string& word : wine_command()) {
        if (word.starts_with(set))
            return word.substr(set.size());
    }
    return {};
}

// A share that Wine serves from a directory, as \\SERVER\SHARE: Wine finds
// a server's shares under its prefix's dosdevices/unc. Removed at its end.
struct Share {
    fs::path server; // the server's directory in the prefix, or empty
    std::string name;

    bool serve(const fs::path& directory)
    {
        const fs::path prefix = wine_prefix();
        if (prefix.empty())
            return false;
        const std::string host = "usrreset-" + std::to_string(getpid());
        server = prefix / "dosdevices" / "unc" / host;
        std::error_code ec;
        fs::create_directories(server, ec);
        fs::create_directory_symlink(directory, server / "programs", ec);
        name = "\\\\" + host + "\\programs";
        return !ec;
    }
    ~Share()
    {
        std::error_code ec;
        if (server.empty())
            return;
        fs::remove_all(server, ec);
        fs::remove(server.parent_path(), ec); // where no other server is left there
    }
};

void PrintTo(const Comspec& c, std::ostream* os)
{
    *os << c.what;
}

class Interpreter : public WindowsRun, public testing::WithParamInterface<Comspec> {};

TEST_P(Interpreter, IsTheSystemsOwnWhereComspecNamesNone)
{
    const Comspec& c = GetParam();
    const Bytes original = sample_user_file(5, 2);
    write_file(user(), original);
    const fs::path planted = dir / "cmd.exe";
    fs::copy_file(windows_build() / "null_interpreter.exe", planted);
    const fs::path planted_batch = dir / "cmd.bat";
    write_file(planted_batch, "@exit /b 0\r\n");
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    write_file(go, "");
    const fs::path directory = dir.string() + ".interpreters";
    std::string value = c.value;
    if (value.starts_with("@"))
        value = windows_path(windows_build() / value.substr(1));
    Share share;
    if (value.starts_with("%")) {
        ASSERT_TRUE(share.serve(windows_build())) << "Wine's prefix has no room for a share";
        value = share.name + "\\" + value.substr(1);
    }
    if (value.starts_with("+")) {
        fs::create_directory(directory);
        value = windows_path(directory);
    }
    const fs::path text = dir.string() + ".text.exe";
    if (value.starts_with("#")) {
        write_file(text, "This is no program.\r\n");
        value = windows_path(text);
    }
    RunOptions options = with_comspec(value);
    // Wine would escape quotes on the command line: a batch file keeps them.
    const fs::path batch = dir.string() + ".bat";
    if (c.quoted) {
        write_file(batch, "@set COMSPEC=\"" + value + "\"\r\n@" +
                              windows_path(usrreset_command().back()) + "\r\n");
        options.command = wine_command();
        options.command.insert(options.command.end(),
                               {"C:\\windows\\system32\\cmd.exe", "/c", windows_path(batch)});
    }
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(fs::exists(started), c.taken) << "the interpreter COMSPEC names ran, or did not";
    fs::remove(planted);
    fs::remove(planted_batch);
    fs::remove(started);
    fs::remove(go);
    fs::remove(batch);
    fs::remove(directory);
    fs::remove(text);
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Comspecs, Interpreter, testing::ValuesIn(Comspecs),
                         [](const auto& param) { return std::string(param.param.what); });

// Leaves at the scratch name the earlier backup as a run sets it aside: a
// run is killed while its interpreter waits, before any copy, with the user
// file and earlier backup given. The backup's name is then free.
testing::AssertionResult interrupt_a_run(const fs::path& dir, const Bytes& user_file,
                                         const Bytes& earlier)
{
    write_file(dir / UserFile, user_file);
    write_file(dir / BackupFile, earlier);
    const fs::path started = dir.string() + ".started";
    const fs::path go = dir.string() + ".go";
    RunOptions options = with_interpreter("waiting_interpreter.exe");
    options.env = {"USRRESET_STARTED=" + windows_path(started), "USRRESET_GO=" + windows_path(go)};
    const pid_t wrapper = start_usrreset(dir, options);
    // A run that ended first says why: its status, output and errors.
    bool ended = false;
    const bool seen = wait_until(
        [&] {
            siginfo_t info{};
            ended = waitid(P_PID, wrapper, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == wrapper;
            return ended || held_open(started);
        },
        120s);
    if (!seen || ended) {
        if (!ended)
            return testing::AssertionFailure() << "the interpreter did not start in 120 s";
        const RunResult r = wait_usrreset(wrapper, dir, options);
        return testing::AssertionFailure()
               << "the run ended before its interpreter started: status " << r.status
               << ", output \"" << r.out << "\", errors \"" << r.err << "\"";
    }
    const pid_t run = windows_process(dir, "usrreset.exe");
    if (run <= 0 || kill(run, SIGKILL) != 0)
        return testing::AssertionFailure() << "no usrreset.exe at work in " << dir;
    (void)wait_usrreset(wrapper, dir, options); // what cmd says of it does not matter
    if (!wait_until([&] { return !held_open(started); }, 60s))
        return testing::AssertionFailure() << "the interpreter outlived the run";
    fs::remove(started);
    if (fs::exists(dir / BackupFile) || read_file(dir / ScratchFile) != earlier)
        return testing::AssertionFailure() << "the earlier backup was not set aside";
    return testing::AssertionSuccess();
}

// A file at the scratch name goes back as the backup where a run set it
// aside, whatever the user file and backup are now (an application may have
// changed the user file since): it may be the only complete copy. Only a run's
// record of the file it set aside tells it, never its attributes, which a
// copy, a second name or a save carries too: any other file there replaces
// nothing. One with the hidden and system attributes a run once marked its
// own with may still be an earlier backup: it is left as it is, and so is
// the backup, with status 2; any other is removed. The interpreter copies
// nothing, so that what became of the backup stays to be seen, unless the
// case says it copies.
struct Stray {
    const char* what;
    // "set aside" by a killed run; "stray", a file someone left there;
    // "hidden and system", someone's file with those attributes; "old user
    // file", a killed run's second name of a hidden, system user file that
    // an application has since saved by rename.
    const char* scratch;
    bool user_file;     // there is one
    const char* backup; // "none", "earlier", "user file", "cut short", "same size", "directory"
    Outcome outcome;
    const char* backed_up; // what the backup is after: "none", "set aside", "earlier", "user file"
    bool copies = false;   // the interpreter is the system's, which makes the backup
};

const Stray StrayFiles[] = {
    {"stray_beside_earlier_backup", "stray", true, "earlier", BackupFailed, "earlier"},
    {"stray_beside_complete_backup", "stray", true, "user file", BackupFailed, "user file"},
    {"stray_without_user_file", "stray", false, "earlier", Done, "earlier"},
    {"stray_without_backup", "stray", true, "none", BackupFailed, "none"},
    {"set_aside_beside_cut_backup", "set aside", true, "cut short", BackupFailed, "set aside"},
    {"set_aside_beside_same_size_backup", "set aside", true, "same size", BackupFailed,
     "set aside"},
    {"set_aside_beside_complete_backup", "set aside", true, "user file", BackupFailed, "set aside"},
    {"set_aside_alone_beside_cut_backup", "set aside", false, "cut short", Done, "set aside"},
    {"set_aside_alone", "set aside", false, "none", Done, "set aside"},
    {"set_aside_beside_directory", "set aside", true, "directory", BackupFailed, "none"},
    {"hidden_system_beside_complete_backup", "hidden and system", true, "user file", BackupFailed,
     "user file"},
    {"hidden_system_without_user_file", "hidden and system", false, "earlier", BackupFailed,
     "earlier"},
    {"hidden_system_with_a_copy_made", "hidden and system", true, "earlier", BackupFailed,
     "earlier", true},
    // Hidden alone is no run's mark.
    {"hidden_without_user_file", "hidden", false, "earlier", Done, "earlier"},
    {"old_user_file_beside_earlier_backup", "old user file", true, "earlier", BackupFailed,
     "earlier"},
    {"old_user_file_with_a_copy_made", "old user file", true, "earlier", BackupFailed, "earlier",
     true},
};

void PrintTo(const Stray& s, std::ostream* os)
{
    *os << s.what;
}

class ScratchFileLeftOver : public WindowsRun, public testing::WithParamInterface<Stray> {};

TEST_P(ScratchFileLeftOver, GoesBackOverTheBackupOnlyWhereARunSetItAside)
{
    const Stray& s = GetParam();
    const std::string scratch = s.scratch;
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(3);
    const Bytes left = scratch == "stray" ? Bytes("a file of 19 bytes..") : sample_user_file(4, 1);
    if (scratch == "set aside") {
        ASSERT_TRUE(interrupt_a_run(dir, sample_user_file(2), left));
    } else if (scratch == "old user file") {
        write_file(user(), left);
        set_attributes(dir, UserFile, {"+s", "+h"});
        fs::create_hard_link(user(), dir / ScratchFile);
        const fs::path saved = dir / "BRINDLEX.$$$";
        write_file(saved, original);
        fs::rename(saved, user());
    } else {
        write_file(dir / ScratchFile, left);
        if (scratch == "hidden and system")
            set_attributes(dir, ScratchFile, {"+s", "+h"});
        if (scratch == "hidden")
            set_attributes(dir, ScratchFile, {"+h"});
    }
    const bool left_alone = scratch == "hidden and system" || scratch == "old user file";
    const std::string scratch_attributes = left_alone ? attributes_of(dir, ScratchFile) : "";
    if (scratch != "old user file")
        fs::remove(user());
    if (s.user_file && scratch != "old user file")
        write_file(user(), original);
    const std::string kind = s.backup;
    Bytes other = original;
    other[7] = static_cast<char>(other[7] ^ 1);
    if (kind == "earlier")
        write_file(backup(), earlier);
    else if (kind == "user file")
        write_file(backup(), original);
    else if (kind == "cut short")
        write_file(backup(), original.substr(0, 100));
    else if (kind == "same size")
        write_file(backup(), other);
    else if (kind == "directory")
        fs::create_directory(backup());

    const RunOptions options = s.copies ? RunOptions{} : with_interpreter("null_interpreter.exe");
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), s.outcome));
    const std::string backed_up = s.backed_up;
    const Bytes want = backed_up == "set aside" ? left
                       : backed_up == "earlier" ? earlier
                                                : original;
    if (kind == "directory") {
        EXPECT_TRUE(fs::is_directory(backup()));
        EXPECT_TRUE(same_bytes(read_file(dir / ScratchFile), left)) << "the set-aside backup went";
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        // The lock keeps its record, however this run ended: once the
        // directory is gone, the next run puts the set-aside backup back.
        fs::remove(backup());
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupFailed));
        EXPECT_TRUE(same_bytes(read_file(backup()), left));
        EXPECT_EQ(attributes_of(dir, BackupFile), "A") << "the mark stayed on the backup";
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        EXPECT_FALSE(fs::exists(dir / ScratchFile));
        return;
    }
    if (backed_up == "none") {
        EXPECT_FALSE(fs::exists(backup()));
    } else {
        EXPECT_TRUE(same_bytes(read_file(backup()), want));
    }
    if (s.user_file)
        EXPECT_TRUE(same_bytes(read_file(user()), original));
    else if (s.outcome.status == Done.status)
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(want)));
    else
        EXPECT_FALSE(fs::exists(user())) << "a user file was made beside a file left alone";
    if (backed_up == "set aside") {
        EXPECT_EQ(attributes_of(dir, BackupFile), "A") << "the mark stayed on the backup";
    }
    if (left_alone) {
        EXPECT_TRUE(same_bytes(read_file(dir / ScratchFile), left)) << "the stranger was taken";
        EXPECT_EQ(attributes_of(dir, ScratchFile), scratch_attributes);
        return;
    }
    EXPECT_FALSE(fs::exists(dir / ScratchFile));
    EXPECT_TRUE(s.user_file || no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScratchFileLeftOver, testing::ValuesIn(StrayFiles),
                         [](const auto& param) { return std::string(param.param.what); });

// Where the file system cannot keep the mark the earlier backup is set
// aside with (hidden and system: a ramfs, which keeps no extended
// attributes, and FAT through FUSE, whose attributes Wine cannot reach), a
// set-aside left by a killed run could not be told from a stranger's file:
// the run stops before it moves anything, and leaves nothing, its lock
// included. With no earlier backup there is nothing to set aside.
class MarkNotKept : public WindowsRun, public testing::WithParamInterface<const char*> {};

TEST_P(MarkNotKept, EarlierBackupIsNotSetAsideAndNothingIsLeft)
{
    std::string why;
    const std::string file_system = GetParam();
    if (file_system == "ramfs" ? !mount_ramfs(why) : !mount_image(file_system, why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(3);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));

    fs::remove(backup());
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MarkNotKept, testing::Values("ramfs", "vfat"),
                         [](const auto& param) { return std::string(param.param); });

// A dry run with no user file counts what a run would rebuild it from: the
// earlier backup an interrupted run set aside, which the run puts back over
// a backup cut short (not that backup), or where there is no backup at all.
class SetAsideWithNoUserFile : public WindowsRun, public testing::WithParamInterface<bool> {};

TEST_P(SetAsideWithNoUserFile, IsWhatTheDryRunCounts)
{
    const bool backup_cut_short = GetParam();
    const Bytes set_aside = sample_user_file(9, 3);
    ASSERT_TRUE(interrupt_a_run(dir, sample_user_file(2), set_aside));
    fs::remove(user());
    if (backup_cut_short)
        write_file(backup(), sample_user_file(3));
    RunOptions dry_run;
    dry_run.args = {"/N"};
    std::size_t to_reset = 0;
    const Bytes reset = expected_after_reset(set_aside);
    for (std::size_t at = 0; at < reset.size(); at += 110)
        to_reset += reset.compare(at, 110, set_aside, at, 110) != 0 ? 1 : 0;
    const Outcome line = {0, "9 records, " + std::to_string(to_reset) +
                                 " to reset, 3 bytes to drop\n\n"};

    EXPECT_TRUE(ended_with(run_usrreset(dir, dry_run), line));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), reset));
    EXPECT_TRUE(same_bytes(read_file(backup()), set_aside));
}

INSTANTIATE_TEST_SUITE_P(Backups, SetAsideWithNoUserFile, testing::Bool(), [](const auto& param) {
    return param.param ? "BesideABackupCutShort" : "WithNoBackup";
});

// A run that puts back an earlier backup an interrupted run set aside
// finds another program holding what is at the backup's name, which Wine
// will then not let it replace: the run is busy, with nothing touched, and
// puts it back once the program has let go.
TEST_F(WindowsRun, SetAsideBackupGoesBackOnceTheBackupsNameIsLetGo)
{
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    ASSERT_TRUE(interrupt_a_run(dir, original, earlier));
    // The file the killed run made for its copy, which a run removes first.
    fs::remove(dir / NewFile);
    const Bytes copy = sample_user_file(3);
    write_file(backup(), copy);
    Holder holder;
    ASSERT_TRUE(hold(dir, BackupFile, "rwd", holder));
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Busy));
    EXPECT_EQ(snapshot(dir), before);
    release(holder);

    EXPECT_TRUE(
        ended_with(run_usrreset(dir, with_interpreter("null_interpreter.exe")), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// A backup that is a second name of the user file (made with mklink /H, say)
// is an earlier backup like any other: the run replaces it by a copy.
TEST_F(WindowsRun, BackupThatIsASecondNameOfTheUserFileIsReplaced)
{
    const Bytes original = sample_user_file(6, 2);
    write_file(user(), original);
    fs::create_hard_link(user(), backup());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_FALSE(fs::equivalent(user(), backup()));
    EXPECT_TRUE(no_stray_files(dir));
}

// An interpreter that writes the user file as it copies it (an application
// at work on it, as far as the run can tell) makes a copy unlike the file:
// that is a change, not a failed backup. The application's version and the
// earlier backup stay.
TEST_F(WindowsRun, InterpreterWritingTheUserFileIsAChange)
{
    const Bytes original = sample_user_file(5, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    Bytes written = original;
    written.back() = static_cast<char>(written.back() ^ 1);
    RunOptions options = with_interpreter("altering_interpreter.exe");
    options.env = {"USRRESET_MAKE=source"};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Changed));
    EXPECT_TRUE(same_bytes(read_file(user()), written));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// A run stopped while it tried whether another program holds the user
// file leaves a second name of it at the scratch name: the next run removes
// that name alone, whatever the user file's attributes, which stay its own
// (hidden and system would otherwise pass for the set-aside mark).
class SecondNameLeftOver : public WindowsRun,
                           public testing::WithParamInterface<std::vector<const char*>> {};

TEST_P(SecondNameLeftOver, IsRemovedAndTheUserFileKeepsItsAttributes)
{
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(3);
    write_file(user(), original);
    write_file(backup(), earlier);
    set_attributes(dir, UserFile, GetParam());
    const std::string attributes = attributes_of(dir, UserFile);
    fs::create_hard_link(user(), dir / ScratchFile);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_EQ(attributes_of(dir, UserFile), attributes);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Attributes, SecondNameLeftOver,
                         testing::Values(std::vector<const char*>{},
                                         std::vector<const char*>{"+s", "+h"}),
                         [](const auto& param) {
                             return std::string(param.index == 0 ? "None" : "SystemAndHidden");
                         });

// A backup that fails keeps the earlier backup as it was, its attributes
// too, whatever the interpreter left at the backup's name.
struct FailedCopy {
    const char* what;
    const char* interpreter;
    std::vector<std::string> env;
    std::vector<const char*> attributes; // of the earlier backup
};

const FailedCopy FailedCopies[] = {
    {"none_made_read_only_hidden", "null_interpreter.exe", {}, {"+h", "+r"}},
    {"directory_made", "altering_interpreter.exe", {"USRRESET_MAKE=directory"}, {}},
    {"directory_made_hidden", "altering_interpreter.exe", {"USRRESET_MAKE=directory"}, {"+h"}},
};

void PrintTo(const FailedCopy& f, std::ostream* os)
{
    *os << f.what;
}

class FailedBackup : public WindowsRun, public testing::WithParamInterface<FailedCopy> {};

TEST_P(FailedBackup, KeepsTheEarlierBackupAsItWas)
{
    const FailedCopy& f = GetParam();
    const Bytes original = sample_user_file(4, 1);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    set_attributes(dir, BackupFile, f.attributes);
    const std::string attributes = attributes_of(dir, BackupFile);
    RunOptions options = with_interpreter(f.interpreter);
    options.env = f.env;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupFailed));
    ASSERT_TRUE(fs::is_regular_file(backup()));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_EQ(attributes_of(dir, BackupFile), attributes);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedBackup, testing::ValuesIn(FailedCopies),
                         [](const auto& param) { return std::string(param.param.what); });

// An earlier backup with another name, an archive an operator keeps by hard
// link (mklink /H), outlives the run under that name: it must be found there
// as it was, its attributes too, after a run that replaced the backup and
// after one whose COPY failed.
class EarlierBackupWithAnotherName : public WindowsRun,
                                     public testing::WithParamInterface<std::vector<const char*>> {
};

TEST_P(EarlierBackupWithAnotherName, KeepsItsAttributesThere)
{
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(3);
    write_file(user(), original);
    write_file(backup(), earlier);
    set_attributes(dir, BackupFile, GetParam());
    const std::string attributes = attributes_of(dir, BackupFile);
    const fs::path archives = dir.string() + ".archives";
    fs::create_directory(archives);
    const char* const archive = "ARCHIVE.OLD";
    fs::create_hard_link(backup(), archives / archive);

    EXPECT_TRUE(
        ended_with(run_usrreset(dir, with_interpreter("null_interpreter.exe")), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_EQ(attributes_of(dir, BackupFile), attributes);
    EXPECT_TRUE(no_stray_files(dir));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(same_bytes(read_file(archives / archive), earlier));
    EXPECT_EQ(attributes_of(archives, archive), attributes);
    EXPECT_TRUE(no_stray_files(dir));
    fs::remove_all(archives);
}

INSTANTIATE_TEST_SUITE_P(Attributes, EarlierBackupWithAnotherName,
                         testing::Values(std::vector<const char*>{}, std::vector<const char*>{"+r"},
                                         std::vector<const char*>{"+h", "+r"}),
                         [](const auto& param) {
                             return std::string(param.index == 0   ? "None"
                                                : param.index == 1 ? "ReadOnly"
                                                                   : "HiddenAndReadOnly");
                         });

// A read-only, hidden earlier backup keeps its attributes however a run
// that sets it aside is cut off: killed at each change it makes to the file
// at the backup's name, as strace counts them, the run leaves the next one
// (whose COPY fails, so that the earlier backup stays) what to give back.
TEST_F(WindowsRun, ReadOnlyEarlierBackupKeepsItsAttributesWhereTheRunIsKilled)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(4, 1);
    const Bytes earlier = sample_user_file(2);
    for (const char* call : {"fchmod", "fsetxattr"}) {
        int held_at = 0;
        for (int nth = 1; nth <= 12; ++nth) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
            const fs::path at = dir / (call + std::to_string(nth));
            fs::create_directory(at);
            write_file(at / UserFile, original);
            write_file(at / BackupFile, earlier);
            set_attributes(at, BackupFile, {"+h", "+r"});
            const std::string attributes = attributes_of(at, BackupFile);
            HeldRun held;
            std::string why;
            if (!start_held(at, Hold{call, BackupFile, nth}, held, why))
                break; // the run made no more such calls
            held_at = nth;
            ASSERT_EQ(kill(held.run, SIGKILL), 0);
            (void)wait_usrreset(held.strace, at); // killed: what it says does not matter

            EXPECT_TRUE(ended_with(run_usrreset(at, with_interpreter("null_interpreter.exe")),
                                   BackupFailed));
            EXPECT_TRUE(same_bytes(read_file(at / BackupFile), earlier));
            EXPECT_EQ(attributes_of(at, BackupFile), attributes);
            EXPECT_TRUE(same_bytes(read_file(at / UserFile), original));
            EXPECT_TRUE(no_stray_files(at));
        }
        EXPECT_GT(held_at, 0) << "no run was held at " << call;
    }
}

void user_file_and_read_only_earlier_backup(const fs::path& at)
{
    user_file_and_earlier_backup(at);
    set_attributes(at, BackupFile, {"+h", "+r"});
}

// Cuts a run in dir, with the files fixture makes, just after its new
// backup took the earlier one's place and before it cleared the record of
// the earlier one: killed at its last step on the backup's name (its
// handle on the new backup let go of, after the last move), as a traced
// run in runs counts them. The lock keeps the record then.
testing::AssertionResult cut_before_the_record_is_cleared(const fs::path& dir, const fs::path& runs,
                                                          void (*fixture)(const fs::path&))
{
    fs::create_directory(runs);
    std::vector<Step> steps;
    const testing::AssertionResult counted = steps_of_a_run(runs, {BackupFile}, fixture, steps);
    fs::remove_all(runs);
    if (!counted)
        return counted;
    const auto last = std::find_if(steps.rbegin(), steps.rend(),
                                   [](const Step& step) { return step.call == "close"; });
    if (last == steps.rend())
        return testing::AssertionFailure() << "strace saw no close on the backup";
    fixture(dir);
    const Bytes original = read_file(dir / UserFile);
    HeldRun held;
    std::string why;
    if (!start_held(dir, Hold{"close", BackupFile, last->nth}, held, why))
        return testing::AssertionFailure() << why;
    if (kill(held.run, SIGKILL) != 0)
        return testing::AssertionFailure() << "the held run could not be killed";
    (void)wait_usrreset(held.strace, dir); // killed: what it says does not matter
    if (read_file(dir / BackupFile) != original || fs::exists(dir / ScratchFile) ||
        fs::file_size(dir / LockFile) != RecordSize)
        return testing::AssertionFailure()
               << "the run was not cut between its backup's move and the record's clearing";
    return testing::AssertionSuccess();
}

// A run cut off once its new backup took the earlier one's place leaves a
// record that names the earlier backup, with its attributes (read-only and
// hidden here): they are not the new backup's, which keeps its own through
// the next run (whose COPY fails, so that the backup stays as it is).
TEST_F(WindowsRun, NewBackupKeepsItsAttributesWhereTheRunIsCutBeforeItsRecordIsCleared)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path at = dir / "cut";
    fs::create_directory(at);
    ASSERT_TRUE(
        cut_before_the_record_is_cleared(at, dir / "runs", user_file_and_read_only_earlier_backup));
    const Bytes original = read_file(at / UserFile);
    const std::string attributes = attributes_of(at, BackupFile);

    EXPECT_TRUE(
        ended_with(run_usrreset(at, with_interpreter("null_interpreter.exe")), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(at / BackupFile), original));
    EXPECT_EQ(attributes_of(at, BackupFile), attributes);
    EXPECT_TRUE(no_stray_files(at));
    EXPECT_TRUE(next_run_is_done(at));
}

// A run cut off between its two moves of the new backup, to the scratch
// name over the earlier one and from there to the backup's name, leaves
// the new backup at the scratch name, recorded: the only backup there is.
// Made from a run cut just after the second move, by moving the file back
// (a rename keeps its index). With the user file gone since, the next run
// puts the backup back and rebuilds the user file from it.
TEST_F(WindowsRun, NewBackupLeftAtTheScratchNameIsPutBack)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path at = dir / "cut";
    fs::create_directory(at);
    ASSERT_TRUE(cut_before_the_record_is_cleared(at, dir / "runs", user_file_and_earlier_backup));
    const Bytes original = read_file(at / UserFile);
    fs::rename(at / BackupFile, at / ScratchFile);
    fs::remove(at / UserFile);

    EXPECT_TRUE(ended_with(run_usrreset(at), Done));
    EXPECT_TRUE(same_bytes(read_file(at / BackupFile), original));
    EXPECT_TRUE(same_bytes(read_file(at / UserFile), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(at));
}

// What may be at the lock file's name when a run starts: only an empty
// file, as a run makes it, or one of a record's size in zero bytes, as a
// power cut can leave it while the record was written, is taken over,
// whatever its attributes (Wine hides a new file in a second step, which a
// power cut can miss); anything else is left as it is, its attributes too
// (read-only, which a look that would take it over must clear first).
struct AtLockName {
    const char* what;
    Bytes contents;
    std::vector<const char*> attributes;
    bool taken_over;
    bool directory = false; // a directory, not a file of those contents
};

const AtLockName AtLockNames[] = {
    {"file_with_data", "someone's 19 bytes..", {}, false},
    {"hidden_file_with_data", "someone's 19 bytes..", {"+h"}, false},
    {"read_only_file_with_data", "someone's 19 bytes..", {"+r"}, false},
    {"hidden_directory", "", {"+h"}, false, true},
    {"stale_lock", "", {"+h"}, true},
    {"stale_lock_not_hidden", "", {}, true},
    {"stale_lock_only_read_only", "", {"+r"}, true},
    {"stale_lock_read_only", "", {"+h", "+r"}, true},
    {"stale_lock_system", "", {"+h", "+s"}, true},
    {"cut_while_recording", Bytes(56, '\0'), {"+h"}, true},
    {"record_size_of_other_bytes", Bytes(55, '\0') + "x", {"+h"}, false},
};

void PrintTo(const AtLockName& a, std::ostream* os)
{
    *os << a.what;
}

class LockFileName : public WindowsRun, public testing::WithParamInterface<AtLockName> {};

TEST_P(LockFileName, IsTakenOverOnlyWhereARunMadeIt)
{
    const AtLockName& a = GetParam();
    const Bytes original = sample_user_file(4, 1);
    write_file(user(), original);
    const fs::path lock = dir / LockFile;
    if (a.directory)
        fs::create_directory(lock);
    else
        write_file(lock, a.contents);
    set_attributes(dir, LockFile, a.attributes);
    const auto before = snapshot(dir);
    const std::string attributes = attributes_of(dir, LockFile);

    if (!a.taken_over) {
        EXPECT_TRUE(ended_with(run_usrreset(dir), ForeignLock));
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(attributes_of(dir, LockFile), attributes);
        return;
    }
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, LockFileName, testing::ValuesIn(AtLockNames),
                         [](const auto& param) { return std::string(param.param.what); });

// What a run killed as it tries whether another program holds a file, by
// a power cut, can leave at the name of the empty file it moves: that file,
// with or without the hidden attribute Wine gives it in a second step; and
// anything else someone put there. The next run removes it as it removes
// the new file an interrupted run left, whatever its attributes.
struct AtEmptyName {
    const char* what;
    const char* contents;
    std::vector<const char*> attributes;
};

const AtEmptyName AtEmptyNames[] = {
    {"empty", "", {}},
    {"empty_hidden", "", {"+h"}},
    {"read_only_hidden", "", {"+h", "+r"}},
    {"with_data", "someone's 19 bytes..", {}},
};

void PrintTo(const AtEmptyName& a, std::ostream* os)
{
    *os << a.what;
}

class EmptyFileLeftOver : public WindowsRun, public testing::WithParamInterface<AtEmptyName> {};

TEST_P(EmptyFileLeftOver, IsRemovedAndTheRunFinishes)
{
    const AtEmptyName& a = GetParam();
    const Bytes original = sample_user_file(4, 1);
    write_file(user(), original);
    write_file(backup(), sample_user_file(2));
    write_file(dir / EmptyFile, a.contents);
    set_attributes(dir, EmptyFile, a.attributes);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyFileLeftOver, testing::ValuesIn(AtEmptyNames),
                         [](const auto& param) { return std::string(param.param.what); });

class UserFileAttributes : public WindowsRun,
                           public testing::WithParamInterface<std::vector<const char*>> {};

TEST_P(UserFileAttributes, AreKept)
{
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    set_attributes(dir, UserFile, GetParam());
    const std::string attributes = attributes_of(dir, UserFile);
    ASSERT_NE(attributes, "A") << "attrib set nothing";

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_EQ(attributes_of(dir, UserFile), attributes);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

INSTANTIATE_TEST_SUITE_P(Attributes, UserFileAttributes,
                         testing::Values(std::vector<const char*>{"+h"},
                                         std::vector<const char*>{"+s"},
                                         std::vector<const char*>{"+s", "+h"}),
                         [](const auto& param) {
                             return std::string(param.index == 0   ? "Hidden"
                                                : param.index == 1 ? "System"
                                                                   : "SystemAndHidden");
                         });

// Standard output or error appended to one of the run's files: writing the
// message there would damage it, so nothing at all is done.
struct OutputOn {
    int stream;
    const char* name;
};

void PrintTo(const OutputOn& o, std::ostream* os)
{
    *os << o.stream << ">>" << o.name;
}

class OutputOnARunFile : public WindowsRun, public testing::WithParamInterface<OutputOn> {};

TEST_P(OutputOnARunFile, TouchesNothing)
{
    const OutputOn& o = GetParam();
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    if (!fs::exists(dir / o.name))
        write_file(dir / o.name, ""); // what the shell's >> would make
    const auto before = snapshot(dir);

    RunOptions options;
    options.command = {"sh", "-c", "exec \"$@\" " + std::to_string(o.stream) + ">>" + o.name, "sh"};
    options.command.insert(options.command.end(), usrreset_command().begin(),
                           usrreset_command().end());
    RunResult r = run_usrreset(dir, options);
    // Errors that go to the file carry Wine's own failure there, where
    // run_usrreset cannot see it: the program writes none. A run Wine failed
    // is made once more, with the file put back as it was.
    const Bytes was = before.at(o.name);
    const Bytes now = read_file(dir / o.name);
    if (o.stream == 2 && now.starts_with(was) && wine_failed(r, now.substr(was.size()))) {
        say_made_again(r, now.substr(was.size()));
        write_file(dir / o.name, was);
        r = run_usrreset(dir, options);
    }
    EXPECT_TRUE(ended_with(r, OutputIsRunFile));
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputOnARunFile,
                         testing::Values(OutputOn{1, UserFile}, OutputOn{1, BackupFile},
                                         OutputOn{1, NewFile}, OutputOn{1, ScratchFile},
                                         OutputOn{1, LockFile}, OutputOn{1, EmptyFile},
                                         OutputOn{2, UserFile}, OutputOn{2, BackupFile}),
                         [](const auto& param) {
                             return std::string(param.param.stream == 1 ? "Output" : "Error") +
                                    "_" + extension_of(param.param.name);
                         });

// A symbolic link at one of the run's names: naming someone's file
// elsewhere on the volume, which Wine shows as the file it names and
// renames or deletes through it, as Windows would through a reparse point;
// another user's file; or nothing at all, which Wine shows as no file, to a
// look and in a listing alike, while COPY or a create would write through
// it, out of the directory (a stranger who may write the data directory
// planting BRINDLEX.OLD -> their own directory). The run refuses it and
// touches nothing: neither the link nor what it names, nor anything it
// would make there.
struct LinkAt {
    const char* name;
    const char* target; // "someone's file", "another user's file", "nothing"
    bool user_file;     // there is one, unless the link is at its name
    Outcome outcome;
};

void PrintTo(const LinkAt& l, std::ostream* os)
{
    *os << l.name << " -> " << l.target << (l.user_file ? "" : ", no user file");
}

std::string link_case_name(const LinkAt& l)
{
    const std::string target = l.target;
    return extension_of(l.name) +
           (target == "nothing"               ? "_ToNothing"
            : target == "another user's file" ? "_ToAnotherUsersFile"
                                              : "_ToSomeonesFile") +
           (l.user_file ? "" : "_NoUserFile");
}

class LinkAtARunFile : public WindowsRun, public testing::WithParamInterface<LinkAt> {};

TEST_P(LinkAtARunFile, IsRefusedAndNothingIsTouched)
{
    const LinkAt& l = GetParam();
    const std::string name = l.name;
    const std::string target_kind = l.target;
    fs::path target = dir.string() + ".target";
    // Empty where it is the lock's name: what a run's own lock would be.
    Bytes theirs = name == LockFile ? "" : "someone's file, 25 bytes.";
    bool own_target = true;
    if (target_kind == "another user's file") {
        if (running_as_root()) {
            // One the runner may write, as COPY through the link would.
            write_file(target, theirs);
            ASSERT_EQ(chown(target.c_str(), OtherUid, OtherGid), 0);
            fs::permissions(target, fs::perms(0666));
        } else {
            // Root's copy of the programs, which the test user may read.
            target = windows_build() / "holder.exe";
            struct stat st = {};
            if (stat(target.c_str(), &st) != 0 || st.st_uid == geteuid())
                GTEST_SKIP() << "no file of another user to link to: run the tests as root";
            theirs = read_file(target);
            own_target = false;
        }
    } else if (target_kind == "someone's file") {
        write_file(target, theirs);
    }
    if (name != UserFile && l.user_file)
        write_file(user(), sample_user_file(4, 1));
    if (name != BackupFile)
        write_file(backup(), sample_user_file(2));
    fs::create_symlink(target, dir / name);
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_usrreset(dir), l.outcome));
    EXPECT_EQ(snapshot(dir), before);
    if (target_kind == "nothing") {
        EXPECT_FALSE(fs::exists(target)) << "the run wrote through the link";
    } else {
        ASSERT_TRUE(fs::exists(target)) << "the file the link names went";
        EXPECT_TRUE(same_bytes(read_file(target), theirs));
    }
    if (own_target)
        fs::remove(target);
}

std::vector<LinkAt> links_at_run_files()
{
    std::vector<LinkAt> links;
    for (const char* target : {"someone's file", "another user's file", "nothing"}) {
        for (const char* name : {UserFile, BackupFile, NewFile, ScratchFile, EmptyFile, LockFile})
            links.push_back({name, target, true, name == LockFile ? ForeignLock : NotRegular});
        // With no user file the backup is what the run would read.
        links.push_back({BackupFile, target, false, NotRegular});
    }
    return links;
}

INSTANTIATE_TEST_SUITE_P(Names, LinkAtARunFile, testing::ValuesIn(links_at_run_files()),
                         [](const auto& param) { return link_case_name(param.param); });

// A file system that hands the rebuild other bytes than the file holds
// (FAT through FUSE has returned zeros so), with the file's times as they
// were: made real by strace, which makes the rebuild's read of the user
// file return the bytes asked for without reading any.
TEST_F(WindowsRun, RebuildFromOtherBytesThanTheUserFileHoldsIsAReadError)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(3); // one read of 330 bytes
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);

    RunOptions options;
    // The comparison with COPY's copy reads the user file three times (its
    // bytes, then the end of the file twice); the fourth read is the rebuild's.
    options.prefix = {"strace",
                      "-f",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-P",
                      user().string(),
                      "-e",
                      "trace=read",
                      "-e",
                      "inject=read:retval=330:when=4"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), ReadFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// The comparison with COPY's copy must reach the end of a file longer than
// one read.
TEST_F(WindowsRun, CopyWrongInItsLastByteIsRefused)
{
    const Bytes original = sample_user_file(1000, 5); // 110,005 bytes
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(
        ended_with(run_usrreset(dir, with_interpreter("altering_interpreter.exe")), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// Help, the version and a usage error only print, and print into no run's
// file either: nothing is written, and the status says what was asked.
TEST_P(OutputOnARunFile, TouchesNothingWithHelpVersionOrAUsageError)
{
    const OutputOn& o = GetParam();
    write_file(user(), sample_user_file(4));
    write_file(backup(), sample_user_file(2));
    if (!fs::exists(dir / o.name))
        write_file(dir / o.name, "");
    const auto before = snapshot(dir);
    for (const char* arg : {"/?", "--version", "/X"}) {
        SCOPED_TRACE(arg);
        RunOptions options;
        options.command = {"sh", "-c", "exec \"$@\" " + std::to_string(o.stream) + ">>" + o.name,
                           "sh"};
        options.command.insert(options.command.end(), usrreset_command().begin(),
                               usrreset_command().end());
        options.args = {arg};
        RunResult r = run_usrreset(dir, options);
        const Bytes was = before.at(o.name);
        const Bytes now = read_file(dir / o.name);
        if (o.stream == 2 && now.starts_with(was) && wine_failed(r, now.substr(was.size()))) {
            write_file(dir / o.name, was);
            r = run_usrreset(dir, options);
        }
        EXPECT_EQ(r.status, arg[1] == 'X' ? program::UnknownOption : OutputIsRunFile.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(dir), before);
    }
}

// cmd.exe runs "usrreset/N", typed as DOS users type switches, as usrreset
// with /N, but hands the program the line as it was typed, the switch glued
// to the name; Wine's cmd.exe cannot find the program so, and the launcher
// stand-in starts it as the real one does. The program finds the switches
// that follow its own name, and takes them as if separated.
struct Glued {
    const char* what;
    // "%PATH%" stands for the program's path, "%SLASHED%" for it with
    // slashes, "%ALIKE%" for that of a copy in a directory named as the
    // program is.
    std::string line;
    const char* answer; // "dry run", "help", "run", "quiet run", "nothing", or an argument refused
    bool operand = false; // the argument refused is an operand
};

void PrintTo(const Glued& g, std::ostream* os)
{
    *os << g.line;
}

const Glued GluedCases[] = {
    {"SlashN", "usrreset/N", "dry run"},
    {"SlashLowerN", "usrreset/n", "dry run"},
    {"WithExtension", "usrreset.exe/N", "dry run"},
    {"UpperCase", "USRRESET.EXE/N", "dry run"},
    {"QuotedName", "\"usrreset.exe\"/N", "dry run"},
    {"Path", "%PATH%/N", "dry run"},
    {"QuotedPath", "\"%PATH%\"/N", "dry run"},
    // A slash inside quotes is part of the name, which cmd.exe ends only
    // at one outside them: no switch follows the name.
    {"SlashInsideQuotes", "\"usrreset/N\"", "run"},
    {"SlashedPath", "%SLASHED%/N", "dry run"},
    {"SpaceBetween", "usrreset /N", "dry run"},
    {"QuietDryRun", "usrreset/N -q", "nothing"},
    {"Help", "usrreset/?", "help"},
    {"HelpBeforeDryRun", "usrreset/? /N", "help"},
    {"Unknown", "usrreset/X", "/X"},
    {"LoneSlash", "usrreset/", "/"},
    {"TwoSwitchesInOne", "usrreset/N/Q", "/N/Q"},
    {"UnknownBeforeHelp", "usrreset/X /?", "/X"},
    {"ThenAnOperand", "usrreset/N D:\\data", "D:\\data", true},
    // The program's path written with slashes names it whole: a run.
    {"SlashedPathAlone", "%SLASHED%", "run"},
    {"DirectoryNamedAsTheProgram", "%ALIKE%", "run"},
    {"DirectoryNamedAsTheProgramThenSwitch", "%ALIKE%/N", "dry run"},
    {"Quiet", "usrreset/Q", "quiet run"},
};

class GluedSwitch : public WindowsRun, public testing::WithParamInterface<Glued> {};

TEST_P(GluedSwitch, IsTakenAsIfSeparated)
{
    const Glued& g = GetParam();
    fs::path exe = usrreset_command().back();
    const auto slashed = [](const fs::path& path) {
        std::string name = windows_path(path);
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    };
    // Outside dir, whose files the case compares, and removed at its end.
    struct Removed {
        fs::path path;
        ~Removed()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } const copies{dir.string() + ".bin"};
    const fs::path alike = copies.path / "usrreset" / "usrreset.exe";
    if (g.line.find("%ALIKE%") != std::string::npos) {
        fs::create_directories(alike.parent_path());
        fs::copy_file(exe, alike, fs::copy_options::overwrite_existing);
        exe = alike;
    }
    std::string line = g.line;
    for (const auto& [stand_in, path] :
         {std::pair<std::string, std::string>{"%PATH%", windows_path(exe)},
          {"%SLASHED%", slashed(exe)},
          {"%ALIKE%", slashed(alike)}}) {
        const std::size_t at = line.find(stand_in);
        if (at != std::string::npos)
            line.replace(at, stand_in.size(), path);
    }
    // Records a run resets, and an earlier backup that it would replace.
    Bytes original = sample_user_file(5, 3);
    original.replace(33, 2, "XY");
    original.replace(35, 32, 32, 'b');
    write_file(user(), original);
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    RunOptions options;
    options.command = wine_command();
    options.command.insert(options.command.end(), {windows_path(windows_build() / "launcher.exe"),
                                                   windows_path(exe), line});
    const RunResult got = run_usrreset(dir, options);
    const std::string answer = g.answer;
    if (answer == "run" || answer == "quiet run") {
        EXPECT_TRUE(ended_with(got, answer == "run" ? Done : Outcome{0, ""}));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        return;
    }
    if (answer == "dry run") {
        std::size_t to_reset = 0;
        for (std::size_t at = 0; at + 110 <= original.size(); at += 110)
            to_reset += original.compare(at + 33, 2, "  ") != 0 &&
                        original.substr(at + 35, 32) != Bytes(32, '\0');
        ASSERT_GT(to_reset, 0u);
        EXPECT_TRUE(ended_with(
            got, {0, "5 records, " + std::to_string(to_reset) + " to reset, 3 bytes to drop\n\n"}));
    } else if (answer == "nothing") {
        EXPECT_TRUE(ended_with(got, {0, ""}));
    } else if (answer == "help") {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: usrreset [")) << got.out;
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_EQ(got.status, program::UnknownOption);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, crlf_text(std::string("usrreset: ") +
                                     (g.operand ? "extra operand '" : "unknown option '") + answer +
                                     "'\nTry 'usrreset /?'.\n"));
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, GluedSwitch, testing::ValuesIn(GluedCases),
                         [](const auto& param) { return std::string(param.param.what); });

} // namespace
