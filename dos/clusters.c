/* clusters.h: the shared-cluster check, by the FCB search, INT 25h or the
 * BIOS, whichever can read the directory of the current drive. */
#include "clusters.h"

#include "dos_calls.h"

#include <string.h>

#define MaxNames 4
#define SectorBytes 512
/* The disks the BIOS is asked for: two floppy drives, four hard disks. */
#define FloppyDisks 2
#define HardDisks 4

/* One file as a directory entry gives it. */
struct Found {
    int there;
    unsigned attributes;
    unsigned long size;
    int size_known;
    unsigned cluster;
};

/* A FAT volume as DOS (INT 25h, by drive letter) or the BIOS (INT 13h, by
 * disk number) reads it; sectors are counted from its boot sector. */
struct Volume {
    int through_dos;
    unsigned drive; /* 0 for A: through DOS; the disk's number through the BIOS */
    struct BiosGeometry geometry;
    unsigned long start; /* the boot sector, from the start of the disk */
    unsigned cluster_sectors;
    unsigned long fat;
    unsigned fat_sectors;
    unsigned long root;
    unsigned root_sectors;
    unsigned long data; /* where cluster 2 begins */
    unsigned clusters;
    int fat16;
    unsigned char* buffer;       /* two sectors */
    unsigned long fat_in_buffer; /* the FAT sector that buffer holds, or NoSector */
};

#define NoSector 0xFFFFFFFFUL

static unsigned word_at(const unsigned char* bytes)
{
    return bytes[0] | (unsigned)bytes[1] << 8;
}

static unsigned long long_at(const unsigned char* bytes)
{
    return word_at(bytes) | (unsigned long)word_at(bytes + 2) << 16;
}

static int read_sector(struct Volume* volume, unsigned long sector, unsigned char* into)
{
    volume->fat_in_buffer = NoSector;
    if (!volume->through_dos)
        return bios_read(volume->drive, &volume->geometry, volume->start + sector, into) == 0;
    /* What a read that says it succeeded but read nothing leaves (DOSBox's
     * INT 25h) is no boot sector and no directory entry. */
    memset(into, 0, SectorBytes);
    return dos_absolute_read(volume->drive, sector, into) == DosOk;
}

/* The entry of cluster in the first FAT. */
static int fat_entry(struct Volume* volume, unsigned cluster, unsigned* value)
{
    unsigned long at = volume->fat16 ? cluster * 2UL : cluster * 3UL / 2;
    unsigned long sector = volume->fat + at / SectorBytes;
    unsigned offset = (unsigned)(at % SectorBytes);
    if (volume->fat_in_buffer != sector) {
        if (!read_sector(volume, sector, volume->buffer))
            return 0;
        volume->fat_in_buffer = sector;
    }
    /* A FAT12 entry can straddle two sectors. */
    if (offset == SectorBytes - 1) {
        if (!read_sector(volume, sector + 1, volume->buffer + SectorBytes))
            return 0;
        /* The second sector went where the first stays. */
        volume->fat_in_buffer = sector;
    }
    *value = word_at(volume->buffer + offset);
    if (!volume->fat16)
        *value = (cluster & 1) != 0 ? *value >> 4 : *value & 0xFFF;
    return 1;
}

/* Whether the volume's FAT has as many free clusters as DOS says its drive
 * has: two disks of one layout, the same files at the same names and sizes,
 * but their clusters given out otherwise, differ here. */
static int same_free_clusters(struct Volume* volume, unsigned free_clusters)
{
    /* Entries 0 and 1 hold no cluster; at most 65,526 in all. */
    unsigned entries = volume->clusters + 2;
    unsigned left;
    unsigned long sector;
    unsigned cluster;
    unsigned value;
    unsigned free_count = 0;
    const unsigned char* at;
    const unsigned char* end;
    if (!volume->fat16) {
        for (cluster = 2; cluster - 2 < volume->clusters; ++cluster) {
            if (!fat_entry(volume, cluster, &value))
                return 0;
            free_count += value == 0;
        }
        return free_count == free_clusters;
    }
    /* FAT16, sector by sector and in 16 bits: a large drive has many
     * clusters, and this comes before every run. */
    for (sector = volume->fat, left = entries; left > 0; ++sector) {
        if (!read_sector(volume, sector, volume->buffer))
            return 0;
        at = volume->buffer;
        end = at + (left < SectorBytes / 2 ? left : SectorBytes / 2) * 2;
        if (left == entries)
            at += 4;
        left -= (unsigned)(end - volume->buffer) / 2;
        for (; at < end; at += 2)
            free_count += (at[0] | at[1]) == 0;
    }
    return free_count == free_clusters;
}

