// The pseudo-terminal (see terminal.h).
#include "terminal.h"

#include "readiness.h"
#include "signals.h"
#include "writing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#include <utmp.h>
#endif

namespace termrelay {

int master_fd = -1;

namespace {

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

} // namespace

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
    // Without packet mode the relay would take the status byte of each read
    // for output, and would not learn when the output stops.
    int packetMode = 1;
    if (ioctl(master_fd, TIOCPKT, &packetMode) != 0) {
        failWith("forkpty");
    }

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

std::size_t outputCountedByTerminal() {
    int count = 0;
#if defined(__APPLE__)
    int got = ioctl(master_fd, TIOCOUTQ, &count);
#else
    int got = ioctl(master_fd, FIONREAD, &count);
#endif
    return got == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

namespace {

// tcflow, tried again when a signal interrupts it: macOS may sleep
// interruptibly in it while the session leader's exit takes the terminal
// away.
bool flowControl(int fd, int action) {
    while (tcflow(fd, action) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

bool restartTerminalOutput(int slave) {
    if (slave < 0) {
        return true;
    }
#if defined(__APPLE__)
    // TCOON is TIOCSTART, which clears the stop whatever IXON, the keys or
    // the queues hold.
    return flowControl(slave, TCOON);
#else
    // TCOON alone only lifts a stop that a TCOOFF made. A TCOOFF on output
    // that Ctrl-S stopped makes the stop its own (the output stays
    // stopped), and TCOON then lifts it.
    return flowControl(slave, TCOOFF) && flowControl(slave, TCOON);
#endif
}

} // namespace termrelay
