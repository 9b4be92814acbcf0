// Every way termrelay ends on its own account: its driver going away, a
// standard output that fails for good, its ending signals whatever it
// inherited, job control, and a background process that keeps writing
// after the command has ended. Each way leaves standard input's flags as
// they were found and the command without its terminal.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

using namespace relaytest;

namespace {

// Whether a process has ended (gone, or a zombie nobody has reaped yet),
// looked at until it has or the patience runs out: its end follows from
// termrelay's, which the caller has already seen, so nothing is left to
// hand-shake on.
bool ends(pid_t pid) {
    for (int waited = 0; waited < patience; waited += 10) {
        char state = processState(pid);
        if (state == '?' || state == 'Z') {
            return true;
        }
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    return false;
}

// What a process sleeps in, at one look: Linux shows a sleeping process's
// system call and its arguments in /proc/<pid>/syscall, and ppoll's third
// is its time limit. Other when it runs or sleeps in another call; Unknown
// where that cannot be told.
enum class Sleep { Unknown, Other, PollWithLimit, PollWithoutLimit };
Sleep sleepOf(pid_t pid) {
#if defined(__linux__) && defined(__x86_64__)
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    FILE* f = std::fopen(path.c_str(), "r");
    long nr = -1;
    unsigned long fds = 0;
    unsigned long count = 0;
    unsigned long limit = 0;
    int got = f != nullptr ? std::fscanf(f, "%ld %lx %lx %lx", &nr, &fds, &count, &limit) : 0;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (got != 4 || nr != SYS_ppoll) {
        return Sleep::Other;
    }
    return limit == 0 ? Sleep::PollWithoutLimit : Sleep::PollWithLimit;
#else
    (void)pid;
    return Sleep::Unknown;
#endif
}

// Whether termrelay ends once its driver has gone, within about a second
// (where only the watch's probe can tell, it asks once a second), looked at
// until it has, or that time is up, or it is seen asleep for good: for a
// whole probe interval in its wait with no time limit, without a wake-up.
// Its command is idle, so nothing is left to wake it.
bool endsWithoutItsDriver(pid_t pid) {
    long wakes = -1;
    int asleep = 0;
    for (int waited = 0; waited < aboutASecond && asleep < 1000; waited += 10) {
        char state = processState(pid);
        if (state == '?' || state == 'Z') {
            return true;
        }
        long now = testproc::wakeUps(pid);
        asleep = sleepOf(pid) == Sleep::PollWithoutLimit && now == wakes ? asleep + 10 : 0;
        wakes = now;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    return false;
}

// Whether a process stops, as a stop signal stops it: at once.
bool stops(pid_t pid) {
    for (int waited = 0; waited < promptly; waited += 10) {
        if (processState(pid) == 'T') {
            return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

void closeAll(Relay& r) {
    if (r.output == r.input) {
        r.output = -1;
    }
    for (int* fd : {&r.input, &r.output, &r.errors}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// A named FIFO in a directory of its own, both gone with it.
struct Fifo {
    std::string dir;
    std::string path;
    Fifo() {
        char name[] = "/tmp/termrelay-fifo-XXXXXX";
        dir = mkdtemp(name) != nullptr ? name : "";
        path = dir + "/fifo";
        if (dir.empty() || mkfifo(path.c_str(), 0600) != 0) {
            path.clear();
        }
    }
    ~Fifo() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// A file in a test's scratch directory, removed with it.
struct ScratchFile {
    std::string path;
    ~ScratchFile() { unlink(path.c_str()); }
};

// Lets a command that waits in `read x <gate` go on.
bool release(const Fifo& gate) {
    int fd = open(gate.path.c_str(), O_WRONLY); // the command has it open for reading
    bool ok = fd >= 0 && write(fd, "\n", 1) == 1;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

} // namespace

// The driver dies while the command is idle: the kernel closes all three of
// its ends. termrelay notices that its output's reader has gone without
// writing, ends as a write would have ended it, and the terminal hangs up
// on the command.
TEST(TermrelayEnding, DriverThatGoesAwayTakesTheTerminalWithIt) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "socket pair" : "pipes");
        StartOptions opts;
        opts.sharedSocket = shared;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; exec sleep 60"}, opts);
        ASSERT_TRUE(readPid(r));
        ASSERT_TRUE(readUntil(r, "ready"));
        const pid_t command = r.childPid;
        closeAll(r);
        EXPECT_TRUE(endsWithoutItsDriver(r.pid)) << "termrelay outlived its driver";
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << killedBy(*status);
        EXPECT_TRUE(ends(command)) << "the command outlived its terminal";
    }
}

// How a driver holds termrelay's standard output, and how it leaves. Each
// shape ends termrelay by SIGPIPE and the command with it: readability tells
// of a gone peer where it can, and where it cannot (data from the peer
// waits unread, the peer has shut down its sending side, a TCP peer closed
// cleanly) a probe tells within about a second, or the next write does.
// The states that probes watch are held for two seconds of output first,
// in which termrelay must rest between the command's lines and its probes:
// neither spin nor wake more often.
enum class Held { OwnSocket, SharedSocket, Tcp };
enum class Leaving {
    Dies,               // closes all its ends
    SendsThenDies,      // writes a byte into termrelay's standard output first, and holds
    HalfClosesThenDies, // shuts down its sending side, holds, and dies
    InputWaitsThenDies, // types until neither termrelay nor the terminal takes more
    Resets,             // aborts the connection; standard input stays open
    ClosesThenOutput,   // closes the connection; the command then writes
};

TEST(TermrelayEnding, GoneDriverIsNoticedWhateverItsShape) {
    struct Shape {
        const char* name;
        Held held;
        Leaving leaving;
    };
    const Shape shapes[] = {
        {"a socket of its own", Held::OwnSocket, Leaving::Dies},
        {"a socket of its own whose peer sent a byte", Held::OwnSocket, Leaving::SendsThenDies},
        {"one socket both ways, half-closed first", Held::SharedSocket,
         Leaving::HalfClosesThenDies},
        {"one socket both ways, input waiting", Held::SharedSocket, Leaving::InputWaitsThenDies},
        {"TCP, reset", Held::Tcp, Leaving::Resets},
        {"TCP, closed cleanly, then output", Held::Tcp, Leaving::ClosesThenOutput},
    };
    Fifo gate;
    ASSERT_FALSE(gate.path.empty());
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string script = "echo ready; exec sleep 60";
        if (shape.leaving == Leaving::SendsThenDies ||
            shape.leaving == Leaving::HalfClosesThenDies) {
            // A line every 0.1 s for two seconds, once the gate opens.
            script = "echo ready; read x <" + gate.path +
                     "; i=0; while [ $i -lt 20 ]; do echo tick; sleep 0.1; i=$((i+1)); done;"
                     " echo idle; exec sleep 60";
        } else if (shape.leaving == Leaving::InputWaitsThenDies) {
            // No echo: the driver has read all output when it dies (unread
            // output would make its close a reset, which tells at once).
            script = "stty -echo; echo ready; exec sleep 60";
        } else if (shape.leaving == Leaving::ClosesThenOutput) {
            script = "echo ready; read x; while :; do echo tick; sleep 0.1; done";
        }
        int pair[2] = {-1, -1};
        StartOptions opts;
        opts.sharedSocket = shape.held == Held::SharedSocket;
        if (shape.held == Held::OwnSocket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        } else if (shape.held == Held::Tcp) {
            ASSERT_TRUE(tcpPair(pair));
        }
        opts.outputFd = pair[1];
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", script}, opts);
        if (pair[0] >= 0) {
            holdOutput(r, pair);
        }
        ASSERT_TRUE(readPid(r));
        ASSERT_TRUE(readUntil(r, "ready"));
        const pid_t command = r.childPid;
        // Holds the state the driver has set through two seconds of the
        // command's lines, each relayed in a pass that has looked at
        // standard output since. The lines and two probes wake termrelay
        // about 25 times and cost it no measurable processor time; a spin,
        // or a wait limit cut short, costs thousands of wake-ups.
        auto hold = [&] {
            double cpu = testproc::cpuSeconds(r.pid);
            long wakes = testproc::wakeUps(r.pid);
            ASSERT_TRUE(release(gate));
            ASSERT_TRUE(readUntil(r, "idle"));
            EXPECT_LT(testproc::cpuSeconds(r.pid) - cpu, 0.1) << "busy while held";
            EXPECT_LT(testproc::wakeUps(r.pid) - wakes, 200) << "restless while held";
        };
        double cpuBefore = 0;
        switch (shape.leaving) {
        case Leaving::Dies:
            closeAll(r);
            break;
        case Leaving::SendsThenDies:
            ASSERT_EQ(write(r.output, "x", 1), 1);
            ASSERT_NO_FATAL_FAILURE(hold());
            closeAll(r);
            break;
        case Leaving::HalfClosesThenDies:
            ASSERT_EQ(shutdown(r.output, SHUT_WR), 0);
            ASSERT_NO_FATAL_FAILURE(hold());
            closeAll(r);
            break;
        case Leaving::InputWaitsThenDies: {
            // Whole lines, in large writes: the terminal then takes no more
            // while the command does not read, and the socket fills.
            std::string lines;
            for (int i = 0; i < 1000; ++i) {
                lines += "typed ahead\n";
            }
            ASSERT_TRUE(fillInput(r, lines));
            cpuBefore = testproc::cpuSeconds(r.pid);
            closeAll(r);
            break;
        }
        case Leaving::Resets: {
            linger abort{1, 0};
            ASSERT_EQ(setsockopt(r.output, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            close(r.output);
            r.output = -1;
            break;
        }
        case Leaving::ClosesThenOutput:
            close(r.output);
            r.output = -1;
            ASSERT_TRUE(send(r, "go\n"));
            break;
        }
        EXPECT_TRUE(endsWithoutItsDriver(r.pid)) << "termrelay outlived its driver";
        if (shape.leaving == Leaving::InputWaitsThenDies) {
            // Waiting input leaves the peer's data unread for the wait to
            // find: the watch must rest meanwhile, not spin on it.
            EXPECT_LT(testproc::cpuSeconds(r.pid) - cpuBefore, 0.25) << "busy while input waited";
        }
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << killedBy(*status);
        EXPECT_TRUE(ends(command)) << "the command outlived its terminal";
    }
}

// A datagram socket tells nothing about its reader, and a write of nothing
// would send its peer an empty datagram, so it is not watched: with the
// peer's datagram left unread in it for two seconds, the peer receives the
// command's output alone, and termrelay ends with the command's status.
TEST(TermrelayEnding, DatagramOutputGetsOnlyTheOutput) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    for (int fd : pair) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ASSERT_EQ(send(pair[0], "x", 1, 0), 1);
    StartOptions opts;
    opts.outputFd = pair[1];
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "sleep 2; echo done; exit 7"}, opts);
    close(pair[1]);
    auto status = waitExit(r);
    std::vector<std::string> received;
    char buf[4096];
    for (ssize_t n; (n = recv(pair[0], buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
        received.emplace_back(buf, static_cast<std::size_t>(n));
    }
    close(pair[0]);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 7) << killedBy(*status);
    EXPECT_EQ(received, std::vector<std::string>{"done\r\n"});
}

// Whether a process sleeps in ppoll with no time limit, looked at until it
// sleeps in ppoll at all. Nothing where that cannot be told.
std::optional<bool> pollsWithoutLimit(pid_t pid) {
    for (int waited = 0; waited < patience; waited += 10) {
        Sleep sleep = sleepOf(pid);
        if (sleep == Sleep::Unknown) {
            return std::nullopt;
        }
        if (sleep != Sleep::Other) {
            return sleep == Sleep::PollWithoutLimit;
        }
        usleep(10 * 1000);
    }
    return false;
}

// While nothing happens, the relay's wait has no time limit, whatever the
// driver sent before: a time limit there would cost system calls for
// nothing, and one left on after typed input shows a watch that stays
// paused.
TEST(TermrelayEnding, IdleRelayWaitsWithoutATimeLimit) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "socket pair" : "pipes");
        StartOptions opts;
        opts.sharedSocket = shared;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "read x; echo got $x; exec sleep 60"}, opts);
        ASSERT_TRUE(readPid(r));
        ASSERT_TRUE(send(r, "typed\n"));
        ASSERT_TRUE(readUntil(r, "got typed\r\n"));
        auto unlimited = pollsWithoutLimit(r.pid);
        if (!unlimited) {
            GTEST_SKIP() << "a sleeping process's system call cannot be told here";
        }
        EXPECT_TRUE(*unlimited);
    }
}

