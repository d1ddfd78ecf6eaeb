// The real binary, run in a scratch directory, on real files and real faults.
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const Bytes Done = "Done...\n\n";
const Bytes NotFound = "File not found Error!\n\n";

class ResetRun : public ScratchDirTest
{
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
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0640));

    RunOptions options;
    options.args = {"-h", "--help", "x"};
    const RunResult r = run(options);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Done);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(fs::file_size(user()), 12u * 110);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0640));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, EmptyUserFileStaysEmpty)
{
    write_file(user(), "");
    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Done);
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
    EXPECT_EQ(r.out, NotFound);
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
    EXPECT_EQ(r.out, Done);
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, LeavesAReadOnlyUserFileExactlyAsItWas)
{
    const Bytes original = sample_user_file(4);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0444));

    const RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, NotFound);
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0444));
    EXPECT_TRUE(stray_files(dir).empty());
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
    EXPECT_EQ(r.out, "Backup Error!\n\n");
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(fs::is_directory(backup()));
    EXPECT_TRUE(stray_files(dir).empty());
}

// A file size limit makes every write past it fail with EFBIG.
TEST_F(ResetRun, FailedWritesLoseNothing)
{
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
        EXPECT_EQ(r.out, c.message);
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
    EXPECT_EQ(r.out, "Write Error!\n\n");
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
    EXPECT_EQ(r.out, "Read Error!\n\n");
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ResetRun, RefusesAUserFileThatIsNotARegularFile)
{
    const fs::path outside = dir.string() + ".fifo";
    ASSERT_EQ(mkfifo(outside.c_str(), 0600), 0);
    struct Case {
        const char* what;
        void (*make)(const fs::path& user, const fs::path& outside);
    };
    const Case cases[] = {
        {"directory", [](const fs::path& u, const fs::path&) { fs::create_directory(u); }},
        {"FIFO", [](const fs::path& u, const fs::path&) { ASSERT_EQ(mkfifo(u.c_str(), 0600), 0); }},
        {"link to a FIFO", [](const fs::path& u, const fs::path& o) { fs::create_symlink(o, u); }},
        {"link to a device",
         [](const fs::path& u, const fs::path&) { fs::create_symlink("/dev/zero", u); }},
        {"dangling link",
         [](const fs::path& u, const fs::path&) { fs::create_symlink("nowhere", u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        c.make(user(), outside);
        const fs::file_type type = fs::symlink_status(user()).type();

        const RunResult r = run();
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, "Not a regular file Error!\n\n");
        EXPECT_EQ(fs::symlink_status(user()).type(), type);
        EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
        EXPECT_TRUE(stray_files(dir).empty());
    }
    fs::remove(outside);
}

TEST_F(ResetRun, NeverWritesThroughALink)
{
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