/* Takes the layout of the FAT12 or FAT16 volume whose boot sector is at
 * volume->start; whether it is the layout DOS gives for the current drive,
 * free clusters included. */
static int take_layout(struct Volume* volume, const struct DosLayout* layout)
{
    unsigned char* boot = volume->buffer;
    unsigned long total;
    unsigned long clusters;
    unsigned fats;
    if (!read_sector(volume, 0UL, boot) || word_at(boot + 11) != SectorBytes || boot[13] == 0)
        return 0;
    volume->cluster_sectors = boot[13];
    fats = boot[16];
    volume->fat_sectors = word_at(boot + 22); /* 0 on FAT32, which is not read here */
    total = word_at(boot + 19);
    if (total == 0)
        total = long_at(boot + 32);
    volume->root_sectors =
        (unsigned)(((unsigned long)word_at(boot + 17) * 32 + SectorBytes - 1) / SectorBytes);
    volume->fat = word_at(boot + 14);
    volume->root = volume->fat + (unsigned long)fats * volume->fat_sectors;
    volume->data = volume->root + volume->root_sectors;
    if (fats == 0 || volume->fat_sectors == 0 || total <= volume->data)
        return 0;
    clusters = (total - volume->data) / volume->cluster_sectors;
    if (clusters > 65524UL)
        return 0;
    volume->clusters = (unsigned)clusters;
    volume->fat16 = clusters >= 4085;
    /* The FAT must hold an entry for every cluster. */
    if ((volume->fat16 ? (clusters + 2) * 2 : (clusters + 2) * 3 / 2 + 1) >
        (unsigned long)volume->fat_sectors * SectorBytes)
        return 0;
    return layout->sector_bytes == SectorBytes &&
           layout->cluster_sectors == volume->cluster_sectors &&
           layout->clusters == volume->clusters &&
           same_free_clusters(volume, layout->free_clusters);
}

/* Looks in the directory that begins at cluster (0: the root) for name, in
 * 8 + 3 form: 1 with its entry, 0 where it is not there, -1 where the
 * directory cannot be read. */
static int find_in_directory(struct Volume* volume, unsigned cluster, const char* name,
                             unsigned char* entry)
{
    unsigned long sector = volume->root;
    unsigned left = volume->root_sectors;
    unsigned steps = 0;
    unsigned i;
    unsigned char* bytes = volume->buffer;
    for (;;) {
        if (cluster != 0) {
            sector = volume->data + (cluster - 2UL) * volume->cluster_sectors;
            left = volume->cluster_sectors;
        }
        for (; left > 0; --left, ++sector) {
            if (!read_sector(volume, sector, bytes))
                return -1;
            for (i = 0; i < SectorBytes; i += 32) {
                if (bytes[i] == 0)
                    return 0; /* the end of the directory */
                /* Long names and volume labels carry the label bit. */
                if (memcmp(bytes + i, name, 11) == 0 && (bytes[i + 11] & DosVolumeLabel) == 0) {
                    memcpy(entry, bytes + i, 32);
                    return 1;
                }
            }
        }
        if (cluster == 0)
            return 0;
        if (!fat_entry(volume, cluster, &cluster))
            return -1;
        if (cluster >= (volume->fat16 ? 0xFFF8u : 0xFF8u))
            return 0;
        /* A chain that leaves the volume or runs round is no directory. */
        if (cluster < 2 || cluster - 2 >= volume->clusters || ++steps > volume->clusters)
            return -1;
    }
}

