// Every way termrelay ends on its own account: its driver going away, a
// standard output that fails for good, its ending signals whatever it
// inherited, job control, and a background process that keeps writing
// after the command has ended. Each way leaves standard input's flags as
// they were found and the command without its terminal.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

bool stops(pid_t pid) {
    for (int waited = 0; waited < patience; waited += 10) {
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

std::string killedBy(int status) {
    return WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                               : "exit " + std::to_string(exitCode(status));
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
        auto status = waitExit(r);
        ASSERT_TRUE(status) << "termrelay outlived its driver";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << killedBy(*status);
        EXPECT_TRUE(ends(command)) << "the command outlived its terminal";
    }
}

// A driver that only stops sending (closes the pipe, or shuts down its
// sending side of the socket) still gets the command's output and status.
TEST(TermrelayEnding, DriverThatOnlyStopsSendingStillGetsTheOutput) {
    char fifo[] = "/tmp/termrelay-go-XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string go = std::string(fifo) + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "socket pair" : "pipes");
        StartOptions opts;
        opts.sharedSocket = shared;
        Relay r;
        start(
            r,
            {"80", "24", "", "/bin/sh", "-c", "echo ready; read x <" + go + "; echo late; exit 4"},
            opts);
        ASSERT_TRUE(readUntil(r, "ready"));
        closeInput(r);
        int release = open(go.c_str(), O_WRONLY); // the command has it open for reading
        ASSERT_GE(release, 0);
        ASSERT_EQ(write(release, "\n", 1), 1);
        close(release);
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 4) << killedBy(*status);
        EXPECT_EQ(r.out, "ready\r\nlate\r\n");
    }
    unlink(go.c_str());
    rmdir(fifo);
}

// A full disk: the output is lost for good, so termrelay says so and ends
// at once with status 1, not with the command's status, and the terminal
// closes on the command.
TEST(TermrelayEnding, OutputThatCannotBeWrittenEndsItWithStatusOne) {
    StartOptions opts;
    opts.outputFile = "/dev/full";
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "echo hello; exec sleep 60"}, opts);
    ASSERT_TRUE(readPid(r));
    const pid_t command = r.childPid;
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 1) << killedBy(*status);
    EXPECT_EQ(r.err,
              "PID=" + std::to_string(command) + "\ntermrelay: write: " + strerror(ENOSPC) + "\n");
    EXPECT_TRUE(ends(command)) << "the command outlived its terminal";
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
            auto status = waitExit(r);
            ASSERT_TRUE(status) << "the signal did not end termrelay";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << killedBy(*status);
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags);
        }
    }
}

// Every other signal whose default ends termrelay still ends it, by that
// signal, with standard input (an open file its caller shares) put back
// first; one ignored at start stays ignored.
TEST(TermrelayEnding, FatalSignalsPutInputFlagsBack) {
    rlimit noCore{0, 0}; // the rows that dump one leave no core file behind
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGABRT, SIGVTALRM}) {
        SCOPED_TRACE(strsignal(sig));
        StartOptions opts;
        opts.sharedSocket = true;
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x"}, opts);
        ASSERT_TRUE(readUntil(r, "ready"));
        ASSERT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK);
        kill(r.pid, sig);
        auto status = waitExit(r);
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

// Stopped by job control, termrelay leaves standard input as it found it;
// continued, it relays on.
TEST(TermrelayEnding, StoppedTermrelayLeavesInputFlagsAsFound) {
    StartOptions opts;
    opts.sharedSocket = true;
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x; echo got $x; read x"}, opts);
    ASSERT_TRUE(readUntil(r, "ready"));
    kill(r.pid, SIGTSTP);
    ASSERT_TRUE(stops(r.pid));
    EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags) << "while stopped";
    kill(r.pid, SIGCONT);
    ASSERT_TRUE(send(r, "on\n"));
    ASSERT_TRUE(readUntil(r, "got on"));
    EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK) << "continued";
    ASSERT_TRUE(send(r, "end\n"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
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
    // A slow reader: a page every 20 ms, until termrelay ends or the
    // patience runs out.
    bool ended = false;
    for (int waited = 0; waited < patience && !ended; waited += 20) {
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
