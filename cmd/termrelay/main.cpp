// termrelay: runs one command on a new pseudo-terminal of a given size and
// relays bytes between termrelay's standard input and output and that
// terminal. Six-byte resize frames in the input change the window size.
//
//   termrelay <cols> <rows> <cwd> <cmd> [args...]
//
// The child's process id goes to standard error as "PID=%d\n"; termrelay
// ends with the command's exit code (1 when the command was killed).
#include "scan_input.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#else
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#endif

namespace {

using termrelay::Input;
using termrelay::InputAction;
using termrelay::InputStep;

// The terminal's master side. Ours alone: the child closes its copy before
// it starts the command, so the master may be non-blocking.
int master_fd = -1;

constexpr std::size_t ioSize = termrelay::readSize;

// ---------------------------------------------------------------------------
// Platform seams

// A new pseudo-terminal pair with these attributes and this window size.
// <util.h> on macOS, <pty.h> and <utmp.h> on Linux provide openpty and
// login_tty. macOS's openpty takes the attributes and the size through
// non-const pointers (glibc's through const ones), so it gets copies.
int openTerminal(int* master, int* slave, const termios* attrs, const winsize* size) {
    termios attrsCopy = *attrs;
    winsize sizeCopy = *size;
    return openpty(master, slave, nullptr, &attrsCopy, &sizeCopy);
}

// Makes the terminal's other side the controlling terminal of a new session
// and descriptors 0 to 2 of the calling (child) process.
int becomeTerminalSessionLeader(int slave) {
    return login_tty(slave);
}

// Which descriptors to wait on, and afterwards which are ready. The wait
// lasts until one is ready or a signal arrives; with block false it only
// looks. hungUp: the system said the other side has hung up (only where the
// wait can tell; a hang-up always counts as readable too).
struct Watch {
    int fd;
    bool wantRead;
    bool wantWrite;
    bool readable;
    bool writable;
    bool hungUp;
};

#if defined(__APPLE__)
// macOS's poll(2) manual lists devices, terminals among them, as not
// supported, so the wait is pselect there, and an fd_set holds descriptors
// below FD_SETSIZE only.
bool descriptorWaitable(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

int waitForReadiness(Watch* watches, int count, bool block, const sigset_t* waitMask) {
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = w.hungUp = false;
        if (!descriptorWaitable(w.fd)) {
            errno = EBADF;
            return -1;
        }
        if (w.wantRead) {
            FD_SET(w.fd, &readSet);
        }
        if (w.wantWrite) {
            FD_SET(w.fd, &writeSet);
        }
        if ((w.wantRead || w.wantWrite) && w.fd > highest) {
            highest = w.fd;
        }
    }
    timespec noTime{0, 0};
    int ready =
        pselect(highest + 1, &readSet, &writeSet, nullptr, block ? nullptr : &noTime, waitMask);
    if (ready < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.wantRead && FD_ISSET(w.fd, &readSet);
        w.writable = w.wantWrite && FD_ISSET(w.fd, &writeSet);
    }
    return 0;
}
#else
// ppoll has no FD_SETSIZE limit, so a driver that leaks many descriptors
// cannot push the master out of reach.
bool descriptorWaitable(int fd) {
    return fd >= 0;
}

int waitForReadiness(Watch* watches, int count, bool block, const sigset_t* waitMask) {
    pollfd fds[4];
    nfds_t used = 0;
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = w.hungUp = false;
        auto events = static_cast<short>((w.wantRead ? POLLIN : 0) | (w.wantWrite ? POLLOUT : 0));
        fds[used++] = pollfd{events != 0 ? w.fd : -1, events, 0};
    }
    timespec noTime{0, 0};
    if (ppoll(fds, used, block ? nullptr : &noTime, waitMask) < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        Watch& w = watches[i];
        short got = fds[i].revents;
        // A hang-up or an error is reported as readiness: the read or write
        // that follows finds out what it is.
        bool failed = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        w.readable = w.wantRead && ((got & POLLIN) != 0 || failed);
        w.writable = w.wantWrite && ((got & POLLOUT) != 0 || failed);
        w.hungUp = w.wantRead && (got & POLLHUP) != 0;
    }
    return 0;
}
#endif

