// POSIX: how the program was started. A shell splits the command line into
// words itself, and systemd names the journal's stream that it gives a
// service in $JOURNAL_STREAM, as "device:inode". Standard output and error
// may be redirected into any file, one of the run's too.
#include "platform.h"

#include "outcomes.h"
#include "posix/posix.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// Here a leading slash begins a path.
const bool slash_switches = false;

namespace {

// conflict if standard output or error is a file by one of the names.
Result check_outputs(const char* const* names)
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out;
        if (fstat(fd, &out) != 0) {
            if (errno == EBADF)
                continue; // closed: nothing to damage
            return posix::result_of(errno);
        }
        if (!S_ISREG(out.st_mode))
            continue;
        for (const char* const* name = names; *name != nullptr; ++name) {
            struct stat st;
            if (lstat(*name, &st) != 0) {
                if (errno == ENOENT)
                    continue;
                return posix::result_of(errno);
            }
            if (st.st_dev == out.st_dev && st.st_ino == out.st_ino)
                return Result::conflict;
        }
    }
    return Result::done;
}

} // namespace

Result prepare_process()
{
    // Reported as errors instead.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return Result::failed;
    return check_outputs(RunFiles);
}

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
