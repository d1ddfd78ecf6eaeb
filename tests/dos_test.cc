// The MS-DOS build, USRRESET.COM, run by DOSBox from a batch file on real
// files: in a scratch directory of the host mounted as drive C:, or on a FAT
// floppy image mounted as A: where a case needs what only a FAT file system
// has (the read-only attribute, a drive that fills up). Drive D: holds the
// programs, the batch file and what the batch file records. One DOSBox for
// each run, bounded in time.
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The command interpreter of DOSBox, which makes the backup unless a case
// says otherwise.
constexpr const char* RealInterpreter = "Z:\\COMMAND.COM";

// Long enough for DOSBox to start, run a case and stop many times over on a
// loaded machine; a hang ends in a failure, not in a blocked test run.
constexpr const char* DosboxTimeout = "60";

// What makes the images (mtools, and mkfs.fat from dosfstools), fills them and reads them back.
constexpr const char* Mtools = "mformat mcopy mattrib mdir mmd mkfs.fat fsck.fat";

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// What a DOS run came to, as the batch file that started it recorded it.
struct DosResult {
    int status = -1; // ERRORLEVEL; -1 where the batch file never wrote it
    Bytes out;       // what USRRESET.COM wrote to standard output
    RunResult dosbox;
    // The read-only names on the image, as the run left them.
    std::vector<std::string> read_only;
    // Every name on the image, as the run left it.
    std::vector<std::string> names;
};

testing::AssertionResult ended_with(const DosResult& got, const Outcome& want)
{
    const Bytes message = crlf_text(want.message);
    if (got.dosbox.status == 0 && got.status == want.status && got.out == message)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "ended with ERRORLEVEL " << got.status << ", output \"" << got.out
           << "\"; want ERRORLEVEL " << want.status << ", output \"" << message
           << "\"; DOSBox ended with " << got.dosbox.status
           << (got.dosbox.status == 124 ? " (timed out)" : "") << ", saying \"" << got.dosbox.err
           << "\"";
}

struct DosOptions {
    std::string args;                         // after USRRESET.COM on its command line
    bool glued = false;                       // args follow the program's name with no blank
    std::vector<std::string> before;          // batch lines before the run, such as SET COMSPEC=
    std::vector<std::string> after;           // batch lines after it
    std::string output = "> D:\\OUT.TXT";     // where standard output goes
    std::string program = "D:\\USRRESET.COM"; // what the batch file runs, args after it
    std::vector<std::string> script;          // batch lines in place of the run, when set
    int image_kib = 0;                        // the size of a floppy image mounted as A:; 0: none
    bool fat16 = false;                       // a FAT16 hard disk image as E: in place of a floppy
    unsigned cluster_sectors = 4;             // that image's cluster: 4 sectors, 2 KiB; at most 128
    // All but these of that image's free clusters marked bad, as a disk
    // whose surface has failed, so that DOS counts them neither free nor a
    // file's; -1: none marked.
    int free_clusters = -1;
    bool files_on_image = true;         // the user file's drive is the image's, not C:
    std::vector<std::string> read_only; // names made read-only on the image
    std::string fill_image;             // a file that takes up the image's free space
    std::size_t room_for = 0;           // bytes of a file that the filler leaves room for
    std::string cut_chain;              // a file on the image whose cluster chain is cut
    std::size_t kept_clusters = 2;      // the clusters that chain keeps
    bool read_only_directory = false;   // C: may not be written (run as another user if root)
    // Entries added to the image's root directory, each {name, of}: a copy
    // of of's entry under name, on the same cluster chain, as a power cut
    // inside a rename leaves the old name and the new.
    std::vector<std::pair<std::string, std::string>> shared_entries;
    bool reuse_image = false;  // the image as the last run left it, not made anew
    bool cdrom = false;        // C: is mounted as a CD-ROM drive: read-only
    std::string second_letter; // another drive letter for C:'s directory, such as "F"
    // C: is this directory below the scratch directory, which the second
    // letter then names, such as "W/DATA"; the scratch directory unless set.
    std::string c_below;
    bool cut_after = false;              // DOSBox killed once the status is recorded: a power cut
    std::string image_letter;            // where the image is mounted: A: (floppy) or E: unless set
    unsigned char partition_type = 0x06; // the FAT16 image's partition, FAT16 over 32 MiB
    // The image directory that holds the user file's and is current for the
    // run, such as "DATA/SUB"; the root unless set.
    std::string subdirectory;
    // Empty files made in that directory before the case's own, so that
    // those lie in a later cluster of a directory of many.
    unsigned directory_fillers = 0;
    // Other images of the same kind, each {letter, image}, mounted before the
    // case's image and after it.
    std::vector<std::pair<std::string, fs::path>> mounted_before, mounted_after;
};

// The FAT16 hard disk image: one partition from sector 63, as DOSBox expects
// of an image with a partition table, on cylinders of 16 heads and 63
// sectors; 32 MiB (65 cylinders) with 2 KiB clusters, and with larger ones
// as many cylinders as FAT16's least count of clusters needs.
constexpr std::size_t CylinderSectors = 16 * 63;
constexpr std::size_t PartitionOffset = 63 * 512;
constexpr std::size_t Fat16LeastClusters = 4085;

std::size_t fat16_cylinders(unsigned cluster_sectors)
{
    // The clusters, the FATs and the root directory, and the sectors before
    // the partition: a few hundred sectors, one cylinder more.
    const std::size_t clusters = (Fat16LeastClusters + 100) * cluster_sectors;
    return std::max<std::size_t>(65, clusters / CylinderSectors + 2);
}

