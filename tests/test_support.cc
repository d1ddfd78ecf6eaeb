#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Removes path and everything under it, making each directory in it
// writable first: a test may leave one read-only, and so does a copy of it.
void remove_whole(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        // Each directory is opened up before the walk goes into it.
        for (fs::recursive_directory_iterator entry(path, ec), end; !ec && entry != end;
             entry.increment(ec)) {
            std::error_code entry_ec;
            if (fs::is_directory(entry->symlink_status(entry_ec)))
                fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add,
                                entry_ec);
        }
    }
    fs::remove_all(path, ec);
}

// A message as usrreset prints it: standard output is in text mode, so on
// Windows each newline goes out as CR LF.
Bytes console_text(const Bytes& text)
{
    return windows_target() ? crlf_text(text) : text;
}

void redirect(const std::string& path, int target, int flags = 0)
{
    if (flags == 0)
        flags = O_WRONLY | O_TRUNC;
    int fd = open(path.c_str(), flags | O_CREAT, 0600);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(126);
    close(fd);
}

// Output is captured outside dir, so it never shows among the stray files,
// and apart for each run, since runs may overlap.
fs::path out_path(const fs::path& dir, pid_t pid)
{
    return dir.string() + "." + std::to_string(pid) + ".out";
}

fs::path err_path(const fs::path& dir, pid_t pid)
{
    return dir.string() + "." + std::to_string(pid) + ".err";
}

// In the child, between fork and exec.
[[noreturn]] void exec_usrreset(const fs::path& dir, const RunOptions& options,
                                std::vector<std::string> words)
{
    // Dispositions are inherited across exec: usrreset must meet the defaults.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    if (options.stdout_closed_pipe) {
        int ends[2];
        if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 1) < 0)
            _exit(126);
    } else {
        redirect(options.stdout_path.empty() ? out_path(dir, getpid()).string()
                                             : options.stdout_path,
                 1, options.stdout_flags);
    }
    redirect(options.stderr_path.empty() ? err_path(dir, getpid()).string() : options.stderr_path,
             2, options.stderr_path.empty() ? 0 : O_WRONLY | O_APPEND);
    if (options.file_size_limit != RLIM_INFINITY) {
        struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    if (options.data_limit != RLIM_INFINITY) {
        struct rlimit limit = {options.data_limit, options.data_limit};
        if (setrlimit(RLIMIT_DATA, &limit) != 0)
            _exit(126);
    }
    for (const std::string& setting : options.env) {
        if (putenv(strdup(setting.c_str())) != 0)
            _exit(126);
    }
    if (options.as_other_user && running_as_root() &&
        (setgroups(options.other_groups.size(), options.other_groups.data()) != 0 ||
         setgid(OtherGid) != 0 || setuid(OtherUid) != 0))
        _exit(126);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Why every test skips, when the tests cannot run as they were asked to.
std::string& skip_all_because()
{
    static std::string why;
    return why;
}

// The account the whole test program is to run as, or null with the reason
// in skip_all_because().
const passwd* account_to_become(const std::string& user)
{
    if (!running_as_root()) {
        skip_all_because() = "already unprivileged: the tests without this prefix are these";
        return nullptr;
    }
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr)
        skip_all_because() = "no user " + user + " to run as (useradd --create-home " + user + ")";
    return account;
}

// Copies the built program, and the programs built beside it with the same
// suffix (the Windows build's stand-ins), into a new directory that every
// user may search but only root may change: a build under a private
// directory (a clone in root's home) is out of an unprivileged user's reach.
// Returns the directory, or an empty path with the reason in
// skip_all_because().
fs::path reachable_copy(std::string& built)
{
    char name[] = "/tmp/usrreset-programs.XXXXXX";
    if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0) {
        skip_all_because() =
            std::string("cannot make a directory for the programs: ") + std::strerror(errno);
        return {};
    }
    const fs::path from = fs::path(built).parent_path();
    const std::string suffix = fs::path(built).extension().string();
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        const fs::path& path = entry.path();
        if (path != fs::path(built) && (suffix.empty() || path.extension() != suffix))
            continue;
        fs::copy_file(path, name / path.filename(), ec);
        if (ec)
            break;
    }
    if (ec) {
        skip_all_because() = "cannot copy the programs from " + from.string() + ": " + ec.message();
        fs::remove_all(name, ec);
        return {};
    }
    built = (name / fs::path(built).filename()).string();
    return name;
}

