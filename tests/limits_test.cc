// Running out: a file size limit, a full disk and too little memory lose
// nothing.
#include "run_fixtures.h"

namespace {

// A COPY that stops half way, from a file size limit or a full disk.
class FailingCopy : public ResetRun, public testing::WithParamInterface<bool> {};

TEST_P(FailingCopy, KeepsTheEarlierBackup)
{
    const bool full_disk = GetParam();
    if (!windows_target())
        GTEST_SKIP() << "on POSIX the backup is the user file, linked: the other tests cover it";
    std::string why;
    if (full_disk && !mount_small_tmpfs("1m", why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(full_disk ? 5000 : 40);
    const Bytes earlier = sample_user_file(3, 1);
    write_file(user(), original);
    write_file(backup(), earlier);
    fs::permissions(backup(), fs::perms(0444));

    RunOptions options;
    if (!full_disk)
        options.file_size_limit = 1000;
    // Nothing of what the interpreter says about it ("Disk full.") may show.
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

std::string copy_name(const testing::TestParamInfo<bool>& info)
{
    return info.param ? "FullDisk" : "FileSizeLimit";
}

// Only root may mount the small tmpfs.
INSTANTIATE_TEST_SUITE_P(Copies, FailingCopy, testing::Values(false), copy_name);
INSTANTIATE_TEST_SUITE_P(RootCopies, FailingCopy, testing::Values(true), copy_name);

// A file size limit makes every write past it fail, and with the default
// disposition of SIGXFSZ it would kill the run instead.
class FileSizeLimit : public ResetRun, public testing::WithParamInterface<bool> {};

TEST_P(FileSizeLimit, FailedWritesLoseNothing)
{
    if (windows_target())
        GTEST_SKIP()
            << "the limit would bind Wine's own processes too; the full-disk test covers it";
    const bool with_user_file = GetParam();
    const Bytes original = sample_user_file(40, 9);
    const Bytes earlier = sample_user_file(3);
    if (with_user_file)
        write_file(user(), original);
    write_file(backup(), with_user_file ? earlier : original);

    RunOptions options;
    options.file_size_limit = 1000;
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteFailed));
    EXPECT_EQ(fs::exists(user()), with_user_file);
    if (with_user_file) {
        EXPECT_TRUE(same_bytes(read_file(user()), original));
    }
    // A backup is put in place only with a new user file to go with it.
    EXPECT_TRUE(same_bytes(read_file(backup()), with_user_file ? earlier : original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Runs, FileSizeLimit, testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "WithUserFile" : "FromEarlierBackup");
});

// A file system with room for the user file but not for the new one beside it.
TEST_F(ResetRun, FullDiskLeavesTheUserFileAndTheEarlierBackup)
{
    std::string why;
    if (!mount_small_tmpfs("1m", why))
        GTEST_SKIP() << why;
    // Room for the files the run writes beside the user file but the last:
    // on POSIX the backup takes no room, on Windows it is a copy.
    const Bytes original = sample_user_file(windows_target() ? 3636 : 5500);
    const Bytes earlier = sample_user_file(3, 1);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_usrreset(dir), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

// Too little memory for the buffers ends in a message, never in a signal.
TEST_F(PosixRun, LittleMemoryEndsInAMessage)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more memory than these limits allow";
#endif
    const Bytes original = sample_user_file(3);
    // Less than the 1 MiB buffer, and room enough for it.
    for (const auto& [limit, want] :
         {std::pair{rlim_t(1) << 20, ReadFailed}, std::pair{rlim_t(1) << 23, Done}}) {
        SCOPED_TRACE(limit);
        write_file(user(), original);
        fs::remove(backup());
        RunOptions options;
        options.data_limit = limit;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), want));
        EXPECT_TRUE(same_bytes(read_file(user()),
                               want.status == 0 ? expected_after_reset(original) : original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

} // namespace