// A named FIFO whose reader is alive but slow is no gone reader: termrelay
// relays everything and ends with the command's status. Opened for reading
// too, the FIFO holds what termrelay wrote for its own descriptor to read,
// so it is not watched at all.
TEST(TermrelayEnding, NamedFifoWithASlowReaderGetsEverything) {
    for (int mode : {O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(mode == O_RDWR ? "opened for reading too" : "opened for writing");
        Fifo fifo;
        ASSERT_FALSE(fifo.path.empty());
        int reader = open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        int end = open(fifo.path.c_str(), mode | O_CLOEXEC);
        ASSERT_GE(end, 0);
        StartOptions opts;
        opts.outputFd = end;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "seq 1 30000; exit 5"}, opts);
        close(end);
        ASSERT_TRUE(readPid(r));
        // Nothing is read until the FIFO is full and termrelay waits on it
        // with bytes unread.
        int held = 0;
        for (int waited = 0; waited < patience && held < 16384; waited += 10) {
            usleep(10 * 1000);
            ioctl(reader, FIONREAD, &held);
        }
        ASSERT_GE(held, 16384);
        std::string out;
        char buf[4096];
        for (int waited = 0; waited < patience;) {
            ssize_t n = read(reader, buf, sizeof buf);
            if (n == 0) {
                break;
            }
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            } else {
                usleep(1000);
                waited += 1;
            }
        }
        close(reader);
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 5) << killedBy(*status);
        ASSERT_EQ(out.size(), 198894u); // seq 1 30000, each line ending in CR LF
        EXPECT_EQ(out.substr(out.size() - 7), "30000\r\n");
    }
}