// Makes this process run as account, with its home and a Wine prefix of its
// own there: permission checks that root passes must apply.
void become(const passwd& account)
{
    const std::string home = account.pw_dir;
    if (initgroups(account.pw_name, account.pw_gid) != 0 || setgid(account.pw_gid) != 0 ||
        setuid(account.pw_uid) != 0 || setenv("HOME", home.c_str(), 1) != 0 ||
        setenv("WINEPREFIX", (home + "/.wine").c_str(), 1) != 0) {
        std::perror("cannot become the test user");
        std::exit(2);
    }
}

// Runs the tests, unless the program they run cannot be read.
int run_tests(const std::string& built)
{
    if (skip_all_because().empty() && access(built.c_str(), R_OK) != 0)
        skip_all_because() = "cannot read " + built + " as this user: " + std::strerror(errno);
    return RUN_ALL_TESTS();
}

// Runs the tests as root, or as account if given, on a copy of the programs
// that every user can reach (runs as another user need it too), and
// removes the copy after: the process that stays root waits for them.
int run_tests_on_a_copy(const passwd* account, std::string& built)
{
    const fs::path copy = reachable_copy(built);
    if (copy.empty())
        return run_tests(built);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (account != nullptr)
            become(*account);
        std::exit(run_tests(built));
    }
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::error_code ec;
    fs::remove_all(copy, ec);
    if (!waited) {
        std::perror("cannot run the tests");
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs started and not yet waited for.
int runs_in_progress = 0;

// Wine's server closes an ended process's handles, and so deletes its
// lock and finishes any deletion that waited on one of them, a moment after
// the process is gone; Windows does so before a process counts as ended.
// Once no run is in progress, this waits while the server still holds one of
// the run's files open; one it does not hold (a file a test put there, or
// one a run left for good) stays as it is.
void wait_for_windows_handles(const fs::path& dir)
{
    if (!windows_target() || runs_in_progress > 0)
        return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto pending = [&dir] {
        for (const char* name : {LockFile, NewFile, ScratchFile}) {
            std::error_code ec;
            const fs::path file = fs::canonical(dir / name, ec);
            if (!ec && held_open(file, "wineserver"))
                return true;
        }
        return false;
    };
    // The server lets go of its descriptor just before it removes the
    // file: a second look a moment later sees the removal through.
    while (std::chrono::steady_clock::now() < give_up) {
        if (!pending()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!pending())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::vector<std::string>& usrreset_command()
{
    static std::vector<std::string> command;
    return command;
}

bool windows_target()
{
    for (const std::string& word : usrreset_command()) {
        if (word.ends_with(".exe"))
            return true;
    }
    return false;
}

bool running_as_root()
{
    return geteuid() == 0;
}

bool held_open(const fs::path& path, const char* program)
{
    std::error_code ec;
    const fs::directory_iterator end;
    for (fs::directory_iterator process("/proc", ec); !ec && process != end;
         process.increment(ec)) {
        if (program != nullptr && !read_process_file(process->path() / "comm").starts_with(program))
            continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd->path(), link_ec) == path)
                return true;
        }
    }
    return false;
}

