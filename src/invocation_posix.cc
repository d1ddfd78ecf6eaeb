// POSIX: how the program was started. A shell splits the command line into
// words itself, and systemd names the journal's stream that it gives a
// service in $JOURNAL_STREAM, as "device:inode".
#include "platform.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

std::string glued_to_name()
{
    return {};
}

bool is_journal(std::FILE* stream)
{
    const char* const named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr)
        return false;
    const char* const end = named + std::strlen(named);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto [colon, device_error] = std::from_chars(named, end, device);
    if (device_error != std::errc() || colon == end || *colon != ':')
        return false;
    const auto [last, inode_error] = std::from_chars(colon + 1, end, inode);
    if (inode_error != std::errc() || last != end)
        return false;
    // A stream that is closed, or cannot be looked at, is taken for none:
    // its messages stay as they are everywhere else.
    struct stat st;
    const int fd = fileno(stream);
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}