namespace {

// How many lines the command of TypedStopHoldsOutputWhileInputIsOpen has
// begun to write: one byte of the file each.
long linesBegun(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

} // namespace

// While input is open the driver is there to type the start key, so a stop
// it types holds: termrelay hears of the stop and leaves it alone, and the
// command, which writes a line every 10 ms, waits in its write with no
// output coming. Then the key that lifts the stop brings the output back:
// Ctrl-Q, or under IXANY any key. Without IXANY another key lifts nothing.
TEST(TermrelayFlowControl, TypedStopHoldsOutputWhileInputIsOpen) {
    struct Case {
        const char* name;
        const char* modes;   // stty settings
        std::string typed;   // typed during the stop, lifting nothing
        std::string release; // the key that lifts the stop
    };
    const Case cases[] = {
        {"Ctrl-Q", "-ixany", "a", "\x11"},
        {"any key under IXANY", "ixany", "", "a"},
    };
    Fifo scratch; // for its directory
    ASSERT_FALSE(scratch.dir.empty());
    const ScratchFile begunFile{scratch.dir + "/begun"};
    const std::string& begun = begunFile.path;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(begun.c_str());
        Relay r;
        // Lines of about 500 bytes, so that a terminal that buffers some
        // output while stopped (as macOS's does, up to a high-water mark)
        // soon holds the writer too.
        start(r, {"80", "24", "", "/bin/sh", "-c",
                  std::string("stty -echo ") + c.modes +
                      "; pad=$(printf %0500d 0); echo ready; i=0; while :; do i=$((i+1)); "
                      "printf . >>" +
                      begun + "; echo \"line $i $pad\"; sleep 0.01; done"});
        ASSERT_TRUE(readPid(r));
        ASSERT_TRUE(readUntil(r, "ready\r\n"));
        ASSERT_TRUE(readUntil(r, "line 3 "));
        ASSERT_TRUE(send(r, "\x13"));
        // The stop has taken hold once the command has begun no line for
        // 300 ms, 30 times its pace, with output read meanwhile.
        long lines = linesBegun(begun);
        for (int steady = 0, waited = 0; steady < 300; waited += 10) {
            ASSERT_LT(waited, aboutASecond) << "the command kept writing: the stop did not hold";
            readFor(r, 10);
            long now = linesBegun(begun);
            steady = now == lines ? steady + 10 : 0;
            lines = now;
        }
        const std::size_t relayed = r.out.size();
        if (!c.typed.empty()) {
            ASSERT_TRUE(send(r, c.typed));
            ASSERT_TRUE(inputTaken(r));
        }
        readFor(r, 1000);
        EXPECT_EQ(r.out.size(), relayed) << "output came while it was stopped";
        EXPECT_EQ(linesBegun(begun), lines) << "the command was not held";
        EXPECT_TRUE(sleepsInWrite(r.childPid, 1)) << "the command is not waiting in its write";
        ASSERT_TRUE(send(r, c.release));
        ASSERT_TRUE(readUntil(r, "line " + std::to_string(lines + 1) + " ", aboutASecond))
            << "output stayed stopped";
    }
}

