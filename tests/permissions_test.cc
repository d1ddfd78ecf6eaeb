// Who may run, and the permission problems that end a run with status 1
// and touch nothing: another user's files, unreadable or unwritable
// directories, sticky directories, a read-only file system.
#include "run_fixtures.h"

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fs::perms;

// Who runs it must be able to give the run's files the user file's owner
// and group; anyone else would hand them to itself, and the application
// that owns them could no longer write its own file. Such a run touches
// nothing, and set-ID bits are no help to it.
struct Runner {
    const char* what;
    uid_t file_owner; // the user file's; the runner is OtherUid
    bool in_group;    // the runner is in the user file's group
    mode_t mode;
    bool allowed;
};

void PrintTo(const Runner& r, std::ostream* os)
{
    *os << r.what;
}

class WhoRuns : public ResetRun, public testing::WithParamInterface<Runner> {};

TEST_P(WhoRuns, OnlyTheOwnerInItsGroupOrRoot)
{
    if (windows_target())
        GTEST_SKIP() << "Windows files have no owner and group of this kind";
    std::string why;
    if (!running_as_root() || !other_user_can_start(why))
        GTEST_SKIP() << (why.empty() ? "only root may set up another user's files" : why);
    const Runner& r = GetParam();
    constexpr gid_t Group = 1003;
    const Bytes original = sample_user_file(5, 2);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    // A group-writable setgid data directory, as applications share them.
    for (const fs::path& path : {dir, user(), backup()})
        ASSERT_EQ(chown(path.c_str(), r.file_owner, Group), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
    ASSERT_EQ(chmod(user().c_str(), r.mode), 0);
    const auto before = snapshot(dir);
    // A refused run creates nothing, not even for a moment (its lock).
    const int created = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(created, 0);
    ASSERT_GE(inotify_add_watch(created, dir.c_str(), IN_CREATE), 0);

    RunOptions options;
    options.as_other_user = true;
    if (r.in_group)
        options.other_groups = {Group};
    const RunResult got = run_usrreset(dir, options);
    alignas(inotify_event) char events[4096];
    const ssize_t got_events = read(created, events, sizeof events);
    close(created);
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    if (!r.allowed) {
        EXPECT_TRUE(ended_with(got, NotFound));
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(st.st_uid, r.file_owner);
        EXPECT_LT(got_events, 0) << "the refused run created "
                                 << reinterpret_cast<const inotify_event*>(events)->name;
        return;
    }
    EXPECT_TRUE(ended_with(got, Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    for (const fs::path& path : {user(), backup()}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, r.file_owner) << path;
        EXPECT_EQ(st.st_gid, Group) << path;
    }
    // Set last, after every write, which would clear set-ID bits.
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, WhoRuns,
    testing::Values(Runner{"member_of_the_group", 1002, true, 0664, false},
                    Runner{"member_of_the_group_setgid", 1002, true, 02664, false},
                    Runner{"member_of_the_group_setuid_setgid", 1002, true, 06664, false},
                    Runner{"owner_outside_the_group", OtherUid, false, 0664, false},
                    Runner{"owner_in_the_group", OtherUid, true, 0664, true},
                    Runner{"owner_in_the_group_setuid", OtherUid, true, 04755, true},
                    Runner{"owner_in_the_group_setgid", OtherUid, true, 02775, true},
                    Runner{"owner_in_the_group_setuid_setgid", OtherUid, true, 06775, true}),
    [](const auto& param) { return std::string(param.param.what); });

// Permissions as an unprivileged user meets them; root would pass through.
TEST_F(ResetRun, RunsInADirectoryThatMayBeWrittenButNotRead)
{
    if (windows_target())
        GTEST_SKIP() << "Windows has no such directory permission";
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(6, 2);
    write_file(user(), original);
    give_to_other_user();
    fs::permissions(dir, fs::perms(0300));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    // The directory cannot be opened to sync it: the whole file system is.
    const fs::path trace = dir.string() + ".syncs";
    if (have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=fsync,syncfs"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    if (have_strace()) {
        EXPECT_NE(read_file(trace).find("syncfs("), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
    fs::permissions(dir, fs::perms(0700));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(ResetRun, UserFileTheRunMayNotReadIsNotFound)
{
    if (windows_target())
        GTEST_SKIP() << "Windows has no permission bits";
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(2));
    fs::permissions(user(), fs::perms(0600)); // root's own file
    fs::permissions(dir, fs::perms(0777));
    const auto before = snapshot(dir);
    // A run, and a dry run: neither may read it, and neither touches a file.
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        RunOptions options;
        if (dry)
            options.args = {"--dry-run"};
        options.as_other_user = true;
        EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Shared directories: a run that could not replace a file it would have to
// replace finds that out first, and touches nothing; a run whose files are
// all its own goes ahead, though the directory is not its own.
struct Sticky {
    const char* what;
    uid_t user_owner; // of the user file
    perms user_mode;
    uid_t backup_owner;  // of an earlier backup
    uid_t scratch_owner; // of the backup an interrupted run was making
    program::Outcome want;
};

void PrintTo(const Sticky& s, std::ostream* os)
{
    *os << s.what;
}

class StickyDirectory : public PosixRun, public testing::WithParamInterface<Sticky> {};

TEST_P(StickyDirectory, RunsOnlyWhereItMayReplaceEveryFile)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Sticky& c = GetParam();
    const Bytes original = sample_user_file(4, 3);
    write_file(user(), original);
    write_file(backup(), sample_user_file(2));
    ASSERT_EQ(chown(user().c_str(), c.user_owner, c.user_owner), 0);
    ASSERT_EQ(chown(backup().c_str(), c.backup_owner, c.backup_owner), 0);
    fs::permissions(user(), c.user_mode);
    fs::permissions(backup(), perms(0644));
    // Left by a run of OtherUid's that was killed, but for the scratch file:
    // copies of the user file and the backup, which a run may remove.
    write_file(dir / NewFile, original);
    write_file(dir / ScratchFile, read_file(backup()));
    write_file(dir / LockFile, "");
    for (const char* name : {NewFile, LockFile})
        ASSERT_EQ(chown((dir / name).c_str(), OtherUid, OtherGid), 0);
    ASSERT_EQ(chown((dir / ScratchFile).c_str(), c.scratch_owner, c.scratch_owner), 0);
    fs::permissions(dir, perms(01777));
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), outcome(c.want)));
    if (c.want != program::Done) {
        EXPECT_EQ(snapshot(dir), before);
        return;
    }
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OtherUid) << path;
        EXPECT_EQ(st.st_gid, OtherGid) << path;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.user_mode)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, StickyDirectory,
                         testing::Values(Sticky{"user_file_of_another_user_open_to_all", 1002,
                                                perms(0666), OtherUid, OtherUid, program::NotFound},
                                         Sticky{"user_file_of_another_user", 1002, perms(0644),
                                                OtherUid, OtherUid, program::NotFound},
                                         Sticky{"backup_of_another_user", OtherUid, perms(0644),
                                                1002, OtherUid, program::NotFound},
                                         Sticky{"scratch_file_of_another_user", OtherUid,
                                                perms(0644), OtherUid, 1002, program::NotFound},
                                         // OtherUid's group is its own.
                                         Sticky{"every_file_its_own", OtherUid, perms(0640),
                                                OtherUid, OtherUid, program::Done}),
                         [](const auto& param) { return std::string(param.param.what); });

