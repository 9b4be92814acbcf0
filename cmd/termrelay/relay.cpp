// The relay (see relay.h): each pass waits, reads and writes what is ready,
// and once the command has ended drains what the terminal held.
#include "relay.h"

#include "output_reader.h"
#include "readiness.h"
#include "scan_input.h"
#include "signals.h"
#include "writing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace termrelay {

namespace {

constexpr std::size_t ioSize = termrelay::readSize;

// The longest wait in the states where progress may hang on an event that
// the kernel need not report: once standard input has ended while termrelay
// still holds the terminal, and while input is held for the terminal. macOS
// reports neither a stop of the terminal's output (its packet-mode status is
// readable only to a fresh look, with no wake-up) nor the departure of
// standard input's writer while input is held (that is asked by a look
// before each wait, see readiness.h). A command stopped in a write, or in
// its exit, would wait for ever, and so would termrelay. Each pass looks
// afresh and restarts the output when due; the idle relay with input open
// keeps its wait without a limit.
constexpr int quietStateLimitMs = 1000;

// Terminal output on its way to standard output: [start, len) still to go.
struct Output {
    unsigned char buf[ioSize];
    std::size_t start;
    std::size_t len;
};

void applyWindowSize(std::uint16_t cols, std::uint16_t rows) {
    winsize size;
    std::memset(&size, 0, sizeof size);
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(master_fd, TIOCSWINSZ, &size);
}

// Passes the held input on, data runs to the terminal and frames as window
// sizes, in their order, until it is all gone, the terminal is full, or only
// the start of a frame is left. With dropUntaken, what the terminal does not
// take at once is given up instead of waiting. A full terminal is waited on
// at once, without a pause first: Linux frees a terminal's room a little
// after it wakes the writer, and where termrelay had a core to itself a busy
// pause of about 12 µs before trying again took that room (26% faster), but
// where it shares a core with the command the pause cost 19%, and a short
// sleep in its place 37%.
void feedTerminal(Input& in, bool dropUntaken) {
    for (;;) {
        InputStep step = termrelay::nextStep(in);
        if (step.action == InputAction::Idle) {
            return;
        }
        if (step.action == InputAction::Resize) {
            applyWindowSize(step.cols, step.rows);
            continue;
        }
        ssize_t n = writeAll(master_fd, step.data, step.size);
        if (n < 0 || dropUntaken) {
            n = static_cast<ssize_t>(step.size); // refused for good, or nobody waits for it
        }
        termrelay::runConsumed(in, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < step.size) {
            return; // the terminal is full: the rest waits
        }
    }
}

void readInput(Input& in, bool dropUntaken, OutputReader& reader) {
    termrelay::ReadSpace space = termrelay::spaceToRead(in);
    if (space.size == 0) {
        return; // a read of nothing would look like the end of input
    }
    ssize_t n = read(STDIN_FILENO, space.data, space.size);
    if (n > 0) {
        termrelay::bytesRead(in, static_cast<std::size_t>(n));
        reader.paused = false;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        termrelay::inputEnded(in);
    } else {
        return;
    }
    feedTerminal(in, dropUntaken);
}

bool outputPending(const Output& out) {
    return out.start < out.len;
}

// A write to standard output failed for good (a full disk, an I/O error):
// the output cannot reach its reader any more, so termrelay says so and ends
// at once, as SIGPIPE would end it, with status 1 rather than the command's.
// Its end closes the terminal, and the command gets SIGHUP. A standard error
// whose reader has gone too must not turn the status into a signal.
[[noreturn]] void failOutput(int err) {
    putInputFlagsBack();
    signal(SIGPIPE, SIG_IGN);
    char line[256];
    int len = snprintf(line, sizeof line, "termrelay: write: %s\n", strerror(err));
    if (len > 0) {
        writeLine(STDERR_FILENO, line, std::min(static_cast<std::size_t>(len), sizeof line - 1));
    }
    _exit(1);
}

void flushOutput(Output& out) {
    ssize_t n = writeAll(STDOUT_FILENO, out.buf + out.start, out.len - out.start);
    if (n < 0) {
        int err = errno;
        if (readerHasGone(err)) {
            // The reader has gone, and the write raised no SIGPIPE (a reset
            // raises none, and a Mac lets the open file or the socket turn
            // it off): end as the signal ends termrelay everywhere else.
            endBySignal(SIGPIPE);
        }
        failOutput(err);
    }
    out.start += static_cast<std::size_t>(n);
    if (out.start == out.len) {
        out.start = out.len = 0;
    }
}

enum class TerminalRead { Relayed, Stopped, Empty, Ended };

// One read from the master (in packet mode, see terminal.h), its output
// passed on to standard output. Stopped: the terminal says its output has
// stopped. Each byte of output counts against `allowance`, what may still be
// read (it stops at 0).
TerminalRead relayTerminalOutput(Output& out, std::size_t& allowance) {
    ssize_t n = read(master_fd, out.buf, ioSize);
    if (n > 0 && out.buf[0] != TIOCPKT_DATA) {
        return (out.buf[0] & TIOCPKT_STOP) != 0 ? TerminalRead::Stopped : TerminalRead::Relayed;
    }
    if (n > 0) {
        auto got = static_cast<std::size_t>(n) - 1;
        allowance -= std::min(allowance, got);
        out.start = 1;
        out.len = static_cast<std::size_t>(n);
        flushOutput(out);
        return TerminalRead::Relayed;
    }
    if (n < 0 && errno == EINTR) {
        return TerminalRead::Relayed; // nothing moved, but nothing learnt either
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return TerminalRead::Empty;
    }
    // 0 or an error (EIO on Linux once every holder of the other side has
    // gone): the terminal has ended.
    return TerminalRead::Ended;
}

enum class Drain { TerminalEnded, Reading, Waiting };

// Once the command has ended, the master is drained without waiting on it (a
// background process may hold the terminal, so it need not report an end):
// one read a pass, and the passes do not block (Reading) until a read finds
// it empty or all the terminal held is relayed. Then termrelay lets go of its
// own hold on the other side.
Drain drainAfterTheCommand(Child& child, Output& out, std::size_t& drainLeft) {
    if (child.slave < 0 || outputPending(out)) {
        return Drain::Waiting;
    }
    TerminalRead r = drainLeft > 0 ? relayTerminalOutput(out, drainLeft) : TerminalRead::Empty;
    if (r == TerminalRead::Ended) {
        return Drain::TerminalEnded;
    }
    if (r == TerminalRead::Empty || drainLeft == 0) {
        close(child.slave);
        child.slave = -1;
    }
    return child.slave >= 0 && !outputPending(out) ? Drain::Reading : Drain::Waiting;
}

// What a pass of the relay waits on, and what it holds across passes.
struct Relay {
    Input in;
    Output out;
    OutputReader reader;
    bool commandEnded;
    std::size_t drainLeft; // what may still be read once the command has ended
    // Standard input's writer has gone while input was held for the
    // terminal; what it left unread still goes on, as the terminal takes it.
    bool writerGone;
    // The terminal's output may be stopped: nobody knows at the start, and
    // the terminal says so each time it stops. Once input is closed nobody
    // is left to type the key that restarts it, and a command stopped in a
    // write would wait for ever (on macOS even in its exit), so termrelay
    // restarts it then, and again after each stop it hears of: the held
    // input may still carry a Ctrl-S, and Linux's line discipline takes what
    // the master was written a moment later, in a worker of its own. A
    // restart the kernel refused is due again at the next pass.
    bool restartDue;
};

// Serves what the wait found ready, standard input before the terminal.
// `finishing`: standard input and the command have ended and only a look
// at the terminal was left; then a look that finds nothing to read ends the
// relay, unless the terminal has hung up (its last output is on its way) or
// still counts output. Returns whether the relay ends.
bool serveReady(Relay& r, const Watch (&watches)[3], bool finishing) {
    if (watches[0].hungUp) {
        r.writerGone = true;
    }
    if (watches[2].readable) {
        lookAtOutputReader(r.reader);
    }
    if (watches[0].readable) {
        readInput(r.in, r.commandEnded, r.reader);
    }
    if (watches[1].writable) {
        feedTerminal(r.in, r.commandEnded);
    }
    if (watches[2].writable) {
        flushOutput(r.out);
    }
    if (!watches[1].readable || outputPending(r.out)) {
        return finishing && !watches[1].readable;
    }
    TerminalRead got = relayTerminalOutput(r.out, r.drainLeft);
    if (got == TerminalRead::Stopped) {
        r.restartDue = true;
    }
    if (got == TerminalRead::Ended) {
        return true; // input the terminal never took is dropped with it
    }
    return finishing && got == TerminalRead::Empty && !watches[1].hungUp &&
           outputCountedByTerminal() == 0;
}

// Standard input has ended, or its writer has gone: nobody is left to type.
bool inputClosed(const Relay& r) {
    return r.in.ended || r.writerGone;
}

// Once input is closed nobody is left to type the start key: the output is
// restarted whenever a stop has been heard of (and once at first).
void restartOutputIfDue(Relay& r, int slave) {
    if (inputClosed(r) && r.restartDue && restartTerminalOutput(slave)) {
        r.restartDue = false;
    }
}

// What the next wait watches: standard input, the master and standard
// output, each for what it can give or take now. While input is held,
// standard input is asked only whether its writer has gone: its data waits
// there until the terminal takes what is held.
void chooseWatches(const Relay& r, Watch (&watches)[3]) {
    bool inputWaits = termrelay::inputPending(r.in);
    bool outputWaits = outputPending(r.out);
    bool watchReader = r.reader.watching && !r.reader.paused;
    bool watchWriter = !inputClosed(r) && inputWaits;
    watches[0] = {STDIN_FILENO, !r.in.ended && !inputWaits, false, watchWriter, false, false,
                  false};
    watches[1] = {master_fd, !outputWaits, inputWaits, false, false, false, false};
    watches[2] = {STDOUT_FILENO, watchReader, outputWaits, false, false, false, false};
}

// The next wait's limit in milliseconds (-1: none): 0 when it only looks,
// at most quietStateLimitMs in the states that the kernel may not report.
int nextWaitLimit(Relay& r, const Child& child, bool onlyLook) {
    int limit = onlyLook ? 0 : readerWaitLimit(r.reader);
    bool quiet = (inputClosed(r) && child.slave >= 0) || termrelay::inputPending(r.in);
    if (quiet && (limit < 0 || limit > quietStateLimitMs)) {
        limit = quietStateLimitMs;
    }
    return limit;
}

} // namespace

