#include "clusters.h"

#include "dos_calls.h"

#include <string.h>

#define MaxNames 4
#define SectorBytes 512

/* One file as a directory entry gives it. */
struct Found {
    int there;
    unsigned attributes;
    unsigned long size;
    unsigned cluster;
};

/* A FAT volume as the BIOS reads it; sectors are counted from its boot
 * sector. */
struct Volume {
    unsigned drive;
    struct BiosGeometry geometry;
    unsigned long start; /* the boot sector, from the start of the disk */
    unsigned cluster_sectors;
    unsigned long fat;
    unsigned long root;
    unsigned root_sectors;
    unsigned long data; /* where cluster 2 begins */
    unsigned clusters;
    int fat16;
    unsigned char* buffer; /* two sectors */
};

static unsigned word_at(const unsigned char* bytes)
{
    return bytes[0] | (unsigned)bytes[1] << 8;
}

static unsigned long long_at(const unsigned char* bytes)
{
    return word_at(bytes) | (unsigned long)word_at(bytes + 2) << 16;
}

static int read_sector(const struct Volume* volume, unsigned long sector, unsigned char* into)
{
    return bios_read(volume->drive, &volume->geometry, volume->start + sector, into) == 0;
}

/* Takes the layout of the FAT12 or FAT16 volume whose boot sector is at
 * volume->start; whether it is the layout DOS gives for the current drive. */
static int take_layout(struct Volume* volume, const struct DosLayout* layout)
{
    unsigned char* boot = volume->buffer;
    unsigned long total;
    unsigned long fat_sectors;
    unsigned long clusters;
    unsigned fats;
    if (!read_sector(volume, 0UL, boot) || word_at(boot + 11) != SectorBytes || boot[13] == 0)
        return 0;
    volume->cluster_sectors = boot[13];
    fats = boot[16];
    fat_sectors = word_at(boot + 22); /* 0 on FAT32, which is not read here */
    total = word_at(boot + 19);
    if (total == 0)
        total = long_at(boot + 32);
    volume->root_sectors =
        (unsigned)(((unsigned long)word_at(boot + 17) * 32 + SectorBytes - 1) / SectorBytes);
    volume->fat = word_at(boot + 14);
    volume->root = volume->fat + fats * fat_sectors;
    volume->data = volume->root + volume->root_sectors;
    if (fats == 0 || fat_sectors == 0 || total <= volume->data)
        return 0;
    clusters = (total - volume->data) / volume->cluster_sectors;
    if (clusters > 65524UL)
        return 0;
    volume->clusters = (unsigned)clusters;
    volume->fat16 = clusters >= 4085;
    return layout->sector_bytes == SectorBytes &&
           layout->cluster_sectors == volume->cluster_sectors &&
           layout->clusters == volume->clusters;
}

/* The cluster that follows cluster in its chain, as the first FAT has it. */
static int next_cluster(const struct Volume* volume, unsigned cluster, unsigned* next)
{
    unsigned long at = volume->fat16 ? cluster * 2UL : cluster * 3UL / 2;
    unsigned offset = (unsigned)(at % SectorBytes);
    unsigned value;
    if (!read_sector(volume, volume->fat + at / SectorBytes, volume->buffer))
        return 0;
    /* A FAT12 entry can straddle two sectors. */
    if (offset == SectorBytes - 1 &&
        !read_sector(volume, volume->fat + at / SectorBytes + 1, volume->buffer + SectorBytes))
        return 0;
    value = word_at(volume->buffer + offset);
    if (!volume->fat16)
        value = (cluster & 1) != 0 ? value >> 4 : value & 0xFFF;
    *next = value;
    return 1;
}

/* Looks in the directory that begins at cluster (0: the root) for name, in
 * 8 + 3 form: 1 with its entry, 0 where it is not there, -1 where the
 * directory cannot be read. */
static int find_in_directory(const struct Volume* volume, unsigned cluster, const char* name,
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
        if (!next_cluster(volume, cluster, &cluster))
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
static int read_clusters(const struct Volume* volume, const char* path, const char* const* names,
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
        if (there && (long_at(entry + 28) != found[i].size || entry[11] != found[i].attributes))
            return 0;
        clusters[i] = there ? word_at(entry + 26) : 0;
    }
    for (i = 0; i < count; ++i)
        found[i].cluster = clusters[i];
    return 1;
}

