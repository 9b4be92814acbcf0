// The readiness wait (see readiness.h): the one platform seam that is a whole
// function per platform.
#include "readiness.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/select.h>

namespace termrelay {

namespace {

// The wait's time limit as the system calls take it: null for none.
const timespec* waitLimit(int timeoutMs, timespec* limit) {
    if (timeoutMs < 0) {
        return nullptr;
    }
    limit->tv_sec = timeoutMs / 1000;
    limit->tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    return limit;
}

} // namespace

#if defined(__APPLE__)
// macOS's poll(2) manual lists devices, terminals among them, as not
// supported, so the wait is pselect there, and an fd_set holds descriptors
// below FD_SETSIZE only.
bool descriptorWaitable(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

namespace {

// Whether fd's other side has gone, by a look that takes no time. The kernel
// answers a poll for POLLHUP from the descriptor's read event, which marks
// the end of a pipe's writer or a socket's peer even while data waits
// unread; a terminal that hung up has thrown its unread input away and
// reads as ended anyway.
bool hungUpNow(int fd) {
    pollfd look{fd, POLLHUP, 0};
    return poll(&look, 1, 0) > 0 && (look.revents & POLLHUP) != 0;
}

} // namespace

int waitForReadiness(Watch* watches, int count, int timeoutMs, const sigset_t* waitMask) {
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = w.hungUp = false;
        if (!descriptorWaitable(w.fd)) {
            errno = EBADF;
            return -1;
        }
        if (w.wantRead) {
            FD_SET(w.fd, &readSet);
        }
        if (w.wantWrite) {
            FD_SET(w.fd, &writeSet);
        }
        if ((w.wantRead || w.wantWrite) && w.fd > highest) {
            highest = w.fd;
        }
    }
    bool goneAlready = false;
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.hungUp = w.wantHangUp && hungUpNow(w.fd);
        goneAlready = goneAlready || w.hungUp;
    }
    timespec limit;
    int ready = pselect(highest + 1, &readSet, &writeSet, nullptr,
                        waitLimit(goneAlready ? 0 : timeoutMs, &limit), waitMask);
    if (ready < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.wantRead && FD_ISSET(w.fd, &readSet);
        w.writable = w.wantWrite && FD_ISSET(w.fd, &writeSet);
    }
    return 0;
}
#else
// ppoll has no FD_SETSIZE limit, so a driver that leaks many descriptors
// cannot push the master out of reach.
bool descriptorWaitable(int fd) {
    return fd >= 0;
}

int waitForReadiness(Watch* watches, int count, int timeoutMs, const sigset_t* waitMask) {
    pollfd fds[4];
    nfds_t used = 0;
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = w.hungUp = false;
        // POLLHUP comes unasked; POLLRDHUP, a socket peer's shutdown, does not.
        auto events = static_cast<short>((w.wantRead ? POLLIN : 0) | (w.wantWrite ? POLLOUT : 0) |
                                         (w.wantHangUp ? POLLRDHUP : 0));
        fds[used++] = pollfd{events != 0 ? w.fd : -1, events, 0};
    }
    timespec limit;
    if (ppoll(fds, used, waitLimit(timeoutMs, &limit), waitMask) < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        short got = fds[i].revents;
        // A hang-up or an error is reported as readiness: the read or write
        // that follows finds out what it is.
        bool failed = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        w.readable = w.wantRead && ((got & POLLIN) != 0 || failed);
        w.writable = w.wantWrite && ((got & POLLOUT) != 0 || failed);
        w.hungUp = (w.wantRead && (got & POLLHUP) != 0) ||
                   (w.wantHangUp && (got & (POLLHUP | POLLRDHUP | POLLERR)) != 0);
    }
    return 0;
}
#endif

} // namespace termrelay