// How many bytes of output the terminal says it holds for the master to
// read. Linux counts with FIONREAD what its line discipline holds (4095 bytes
// at most); macOS counts with TIOCOUTQ the output queue the master reads from
// (its FIONREAD on the master would count the input side). 0 when it cannot
// be told.
std::size_t outputCountedByTerminal() {
    int count = 0;
#if defined(__APPLE__)
    int got = ioctl(master_fd, TIOCOUTQ, &count);
#else
    int got = ioctl(master_fd, FIONREAD, &count);
#endif
    return got == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// What a terminal may hold beyond its count: Linux keeps what the command
// wrote in buffers in front of the line discipline until there is room in
// it (about 16 KiB on Linux 6; the margin is four times that). macOS has no
// such buffers; there the margin only covers a count that reads low.
constexpr std::size_t uncountedOutput = 64 * 1024;

// The terminal attributes, built from the platform's names so that each
// platform gets the same meaning. Entries that a platform lacks (VDSUSP and
// VSTATUS on Linux) are simply absent there. The unused keys are disabled
// with _POSIX_VDISABLE, not 0: that is the same on Linux, but on macOS 0 is
// the live NUL character (Ctrl-@), which would then end a line, stop the
// reader or print the kernel's status line instead of reaching it as data.
termios terminalAttributes() {
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ECHOKE | ECHOE | ECHOK | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
    t.c_cc[VEOF] = 4;
    t.c_cc[VEOL] = _POSIX_VDISABLE;
    t.c_cc[VEOL2] = _POSIX_VDISABLE;
    t.c_cc[VERASE] = 127;
    t.c_cc[VWERASE] = 23;
    t.c_cc[VKILL] = 21;
    t.c_cc[VREPRINT] = 18;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VSUSP] = 26;
#ifdef VDSUSP
    t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    t.c_cc[VSTART] = 17;
    t.c_cc[VSTOP] = 19;
    t.c_cc[VLNEXT] = 22;
    t.c_cc[VDISCARD] = 15;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
#ifdef VSTATUS
    t.c_cc[VSTATUS] = _POSIX_VDISABLE;
#endif
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// ---------------------------------------------------------------------------
// Command line

struct CommandLine {
    std::uint16_t cols;
    std::uint16_t rows;
    const char* cwd;
    char** childArgv; // from cmd on, ended by argv's own null entry
};

// A window dimension, read as atoi reads it (leading white space, an optional
// sign, decimal digits up to the first other character; no digits gives 0),
// but without atoi's overflow: the digits are accumulated modulo 2^32 in
// unsigned arithmetic and negated the same way, so the result is the low 16
// bits of the number as written, however long it is. -1 gives 65535 and
// 65536*n + 80 gives 80, as the window field keeps only the low 16 bits.
std::uint16_t parseDimension(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<std::uint16_t>(value & 0xffffu);
}

bool parseCommandLine(int argc, char** argv, CommandLine* line) {
    if (argc < 5) {
        return false;
    }
    line->cols = parseDimension(argv[1]);
    line->rows = parseDimension(argv[2]);
    line->cwd = argv[3];
    line->childArgv = argv + 4;
    return true;
}

// ---------------------------------------------------------------------------
// Signals

volatile sig_atomic_t childSignalled = 1; // 1: look once before the first wait

// Standard input's file status flags as termrelay found them, from the moment
// it makes standard input non-blocking; -1 before and once they are back.
// The open file may be shared with the caller (a terminal, a socket), so the
// flags go back on every way termrelay ends, its own signals included.
volatile sig_atomic_t input_flags = -1;

// The signals that end termrelay whatever it inherited, ignored or blocked.
constexpr int endingSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGPIPE};
// The signals that stop termrelay, when they were not ignored at its start.
constexpr int stoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void makeInputNonBlocking() {
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) {
        input_flags = flags;
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
}

// Safe in a signal handler. The value is taken first, so a handler that
// comes in between finds nothing left to do.
void putInputFlagsBack() {
    int flags = input_flags;
    input_flags = -1;
    if (flags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, flags);
    }
}

extern "C" void noteChildSignal(int) {
    childSignalled = 1;
}

