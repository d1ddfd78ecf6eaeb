// What is found at the run's names: left-overs of an interrupted or failed
// run, directories, FIFOs, devices and links, which are refused or left
// alone and never written through.
#include "run_fixtures.h"

#include <map>
#include <sys/stat.h>

namespace {

using fs::perms;

TEST_F(ResetRun, RemovesWhatAnInterruptedRunLeftBehind)
{
    const Bytes original = sample_user_file(5);
    write_file(user(), original);
    // Copies of the user file, as a run killed while it made its backup
    // leaves them; read-only too, which Windows will not delete as they are.
    for (const char* name : {NewFile, ScratchFile}) {
        write_file(dir / name, original);
        fs::permissions(dir / name, fs::perms(0444));
    }

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// What is at a scratch name that the run cannot prove a copy may be the
// only copy of the user's data (an exchange with an application's save
// leaves one there): it stays, and so does everything else, run after run,
// until the operator moves it away. A copy goes, by its bytes or as a
// second name of the user file or the backup.
struct LeftOver {
    const char* what;
    const char* name;
    enum { other_data, user_file, backup, empty, link_to_backup } what_is_there;
};

void PrintTo(const LeftOver& c, std::ostream* os)
{
    *os << c.what;
}

class LeftOverAtAScratchName : public PosixRun, public testing::WithParamInterface<LeftOver> {};

TEST_P(LeftOverAtAScratchName, GoesOnlyIfItIsACopy)
{
    const LeftOver& c = GetParam();
    const Bytes original = sample_user_file(6, 3);
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    const fs::path left = dir / c.name;
    const Bytes saved = sample_user_file(7); // an application's, found nowhere else
    switch (c.what_is_there) {
    case LeftOver::other_data:
        write_file(left, saved);
        break;
    case LeftOver::user_file:
        write_file(left, original);
        break;
    case LeftOver::backup:
        write_file(left, earlier);
        break;
    case LeftOver::empty:
        write_file(left, "");
        break;
    case LeftOver::link_to_backup:
        fs::create_hard_link(backup(), left);
        break;
    }
    const auto before = snapshot(dir);

    if (c.what_is_there == LeftOver::other_data) {
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
            EXPECT_EQ(snapshot(dir), before);
        }
        fs::rename(left, dir / "saved");
    }
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    if (c.what_is_there == LeftOver::other_data) {
        EXPECT_TRUE(same_bytes(read_file(dir / "saved"), saved));
        fs::remove(dir / "saved");
    }
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Names, LeftOverAtAScratchName,
    testing::Values(LeftOver{"new_name_other_data", NewFile, LeftOver::other_data},
                    LeftOver{"scratch_name_other_data", ScratchFile, LeftOver::other_data},
                    LeftOver{"new_name_the_user_file", NewFile, LeftOver::user_file},
                    LeftOver{"new_name_the_backup", NewFile, LeftOver::backup},
                    LeftOver{"scratch_name_empty", ScratchFile, LeftOver::empty},
                    LeftOver{"scratch_name_a_second_name_of_the_backup", ScratchFile,
                             LeftOver::link_to_backup}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(ResetRun, BackupThatCannotBeMadeStopsTheRun)
{
    const Bytes original = sample_user_file(6);
    write_file(user(), original);
    fs::create_directory(backup());
    write_file(backup() / "keep", "x");

    EXPECT_TRUE(ended_with(run_usrreset(dir), BackupFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_EQ(snapshot(backup()), (std::map<std::string, Bytes>{{"keep", "x"}}));
    EXPECT_TRUE(no_stray_files(dir));
}

// What may be found at the user file's name, or at the backup's when there
// is no user file; none of it is opened, followed or changed.
struct Planted {
    const char* name;
    const char* what;
    // Wine shows FIFOs and devices, and links to them, as plain files, which
    // it opens to look at; the run refuses a link to a file there too.
    bool posix_only;
    void (*make)(const fs::path& at, const fs::path& outside);
};

void make_link_to(const fs::path& at, const fs::path& target)
{
    fs::create_symlink(target, at);
}

const Planted PlantedCases[] = {
    {"USR", "directory", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    {"USR", "link_to_a_file", false,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "secret"); }},
    {"OLD", "directory", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    {"OLD", "link_to_a_file", false,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "secret"); }},
};

// What only the POSIX build tells apart (posix_only).
const Planted PosixPlantedCases[] = {
    {"USR", "FIFO", true, [](const fs::path& at, const fs::path&) { mkfifo(at.c_str(), 0600); }},
    {"USR", "link_to_a_FIFO", true,
     [](const fs::path& at, const fs::path& outside) { make_link_to(at, outside / "fifo"); }},
    {"USR", "link_to_a_device", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/dev/zero"); }},
    {"USR", "dangling_link", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "nowhere"); }},
    {"OLD", "link_to_a_device", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/dev/random"); }},
    {"OLD", "link_to_proc_mem", true,
     [](const fs::path& at, const fs::path&) { make_link_to(at, "/proc/self/mem"); }},
};

void PrintTo(const Planted& c, std::ostream* os)
{
    *os << c.name << " " << c.what;
}

class NotARegularFile : public ResetRun, public testing::WithParamInterface<Planted> {
  protected:
    void TearDown() override
    {
        fs::remove_all(outside);
        ResetRun::TearDown();
    }
    fs::path outside;
};

TEST_P(NotARegularFile, IsRefusedAndLeftAlone)
{
    const Planted& c = GetParam();
    if (c.posix_only && windows_target())
        GTEST_SKIP() << "Wine shows FIFOs and devices, and links to them, as plain files";
    outside = dir.string() + ".outside";
    fs::create_directory(outside);
    const Bytes secret = sample_user_file(3);
    write_file(outside / "secret", secret);
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    const std::string name = std::string("BRINDLEX.") + c.name;
    c.make(dir / name, outside);
    const auto before = snapshot(dir);

    // Looked at, never opened: an open of a FIFO or device may have effects.
    RunOptions options;
    const fs::path trace = dir.string() + ".opens";
    if (!windows_target() && have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=open,openat"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(same_bytes(read_file(outside / "secret"), secret));
    if (!options.prefix.empty()) {
        EXPECT_EQ(read_file(trace).find("\"" + name + "\""), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
}

std::string planted_name(const testing::TestParamInfo<Planted>& info)
{
    return std::string(info.param.name) + "_" + info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Names, NotARegularFile, testing::ValuesIn(PlantedCases), planted_name);
INSTANTIATE_TEST_SUITE_P(PosixNames, NotARegularFile, testing::ValuesIn(PosixPlantedCases),
                         planted_name);

TEST_P(NotARegularFile, IsRefusedByADryRunToo)
{
    const Planted& c = GetParam();
    if (c.posix_only && windows_target())
        GTEST_SKIP() << "Wine shows FIFOs and devices, and links to them, as plain files";
    outside = dir.string() + ".outside";
    fs::create_directory(outside);
    write_file(outside / "secret", sample_user_file(3));
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    const std::string name = std::string("BRINDLEX.") + c.name;
    c.make(dir / name, outside);
    const auto before = snapshot(dir);

    RunOptions options = dry_run_options();
    const fs::path trace = dir.string() + ".opens";
    if (!windows_target() && have_strace())
        options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=open,openat"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), NotRegular));
    EXPECT_EQ(snapshot(dir), before);
    if (!options.prefix.empty()) {
        EXPECT_EQ(read_file(trace).find("\"" + name + "\""), Bytes::npos) << read_file(trace);
        fs::remove(trace);
    }
}

TEST_F(ResetRun, NeverWritesThroughALink)
{
    if (windows_target())
        GTEST_SKIP() << "Wine follows symbolic links as if they were the files they name";
    const fs::path victim = dir.string() + ".victim";
    const Bytes original = sample_user_file(8, 1);
    write_file(victim, "must not change");
    write_file(user(), original);
    for (const char* name : {BackupFile, NewFile, ScratchFile})
        fs::create_symlink(victim, dir / name);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(victim), "must not change"));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup())));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    fs::remove(victim);
}

// A hard link planted at the new file's name, whose removal fails without
// a word: the exclusive creation refuses it, and nothing is written through it.
TEST_F(PosixRun, NeverWritesThroughAPlantedHardLink)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    const fs::path victim = dir.string() + ".victim";
    const Bytes original = sample_user_file(8, 1);
    // A copy of the user file, so that the run takes it for a left-over.
    write_file(victim, original);
    fs::permissions(victim, perms(0600));
    write_file(user(), original);
    fs::permissions(user(), perms(0644));
    fs::create_hard_link(victim, dir / NewFile);
    RunOptions options;
    // The run's first removal is of the new file's name.
    options.prefix = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=unlink:retval=0:when=1"};

    EXPECT_TRUE(ended_with(run_usrreset(dir, options), WriteFailed));
    EXPECT_TRUE(same_bytes(read_file(victim), original));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    EXPECT_EQ(fs::status(victim).permissions(), perms(0600)) << "the planted link was given a mode";
    fs::remove(victim);
}

// What a run that failed after its link leaves: the two names one file.
TEST_F(PosixRun, UserFileAndBackupAsOneFile)
{
    const Bytes original = sample_user_file(6, 1);
    write_file(user(), original);
    fs::create_hard_link(user(), backup());

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_EQ(fs::hard_link_count(backup()), 1u);
    EXPECT_TRUE(no_stray_files(dir));
}

} // namespace