bool other_user_can_start(std::string& why)
{
    if (!running_as_root())
        return true;
    const std::string& program = usrreset_command().front();
    const pid_t pid = fork();
    if (pid == 0) {
        const bool dropped =
            setgroups(0, nullptr) == 0 && setgid(OtherGid) == 0 && setuid(OtherUid) == 0;
        _exit(dropped && access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why = "user " + std::to_string(OtherUid) + " cannot start " + program +
              " (a directory above it is not searchable by others)";
        return false;
    }
    return true;
}

testing::AssertionResult ended_with(const RunResult& got, const Outcome& want)
{
    const Bytes message = console_text(want.message);
    if (got.status == want.status && got.out == message && got.err.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "ended with status " << got.status << ", output \"" << got.out << "\", errors \""
           << got.err << "\"; want status " << want.status << ", output \"" << message << "\"";
}

pid_t start_usrreset(const fs::path& dir, const RunOptions& options)
{
    std::vector<std::string> words = options.prefix;
    const std::vector<std::string>& command =
        options.command.empty() ? usrreset_command() : options.command;
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), options.args.begin(), options.args.end());
    pid_t pid = fork();
    if (pid == 0)
        exec_usrreset(dir, options, words);
    if (pid < 0)
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    else
        ++runs_in_progress;
    return pid;
}

RunResult wait_usrreset(pid_t pid, const fs::path& dir, const RunOptions& options)
{
    int wstatus = 0;
    while (pid > 0 && waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
            return {-1, "", ""};
        }
    }
    if (pid < 0)
        return {-1, "", ""};
    --runs_in_progress;
    wait_for_windows_handles(dir);
    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const bool captured = options.stdout_path.empty() && !options.stdout_closed_pipe;
    result.out = captured ? read_file(out_path(dir, pid)) : Bytes();
    result.err = options.stderr_path.empty() ? read_file(err_path(dir, pid)) : Bytes();
    fs::remove(out_path(dir, pid));
    fs::remove(err_path(dir, pid));
    return result;
}

bool wine_failed(const RunResult& r, const Bytes& errors)
{
    if (!windows_target())
        return false;
    // glibc's loader, asserting in dl-fini.c as Wine's process exits: the
    // program's work is over, and the status is the loader's.
    if (r.status == 127 && errors.find("Inconsistency detected by ld.so:") != Bytes::npos)
        return true;
    // Wine's command interpreter saying it could not start the program, or
    // find it (status 9009, of which the low byte is left).
    if (r.out.find("ShellExecuteEx failed") != Bytes::npos ||
        (r.status == 9009 % 256 && errors.starts_with("Can't recognize '")))
        return true;
    // Status 1 with no word at all is Wine's failure to start the program,
    // seen under load (a run that should have refused its arguments with 11
    // ended so): the program never ends with 1 without its message, and one
    // it cannot write ends with 6. Any other silent status is the
    // program's answer, to be checked as it is.
    if (r.status == 1 && r.out.empty() && errors.empty())
        return true;
    // Wine or its server saying it could not go on. An exception it reports
    // is the program's own fault, not Wine's.
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if ((line.starts_with("wine: ") || line.starts_with("wine client error:") ||
             line.starts_with("wineserver: ")) &&
            !line.starts_with("wine: Unhandled"))
            return true;
    }
    return false;
}

void say_made_again(const RunResult& first, const Bytes& errors)
{
    // At most this much of each, so that a long complaint does not bury the test's own words.
    const auto cut = [](const Bytes& text) {
        return text.size() <= 300 ? text : text.substr(0, 300) + "...";
    };
    const std::string said = "Wine failed the run (status " + std::to_string(first.status) +
                             ", output \"" + cut(first.out) + "\", errors \"" + cut(errors) +
                             "\"): made once more from the files as they were";
    testing::Test::RecordProperty("made_again", said);
    std::fprintf(stderr, "note: %s\n", said.c_str());
}