// Takes sig's default action now, from its own handler: with the handler
// gone and sig let through (it is blocked while its handler runs), raising
// it ends or stops termrelay as if no handler had been there.
void takeDefaultAction(int sig) {
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

// SIGHUP, SIGTERM, SIGINT, SIGPIPE: the flags go back, then the signal ends
// termrelay as it would have without a handler, so the caller sees it.
extern "C" void endBySignal(int sig) {
    putInputFlagsBack();
    takeDefaultAction(sig);
}

void catchSignal(int sig, void (*handler)(int), int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// SIGTSTP, SIGTTIN, SIGTTOU: the flags go back while termrelay is stopped,
// and standard input is made non-blocking again once it is continued.
extern "C" void stopBySignal(int sig) {
    int savedErrno = errno;
    int flags = input_flags;
    if (flags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, flags);
    }
    takeDefaultAction(sig); // stops here, until SIGCONT
    catchSignal(sig, stopBySignal, SA_RESTART);
    flags = input_flags; // gone if the relay ended meanwhile
    if (flags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
    errno = savedErrno;
}

bool ignoredAtStart(int sig) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// From here on SIGHUP, SIGTERM, SIGINT and SIGPIPE end termrelay whatever it
// inherited, with standard input's flags put back first; the stop signals
// put them back too. SIGCHLD gets a handler that only notes the event: the
// relay must learn that the command ended even while another process keeps
// the terminal open. Replacing an inherited SIG_IGN also matters for the
// status: with SIGCHLD ignored the kernel would reap the child itself and
// the exit code would be lost.
void setOwnDispositions() {
    for (int sig : endingSignals) {
        catchSignal(sig, endBySignal, 0);
    }
    for (int sig : stoppingSignals) {
        if (!ignoredAtStart(sig)) {
            catchSignal(sig, stopBySignal, SA_RESTART);
        }
    }
    signal(SIGCHLD, SIG_DFL);
    catchSignal(SIGCHLD, noteChildSignal, SA_RESTART | SA_NOCLDSTOP);
}

// The command starts with every disposition at its default, those that
// termrelay inherited as ignored included (SIG_IGN survives exec), and with
// termrelay's own start mask. Refusals (SIGKILL, SIGSTOP, the C library's
// internal real-time signals) are expected and ignored.
void resetChildSignals(const sigset_t* startMask) {
    struct sigaction reset;
    std::memset(&reset, 0, sizeof reset);
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &reset, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, startMask, nullptr);
}

// Whether the child has ended, asked without reaping it: the final wait
// takes its status. An interrupted question is asked again: the SIGCHLD that
// prompted it has been noted already, and no other comes.
bool childHasEnded(pid_t child) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return true; // no child to wait for: the final wait says so
    }
    return info.si_pid == child;
}

// Whether the child has ended, asked only when a SIGCHLD has come since the
// last time (and once at the start). The handler alone cannot tell: a wait
// that finds a descriptor ready at once returns without running the handler
// of a signal that is pending (Linux), so a relay that always has traffic
// would never hear of the end. So every so many passes a pending SIGCHLD
// counts as well: often enough that a busy relay learns of the end after a
// few hundred KiB, seldom enough to cost nothing a pass.
constexpr int passesBetweenLooks = 64;

bool commandHasEnded(pid_t child) {
    static int passes = 0;
    sigset_t pending;
    if (childSignalled == 0 && ++passes >= passesBetweenLooks) {
        passes = 0;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGCHLD) == 1) {
            childSignalled = 1;
        }
    }
    if (childSignalled == 0) {
        return false;
    }
    childSignalled = 0;
    return childHasEnded(child);
}

// ---------------------------------------------------------------------------
// Starting the command

struct Child {
    pid_t pid;
    int slave; // termrelay's own hold on the terminal's other side
};