// The usual first run there: the user file alone, and none of the other
// names yet, which nobody owns and so may be made.
TEST_F(PosixRun, StickyDirectoryWithTheUserFileAloneIsRun)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(4, 3);
    write_file(user(), original);
    ASSERT_EQ(chown(user().c_str(), OtherUid, OtherGid), 0);
    fs::permissions(dir, perms(01777));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// A read-only file system: permission, status 1, and nothing touched.
TEST_F(PosixRun, ReadOnlyFileSystemIsAPermissionProblem)
{
    std::string why;
    if (!mount_small_tmpfs("8m", why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(30, 5);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto before = snapshot(dir);
    EXPECT_TRUE(ended_with(run_usrreset(dir), NotFound));
    EXPECT_EQ(snapshot(dir), before);

    // The run holds its lock file open for writing, so the file system
    // cannot be made read-only under a run; once writable again, all is well.
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// No user file, only a backup, and a directory the run may not create in.
TEST_F(PosixRun, DirectoryTheRunMayNotWriteIsAPermissionProblem)
{
    std::string why;
    if (!running_as_root())
        GTEST_SKIP() << "needs a second user";
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    write_file(backup(), sample_user_file(3));
    give_to_other_user();
    fs::permissions(dir, perms(0555));
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotFound));
    EXPECT_EQ(snapshot(dir), before);
}

// Past the lock, the new file's own creation may still be refused (a rule
// of a security module, say): that too is a permission problem, and leaves
// both files as they were.
TEST_F(PosixRun, RefusedNewFileIsAPermissionProblem)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const Bytes original = sample_user_file(4);
    const Bytes earlier = sample_user_file(2);
    for (const bool with_user_file : {true, false}) {
        SCOPED_TRACE(with_user_file ? "with a user file" : "from the backup");
        fs::remove(user());
        if (with_user_file)
            write_file(user(), original);
        write_file(backup(), with_user_file ? earlier : original);
        HeldRun held;
        std::string why;
        ASSERT_TRUE(start_held(dir, {"openat", NewFile, 1, "error=EACCES"}, held, why)) << why;

        EXPECT_TRUE(ended_with(resume(held, dir), NotFound));
        if (with_user_file)
            EXPECT_TRUE(same_bytes(read_file(user()), original));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(user())));
        EXPECT_TRUE(same_bytes(read_file(backup()), with_user_file ? earlier : original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

} // namespace