// Output stopped by Ctrl-S when input ends: nobody is left to restart it,
// so termrelay does, through the kernel: whatever the command's modes make
// of a key, it reads no byte it was not sent, and all its output comes. The
// command stops output with Ctrl-S (without IXANY, the line after it does not
// restart it), reads that line, sets the mode of the row and says so through
// a file, as the terminal's output is stopped; until input ends, the output
// stays stopped, and from then on it flows with no pause of a second or more.
// Last, the command reads all the terminal still holds for it, without
// waiting.
TEST(TermrelayEnding, OutputStoppedWhenInputEndsIsRestarted) {
    struct Case {
        const char* name;
        const char* setUp;  // stty settings before the input arrives
        std::string input;  // after the stopping Ctrl-S and the line "go"
        const char* later;  // stty settings once the output is stopped
        const char* unread; // what the command then finds, as od shows it
        int runs;           // how often: a race wants several
    };
    const Case cases[] = {
        {"plain", "-ixany", "", "", "", 1},
        // The key typed after a Ctrl-V is data, and restarts nothing.
        {"trailing Ctrl-V", "-ixany", "a\x16", "", "61", 1},
        // A key typed under EXTPROC reaches the command (on Linux as data).
        {"EXTPROC", "-ixany", "", "extproc", "", 1},
        // No key to type at all, while Ctrl-S still stops.
        {"start key disabled", "-ixany start undef", "", "", "", 1},
        // An unfinished frame is held until input ends: its Ctrl-S stops the
        // output only after the end. Linux's line discipline takes it in a
        // worker of its own, which races termrelay's restart at the end.
        {"Ctrl-S in the input held at its end", "-ixany", "\xff\x01\x13", "", "ff 01", 10},
    };
    Fifo scratch; // for its directory
    ASSERT_FALSE(scratch.dir.empty());
    const ScratchFile markerFile{scratch.dir + "/stopped"};
    const std::string& marker = markerFile.path;
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(c.name);
            unlink(marker.c_str());
            Relay r;
            // A bare stty would write, and block on the stopped output.
            const std::string later = *c.later != '\0' ? std::string("stty ") + c.later + "; " : "";
            start(r, {"80", "24", "", "/bin/sh", "-c",
                      std::string("stty -echo ") + c.setUp + "; echo ready; read x; " + later +
                          ": >" + marker +
                          "; seq 1 20000; echo END; stty -icanon min 0 time 0; "
                          "dd bs=64 count=1 2>/dev/null | od -An -tx1; echo DONE; exit 7"});
            ASSERT_TRUE(readUntil(r, "ready\r\n"));
            ASSERT_TRUE(send(r, "\x13go\n" + c.input));
            for (int waited = 0; access(marker.c_str(), F_OK) != 0; waited += 10) {
                ASSERT_LT(waited, patience) << "the command did not read its line";
                usleep(10 * 1000);
            }
            // Until then the stop holds: the driver could still lift it.
            EXPECT_FALSE(readUntil(r, "\r\n1\r\n", 300)) << "output ran while input was open";
            closeInput(r);
            ASSERT_TRUE(readWhileFlowing(r, "20000\r\nEND\r\n", aboutASecond))
                << "output stayed stopped";
            ASSERT_TRUE(readUntil(r, "DONE\r\n"));
            auto status = waitExit(r);
            ASSERT_TRUE(status);
            EXPECT_EQ(exitCode(*status), 7) << killedBy(*status);
            // od's spacing differs between systems: its words count.
            std::istringstream unread(r.out.substr(r.out.find("END\r\n") + 5));
            std::string word;
            std::string words;
            while (unread >> word && word != "DONE") {
                words += (words.empty() ? "" : " ") + word;
            }
            EXPECT_EQ(words, c.unread) << "the command read a byte it was not sent";
        }
    }
}

