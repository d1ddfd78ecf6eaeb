// The POSIX run's lease on the user file and its new file (Linux): taken so
// that the kernel tells of any open for writing at once, let go by a thread
// that waits for that signal alone, so that the writer waits no longer
// than the signal takes,
// and looked at by the checks, which take a lease gone for a write.
#include "posix.h"

#include <pthread.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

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

// The signal is taken by a thread of its own, with SIGIO blocked in every
// other: a run in a long sync (the new file, the directory) takes no signal
// until the sync returns, and the writer would wait that long. The thread
// does nothing else, on a small stack, and ends with the process. Where it
// cannot be started (too little memory), the handler takes the signal, as
// soon as the run can.
namespace {

void* watch(void*)
{
    sigset_t lease_broken;
    sigemptyset(&lease_broken);
    sigaddset(&lease_broken, SIGIO);
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&lease_broken, &info) == SIGIO)
            let_writer_go(SIGIO, &info, nullptr);
    }
    return nullptr;
}

} // namespace

Result watch_leases()
{
    static bool watching = false;
    if (watching)
        return Result::done;
    // The handler takes the signal wherever the thread does not: before it
    // has started, or where it cannot start.
    struct sigaction on_break = {};
    on_break.sa_sigaction = let_writer_go;
    on_break.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&on_break.sa_mask);
    if (sigaction(SIGIO, &on_break, nullptr) != 0)
        return Result::failed;
    watching = true;
    sigset_t lease_broken;
    sigemptyset(&lease_broken);
    sigaddset(&lease_broken, SIGIO);
    // First, so that the watcher starts with it blocked too, as sigwaitinfo needs.
    if (pthread_sigmask(SIG_BLOCK, &lease_broken, nullptr) != 0)
        return Result::done; // the handler takes it
    pthread_attr_t attributes;
    pthread_t watcher;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        started = pthread_attr_setstacksize(&attributes, 64 * 1024) == 0 &&
                  pthread_create(&watcher, &attributes, watch, nullptr) == 0;
        (void)pthread_attr_destroy(&attributes);
    }
    if (started)
        (void)pthread_detach(watcher);
    else
        (void)pthread_sigmask(SIG_UNBLOCK, &lease_broken, nullptr);
    return Result::done;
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

// A watch for every open of the file under fd that completes from here on,
// for opened_since; -1 where there can be none, which tells nothing.
int watch_opens(int fd)
{
#ifdef __linux__
    Descriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.fd < 0)
        return -1;
    // By the descriptor, not the name, which can be another file by now.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watch.fd, path, IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE) < 0)
        return -1;
    return watch.release();
#else
    (void)fd;
    return -1;
#endif
}

// changed if file was opened for writing since its lease was taken: the
// run must then give up at once, since that open waits for it, or was let
// go (see let_writer_go). done without a lease.
Result check_lease(const CheckedFile& file)
{
    if (!file.identity.leased)
        return Result::done;
    bool broken = false;
    if (lease_broken(fileno(file.stream), broken) != 0)
        return Result::unreadable;
    return broken ? Result::changed : Result::done;
}

} // namespace posix