// Little-endian fields of an image.
unsigned field(const Bytes& bytes, std::size_t at, int size)
{
    unsigned value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class DosRun : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        harness = dir.string() + ".dos";
        fs::create_directory(harness);
        // The stand-in interpreters are built beside the program.
        const fs::path program = usrreset_command().front();
        fs::copy_file(program, harness / "USRRESET.COM");
        for (const char* name :
             {"NOCOPY.COM", "BADCOPY.COM", "DIRTMP.COM", "UPDATER.COM", "ERRTO.COM"})
            fs::copy_file(program.parent_path() / name, harness / name);
        write_file(harness / "dosbox.conf", "[cpu]\ncycles=max\n"
                                            "[mixer]\nnosound=true\n"
                                            "[midi]\nmpu401=none\nmididevice=none\n"
                                            "[sblaster]\nsbtype=none\n"
                                            "[speaker]\npcspeaker=false\n"
                                            "[dos]\nkeyboardlayout=none\n");
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(harness, ec);
        fs::remove(image(), ec);
        ScratchDirTest::TearDown();
    }

    fs::path image() const
    {
        return dir.string() + ".img";
    }

    // Whether mtools is there to make images; if not, why.
    static bool can_make_images(std::string& why)
    {
        const std::string check = std::string("command -v ") + Mtools + " >/dev/null 2>&1";
        if (std::system(check.c_str()) == 0)
            return true;
        why = "the image cases need mtools and dosfstools (apt-get install mtools dosfstools)";
        return false;
    }

    // Runs an mtools command on the image, its output to output; false if it
    // failed.
    bool on_image(const std::string& command, const fs::path& output = "/dev/null") const
    {
        const std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " >" + quoted(output) + " 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // How mtools names the image's file system.
    std::string mtools_image(const DosOptions& options) const
    {
        return "-i " + quoted(fs::path(image().string() + (options.fat16 ? "@@32256" : ""))) + " ";
    }

    // The FAT16 image, made by mkfs.fat behind a partition table of one entry.
    void make_fat16_image(const DosOptions& options)
    {
        Bytes mbr(512, '\0');
        const unsigned start = PartitionOffset / 512;
        const std::size_t bytes = fat16_cylinders(options.cluster_sectors) * CylinderSectors * 512;
        const auto sectors = static_cast<unsigned>(bytes / 512 - start);
        const unsigned char entry[16] = {0x80,
                                         1,
                                         1,
                                         0,
                                         options.partition_type,
                                         0xFE,
                                         0xFF,
                                         0xFF,
                                         static_cast<unsigned char>(start),
                                         0,
                                         0,
                                         0,
                                         static_cast<unsigned char>(sectors),
                                         static_cast<unsigned char>(sectors >> 8),
                                         static_cast<unsigned char>(sectors >> 16),
                                         static_cast<unsigned char>(sectors >> 24)};
        mbr.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
        mbr[510] = '\x55';
        mbr[511] = '\xAA';
        write_file(image(), mbr);
        fs::resize_file(image(), bytes);
        ASSERT_TRUE(on_image("mkfs.fat -F 16 -s " + std::to_string(options.cluster_sectors) +
                             " -h 63 --offset=63 " + quoted(image())));
    }

    // Where an image keeps its FAT and its root directory, from the boot
    // sector of its file system.
    struct Layout {
        std::size_t fat;
        unsigned fats;
        std::size_t fat_bytes;
        std::size_t root;
        unsigned roots;      // entries
        std::size_t data;    // where cluster 2 begins
        std::size_t cluster; // bytes
    };

    static Layout layout(const Bytes& bytes, const DosOptions& options)
    {
        const std::size_t base = options.fat16 ? PartitionOffset : 0;
        const unsigned sector = field(bytes, base + 11, 2);
        Layout l;
        l.fat = base + field(bytes, base + 14, 2) * sector;
        l.fats = field(bytes, base + 16, 1);
        l.roots = field(bytes, base + 17, 2);
        l.fat_bytes = field(bytes, base + 22, 2) * sector;
        l.root = l.fat + l.fats * l.fat_bytes;
        l.data = l.root + l.roots * 32;
        l.cluster = sector * field(bytes, base + 13, 1);
        return l;
    }

    // The cluster that follows cluster in its chain: FAT12 on a floppy,
    // FAT16 on the hard disk image.
    static unsigned next_cluster(const Bytes& bytes, const Layout& l, const DosOptions& options,
                                 unsigned cluster)
    {
        if (options.fat16)
            return field(bytes, l.fat + cluster * 2, 2);
        const unsigned pair = field(bytes, l.fat + cluster * 3 / 2, 2);
        return cluster % 2 == 0 ? pair & 0xFFF : pair >> 4;
    }

    // Where each entry of the directory that holds the user file's is: the
    // root's, or a subdirectory's, followed down options.subdirectory.
    static std::vector<std::size_t> directory_slots(const Bytes& bytes, const Layout& l,
                                                    const DosOptions& options)
    {
        std::vector<std::size_t> slots;
        for (std::size_t entry = l.root; entry < l.root + l.roots * 32; entry += 32)
            slots.push_back(entry);
        std::istringstream path(options.subdirectory);
        for (std::string name; std::getline(path, name, '/');) {
            const Bytes wanted = entry_name(name);
            unsigned cluster = 0;
            for (const std::size_t slot : slots) {
                if (bytes.compare(slot, 11, wanted) == 0)
                    cluster = field(bytes, slot + 26, 2);
            }
            if (cluster == 0)
                return {};
            slots.clear();
            for (; cluster >= 2 && cluster < (options.fat16 ? 0xFFF8u : 0xFF8u);
                 cluster = next_cluster(bytes, l, options, cluster)) {
                const std::size_t start = l.data + (cluster - 2) * l.cluster;
                for (std::size_t entry = start; entry < start + l.cluster; entry += 32)
                    slots.push_back(entry);
            }
        }
        return slots;
    }

    // The 8.3 name as a directory entry holds it.
    static Bytes entry_name(const std::string& name)
    {
        const auto dot = name.find('.');
        Bytes entry = name.substr(0, dot);
        entry.resize(8, ' ');
        if (dot != std::string::npos)
            entry += name.substr(dot + 1);
        entry.resize(11, ' ');
        return entry;
    }

    // Where the root directory entry of name is, or npos.
    static std::size_t find_entry(const Bytes& bytes, const Layout& l, const std::string& name)
    {
        const Bytes wanted = entry_name(name);
        for (std::size_t entry = l.root; entry < l.root + l.roots * 32; entry += 32) {
            if (bytes.compare(entry, 11, wanted) == 0)
                return entry;
        }
        return Bytes::npos;
    }

    // Adds each shared entry to the directory of the user file's, in a free
    // slot.
    void add_shared_entries(const DosOptions& options)
    {
        Bytes bytes = read_file(image());
        const Layout l = layout(bytes, options);
        const std::vector<std::size_t> slots = directory_slots(bytes, l, options);
        for (const auto& [name, of] : options.shared_entries) {
            const Bytes wanted = entry_name(of);
            const auto from = std::find_if(slots.begin(), slots.end(), [&](std::size_t slot) {
                return bytes.compare(slot, 11, wanted) == 0;
            });
            ASSERT_NE(from, slots.end()) << of << " is not in the directory";
            // The last slot stays free: it ends the directory.
            const auto free_slot =
                std::find_if(slots.begin(), slots.end() - 1, [&](std::size_t slot) {
                    return bytes[slot] == '\0' || bytes[slot] == '\xE5';
                });
            ASSERT_NE(free_slot, slots.end() - 1) << "the directory is full";
            bytes.replace(*free_slot, 32, bytes.substr(*from, 32));
            bytes.replace(*free_slot, 11, entry_name(name));
        }
        write_file(image(), bytes);
    }

    // Cuts the cluster chain of a file in the image's root directory after
    // kept clusters, in every copy of the FAT; its directory entry keeps its
    // size.
    void cut_chain(const DosOptions& options)
    {
        Bytes bytes = read_file(image());
        const Layout l = layout(bytes, options);
        const std::size_t entry = find_entry(bytes, l, options.cut_chain);
        ASSERT_NE(entry, Bytes::npos) << options.cut_chain << " is not in the root directory";
        // FAT12 on a floppy, FAT16 on the hard disk image.
        auto next = [&](unsigned cluster) {
            if (options.fat16)
                return field(bytes, l.fat + cluster * 2, 2);
            const unsigned pair = field(bytes, l.fat + cluster * 3 / 2, 2);
            return cluster % 2 == 0 ? pair & 0xFFF : pair >> 4;
        };
        unsigned cluster = field(bytes, entry + 26, 2);
        for (std::size_t kept = 1; kept < options.kept_clusters; ++kept)
            cluster = next(cluster);
        for (unsigned copy = 0; copy < l.fats; ++copy) {
            const std::size_t at = l.fat + copy * l.fat_bytes;
            if (options.fat16) {
                bytes[at + cluster * 2] = '\xFF';
                bytes[at + cluster * 2 + 1] = '\xFF';
            } else {
                const std::size_t pair = at + cluster * 3 / 2;
                const unsigned value = field(bytes, pair, 2);
                const unsigned cut =
                    cluster % 2 == 0 ? (value & 0xF000) | 0xFFF : (value & 0xF) | 0xFFF0;
                bytes[pair] = static_cast<char>(cut);
                bytes[pair + 1] = static_cast<char>(cut >> 8);
            }
        }
        write_file(image(), bytes);
    }

    // Marks every free cluster of the FAT16 image bad in every copy of the
    // FAT, but the first free_clusters of them. Only the FATs are read and
    // written: the image may be hundreds of MiB, nearly all of it holes.
    void leave_free_clusters(const DosOptions& options)
    {
        ASSERT_TRUE(options.fat16) << "bad clusters on the FAT16 image only";
        std::fstream img(image(), std::ios::in | std::ios::out | std::ios::binary);
        Bytes head(PartitionOffset + 512, '\0');
        ASSERT_TRUE(img.read(head.data(), std::streamsize(head.size())));
        const Layout l = layout(head, options);
        const unsigned sector = field(head, PartitionOffset + 11, 2);
        std::size_t total = field(head, PartitionOffset + 19, 2);
        if (total == 0)
            total = field(head, PartitionOffset + 32, 4);
        const std::size_t data = (l.root - PartitionOffset + l.roots * 32) / sector;
        const std::size_t clusters = (total - data) / options.cluster_sectors;
        ASSERT_LE((clusters + 2) * 2, l.fat_bytes);
        Bytes fat(l.fat_bytes, '\0');
        ASSERT_TRUE(img.seekg(std::streamoff(l.fat)));
        ASSERT_TRUE(img.read(fat.data(), std::streamsize(fat.size())));
        int kept = 0;
        for (std::size_t cluster = 2; cluster < clusters + 2; ++cluster) {
            if (field(fat, cluster * 2, 2) != 0)
                continue;
            if (kept < options.free_clusters) {
                ++kept;
                continue;
            }
            fat[cluster * 2] = '\xF7';
            fat[cluster * 2 + 1] = '\xFF';
        }
        ASSERT_EQ(kept, options.free_clusters) << "fewer free clusters than asked for";
        for (unsigned copy = 0; copy < l.fats; ++copy) {
            ASSERT_TRUE(img.seekp(std::streamoff(l.fat + copy * l.fat_bytes)));
            ASSERT_TRUE(img.write(fat.data(), std::streamsize(fat.size())));
        }
        ASSERT_TRUE(img.flush());
    }

    // What of the image a run that changes nothing leaves as it was: every
    // byte outside the root directory (read a block at a time: the image may
    // be hundreds of MiB, nearly all holes), and the root directory's entries
    // in use, in order of name. The check of a drive on which nothing may be
    // created makes a name and removes it, and a set-aside backup put back
    // may land in another slot: neither moves a byte of data or of the FAT.
    struct ImageContents {
        Bytes outside_root;
        std::vector<Bytes> entries;
        bool operator==(const ImageContents&) const = default;
    };

    ImageContents image_contents(const DosOptions& options) const
    {
        ImageContents contents;
        std::ifstream img(image(), std::ios::binary);
        Bytes head(PartitionOffset + 512, '\0');
        img.read(head.data(), std::streamsize(head.size()));
        const Layout l = layout(head, options);
        img.clear();
        img.seekg(0);
        // A digest of each MiB: equal images give equal digests.
        Bytes block(1 << 20, '\0');
        for (std::size_t at = 0;
             img.read(block.data(), std::streamsize(block.size())) || img.gcount() > 0;
             at += block.size()) {
            Bytes part = block.substr(0, std::size_t(img.gcount()));
            for (std::size_t i = 0; i < part.size(); ++i) {
                if (at + i >= l.root && at + i < l.data)
                    part[i] = '\0';
            }
            contents.outside_root += std::to_string(std::hash<std::string>{}(part)) + " ";
            if (l.root >= at && l.root < at + part.size()) {
                const Bytes root = block.substr(l.root - at, l.data - l.root);
                for (std::size_t e = 0; e + 32 <= root.size(); e += 32) {
                    if (root[e] != '\0' && root[e] != '\xE5')
                        contents.entries.push_back(root.substr(e, 32));
                }
            }
        }
        std::sort(contents.entries.begin(), contents.entries.end());
        return contents;
    }

    // Whether fsck.fat finds the image's file system whole, with no lost or
    // cross-linked cluster and a FAT that agrees with every directory entry.
    testing::AssertionResult file_system_whole(const DosOptions& options) const
    {
        fs::path checked = image();
        if (options.fat16) {
            checked = harness / "partition.img";
            const Bytes bytes = read_file(image());
            write_file(checked, bytes.substr(PartitionOffset));
        }
        const fs::path report = harness / "fsck.txt";
        const bool whole = on_image("fsck.fat -n " + quoted(checked), report);
        const Bytes said = read_file(report);
        fs::remove(report);
        if (options.fat16)
            fs::remove(checked);
        if (whole)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "fsck.fat -n says: " << said;
    }

    // The bytes of a cluster of the image, from its boot sector.
    std::size_t cluster_bytes(const DosOptions& options) const
    {
        const Bytes bytes = read_file(image());
        const std::size_t base = options.fat16 ? PartitionOffset : 0;
        return field(bytes, base + 11, 2) * field(bytes, base + 13, 1);
    }

    // Moves dir's files onto a fresh image, as options say.
    void make_image(const DosOptions& options)
    {
        const std::string img = mtools_image(options);
        fs::remove(image());
        if (options.fat16)
            make_fat16_image(options);
        else
            ASSERT_TRUE(
                on_image("mformat -C -f " + std::to_string(options.image_kib) + " " + img + "::"));
        if (HasFatalFailure())
            return;
        std::string made;
        std::istringstream path(options.subdirectory);
        for (std::string name; std::getline(path, name, '/');) {
            made += "/" + name;
            ASSERT_TRUE(on_image("mmd " + img + "::" + made));
        }
        const std::string to = "::" + on_image_path(options, "");
        if (options.directory_fillers > 0) {
            const fs::path fillers = harness / "fillers";
            fs::create_directories(fillers);
            std::string names;
            for (unsigned i = 0; i < options.directory_fillers; ++i) {
                const fs::path filler = fillers / ("FILL" + std::to_string(i) + ".TXT");
                write_file(filler, "");
                names += quoted(filler) + " ";
            }
            ASSERT_TRUE(on_image("mcopy " + img + names + to));
            fs::remove_all(fillers);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            ASSERT_TRUE(entry.is_regular_file()) << entry.path() << ": files only on an image";
            if (options.files_on_image) {
                ASSERT_TRUE(on_image("mcopy " + img + quoted(entry.path()) + " " + to));
                fs::remove(entry.path());
            }
        }
        for (const std::string& name : options.read_only)
            ASSERT_TRUE(on_image("mattrib " + img + "+r ::" + name));
        if (!options.fill_image.empty()) {
            // What mdir counts as free, "123 456 bytes free", is whole clusters.
            const fs::path fill = harness / options.fill_image;
            ASSERT_TRUE(on_image("mdir " + img + "::", fill));
            const Bytes listing = read_file(fill);
            const auto end = listing.find(" bytes free");
            ASSERT_NE(end, Bytes::npos) << listing;
            std::string digits;
            for (auto at = listing.rfind('\n', end) + 1; at < end; ++at) {
                if (listing[at] >= '0' && listing[at] <= '9')
                    digits += listing[at];
            }
            const std::size_t cluster = cluster_bytes(options);
            const std::size_t room = (options.room_for + cluster - 1) / cluster * cluster;
            ASSERT_GE(std::stoul(digits), room);
            write_file(fill, Bytes(std::stoul(digits) - room, 'f'));
            ASSERT_TRUE(on_image("mcopy " + img + quoted(fill) + " ::"));
            fs::remove(fill);
        }
        if (options.free_clusters >= 0)
            leave_free_clusters(options);
        if (!options.cut_chain.empty())
            cut_chain(options);
        if (!options.shared_entries.empty())
            add_shared_entries(options);
    }

    // The path on the image of name in the directory of the user file's.
    static std::string on_image_path(const DosOptions& options, const std::string& name)
    {
        return "/" + options.subdirectory + (options.subdirectory.empty() ? "" : "/") + name;
    }

    // Puts what the run left on the image back into dir, and notes which of it
    // is read-only.
    void take_from_image(DosResult& result, const DosOptions& options)
    {
        const std::string img = mtools_image(options);
        const fs::path listing = harness / "attributes.txt";
        const std::string in = "::" + on_image_path(options, "");
        ASSERT_TRUE(on_image("mattrib " + img + "'" + in + "*'", listing));
        std::istringstream lines(read_file(listing));
        for (std::string line; std::getline(lines, line);) {
            const auto name_at = line.find(in);
            // A subdirectory lists itself and its parent too.
            if (name_at == std::string::npos || line[name_at + in.size()] == '.')
                continue;
            result.names.push_back(line.substr(name_at + in.size()));
            if (line.substr(0, name_at).find('R') != std::string::npos)
                result.read_only.push_back(line.substr(name_at + in.size()));
        }
        fs::remove(listing);
        // Files only, which is all an image case makes; not a file whose chain
        // was cut, which cannot be read whole.
        for (const std::string& name : result.names) {
            if (name != options.cut_chain) {
                ASSERT_TRUE(on_image("mcopy -n " + img + "'" + in + name + "' " + quoted(dir)));
            }
        }
    }

    // The batch file: the run, then its ERRORLEVEL written as a number.
    static Bytes batch(const DosOptions& options, const std::string& drive)
    {
        std::vector<std::string> lines = {"@ECHO OFF"};
        lines.insert(lines.end(), options.before.begin(), options.before.end());
        lines.push_back(drive);
        std::string directory = "\\" + options.subdirectory;
        std::replace(directory.begin(), directory.end(), '/', '\\');
        lines.push_back("CD " + directory);
        if (!options.script.empty()) {
            lines.insert(lines.end(), options.script.begin(), options.script.end());
        } else {
            lines.push_back(options.program + std::string(options.glued ? "" : " ") + options.args +
                            " " + options.output);
            // IF ERRORLEVEL n holds for n and above, and its redirection would
            // be made even where it does not hold, so each value has a label;
            // 12 stands for any above, which no outcome has.
            for (int level = 12; level >= 1; --level)
                lines.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO S" +
                                std::to_string(level));
            for (int level = 0; level <= 12; ++level) {
                lines.push_back(":S" + std::to_string(level));
                lines.push_back("ECHO status " + std::to_string(level) + "> D:\\STATUS.TXT");
                lines.push_back("GOTO DONE");
            }
            lines.push_back(":DONE");
        }
        lines.insert(lines.end(), options.after.begin(), options.after.end());
        Bytes text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        return text;
    }

    // DOSBox with dir as C: and harness as D:, stopped after seconds; the
    // commands that follow the mounts are the caller's to add.
    RunOptions dosbox(const char* seconds) const
    {
        RunOptions run;
        run.env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
        run.command = {"timeout",
                       "-k",
                       "5",
                       seconds,
                       USRRESET_DOSBOX,
                       "-conf",
                       (harness / "dosbox.conf").string(),
                       "-c",
                       "mount c " + dir.string(),
                       "-c",
                       "mount d " + harness.string()};
        return run;
    }

    static std::string image_letter(const DosOptions& options)
    {
        if (!options.image_letter.empty())
            return options.image_letter;
        return options.fat16 ? "E" : "A";
    }

    // Runs the batch file under DOSBox, with the user file's drive current.
    DosResult run_dos(const DosOptions& options = {})
    {
        DosResult result;
        const bool imaged = options.image_kib != 0 || options.fat16;
        const bool files_imaged = imaged && options.files_on_image;
        if (imaged && !options.reuse_image)
            make_image(options);
        if (HasFatalFailure())
            return result;
        // What dir holds of an image is what the last run left there.
        if (files_imaged && options.reuse_image) {
            for (const fs::directory_entry& entry : fs::directory_iterator(dir))
                fs::remove(entry.path());
        }
        for (const char* name : {"OUT.TXT", "STATUS.TXT", "RUN.BAT"})
            fs::remove(harness / name);
        DosOptions batched = options;
        // Waits for a key that never comes, touching no disk, until killed.
        if (options.cut_after)
            batched.after.push_back("PAUSE");
        write_file(harness / "RUN.BAT",
                   batch(batched, !files_imaged ? "C:" : image_letter(options) + ":"));

        RunOptions run = dosbox(DosboxTimeout);
        const auto c_mount =
            std::find(run.command.begin(), run.command.end(), "mount c " + dir.string());
        if (!options.c_below.empty())
            *c_mount = "mount c " + (dir / options.c_below).string();
        if (options.cdrom)
            *c_mount += " -t cdrom";
        if (!options.second_letter.empty())
            run.command.insert(run.command.end(),
                               {"-c", "mount " + options.second_letter + " " + dir.string()});
        if (imaged) {
            auto mount = [&](const std::string& letter, const fs::path& path) {
                run.command.insert(run.command.end(),
                                   {"-c", "imgmount " + letter + " " + path.string() +
                                              (options.fat16 ? " -t hdd -fs fat -size 512,63,16," +
                                                                   std::to_string(fat16_cylinders(
                                                                       options.cluster_sectors))
                                                             : " -t floppy")});
            };
            for (const auto& [letter, path] : options.mounted_before)
                mount(letter, path);
            mount(image_letter(options), image());
            for (const auto& [letter, path] : options.mounted_after)
                mount(letter, path);
        }
        run.command.insert(run.command.end(), {"-c", "CALL D:\\RUN.BAT", "-c", "exit"});
        if (options.read_only_directory) {
            // Root may write anywhere: DOSBox runs as the other user, whose
            // drive D: is its own.
            if (running_as_root()) {
                give_to_other_user();
                for (const fs::path& path : {harness, harness / "RUN.BAT"})
                    EXPECT_EQ(lchown(path.c_str(), OtherUid, OtherGid), 0) << path;
                run.as_other_user = true;
                run.env.push_back("HOME=" + harness.string());
            }
            fs::permissions(
                dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
        }
        if (options.cut_after)
            result.dosbox = cut_when_recorded(run);
        else
            result.dosbox = run_usrreset(harness, run);
        if (options.read_only_directory)
            fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
        result.out = read_file(harness / "OUT.TXT");
        const Bytes status = read_file(harness / "STATUS.TXT");
        if (status.starts_with("status "))
            result.status = std::stoi(status.substr(7));
        if (files_imaged)
            take_from_image(result, options);
        return result;
    }

    // Runs DOSBox as run says, without the timeout that would be its
    // parent, and kills it as a power cut would once the batch file has
    // recorded the status: its status is then 0, else what it ended with.
    RunResult cut_when_recorded(RunOptions run) const
    {
        run.command.erase(run.command.begin(), run.command.begin() + 4);
        const pid_t started = start_usrreset(harness, run);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool recorded = false;
        while (!recorded && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            recorded = read_file(harness / "STATUS.TXT").ends_with("\n");
        }
        EXPECT_EQ(kill(started, SIGKILL), 0);
        RunResult ended = wait_usrreset(started, harness, run);
        EXPECT_TRUE(recorded) << "the run recorded no status in 60 s";
        if (recorded && ended.status == 128 + SIGKILL)
            ended.status = 0;
        return ended;
    }

    fs::path harness; // drive D:
};