// A driver that only stops sending (closes the pipe, or shuts down its
// sending side of the socket) still gets the command's output and status.
TEST(TermrelayEnding, DriverThatOnlyStopsSendingStillGetsTheOutput) {
    Fifo gate;
    ASSERT_FALSE(gate.path.empty());
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "socket pair" : "pipes");
        StartOptions opts;
        opts.sharedSocket = shared;
        Relay r;
        start(r,
              {"80", "24", "", "/bin/sh", "-c",
               "echo ready; read x <" + gate.path + "; echo late; exit 4"},
              opts);
        ASSERT_TRUE(readUntil(r, "ready"));
        closeInput(r);
        ASSERT_TRUE(release(gate));
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 4) << killedBy(*status);
        EXPECT_EQ(r.out, "ready\r\nlate\r\n");
    }
}

// Output that can never be written: termrelay says so and ends at once
// with status 1, not with the command's status, and the terminal closes on
// the command. A descriptor open for reading only fails on every kernel; a
// full device (Linux's /dev/full; macOS has none) fails as a full disk
// does, with ENOSPC, an error that a relay might wrongly wait out.
TEST(TermrelayEnding, OutputThatCannotBeWrittenEndsItWithStatusOne) {
    struct Case {
        const char* file;
        int mode;
        int error;
    };
    const Case cases[] = {
        {"/dev/null", O_RDONLY, EBADF},
#if defined(__linux__)
        {"/dev/full", O_WRONLY, ENOSPC},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int file = open(c.file, c.mode | O_CLOEXEC);
        ASSERT_GE(file, 0) << strerror(errno);
        StartOptions opts;
        opts.outputFd = file;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "echo hello; exec sleep 60"}, opts);
        close(file);
        ASSERT_TRUE(readPid(r));
        const pid_t command = r.childPid;
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 1) << killedBy(*status);
        EXPECT_EQ(r.err, "PID=" + std::to_string(command) +
                             "\ntermrelay: write: " + strerror(c.error) + "\n");
        EXPECT_TRUE(ends(command)) << "the command outlived its terminal";
        EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
    }
}

