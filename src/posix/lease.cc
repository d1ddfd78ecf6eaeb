// The POSIX run's lease on the user file and its new file (Linux): taken so
// that the kernel tells of any open for writing at once, let go in the
// signal handler so that the writer waits no longer than the signal takes,
// and looked at by the checks, which take a lease gone for a write.
#include "posix.h"

namespace posix {

// An open for writing broke a lease the run holds: the kernel says so at
// once, with the descriptor (F_SETSIG). The lease is let go there, so that
// the writer waits only as long as the signal takes, not until the run's
// next look; that look then finds no lease, which it takes for the write
// it is, and the run decides as for any write. Only async-signal-safe
// calls here.
void let_writer_go(int, siginfo_t* info, void*)
{
#ifdef F_SETLEASE
    const int saved = errno;
    if (info != nullptr && info->si_fd >= 0)
        (void)fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
#else
    (void)info;
#endif
}

// Takes a read lease on fd that tells of the first open for writing at once.
int take_lease(int fd)
{
#ifdef F_SETLEASE
    if (fcntl(fd, F_SETSIG, SIGIO) != 0)
        return -1;
    return fcntl(fd, F_SETLEASE, F_RDLCK);
#else
    (void)fd;
    errno = EINVAL;
    return -1;
#endif
}

// changed if file was opened for writing since its lease was taken: the
// run must then give up at once, since that open waits for it, or was let
// go (see let_writer_go). done without a lease.
Result check_lease(const CheckedFile& file)
{
#ifdef F_GETLEASE
    if (!file.identity.leased)
        return Result::done;
    // A lease being broken reads as the type it is broken to.
    const int lease = fcntl(fileno(file.stream), F_GETLEASE);
    if (lease != F_RDLCK)
        return lease < 0 ? Result::unreadable : Result::changed;
#else
    (void)file;
#endif
    return Result::done;
}

} // namespace posix
