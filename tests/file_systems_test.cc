// How the backup is made on each kind of file system (a link, a clone or a
// copy), what is written over a clone, and holes.
#include "reset_run.h"
#include "run_fixtures.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether any extent of the file shares its blocks with another file.
bool shares_blocks(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    alignas(
        struct fiemap) char buffer[sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 32;
    const bool mapped = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    for (std::uint32_t i = 0; mapped && i < map->fm_mapped_extents; ++i) {
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
            return true;
    }
    return false;
}

TEST_P(OnFileSystem, BackupIsASnapshotAndTheRebuildExact)
{
    const std::string kind = GetParam().backup;
    const Bytes original = sample_user_file(9000, 3); // 990,003 bytes: more than one read
    const Bytes earlier = sample_user_file(2);
    write_file(user(), original);
    write_file(backup(), earlier);
    std::error_code no_modes; // FAT has none
    fs::permissions(user(), fs::perms(0640), no_modes);
    struct stat before;
    ASSERT_EQ(stat(user().c_str(), &before), 0);
    // A reader that keeps the old user file, so that the backup's clone
    // still has it to share blocks with; not on FAT, which is FUSE's here,
    // and FUSE keeps such a file under a name of its own.
    const int reader = kind == "copy" ? -1 : open(user().c_str(), O_RDONLY);
    ASSERT_TRUE(kind == "copy" || reader >= 0);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    struct stat after;
    ASSERT_EQ(stat(backup().c_str(), &after), 0);
    EXPECT_EQ(after.st_nlink, 1u);
    if (kind == "link") { // the user file itself: no data written for it
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(shares_blocks(backup()), kind == "clone");
    }
    if (reader >= 0)
        close(reader);
    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(backup()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(no_stray_files(dir));
    // Already reset, nothing changes: where blocks are shared, the new user
    // file is the old one's blocks, not a copy of them.
    EXPECT_EQ(shares_blocks(user()), kind == "clone");
}

// A first run where the rule changes every record, and one where it changes
// none but the last: what is written over a clone must be all of it, or
// exactly that record.
TEST_P(OnFileSystem, EveryRecordOrOneRecordChanged)
{
    if (GetParam().backup != std::string("clone"))
        GTEST_SKIP() << "only over a clone are records written one by one";
    for (const bool every : {true, false}) {
        SCOPED_TRACE(every ? "every record" : "the last record");
        Bytes original = sample_user_file(12000, 50);
        for (std::size_t at = 33; at + 2 <= original.size() - 50; at += 110)
            original.replace(at, 2, every ? "AB" : "  ");
        if (!every)
            original.replace(original.size() - 50 - 110 + 33, 2, "AB");
        write_file(user(), original);
        fs::remove(backup());

        EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
}

// The writes a run made to the new user file, as strace saw them: where
// each began and how long it was; false where strace could not tell.
bool writes_to_new_file(const fs::path& dir, std::vector<std::pair<long long, long long>>& writes)
{
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    options.prefix = {"strace", "-qq", "-o", trace.string(), "-e", "trace=write,lseek",
                      "-s",     "0",   "-P", NewFile,        "-P", (dir / NewFile).string()};
    const RunResult r = run_usrreset(dir, options);
    std::istringstream lines(read_file(trace));
    fs::remove(trace);
    if (!ended_with(r, Done))
        return false;
    long long position = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.rfind(" = ");
        if (equals == std::string::npos)
            return false;
        const long long result = std::stoll(line.substr(equals + 3));
        if (line.starts_with("lseek(")) {
            position = result;
        } else if (line.starts_with("write(")) {
            writes.emplace_back(position, result);
            position += result;
        }
    }
    return true;
}

// A first run where the records that change lie scattered among those the
// rule keeps: a stretch with a change in every block, one with a change
// every few blocks, reset blocks across two blocks, reset blocks zero but
// for their first or last byte (which change) or all zero (which do not),
// and changes some 300 KiB apart. Over a clone every block that holds a
// change is written, once and whole (but the last, which ends with the
// last record); unchanged blocks only between changes close together.
TEST_P(OnFileSystem, ScatteredChangesAreWrittenInWholeBlocks)
{
    constexpr std::size_t Records = 40000; // several of the run's reads
    constexpr std::size_t Block = 4096;
    Bytes original = sample_user_file(Records, 50);
    const auto mark = [&](std::size_t r, const Bytes& keep) {
        original.replace(r * 110 + 33, 2, keep);
    };
    const auto block_of = [&](std::size_t r, int last) {
        return (r * 110 + 35 + 31 * last) / Block;
    };
    for (std::size_t r = 0; r < Records; ++r)
        mark(r, r < 12000                   ? (r % 37 == 5 ? "AB" : "  ")
                : r < 21000 && r % 211 == 7 ? Bytes(2, '\0')
                                            : "  ");
    for (std::size_t r = 12000, n = 0; r < 21000 && n < 20; ++r) {
        if (block_of(r, 0) != block_of(r, 1)) {
            mark(r, " A");
            ++n;
        }
    }
    for (const std::size_t r : {15000u, 16000u, 30000u}) {
        original.replace(r * 110 + 35, 32, Bytes(32, '\0'));
        mark(r, "A ");
    }
    original[15000 * 110 + 35 + 31] = '\x01';
    original[16000 * 110 + 35] = '\x01';
    for (const std::size_t r :
         {std::size_t{22000}, std::size_t{25000}, std::size_t{35000}, Records - 1})
        mark(r, "AB");
    write_file(user(), original);
    fs::remove(backup());

    const Bytes want = expected_after_reset(original);
    std::set<std::size_t> blocks; // those that hold a change
    for (std::size_t r = 0; r < Records; ++r) {
        if (original.compare(r * 110, 110, want, r * 110, 110) != 0) {
            blocks.insert(block_of(r, 0));
            blocks.insert(block_of(r, 1));
        }
    }
    std::vector<std::pair<long long, long long>> writes;
    const bool traced = GetParam().backup == std::string("clone") && have_strace();
    if (traced)
        ASSERT_TRUE(writes_to_new_file(dir, writes));
    else
        EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), want));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
    if (!traced)
        return;
    std::set<std::size_t> written;
    const long long end = Records * 110;
    const long long block = Block;
    for (const auto& [at, size] : writes) {
        EXPECT_EQ(at % block, 0) << "a write at " << at;
        EXPECT_TRUE(size % block == 0 || at + size == end) << size << " bytes at " << at;
        for (long long b = at / block; b * block < at + size; ++b)
            EXPECT_TRUE(written.insert(std::size_t(b)).second) << "block " << b << " twice";
    }
    EXPECT_TRUE(std::includes(written.begin(), written.end(), blocks.begin(), blocks.end()));
    // Each stretch of blocks written begins and ends with a change, and
    // holds less than 256 KiB without one.
    std::size_t unchanged = 0;
    for (const std::size_t b : written) {
        const bool changed = blocks.contains(b);
        if (!written.contains(b - 1) || !written.contains(b + 1)) {
            EXPECT_TRUE(changed) << "block " << b << " ends a write and holds no change";
        }
        unchanged = changed ? 0 : unchanged + 1;
        EXPECT_LT(unchanged, (256u << 10) / Block) << "block " << b;
    }
    // And the unchanged blocks between changes less than 64 KiB apart are
    // written with them, where both lie in one of the run's reads (the
    // bytes of the one before are gone by the next): each stretch left
    // shared costs an extent.
    constexpr std::size_t ReadBytes = ChunkRecords * 110;
    std::size_t gaps = 0;
    for (auto b = blocks.begin(); b != blocks.end() && std::next(b) != blocks.end(); ++b) {
        const std::size_t next = *std::next(b);
        if (next == *b + 1 || (next - *b - 1) * Block >= (64u << 10) ||
            *b * Block / ReadBytes != ((next + 1) * Block - 1) / ReadBytes)
            continue;
        ++gaps;
        for (std::size_t between = *b + 1; between < next; ++between)
            EXPECT_TRUE(written.contains(between)) << "block " << between << " between changes";
    }
    EXPECT_GT(gaps, 0u) << "no changes close together";
}