/* Whether the partition table entry is a FAT12 or FAT16 volume. */
static int is_fat_partition(unsigned type)
{
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

/* Fills in first clusters from the disk of the current drive: a floppy
 * drive's own, or a primary partition of a hard disk whose layout is the
 * current drive's and whose directory holds the files as DOS says. */
static int clusters_from_disk(const char* const* names, unsigned count, struct Found* found,
                              unsigned char* buffer)
{
    static char path[64];
    struct DosLayout layout;
    struct Volume volume;
    unsigned long starts[4];
    unsigned types[4];
    unsigned drive = dos_current_drive();
    unsigned hard_disks;
    unsigned disk;
    unsigned i;
    if (dos_drive_layout(&layout) != DosOk || dos_current_directory(path) != DosOk)
        return 0;
    volume.buffer = buffer;
    volume.start = 0;
    if (drive < 2) {
        volume.drive = drive;
        return bios_geometry(drive, &volume.geometry) == 0 && take_layout(&volume, &layout) &&
               read_clusters(&volume, path, names, count, found);
    }
    if (bios_geometry(0x80, &volume.geometry) != 0)
        return 0;
    hard_disks = volume.geometry.drives;
    for (disk = 0; disk < hard_disks; ++disk) {
        volume.drive = 0x80 + disk;
        volume.start = 0;
        if (bios_geometry(volume.drive, &volume.geometry) != 0 ||
            !read_sector(&volume, 0UL, buffer) || buffer[510] != 0x55 || buffer[511] != 0xAA)
            continue;
        for (i = 0; i < 4; ++i) {
            types[i] = buffer[446 + i * 16 + 4];
            starts[i] = long_at(buffer + 446 + i * 16 + 8);
        }
        for (i = 0; i < 4; ++i) {
            volume.start = starts[i];
            if (is_fat_partition(types[i]) && take_layout(&volume, &layout) &&
                read_clusters(&volume, path, names, count, found))
                return 1;
        }
    }
    return 0;
}

/* Whether name is there, with its attributes and size as DOS gives them
 * for any drive: -1 where DOS cannot say. */
static int look_up(const char* name, struct Found* found)
{
    int handle;
    int result = dos_get_attributes(name, &found->attributes);
    found->there = result == DosOk;
    found->size = 0;
    found->cluster = 0;
    if (result == DosFileNotFound || result == DosPathNotFound)
        return 0;
    if (result != DosOk || dos_open(name, &handle) != DosOk)
        return -1;
    result = dos_seek(handle, DosFromEnd, 0UL, &found->size);
    (void)dos_close(handle); /* read only: nothing is lost */
    return result == DosOk ? 1 : -1;
}

enum Sharing find_shared_cluster(const char* const* names, unsigned count, unsigned* first,
                                 unsigned* second, unsigned char* buffer)
{
    struct Found found[MaxNames];
    struct DosEntry entry;
    unsigned i;
    unsigned j;
    int told = 1;
    if (count > MaxNames)
        count = MaxNames;
    for (i = 0; i < count; ++i) {
        if (look_up(names[i], &found[i]) < 0)
            return Apart;
        if (found[i].size == 0)
            continue;
        /* DOS copies the directory entry into the search's answer; where the
         * answer's size or attributes are not the file's (DOSBox gives no
         * directory entry there), neither is its cluster. */
        if (dos_find_entry(names[i], &entry) == DosOk && entry.size == found[i].size &&
            entry.attributes == found[i].attributes && entry.first_cluster != 0)
            found[i].cluster = entry.first_cluster;
        else
            told = 0;
    }
    if (!told && !clusters_from_disk(names, count, found, buffer))
        return Apart;
    for (i = 0; i < count; ++i) {
        for (j = i + 1; j < count; ++j) {
            if (found[i].size != 0 && found[j].size != 0 && found[i].cluster == found[j].cluster) {
                *first = i;
                *second = j;
                return Shared;
            }
        }
    }
    return Apart;
}
