// Output that stops once nobody is left to type the start key: termrelay
// restarts it through the kernel once its standard input has closed, and
// standard input counts as closed as soon as its writer has gone, even while
// termrelay still holds input that the stopped command cannot take. A
// command stopped in a write must never be left there with its driver
// waiting for the end.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

using namespace relaytest;

namespace {

// A scratch file whose creation is the driver's word to the command.
struct Word {
    std::string dir;
    std::string path;
    Word() {
        char name[] = "/tmp/termrelay-word-XXXXXX";
        dir = mkdtemp(name) != nullptr ? name : "";
        path = dir + "/go";
    }
    bool give() const {
        FILE* f = std::fopen(path.c_str(), "w");
        return f != nullptr && std::fclose(f) == 0;
    }
    ~Word() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

std::string numberedLines(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) {
        s += std::to_string(i) + "\n";
    }
    return s;
}

// Fills standard input until termrelay has stopped reading it: bytes wait
// unread there, their count the same over three looks 50 ms apart, so
// termrelay holds what the terminal would not take. (A first EAGAIN alone
// does not tell: a socket refuses small writes for their overhead while
// termrelay still reads.)
bool fillUntilHeld(Relay& r) {
    std::string unit;
    while (unit.size() < 4000) {
        unit += "aaaa\n";
    }
    int before = -1;
    int steady = 0;
    for (int waited = 0; waited < patience && steady < 3; waited += 50) {
        if (!fillInput(r, unit)) {
            return false;
        }
        readFor(r, 50);
        int unread = 0;
        if (ioctl(r.relayInput, FIONREAD, &unread) != 0) {
            return false;
        }
        steady = unread > 0 && unread == before ? steady + 1 : 0;
        before = unread;
    }
    return steady == 3;
}

// The shapes standard input takes, each told its writer's end in its own
// way: a pipe or named FIFO by its last writer's close, a socket by its
// peer's close or shutdown of sending, a terminal by its hang-up.
enum class Shape { Pipe, Fifo, Socket, SharedSocket, Terminal };

// Our end of termrelay's standard input in that shape, with termrelay's end
// in opts.inputFd (-1 where the driver makes the pair itself, and then
// -1 is returned too).
int inputOfShape(Shape shape, const std::string& dir, StartOptions& opts) {
    int ends[2] = {-1, -1}; // ours, termrelay's
    if (shape == Shape::Fifo) {
        const std::string path = dir + "/input";
        if (mkfifo(path.c_str(), 0600) == 0) {
            ends[1] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[0] = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            unlink(path.c_str());
        }
    } else if (shape == Shape::Socket) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    } else if (shape == Shape::Terminal &&
               openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) == 0) {
        termios raw;
        tcgetattr(ends[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(ends[1], TCSANOW, &raw);
    }
    opts.sharedSocket = shape == Shape::SharedSocket;
    opts.inputFd = ends[1];
    return ends[0];
}

} // namespace

