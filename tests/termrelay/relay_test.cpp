// The relay: resize frames in the input (through the raw-mode byte
// reporter), and traffic that must neither stall nor lose a byte: a command
// that does not read, megabytes both ways, slow and shared standard streams,
// output after the end of input or of the command.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace relaytest;

namespace {

struct Seen {
    std::string bytes;
    std::vector<std::string> sizes; // "COLS ROWS", the end marker left out
    std::string order;              // 'b' per byte, 'w' per size change
};

Seen parseReport(const std::string& report) {
    Seen seen;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("b ", 0) == 0) {
            seen.bytes += static_cast<char>(std::stoi(line.substr(2), nullptr, 16));
            seen.order += 'b';
        } else if (line.rfind("winch ", 0) == 0 && line != "winch 999 99") {
            seen.sizes.push_back(line.substr(6));
            seen.order += 'w';
        }
    }
    return seen;
}

void startByteReporter(Relay& r) {
    start(r, {"80", "24", "", probe("probe-bytes")});
    ASSERT_TRUE(readPid(r));
    ASSERT_TRUE(readUntil(r, "ready\n"));
}

// Ends the byte reporter with the end-marker size, once what came before it
// has been reported.
void finishByteReporter(Relay& r, Seen& seen) {
    ASSERT_TRUE(send(r, frame(999, 99)));
    ASSERT_TRUE(readUntil(r, "bye\n"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
    seen = parseReport(r.out);
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

} // namespace

TEST(TermrelayFrames, InputsGiveBytesAndSizes) {
    struct Case {
        const char* name;
        std::vector<std::string> writes; // separate writes, each read on its own
        std::string bytes;               // what the command reads
        std::string size;                // the last size it sees, "" for none
    };
    const std::vector<Case> cases = {
        {"plain data", {"hello"}, "hello", ""},
        {"0xFF without 0x01 is data", {bytes({0xff, 0x41, 'z'})}, bytes({0xff, 0x41, 'z'}), ""},
        {"data, frame, data", {"ab" + frame(120, 40) + "cd"}, "abcd", "120 40"},
        {"frame first", {frame(100, 30) + "x"}, "x", "100 30"},
        {"frame last", {"x" + frame(101, 31)}, "x", "101 31"},
        {"two frames back to back, the later wins", {frame(50, 20) + frame(60, 25)}, "", "60 25"},
        {"0xFF before a frame is data", {bytes({0xff}) + frame(70, 21)}, bytes({0xff}), "70 21"},
        {"size bytes are not scanned again",
         {bytes({0xff, 0x01, 0xff, 0x01, 0x00, 0x18}) + "k"},
         "k",
         "65281 24"},
        {"zero size is applied", {frame(0, 0)}, "", "0 0"},
        {"frame split across two writes",
         {"ab" + frame(120, 40).substr(0, 3), frame(120, 40).substr(3) + "cd"},
         "abcd",
         "120 40"},
        {"frame split after its marker byte",
         {"q" + frame(121, 41).substr(0, 1), frame(121, 41).substr(1)},
         "q",
         "121 41"},
        {"0xFF at the end of a write, then data", {"a\xff", "\x41"}, "a\xff\x41", ""},
        {"frame written a byte at a time",
         {bytes({0xff}), bytes({0x01}), bytes({0x00}), bytes({0x5a}), bytes({0x00}), bytes({0x21})},
         "",
         "90 33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay r;
        ASSERT_NO_FATAL_FAILURE(startByteReporter(r));
        for (const std::string& part : c.writes) {
            ASSERT_TRUE(send(r, part));
            ASSERT_TRUE(inputTaken(r)) << "termrelay did not read the write";
        }
        if (!c.size.empty()) {
            // Wait for the change before the end marker: two quick changes
            // can reach the command as one SIGWINCH.
            ASSERT_TRUE(readUntil(r, "winch " + c.size + "\n"));
        }
        Seen seen;
        ASSERT_NO_FATAL_FAILURE(finishByteReporter(r, seen));
        EXPECT_EQ(seen.bytes, c.bytes);
        EXPECT_EQ(seen.sizes.empty() ? "" : seen.sizes.back(), c.size);
    }
}

TEST(TermrelayFrames, DataBeforeAFrameReachesTheCommandBeforeTheSizeChange) {
    Relay r;
    ASSERT_NO_FATAL_FAILURE(startByteReporter(r));
    ASSERT_TRUE(send(r, "abc" + frame(111, 11)));
    ASSERT_TRUE(readUntil(r, "winch 111 11\n"));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(finishByteReporter(r, seen));
    EXPECT_EQ(seen.order.substr(0, 4), "bbbw");
}

TEST(TermrelayFrames, UnfinishedFrameAtEndOfInputIsData) {
    for (const std::string& tail :
         {bytes({0xff}), bytes({0xff, 0x01}), bytes({0xff, 0x01, 0, 0x50, 0})}) {
        Relay r;
        ASSERT_NO_FATAL_FAILURE(startByteReporter(r));
        ASSERT_TRUE(send(r, "xy" + tail));
        // The end of input comes after the tail, in a read of its own.
        ASSERT_TRUE(inputTaken(r));
        closeInput(r);
        // The report of every byte, in order (the tail's bytes repeat, so
        // waiting for its last one alone could stop early).
        std::string report;
        for (char c : "xy" + tail) {
            char line[16];
            std::snprintf(line, sizeof line, "b %02x\n", static_cast<unsigned char>(c));
            report += line;
        }
        ASSERT_TRUE(readUntil(r, "ready\n" + report)) << "the report so far:\n" << r.out;
        EXPECT_EQ(parseReport(r.out).bytes, "xy" + tail);
        kill(r.childPid, SIGKILL);
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 1);
    }
}

TEST(TermrelayFrames, OutputIsNeverScanned) {
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "printf 'a\\377\\001\\000\\120\\000\\030b'"});
    closeInput(r);
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(r.out, bytes({'a', 0xff, 0x01, 0x00, 0x50, 0x00, 0x18, 'b'}));
}