// What a table case puts in a file, or expects of it.
enum class Content {
    none,          // no such file
    empty,         // an empty file
    original,      // the user file as a case begins
    reset,         // the user file as a run should make it
    earlier,       // an earlier backup, unlike the user file
    reset_earlier, // the user file as a run should make it from that backup
    half,          // the first half of the user file: a COPY that was stopped
};

struct Files {
    Bytes original = sample_user_file(9, 17);
    Bytes earlier = sample_user_file(4, 3);

    Bytes of(Content content) const
    {
        switch (content) {
        case Content::none:
        case Content::empty:
            break;
        case Content::original:
            return original;
        case Content::reset:
            return expected_after_reset(original);
        case Content::earlier:
            return earlier;
        case Content::reset_earlier:
            return expected_after_reset(earlier);
        case Content::half:
            return original.substr(0, original.size() / 2);
        }
        return "";
    }

    void put(const fs::path& path, Content content) const
    {
        if (content != Content::none)
            write_file(path, of(content));
    }

    testing::AssertionResult holds(const fs::path& path, Content content) const
    {
        if (content == Content::none) {
            if (!fs::exists(path))
                return testing::AssertionSuccess();
            return testing::AssertionFailure() << path << " is there";
        }
        if (!fs::is_regular_file(path))
            return testing::AssertionFailure() << path << " is not there";
        return same_bytes(read_file(path), of(content));
    }
};

// Runs on an image just made with the run files that files put there.
class ImageRun : public DosRun {
  protected:
    // The dry run, then a run: where want is not Done, each ends with it
    // and leaves the image as it was; where it is, the dry run says 0 and
    // the run leaves the user file and the backup reset and no new file,
    // the file system whole.
    void expect_dry_run_and_run(DosOptions options, const Outcome& want, const Files& files)
    {
        const Bytes before = read_file(image());
        options.reuse_image = true;
        for (const char* args : {"/N", ""}) {
            SCOPED_TRACE(args);
            options.args = args;
            const DosResult got = run_dos(options);
            if (&want != &Done) {
                EXPECT_TRUE(ended_with(got, want));
                EXPECT_TRUE(read_file(image()) == before) << "the image changed";
            } else if (options.args.empty()) {
                EXPECT_TRUE(ended_with(got, Done));
                EXPECT_TRUE(files.holds(user(), Content::reset));
                EXPECT_TRUE(files.holds(backup(), Content::reset));
                EXPECT_TRUE(files.holds(dir / NewFile, Content::none));
                EXPECT_TRUE(file_system_whole(options));
            } else {
                EXPECT_EQ(got.status, 0) << got.out;
            }
        }
    }
};

// Sizes around a record and past 64 KiB, and every keep mark, with bytes that
// a text-mode stream would translate or stop at.
struct Size {
    const char* what;
    std::size_t records;
    std::size_t fragment;
};

void PrintTo(const Size& s, std::ostream* os)
{
    *os << s.what;
}

class Sizes : public DosRun, public testing::WithParamInterface<Size> {};