std::string file_system_name(const testing::TestParamInfo<FileSystem>& info)
{
    return info.param.type[0] ? info.param.type : "default";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFileSystem, testing::Values(FileSystem{"", "link"}),
                         file_system_name);
// Only root may mount an image.
INSTANTIATE_TEST_SUITE_P(RootFileSystems, OnFileSystem,
                         testing::Values(FileSystem{"xfs", "clone"}, FileSystem{"btrfs", "clone"},
                                         FileSystem{"ext4_whole_seconds", "link"},
                                         FileSystem{"vfat", "copy"}),
                         file_system_name);

// Where the new user file could not be a clone, neither can the backup: a
// scratch file made only to learn that would cost an inode, which a linked
// backup does not need.
TEST_F(PosixRun, NoCloneOfTheBackupIsTriedWhereTheNewFilesWasRefused)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    write_file(user(), sample_user_file(20, 3));
    const fs::path trace = dir.string() + ".trace";
    RunOptions options;
    // Refused as on a file system that shares no blocks, wherever this runs.
    options.prefix = {"strace", "-qq",
                      "-o",     trace.string(),
                      "-e",     "trace=openat,ioctl",
                      "-e",     "inject=ioctl:error=EOPNOTSUPP"};
    EXPECT_TRUE(ended_with(run_usrreset(dir, options), Done));
    const Bytes calls = read_file(trace);
    fs::remove(trace);
    EXPECT_NE(calls.find("\"BRINDLEX.NEW\", O_WRONLY"), Bytes::npos) << calls;
    EXPECT_EQ(calls.find("\"BRINDLEX.TMP\", O_WRONLY"), Bytes::npos) << calls;
    EXPECT_EQ(fs::hard_link_count(backup()), 1u);
}

// Holes stay holes: a sparse user file does not come back fully allocated,
// and a block whose one byte of data is its first or its last is no hole.
TEST_F(PosixRun, SparseUserFileKeepsItsHoles)
{
    Bytes records = sample_user_file(10);
    write_file(user(), records);
    ASSERT_EQ(truncate(user().c_str(), 110 * 200000), 0); // 22 MB, nearly all hole
    const int fd = open(user().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The last byte of a block in the hole, and the first of another, each
    // outside any reset block.
    for (std::size_t at : {std::size_t(4096) * 2000 - 1, std::size_t(4096) * 3000}) {
        while (at % 110 >= 35 && at % 110 < 67)
            at += 4096;
        ASSERT_EQ(pwrite(fd, "\x01", 1, static_cast<off_t>(at)), 1);
    }
    close(fd);
    const Bytes original = read_file(user());

    struct stat before;
    ASSERT_EQ(stat(user().c_str(), &before), 0);

    EXPECT_TRUE(ended_with(run_usrreset(dir), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    struct stat st;
    ASSERT_EQ(stat(user().c_str(), &st), 0);
    // No more blocks than the file had: none at the edges of the run's reads
    // either, which lie across the holes every megabyte or so.
    EXPECT_LE(st.st_blocks, before.st_blocks) << "the holes were written";
}

} // namespace