/* The 8 + 3 form of the first name in text, up to a backslash or the end;
 * gives where the next begins. */
static const char* next_name(const char* text, char* name)
{
    unsigned i = 0;
    memset(name, ' ', 11);
    for (; *text != 0 && *text != '\\'; ++text) {
        if (*text == '.')
            i = 8;
        else if (i < 11)
            name[i++] = *text;
    }
    return *text == '\\' ? text + 1 : text;
}

/* The first clusters of the named files, read from the volume, where the
 * current directory is there and holds each of them just as DOS says. */
static int read_clusters(struct Volume* volume, const char* path, const char* const* names,
                         unsigned count, struct Found* found)
{
    static char name[11];
    static unsigned char entry[32];
    unsigned clusters[MaxNames];
    unsigned directory = 0;
    unsigned i;
    int there;
    while (*path != 0) {
        path = next_name(path, name);
        if (find_in_directory(volume, directory, name, entry) != 1 ||
            (entry[11] & DosDirectory) == 0 || word_at(entry + 26) == 0)
            return 0;
        directory = word_at(entry + 26);
    }
    for (i = 0; i < count; ++i) {
        (void)next_name(names[i], name);
        there = find_in_directory(volume, directory, name, entry);
        if (there < 0 || there != found[i].there)
            return 0;
        if (there && (!found[i].size_known || long_at(entry + 28) != found[i].size ||
                      entry[11] != found[i].attributes))
            return 0;
        clusters[i] = there ? word_at(entry + 26) : 0;
    }
    for (i = 0; i < count; ++i)
        found[i].cluster = clusters[i];
    return 1;
}

/* The partition table's kinds that hold no boot sector of their own:
 * none, and the extended partitions, whose logical drives are not read. */
static int holds_a_volume(unsigned type)
{
    return type != 0x00 && type != 0x05 && type != 0x0F && type != 0x85;
}

/* Fills in first clusters from the volume whose boot sector is at
 * volume->start, where it is the current drive's. */
static int from_volume(struct Volume* volume, const struct DosLayout* layout, const char* path,
                       const char* const* names, unsigned count, struct Found* found)
{
    return take_layout(volume, layout) && read_clusters(volume, path, names, count, found);
}

/* Fills in first clusters from a disk that the BIOS reads: the floppy, or
 * the whole disk, or any primary partition of a hard disk, whose layout,
 * free clusters and directory are the current drive's. The BIOS numbers
 * disks its own way (DOSBox gives it only the last floppy mounted, as its
 * first, and two hard disks), so every disk is tried. */
static int from_bios(struct Volume* volume, const struct DosLayout* layout, const char* path,
                     const char* const* names, unsigned count, struct Found* found)
{
    static const unsigned disks[FloppyDisks + HardDisks] = {0x00, 0x01, 0x80, 0x81, 0x82, 0x83};
    unsigned long starts[4];
    unsigned types[4];
    unsigned d;
    unsigned i;
    volume->through_dos = 0;
    for (d = 0; d < FloppyDisks + HardDisks; ++d) {
        volume->drive = disks[d];
        volume->start = 0;
        if (bios_geometry(volume->drive, &volume->geometry) != 0)
            continue;
        if (from_volume(volume, layout, path, names, count, found))
            return 1;
        if (d < FloppyDisks || !read_sector(volume, 0UL, volume->buffer) ||
            volume->buffer[510] != 0x55 || volume->buffer[511] != 0xAA)
            continue;
        for (i = 0; i < 4; ++i) {
            types[i] = volume->buffer[446 + i * 16 + 4];
            starts[i] = long_at(volume->buffer + 446 + i * 16 + 8);
        }
        for (i = 0; i < 4; ++i) {
            volume->start = starts[i];
            if (holds_a_volume(types[i]) && starts[i] != 0 &&
                from_volume(volume, layout, path, names, count, found))
                return 1;
        }
    }
    return 0;
}

/* Fills in first clusters from the current drive's directory: read through
 * DOS, by the drive's letter, else through the BIOS. */
