// The real binary, run in a scratch directory, on real files and real faults.
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const Bytes Done = "Done...\n\n";
const Bytes NotFound = "File not found Error!\n\n";

#define SKIP_ON_WINDOWS(why)                                                                       \
    if (windows_target())                                                                          \
    GTEST_SKIP() << "not on Windows: " << why

class ResetRun : public ScratchDirTest {
  protected:
    // usrreset never writes to standard error, whatever happens.
    RunResult run(const RunOptions& options = {})
    {
        RunResult result = run_usrreset(dir, options);
        EXPECT_EQ(result.err, "");
        return result;
    }

    fs::path user() const
    {
        return dir / UserFile;
    }
    fs::path backup() const
    {
        return dir / BackupFile;
    }
};

TEST_F(ResetRun, RewritesEveryWholeRecordAndKeepsAnExactBackup)
{
    const Bytes original = sample_user_file(12, 50);
    // Bytes that a text-mode stream would translate or stop at must pass.
    ASSERT_NE(original.find("\r\n"), Bytes::npos);
    ASSERT_NE(original.find('\x1a'), Bytes::npos);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0640));

    RunOptions options;
    options.args = {"-h", "--help", "x"};
    const RunResult r = run(options);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_text(Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(fs::file_size(user()), 12u * 110);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    if (!windows_target()) { // Windows has no permission bits to keep
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0640));
    }
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, EmptyUserFileStaysEmpty)
{
    write_file(user(), "");
    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_text(Done));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_EQ(fs::file_size(backup()), 0u);
}

TEST_F(ResetRun, SecondRunKeepsWhatTheFirstWrote)
{
    write_file(user(), sample_user_file(10, 3));
    ASSERT_EQ(run().status, 0);
    const Bytes first = read_file(user());

    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(user()), first));
    EXPECT_TRUE(same_bytes(read_file(backup()), first));
}

TEST_F(ResetRun, WithNeitherFileLeavesAnEmptyUserFile)
{
    const RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, console_text(NotFound));
    ASSERT_TRUE(fs::is_regular_file(user()));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ResetRun, RebuildsAMissingUserFileFromAnEarlierBackup)
{
    const Bytes earlier = sample_user_file(7, 20);
    write_file(backup(), earlier);

    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_text(Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, LeavesAReadOnlyUserFileExactlyAsItWas)
{
    const Bytes original = sample_user_file(4);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0444));

    // Twice: the backup of a read-only file must not stop the next backup.
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        const RunResult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, console_text(NotFound));
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0444));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(stray_files(dir).empty());
    }
}

TEST_F(ResetRun, RemovesWhatAnInterruptedRunLeftBehind)
{
    const Bytes original = sample_user_file(5);
    write_file(user(), original);
    write_file(dir / "BRINDLEX.NEW", "half a new user file");
    write_file(dir / "BRINDLEX.TMP", "half a backup");

    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, BackupThatCannotBeMadeStopsTheRun)
{
    const Bytes original = sample_user_file(6);
    write_file(user(), original);
    fs::create_directory(backup());
    write_file(backup() / "keep", "x");

    const RunResult r = run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, console_text("Backup Error!\n\n"));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(fs::is_directory(backup()));
    EXPECT_TRUE(stray_files(dir).empty());
}

// A file size limit makes every write past it fail with EFBIG.
TEST_F(ResetRun, FailedWritesLoseNothing)
{
    SKIP_ON_WINDOWS("the limit would bind Wine's own processes too; the full-disk test covers it");
    struct Case {
        bool user_file;
        int status;
        Bytes message;
    };
    for (const Case& c : {Case{true, 2, "Backup Error!\n\n"}, Case{false, 4, "Write Error!\n\n"}}) {
        SCOPED_TRACE(c.user_file ? "with a user file" : "from an earlier backup");
        fs::remove_all(dir);
        fs::create_directory(dir);
        const Bytes original = sample_user_file(40, 9);
        const Bytes earlier = sample_user_file(3);
        if (c.user_file)
            write_file(user(), original);
        write_file(backup(), c.user_file ? earlier : original);

        RunOptions options;
        options.file_size_limit = 1000;
        const RunResult r = run(options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, console_text(c.message));
        EXPECT_EQ(fs::exists(user()), c.user_file);
        if (c.user_file) {
            EXPECT_TRUE(same_bytes(read_file(user()), original));
        }
        EXPECT_TRUE(same_bytes(read_file(backup()), c.user_file ? earlier : original));
        EXPECT_TRUE(stray_files(dir).empty());
    }
}

