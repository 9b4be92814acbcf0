// The watch on standard output's reader (see output_reader.h).
#include "output_reader.h"

#include "readiness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/param.h>
#endif

namespace termrelay {

namespace {

// How often a peer that readability cannot tell about is asked whether it
// has gone: it bounds how long a gone driver's terminal lives on, and costs
// one system call each time.
constexpr int probeIntervalMs = 1000;

// Whether the write end of a pipe reads as readable only once its reader has
// gone. Linux's answer concerns the descriptor's own end, for any pipe.
// macOS answers a read question on either end of a named FIFO from its read
// side: the write end reads as readable while bytes wait unread, and never
// once the reader has gone. So there only an anonymous pipe is watched; it is
// no vnode, and asking for its path fails with EBADF.
#if defined(__APPLE__)
bool pipeEndTellsReaderGone(int fd) {
    char path[MAXPATHLEN];
    return fcntl(fd, F_GETPATH, path) < 0 && errno == EBADF;
}
#else
bool pipeEndTellsReaderGone(int) {
    return true;
}
#endif

// A write of nothing to standard output's socket: it fails (EPIPE, or the
// reset a peer left behind) only once the peer has closed altogether, not
// when the peer has only shut down its sending side, on both kernels. An
// EPIPE raises SIGPIPE itself, unless the socket was told not to; otherwise
// termrelay raises it, so that one event has one ending.
//
// The probe must never wait. MSG_DONTWAIT keeps the send from waiting for
// room, and on macOS for the socket's send lock, but not for a TCP
// interface's flow advisory, which macOS waits out unless the socket itself
// is non-blocking. The socket reads as not writable exactly while such an
// advisory holds (and while it is full): then it is not probed at all. A
// socket that cannot take data yet has a reader as far as anyone can tell,
// and a peer that has closed makes it writable again.
void probeOutputReader() {
    Watch room{STDOUT_FILENO, false, true, false, false, false, false};
    if (waitForReadiness(&room, 1, 0, nullptr) != 0 || !room.writable) {
        return;
    }
    unsigned char byte = 0;
    if (send(STDOUT_FILENO, &byte, 0, MSG_DONTWAIT) < 0 && readerHasGone(errno)) {
        raise(SIGPIPE);
    }
}

} // namespace

// How a gone reader shows depends on the kernel, the kind of socket and the
// moment:
// - EPIPE once the descriptor can send no more: a pipe, or a stream socket
//   whose peer has closed (on macOS also after a TCP reset).
// - ECONNRESET from a reset: on Linux a Unix stream socket closed with data
//   unread leaves it for a writer waiting for room, and a TCP reset leaves
//   it; on macOS the first write to a Unix datagram socket whose peer has
//   closed.
// - ECONNREFUSED from a datagram socket whose peer has gone: a Unix datagram
//   socket on Linux, and connected UDP on both kernels once the peer's port
//   was found closed.
// - EDESTADDRREQ from a datagram socket that has no peer any more (macOS
//   disconnects a Unix datagram socket whose peer has closed), and ENOTCONN
//   from a stream socket with no peer: nobody can read either.
// Only EPIPE raises SIGPIPE by itself. Errors such as ENOSPC, EIO or EBADF
// concern the file or the device, not who reads it, and ETIMEDOUT or
// EHOSTUNREACH concern the path to the reader.
bool readerHasGone(int err) {
    return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == EDESTADDRREQ ||
           err == ENOTCONN;
}

ReaderWatch readerWatchFor(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return ReaderWatch::None;
    }
    if (S_ISSOCK(status.st_mode)) {
        int type = 0;
        socklen_t typeSize = sizeof type;
        // A stream only: a write of nothing would send an empty datagram.
        bool stream =
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_STREAM;
        return stream ? ReaderWatch::Socket : ReaderWatch::None;
    }
    int flags = fcntl(fd, F_GETFL);
    if (S_ISFIFO(status.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY &&
        pipeEndTellsReaderGone(fd)) {
        return ReaderWatch::Pipe;
    }
    return ReaderWatch::None;
}

void lookAtOutputReader(OutputReader& reader) {
    if (reader.kind == ReaderWatch::Pipe) {
        raise(SIGPIPE);
        return;
    }
    unsigned char byte = 0;
    ssize_t n = recv(STDOUT_FILENO, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        reader.paused = true;
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    probeOutputReader();
    reader.watching = false;
}

int readerWaitLimit(OutputReader& reader) {
    if (reader.kind != ReaderWatch::Socket || (reader.watching && !reader.paused)) {
        reader.nextProbe = timespec{0, 0};
        return -1;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool unset = reader.nextProbe.tv_sec == 0 && reader.nextProbe.tv_nsec == 0;
    bool due = now.tv_sec > reader.nextProbe.tv_sec ||
               (now.tv_sec == reader.nextProbe.tv_sec && now.tv_nsec >= reader.nextProbe.tv_nsec);
    if (unset || due) {
        if (!unset) {
            probeOutputReader();
        }
        reader.nextProbe = now;
        reader.nextProbe.tv_sec += probeIntervalMs / 1000;
        return probeIntervalMs;
    }
    long left = (reader.nextProbe.tv_sec - now.tv_sec) * 1000L +
                (reader.nextProbe.tv_nsec - now.tv_nsec) / 1000000L + 1;
    return static_cast<int>(std::min(left, static_cast<long>(probeIntervalMs)));
}

} // namespace termrelay