TEST_P(Sizes, RewritesEveryWholeRecordAndKeepsAnExactBackup)
{
    const Size& s = GetParam();
    const Bytes original = sample_user_file(s.records, s.fragment);
    write_file(user(), original);
    write_file(backup(), "an earlier backup");
    // An empty output (D:\OUT.TXT, which the shell has just made) is told
    // from an empty user file by its date and time alone: this one was
    // written an hour before, as a user file would be.
    fs::last_write_time(user(), fs::last_write_time(user()) - std::chrono::hours(1));

    EXPECT_TRUE(ended_with(run_dos(), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Files, Sizes,
                         testing::Values(Size{"Empty", 0, 0}, Size{"Bytes109", 0, 109},
                                         Size{"Bytes110", 1, 0}, Size{"Bytes111", 1, 1},
                                         Size{"EveryKeepMarkAndAFragment", 12, 50},
                                         Size{"Over64KiB", 1000, 7}),
                         [](const auto& param) { return std::string(param.param.what); });

TEST_F(DosRun, RebuildsAMissingUserFileFromAnEarlierBackup)
{
    const Bytes earlier = sample_user_file(7, 20);
    write_file(backup(), earlier);

    EXPECT_TRUE(ended_with(run_dos(), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(earlier)));
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(DosRun, WithNeitherFileLeavesAnEmptyUserFile)
{
    EXPECT_TRUE(ended_with(run_dos(), NotFound));
    ASSERT_TRUE(fs::is_regular_file(user()));
    EXPECT_EQ(fs::file_size(user()), 0u);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(no_stray_files(dir));
}

TEST_F(DosRun, SecondRunKeepsWhatTheFirstWrote)
{
    write_file(user(), sample_user_file(10, 3));
    ASSERT_TRUE(ended_with(run_dos(), Done));
    const Bytes first = read_file(user());

    EXPECT_TRUE(ended_with(run_dos(), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), first));
    EXPECT_TRUE(same_bytes(read_file(backup()), first));
    EXPECT_TRUE(no_stray_files(dir));
}

// Nothing of DOS beyond 2.0 may be needed, nor refused where it is there.
class DosVersions : public DosRun, public testing::WithParamInterface<const char*> {};

TEST_P(DosVersions, RunAlike)
{
    const Bytes original = sample_user_file(5, 1);
    write_file(user(), original);
    DosOptions options;
    options.before = {std::string("VER SET ") + GetParam()};
    EXPECT_TRUE(ended_with(run_dos(options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Reported, DosVersions, testing::Values("2 0", "3 20", "3 30"),
                         [](const auto& param) {
                             std::string name = std::string("Dos") + param.param;
                             name.replace(name.find(' '), 1, "_");
                             return name;
                         });

// A request for help or for the version is answered, and no file touched.
class Question : public DosRun, public testing::WithParamInterface<const char*> {};

TEST_P(Question, IsAnsweredWithoutTouchingAFile)
{
    write_file(user(), sample_user_file(3, 4));
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    DosOptions options;
    options.args = std::string("-n ") + GetParam(); // a dry run's option, which both come before
    const DosResult got = run_dos(options);
    if (GetParam() == std::string("--version")) {
        EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
    } else {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: USRRESET")) << got.out;
        EXPECT_TRUE(got.out.ends_with(".COM.\r\n")) << got.out;
        // One screen: 25 lines, the prompt's among them.
        EXPECT_LE(std::count(got.out.begin(), got.out.end(), '\n'), 24);
        EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'),
                  std::count(got.out.begin(), got.out.end(), '\r'));
        // Each status listed is named by the message the program prints for it.
        std::istringstream lines(got.out);
        int listed = 0;
        for (std::string line; std::getline(lines, line);) {
            int status = -1;
            int after = 0;
            if (std::sscanf(line.c_str(), " %d %n", &status, &after) != 1 || status < 0 ||
                status >= program::OutcomeCount || line.find_first_not_of(' ') > 2)
                continue;
            ++listed;
            const std::string message = program::OutcomeMessages[status];
            const std::string name =
                message.empty() ? "("
                                : message.substr(0, message.size() - 2) + (status ? " " : "\r");
            EXPECT_TRUE(line.substr(std::size_t(after)).starts_with(name))
                << "status " << status << " is listed as: " << line;
        }
        EXPECT_GE(listed, 9) << got.out;
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Question, testing::ValuesIn(Questions), question_name);

// An argument the program does not know gets status 11 and nothing on
// standard output; its usage error goes to standard error, which DOS leaves
// on the console.
const Outcome Refused = {program::UnknownOption, ""};

// What standard error gets for an argument refused.
Bytes refusal(const std::string& kind, const std::string& named)
{
    return crlf_text("USRRESET: " + kind + " '" + named + "'\nTry 'USRRESET /?'.\n");
}

// Every form of every option, and the precedence among them: an argument
// refused anywhere first, then help, then the version, then the dry run.
struct Arguments {
    const char* what;
    const char* args;
    const char* answer;   // "usage", "version", "dry run", "nothing" or what is refused
    bool operand = false; // what is refused is an operand
    bool glued = false;   // the arguments follow the program's name with no blank
};

void PrintTo(const Arguments& a, std::ostream* os)
{
    *os << a.what;
}

const Arguments ArgumentCases[] = {
    {"DashH", "-h", "usage"},
    {"SlashQuestionMark", "/?", "usage"},
    {"DryRun", "--dry-run", "dry run"},
    {"DashN", "-n", "dry run"},
    {"SlashN", "/N", "dry run"},
    {"SlashLowerN", "/n", "dry run"},
    {"QuietDryRun", "-q -n", "nothing"},
    {"QuietDryRun_Slash", "/n /Q", "nothing"},
    {"QuietDryRun_Long", "--quiet --dry-run", "nothing"},
    {"VersionBeforeDryRun", "--dry-run --version", "version"},
    {"VersionWithQuiet", "/q --version", "version"},
    {"HelpBeforeVersion", "--version -n --help", "usage"},
    {"HelpBeforeVersion_Slash", "/n --version /?", "usage"},
    {"GluedSlashN", "/N", "dry run", false, true},
    {"GluedSlashQuestionMark", "/?", "usage", false, true},
    {"GluedUnknown", "/X", "/X", false, true},
    {"GluedTwoInOne", "/N/Q", "/N/Q", false, true},
    {"MisspelledVersion", "--Version", "--Version"},
    {"UpperDashH", "-H", "-H"},
    {"UpperDashN", "-N", "-N"},
    {"UpperDashQ", "-Q", "-Q"},
    {"LongSingleDash", "-help", "-help"},
    {"UnknownDash", "-x", "-x"},
    {"UnknownSlash", "/X", "/X"},
    {"SlashWord", "/NN", "/NN"},
    {"LoneDash", "-", "-"},
    {"LoneSlash", "/", "/"},
    {"UnknownBeforeHelp", "--help -v", "-v"},
    {"UnknownAfterDryRun", "/N --dry", "--dry"},
    {"UnknownBeforeVersion", "/V --version", "/V"},
    {"Operand", "x", "x", true},
    {"OperandDirectory", "C:\\DATA", "C:\\DATA", true},
    {"OperandAfterDryRun", "/N x y", "x", true},
    {"OperandBeforeUnknown", "DATA -x", "DATA", true},
};

// A user file whose records a run would reset, or not: every keep mark, and
// one record with a keep mark but its reset block zero already.
Bytes dry_run_file()
{
    Bytes file = sample_user_file(12, 50);
    for (std::size_t at = 0; at + 110 <= file.size(); at += 110) {
        if (file.compare(at + 33, 2, "  ") != 0) {
            file.replace(at + 35, 32, 32, '\0');
            break;
        }
    }
    return file;
}

// What a dry run says of a file.
Bytes dry_run_line(const Bytes& file)
{
    std::size_t to_reset = 0;
    for (std::size_t at = 0; at + 110 <= file.size(); at += 110) {
        if (file.compare(at + 33, 2, "  ") != 0 &&
            file.substr(at + 35, 32).find_first_not_of('\0') != Bytes::npos)
            ++to_reset;
    }
    return std::to_string(file.size() / 110) + " records, " + std::to_string(to_reset) +
           " to reset, " + std::to_string(file.size() % 110) + " bytes to drop\n\n";
}

class Options : public DosRun, public testing::WithParamInterface<Arguments> {};

TEST_P(Options, AnswerAndTouchNothing)
{
    const Arguments& a = GetParam();
    const Bytes file = dry_run_file();
    // Sure of the case: it counts a record not to reset with a keep mark.
    ASSERT_NE(dry_run_line(file), dry_run_line(sample_user_file(12, 50)));
    write_file(user(), file);
    write_file(backup(), sample_user_file(2));
    const auto before = snapshot(dir);

    DosOptions options;
    options.args = a.args;
    options.glued = a.glued;
    const std::string answer = a.answer;
    const bool refused =
        answer != "usage" && answer != "version" && answer != "dry run" && answer != "nothing";
    // Once more with standard error in a file, to read what it says.
    if (refused)
        options.after = {"D:\\ERRTO.COM D:\\ERR.TXT D:\\USRRESET.COM" +
                         std::string(a.glued ? "" : " ") + a.args + " > D:\\ERROUT.TXT"};
    const DosResult got = run_dos(options);
    if (refused) {
        EXPECT_TRUE(ended_with(got, Refused));
        EXPECT_EQ(read_file(harness / "ERR.TXT"),
                  refusal(a.operand ? "extra operand" : "unknown option", answer));
        EXPECT_EQ(read_file(harness / "ERROUT.TXT"), "");
    } else if (answer == "version") {
        EXPECT_TRUE(ended_with(got, {0, "usrreset " USRRESET_VERSION "\n"}));
    } else if (answer == "dry run") {
        EXPECT_TRUE(ended_with(got, {0, dry_run_line(file)}));
    } else if (answer == "nothing") {
        EXPECT_TRUE(ended_with(got, {0, ""}));
    } else {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.out.starts_with("usage: USRRESET [")) << got.out;
        EXPECT_TRUE(got.out.ends_with(".COM.\r\n")) << got.out;
    }
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Forms, Options, testing::ValuesIn(ArgumentCases),
                         [](const auto& param) { return std::string(param.param.what); });

// Where there is nothing for a run to find, an argument refused (an
// unknown option, an operand) or a dry run creates nothing either.
TEST_F(DosRun, RefusedArgumentAndDryRunCreateNothing)
{
    DosOptions options;
    for (const char* args : {"-h -x", "C:\\"}) {
        options.args = args;
        EXPECT_TRUE(ended_with(run_dos(options), Refused));
        EXPECT_TRUE(fs::is_empty(dir));
    }
    options.args = "/N";
    EXPECT_TRUE(ended_with(run_dos(options), NotFound));
    EXPECT_TRUE(fs::is_empty(dir));
}

// Quiet, a run that succeeds says nothing, so that a batch file's output
// shows only failures; a failure says what it always says.
TEST_F(DosRun, QuietRunSaysNothingAfterASuccessOnly)
{
    for (const char* quiet : {"/Q", "/q", "-q", "--quiet"}) {
        SCOPED_TRACE(quiet);
        const Bytes original = sample_user_file(4, 2);
        write_file(user(), original);
        fs::remove(backup());
        DosOptions options;
        options.args = quiet;
        EXPECT_TRUE(ended_with(run_dos(options), Outcome{0, ""}));
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }
    fs::remove(user());
    fs::remove(backup());
    fs::create_directory(user());
    DosOptions options;
    options.args = "/Q";
    EXPECT_TRUE(ended_with(run_dos(options), NotRegular));
    options.args = "/Q /N";
    EXPECT_TRUE(ended_with(run_dos(options), NotRegular));
    fs::remove(user());
    EXPECT_TRUE(ended_with(run_dos(options), NotFound));
    EXPECT_TRUE(fs::is_empty(dir));
    options.args = "-q";
    EXPECT_TRUE(ended_with(run_dos(options), NotFound));
}

// With no user file a dry run reads the backup, as a run would rebuild from it.
TEST_F(DosRun, DryRunWithNoUserFileReadsTheBackup)
{
    const Bytes file = dry_run_file();
    write_file(backup(), file);
    const auto before = snapshot(dir);
    DosOptions options;
    options.args = "--dry-run";
    EXPECT_TRUE(ended_with(run_dos(options), {0, dry_run_line(file)}));
    EXPECT_EQ(snapshot(dir), before);
}

// With neither the user file nor the backup, a set-aside earlier backup is
// what a run rebuilds from, and so what a dry run counts.
TEST_F(DosRun, DryRunOfALoneScratchFileCountsIt)
{
    const Bytes file = dry_run_file();
    write_file(dir / ScratchFile, file);
    const auto before = snapshot(dir);
    DosOptions options;
    options.args = "-n";
    EXPECT_TRUE(ended_with(run_dos(options), {0, dry_run_line(file)}));
    EXPECT_EQ(snapshot(dir), before);
}

// Standard output on a run file: a dry run, the help and the version write
// nothing there either.
TEST_F(DosRun, DryRunHelpAndVersionWithOutputOnARunFileTouchNothing)
{
    const Files files;
    files.put(user(), Content::original);
    files.put(backup(), Content::earlier);
    for (const char* args : {"-n", "/?", "--version"}) {
        for (const char* output : {">> BRINDLEX.OLD", ">> BRINDLEX.USR"}) {
            DosOptions options;
            options.args = args;
            options.output = output;
            EXPECT_TRUE(ended_with(run_dos(options), OutputIsRunFile)) << args << " " << output;
            EXPECT_TRUE(files.holds(user(), Content::original)) << args << " " << output;
            EXPECT_TRUE(files.holds(backup(), Content::earlier)) << args << " " << output;
        }
    }
}

// A user file that reads shorter than its directory entry: a dry run says so.
TEST_F(DosRun, DryRunOfAShortReadIsAReadError)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    write_file(user(), sample_user_file(20, 8));
    DosOptions options;
    options.args = "/N";
    options.image_kib = 1440;
    options.cut_chain = UserFile;
    const DosResult got = run_dos(options);
    EXPECT_TRUE(ended_with(got, ReadFailed));
    EXPECT_EQ(got.names, std::vector<std::string>{UserFile});
}

// One record with a keep mark that does not keep it, and a reset block zero
// but for one byte at either end, or zero throughout: every byte of the block
// decides whether a run would change the record.
struct ResetBlock {
    const char* what;
    int non_zero_at; // the block's one non-zero byte; -1: none
    const char* counted;
};

void PrintTo(const ResetBlock& b, std::ostream* os)
{
    *os << b.what;
}

class DryRunBlock : public DosRun, public testing::WithParamInterface<ResetBlock> {};

TEST_P(DryRunBlock, CountsTheRecordByEveryByte)
{
    const ResetBlock& b = GetParam();
    Bytes file = sample_user_file(1);
    file.replace(33, 2, "XX");
    file.replace(35, 32, 32, '\0');
    if (b.non_zero_at >= 0)
        file[35 + b.non_zero_at] = '\x01';
    write_file(user(), file);
    const auto before = snapshot(dir);
    DosOptions options;
    options.args = "/N";
    EXPECT_TRUE(ended_with(run_dos(options), {0, b.counted}));
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DryRunBlock,
    testing::Values(ResetBlock{"LastByteSet", 31, "1 records, 1 to reset, 0 bytes to drop\n\n"},
                    ResetBlock{"FirstByteSet", 0, "1 records, 1 to reset, 0 bytes to drop\n\n"},
                    ResetBlock{"AllZero", -1, "1 records, 0 to reset, 0 bytes to drop\n\n"}),
    [](const auto& param) { return std::string(param.param.what); });

// How the command interpreter is found, and what becomes of a backup that it
// did not make.
struct Interpreter {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> after;
    bool copies;                         // the run finds an interpreter that makes the backup
    const char* empty_program = nullptr; // an empty file of this name on D:
};

void PrintTo(const Interpreter& i, std::ostream* os)
{
    *os << i.what;
}

// A PATH of about 400 characters that names the interpreter's drive last.
std::string long_path()
{
    std::string line = "SET PATH=";
    for (int i = 0; i < 30; ++i)
        line += "C:\\NOWHERE\\DIR" + std::to_string(i) + ";";
    return line + "Z:\\";
}

const Interpreter InterpreterCases[] = {
    {"ComspecNamesTheRealOne", {std::string("SET COMSPEC=") + RealInterpreter}, {}, true},
    {"ComspecNamesNothingThere_PathFindsCommandCom",
     {"SET COMSPEC=C:\\NOWHERE\\COMMAND.COM", "SET PATH=D:\\;Z:\\"},
     {},
     true},
    {"NoComspec_PathFindsCommandCom", {"SET COMSPEC=", "SET PATH=D:\\;Z:\\"}, {}, true},
    // DOSBox's EXEC refuses an empty program with access denied, as DOS
    // refuses a program that a network or SHARE will not let it open.
    {"ComspecAccessDenied_PathFindsCommandCom",
     {"SET COMSPEC=D:\\SHELL.COM", "SET PATH=D:\\;Z:\\"},
     {},
     true,
     "SHELL.COM"},
    {"PathEntryAccessDenied_NextEntryFindsCommandCom",
     {"SET COMSPEC=", "SET PATH=D:\\;Z:\\"},
     {},
     true,
     "COMMAND.COM"},
    // Longer than any command line, as a SET in a batch file can make it.
    {"NoComspec_LongPathFindsCommandCom", {"SET COMSPEC=", long_path()}, {}, true},
    // Too long to name a program (98 characters): the search goes on.
    {"ComspecTooLongToBeAName_PathFindsCommandCom",
     {"SET COMSPEC=C:\\" + std::string(83, 'X') + "\\COMMAND.COM", "SET PATH=Z:\\"},
     {},
     true},
    {"NoInterpreterAnywhere", {"SET COMSPEC=C:\\NOWHERE.COM", "SET PATH=D:\\"}, {}, false},
    // The current directory comes before PATH: a stand-in there is found first.
    {"CommandComInTheCurrentDirectoryFirst",
     {"SET COMSPEC=", "SET PATH=Z:\\", "COPY D:\\NOCOPY.COM C:\\COMMAND.COM > NUL"},
     {"DEL C:\\COMMAND.COM"},
     false},
    {"CopiesNothing", {"SET COMSPEC=D:\\NOCOPY.COM"}, {}, false},
    {"CopiesTheRightLengthWrongly", {"SET COMSPEC=D:\\BADCOPY.COM"}, {}, false},
};

class Interpreters : public DosRun, public testing::WithParamInterface<Interpreter> {};

TEST_P(Interpreters, MakeTheBackupOrStopTheRun)
{
    const Interpreter& i = GetParam();
    const Files files;
    files.put(user(), Content::original);
    files.put(backup(), Content::earlier);
    if (i.empty_program != nullptr)
        write_file(harness / i.empty_program, "");

    DosOptions options;
    options.before = i.before;
    options.after = i.after;
    EXPECT_TRUE(ended_with(run_dos(options), i.copies ? Done : BackupFailed));
    EXPECT_TRUE(files.holds(user(), i.copies ? Content::reset : Content::original));
    EXPECT_TRUE(files.holds(backup(), i.copies ? Content::original : Content::earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Found, Interpreters, testing::ValuesIn(InterpreterCases),
                         [](const auto& param) { return std::string(param.param.what); });

// What a run stopped at any step leaves, and what the next run makes of it.
// An interpreter that copies nothing keeps the backup that the run starts
// with, so that what the start made of the left-overs shows.
struct LeftOver {
    const char* what;
    Content user, backup, new_file, scratch;
    bool copies;
    const Outcome* want;
    Content want_user, want_backup;
    Content want_new = Content::none, want_scratch = Content::none; // kept: the only copy
};

void PrintTo(const LeftOver& l, std::ostream* os)
{
    *os << l.what;
}

using C = Content;
const LeftOver LeftOverCases[] = {
    {"NewFileWhileWriting", C::original, C::original, C::half, C::none, true, &Done, C::reset,
     C::original},
    // Removed before anything else, even where the run then fails.
    {"NewFileWhenTheBackupFails", C::original, C::earlier, C::half, C::none, false, &BackupFailed,
     C::original, C::earlier},
    // Stopped between the removal of the user file and the rename.
    {"NewFileInPlaceOfTheUserFile", C::none, C::original, C::reset, C::none, true, &Done, C::reset,
     C::original},
    // Stopped before COPY made anything, or while it wrote: the earlier backup
    // set aside goes back.
    {"EarlierBackupAside_NoCopy", C::original, C::none, C::none, C::earlier, false, &BackupFailed,
     C::original, C::earlier},
    {"EarlierBackupAside_HalfACopy", C::original, C::half, C::none, C::earlier, false,
     &BackupFailed, C::original, C::earlier},
    // Stopped once COPY had finished: the complete backup stays.
    {"EarlierBackupAside_CompleteCopy", C::original, C::original, C::none, C::earlier, false,
     &BackupFailed, C::original, C::original},
    // Stopped after the rename, before the earlier backup went: the backup
    // made the user file, and stays.
    {"EarlierBackupAside_UserFileRewritten", C::reset, C::original, C::none, C::earlier, false,
     &BackupFailed, C::reset, C::original},
    // Stopped between the removal of the user file and the rename: the
    // backup is complete.
    {"EarlierBackupAside_NoUserFile", C::none, C::original, C::reset, C::earlier, true, &Done,
     C::reset, C::original},
    {"StrayScratchFile_NoUserFile", C::none, C::earlier, C::none, C::half, true, &Done,
     C::reset_earlier, C::earlier},
    // The only copy of the data: made by a rename alone, so whole, it becomes
    // the backup again.
    {"ScratchFileAlone", C::none, C::none, C::none, C::earlier, true, &Done, C::reset_earlier,
     C::earlier},
    // Perhaps the only copy, and perhaps cut short: left as it is.
    {"NewFileAlone", C::none, C::none, C::reset, C::none, true, &NotFound, C::none, C::none,
     C::reset},
    {"NewFileAndScratchFileAlone", C::none, C::none, C::reset, C::earlier, true, &NotFound, C::none,
     C::none, C::reset, C::earlier},
};

class LeftOvers : public DosRun, public testing::WithParamInterface<LeftOver> {};

// On a floppy image, whose directory the run can read and so see that no
// two of its files share a chain.
TEST_P(LeftOvers, AreFinishedByTheNextRun)
{
    const LeftOver& l = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    files.put(user(), l.user);
    files.put(backup(), l.backup);
    files.put(dir / NewFile, l.new_file);
    files.put(dir / ScratchFile, l.scratch);

    DosOptions options;
    options.image_kib = 1440;
    if (!l.copies)
        options.before = {"SET COMSPEC=D:\\NOCOPY.COM"};
    EXPECT_TRUE(ended_with(run_dos(options), *l.want));
    EXPECT_TRUE(files.holds(user(), l.want_user));
    EXPECT_TRUE(files.holds(backup(), l.want_backup));
    EXPECT_TRUE(files.holds(dir / NewFile, l.want_new));
    EXPECT_TRUE(files.holds(dir / ScratchFile, l.want_scratch));
}

// On a host directory, whose clusters DOS cannot read: a left-over with data
// beside another file with data may share its chain, and nothing is touched;
// a left-over with no other file is finished as on the image.
TEST_P(LeftOvers, WhereTheDirectoryCannotBeReadAreLeftAlone)
{
    const LeftOver& l = GetParam();
    const Files files;
    files.put(user(), l.user);
    files.put(backup(), l.backup);
    files.put(dir / NewFile, l.new_file);
    files.put(dir / ScratchFile, l.scratch);
    const auto before = snapshot(dir);
    const int with_data = (l.user != C::none) + (l.backup != C::none) + (l.new_file != C::none) +
                          (l.scratch != C::none);
    const bool new_file_may_share = l.new_file != C::none && with_data > 1;
    const bool scratch_may_share = l.scratch != C::none && with_data > 1;

    DosOptions options;
    if (!l.copies)
        options.before = {"SET COMSPEC=D:\\NOCOPY.COM"};
    const DosResult got = run_dos(options);
    if (new_file_may_share || scratch_may_share) {
        EXPECT_TRUE(ended_with(got, new_file_may_share ? WriteFailed : BackupFailed));
        EXPECT_EQ(snapshot(dir), before);
        return;
    }
    EXPECT_TRUE(ended_with(got, *l.want));
    EXPECT_TRUE(files.holds(user(), l.want_user));
    EXPECT_TRUE(files.holds(backup(), l.want_backup));
    EXPECT_TRUE(files.holds(dir / NewFile, l.want_new));
    EXPECT_TRUE(files.holds(dir / ScratchFile, l.want_scratch));
}

INSTANTIATE_TEST_SUITE_P(Runs, LeftOvers, testing::ValuesIn(LeftOverCases),
                         [](const auto& param) { return std::string(param.param.what); });

// What may be found at the user file's name, or at the backup's; none of it
// is changed.
struct Planted {
    const char* what;
    const char* name;
    bool user_file;
    const Outcome* want;
};

void PrintTo(const Planted& p, std::ostream* os)
{
    *os << p.what;
}

const Planted PlantedDirectories[] = {
    {"UserFileIsADirectory", UserFile, false, &NotRegular},
    {"BackupIsADirectory_NoUserFile", BackupFile, false, &NotRegular},
    {"NewFileIsADirectory", NewFile, true, &NotRegular},
    {"ScratchFileIsADirectory", ScratchFile, true, &NotRegular},
    // COPY would copy into it.
    {"BackupIsADirectory", BackupFile, true, &BackupFailed},
};

class NotAFile : public DosRun, public testing::WithParamInterface<Planted> {};

TEST_P(NotAFile, IsLeftAlone)
{
    const Planted& p = GetParam();
    fs::create_directory(dir / p.name);
    write_file(dir / p.name / "KEEP", "x");
    if (p.user_file)
        write_file(user(), sample_user_file(6));
    const auto before = snapshot(dir);

    EXPECT_TRUE(ended_with(run_dos(), *p.want));
    EXPECT_EQ(snapshot(dir), before);
    // A dry run says what the run would, but for the backup, which it does
    // not make.
    if (p.want != &BackupFailed) {
        DosOptions options;
        options.args = "/N";
        EXPECT_TRUE(ended_with(run_dos(options), *p.want));
        EXPECT_EQ(snapshot(dir), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NotAFile, testing::ValuesIn(PlantedDirectories),
                         [](const auto& param) { return std::string(param.param.what); });

// The read-only attribute, which only a FAT file system holds for DOSBox;
// DOSBox does not enforce it, so the run alone keeps the file as it is.
TEST_F(DosRun, LeavesAReadOnlyUserFileExactlyAsItWas)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(4, 2);
    write_file(user(), original);
    DosOptions options;
    options.image_kib = 360;
    options.read_only = {UserFile};

    // Twice: the backup of a read-only file must not stop the next backup.
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        const DosResult got = run_dos(options);
        EXPECT_TRUE(ended_with(got, NotFound));
        EXPECT_EQ(got.read_only, std::vector<std::string>{UserFile});
        EXPECT_TRUE(same_bytes(read_file(user()), original));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
        EXPECT_TRUE(no_stray_files(dir));
    }

    // Nothing of the read-only time may stand in the way once it is writable.
    options.read_only.clear();
    EXPECT_TRUE(ended_with(run_dos(options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// A whole run on a FAT file system, where DOSBox's own code deletes and
// renames, with a stray new file and an earlier backup, both read-only.
TEST_F(DosRun, RunsOnAFatFloppy)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(30, 9);
    write_file(user(), original);
    write_file(backup(), "an earlier backup");
    write_file(dir / NewFile, "left by a run that was stopped");
    DosOptions options;
    options.image_kib = 360;
    options.read_only = {BackupFile, NewFile};

    EXPECT_TRUE(ended_with(run_dos(options), Done));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
    EXPECT_TRUE(no_stray_files(dir));
}

// A floppy with room for the user file and its backup but not for the new
// file beside them, or with room for the user file alone.
struct Fill {
    const char* what;
    std::size_t records;
    const Outcome* want;
};

void PrintTo(const Fill& f, std::ostream* os)
{
    *os << f.what;
}

class SmallDrive : public DosRun, public testing::WithParamInterface<Fill> {};

TEST_P(SmallDrive, LosesNothing)
{
    const Fill& f = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    // On a 360 KiB floppy, about 345 KiB free.
    const Bytes original = sample_user_file(f.records, 5);
    const Bytes earlier = sample_user_file(3);
    write_file(user(), original);
    write_file(backup(), earlier);
    DosOptions options;
    options.image_kib = 360;

    EXPECT_TRUE(ended_with(run_dos(options), *f.want));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    // The earlier backup is kept until the new user file is in place.
    EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Floppies, SmallDrive,
                         testing::Values(Fill{"NoRoomForTheNewFile", 1300, &WriteFailed},
                                         Fill{"NoRoomForTheBackup", 2200, &BackupFailed}),
                         [](const auto& param) { return std::string(param.param.what); });

// A drive that DOS says is full, or has room for one copy of the user file: a
// FAT image whose free clusters a filler takes, all but those that room_for
// says. DOSBox would give a file for which there is no room a cluster that is
// not there, and a write reports no failure: only DOS's count of free
// clusters, asked first, keeps the run from losing the data.
struct Full {
    const char* what;
    bool fat16;
    bool earlier;
    bool room_for_a_copy;
    const Outcome* want;
};

void PrintTo(const Full& f, std::ostream* os)
{
    *os << f.what;
}

class FullDrive : public DosRun, public testing::WithParamInterface<Full> {};

TEST_P(FullDrive, TouchesNothing)
{
    const Full& f = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    // 165,000 bytes: 1500 records.
    const Bytes original = sample_user_file(1500);
    const Bytes earlier = sample_user_file(3, 7);
    write_file(user(), original);
    if (f.earlier)
        write_file(backup(), earlier);
    DosOptions options;
    options.image_kib = 1440;
    options.fat16 = f.fat16;
    options.fill_image = "FILL.BIN";
    options.room_for = f.room_for_a_copy ? original.size() : 0;

    const DosResult got = run_dos(options);
    EXPECT_TRUE(ended_with(got, *f.want));
    EXPECT_TRUE(same_bytes(read_file(user()), original));
    if (f.earlier) {
        EXPECT_TRUE(same_bytes(read_file(backup()), earlier));
    } else {
        EXPECT_FALSE(fs::exists(backup()));
    }
    fs::remove(dir / "FILL.BIN");
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Images, FullDrive,
    testing::Values(
        Full{"Floppy_NoFreeCluster", false, false, false, &BackupFailed},
        Full{"Floppy_RoomForTheBackupOnly", false, false, true, &WriteFailed},
        Full{"Floppy_RoomForTheBackupOnly_EarlierBackup", false, true, true, &WriteFailed},
        Full{"Fat16_NoFreeCluster", true, true, false, &BackupFailed},
        Full{"Fat16_RoomForTheBackupOnly", true, false, true, &WriteFailed},
        Full{"Fat16_RoomForTheBackupOnly_EarlierBackup", true, true, true, &WriteFailed}),
    [](const auto& param) { return std::string(param.param.what); });

// A FAT16 drive of 64 KiB clusters, the largest FAT has: 36h gives 128
// sectors of 512 bytes, whose product is more than 16 bits hold. The run
// goes ahead where there is room and refuses before it writes where there
// is not, counting whole clusters: the user file, the backup and the new file
// take three each, and the earlier backup keeps its own while it waits aside.
struct BigCluster {
    const char* what;
    int free_clusters; // -1: all the drive's, some four thousand
    const Outcome* want;
};

void PrintTo(const BigCluster& b, std::ostream* os)
{
    *os << b.what;
}

class BigClusters : public DosRun, public testing::WithParamInterface<BigCluster> {};

TEST_P(BigClusters, CountWholeClustersOfFreeSpace)
{
    const BigCluster& b = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    // 165,000 bytes: 1500 records, three clusters.
    const Bytes original = sample_user_file(1500);
    const Bytes earlier = sample_user_file(3, 7);
    write_file(user(), original);
    write_file(backup(), earlier);
    DosOptions options;
    options.fat16 = true;
    options.cluster_sectors = 128;
    options.free_clusters = b.free_clusters;
    make_image(options);
    ASSERT_FALSE(HasFatalFailure());
    const ImageContents before = image_contents(options);
    options.reuse_image = true;

    EXPECT_TRUE(ended_with(run_dos(options), *b.want));
    // Refused before the COPY: not a cluster written, not a FAT entry given.
    if (b.want == &BackupFailed) {
        EXPECT_TRUE(image_contents(options) == before) << "the image changed";
    }
    const bool done = b.want == &Done;
    EXPECT_TRUE(same_bytes(read_file(user()), done ? expected_after_reset(original) : original));
    EXPECT_TRUE(same_bytes(read_file(backup()), done ? original : earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Fat16, BigClusters,
                         testing::Values(BigCluster{"Room", -1, &Done},
                                         BigCluster{"RoomForTheBackupAndTheNewFile", 6, &Done},
                                         BigCluster{"OneClusterShortOfTheNewFile", 5, &WriteFailed},
                                         BigCluster{"RoomForTheBackupAndOneClusterMore", 4,
                                                    &WriteFailed},
                                         BigCluster{"RoomForTheBackupOnly", 3, &WriteFailed},
                                         BigCluster{"OneClusterShortOfTheBackup", 2, &BackupFailed},
                                         BigCluster{"NoFreeCluster", 0, &BackupFailed}),
                         [](const auto& param) { return std::string(param.param.what); });

// A file that reads shorter than its directory entry says, its cluster chain
// cut after two clusters: nothing is made from what could be read.
struct Cut {
    const char* what;
    bool fat16;
    const char* name;
    bool user_file_there;
    bool backup_there;
};

void PrintTo(const Cut& c, std::ostream* os)
{
    *os << c.what;
}

class ShortRead : public DosRun, public testing::WithParamInterface<Cut> {};

TEST_P(ShortRead, IsAReadErrorAndTouchesNothing)
{
    const Cut& c = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    // 20 records and a fragment on a floppy's 512-byte clusters; 60 on the
    // hard disk image's 2 KiB ones.
    const Bytes cut = sample_user_file(c.fat16 ? 60 : 20, 8);
    const Bytes other = sample_user_file(3, 7);
    std::vector<std::string> names;
    if (c.user_file_there) {
        write_file(user(), c.name == std::string(UserFile) ? cut : other);
        names.push_back(UserFile);
    }
    if (c.backup_there) {
        write_file(backup(), c.name == std::string(BackupFile) ? cut : other);
        names.push_back(BackupFile);
    }
    DosOptions options;
    options.image_kib = 1440;
    options.fat16 = c.fat16;
    options.cut_chain = c.name;

    const DosResult got = run_dos(options);
    EXPECT_TRUE(ended_with(got, ReadFailed));
    std::vector<std::string> left = got.names;
    std::sort(left.begin(), left.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(left, names);
    if (c.user_file_there && c.name != std::string(UserFile)) {
        EXPECT_TRUE(same_bytes(read_file(user()), other));
    }
    if (c.backup_there && c.name != std::string(BackupFile)) {
        EXPECT_TRUE(same_bytes(read_file(backup()), other));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, ShortRead,
    testing::Values(Cut{"Floppy_Backup_NoUserFile", false, BackupFile, false, true},
                    Cut{"Floppy_UserFile", false, UserFile, true, true},
                    Cut{"Floppy_UserFile_NoBackup", false, UserFile, true, false},
                    Cut{"Fat16_Backup_NoUserFile", true, BackupFile, false, true},
                    Cut{"Fat16_UserFile", true, UserFile, true, true}),
    [](const auto& param) { return std::string(param.param.what); });

// A disk that fails what DOS says it did: a commit that is refused, or a file
// that is a byte short of what was written once it is closed. ERRTO.COM runs
// the program with DOS's calls hooked so. The new user file is never put in
// place: Write Error!, with the user file and the backup as they were. And a
// disk that gives the backup's first byte wrong and fails the user file's
// reads after the first: the user file must be read whole, even once the
// backup is known to differ, and what cannot be read is Read Error!.
struct Fault {
    const char* what;
    const char* mode; // ERRTO.COM's
    bool user_file;
    const Outcome* want = &WriteFailed;
};

void PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.what;
}

class FailingDisk : public DosRun, public testing::WithParamInterface<Fault> {};

TEST_P(FailingDisk, IsAnErrorThatKeepsTheFiles)
{
    const Fault& f = GetParam();
    // More than one DOS call moves at once.
    Files files;
    files.original = sample_user_file(1000, 7);
    const Content user_file = f.user_file ? Content::original : Content::none;
    files.put(user(), user_file);
    files.put(backup(), Content::earlier);
    DosOptions options;
    options.program = std::string("D:\\ERRTO.COM ") + f.mode + " D:\\ERR.TXT D:\\USRRESET.COM";

    EXPECT_TRUE(ended_with(run_dos(options), *f.want));
    EXPECT_TRUE(files.holds(user(), user_file));
    EXPECT_TRUE(files.holds(backup(), Content::earlier));
    EXPECT_TRUE(no_stray_files(dir));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingDisk,
                         testing::Values(Fault{"CommitRefused", "/C", true},
                                         Fault{"CommitRefused_BackupOnly", "/C", false},
                                         Fault{"FileCutShortAtItsClose", "/S", true},
                                         Fault{"FileCutShortAtItsClose_BackupOnly", "/S", false},
                                         Fault{"BackupWrong_UserFileCutLate", "/R", true,
                                               &ReadFailed}),
                         [](const auto& param) { return std::string(param.param.what); });

// A power cut once the run has reported: the disk holds what it reported,
// its directory and FAT whole, and the next run finds nothing to mend. DOSBox
// is killed once the batch file has recorded the status, before DOS or
// DOSBox writes anything more; the run's last directory write must be on the
// image by then.
struct Reported {
    const char* what;
    bool fat16;
    Content user;
    Content backup;
};

void PrintTo(const Reported& r, std::ostream* os)
{
    *os << r.what;
}

class PowerCutAfterTheMessage : public DosRun, public testing::WithParamInterface<Reported> {};

TEST_P(PowerCutAfterTheMessage, FindsTheDiskAsTheRunLeftIt)
{
    const Reported& r = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    files.put(user(), r.user);
    files.put(backup(), r.backup);
    const Content source = r.user != Content::none ? r.user : r.backup;
    const Content rewritten = source == Content::original ? Content::reset : Content::reset_earlier;
    DosOptions options;
    options.image_kib = 1440;
    options.fat16 = r.fat16;
    options.cut_after = true;

    const DosResult got = run_dos(options);
    EXPECT_TRUE(ended_with(got, Done));
    std::vector<std::string> names = got.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{BackupFile, UserFile}));
    EXPECT_TRUE(files.holds(user(), rewritten));
    EXPECT_TRUE(files.holds(backup(), source));
    EXPECT_TRUE(file_system_whole(options));

    // The next run, on what the cut left: a reset record stays reset.
    options.reuse_image = true;
    options.cut_after = false;
    const DosResult next = run_dos(options);
    EXPECT_TRUE(ended_with(next, Done));
    EXPECT_EQ(next.names.size(), 2u);
    EXPECT_TRUE(files.holds(user(), rewritten));
    EXPECT_TRUE(files.holds(backup(), rewritten));
    EXPECT_TRUE(file_system_whole(options));
}

INSTANTIATE_TEST_SUITE_P(
    Images, PowerCutAfterTheMessage,
    testing::Values(Reported{"Floppy_BackupOnly", false, Content::none, Content::earlier},
                    Reported{"Floppy_UserFileAndBackup", false, Content::original,
                             Content::earlier},
                    Reported{"Floppy_UserFileOnly", false, Content::original, Content::none},
                    Reported{"Fat16_BackupOnly", true, Content::none, Content::earlier},
                    Reported{"Fat16_UserFileAndBackup", true, Content::original, Content::earlier}),
    [](const auto& param) { return std::string(param.param.what); });

// Two names on one cluster chain, as a power cut inside a rename leaves the
// old name and the new: removing, replacing or putting back either would
// free the other's data. The run stops before it changes anything, and a dry
// run says the same; where the two are alike but apart, the run goes on.
struct Entries {
    const char* what;
    bool fat16;
    Content user, backup, new_file, scratch;
    std::vector<std::pair<std::string, std::string>> shared; // {name, of}
    const Outcome* want;
};

void PrintTo(const Entries& e, std::ostream* os)
{
    *os << e.what;
}

const Entries SharedCases[] = {
    // Cut inside the rename of the new user file into place.
    {"NewFileOnTheUserFilesChain",
     false,
     C::reset,
     C::original,
     C::none,
     C::none,
     {{NewFile, UserFile}},
     &WriteFailed},
    {"NewFileOnTheUserFilesChain_Fat16",
     true,
     C::reset,
     C::original,
     C::none,
     C::none,
     {{NewFile, UserFile}},
     &WriteFailed},
    {"NewFileOnTheUserFilesChain_EarlierBackupAside",
     false,
     C::reset,
     C::original,
     C::none,
     C::earlier,
     {{NewFile, UserFile}},
     &WriteFailed},
    // Cut inside setting the earlier backup aside, or putting it back.
    {"ScratchFileOnTheBackupsChain",
     false,
     C::original,
     C::earlier,
     C::none,
     C::none,
     {{ScratchFile, BackupFile}},
     &BackupFailed},
    {"BackupOnTheScratchFilesChain",
     false,
     C::original,
     C::none,
     C::none,
     C::earlier,
     {{BackupFile, ScratchFile}},
     &BackupFailed},
    {"BackupOnTheScratchFilesChain_NoUserFile",
     false,
     C::none,
     C::none,
     C::none,
     C::earlier,
     {{BackupFile, ScratchFile}},
     &BackupFailed},
    {"BackupOnTheScratchFilesChain_Fat16",
     true,
     C::none,
     C::none,
     C::none,
     C::earlier,
     {{BackupFile, ScratchFile}},
     &BackupFailed},
    // The same bytes on chains of their own are no reason to stop.
    {"NewFileAnExactCopyApart", false, C::reset, C::original, C::reset, C::none, {}, &Done},
};

class SharedClusters : public ImageRun, public testing::WithParamInterface<Entries> {};

TEST_P(SharedClusters, AreNeverRemovedOrReplaced)
{
    const Entries& e = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    files.put(user(), e.user);
    files.put(backup(), e.backup);
    files.put(dir / NewFile, e.new_file);
    files.put(dir / ScratchFile, e.scratch);
    DosOptions options;
    options.image_kib = 1440;
    options.fat16 = e.fat16;
    options.shared_entries = e.shared;
    make_image(options);
    ASSERT_FALSE(HasFatalFailure());
    expect_dry_run_and_run(options, *e.want, files);
}

INSTANTIATE_TEST_SUITE_P(Images, SharedClusters, testing::ValuesIn(SharedCases),
                         [](const auto& param) { return std::string(param.param.what); });

// The same states wherever DOS has the data: a floppy at B:, or at a letter
// past the hard disks', a floppy at A: with another mounted after it (which
// the BIOS then has in its place), a second or a third hard disk (DOSBox's
// BIOS has only two), a partition of a hidden FAT16 type, a subdirectory.
// Every other disk mounted holds the control's state: the same files, the
// new one an exact copy on its own clusters, so that a check that read it
// for the data's would let the run go on. Where the run can read the data's
// directory, the control runs; where it cannot, it stops as well, with
// nothing touched.
struct Drive {
    const char* what;
    bool fat16;
    const char* letter;
    std::vector<std::string> before, after; // the other disks' letters
    unsigned char partition_type = 0x06;
    const char* subdirectory = "";
    bool readable = true; // whether DOSBox's BIOS has the data's disk
    unsigned fillers = 0; // empty files ahead of the run's in its directory
};

void PrintTo(const Drive& d, std::ostream* os)
{
    *os << d.what;
}

const Drive Drives[] = {
    {"FloppyAtB", false, "B", {}, {}},
    {"FloppyAtAWithAnotherAtBBefore", false, "A", {"B"}, {}},
    {"FloppyAtGWithAnotherAtABefore", false, "G", {"A"}, {}},
    {"FloppyAtAWithAnotherAtBAfter", false, "A", {}, {"B"}, 0x06, "", false},
    {"SecondHardDisk", true, "F", {"E"}, {}},
    {"ThirdHardDisk", true, "G", {"E", "F"}, {}, 0x06, "", false},
    {"HiddenFat16Partition", true, "E", {}, {}, 0x16},
    {"FloppySubdirectory", false, "A", {}, {}, 0x06, "DATA/SUB"},
    // The run's files in the third of the directory's 512-byte clusters: its
    // chain is followed in the FAT12, entries of twelve bits.
    {"FloppySubdirectoryOfManyClusters", false, "A", {}, {}, 0x06, "DATA/SUB", true, 40},
    {"Fat16Subdirectory", true, "E", {"F"}, {}, 0x06, "DATA/SUB"},
};

class SharedClustersOnEveryDrive : public ImageRun, public testing::WithParamInterface<Drive> {};

TEST_P(SharedClustersOnEveryDrive, AreSeenOrLeftAlone)
{
    const Drive& d = GetParam();
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    DosOptions options;
    options.image_kib = 1440;
    options.fat16 = d.fat16;
    options.image_letter = d.letter;
    options.partition_type = d.partition_type;
    options.subdirectory = d.subdirectory;
    options.directory_fillers = d.fillers;
    auto clear_dir = [&] {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
    };

    // The other disks: the control's state, and a file more, which is all
    // that tells them from the data's disk in the control.
    files.put(user(), Content::reset);
    files.put(backup(), Content::original);
    files.put(dir / NewFile, Content::reset);
    write_file(dir / "OTHER.TXT", "another disk");
    make_image(options);
    ASSERT_FALSE(HasFatalFailure());
    unsigned others = 0;
    for (auto [letters, mounted] : {std::pair{&d.before, &options.mounted_before},
                                    std::pair{&d.after, &options.mounted_after}}) {
        for (const std::string& letter : *letters) {
            const fs::path other = harness / ("OTHER" + std::to_string(++others) + ".IMG");
            fs::copy_file(image(), other);
            mounted->push_back({letter, other});
        }
    }

    struct State {
        const char* what;
        Content user, backup, new_file, scratch;
        std::vector<std::pair<std::string, std::string>> shared; // {name, of}
        const Outcome* want;
    };
    const State states[] = {
        {"NewFileOnTheUserFilesChain",
         Content::reset,
         Content::original,
         Content::none,
         Content::none,
         {{NewFile, UserFile}},
         &WriteFailed},
        {"BackupOnTheScratchFilesChain",
         Content::none,
         Content::none,
         Content::none,
         Content::earlier,
         {{BackupFile, ScratchFile}},
         &BackupFailed},
        {"NewFileAnExactCopyApart",
         Content::reset,
         Content::original,
         Content::reset,
         Content::none,
         {},
         d.readable ? &Done : &WriteFailed},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.what);
        clear_dir();
        files.put(user(), state.user);
        files.put(backup(), state.backup);
        files.put(dir / NewFile, state.new_file);
        files.put(dir / ScratchFile, state.scratch);
        options.shared_entries = state.shared;
        options.reuse_image = false;
        make_image(options);
        ASSERT_FALSE(HasFatalFailure());
        expect_dry_run_and_run(options, *state.want, files);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, SharedClustersOnEveryDrive, testing::ValuesIn(Drives),
                         [](const auto& param) { return std::string(param.param.what); });

// A second hard disk of the data's layout, probed first, whose run files have
// the sizes of the data's and which has as many free clusters, but whose new
// file has not the attributes of the data's: only those tell that it is not
// the data's drive. On the data's, the new file shares the user file's chain,
// and a file of the new file's size takes the clusters that the other's new
// file has of its own.
TEST_F(DosRun, SharedClustersBesideADiskThatDiffersOnlyInAttributes)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    DosOptions options;
    options.fat16 = true;
    options.image_letter = "F";
    files.put(user(), Content::reset);
    files.put(backup(), Content::original);
    files.put(dir / NewFile, Content::reset);
    make_image(options);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(on_image("mattrib " + mtools_image(options) + "-a ::" + NewFile));
    const fs::path other = harness / "OTHER.IMG";
    fs::copy_file(image(), other);
    options.mounted_before = {{"E", other}};

    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        fs::remove(entry.path());
    files.put(user(), Content::reset);
    files.put(backup(), Content::original);
    files.put(dir / "SAME.BIN", Content::reset);
    options.shared_entries = {{NewFile, UserFile}};
    make_image(options);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes before = read_file(image());
    options.reuse_image = true;
    for (const char* args : {"/N", ""}) {
        SCOPED_TRACE(args);
        options.args = args;
        EXPECT_TRUE(ended_with(run_dos(options), WriteFailed));
        EXPECT_TRUE(read_file(image()) == before) << "the image changed";
    }
}

// Too little memory for the program, its buffer and its stack: LOADFIX
// takes all but `free` KiB of conventional memory, for each of a range of
// sizes across the boundary, in one DOSBox. Below the boundary the run says
// "Read Error!" with nothing touched; at and above it, it runs, or says
// "Backup Error!" with nothing touched where the interpreter cannot start.
struct Memory {
    const char* what;
    Content user;
    Content backup;
};

void PrintTo(const Memory& m, std::ostream* os)
{
    *os << m.what;
}

class LowMemory : public DosRun, public testing::WithParamInterface<Memory> {};

TEST_P(LowMemory, IsAReadErrorThatTouchesNothing)
{
    const Memory& m = GetParam();
    // Over 32 KiB: more than the buffer holds.
    Files files;
    files.original = sample_user_file(400, 9);
    files.earlier = sample_user_file(330, 1);
    files.put(harness / "SEED.USR", m.user);
    files.put(harness / "SEED.OLD", m.backup);
    const Content source = m.user != Content::none ? m.user : m.backup;
    const Content rewritten = source == Content::original ? Content::reset : Content::reset_earlier;

    // How much conventional memory DOSBox has free for a program.
    DosOptions options;
    options.script = {"MEM > D:\\MEM.TXT"};
    ASSERT_EQ(run_dos(options).dosbox.status, 0);
    const Bytes said = read_file(harness / "MEM.TXT");
    const auto kb = said.find(" Kb free conventional memory");
    ASSERT_NE(kb, Bytes::npos) << said;
    const int total = std::stoi(said.substr(said.rfind(' ', kb - 1) + 1));

    constexpr int Least = 30;
    constexpr int Most = 100;
    options.script.clear();
    for (int free = Least; free <= Most; ++free) {
        const std::string k = std::to_string(free);
        std::vector<std::string> step = {"IF EXIST BRINDLEX.* DEL BRINDLEX.*"};
        if (m.user != Content::none)
            step.push_back("COPY D:\\SEED.USR BRINDLEX.USR > NUL");
        if (m.backup != Content::none)
            step.push_back("COPY D:\\SEED.OLD BRINDLEX.OLD > NUL");
        step.push_back("LOADFIX -" + std::to_string(total - free) + " > NUL");
        step.push_back("D:\\USRRESET.COM > D:\\O" + k + ".TXT");
        for (int level = 12; level >= 1; --level)
            step.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO S" + k + "_" +
                           std::to_string(level));
        for (int level = 0; level <= 12; ++level) {
            step.push_back(":S" + k + "_" + std::to_string(level));
            step.push_back("ECHO " + std::to_string(level) + "> D:\\S" + k + ".TXT");
            step.push_back("GOTO E" + k);
        }
        step.push_back(":E" + k);
        step.push_back("LOADFIX -F > NUL");
        step.push_back("DIR /B > D:\\L" + k + ".TXT");
        step.push_back("IF EXIST BRINDLEX.USR COPY BRINDLEX.USR D:\\U" + k + ".USR > NUL");
        step.push_back("IF EXIST BRINDLEX.OLD COPY BRINDLEX.OLD D:\\B" + k + ".OLD > NUL");
        options.script.insert(options.script.end(), step.begin(), step.end());
    }
    ASSERT_EQ(run_dos(options).dosbox.status, 0);

    std::map<int, int> seen;
    bool ran = false;
    for (int free = Least; free <= Most; ++free) {
        const std::string k = std::to_string(free);
        SCOPED_TRACE(k + " KiB free");
        const Bytes status = read_file(harness / ("S" + k + ".TXT"));
        ASSERT_FALSE(status.empty()) << "no status: the run hung or never ended";
        const int got = std::stoi(status);
        ++seen[got];
        ASSERT_TRUE(got == Done.status || got == BackupFailed.status || got == ReadFailed.status)
            << "status " << got;
        const Outcome& want = got == Done.status         ? Done
                              : got == ReadFailed.status ? ReadFailed
                                                         : BackupFailed;
        EXPECT_EQ(read_file(harness / ("O" + k + ".TXT")), crlf_text(want.message));
        // The boundary is one: once the run has had memory enough, more
        // memory is never too little.
        if (got == ReadFailed.status) {
            EXPECT_FALSE(ran) << "too little memory above a size that was enough";
        } else {
            ran = true;
        }
        const bool done = got == Done.status;
        EXPECT_TRUE(files.holds(harness / ("U" + k + ".USR"), done ? rewritten : m.user));
        EXPECT_TRUE(files.holds(harness / ("B" + k + ".OLD"), done ? source : m.backup));
        std::istringstream listing(read_file(harness / ("L" + k + ".TXT")));
        std::vector<std::string> names;
        for (std::string line; std::getline(listing, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                names.push_back(line);
        }
        std::vector<std::string> want_names;
        if (done || m.backup != Content::none)
            want_names.push_back(BackupFile);
        if (done || m.user != Content::none)
            want_names.push_back(UserFile);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, want_names);
    }
    // The sizes reach across the boundary.
    EXPECT_GT(seen[ReadFailed.status], 0);
    EXPECT_GT(seen[Done.status], 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LowMemory,
                         testing::Values(Memory{"UserFileAndEarlierBackup", Content::original,
                                                Content::earlier},
                                         Memory{"BackupOnly", Content::none, Content::earlier}),
                         [](const auto& param) { return std::string(param.param.what); });

// The last kilobytes: every size, to the paragraph, from below the least in
// which DOS loads the program to 4 KiB above it. LOADFIX takes whole
// kilobytes; the environment, which DOS copies for the program below it,
// takes 0 to 1008 bytes more in steps of 16. At every size the program ends
// at once, before any of its C code runs on memory it does not have: "Read
// Error!" and ERRORLEVEL 3, nothing touched; or, with its output appended to
// the user file, which it cannot tell from the user file without memory to
// compare them, 9 with nothing written.
struct Lowest {
    const char* what;
    Content user;
    Content backup;
    const char* args;
    const char* output; // "" for a file of D:, one for each size
    const Outcome* want;
};

void PrintTo(const Lowest& l, std::ostream* os)
{
    *os << l.what;
}

class LowestMemory : public DosRun, public testing::WithParamInterface<Lowest> {};

TEST_P(LowestMemory, EndsBeforeAnyCodeUsesIt)
{
    const Lowest& l = GetParam();
    Files files;
    files.put(harness / "SEED.USR", l.user);
    files.put(harness / "SEED.OLD", l.backup);

    DosOptions options;
    options.script = {"MEM > D:\\MEM.TXT"};
    ASSERT_EQ(run_dos(options).dosbox.status, 0);
    const Bytes said = read_file(harness / "MEM.TXT");
    const auto kb = said.find(" Kb free conventional memory");
    ASSERT_NE(kb, Bytes::npos) << said;
    const int total = std::stoi(said.substr(said.rfind(' ', kb - 1) + 1));

    // DOS needs the program's file and its PSP: from a kilobyte below the
    // file's size to 7 KiB above it.
    const auto program_kib = static_cast<int>(fs::file_size(harness / "USRRESET.COM") / 1024);
    const int least = program_kib - 1;
    const int most = program_kib + 7;
    constexpr int EnvironmentSteps = 64; // of 16 bytes
    options.script.clear();
    int step = 0;
    for (int free = least; free <= most; ++free) {
        for (int pad = 0; pad < EnvironmentSteps; ++pad, ++step) {
            const std::string k = std::to_string(step);
            std::vector<std::string> lines = {"IF EXIST BRINDLEX.* DEL BRINDLEX.*"};
            if (l.user != Content::none)
                lines.push_back("COPY D:\\SEED.USR BRINDLEX.USR > NUL");
            if (l.backup != Content::none)
                lines.push_back("COPY D:\\SEED.OLD BRINDLEX.OLD > NUL");
            // Each variable takes its name, '=', its value and a zero byte.
            std::vector<std::string> variables;
            for (int left = pad * 16; left > 0; left -= 96) {
                const int bytes = std::min(left, 96);
                std::string name = "P";
                name += std::to_string(variables.size());
                variables.push_back(name);
                lines.push_back("SET " + name + "=" + std::string(bytes - name.size() - 2, 'x'));
            }
            lines.push_back("LOADFIX -" + std::to_string(total - free) + " > NUL");
            // ERRORLEVEL 255 stays where DOS cannot load the program.
            lines.push_back("D:\\ERRTO.COM > NUL");
            lines.push_back("D:\\USRRESET.COM " + std::string(l.args) + " " +
                            (l.output[0] != 0 ? std::string(l.output) : "> D:\\O" + k + ".TXT"));
            for (const int level : {255, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1})
                lines.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO S" + k + "_" +
                                std::to_string(level));
            for (const int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 255}) {
                lines.push_back(":S" + k + "_" + std::to_string(level));
                lines.push_back("ECHO " + std::to_string(level) + "> D:\\S" + k + ".TXT");
                lines.push_back("GOTO E" + k);
            }
            lines.push_back(":E" + k);
            lines.push_back("LOADFIX -F > NUL");
            for (const std::string& name : variables)
                lines.push_back("SET " + name + "=");
            lines.push_back("DIR /B > D:\\L" + k + ".TXT");
            lines.push_back("IF EXIST BRINDLEX.USR COPY BRINDLEX.USR D:\\U" + k + ".USR > NUL");
            lines.push_back("IF EXIST BRINDLEX.OLD COPY BRINDLEX.OLD D:\\B" + k + ".OLD > NUL");
            options.script.insert(options.script.end(), lines.begin(), lines.end());
        }
    }
    options.script.push_back("ECHO end> D:\\END.TXT");
    const DosResult got = run_dos(options);
    ASSERT_EQ(got.dosbox.status, 0) << got.dosbox.err;
    ASSERT_EQ(read_file(harness / "END.TXT"), "end\r\n") << "the batch file never ended";

    std::vector<std::string> want_names;
    if (l.backup != Content::none)
        want_names.push_back(BackupFile);
    if (l.user != Content::none)
        want_names.push_back(UserFile);
    step = 0;
    int first_loaded = -1; // the least kilobytes free in which DOS loaded it
    for (int free = least; free <= most; ++free) {
        int loaded = 0; // with the least environment, as each more takes memory
        for (int pad = 0; pad < EnvironmentSteps; ++pad, ++step) {
            const std::string k = std::to_string(step);
            SCOPED_TRACE(std::to_string(free) + " KiB free, " + std::to_string(pad * 16) +
                         " bytes of environment");
            const Bytes status = read_file(harness / ("S" + k + ".TXT"));
            ASSERT_FALSE(status.empty()) << "no status: the run hung or never ended";
            const int level = std::stoi(status);
            if (level == 255)
                continue; // not loaded
            EXPECT_EQ(loaded, pad) << "loaded with more environment, not with less";
            ++loaded;
            if (first_loaded < 0)
                first_loaded = free;
            EXPECT_EQ(level, l.want->status);
            if (l.output[0] == 0) {
                EXPECT_EQ(read_file(harness / ("O" + k + ".TXT")), crlf_text(l.want->message));
            }
            EXPECT_TRUE(files.holds(harness / ("U" + k + ".USR"), l.user));
            EXPECT_TRUE(files.holds(harness / ("B" + k + ".OLD"), l.backup));
            std::istringstream listing(read_file(harness / ("L" + k + ".TXT")));
            std::vector<std::string> names;
            for (std::string line; std::getline(listing, line);) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!line.empty())
                    names.push_back(line);
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, want_names);
        }
        // Over a kilobyte more than the least that loaded it, every
        // environment of the sweep leaves it enough.
        if (first_loaded >= 0 && free >= first_loaded + 2) {
            EXPECT_EQ(loaded, EnvironmentSteps) << free << " KiB free";
        }
    }
    // The sweep begins where DOS cannot load it and reaches 4 KiB above the
    // least in which it can.
    EXPECT_GT(first_loaded, least);
    EXPECT_GE(most, first_loaded + 5);
}

// Where a dry run first has memory enough, against where help does: the run
// takes its buffer (470 records, 51,700 bytes) and 4 KiB of stack beyond the
// 512 bytes that the library keeps below the stack, where the start-up asks
// for 5 KiB of stack alone before any C code runs. So the dry run needs
// 51,188 bytes more than help, and at most a kilobyte more than that (the
// stack in use when it asks, and paragraphs). Each is found to the
// paragraph: whole kilobytes by LOADFIX, then 16 bytes at a time of
// environment, which DOS copies for the program below it.
TEST_F(DosRun, DryRunStartsOnlyWithRoomForTheBufferAndTheStack)
{
    write_file(user(), sample_user_file(3));
    DosOptions options;
    options.script = {"MEM > D:\\MEM.TXT"};
    ASSERT_EQ(run_dos(options).dosbox.status, 0);
    const Bytes said = read_file(harness / "MEM.TXT");
    const auto kb = said.find(" Kb free conventional memory");
    ASSERT_NE(kb, Bytes::npos) << said;
    const int total = std::stoi(said.substr(said.rfind(' ', kb - 1) + 1));
    const auto program_kib = static_cast<int>(fs::file_size(harness / "USRRESET.COM") / 1024);

    // Each step's ERRORLEVEL, 255 where DOS could not load the program.
    struct Step {
        int free; // KiB
        int pad;  // paragraphs of environment
        std::string args;
    };
    auto levels = [&](const std::vector<Step>& steps) {
        options.script.clear();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            const std::string k = std::to_string(i);
            std::vector<std::string> variables;
            for (int left = step.pad * 16; left > 0; left -= 96) {
                const int bytes = std::min(left, 96);
                const std::string name = "P" + std::to_string(variables.size());
                variables.push_back(name);
                options.script.push_back("SET " + name + "=" +
                                         std::string(std::size_t(bytes) - name.size() - 2, 'x'));
            }
            options.script.push_back("LOADFIX -" + std::to_string(total - step.free) + " > NUL");
            options.script.push_back("D:\\ERRTO.COM > NUL");
            options.script.push_back("D:\\USRRESET.COM " + step.args + " > D:\\O" + k + ".TXT");
            for (const int level : {255, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1})
                options.script.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO S" + k +
                                         "_" + std::to_string(level));
            for (const int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 255}) {
                options.script.push_back(":S" + k + "_" + std::to_string(level));
                options.script.push_back("ECHO " + std::to_string(level) + "> D:\\S" + k + ".TXT");
                options.script.push_back("GOTO E" + k);
            }
            options.script.push_back(":E" + k);
            options.script.push_back("LOADFIX -F > NUL");
            for (const std::string& name : variables)
                options.script.push_back("SET " + name + "=");
        }
        options.script.push_back("ECHO end> D:\\END.TXT");
        const DosResult got = run_dos(options);
        EXPECT_EQ(got.dosbox.status, 0) << got.dosbox.err;
        EXPECT_EQ(read_file(harness / "END.TXT"), "end\r\n") << "the batch file never ended";
        std::vector<int> found;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Bytes status = read_file(harness / ("S" + std::to_string(i) + ".TXT"));
            found.push_back(status.empty() ? -1 : std::stoi(status));
        }
        return found;
    };

    // The least kilobytes in which each ends in 0, with no environment more;
    // from there up, each does.
    const char* const Asks[] = {"/?", "/N"};
    std::vector<Step> coarse;
    for (int free = program_kib - 1; free <= program_kib + 100; ++free) {
        for (const char* args : Asks)
            coarse.push_back({free, 0, args});
    }
    const std::vector<int> got = levels(coarse);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, int> least;
    for (std::size_t i = 0; i < coarse.size(); ++i) {
        SCOPED_TRACE(coarse[i].args + " in " + std::to_string(coarse[i].free) + " KiB free");
        ASSERT_NE(got[i], -1) << "no status: the run hung or never ended";
        if (got[i] == 0 && least.count(coarse[i].args) == 0)
            least[coarse[i].args] = coarse[i].free;
        if (least.count(coarse[i].args) != 0) {
            EXPECT_EQ(got[i], 0) << "too little memory above a size that was enough";
        } else {
            EXPECT_TRUE(got[i] == 255 || got[i] == ReadFailed.status) << got[i];
        }
    }
    ASSERT_EQ(least.size(), 2u) << "a sweep that does not reach where each runs";
    ASSERT_GT(least["/?"], program_kib - 1) << "a sweep that begins where help runs";

    // Then the paragraphs of environment, in those kilobytes, that each
    // still runs with: the least memory, to 16 bytes, in which it runs.
    std::vector<Step> fine;
    for (const char* args : Asks) {
        for (int pad = 0; pad < 64; ++pad)
            fine.push_back({least[args], pad, args});
    }
    const std::vector<int> fine_got = levels(fine);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, int> least_bytes;
    for (std::size_t i = 0; i < fine.size(); ++i) {
        SCOPED_TRACE(fine[i].args + " with " + std::to_string(fine[i].pad * 16) +
                     " bytes of environment");
        const int level = fine[i].free * 1024 - fine[i].pad * 16;
        if (fine_got[i] == 0) {
            EXPECT_TRUE(least_bytes.count(fine[i].args) == 0 ||
                        least_bytes[fine[i].args] == level + 16)
                << "ran with more environment, not with less";
            least_bytes[fine[i].args] = level;
        }
    }
    ASSERT_EQ(least_bytes.size(), 2u);
    const int more = least_bytes["/N"] - least_bytes["/?"];
    constexpr int Needed = 51700 + 4096 + 512 - 5120;
    EXPECT_GE(more, Needed - 16) << "the dry run starts without its buffer and stack";
    EXPECT_LE(more, Needed + 1024) << "the dry run asks for more than its buffer and stack";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LowestMemory,
    testing::Values(Lowest{"UserFileAndEarlierBackup", Content::original, Content::earlier, "", "",
                           &ReadFailed},
                    Lowest{"BackupOnly", Content::none, Content::earlier, "", "", &ReadFailed},
                    Lowest{"UserFileAlone", Content::original, Content::none, "", "", &ReadFailed},
                    Lowest{"DryRun", Content::original, Content::earlier, "/N", "", &ReadFailed},
                    Lowest{"OutputAppendedToTheUserFile", Content::original, Content::earlier, "",
                           ">> BRINDLEX.USR", &OutputIsRunFile}),
    [](const auto& param) { return std::string(param.param.what); });

