/*
 * Runs a command in a forked child with its output captured in files, and supplies the sample
 * data, expected results and comparisons that tests judge it by. The command is a list of words
 * shared by the whole program, which main fills before the tests start, because both the runs and
 * the choice of line endings read it. A fixture makes a scratch directory before each test and
 * removes it afterwards, and a run uses that directory as its working directory.
 */
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string>& usrreset_command()
{
    static std::vector<std::string> command;
    return command;
}

bool windows_target()
{
    for (const std::string& word : usrreset_command()) {
        // Every word is checked, since in "wine build.exe" the program comes second. The length
        // test also keeps size() - 4 from wrapping on short words. The match is case-sensitive.
        if (word.size() > 4 && word.compare(word.size() - 4, 4, ".exe") == 0)
            return true;
    }
    return false;
}

Bytes console_text(const Bytes& text)
{
    if (!windows_target())
        return text;
    Bytes out;
    // "a\n" becomes "a\r\n". A CR already present is not noticed, so "\r\n" becomes "\r\r\n".
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

namespace {

// Called only in the forked child. It leaves through _exit so that the parent's exit handlers and
// copied stdio buffers do not run twice.
void redirect(const std::string& path, int target)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(126);
    close(fd);
}

} // namespace

RunResult run_usrreset(const fs::path& dir, const RunOptions& options)
{
    // Output is captured outside dir, so it never shows among the stray files.
    const fs::path out_path = dir.string() + ".out";
    const fs::path err_path = dir.string() + ".err";
    std::vector<std::string> words = options.prefix;
    const std::vector<std::string>& command =
        options.command.empty() ? usrreset_command() : options.command;
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until execvp.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return {-1, "", ""};
    }
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // This follows chdir, so a relative stdout_path lands inside dir.
        redirect(options.stdout_path.empty() ? out_path.string() : options.stdout_path, 1);
        redirect(err_path.string(), 2);
        // Both the limit and the ignored signal survive execvp. The limit covers the captured
        // output files too.
        if (options.file_size_limit != RLIM_INFINITY) {
            // A write past the limit then fails with EFBIG instead of killing.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {options.file_size_limit, options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        for (const std::string& setting : options.env) {
            if (putenv(strdup(setting.c_str())) != 0)
                _exit(126);
        }
        for (const std::string& setting : options.env) {
            if (putenv(strdup(setting.c_str())) != 0)
                _exit(126);
        }
        // Returns only on failure, hence 127; setup failures above give 126.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return {-1, "", ""};
        }
    }
    RunResult result;
    // An exit with 3 gives 3; death by signal 9 gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = options.stdout_path.empty() ? read_file(out_path) : Bytes();
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

Bytes read_file(const fs::path& path)
{
    // A file that cannot be opened reads as empty, with no error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed assertion returns from this function only; the caller carries on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

Bytes sample_user_file(std::size_t records, std::size_t fragment)
{
    const Bytes marks[] = {"  ", " A", "A ", Bytes(2, '\0'), "\r\n"};
    Bytes bytes;
    for (std::size_t r = 0; r < records; ++r) {
        // As 7 and 251 share no factor, the values repeat only after 251 bytes, so neighbouring
        // records differ: record 0 starts with 0, record 1 with 770 % 251 = 17.
        for (std::size_t i = 0; i < 110; ++i)
            bytes.push_back(static_cast<char>((r * 110 + i) * 7 % 251));
        bytes.replace(r * 110 + 33, 2, marks[r % 5]);
    }
    for (std::size_t i = 0; i < fragment; ++i)
        bytes.push_back(static_cast<char>(0x1A + i));
    return bytes;
}

Bytes expected_after_reset(const Bytes& user_file)
{
    // Integer division drops a partial record: 250 bytes give 2 * 110 = 220.
    Bytes out = user_file.substr(0, user_file.size() / 110 * 110);
    for (std::size_t at = 0; at < out.size(); at += 110) {
        if (out[at + 33] != ' ' || out[at + 34] != ' ')
            out.replace(at + 35, 32, Bytes(32, '\0'));
    }
    return out;
}

testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return testing::AssertionSuccess();
    // If one is a prefix of the other, the shorter length is reported: "ab" against "abc" gives 2.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at;
}

std::vector<std::string> stray_files(const fs::path& dir)
{
    std::vector<std::string> names;
    // Subdirectories are listed but not entered, and the order of names is unspecified.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != UserFile && name != BackupFile)
            names.push_back(name);
    }
    return names;
}

void ScratchDirTest::SetUp()
{
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    Bytes pattern = (fs::temp_directory_path() / "usrreset-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ScratchDirTest::TearDown()
{
    // With an error code, a failed cleanup neither throws nor fails the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // What is left after gtest's own flags is the command that runs usrreset,
    // such as wine and a Windows build.
    for (int i = 1; i < argc; ++i)
        usrreset_command().push_back(argv[i]);
    if (usrreset_command().empty())
        usrreset_command().push_back(USRRESET_BINARY);
    // It runs from a scratch directory, so a relative path must be made whole.
    std::string& program = usrreset_command().front();
    // A bare name is left alone for execvp to find on PATH.
    if (program.find('/') != std::string::npos)
        program = fs::absolute(program).string();
    return RUN_ALL_TESTS();
}