// Writes as much of buf as fd takes now, finishing short writes. Returns the
// number of bytes written (less than len only when fd would block), or -1
// when the write failed for good.
ssize_t writeAll(int fd, const void* data, std::size_t len) {
    const auto* buf = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            if (n == 0) {
                errno = EIO; // took nothing and said no more
            }
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

// Writes all of text to fd, one of termrelay's own lines: a non-blocking
// descriptor that is full is waited on until it has room. Gives up only
// when a write fails for good (nobody is left to tell).
void writeLine(int fd, const char* text, std::size_t len) {
    for (;;) {
        ssize_t n = writeAll(fd, text, len);
        if (n < 0) {
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
        if (len == 0) {
            return;
        }
        Watch room{fd, false, true, false, false, false};
        if (waitForReadiness(&room, 1, true, nullptr) < 0 && errno != EINTR) {
            return;
        }
    }
}

// The process-id line, "PID=<pid>\n", written whole before any output.
// Formatted by hand: the printf machinery would add about a sixth to
// termrelay's resident memory for this one line.
void announceChild(pid_t pid) {
    char text[32];
    char* const end = text + sizeof text;
    char* p = end;
    *--p = '\n';
    auto value = static_cast<unsigned long>(pid);
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    constexpr char prefix[] = "PID=";
    p -= sizeof prefix - 1;
    std::memcpy(p, prefix, sizeof prefix - 1);
    writeLine(STDERR_FILENO, p, static_cast<std::size_t>(end - p));
}

[[noreturn]] void failWith(const char* what) {
    perror(what);
    exit(1);
}

// Descriptors 0, 1 and 2 must be open before termrelay opens anything, or
// the terminal's master would take a free number among them: closed standard
// input would read the command's output back as its keyboard input, closed
// standard output would type all output back in, and closed standard error
// would type the process-id line into the terminal. /dev/null stands in for
// a closed one; the command never sees it, as its 0 to 2 are the terminal.
void repairStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number, which is fd: the lower ones are open by now.
        if (open("/dev/null", O_RDWR | O_CLOEXEC) < 0) {
            failWith("forkpty");
        }
    }
}

void setCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

[[noreturn]] void runCommand(int slave, const CommandLine& line, const sigset_t* startMask) {
    close(master_fd);
    if (becomeTerminalSessionLeader(slave) < 0) {
        _exit(1);
    }
    resetChildSignals(startMask);
    if (line.cwd[0] != '\0' && chdir(line.cwd) != 0) {
        // A directory that cannot be entered leaves the command in the one
        // termrelay was started in.
    }
    execvp(line.childArgv[0], line.childArgv);
    perror("execvp");
    _exit(1);
}

// What forkpty does, except that termrelay keeps its own descriptor of the
// terminal's other side. On the last close of that side macOS first waits
// for the output to drain (up to 60 seconds, for a blocking descriptor) and
// then throws away whatever is still unread, so a fast command's output
// could vanish before the relay reads it, or its close could stall; holding
// the side open until the relay has drained the terminal closes that window.
Child startCommand(const CommandLine& line) {
    termios attrs = terminalAttributes();
    winsize size;
    std::memset(&size, 0, sizeof size);
    size.ws_row = line.rows;
    size.ws_col = line.cols;

    sigset_t all;
    sigset_t startMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &startMask);

    int slave = -1;
    if (openTerminal(&master_fd, &slave, &attrs, &size) < 0) {
        failWith("forkpty");
    }
    if (!descriptorWaitable(master_fd)) {
        errno = EMFILE;
        failWith("forkpty");
    }
    setCloseOnExec(master_fd);
    setCloseOnExec(slave);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);

    pid_t pid = fork();
    if (pid < 0) {
        failWith("forkpty");
    }
    if (pid == 0) {
        runCommand(slave, line, &startMask);
    }

    // SIGCHLD stays blocked outside the relay's wait, so its handler can only
    // run there and no end goes unnoticed between a check and the wait. The
    // signals that end termrelay are let through even if it was started with
    // them blocked; the command has the start mask.
    sigset_t relayMask = startMask;
    sigaddset(&relayMask, SIGCHLD);
    for (int sig : endingSignals) {
        sigdelset(&relayMask, sig);
    }
    pthread_sigmask(SIG_SETMASK, &relayMask, nullptr);
    announceChild(pid);
    return Child{pid, slave};
}

// ---------------------------------------------------------------------------
// The relay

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
// take at once is given up instead of waiting.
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

// Whether standard output can tell that its reader has gone before anything
// is written to it. The write end of a pipe reads as readable only then
// (Linux reports an error condition, macOS the pipe's end of file); a socket
// reads as readable at its peer's end, or when its peer sent data. A
// terminal or a file reads as readable for reasons of its own, and a pipe
// open for reading too holds what termrelay wrote itself: neither is
// watched, and their reader's departure shows only at the next write.
enum class ReaderWatch { None, Pipe, Socket };

// The watch on standard output's reader: what standard output is, whether
// it is watched at all any more, and whether the watch waits for standard
// input to be read first.
struct OutputReader {
    ReaderWatch kind;
    bool watching;
    bool paused;
};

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
    if (S_ISFIFO(status.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
        return ReaderWatch::Pipe;
    }
    return ReaderWatch::None;
}