// Standard output on one of the run's own files: its message would damage
// it, and the run would replace or remove it. The shell has emptied it with
// ">" before the run starts; nothing else may change.
struct Redirect {
    const char* what;
    const char* output;
    const char* target; // the run's file it names
    bool appends;
    bool floppy;
    bool second_letter = false; // F: is C:'s directory again
    bool above = false;         // F: is the directory two above C:'s: C: is F:\\W\\DATA
    const char* cd = nullptr;   // a command before the run, such as F:'s own current directory
};

void PrintTo(const Redirect& r, std::ostream* os)
{
    *os << r.what;
}

class OutputOnARunFile : public DosRun, public testing::WithParamInterface<Redirect> {};

TEST_P(OutputOnARunFile, TouchesNothing)
{
    const Redirect& r = GetParam();
    std::string why;
    if (r.floppy && !can_make_images(why))
        GTEST_SKIP() << why;
    const Files files;
    const fs::path data = r.above ? dir / "W" / "DATA" : dir;
    fs::create_directories(data);
    files.put(data / UserFile, Content::original);
    files.put(data / BackupFile, Content::earlier);
    DosOptions options;
    options.output = r.output;
    if (r.floppy)
        options.image_kib = 360;
    if (r.second_letter)
        options.second_letter = "F";
    if (r.above)
        options.c_below = "W/DATA";
    if (r.cd != nullptr)
        options.before = {r.cd};

    const DosResult got = run_dos(options);
    EXPECT_TRUE(ended_with(got, OutputIsRunFile));
    auto want = [&](const char* name, Content content) {
        return r.target == std::string(name) && !r.appends ? Content::empty : content;
    };
    EXPECT_TRUE(files.holds(data / UserFile, want(UserFile, Content::original)));
    EXPECT_TRUE(files.holds(data / BackupFile, want(BackupFile, Content::earlier)));
    EXPECT_TRUE(files.holds(data / NewFile, want(NewFile, Content::none)));
    EXPECT_TRUE(files.holds(data / ScratchFile, want(ScratchFile, Content::none)));
}