// Megabytes both ways, checked byte for byte. Among them a command that
// writes megabytes before it reads a byte while the driver pushes megabytes
// of input: neither may wait for the other.
TEST(TermrelayTraffic, MegabytesBothWays) {
    struct Case {
        const char* name;
        const char* mode; // the probe's: "both" at once, or "write-first"
        bool shared;
        std::size_t readChunk;
        int pauseMicros;
        std::size_t outBytes, inBytes;
    };
    for (const Case& c : {
             Case{"a command that does not read while input is pushed", "write-first", false, 0, 0,
                  4 << 20, 1 << 20},
             Case{"pipes", "both", false, 0, 0, 4 << 20, 4 << 20},
             Case{"one socketpair, non-blocking for both", "both", true, 0, 0, 2 << 20, 2 << 20},
             Case{"a slow reader", "both", false, 1024, 300, 1 << 20, 256 << 10},
             Case{"a slow reader on a shared socket", "both", true, 1024, 300, 1 << 20, 256 << 10},
         }) {
        SCOPED_TRACE(c.name);
        StartOptions opts;
        opts.sharedSocket = c.shared;
        Relay r;
        start(r,
              {"80", "24", "", probe("probe-bulk"), std::to_string(c.outBytes),
               std::to_string(c.inBytes), c.mode},
              opts);
        ASSERT_TRUE(readUntil(r, "ready\n"));
        std::string input = inputPattern(c.inBytes);
        char tail[64];
        std::snprintf(tail, sizeof tail, "\ngot %zu %016llx\n", c.inBytes,
                      static_cast<unsigned long long>(checksum(input)));
        std::string expected = "ready\n" + outputPattern(c.outBytes) + tail;
        ASSERT_TRUE(
            pump(r, input, expected.size() - r.out.size(), patience, c.readChunk, c.pauseMicros))
            << "the traffic stalled";
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 0);
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_TRUE(r.out == expected) << "output differs from what the command wrote";
    }
}