// The command stops its own output (tcflow(TCOOFF)) once input has closed,
// then writes 20,000 lines and exits 7. Where input closes with input held
// that the command never reads, termrelay cannot read its end of file: it
// must learn of the writer's departure without reading, whatever the shape
// of standard input. Held: 30 KB, all of it read by termrelay, or as much
// as standard input takes once termrelay holds what the terminal will not.
TEST(TermrelayStoppedOutput, CommandsOwnStopIsLiftedOnceInputHasClosed) {
    struct Case {
        const char* name;
        Shape shape;
        std::size_t held; // input the command never reads; SIZE_MAX: until full
    };
    const Case cases[] = {
        {"pipe, input closed first, nothing held", Shape::Pipe, 0},
        {"pipe, closed with 30 KB held", Shape::Pipe, 30000},
        {"pipe, closed full", Shape::Pipe, SIZE_MAX},
        {"named FIFO, closed full", Shape::Fifo, SIZE_MAX},
        {"socket, closed full", Shape::Socket, SIZE_MAX},
        {"socket both ways, half-closed full", Shape::SharedSocket, SIZE_MAX},
        {"terminal, hung up full", Shape::Terminal, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__APPLE__)
        if (c.shape == Shape::Fifo) {
            continue; // macOS tells a named FIFO's end only to a read
        }
#endif
        Word word;
        ASSERT_FALSE(word.dir.empty());
        StartOptions opts;
        int ours = inputOfShape(c.shape, word.dir, opts);
        Relay r;
        start(r, {"80", "24", "", probe("probe-stop"), word.path, "20000", "7"}, opts);
        if (opts.inputFd >= 0) {
            ASSERT_GE(ours, 0);
            close(opts.inputFd);
            holdInput(r, ours);
        }
        ASSERT_TRUE(readUntil(r, "ready\r\n"));
        if (c.held == SIZE_MAX) {
            ASSERT_TRUE(fillUntilHeld(r)) << "termrelay never held input";
        } else if (c.held > 0) {
            std::string input;
            while (input.size() < c.held) {
                input += "aaaa\n";
            }
            // The pipe takes it all; the terminal takes a few KiB of it.
            ASSERT_TRUE(send(r, input.substr(0, c.held)));
        }
        closeInput(r);
        ASSERT_TRUE(word.give());
        ASSERT_TRUE(readUntil(r, "\r\n20000\r\nEND\r\n", promptly)) << "output stayed stopped";
        auto status = waitExit(r, promptly);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 7) << killedBy(*status);
        EXPECT_EQ(withoutCR(r.out), "ready\n" + numberedLines(20000) + "END\n");
    }
}

// A paste with a Ctrl-S in every twentieth line, into a reader of lines:
// each Ctrl-S stops the output (-ixany: the keys after it do not restart
// it), the reader stops in a write, and termrelay holds the rest of the
// paste. Once the driver has closed its input, every stop is lifted and all
// of the paste is read and printed, whatever shape standard input has (but
// a terminal, whose hang-up throws its unread input away). Output is not
// post-processed (-opost): Linux's line discipline writes the CR LF of a
// newline without looking whether the terminal took it, and a stop that
// lands between its check for room and that write loses both bytes (about
// one run in a hundred here), whoever stopped the output.
TEST(TermrelayStoppedOutput, StopsInAPasteAreLiftedOnceItsWriterHasGone) {
    struct Case {
        const char* name;
        Shape shape;
    };
    const Case cases[] = {
        {"pipe", Shape::Pipe},
        {"named FIFO", Shape::Fifo},
        {"socket, closed", Shape::Socket},
        {"socket both ways, half-closed", Shape::SharedSocket},
    };
    constexpr int lines = 3600;
    std::string paste;
    std::string expected;
    for (int i = 1; i <= lines; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %04d\n", i);
        paste += (i % 20 == 0 ? "\x13" : "") + std::string(line);
        expected += line;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__APPLE__)
        if (c.shape == Shape::Fifo) {
            continue; // macOS tells a named FIFO's end only to a read
        }
#endif
        Word scratch; // for its directory
        ASSERT_FALSE(scratch.dir.empty());
        StartOptions opts;
        int ours = inputOfShape(c.shape, scratch.dir, opts);
        Relay r;
        start(r,
              {"80", "24", "", "/bin/sh", "-c",
               "stty -echo -ixany -opost; echo ready; exec head -n " + std::to_string(lines)},
              opts);
        if (opts.inputFd >= 0) {
            ASSERT_GE(ours, 0);
            close(opts.inputFd);
            holdInput(r, ours);
        }
        ASSERT_TRUE(readUntil(r, "ready\n"));
        // The whole paste fits in the pipe, the FIFO or the socket, so it is
        // all written however little the command takes.
        ASSERT_TRUE(send(r, paste));
        closeInput(r);
        auto status = waitExit(r, 2 * promptly);
        ASSERT_TRUE(status) << "output stayed stopped; got " << r.out.size() << " bytes";
        EXPECT_EQ(exitCode(*status), 0) << killedBy(*status);
        EXPECT_EQ(r.out, "ready\n" + expected);
    }
}
