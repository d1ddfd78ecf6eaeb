// Which file a name is, on Windows and under Wine: the checks that a handle
// is open on the current directory's entry of that name, and on a regular
// file, never on what a link or reparse point names (open_here,
// open_checked); that nothing at all is at a name, not even a link that
// names nothing (nothing_hidden_at); and the directory's own listing,
// which tells a file by its index without opening it (listed_index, and
// check_outputs, which finds standard output or error among the run's
// files).
#include "internal.h"

#include "outcomes.h"

#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

// The path of what handle is open on within its volume, as the system
// gives it, and the volume's serial number. Under Wine the path of what a
// Unix link names, not the link's.
Result path_of(HANDLE handle, std::wstring& path, DWORD& volume)
{
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!GetFileInformationByHandle(handle, &by_handle))
        return last_error();
    volume = by_handle.dwVolumeSerialNumber;
    // Room for the longest path there is, 32,767 characters.
    constexpr std::size_t Room = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[Room]);
    if (buffer == nullptr)
        return Result::failed;
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.get());
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, DWORD(Room)))
        return last_error();
    path.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    return Result::done;
}

// not_regular unless handle is open on name in the current directory. Wine
// shows a Unix link as the file it names, opens that through it, and would
// rename or delete that too: only the path that the handle has tells.
Result check_named_here(HANDLE handle, const char* name)
{
    Handle dir(CreateFileA(".", FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.is_open())
        return last_error();
    std::wstring here;
    std::wstring there;
    DWORD here_volume = 0;
    DWORD there_volume = 0;
    Result result = path_of(dir.get(), here, here_volume);
    if (result == Result::done)
        result = path_of(handle, there, there_volume);
    (void)dir.close(); // only looked at
    if (result != Result::done)
        return result;
    if (here_volume != there_volume)
        return Result::not_regular;
    if (here.empty() || here.back() != L'\\')
        here += L'\\';
    // The run's names are ASCII; Windows compares names without case.
    for (const char* c = name; *c != '\0'; ++c)
        here += wchar_t(static_cast<unsigned char>(*c));
    if (here.size() != there.size())
        return Result::not_regular;
    for (std::size_t i = 0; i < here.size(); ++i) {
        if (towupper(here[i]) != towupper(there[i]))
            return Result::not_regular;
    }
    return Result::done;
}

// Whether the length wide characters at name spell one of the
// null-terminated names, as Windows compares names: the run's are ASCII.
bool is_one_of(const char* const* names, const wchar_t* name, std::size_t length)
{
    for (const char* const* one = names; *one != nullptr; ++one) {
        std::size_t i = 0;
        while (i < length && (*one)[i] != '\0' &&
               towupper(name[i]) == towupper(static_cast<unsigned char>((*one)[i])))
            ++i;
        if (i == length && (*one)[i] == '\0')
            return true;
    }
    return false;
}

// Hands each entry the current directory lists to visit, with the
// directory's volume, until visit says it has seen enough. Only the
// directory is opened: a handle on one of the files, even one that reads
// nothing, stops a rename onto it under Wine, and a file whose last name is
// going cannot be opened at all.
template <typename Visit> Result list_directory(Visit visit)
{
    const Handle dir(CreateFileA(".", FILE_LIST_DIRECTORY, ShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.is_open())
        return last_error();
    BY_HANDLE_FILE_INFORMATION here;
    Result result = GetFileInformationByHandle(dir.get(), &here) ? Result::done : last_error();
    constexpr std::size_t ListingSize = 1 << 16;
    // Aligned as every entry is, by new.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[ListingSize]);
    if (buffer == nullptr)
        result = Result::failed;
    char* const listing = buffer.get();
    FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;
    for (bool more = true; result == Result::done && more;) {
        if (!GetFileInformationByHandleEx(dir.get(), part, listing, ListingSize)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                result = last_error();
            break;
        }
        part = FileIdBothDirectoryInfo;
        for (const char* at = listing; more;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            more = visit(here.dwVolumeSerialNumber, *entry);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return result; // the directory was only listed
}

// conflict if the current directory lists a file by one of the
// null-terminated names with this volume and file index.
Result listed_as(const char* const* names, std::uint64_t volume, std::uint64_t index)
{
    bool found = false;
    const Result result = list_directory([&](DWORD here, const FILE_ID_BOTH_DIR_INFO& entry) {
        // Wine knows no volume for a handle it was given by a Unix
        // shell: the file alone must tell then.
        found = (volume == 0 || volume == here) && std::uint64_t(entry.FileId.QuadPart) == index &&
                is_one_of(names, entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        return !found;
    });
    return result == Result::done && found ? Result::conflict : result;
}

} // namespace

// The file index of what the current directory lists by name; 0 for nothing.
Result listed_index(const char* name, std::uint64_t& index)
{
    const char* const names[] = {name, nullptr};
    index = 0;
    return list_directory([&](DWORD, const FILE_ID_BOTH_DIR_INFO& entry) {
        if (is_one_of(names, entry.FileName, entry.FileNameLength / sizeof(wchar_t)))
            index = std::uint64_t(entry.FileId.QuadPart);
        return index == 0;
    });
}

namespace {

// Whether handle, opened by name without following a reparse point, is a
// regular file that is the current directory's entry of that name, which
// lists it by the same index: not_regular for a link, reparse point,
// directory or device (seen says which); busy where the name now lists
// another file, put there meanwhile.
Result check_here(HANDLE handle, const char* name, Seen& seen)
{
    if (!look(handle, seen))
        return last_error();
    if (!is_plain_file(seen.attributes))
        return Result::not_regular;
    Result result = check_named_here(handle, name);
    std::uint64_t listed = 0;
    if (result == Result::done)
        result = listed_index(name, listed);
    if (result == Result::done && listed != seen.index)
        result = Result::busy;
    return result;
}

} // namespace

// Opens name with access (and its attributes), never what a reparse point
// there names, and checks it with check_here. On failure handle is none;
// seen is filled wherever the file could be looked at.
Result open_here(const char* name, DWORD access, DWORD share, Handle& handle, Seen& seen)
{
    handle =
        Handle(CreateFileA(name, access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.is_open())
        return last_error();
    const Result result = check_here(handle.get(), name, seen);
    if (result != Result::done)
        (void)handle.close(); // nothing was changed through it
    return result;
}

// done where nothing at all is at name. Wine shows a Unix link that names
// nothing as no file, to a look and in the directory's listing alike, and
// COPY, a create or a rename would go through it or replace it: only a
// create that must have the name to itself tells. What it makes goes at
// once. At the user file's and the backup's names that is a directory: one
// a power cut leaves there is refused (status 5, or 2 for the backup),
// where an empty file would pass for data; at the run's scratch names an
// empty file, which the next run removes. not_regular where something is
// there all the same: a link, or a file put there this moment, which is
// left alone either way.
Result nothing_hidden_at(const char* name)
{
    const bool data_name =
        std::strcmp(name, UserFileName) == 0 || std::strcmp(name, BackupName) == 0;
    DWORD error = 0;
    if (data_name) {
        if (CreateDirectoryA(name, nullptr))
            return RemoveDirectoryA(name) ? Result::done : last_error();
        error = GetLastError();
    } else {
        Handle probe(CreateFileA(name, DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                                     FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
        if (probe.is_open())
            return Result::done; // its close deletes it
        error = GetLastError();
    }
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Result::not_regular
                                                                       : result_of(error);
}

Result open_checked(const char* name, CheckedFile& file)
{
    const DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return last_error();
    if (!is_plain_file(attrs))
        return Result::not_regular;
    // The reparse point itself, if one was put there meanwhile, never what it names.
    Handle handle(CreateFileA(name, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.is_open())
        return last_error();
    Result result = Result::done;
    if (!describe(handle.get(), file))
        result = last_error();
    else if (!is_plain_file(file.identity.mode))
        result = Result::not_regular;
    else
        result = check_named_here(handle.get(), name); // a Unix link, under Wine
    if (result != Result::done)
        return result; // the handle was only read
    file.stream = stream_of(std::move(handle), _O_RDONLY, "rb");
    if (!file.stream.is_open())
        return Result::failed;
    file.name = name;
    return Result::done;
}

// Closes the file's stream unless it is closed already; failed if the
// close reports an error.
Result close_checked(CheckedFile& file)
{
    return file.stream.close() ? Result::done : Result::failed;
}

// Opens the user file again after the run let go of it: changed unless it
// is still the file it opened, which it describes afresh (making a second
// name of it changed its change time).
Result reopen_checked(CheckedFile& file)
{
    CheckedFile now;
    Result result = open_checked(file.name, now);
    if (result == Result::missing || result == Result::not_regular)
        return Result::changed;
    if (result != Result::done)
        return result;
    if (now.identity.device != file.identity.device || now.identity.inode != file.identity.inode)
        return Result::changed; // now was only opened: it closes at its end
    file = std::move(now);
    return Result::done;
}

Result nothing_at(const char* name)
{
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
        return Result::changed;
    return is_missing(GetLastError()) ? Result::done : last_error();
}

// conflict if standard output or error is a file by one of the names, or
// the run's empty file.
Result check_outputs(const char* const* names)
{
    // The run's empty file, which only this platform has, is one of them.
    std::size_t count = 0;
    while (names[count] != nullptr)
        ++count;
    const std::unique_ptr<const char*[]> all(new (std::nothrow) const char*[count + 2]);
    if (all == nullptr)
        return Result::failed;
    for (std::size_t i = 0; i < count; ++i)
        all[i] = names[i];
    all[count] = EmptyFileName;
    all[count + 1] = nullptr;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE out = GetStdHandle(which);
        if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK)
            continue; // none, the console, a pipe or a device: no file to damage
        FILE_ID_INFO seen;
        if (!GetFileInformationByHandleEx(out, FileIdInfo, &seen, sizeof seen))
            return last_error();
        // The directory lists the 64 bits of a file's index that NTFS and
        // FAT have; a longer one (ReFS) is told by those too.
        std::uint64_t index = 0;
        std::memcpy(&index, seen.FileId.Identifier, sizeof index);
        const Result result = listed_as(all.get(), seen.VolumeSerialNumber, index);
        if (result != Result::done)
            return result;
    }
    return Result::done;
}