TEST(TermrelayTraffic, OutputAfterTheEndOfInputIsRelayed) {
    {
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "sleep 0.3; echo late; exit 4"});
        closeInput(r);
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(r.out, "late\r\n");
        EXPECT_EQ(exitCode(*status), 4) << "closing input does not end the command";
    }
    {
        // More than the terminal holds, written after input has ended.
        constexpr std::size_t outBytes = 1 << 20;
        Relay r;
        start(r, {"80", "24", "", probe("probe-bulk"), std::to_string(outBytes), "0", "both"});
        closeInput(r);
        auto status = waitExit(r, 2 * patience);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 0);
        EXPECT_TRUE(r.out == "ready\n" + outputPattern(outBytes) + "\ngot 0 cbf29ce484222325\n");
    }
}

TEST(TermrelayTraffic, FastCommandsNeverLoseTheirOutput) {
    for (int i = 0; i < 100; ++i) {
        Relay r;
        start(r, {"80", "24", "", "echo", "hi"});
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        ASSERT_EQ(r.out, "hi\r\n") << "run " << i;
        ASSERT_EQ(exitCode(*status), 0);
    }
}

namespace {

// Whether this build runs under the address sanitizer, which makes each
// start and end of termrelay several times dearer (its set-up, and the leak
// check at every exit).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

} // namespace

// A silent command that ends at once, with input gone from the start: its
// end may come between termrelay's last look and its wait, where nothing
// else would ever wake the wait, so a missed end is a hang. Several
// termrelays at once, more than there are cores, are preempted at random
// points, the one between its look and its wait among them: one at a time,
// a missed end showed in about 1 run in 200; eight at a time, in about 1 in
// 15 (1 in 20 under the address sanitizer, where fewer runs keep the time in
// bounds). Each run is bounded well below the patience, so a hang fails in
// seconds.
TEST(TermrelayTraffic, CommandThatEndsAtOnceIsNeverMissed) {
    constexpr int runs = sanitized ? 50 : 300;
    constexpr std::size_t atOnce = 8;
    std::deque<Relay> running;
    int started = 0;
    for (int done = 0; done < runs; ++done) {
        while (started < runs && running.size() < atOnce) {
            start(running.emplace_back(), {"80", "24", "", "/bin/sh", "-c", "exit 3"});
            closeInput(running.back());
            ++started;
        }
        Relay& r = running.front();
        auto status = waitExit(r, 5000);
        ASSERT_TRUE(status) << "run " << done << ": the command's end went unnoticed";
        ASSERT_EQ(exitCode(*status), 3) << "run " << done;
        ASSERT_EQ(r.out, "") << "run " << done;
        running.pop_front();
    }
}

// The command has ended while output it wrote still sits in the terminal,
// behind output that standard output has not taken yet: all of it comes
// through, and termrelay ends, whichever read finds the last of it.
TEST(TermrelayTraffic, OutputLeftInTheTerminalWhenTheCommandEnds) {
    // Sizes around what the pipe, termrelay and the terminal hold together,
    // in steps smaller than one master read.
    for (std::size_t size = 64000; size < 72000; size += 700) {
        SCOPED_TRACE(size);
        Relay r;
        start(r,
              {"80", "24", "", "/bin/sh", "-c",
               std::string("head -c ") + std::to_string(size) + " /dev/zero | tr '\\0' x; exit 6"});
        ASSERT_TRUE(readPid(r));
        // Read nothing until the command has ended (or cannot end because
        // the buffers are full: then this size shows nothing more).
        char state = '?';
        for (int i = 0; i < 50 && state != 'Z'; ++i) {
            usleep(10 * 1000);
            state = processState(r.childPid);
        }
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 6);
        EXPECT_EQ(r.out, std::string(size, 'x'));
    }
}

// The command ends while a background process of its session keeps the
// terminal open, so the master reports no end: termrelay learns the end from
// the child itself.
TEST(TermrelayTraffic, BackgroundProcessHoldingTheTerminal) {
    Relay r;
    start(r,
          {"80", "24", "", "/bin/sh", "-c", "(trap '' HUP; exec sleep 60) & echo bg=$!; exit 5"});
    ASSERT_TRUE(readUntil(r, "bg="));
    ASSERT_TRUE(readUntil(r, "\r\n"));
    pid_t background = std::atoi(r.out.c_str() + r.out.find("bg=") + 3);
    ASSERT_GT(background, 0);
    // While input is open the relay goes on; its end ends termrelay.
    closeInput(r);
    auto status = waitExit(r);
    kill(background, SIGKILL);
    ASSERT_TRUE(status) << "termrelay waited for the background process";
    EXPECT_EQ(exitCode(*status), 5);
    EXPECT_EQ(r.out, std::string("bg=") + std::to_string(background) + "\r\n");
}

