// A reader of termrelay's standard output that goes away ends termrelay by
// SIGPIPE, however the kernel tells the write that finds out: EPIPE from a
// pipe, ECONNRESET from a Unix stream socket closed with output unread or
// from a TCP connection reset, ECONNREFUSED from a datagram socket whose
// peer has gone (Linux raises no SIGPIPE for any of these). Each ending puts
// standard input's flags back first.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace relaytest;

namespace {

// Waits until the output held unread in fd, a socket, shows needle; reads
// nothing, so the reader leaves with that output unread.
bool heldUnread(int fd, const std::string& needle) {
    for (int waited = 0; waited < patience; waited += 10) {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 &&
            std::string(buf, static_cast<std::size_t>(n)).find(needle) != std::string::npos) {
            return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

// Waits until the output held unread in fd has stopped growing and
// termrelay waits in a write to its standard output for room. The amount
// held, or 0 on timeout.
int filledUp(int fd, pid_t relay) {
    int held = 0;
    int steady = 0;
    for (int waited = 0; waited < patience && steady < 3; waited += 50) {
        int before = held;
        usleep(50 * 1000);
        ioctl(fd, FIONREAD, &held);
        steady = held > 0 && held == before && sleepsInWrite(relay, 1) ? steady + 1 : 0;
    }
    return steady == 3 ? held : 0;
}

// A pair of UDP sockets on the loopback interface, each connected to the
// other, both close-on-exec; false if it could not be made.
bool udpPair(int fds[2]) {
    sockaddr_in addr[2];
    for (int i = 0; i < 2; ++i) {
        std::memset(&addr[i], 0, sizeof addr[i]);
        addr[i].sin_family = AF_INET;
        addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr[i];
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), size) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), &size) != 0) {
            return false;
        }
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    return connect(fds[0], reinterpret_cast<sockaddr*>(&addr[1]), sizeof addr[1]) == 0 &&
           connect(fds[1], reinterpret_cast<sockaddr*>(&addr[0]), sizeof addr[0]) == 0;
}

} // namespace

// How the reader holds standard output, and when it leaves. Idle: the
// command has printed "ready", which the reader leaves unread, and prints
// more once the reader has gone. A byte from the reader, which termrelay
// leaves unread too, keeps the readability watch from telling first, so the
// write finds out. Mid-flood: the command floods, and termrelay waits in a
// write for room when the reader goes. Ticking: the command writes a line
// every 0.2 s; a datagram socket is never watched or probed, so a write
// finds out (connected UDP learns of the closed port from the write before).
TEST(TermrelayGoneReader, EndsBySigpipeWhateverTheWriteIsTold) {
    enum class Held { Pipe, UnixSocket, Tcp, UnixDatagram, Udp };
    enum class Writes { Idle, Flooding, Ticking };
    struct Case {
        const char* name;
        Held held;
        Writes writes;
    };
    const Case cases[] = {
        {"pipe, mid-flood (EPIPE)", Held::Pipe, Writes::Flooding},
        {"Unix socket closed with output unread, idle", Held::UnixSocket, Writes::Idle},
        {"Unix socket closed with output unread, mid-flood (ECONNRESET)", Held::UnixSocket,
         Writes::Flooding},
        {"TCP reset, idle (ECONNRESET)", Held::Tcp, Writes::Idle},
        {"TCP reset, mid-flood (ECONNRESET)", Held::Tcp, Writes::Flooding},
        {"Unix datagram socket closed, ticking (ECONNREFUSED)", Held::UnixDatagram,
         Writes::Ticking},
        {"connected UDP closed, ticking (ECONNREFUSED)", Held::Udp, Writes::Ticking},
    };
    const char* const commands[] = {
        "echo ready; read x; echo more; exec sleep 60",
        "echo ready; exec yes",
        "echo ready; while :; do echo tick; sleep 0.2; done",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2] = {-1, -1};
        if (c.held == Held::UnixSocket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        } else if (c.held == Held::UnixDatagram) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        } else if (c.held == Held::Udp) {
            ASSERT_TRUE(udpPair(pair));
        } else if (c.held == Held::Tcp) {
            ASSERT_TRUE(tcpPair(pair));
            // A small send buffer fills at once; Linux's would grow to
            // megabytes first.
            int size = 16384;
            ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        }
        StartOptions opts;
        opts.outputFd = pair[1];
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", commands[static_cast<int>(c.writes)]}, opts);
        if (pair[0] >= 0) {
            holdOutput(r, pair);
        }
        ASSERT_TRUE(readPid(r));
        if (c.writes == Writes::Flooding) {
            ASSERT_TRUE(readUntil(r, "ready"));
            ASSERT_GT(filledUp(r.output, r.pid), 0) << "the output never filled up";
        } else if (c.writes == Writes::Ticking) {
            ASSERT_TRUE(readUntil(r, "tick"));
        } else {
            ASSERT_TRUE(heldUnread(r.output, "ready\r\n"));
            ASSERT_EQ(write(r.output, "x", 1), 1);
        }
        ASSERT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK);
        if (c.held == Held::Tcp) {
            linger abort{1, 0};
            ASSERT_EQ(setsockopt(r.output, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
        close(r.output);
        r.output = -1;
        if (c.writes == Writes::Idle) {
            ASSERT_TRUE(send(r, "go\n")); // the command prints "more"
        }
        auto status = waitExit(r, promptly);
        ASSERT_TRUE(status) << "termrelay outlived its reader";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE)
            << killedBy(*status) << "; standard error: " << r.err;
        EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
    }
}