// Standard output has read as readable. If its reader has gone, termrelay
// ends as its next write would end it, by SIGPIPE (standard input's flags
// put back first), so the terminal hangs up on the command. For a socket,
// "readable" may also mean data its peer sent (the watch pauses until
// standard input is read again, which takes that data where the socket is
// standard input too), or that the peer only shut down its sending side: a
// write of nothing tells, raising SIGPIPE if writing has ended too, and
// otherwise the watch stops for good, since the socket now always reads as
// readable.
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
    if (send(STDOUT_FILENO, &byte, 0, 0) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != EINTR) {
        raise(SIGPIPE); // the send has raised it already where the peer has gone
    }
    reader.watching = false;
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
        failOutput(errno);
    }
    out.start += static_cast<std::size_t>(n);
    if (out.start == out.len) {
        out.start = out.len = 0;
    }
}

enum class TerminalRead { Relayed, Empty, Ended };

// One read from the master, passed on to standard output. Each byte read
// counts against `allowance`, what may still be read (it stops at 0).
TerminalRead relayTerminalOutput(Output& out, std::size_t& allowance) {
    ssize_t n = read(master_fd, out.buf, ioSize);
    if (n > 0) {
        auto got = static_cast<std::size_t>(n);
        allowance -= std::min(allowance, got);
        out.start = 0;
        out.len = got;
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
};

// Serves what the wait found ready, standard input before the terminal.
// `finishing`: standard input and the command have ended and only a look
// at the terminal was left; then a look that finds nothing to read ends the
// relay, unless the terminal has hung up (its last output is on its way) or
// still counts output. Returns whether the relay ends.
bool serveReady(Relay& r, const Watch (&watches)[3], bool finishing) {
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
    if (got == TerminalRead::Ended) {
        return true; // input the terminal never took is dropped with it
    }
    return finishing && got == TerminalRead::Empty && !watches[1].hungUp &&
           outputCountedByTerminal() == 0;
}

// Relays until the terminal ends, or until standard input has ended, the
// command has ended and the output that the terminal held then has been
// relayed. Neither side blocks the other: input the terminal cannot take
// waits (and standard input is not read meanwhile), output standard output
// cannot take waits (and the master is not read meanwhile).
//
// Once the command has ended, input no longer waits: what the terminal does
// not take at once is dropped, as it is when the terminal ends, and standard
// input is read on to its end. Otherwise its end would go unseen while input
// waited for a terminal that a background process holds but never reads,
// and termrelay would wait for that process.
//
// When the command's end is seen, what the terminal holds is bounded
// (`drainLeft`): its count plus what it may hold uncounted. After that many
// bytes termrelay stops, so that a background process that keeps writing
// cannot keep it alive. Short of that, once standard input has ended it
// stops when the terminal ends, or when a look finds nothing to read while
// another process still holds the terminal (a hang-up, where the wait
// reports one, means the rest is still on its way: a read may find the
// terminal empty for a moment while the kernel moves the command's last
// output to it).
void relay(Child& child) {
    static Relay r;
    const ReaderWatch kind = readerWatchFor(STDOUT_FILENO);
    r.reader = OutputReader{kind, kind != ReaderWatch::None, false};
    r.drainLeft = SIZE_MAX;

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

        bool inputWaits = termrelay::inputPending(r.in);
        bool outputWaits = outputPending(r.out);
        bool watchReader = r.reader.watching && !r.reader.paused;
        Watch watches[3] = {
            {STDIN_FILENO, !r.in.ended && !inputWaits, false, false, false, false},
            {master_fd, !outputWaits, inputWaits, false, false, false},
            {STDOUT_FILENO, watchReader, outputWaits, false, false, false},
        };
        if (waitForReadiness(watches, 3, !draining && !finishing, &waitMask) < 0) {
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

int waitForChild(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || !WIFEXITED(status)) {
        return 1;
    }
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (!parseCommandLine(argc, argv, &line)) {
        fprintf(stderr, "usage: termrelay <cols> <rows> <cwd> <cmd> [args...]\n");
        return 1;
    }
    repairStandardDescriptors();
    setOwnDispositions();
    Child child = startCommand(line);

    // Standard input is non-blocking while the relay runs.
    makeInputNonBlocking();
    relay(child);
    putInputFlagsBack();
    return waitForChild(child.pid);
}