// Input the terminal will never take (the command stopped reading and then
// died) is dropped when the terminal ends; termrelay does not wait for it.
TEST(TermrelayTraffic, PendingInputIsDroppedWhenTheTerminalEnds) {
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 60"});
    ASSERT_TRUE(readPid(r));
    ASSERT_TRUE(readUntil(r, "ready"));
    send(r, inputPattern(256 << 10), 1000); // more than the terminal and the pipes hold
    kill(r.childPid, SIGKILL);
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 1);
}

// Standard input's open file may be shared, so termrelay adds O_NONBLOCK to
// the flags it finds and puts those flags back at the end. Every case starts
// with O_APPEND set as well (harmless on a read end): a termrelay that
// overwrites the flags instead of adding to them shows while relaying, also
// where O_NONBLOCK was set already.
TEST(TermrelayTraffic, InputFlagsAreLeftAsTheyWereFound) {
    for (bool shared : {false, true}) {
        for (bool nonBlocking : {false, true}) {
            SCOPED_TRACE(std::string(shared ? "socket" : "pipe") +
                         (nonBlocking ? ", non-blocking" : ", blocking"));
            StartOptions opts;
            opts.sharedSocket = shared;
            opts.inputNonBlocking = nonBlocking;
            opts.inputFlags = O_APPEND;
            Relay r;
            // The command ends only when told, so "while relaying" holds
            // however slowly the test runs.
            start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x"}, opts);
            ASSERT_TRUE(readUntil(r, "ready"));
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags | O_NONBLOCK)
                << "while relaying";
            ASSERT_TRUE(send(r, "end\n"));
            closeInput(r);
            auto status = waitExit(r);
            ASSERT_TRUE(status);
            EXPECT_EQ(exitCode(*status), 0);
            EXPECT_EQ(fcntl(r.relayInput, F_GETFL), r.relayInputFlags) << "after the relay";
        }
    }
}

TEST(TermrelayTraffic, ManyOpenDescriptors) {
#ifndef __linux__
    GTEST_SKIP() << "the wait on this platform is select, limited to FD_SETSIZE descriptors";
#endif
    StartOptions opts;
    opts.leakDescriptors = 1100; // beyond what an fd_set holds
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c", "read x; echo got $x"}, opts);
    ASSERT_TRUE(readPid(r));
    ASSERT_TRUE(send(r, "it\n"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_EQ(r.out, "it\r\ngot it\r\n");
}

// A standard descriptor closed at start must not let the terminal's master
// take its number: output would be read back as keyboard input (0), all
// output typed back in (1), the PID line typed into the terminal (2). The
// command prints a line and then reads one: the first line it reads must be
// the driver's, written once termrelay has passed the printed line on.
TEST(TermrelayStart, ClosedStandardDescriptorsNeverFeedTheTerminal) {
    const std::vector<std::string> command = {
        "80",      "24", "",
        "/bin/sh", "-c", "echo hello; read -r line; echo \"first=$line\"; [ \"$line\" = go ]"};
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {1, 2}}) {
        auto isClosed = [&closed](int fd) {
            return std::find(closed.begin(), closed.end(), fd) != closed.end();
        };
        std::string names;
        for (int fd : closed) {
            names += " " + std::to_string(fd);
        }
        SCOPED_TRACE("closed:" + names);
        Relay r;
        StartOptions opts;
        opts.closedFds = closed;
        start(r, command, opts);
        if (isClosed(0)) {
            // Nothing can be typed: the printed line must come out, and the
            // command must still wait for its first line.
            ASSERT_TRUE(readPid(r));
            ASSERT_TRUE(readUntil(r, "hello\r\n"));
            kill(r.childPid, SIGKILL);
            auto status = waitExit(r);
            ASSERT_TRUE(status);
            EXPECT_EQ(r.out, "hello\r\n");
            continue;
        }
        if (isClosed(1)) {
            // No output to see: termrelay's own count of bytes written says
            // when it has passed the PID line and the printed line on. With
            // standard error closed too the PID line is not seen either;
            // "PID=1\n" is the shortest, and no PID line alone is as long as
            // that and the printed line together.
            std::size_t pidLine = 6;
            if (!isClosed(2)) {
                ASSERT_TRUE(readPid(r));
                pidLine = r.err.size();
            }
            if (bytesWritten(r.pid) < 0) {
                continue; // cannot be told here
            }
            const auto expected = static_cast<long long>(pidLine + std::string("hello\r\n").size());
            for (int waited = 0; bytesWritten(r.pid) < expected; waited += 10) {
                ASSERT_LT(waited, patience) << "termrelay did not pass the line on";
                usleep(10 * 1000);
            }
        } else {
            ASSERT_TRUE(readUntil(r, "hello\r\n"));
        }
        ASSERT_TRUE(send(r, "go\n"));
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 0) << "output: " << r.out;
        if (!isClosed(1)) {
            EXPECT_NE(r.out.find("first=go\r\n"), std::string::npos) << r.out;
        }
    }
}