// Standard error's reader has gone since the PID line: the line that says
// why cannot be written, and termrelay still ends with status 1, not by
// SIGPIPE, with standard input's flags put back.
TEST(TermrelayEnding, OutputThatCannotBeWrittenWithNobodyToTellStillEndsWithStatusOne) {
    int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0) << strerror(errno);
    StartOptions opts;
    opts.outputFd = file;
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "read x; exec sleep 60"}, opts);
    close(file);
    ASSERT_TRUE(readPid(r));
    close(r.errors);
    r.errors = -1;
    ASSERT_TRUE(send(r, "go\n")); // its echo is the first output
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 1) << killedBy(*status);
    EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
}

// SIGHUP, SIGINT, SIGTERM and SIGPIPE end termrelay whether they were
// ignored or blocked at its start, by that very signal, and standard input
// (one end of a socket its caller shares) is left as it was found.
TEST(TermrelayEnding, EndingSignalsPutInputFlagsBackAndStillEndIt) {
    for (bool blocked : {false, true}) {
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (blocked ? ", blocked" : ", ignored"));
            StartOptions opts;
            opts.sharedSocket = true;
            (blocked ? opts.blocked : opts.ignored) = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
            Relay r;
            // The command inherits the start mask, SIGHUP blocked in half
            // the rows, so it ends by reading the terminal's end instead.
            start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x"}, opts);
            ASSERT_TRUE(readUntil(r, "ready"));
            ASSERT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK);
            kill(r.pid, sig);
            auto status = waitExit(r, promptly);
            ASSERT_TRUE(status) << "the signal did not end termrelay";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << killedBy(*status);
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
        }
    }
}

namespace {

// Every signal whose default action ends a process on this system, as its
// manual lists them: SIGKILL aside, which no process can catch. The
// real-time range is the one the C library leaves to programs (it keeps the
// first few for itself).
std::vector<int> signalsThatEndAProcess() {
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                             SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};
#if defined(__linux__)
    sigs.insert(sigs.end(), {SIGSTKFLT, SIGIO, SIGPWR});
#endif
#if defined(__APPLE__)
    sigs.push_back(SIGEMT);
#endif
#if defined(SIGRTMIN)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigs.push_back(sig);
    }