INSTANTIATE_TEST_SUITE_P(
    Redirections, OutputOnARunFile,
    testing::Values(
        Redirect{"Backup", "> BRINDLEX.OLD", BackupFile, false, false},
        Redirect{"UserFile", "> BRINDLEX.USR", UserFile, false, false},
        Redirect{"UserFile_Appended", ">> BRINDLEX.USR", UserFile, true, false},
        Redirect{"NewFile", "> BRINDLEX.NEW", NewFile, false, false},
        Redirect{"ScratchFile", "> C:\\BRINDLEX.TMP", ScratchFile, false, false},
        Redirect{"Floppy_Backup", "> BRINDLEX.OLD", BackupFile, false, true},
        Redirect{"Floppy_UserFile_Appended", ">> A:\\BRINDLEX.USR", UserFile, true, true},
        Redirect{"SecondDriveLetter_Backup", "> F:\\BRINDLEX.OLD", BackupFile, false, false, true},
        Redirect{"SecondDriveLetter_UserFile_Appended", ">> F:\\BRINDLEX.USR", UserFile, true,
                 false, true},
        Redirect{"SecondDriveLetterAbove_Backup", "> F:\\W\\DATA\\BRINDLEX.OLD", BackupFile, false,
                 false, true, true},
        Redirect{"SecondDriveLetterAbove_UserFile_Appended", ">> F:\\W\\DATA\\BRINDLEX.USR",
                 UserFile, true, false, true, true},
        // Named by F:'s own current directory, not by a path.
        Redirect{"SecondDriveLetterAbove_ItsCurrentDirectory_Backup", "> F:BRINDLEX.OLD",
                 BackupFile, false, false, true, true, "CD F:\\W\\DATA"}),
    [](const auto& param) { return std::string(param.param.what); });

