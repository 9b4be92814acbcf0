// termrelay under sustained traffic: hundreds of megabytes each way at
// once, a driver that reads its output slowly, and a command that reads and
// writes slowly. Every byte is checked in place as it arrives (output) or by
// the command's checksum (input), and termrelay must end with the command's
// status. Nothing here is timed: a stall fails only by reaching the
// generous deadline.
//
// Environment: TERMRELAY_BIN, STREAM_PROBE_BIN.
#include "process.h"
#include "stream_pattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Long enough for a loaded machine; a relay that moves no byte either way
// for this long has stalled.
constexpr auto stallLimit = std::chrono::seconds(20);

struct Case {
    const char* name;
    std::size_t outBytes;  // the command writes
    std::size_t inBytes;   // the driver writes
    std::size_t readChunk; // the driver reads at most this much a time ...
    int readPauseMicros;   // ... and pauses this long after each read
    std::size_t cmdChunk;  // the command reads and writes at most this much a call ...
    int cmdPauseMicros;    // ... and pauses this long after each
};

struct Result {
    std::string failure; // empty when all went well
    std::size_t outChecked = 0;
    std::string trailer;
    int status = -1;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

int msLeft(Clock::time_point deadline) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 1000)) : 0;
}

Result runCase(const Case& c) {
    Result res;
    int in[2], out[2], err[2];
    if (!testproc::makePipe(in) || !testproc::makePipe(out) || !testproc::makePipe(err)) {
        res.failure = "pipe failed";
        return res;
    }
    std::vector<std::string> args = {env("TERMRELAY_BIN"),
                                     "80",
                                     "24",
                                     "",
                                     env("STREAM_PROBE_BIN"),
                                     std::to_string(c.outBytes),
                                     std::to_string(c.inBytes),
                                     std::to_string(c.cmdChunk),
                                     std::to_string(c.cmdPauseMicros)};
    // In a group of its own, as every program under test: a fault that
    // signals termrelay's group cannot reach the test runner.
    int spawnErr = 0;
    pid_t pid = testproc::startInOwnGroup(args, testproc::environment(),
                                          {{in[0], 0}, {out[1], 1}, {err[1], 2}}, spawnErr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        res.failure = std::string("spawn termrelay: ") + std::strerror(spawnErr);
        return res;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);

    // The command's "ready" comes first, then its output stream, then its
    // trailer. Input waits for "ready": until then the terminal is in its
    // line mode, which would echo it and cut long lines.
    const std::string ready = "ready\n";
    std::string head;
    std::string errText;
    std::size_t sent = 0;
    std::uint64_t inSum = stress::checksumStart;
    std::vector<unsigned char> chunk(65536);
    std::vector<unsigned char> buf(65536);
    bool inputOpen = true;
    bool outputOpen = true;
    // A deadline that moves with progress: only a relay that stops moving
    // for stallLimit fails by it.
    auto deadline = Clock::now() + stallLimit;
    while (outputOpen) {
        if (inputOpen && sent == c.inBytes) {
            close(in[1]);
            inputOpen = false;
        }
        pollfd p[3] = {{out[0], POLLIN, 0},
                       {err[0], POLLIN, 0},
                       {inputOpen && head == ready ? in[1] : -1, POLLOUT, 0}};
        int left = msLeft(deadline);
        if (left == 0) {
            res.failure = "no progress for 20 s: " + std::to_string(sent) + " bytes in, " +
                          std::to_string(res.outChecked) + " out";
            break;
        }
        if (poll(p, 3, left) < 0 && errno != EINTR) {
            res.failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if ((p[2].revents & (POLLOUT | POLLERR)) != 0) {
            const std::size_t len = std::min(chunk.size(), c.inBytes - sent);
            for (std::size_t i = 0; i < len; ++i) {
                chunk[i] = stress::inputByte(sent + i);
            }
            ssize_t n = write(in[1], chunk.data(), len);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    inSum = stress::checksumAdd(inSum, chunk[static_cast<std::size_t>(i)]);
                }
                sent += static_cast<std::size_t>(n);
                deadline = Clock::now() + stallLimit;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                res.failure = std::string("write to termrelay: ") + std::strerror(errno);
                break;
            }
        }
        if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t n = read(err[0], buf.data(), buf.size());
            if (n > 0) {
                errText.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
            }
        }
        if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
            const std::size_t want = c.readChunk > 0 ? c.readChunk : buf.size();
            ssize_t n = read(out[0], buf.data(), want);
            if (n == 0) {
                outputOpen = false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char b = buf[static_cast<std::size_t>(i)];
                if (head.size() < ready.size()) {
                    head += static_cast<char>(b);
                } else if (res.outChecked < c.outBytes) {
                    if (b != stress::outputByte(res.outChecked)) {
                        char what[128];
                        std::snprintf(what, sizeof what,
                                      "output byte %zu is %02x, the command wrote %02x",
                                      res.outChecked, b, stress::outputByte(res.outChecked));
                        res.failure = what;
                        break;
                    }
                    ++res.outChecked;
                } else {
                    res.trailer += static_cast<char>(b);
                }
            }
            if (!res.failure.empty()) {
                break;
            }
            if (n > 0) {
                deadline = Clock::now() + stallLimit;
            }
            if (n > 0 && c.readPauseMicros > 0) {
                usleep(static_cast<useconds_t>(c.readPauseMicros));
            }
        }
    }
    if (inputOpen) {
        close(in[1]);
    }
    close(out[0]);
    close(err[0]);
    if (!res.failure.empty()) {
        kill(pid, SIGKILL);
    }
    while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
    }
    if (res.failure.empty() && head != ready) {
        res.failure = "output did not start with ready: " + head;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "\ngot %zu %016llx\n", c.inBytes,
                  static_cast<unsigned long long>(inSum));
    if (res.failure.empty() && res.trailer != expected) {
        res.failure =
            "the command's account of its input: " + res.trailer + " expected: " + expected;
    }
    if (res.failure.empty() && errText.rfind("PID=", 0) != 0) {
        res.failure = "stderr: " + errText;
    }
    return res;
}

TEST(TermrelayStress, EveryByteArrivesOnceAndInOrder) {
    constexpr std::size_t MiB = 1 << 20;
    for (const Case& c : {
             Case{"256 MiB each way at once", 256 * MiB, 256 * MiB, 0, 0, 65536, 0},
             Case{"a slow reader of termrelay's output", 32 * MiB, 32 * MiB, 4096, 200, 65536, 0},
             Case{"a slow command", 8 * MiB, 8 * MiB, 0, 0, 1024, 100},
         }) {
        SCOPED_TRACE(c.name);
        Result r = runCase(c);
        // A stalled relay stalls every case: stop at the first.
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(r.outChecked, c.outBytes);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    }
}

} // namespace
