// A small driver for termrelay in tests: starts it with pipes or a
// socketpair and chosen signal state, in a process group of its own, reads
// its PID line, writes input and resize frames, and reads its output. Every
// wait is bounded, and ends as soon as termrelay has ended or stopped, since
// what it waits for can no longer come then (what termrelay wrote is
// collected first); whatever is still running when a Relay goes away is
// killed and reaped: the announced command first, while termrelay still
// runs, then termrelay.
#pragma once

#include "process.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relaytest {

// The termrelay under test (TERMRELAY_BIN) and a probe program by name
// (in TERMRELAY_PROBE_DIR).
std::string relayBin();
std::string probeDir();
std::string probe(const std::string& name);

// A bounded wait for everything the tests do; generous, as sanitizer builds
// and a loaded machine are slow. A test that reaches it has failed.
inline constexpr int patience = 20000; // milliseconds

// Bounds for what termrelay promises to do soon, so that a fault that keeps
// it from happening fails in seconds rather than at the patience. Each is
// several times what a loaded machine or a sanitizer build takes.
// Within about a second: output once a stop is lifted; a gone driver noticed
// by the watch's probe.
inline constexpr int aboutASecond = 3000; // milliseconds
// Promptly: an end that a signal brings about, or the command's own end
// once what the terminal held is relayed; a stop by a stop signal.
inline constexpr int promptly = 5000; // milliseconds

struct StartOptions {
    std::vector<int> ignored;      // signals termrelay starts with ignored
    std::vector<int> blocked;      // signals termrelay starts with blocked
    bool sharedSocket = false;     // stdin and stdout: one end of a socketpair
    bool inputNonBlocking = false; // termrelay's stdin starts non-blocking
    int inputFlags = 0;            // further file status flags termrelay's stdin starts with
    bool errorsOnOutput = false;   // stderr on the same pipe as stdout (errors stays -1)
    std::string cwd;               // termrelay's own directory ("" keeps ours)
    std::vector<std::string> env;  // NAME=VALUE entries that replace ours
    int leakDescriptors = 0;       // open descriptors termrelay inherits beyond 0-2
    std::vector<int> closedFds;    // standard descriptors (0-2) termrelay starts without
    int outputFd = -1; // termrelay's stdout a copy of this descriptor instead (-1 keeps the pipe)
    int inputFd = -1;  // termrelay's stdin this descriptor instead of a pipe (not with sharedSocket)
};

struct Relay {
    pid_t pid = -1;
    int input = -1;           // ours: termrelay's standard input
    int output = -1;          // ours: termrelay's standard output (== input if shared)
    int errors = -1;          // ours: termrelay's standard error
    int relayInput = -1;      // a copy of termrelay's own stdin descriptor, to look at its flags
    int relayInputFlags = -1; // its file status flags when termrelay started
    std::string out;
    std::string err;
    pid_t childPid = -1;       // from the PID line
    std::optional<int> status; // raw wait status once reaped, by whichever wait saw the end

    Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();
};

// Starts termrelay with args (after the program name).
void start(Relay& r, const std::vector<std::string>& args, const StartOptions& opts = {});

// For a termrelay started with opts.outputFd = pair[1]: pair[0], made
// non-blocking, becomes our end of its standard output, in place of the pipe
// it no longer writes to; pair[1] is closed.
void holdOutput(Relay& r, const int pair[2]);

// For a termrelay started with opts.inputFd: ours, made non-blocking,
// becomes our end of its standard input, in place of the pipe it never read.
void holdInput(Relay& r, int ours);

// Reads standard error up to its first newline. True when that first line is
// "PID=<n>" (childPid is then n); false when it is anything else (termrelay's
// own failure), when standard error ends before a newline, or on timeout.
bool readPid(Relay& r, int ms = patience);
// Reads standard output until it contains needle (after `from`).
bool readUntil(Relay& r, const std::string& needle, int ms = patience, std::size_t from = 0);
// Reads standard output until it contains needle, failing once no output
// has come for stallMs: a bound on a stall, however long all of it takes.
bool readWhileFlowing(Relay& r, const std::string& needle, int stallMs, int ms = patience);
// Reads standard output for ms, whatever comes: a span in which nothing may
// come shows it did not.
void readFor(Relay& r, int ms);
// Writes all of bytes, reading output meanwhile so that neither side stalls;
// false once nothing has moved for ms.
bool send(Relay& r, const std::string& bytes, int ms = patience);
// Waits until termrelay has read everything written to its standard input
// (none of it is left in the pipe or socket), reading output meanwhile. What
// is written next then reaches termrelay in a read of its own.
bool inputTaken(Relay& r, int ms = patience);
// Writes input and reads output at once until all input is written and
// expectOut bytes of output are in; false once nothing has moved either way
// for ms (a stall, however long the whole transfer takes). With readChunk > 0
// output is read that many bytes at a time with a pause between reads (a
// slow reader).
bool pump(Relay& r, const std::string& input, std::size_t expectOut, int ms = patience,
          std::size_t readChunk = 0, int pauseMicros = 0);
void closeInput(Relay& r);
// Waits for termrelay to end; the raw wait status, or nothing on timeout or
// once termrelay has stopped (it is then killed).
std::optional<int> waitExit(Relay& r, int ms = patience);
// Exit code of a status, or -1 when it ended by a signal (the signal in sig).
int exitCode(int status);
// How a status ended, for messages: the signal's description or "exit <code>".
std::string killedBy(int status);

// A connected pair of TCP sockets on the loopback interface, both
// close-on-exec; false if it could not be made.
bool tcpPair(int fds[2]);

// A process's state as ps shows it ('Z' for a zombie, 'T' for a stopped
// process), from the helpers that the launcher's tests share.
using testproc::processState;

// A resize frame.
std::string frame(std::uint16_t cols, std::uint16_t rows);
// Output with the terminal's CR LF turned into LF.
std::string withoutCR(const std::string& s);
// The probes' input pattern (never 0xFF) and output pattern.
std::string inputPattern(std::size_t n);
std::string outputPattern(std::size_t n);
std::uint64_t checksum(const std::string& s);

// Writes copies of unit to termrelay's input, reading output meanwhile,
// until the pipe is full. False on timeout or a failed write.
bool fillInput(Relay& r, const std::string& unit, int ms = patience);
// Whether a process sleeps in a write to descriptor fd: Linux shows a
// sleeping process's system call and its first argument in
// /proc/<pid>/syscall. True where that cannot be told.
bool sleepsInWrite(pid_t pid, int fd);
// The bytes a process has written so far, by any write call (Linux's
// /proc/<pid>/io); -1 where that cannot be told.
long long bytesWritten(pid_t pid);

} // namespace relaytest