// A file of the data directory that is not one of the run's is no reason to
// stop, new or appended to.
TEST_F(DosRun, OutputOnAnotherFileOfTheDirectoryRuns)
{
    const Bytes original = sample_user_file(6, 2);
    for (const char* output : {"> LOG.TXT", ">> LOG.TXT"}) {
        SCOPED_TRACE(output);
        write_file(user(), original);
        fs::remove(backup());
        DosOptions options;
        options.output = output;
        const Bytes before = fs::exists(dir / "LOG.TXT") ? read_file(dir / "LOG.TXT") : "";
        const DosResult got = run_dos(options);
        EXPECT_EQ(got.status, 0);
        const Bytes message = crlf_text(Done.message);
        EXPECT_EQ(read_file(dir / "LOG.TXT"), output[1] == '>' ? before + message : message);
        EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
        EXPECT_TRUE(same_bytes(read_file(backup()), original));
    }
}

// On a disk image DOSBox stamps every file alike: a file of the directory
// with a run file's size and stamp is still no run file where its bytes
// differ.
TEST_F(DosRun, OutputOnAnotherFileOfTheSameSizeAndStampRuns)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(6, 2);
    Bytes log = original;
    log.back() = static_cast<char>(log.back() ^ 1);
    write_file(user(), original);
    write_file(dir / "LOG.TXT", log);
    DosOptions options;
    options.image_kib = 360;
    options.output = ">> LOG.TXT";

    const DosResult got = run_dos(options);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(read_file(dir / "LOG.TXT"), log + crlf_text(Done.message));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