namespace {

// Copies the files in from, with their modes, owners, times and
// attributes, into to (made if missing).
bool copy_files(const fs::path& from, const fs::path& to)
{
    const std::string command =
        "cp -a --reflink=auto -- '" + from.string() + "/.' '" + to.string() + "'";
    return std::system(command.c_str()) == 0;
}

// Puts dir's files back as copy holds them: false where that cannot be done,
// or must not be: a file that a Windows program holds (a test's holder)
// would be replaced by one it does not hold, and the run made again would
// no longer meet the holder it was to meet.
bool put_back(const fs::path& dir, const fs::path& copy)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        std::error_code path_ec;
        if (held_open(fs::canonical(entry.path(), path_ec), "wineserver"))
            return false;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (fs::remove_all(entry.path(), ec) == static_cast<std::uintmax_t>(-1))
            return false;
    }
    return !ec && copy_files(copy, dir);
}

} // namespace

RunResult run_usrreset(const fs::path& dir, const RunOptions& options)
{
    const bool captured = options.stdout_path.empty() && !options.stdout_closed_pipe &&
                          options.stderr_path.empty() && options.prefix.empty();
    if (!captured || !windows_target())
        return wait_usrreset(start_usrreset(dir, options), dir, options);
    // The files as they were, so that a run Wine failed can be made again
    // from where the first one started.
    const fs::path before = dir.string() + ".before";
    remove_whole(before);
    const bool kept = copy_files(dir, before);
    RunResult r = wait_usrreset(start_usrreset(dir, options), dir, options);
    // Where Wine never started the program, nothing needs putting back.
    if (kept && wine_failed(r, r.err) &&
        (snapshot(dir) == snapshot(before) || put_back(dir, before))) {
        say_made_again(r, r.err);
        r = wait_usrreset(start_usrreset(dir, options), dir, options);
    }
    remove_whole(before);
    return r;
}