#endif
    return sigs;
}

} // namespace

// Every signal whose default ends termrelay still ends it, by that signal,
// with standard input (an open file its caller shares) put back first; one
// ignored at start stays ignored.
TEST(TermrelayEnding, FatalSignalsPutInputFlagsBack) {
    rlimit noCore{0, 0}; // the rows that dump one leave no core file behind
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    for (int sig : signalsThatEndAProcess()) {
        SCOPED_TRACE(std::to_string(sig) + ", " + strsignal(sig));
        StartOptions opts;
        opts.sharedSocket = true;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x"}, opts);
        ASSERT_TRUE(readUntil(r, "ready"));
        ASSERT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK);
        kill(r.pid, sig);
        auto status = waitExit(r, promptly);
        ASSERT_TRUE(status) << "the signal did not end termrelay";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << killedBy(*status);
        EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
    }
    StartOptions opts;
    opts.sharedSocket = true;
    opts.ignored = {SIGUSR1};
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x; exit 6"}, opts);
    ASSERT_TRUE(readUntil(r, "ready"));
    kill(r.pid, SIGUSR1); // discarded as it is sent
    ASSERT_TRUE(send(r, "on\n"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 6) << "ignored at start: " << killedBy(*status);
}

// Stopped by job control, by any of the stop signals, termrelay leaves
// standard input as it found it; continued, it relays on with standard input
// non-blocking again, and the next stop puts the flags back again (the
// second Ctrl-Z of a session). termrelay's parent, this process, lives in
// the same session outside termrelay's group: a group without one is
// orphaned, and the kernel discards stop signals sent to it.
TEST(TermrelayEnding, StoppedTermrelayLeavesInputFlagsAsFound) {
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(sig));
        StartOptions opts;
        opts.sharedSocket = true;
        Relay r;
        start(r,
              {"80", "24", "", "/bin/sh", "-c",
               "echo ready; read x; echo got $x; read x; echo got $x; read x; exit 7"},
              opts);
        ASSERT_TRUE(readUntil(r, "ready"));
        for (const char* typed : {"one", "two"}) {
            SCOPED_TRACE(typed);
            kill(r.pid, sig);
            ASSERT_TRUE(stops(r.pid));
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags) << "while stopped";
            kill(r.pid, SIGCONT);
            ASSERT_TRUE(send(r, std::string(typed) + "\n"));
            ASSERT_TRUE(readUntil(r, std::string("got ") + typed));
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK) << "continued";
        }
        ASSERT_TRUE(send(r, "end\n"));
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 7) << killedBy(*status);
    }
}

// The command has ended and input with it, but a process it left behind
// keeps writing to the terminal faster than the driver reads: termrelay
// relays what the terminal held and ends with the command's status.
TEST(TermrelayEnding, BackgroundWriterDoesNotKeepItAlive) {
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "trap '' HUP; yes & read x; exit 3"});
    // Nothing is read until the pipe to the driver is full (it has stopped
    // filling) and termrelay waits on it: from then on the terminal is
    // never empty.
    int held = -1;
    int before = -2;
    for (int waited = 0; waited < patience && (held != before || held < 16384); waited += 20) {
        before = held;
        usleep(20 * 1000);
        ioctl(r.output, FIONREAD, &held);
    }
    ASSERT_GE(held, 16384);
    ASSERT_EQ(write(r.input, "\n", 1), 1); // the command ends
    closeInput(r);
    // A slow reader: a page every 20 ms, until termrelay ends or its time
    // is up. What the pipe and the terminal held takes about a second at
    // that pace; a termrelay that relays the writer on ends never.
    bool ended = false;
    for (int waited = 0; waited < promptly && !ended; waited += 20) {
        int s = 0;
        if (waitpid(r.pid, &s, WNOHANG) == r.pid) {
            r.status = s;
            ended = true;
        }
        char page[4096];
        (void)!read(r.output, page, sizeof page);
        usleep(20 * 1000);
    }
    ASSERT_TRUE(ended) << "termrelay waited for the background writer";
    EXPECT_EQ(exitCode(*r.status), 3) << killedBy(*r.status);
}
