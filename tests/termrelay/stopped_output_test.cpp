// Output that stops once nobody is left to type the start key: termrelay
// restarts it through the kernel once its standard input has closed, and
// standard input counts as closed as soon as its writer has gone, even while
// termrelay still holds input that the stopped command cannot take. A
// command stopped in a write must never be left there with its driver
// waiting for the end.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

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

} // namespace

// The command stops its own output (tcflow(TCOOFF)) once input has closed,
// then writes 20,000 lines and exits 7. Where input closes with 30 KB held
// that the command never reads, termrelay cannot read its end of file: it
// must learn of the writer's departure without reading.
TEST(TermrelayStoppedOutput, CommandsOwnStopIsLiftedOnceInputHasClosed) {
    struct Case {
        const char* name;
        std::size_t held; // input the command never reads
    };
    const Case cases[] = {
        {"input closed first, nothing held", 0},
        {"input closed with 30 KB held", 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Word word;
        ASSERT_FALSE(word.dir.empty());
        Relay r;
        start(r, {"80", "24", "", probe("probe-stop"), word.path, "20000", "7"});
        ASSERT_TRUE(readUntil(r, "ready\r\n"));
        if (c.held > 0) {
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
// of the paste is read and printed, whatever shape standard input has.
TEST(TermrelayStoppedOutput, StopsInAPasteAreLiftedOnceItsWriterHasGone) {
    struct Case {
        const char* name;
        bool sharedSocket; // a socket both ways, closed by a shutdown of our sending side
    };
    const Case cases[] = {
        {"pipe", false},
        {"socket, half-closed", true},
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
        StartOptions opts;
        opts.sharedSocket = c.sharedSocket;
        Relay r;
        start(r,
              {"80", "24", "", "/bin/sh", "-c",
               "stty -echo -ixany; echo ready; exec head -n " + std::to_string(lines)},
              opts);
        ASSERT_TRUE(readUntil(r, "ready\r\n"));
        // The whole paste fits in the pipe or the socket, so it is all
        // written however little the command takes.
        ASSERT_TRUE(send(r, paste));
        closeInput(r);
        auto status = waitExit(r, 2 * promptly);
        ASSERT_TRUE(status) << "output stayed stopped; got " << r.out.size() << " bytes";
        EXPECT_EQ(exitCode(*status), 0) << killedBy(*status);
        EXPECT_EQ(withoutCR(r.out), "ready\n" + expected);
    }
}
