// termrelay's signal handling (see signals.h). The handlers here run
// asynchronously: they touch only the volatile sig_atomic_t state below and
// call only async-signal-safe functions.
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace termrelay {

namespace {

volatile sig_atomic_t childSignalled = 1; // 1: look once before the first wait

// Standard input's file status flags as termrelay found them, from the moment
// it makes standard input non-blocking; -1 before and once they are back.
// The open file may be shared with the caller (a terminal, a socket), so the
// flags go back on every way termrelay ends, its own signals included.
volatile sig_atomic_t input_flags = -1;

// The signals that stop termrelay, when they were not ignored at its start.
constexpr int stoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Whether sig's default action ends the process (with a core or without).
// Beyond the set both systems share, Linux ends a process on SIGSTKFLT,
// SIGIO, SIGPWR and its real-time signals, macOS on SIGEMT (its SIGIO is
// discarded).
bool endsByDefault(int sig) {
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGUSR1:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGSYS:
#if defined(__APPLE__)
    case SIGEMT:
#else
    case SIGSTKFLT:
    case SIGIO:
    case SIGPWR:
#endif
        return true;
    default:
#if defined(__APPLE__)
        return false;
#else
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
#endif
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

bool isEndingSignal(int sig) {
    return std::find(std::begin(endingSignals), std::end(endingSignals), sig) !=
           std::end(endingSignals);
}

bool ignoredAtStart(int sig) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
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

} // namespace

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

// Any signal that ends termrelay: the flags go back, then the signal ends
// termrelay as it would have without a handler (with a core where its
// default leaves one), so the caller sees it.
extern "C" void endBySignal(int sig) {
    putInputFlagsBack();
    takeDefaultAction(sig);
}

void setOwnDispositions() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (isEndingSignal(sig) || (endsByDefault(sig) && !ignoredAtStart(sig))) {
            catchSignal(sig, endBySignal, 0);
        }
    }
    for (int sig : stoppingSignals) {
        if (!ignoredAtStart(sig)) {
            catchSignal(sig, stopBySignal, SA_RESTART);
        }
    }
    signal(SIGCHLD, SIG_DFL);
    catchSignal(SIGCHLD, noteChildSignal, SA_RESTART | SA_NOCLDSTOP);
}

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

} // namespace termrelay