// A file system with room for the backup but not for the new user file.
TEST_F(ResetRun, FullDiskAfterTheBackupLeavesTheUserFileAsItWas)
{
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    const Bytes original = sample_user_file(3636); // 399,960 bytes: room for two copies, not three
    write_file(user(), original);

    const RunResult r = run();
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, console_text("Write Error!\n\n"));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(stray_files(dir).empty());
    umount(dir.c_str());
}

TEST_F(ResetRun, ReadErrorIsAFailureNotAnEnd)
{
    // Reading a process's memory at offset 0 fails with EIO: a real read error
    // from what looks like a regular file.
    if (!fs::exists("/proc/self/mem"))
        GTEST_SKIP() << "needs /proc/self/mem";
    fs::create_symlink("/proc/self/mem", backup());

    const RunResult r = run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console_text("Read Error!\n\n"));
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, RefusesAUserFileThatIsNotARegularFile)
{
    const fs::path outside = dir.string() + ".fifo";
    ASSERT_EQ(mkfifo(outside.c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool posix_only; // Wine shows FIFOs, devices and links as plain files
        void (*make)(const fs::path& user, const fs::path& outside);
    };
    const Case cases[] = {
        {"directory", false, [](const fs::path& u, const fs::path&) { fs::create_directory(u); }},
        {"FIFO", true, [](const fs::path& u, const fs::path&) { mkfifo(u.c_str(), 0600); }},
        {"link to a FIFO", true,
         [](const fs::path& u, const fs::path& o) { fs::create_symlink(o, u); }},
        {"link to a device", true,
         [](const fs::path& u, const fs::path&) { fs::create_symlink("/dev/zero", u); }},
        {"dangling link", true,
         [](const fs::path& u, const fs::path&) { fs::create_symlink("nowhere", u); }},
    };
    for (const Case& c : cases) {
        if (c.posix_only && windows_target())
            continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        c.make(user(), outside);
        const fs::file_type type = fs::symlink_status(user()).type();

        const RunResult r = run();
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, console_text("Not a regular file Error!\n\n"));
        EXPECT_EQ(fs::symlink_status(user()).type(), type);
        EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
        EXPECT_TRUE(stray_files(dir).empty());
    }
    fs::remove(outside);
}

TEST_F(ResetRun, NeverWritesThroughALink)
{
    SKIP_ON_WINDOWS("Wine follows symbolic links as if they were the files they name");
    const fs::path victim = dir.string() + ".victim";
    const fs::path linked_user = dir.string() + ".user";
    const Bytes original = sample_user_file(8, 1);
    write_file(victim, "must not change");
    write_file(linked_user, original);
    fs::create_symlink(linked_user, user());
    for (const char* name : {BackupFile, "BRINDLEX.NEW", "BRINDLEX.TMP"})
        fs::create_symlink(victim, dir / name);

    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(victim), "must not change"));
    EXPECT_TRUE(same_bytes(read_file(linked_user), original));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user())));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup())));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(stray_files(dir).empty());
    fs::remove(victim);
    fs::remove(linked_user);
}

TEST_F(ResetRun, UnwritableMessageIsReported)
{
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    RunOptions options;
    options.stdout_path = "/dev/full";
    const RunResult r = run(options);
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
}

} // namespace

namespace {

// The backup must come from the interpreter that COMSPEC names: with one that
// does nothing, no backup is made and the run must notice.
TEST_F(ResetRun, BackupComesFromTheCommandInterpreter)
{
    if (!windows_target())
        GTEST_SKIP() << "only Windows makes its backup through the command interpreter";
    const auto windows_path = [](const fs::path& path) {
        std::string name = "Z:" + path.string();
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    };
    // Wine takes COMSPEC from its registry, not from the Unix environment, so
    // it is set by a command interpreter that then starts usrreset.
    RunOptions options;
    for (const std::string& word : usrreset_command()) {
        if (!word.ends_with(".exe")) {
            options.command.push_back(word);
            continue;
        }
        const fs::path nothing = fs::path(word).parent_path() / "null_interpreter.exe";
        options.command.insert(
            options.command.end(),
            {"cmd", "/c", "set COMSPEC=" + windows_path(nothing) + "&& " + windows_path(word)});
    }
    const Bytes original = sample_user_file(5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);

    const RunResult r = run(options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, console_text("Backup Error!\n\n"));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(stray_files(dir).empty());

    // And with the real interpreter, started the same way, the backup is made.
    options.command.back() = "set COMSPEC=C:\\windows\\system32\\cmd.exe&& " +
                             options.command.back().substr(options.command.back().find("&& ") + 3);
    const RunResult real = run(options);
    EXPECT_EQ(real.status, 0);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

} // namespace