// A drive that may not be written at all, such as a CD-ROM, is a permission
// problem like a read-only directory, though DOS also says it has no room.
TEST_F(DosRun, ReadOnlyDriveIsAPermissionProblem)
{
    for (const bool user_file : {true, false}) {
        SCOPED_TRACE(user_file ? "user file and backup" : "backup only");
        const Files files;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        if (user_file)
            files.put(user(), Content::original);
        files.put(backup(), Content::earlier);
        const auto before = snapshot(dir);
        DosOptions options;
        options.cdrom = true;
        EXPECT_TRUE(ended_with(run_dos(options), NotFound));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// A set-aside earlier backup that cannot be removed once the new user file is
// in place, since the interpreter left a directory at its name, is reported.
TEST_F(DosRun, SetAsideBackupThatCannotBeRemovedIsABackupError)
{
    const Files files;
    files.put(user(), Content::original);
    files.put(backup(), Content::earlier);
    DosOptions options;
    options.before = {"SET COMSPEC=D:\\DIRTMP.COM"};

    EXPECT_TRUE(ended_with(run_dos(options), BackupFailed));
    EXPECT_TRUE(files.holds(user(), Content::reset));
    EXPECT_TRUE(files.holds(backup(), Content::original));
    EXPECT_TRUE(fs::is_directory(dir / ScratchFile));
}

// A data directory in which nothing may be created is a permission problem,
// with an earlier backup or without; nothing changes.
TEST_F(DosRun, ReadOnlyDirectoryIsAPermissionProblem)
{
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "earlier backup" : "no backup");
        const Files files;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        files.put(user(), Content::original);
        if (earlier)
            files.put(backup(), Content::earlier);
        const auto before = snapshot(dir);
        DosOptions options;
        options.read_only_directory = true;
        EXPECT_TRUE(ended_with(run_dos(options), NotFound));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Standard output on a full floppy: the run itself succeeded.
TEST_F(DosRun, MessageThatCannotBeWrittenIsReportedByTheStatus)
{
    std::string why;
    if (!can_make_images(why))
        GTEST_SKIP() << why;
    const Bytes original = sample_user_file(3);
    write_file(user(), original);
    DosOptions options;
    options.image_kib = 160;
    options.files_on_image = false;
    // Appended to a file that fills the floppy to its last cluster: DOSBox
    // would give a new file a cluster that is not there.
    options.fill_image = "FULL.BIN";
    options.output = ">> A:\\FULL.BIN";

    EXPECT_TRUE(ended_with(run_dos(options), OutputFailed));
    EXPECT_TRUE(same_bytes(read_file(user()), expected_after_reset(original)));
    EXPECT_TRUE(same_bytes(read_file(backup()), original));
}

// An operator's batch file finds USRRESET along PATH and goes on after it,
// branching on its ERRORLEVEL.
TEST_F(DosRun, BatchFileBranchesOnErrorlevel)
{
    const Bytes original = sample_user_file(4, 1);
    write_file(user(), original);
    DosOptions options;
    options.script = {
        "SET PATH=D:\\;Z:\\",
        ":AGAIN",
        "USRRESET",
        "IF ERRORLEVEL 1 GOTO FAILED",
        "ECHO reset done>> D:\\LOG.TXT",
        // The next run finds neither file.
        "DEL BRINDLEX.USR",
        "DEL BRINDLEX.OLD",
        "GOTO AGAIN",
        ":FAILED",
        "ECHO reset failed>> D:\\LOG.TXT",
    };

    const DosResult got = run_dos(options);
    EXPECT_EQ(got.dosbox.status, 0);
    EXPECT_EQ(read_file(harness / "LOG.TXT"), "reset done\r\nreset failed\r\n");
    EXPECT_EQ(read_file(user()), "");
    EXPECT_TRUE(no_stray_files(dir));
}

// Whether a process that start_usrreset began has ended, leaving it to be
// waited for.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The users' own setting: a DOS application under DOSBox updates records in
// place (open, a tick of work, read, count, write back, close) while the
// host's build runs again and again on the directory DOSBox has as C:. A run
// must never replace the file while the application has it open, or the
// application's write goes into the file the rename set aside and is lost.
TEST_F(DosRun, ApplicationUpdatingInPlaceWhileTheHostRunsLosesNoUpdate)
{
    constexpr unsigned Updates = 300;
    constexpr unsigned Records = 50;
    constexpr std::size_t Block = 35; // the 32 bytes a reset clears
    // Every keep mark: the application fills each record's block, and runs
    // clear it unless the mark holds two blanks. The counter starts at 0.
    Bytes original = sample_user_file(Records);
    for (std::size_t at = 0; at < original.size(); at += 110)
        original.replace(at, 2, 2, '\0');
    write_file(user(), original);
    DosOptions options;
    options.script = {"D:\\UPDATER.COM " + std::to_string(Updates) + " " + std::to_string(Records)};
    write_file(harness / "RUN.BAT", batch(options, "C:"));
    RunOptions application = dosbox("120");
    application.command.insert(application.command.end(), {"-c", "CALL D:\\RUN.BAT", "-c", "exit"});
    const fs::path marker = harness / "UPDATED.TXT";

    const pid_t started = start_usrreset(harness, application);
    RunOptions host;
    host.command = {USRRESET_HOST_BINARY};
    std::map<int, int> outcomes;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (int run = 0; run < 5000 && std::chrono::steady_clock::now() < give_up; ++run) {
        if (fs::exists(marker) || has_ended(started))
            break;
        const RunResult got = run_usrreset(dir, host);
        ++outcomes[got.status];
        EXPECT_TRUE(ended_with(got, Done) || ended_with(got, Busy) || ended_with(got, Changed))
            << "run " << run << ": status " << got.status << ", output \"" << got.out
            << "\", errors \"" << got.err << "\"";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const RunResult ended = wait_usrreset(started, harness, application);
    EXPECT_EQ(ended.status, 0) << (ended.status == 124 ? "timed out; " : "") << ended.err;
    EXPECT_EQ(read_file(marker), "updated " + std::to_string(Updates) + "\n");

    std::ostringstream seen;
    for (const auto& [status, runs] : outcomes)
        seen << " " << runs << " ended with status " << status << ";";
    SCOPED_TRACE("runs:" + seen.str());
    RecordProperty("runs", seen.str());
    const Bytes after = read_file(user());
    ASSERT_EQ(after.size(), original.size());
    const Bytes filled(32, 'U');
    const Bytes cleared(32, '\0');
    unsigned reset_since = 0;
    for (unsigned r = 0; r < Records; ++r) {
        const std::size_t at = r * 110;
        const unsigned count =
            static_cast<unsigned char>(after[at]) | static_cast<unsigned char>(after[at + 1]) << 8;
        EXPECT_EQ(count, Updates / Records + (r < Updates % Records ? 1 : 0)) << "record " << r;
        const Bytes block = after.substr(at + Block, 32);
        const bool keeps = original.compare(at + 33, 2, "  ") == 0;
        EXPECT_TRUE(block == filled || (!keeps && block == cleared)) << "record " << r;
        reset_since += block == cleared ? 1 : 0;
        EXPECT_EQ(after.substr(at + 2, Block - 2), original.substr(at + 2, Block - 2))
            << "record " << r;
        EXPECT_EQ(after.substr(at + Block + 32, 110 - Block - 32),
                  original.substr(at + Block + 32, 110 - Block - 32))
            << "record " << r;
    }
    // The runs met the application at work: some found it holding the file,
    // and some reset records it had already updated.
    EXPECT_GT(outcomes[Busy.status], 0);
    EXPECT_GT(reset_since, 0u);
}

} // namespace
