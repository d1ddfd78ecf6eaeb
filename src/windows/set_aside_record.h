// The record a Windows run keeps in its lock while an earlier backup is set
// aside: its format on disk, what a lock must hold to be a run's, and which
// files a record names. Plain integers and bytes, with no Windows header,
// so that the host's tests try it on given values; lock.cc reads and writes
// it, leftovers.cc and set_aside.cc decide by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// What a run records in its lock while an earlier backup is set aside at
// the scratch name: the files that may be there, by volume and index, so
// that a later run, should this one end first, puts back only a file that
// this run alone can have put there. The index is the file's own: no copy,
// save or other file there can carry it, and a second name of the user
// file or the backup is told apart first. Each is recorded where it was
// and where it went, since FAT numbers a file by where its directory entry
// lies. A lock with no record is empty. Written as it is in memory, little
// endian: a lock left by an earlier version of the program must still read.
struct SetAsideRecord {
    char magic[8];
    std::uint64_t volume;
    std::uint32_t attributes; // the earlier backup's, to be given back
    std::uint32_t unused;
    std::uint64_t earlier[2]; // the earlier backup, as the backup and as set aside
    std::uint64_t proven[2];  // the new backup, as the backup and at the scratch name
};

// A lock of any other size is no run's.
constexpr std::size_t RecordSize = 56;
static_assert(sizeof(SetAsideRecord) == RecordSize, "the record has no padding");

constexpr char RecordMagic[8] = {'U', 'S', 'R', 'R', 'E', 'S', 'E', 'T'};

// Whether record is one a run wrote, and says which files may be at the
// scratch name.
inline bool holds_a_record(const SetAsideRecord& record)
{
    return std::memcmp(record.magic, RecordMagic, sizeof RecordMagic) == 0;
}

// The record a run writes before it sets aside the earlier backup, seen at
// the backup's name as the file of this volume and index with these
// attributes: it names that file alone, until it moves.
inline SetAsideRecord record_of(std::uint64_t volume, std::uint32_t attributes, std::uint64_t index)
{
    SetAsideRecord record = {};
    std::memcpy(record.magic, RecordMagic, sizeof RecordMagic);
    record.volume = volume;
    record.attributes = attributes;
    record.earlier[0] = index;
    return record;
}

// Notes where a file the record names went, by the index it has there:
// file is the record's earlier or proven pair, whose first is the index at
// the backup's name. FAT numbers a file by where its directory entry lies,
// so a move may give it another: true where it did, and the record must be
// written again to hold it.
inline bool note_moved(std::uint64_t (&file)[2], std::uint64_t index)
{
    if (index == file[0])
        return false;
    file[1] = index;
    return true;
}

// Whether record names the file of this volume and index. No file is
// numbered 0, which every unused place holds.
inline bool recorded(const SetAsideRecord& record, std::uint64_t volume, std::uint64_t index)
{
    if (!holds_a_record(record) || record.volume != volume || index == 0)
        return false;
    for (std::uint64_t one :
         {record.earlier[0], record.earlier[1], record.proven[0], record.proven[1]}) {
        if (one == index)
            return true;
    }
    return false;
}

// Whether a lock of size bytes is a run's: empty, a record, or, where a
// power cut came as the record was written, the record's size in zero
// bytes. bytes holds them where size is RecordSize, and is not read
// otherwise. record gets the record, or zeros where the lock holds none.
inline bool read_record(const unsigned char* bytes, std::uint64_t size, SetAsideRecord& record)
{
    record = SetAsideRecord();
    if (size == 0)
        return true;
    if (size != RecordSize)
        return false;
    SetAsideRecord read;
    std::memcpy(&read, bytes, RecordSize);
    if (holds_a_record(read)) {
        record = read;
        return true;
    }
    for (std::size_t i = 0; i < RecordSize; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}
