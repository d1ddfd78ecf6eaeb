// Whether another program holds a file open in a way that would make the
// run's last move onto it fail, found before anything is touched: an open
// that shares nothing (check_unshared), and a move onto a second name of
// the file (check_unheld), which under Wine fails while any program has
// the file open at all; and the removal of such a second name, which
// leaves the file and its attributes as they were.
#include "internal.h"

#include "outcomes.h"

// busy if another program has name open to read, write or delete it, found
// by an open that shares none of that: no link is made for it.
Result check_unshared(const char* name, DWORD access)
{
    const Handle probe(CreateFileA(name, access, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return probe.is_open() ? Result::done : last_error(); // only opened
}

// busy if another program has name open at all, even for its attributes
// only, which no sharing governs but which stops any move onto the file
// under Wine. Tried on a second name of it made at link_name, by moving an
// empty file of the run's own, at EmptyFileName, onto that name: the move fails
// just as the run's own would at the end. Where the file system has no
// hard links (FAT) there is nothing to try it on. The empty file goes
// whenever the run ends, a killed run's too; a second name left behind, or
// the empty file after a power cut, is the next run's to remove. Wine lets
// no name of a held file go until the holder does: the second name stays
// till then, the same file, and the next run says busy as long as it is
// there.
Result check_unheld(const char* name, const char* link_name)
{
    if (!CreateHardLinkA(link_name, name, nullptr)) {
        // Something is at the trial name, which the run found free: a link
        // put there since, which Wine shows as nothing where it names
        // nothing. Else there are no hard links here.
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Result::not_regular
                                                                           : Result::done;
    }
    Handle empty(CreateFileA(EmptyFileName, DELETE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    Result result = Result::failed;
    if (!empty.is_open()) {
        result = last_error();
    } else {
        // The directory took a new name and a new file just now: a move
        // within it that is refused can only be refused for the file.
        result = rename_held(empty.get(), link_name, true);
        if (result == Result::denied)
            result = Result::busy;
        (void)empty.close(); // deletes it, by whichever name it has now
    }
    if (result != Result::done)
        (void)DeleteFileA(link_name); // else the next run removes it
    return result;
}

// Removes name, a second name of the file that other_name is too, through
// file, open on it with DELETE: only the name goes, and the file keeps its
// attributes (attrs), read-only too, which would stop the removal.
Result remove_second_name(HANDLE file, const char* name, DWORD attrs, const char* other_name)
{
    const bool read_only = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only &&
        !SetFileAttributesA(name, as_given(attrs & Settable & ~FILE_ATTRIBUTE_READONLY)))
        return last_error();
    Result result = delete_held(file);
    if (read_only && !SetFileAttributesA(other_name, as_given(attrs & Settable)) &&
        result == Result::done)
        result = last_error();
    return result;
}