bool every_tool_required()
{
    const char* required = std::getenv("USRRESET_REQUIRE_ALL");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

bool have_strace()
{
    const bool have = std::system("strace -V >/dev/null 2>&1") == 0;
    if (!have && every_tool_required())
        ADD_FAILURE() << "strace is missing where every tool was installed";
    return have;
}

namespace {

// The one child of a process, once it has one.
pid_t child_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

} // namespace

bool start_held(const fs::path& dir, const Hold& hold, HeldRun& held, std::string& why,
                RunOptions options)
{
    if (!have_strace()) {
        why = "strace is not installed (apt-get install strace)";
        return false;
    }
    // strace says when the run has stopped, as a line of its trace: one of
    // its own for each held run, which a test may hold two of at once.
    static int holds = 0;
    const fs::path trace = dir.string() + ".hold" + std::to_string(++holds);
    const std::string call = hold.call;
    std::vector<std::string> strace = {
        "strace",
        "-q",
        "-o",
        trace.string(),
        "-e",
        "trace=" + call,
        "-e",
        "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(hold.nth) +
            (hold.fault != nullptr ? std::string(":") + hold.fault : "")};
    if (hold.also != nullptr) {
        // Only a call traced can be made to fail.
        const std::string also = hold.also;
        strace[5] += "," + also.substr(0, also.find(':'));
        strace.insert(strace.end(), {"-e", "inject=" + also});
    }
    // Its descriptors, by the whole path: the name alone, where it is there
    // already, strace would say it resolved on standard error.
    if (hold.also_on != nullptr)
        strace.insert(strace.end(), {"-P", (dir / hold.also_on).string()});
    // The name as the run gives it, and the whole path, which is how
    // strace names a descriptor open on it.
    if (hold.path != nullptr)
        strace.insert(strace.end(), {"-P", hold.path, "-P", (dir / hold.path).string()});
    options.prefix.insert(options.prefix.begin(), strace.begin(), strace.end());
    held.strace = start_usrreset(dir, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        siginfo_t info{};
        if (waitid(P_PID, held.strace, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == held.strace) {
            (void)wait_usrreset(held.strace, dir, options); // ended too soon to matter how
            fs::remove(trace);
            why = "the run ended before its " + call +
                  (hold.path != nullptr ? std::string(" on ") + hold.path : "");
            return false;
        }
        // Only now: the first child strace has may be one of its own.
        if (read_file(trace).find("--- stopped by SIGSTOP") != Bytes::npos) {
            held.run = child_of(held.strace);
            held.trace = trace;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(trace);
    why = "the run was not held within a minute";
    return false;
}

RunResult resume(const HeldRun& held, const fs::path& dir, const RunOptions& options, Bytes* calls)
{
    // strace prints the stop before it settles the run in it, and a SIGCONT
    // in between is lost: repeat it until the run ends. It changes nothing
    // for a run that is going on.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        kill(held.run, SIGCONT);
        siginfo_t info{};
        if (waitid(P_PID, held.strace, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == held.strace || std::chrono::steady_clock::now() > give_up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const RunResult r = wait_usrreset(held.strace, dir, options);
    if (!held.trace.empty()) {
        if (calls != nullptr)
            *calls = read_file(held.trace);
        std::error_code ignored;
        fs::remove(held.trace, ignored); // strace's, kept for the caller alone
    }
    return r;
}

void settle(const fs::path& path)
{
    // Past the two ticks of the file clock (20 ms) that a run allows for.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st;
    timespec now{};
    while (stat(path.c_str(), &st) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0 &&
           (now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) <
               100000000LL &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Bytes crlf_text(const Bytes& text)
{
    Bytes out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::map<std::string, Bytes> snapshot(const fs::path& dir)
{
    std::map<std::string, Bytes> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const fs::path& path = entry.path();
        files[fs::relative(path, dir).string()] = entry.is_symlink()
                                                      ? "-> " + fs::read_symlink(path).string()
                                                  : entry.is_regular_file() ? read_file(path)
                                                  : entry.is_directory()    ? "(directory)"
                                                                            : "(not a file)";
    }
    return files;
}

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes read_process_file(const fs::path& path)
{
    try {
        return read_file(path);
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

Bytes sample_user_file(std::size_t records, std::size_t fragment)
{
    const Bytes marks[] = {"  ", " A", "A ", Bytes(2, '\0'), "\r\n", "\xff\xff"};
    Bytes bytes;
    for (std::size_t r = 0; r < records; ++r) {
        // 7 is prime to 256, so any 256 bytes in a row hold every value.
        for (std::size_t i = 0; i < 110; ++i)
            bytes.push_back(static_cast<char>((r * 110 + i) * 7 % 256));
        bytes.replace(r * 110 + 33, 2, marks[r % std::size(marks)]);
    }
    for (std::size_t i = 0; i < fragment; ++i)
        bytes.push_back(static_cast<char>(0x1A + i));
    return bytes;
}

testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at;
}

testing::AssertionResult no_stray_files(const fs::path& dir)
{
    std::string strays;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != UserFile && name != BackupFile)
            strays += " " + name;
    }
    if (strays.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << dir << " also holds" << strays;
}

void ScratchDirTest::SetUp()
{
    if (!skip_all_because().empty())
        GTEST_SKIP() << skip_all_because();
    Bytes pattern = (fs::temp_directory_path() / "usrreset-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ScratchDirTest::TearDown()
{
    if (mounted_)
        umount2(dir.c_str(), MNT_DETACH);
    if (!image_.empty())
        fs::remove(image_);
    if (dir.empty())
        return;
    // What a test makes outside dir is named for it (a copy, a trace, a
    // run's output): dir's name, a dot and more.
    std::vector<fs::path> made = {dir};
    const std::string beside = dir.filename().string() + ".";
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(beside))
            made.push_back(entry.path());
    }
    if (HasFailure()) {
        std::string kept;
        for (const fs::path& path : made)
            kept += " " + path.string();
        std::fprintf(stderr, "note: the failed test's files are kept:%s\n", kept.c_str());
        return;
    }
    for (const fs::path& path : made)
        remove_whole(path);
}

bool ScratchDirTest::mount_small_tmpfs(const char* size, std::string& why)
{
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = std::string("cannot mount a small tmpfs here (needs root): ") + std::strerror(errno);
        return false;
    }
    mounted_ = true;
    return true;
}

bool ScratchDirTest::mount_ramfs(std::string& why)
{
    if (mount("ramfs", dir.c_str(), "ramfs", 0, "mode=0700") != 0) {
        why = std::string("cannot mount a ramfs here (needs root): ") + std::strerror(errno);
        return false;
    }
    mounted_ = true;
    return true;
}

bool ScratchDirTest::mount_image(const std::string& type, std::string& why)
{
    if (!running_as_root()) {
        why = "mounting a " + type + " image needs root";
        return false;
    }
    const std::string mkfs = type == "ext4_whole_seconds" ? "mkfs.ext4 -q -I 128"
                             : type == "vfat"             ? "mkfs.vfat"
                             : type == "xfs"              ? "mkfs.xfs -q"
                                                          : "mkfs." + type + " -q";
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        why = tool + " is not installed";
        if (every_tool_required())
            ADD_FAILURE() << why << ", where every tool was installed";
        return false;
    }
    image_ = dir.string() + ".img";
    const std::string img = "'" + image_.string() + "'";
    const std::string at = "'" + dir.string() + "'";
    // btrfs and xfs have a least size larger than the others need.
    const std::string size = type == "btrfs" || type == "xfs" ? "320M" : "64M";
    const std::string make = "truncate -s " + size + " " + img + " && " + mkfs + " " + img +
                             " >/dev/null 2>&1 && mount -o loop " + img + " " + at +
                             " >/dev/null 2>&1";
    // A loop device or FUSE mount can be refused for a moment while many
    // tests make theirs: try again before calling it impossible.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (std::system(make.c_str()) == 0) {
            mounted_ = true;
            fs::remove(dir / "lost+found"); // ext4's own, which would show among the run's files
            return true;
        }
        // The same file system through FUSE, where the kernel has none.
        if (type == "vfat" &&
            std::system(("fusefat -o rw+ " + img + " " + at + " >/dev/null 2>&1").c_str()) == 0) {
            mounted_ = true;
            return true;
        }
    }
    why = "cannot make and mount a " + type + " image here";
    if (every_tool_required())
        ADD_FAILURE() << why << ", where every tool was installed";
    return false;
}

void ScratchDirTest::give_to_other_user() const
{
    if (!running_as_root())
        return;
    ASSERT_EQ(lchown(dir.c_str(), OtherUid, OtherGid), 0);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        ASSERT_EQ(lchown(entry.path().c_str(), OtherUid, OtherGid), 0) << entry.path();
}

namespace {

// Debian gives an ordinary user no sbin directory on PATH, and that is where
// the tools that make and check file systems are (mkfs.fat, fsck.fat,
// mkfs.xfs): the tests look there too, after the user's own directories.
void look_in_system_directories()
{
    const char* given = std::getenv("PATH");
    std::string path = given != nullptr ? given : "/usr/bin:/bin";
    for (const char* system : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        if ((":" + path + ":").find(std::string(":") + system + ":") == std::string::npos)
            path += std::string(path.empty() ? "" : ":") + system;
    }
    if (setenv("PATH", path.c_str(), 1) != 0) {
        std::perror("cannot set PATH");
        std::exit(2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    look_in_system_directories();
    testing::InitGoogleTest(&argc, argv);
    // What is left after gtest's own flags is the command that runs usrreset,
    // such as wine and a Windows build, after --as-user=NAME if given.
    const std::string as_user = "--as-user=";
    const passwd* account = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (usrreset_command().empty() && word.starts_with(as_user))
            account = account_to_become(word.substr(as_user.size()));
        else
            usrreset_command().push_back(word);
    }
    if (usrreset_command().empty())
        usrreset_command().push_back(USRRESET_BINARY);
    // It runs from a scratch directory, so a relative path must be made whole.
    std::string& program = usrreset_command().front();
    if (program.find('/') != std::string::npos)
        program = fs::absolute(program).string();
    std::string& built = usrreset_command().back();
    built = fs::absolute(built).string();
    if (!running_as_root() || !skip_all_because().empty())
        return run_tests(built);
    return run_tests_on_a_copy(account, built);
}
