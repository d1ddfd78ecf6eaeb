// What the run's files keep of the user file: owner, group, mode, set-ID
// bits, ACLs and extended attributes; the ACL cases on each file system
// (OnFileSystem, whose file systems file_systems_test.cc lists).
#include "run_fixtures.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using fs::perms;

// Every extended attribute of a file (ACLs among them) with its value.
std::map<std::string, Bytes> attributes(const fs::path& path)
{
    std::map<std::string, Bytes> found;
    char names[4096];
    const ssize_t size = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
        found[names + at] = n < 0 ? "(unreadable)" : Bytes(value, std::size_t(n));
    }
    return found;
}

// ACLs, set-ID bits and extended attributes go to the new user file and to
// a backup that is a file of its own; a security label is the system's to
// give a new file, and stays only on the file that had it.
TEST_P(OnFileSystem, KeepsAttributesAndAcls)
{
    if (GetParam().backup == std::string("copy"))
        GTEST_SKIP() << "FAT keeps no attributes";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    if (std::system("command -v setfacl >/dev/null 2>&1 && command -v setfattr >/dev/null 2>&1") !=
        0)
        GTEST_SKIP() << "setfacl and setfattr are not installed (apt-get install acl attr)";
    write_file(user(), sample_user_file(4));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    ASSERT_EQ(chmod(user().c_str(), 02660), 0);
    const std::string name = "'" + user().string() + "'";
    ASSERT_EQ(std::system(("setfacl -m u:1004:rw " + name + " && setfattr -n user.origin -v x " +
                           name + " && setfattr -n security.usrreset-test -v label " + name)
                              .c_str()),
              0);
    auto want = attributes(user());
    ASSERT_TRUE(want.contains("system.posix_acl_access"));
    ASSERT_EQ(want.erase("security.usrreset-test"), 1u);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    const bool backup_is_the_file = GetParam().backup == std::string("link");
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1002u) << path;
        EXPECT_EQ(st.st_gid, 1003u) << path;
        EXPECT_EQ(st.st_mode & 07777, 02660u) << path;
        auto got = attributes(path);
        if (path == backup() && backup_is_the_file) {
            EXPECT_EQ(got["security.usrreset-test"], "label") << path;
            got.erase("security.usrreset-test");
        }
        EXPECT_EQ(got, want) << path;
    }
}

// A default ACL on the directory would give a new file entries the user
// file lacks: the run's files have exactly its ACL, and the lock file,
// which only the user file's owner may open, none at all.
TEST_P(OnFileSystem, AclIsExactlyTheUserFilesAndTheLockPrivate)
{
    if (GetParam().backup == std::string("copy"))
        GTEST_SKIP() << "FAT keeps no ACLs";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    if (!have_strace() || std::system("command -v setfacl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace and setfacl are needed (apt-get install strace acl)";
    write_file(user(), sample_user_file(40, 3));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    ASSERT_EQ(chmod(user().c_str(), 0664), 0);
    ASSERT_EQ(std::system(("setfacl -d -m u:1004:rw '" + dir.string() + "'").c_str()), 0);
    const auto want = attributes(user());
    ASSERT_FALSE(want.contains("system.posix_acl_access"));

    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"fsync", NewFile}, run, why)) << why;
    struct stat lock;
    EXPECT_EQ(stat((dir / LockFile).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 1002u);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_FALSE(attributes(dir / LockFile).contains("system.posix_acl_access"));
    EXPECT_TRUE(ended_with(resume(run, dir), Done));
    for (const fs::path& path : {user(), backup()}) {
        EXPECT_EQ(attributes(path), want) << path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u) << path;
    }
}

TEST_F(ResetRun, KeepsTheOwnerOfTheUserFile)
{
    if (windows_target())
        GTEST_SKIP() << "Windows files have no owner and group of this kind";
    if (!running_as_root())
        GTEST_SKIP() << "only root may give a file to another user";
    write_file(user(), sample_user_file(5));
    ASSERT_EQ(chown(user().c_str(), 1002, 1003), 0);
    fs::permissions(user(), fs::perms(0600));

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    for (const fs::path& path : {user(), backup()}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1002u) << path;
        EXPECT_EQ(st.st_gid, 1003u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// Whose files the run's take their owner from is decided by the first
// regular file among them: a directory of root's at the user file's name is
// no user file, and the runner's own backup decides.
TEST_F(PosixRun, OwnerIsTakenFromARegularFileOnly)
{
    std::string why;
    if (!running_as_root() || !other_user_can_start(why))
        GTEST_SKIP() << (why.empty() ? "only root may set up another user's files" : why);
    write_file(backup(), sample_user_file(2));
    give_to_other_user();
    fs::create_directory(user()); // root's
    const auto before = snapshot(dir);
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
}

// Set-ID bits come last: a new file that had them while it was written
// would be a set-ID program anyone could run, with what is half written.
// Root's writes leave them, so root shows whether they were there.
TEST_F(PosixRun, NewFileHasNoSetIdBitsWhileItIsWritten)
{
    if (!running_as_root())
        GTEST_SKIP() << "another user's writes clear set-ID bits themselves";
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), sample_user_file(30, 2));
    fs::permissions(user(), perms(06755));
    RunOptions options;
    options.stderr_path = dir.string() + ".strace"; // strace's word on the name it holds at
    HeldRun run;
    std::string why;
    ASSERT_TRUE(start_held(dir, {"write", NewFile, 1}, run, why, options)) << why;
    struct stat st;
    ASSERT_EQ(stat((dir / NewFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 06000, 0u) << "set-ID bits before the last write";
    EXPECT_TRUE(ended_with(resume(run, dir, options), Done));
    fs::remove(options.stderr_path);
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// A user file that ends in a hole needs its size set after the last write,
// and that too clears set-ID bits where the owner, not root, runs: they are
// given after it.
TEST_F(PosixRun, OwnersRunKeepsSetIdBitsOfAFileEndingInAHole)
{
    std::string why;
    if (!other_user_can_start(why))
        GTEST_SKIP() << why;
    Bytes records(110 * 100, '\0'); // kept as they are: the reset blocks are clear
    write_file(user(), records);
    // Whole records that end a whole block of 4096 bytes: the last block a hole.
    ASSERT_EQ(truncate(user().c_str(), 110 * 2048 * 20), 0);
    give_to_other_user();
    fs::permissions(user(), perms(04755));
    RunOptions options;
    options.as_other_user = true;

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 110 * 2048 * 20);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

} // namespace