static int clusters_from_disk(const char* const* names, unsigned count, struct Found* found,
                              unsigned char* buffer)
{
    static char path[64];
    struct DosLayout layout;
    struct Volume volume;
    /* What DOS holds of the drive goes to the disk first, so that the disk
     * says what DOS does. */
    dos_reset_disks();
    if (dos_drive_layout(&layout) != DosOk || layout.sector_bytes != SectorBytes ||
        dos_current_directory(path) != DosOk)
        return 0;
    volume.buffer = buffer;
    volume.through_dos = 1;
    volume.drive = dos_current_drive();
    volume.start = 0;
    if (from_volume(&volume, &layout, path, names, count, found))
        return 1;
    return from_bios(&volume, &layout, path, names, count, found);
}

/* Whether name is there, with its attributes and size as DOS gives them
 * for any drive: -1 where DOS cannot say whether it is there. */
static int look_up(const char* name, struct Found* found)
{
    int handle;
    int result = dos_get_attributes(name, &found->attributes);
    found->there = result == DosOk;
    found->size = 0;
    found->size_known = 1;
    found->cluster = 0;
    if (result == DosFileNotFound || result == DosPathNotFound)
        return 0;
    if (result != DosOk)
        return -1;
    /* A file whose size DOS cannot give may have data. */
    if (dos_open(name, &handle) != DosOk) {
        found->size_known = 0;
        return 1;
    }
    found->size_known = dos_seek(handle, DosFromEnd, 0UL, &found->size) == DosOk;
    (void)dos_close(handle); /* read only: nothing is lost */
    return 1;
}

static int has_data(const struct Found* found)
{
    return found->there && (found->size != 0 || !found->size_known);
}

/* Whether two files with data could share a chain: one of them is among
 * left_overs. */
static int may_pair(const struct Found* found, unsigned left_overs, unsigned i, unsigned j)
{
    return i != j && has_data(&found[i]) && has_data(&found[j]) &&
           ((left_overs & (1u << i)) != 0 || (left_overs & (1u << j)) != 0);
}

enum Sharing find_shared_cluster(const char* const* names, unsigned count, unsigned left_overs,
                                 unsigned* first, unsigned* second, unsigned* with_data,
                                 unsigned char* buffer)
{
    struct Found found[MaxNames];
    struct DosEntry entry;
    unsigned i;
    unsigned j;
    int told = 1;
    int known = 1;
    int pairs = 0;
    if (count > MaxNames)
        count = MaxNames;
    *with_data = 0;
    for (i = 0; i < count; ++i) {
        if (look_up(names[i], &found[i]) < 0) {
            /* Nothing is known of it: it may have data. */
            found[i].there = 1;
            found[i].size_known = 0;
            known = 0;
        }
        if (has_data(&found[i]))
            *with_data |= 1u << i;
    }
    for (i = 0; i < count; ++i) {
        for (j = i + 1; j < count; ++j)
            pairs |= may_pair(found, left_overs, i, j);
    }
    /* With no pair that could share a chain, nothing need be read. */
    if (!pairs)
        return Apart;
    for (i = 0; i < count; ++i) {
        if (!has_data(&found[i]))
            continue;
        /* DOS copies the directory entry into the search's answer; where the
         * answer's size or attributes are not the file's (DOSBox gives no
         * directory entry there), neither is its cluster. */
        if (found[i].size_known && dos_find_entry(names[i], &entry) == DosOk &&
            entry.size == found[i].size && entry.attributes == found[i].attributes &&
            entry.first_cluster != 0)
            found[i].cluster = entry.first_cluster;
        else
            told = 0;
    }
    if (!known || (!told && !clusters_from_disk(names, count, found, buffer)))
        return Unknown;
    for (i = 0; i < count; ++i) {
        for (j = i + 1; j < count; ++j) {
            if (may_pair(found, left_overs, i, j) && found[i].cluster == found[j].cluster) {
                *first = i;
                *second = j;
                return Shared;
            }
        }
    }
    return Apart;
}