void relay(Child& child) {
    static Relay r;
    const ReaderWatch kind = readerWatchFor(STDOUT_FILENO);
    r.reader = OutputReader{kind, kind != ReaderWatch::None, false, timespec{0, 0}};
    r.drainLeft = SIZE_MAX;
    r.restartDue = true;

    sigset_t waitMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGCHLD);

    for (;;) {
        if (!r.commandEnded && commandHasEnded(child.pid)) {
            r.commandEnded = true;
            r.drainLeft = outputCountedByTerminal() + uncountedOutput;
        }
        bool draining = false;
        if (r.commandEnded) {
            feedTerminal(r.in, true);
            Drain drain = drainAfterTheCommand(child, r.out, r.drainLeft);
            if (drain == Drain::TerminalEnded) {
                return;
            }
            draining = drain == Drain::Reading;
        }
        bool finishing = r.in.ended && r.commandEnded && child.slave < 0 && !outputPending(r.out);
        if (finishing && r.drainLeft == 0) {
            return;
        }

        restartOutputIfDue(r, child.slave);
        Watch watches[3];
        chooseWatches(r, watches);
        int limit = nextWaitLimit(r, child, draining || finishing);
        if (waitForReadiness(watches, 3, limit, &waitMask) < 0) {
            // EAGAIN: macOS's select may lack memory for a moment.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        if (serveReady(r, watches, finishing)) {
            return;
        }
    }
}

} // namespace termrelay