// The command ends while input waits for a terminal that a background
// process holds and never reads: the end of standard input must still be
// seen, and termrelay must not wait for that process.
TEST(TermrelayTraffic, EndOfInputIsSeenWhileInputWaitsForAFullTerminal) {
    Relay r;
    // The holder says so once it ignores SIGHUP, which the command's end
    // sends it.
    start(r, {"80", "24", "", "/bin/sh", "-c",
              "trap 'exit 4' TERM; (trap '' HUP; echo holding; exec sleep 30) & echo ready; "
              "sleep 30 & wait"});
    ASSERT_TRUE(readPid(r));
    struct KillGroup {
        pid_t group;
        ~KillGroup() { kill(-group, SIGKILL); } // the background sleep, whatever happens
    } killGroup{r.childPid};
    ASSERT_TRUE(readUntil(r, "ready\r\n"));
    ASSERT_TRUE(readUntil(r, "holding\r\n"));
    // A full pipe holds more than a canonical terminal takes (a few KiB), so
    // termrelay is left holding input that waits for the terminal.
    ASSERT_TRUE(fillInput(r, std::string(63, 'x') + "\n"));
    kill(r.childPid, SIGTERM);
    // Ended, and not reaped yet: termrelay reaps it only on its way out. (Where
    // the session leader's end revokes the terminal, as on macOS, termrelay
    // may be gone already and have reaped it.)
    for (int waited = 0;; waited += 10) {
        char state = processState(r.childPid);
        if (state == 'Z' || state == '?') {
            break;
        }
        ASSERT_LT(waited, patience) << "the command did not end";
        usleep(10 * 1000);
    }
    closeInput(r);
    auto status = waitExit(r, 10000); // the background sleep lasts 30 s
    ASSERT_TRUE(status) << "termrelay waited for the background process";
    EXPECT_EQ(exitCode(*status), 4);
}

// Unused control characters are disabled, not NUL: a NUL byte is data to a
// reader in canonical mode and does not end its line (where 0 is a live
// character, as on macOS, VEOL = 0 would cut the line after it).
TEST(TermrelayStart, NulIsDataToACanonicalReader) {
    Relay r;
    start(r, {"80", "24", "", "/bin/sh", "-c",
              "stty -echo; echo ready; dd bs=100 count=1 2>/dev/null | od -An -tx1"});
    ASSERT_TRUE(readUntil(r, "ready\r\n"));
    ASSERT_TRUE(send(r, std::string("a\0b\n", 4)));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
    std::string seen;
    for (char c : withoutCR(r.out)) {
        if (c != ' ') {
            seen += c;
        }
    }
    EXPECT_EQ(seen, "ready\n6100620a\n") << "one read of the line: a, NUL, b, newline";
}
