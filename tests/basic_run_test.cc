// The real binary's runs on ordinary files, run in a scratch directory:
// what it writes over the user file and keeps as the backup, with either
// file missing, read-only or empty, run after run, and on Windows the
// backup that its command interpreter makes.
#include "run_fixtures.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

TEST_F(ResetRun, RewritesEveryWholeRecordAndKeepsAnExactBackup)
{
    const Bytes original = sample_user_file(12, 50);
    // Bytes that a text-mode stream would translate or stop at must pass.
    for (char c : {'\r', '\n', '\x1a', '\xff'})
        ASSERT_NE(original.find(c), Bytes::npos);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0640));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_EQ(fs::file_size(user()), 12u * 110);
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    if (!windows_target()) { // Windows has no permission bits to keep
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0640));
    }
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, EmptyUserFileStaysEmpty)
{
    write_file(user(), "");
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_EQ(fs::file_size(backup()), 0u);
}

TEST_F(ResetRun, SecondRunKeepsWhatTheFirstWrote)
{
    write_file(user(), sample_user_file(10, 3));
    ASSERT_TRUE(ended_with(run_usrreset(dir), Done));
    const Bytes first = read_file(user());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), first));
    EXPECT_TRUE(same_bytes(read_file(backup()), first));
}

TEST_F(ResetRun, WithNeitherFileLeavesAnEmptyUserFile)
{
    EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
    ASSERT_TRUE(fs::is_regular_file(user()));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_FALSE(fs::exists(backup()));
    if (!windows_target()) { // any application may open it, as any new file
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0666 & ~mask));
    }
}

TEST_F(ResetRun, RebuildsAMissingUserFileFromAnEarlierBackup)
{
    const Bytes earlier = sample_user_file(7, 20);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, LeavesAReadOnlyUserFileExactlyAsItWas)
{
    const Bytes original = sample_user_file(4);
    write_file(user(), original);
    fs::permissions(user(), fs::perms(0444));

    // Twice: the backup of a read-only file must not stop the next backup.
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        EXPECT_EQ(fs::status(user()).permissions(), fs::perms(0444));
        EXPECT_EQ(fs::hard_link_count(user()), 1u) << "linked to its backup";
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
    if (windows_target()) { // COPY carries the attribute over; the run clears it
        EXPECT_NE(fs::status(backup()).permissions() & fs::perms::owner_write, fs::perms::none);
    }

    // Nothing of the read-only time may stand in the way once it is writable.
    fs::permissions(user(), fs::perms(0644));
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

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
    const auto started_by = [&](const std::string& interpreter) {
        RunOptions options;
        for (const std::string& word : usrreset_command()) {
            if (!word.ends_with(".exe"))
                options.command.push_back(word);
            else
                options.command.insert(
                    options.command.end(),
                    {"cmd", "/c", "set COMSPEC=" + interpreter + "&& " + windows_path(word)});
        }
        return options;
    };
    const fs::path exe = fs::path(usrreset_command().back());
    const Bytes original = sample_user_file(5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(
        run_usrreset(dir, started_by(windows_path(exe.parent_path() / "null_interpreter.exe"))),
        BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));

    // And with the real interpreter, started the same way, the backup is made.
    EXPECT_TRUE(ended_with(run_usrreset(dir, started_by("C:\\windows\\system32\\cmd.exe")), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

} // namespace
