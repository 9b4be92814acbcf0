// morvane-launcher: the application's main executable. It finds the host
// program in the "Helpers" directory beside the directory that really holds
// its own file, runs it as its only child with its own arguments, standard
// streams, environment and process state, relays SIGINT, SIGTERM, SIGHUP and
// SIGQUIT to it, and ends with the host's exit status.
//
// Linked by the C driver: nothing from the C++ runtime library may be used
// here, so the code keeps to the C library, POSIX and pthreads.

#include "failure.h"
#include "own_path.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION: the build gives the project's version"
#endif

namespace {

// The launcher's version, for whoever looks at the file (strings(1), or
// what(1) on a Mac, which looks for "@(#)"): every argument goes to the host,
// so the launcher answers no --version. Nothing reads it: `used` keeps it in
// the object file and, for Apple's linker, out of dead stripping; strip(1)
// removes symbols, not data.
[[gnu::used]] constexpr char versionMark[] = "@(#)morvane-launcher " MORVANE_VERSION;

using launcher::absoluteOwnPath;
using launcher::errorDescription;
using launcher::fail;
using launcher::fillEverySignal;
using launcher::hostPath;
using launcher::ownExecutablePath;
using launcher::resolveOwnPath;

// The four signals relayed to the host, in the order they are taken over.
constexpr int relayedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The host command, shared by the main flow and the relay thread, which is
// started before the host. `lock` guards `pid` and `reaped`: the relay sends
// nothing until the host's process id is known (`started` announces it), and
// sending a signal and reaping the host exclude each other, since once the
// host is reaped its process id may belong to another process.
struct Host {
    char* hostBin;
    char** argv; // hostBin, then childArgs
    char** envp;
    pid_t pid; // 0 until the host runs
    bool reaped;
    pthread_mutex_t lock;
    pthread_cond_t started;
};

Host cmd = {
    nullptr, nullptr, nullptr, 0, false, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

// ---------------------------------------------------------------------------
// Host location

// Descriptors 0, 1 and 2 must be valid before anything else opens a
// descriptor, or that descriptor would take the free number and become the
// host's standard stream.
void repairStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Not close-on-exec: the host inherits it as its standard stream.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0)
            fail("launcher: open /dev/null: %s\n", errorDescription(errno));
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// Something must be there; what it is shows only when it is started.
void checkHostExists(const char* hostBin) {
    struct stat status;
    if (stat(hostBin, &status) != 0)
        fail("launcher: %s not found: stat %s: %s\n", hostBin, hostBin, errorDescription(errno));
}

// ---------------------------------------------------------------------------
// Host supervision

// hostBin, then the launcher's arguments, or "request-permissions" alone when
// it got none. An entirely empty argument vector counts as one holding only a
// program name.
char** hostArguments(const char* hostBin, int argc, char** argv) {
    static char requestPermissions[] = "request-permissions";
    int given = argc > 1 ? argc - 1 : 1;
    char** args = static_cast<char**>(calloc(static_cast<size_t>(given) + 2, sizeof(char*)));
    if (args == nullptr)
        fail("launcher: %s\n", errorDescription(ENOMEM));
    args[0] = const_cast<char*>(hostBin);
    char** childArgs = args + 1;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            childArgs[i - 1] = argv[i];
    } else {
        childArgs[0] = requestPermissions;
    }
    return args;
}

// An environment entry that has a name (the text before its first "="), and
// its place in the list.
struct Named {
    const char* entry;
    size_t nameLength;
    size_t place;
};

// By name, then by place: the first of each name comes first.
int byNameThenPlace(const void* a, const void* b) {
    const Named& x = *static_cast<const Named*>(a);
    const Named& y = *static_cast<const Named*>(b);
    int order = memcmp(x.entry, y.entry, x.nameLength < y.nameLength ? x.nameLength : y.nameLength);
    if (order == 0 && x.nameLength != y.nameLength)
        order = x.nameLength < y.nameLength ? -1 : 1;
    if (order == 0)
        order = x.place < y.place ? -1 : 1;
    return order;
}

// The environment in its order with empty entries dropped and, of several
// entries with one name, only the first kept. Entries without "=" all pass.
// Sorting the named entries finds the later ones in O(n log n): an
// environment near the system's limit holds hundreds of thousands of entries.
char** hostEnvironment(char** envp) {
    size_t count = 0;
    while (envp[count] != nullptr)
        ++count;
    char** kept = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    Named* named = static_cast<Named*>(calloc(count + 1, sizeof(Named)));
    if (kept == nullptr || named == nullptr)
        fail("launcher: %s\n", errorDescription(ENOMEM));
    size_t n = 0, m = 0;
    for (size_t i = 0; i < count; ++i) {
        if (envp[i][0] == '\0')
            continue;
        const char* equals = strchr(envp[i], '=');
        if (equals != nullptr)
            named[m++] = {envp[i], static_cast<size_t>(equals - envp[i]), n};
        kept[n++] = envp[i];
    }
    qsort(named, m, sizeof *named, byNameThenPlace);
    for (size_t k = 1; k < m; ++k) {
        if (named[k].nameLength == named[k - 1].nameLength &&
            memcmp(named[k].entry, named[k - 1].entry, named[k].nameLength) == 0)
            kept[named[k].place] = nullptr;
    }
    free(named);
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
        if (kept[r] != nullptr)
            kept[w++] = kept[r];
    }
    kept[w] = nullptr;
    return kept;
}

sigset_t relayedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : relayedSignals)
        sigaddset(&set, s);
    return set;
}

// Blocks the relayed signals from here on, in every thread (the relay thread
// inherits the mask), so that one arriving before the relay can send it is
// held instead of ending the launcher. Returns the mask the launcher started
// with, which the host gets.
sigset_t holdRelayedSignals() {
    sigset_t relayed = relayedSet();
    sigset_t startMask;
    pthread_sigmask(SIG_BLOCK, &relayed, &startMask);
    return startMask;
}

bool ignored(int signal) {
    struct sigaction action;
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Signals that go back to their default action in the host: all but SIGHUP
// and SIGINT when they were ignored at start (a caller's nohup must hold) and
// the job-control signals, which keep what the launcher got. Must be asked
// before the launcher installs handlers of its own.
sigset_t signalsToDefault() {
    sigset_t set;
    fillEverySignal(&set);
    constexpr int keptWhenIgnored[] = {SIGHUP, SIGINT};
    for (int s : keptWhenIgnored)
        if (ignored(s))
            sigdelset(&set, s);
    constexpr int jobControl[] = {SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU};
    for (int s : jobControl)
        sigdelset(&set, s);
    return set;
}

// The host's standard streams are the launcher's own open files; only the
// close-on-exec flag is cleared, the file status flags (O_NONBLOCK among
// them) stay as they are.
void passStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
}

// Starts the file at hostBin directly: no search of the command path, no
// retry through a shell. Returns 0 or the error number. The process id is
// handed to the relay thread, which waits for it, only once the host runs.
int startHost(const sigset_t& startMask, const sigset_t& toDefault) {
    posix_spawnattr_t attributes;
    int err = posix_spawnattr_init(&attributes);
    if (err != 0)
        return err;
    err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attributes, &startMask);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attributes, &toDefault);
    pid_t pid = 0;
    if (err == 0)
        err = posix_spawn(&pid, cmd.hostBin, nullptr, &attributes, cmd.argv, cmd.envp);
    posix_spawnattr_destroy(&attributes);
    if (err == 0) {
        pthread_mutex_lock(&cmd.lock);
        cmd.pid = pid;
        pthread_cond_signal(&cmd.started);
        pthread_mutex_unlock(&cmd.lock);
    }
    return err;
}

void doNothing(int) {}

// sigwait cannot take a signal whose disposition is "ignored" on BSD-family
// kernels, and macOS's discards such a signal when it is sent, even while it
// is blocked; so each relayed signal gets a handler of its own. The handler
// never runs: the signals stay blocked in every thread. SA_RESTART matters on
// macOS: there a signal that arrives while the relay thread waits is handed
// to that wait at once, and a second one that arrives before the thread runs
// interrupts the wait. Without SA_RESTART the wait then returns with no
// signal and the first is lost; with it the wait resumes and returns the
// first, and the second stays pending.
//
// The relayed signals reset in the host are caught before it starts: it
// still gets them at their default, from the spawn attributes. SIGHUP and
// SIGINT ignored at start are caught only after the start, since the host
// must inherit them ignored; one of these two that arrives before that is
// lost on macOS (Linux keeps it pending for the relay). `resetInHost` picks
// which: those in `toDefault`, or the others.
void catchRelayedSignals(const sigset_t& toDefault, bool resetInHost) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = doNothing;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : relayedSignals)
        if ((sigismember(&toDefault, s) == 1) == resetInHost)
            sigaction(s, &action, nullptr);
}

// Takes each relayed signal as it arrives and sends it on to the host alone
// (never to the process group, which holds the launcher too). Until the host
// runs there is no process id to send to; signals that arrive meanwhile stay
// pending. A signal that arrives again before it was taken merges with the
// pending one, as pending signals do; distinct signals are each taken and
// sent. Of several distinct ones pending when a wait begins, sigwait takes the
// lowest number first, not the one that came first. On Linux that holds too
// for those that arrive together while the thread waits; on macOS the first
// that arrives during a wait is handed to it at once, so those are relayed in
// the order they came. A wake-up that carries no relayed signal is skipped:
// there is nothing to send.
void* relaySignals(void*) {
    const sigset_t relayed = relayedSet();
    pthread_mutex_lock(&cmd.lock);
    while (cmd.pid == 0)
        pthread_cond_wait(&cmd.started, &cmd.lock);
    pthread_mutex_unlock(&cmd.lock);
    for (;;) {
        int s = 0;
        if (sigwait(&relayed, &s) != 0 || s <= 0 || sigismember(&relayed, s) != 1)
            continue;
        pthread_mutex_lock(&cmd.lock);
        if (!cmd.reaped)
            kill(cmd.pid, s);
        pthread_mutex_unlock(&cmd.lock);
    }
    return nullptr;
}

// Returns 0 or the error number.
int startRelay() {
    pthread_attr_t attributes;
    int err = pthread_attr_init(&attributes);
    if (err != 0)
        return err;
    // The thread only waits and sends; a small stack keeps the launcher small.
    size_t stackSize = 64 * 1024;
    if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
        stackSize = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t relay;
    err = pthread_create(&relay, &attributes, relaySignals, nullptr);
    pthread_attr_destroy(&attributes);
    return err;
}

// Waits until the host has ended and reaps it. The first wait leaves the host
// a zombie so that its process id stays its own until it is marked reaped,
// under the lock the relay thread sends under. Both waits sleep while the host
// is stopped: neither asks for stops, and nothing a wait reports is retried,
// so a kernel that reported a stop anyway could not make this loop spin (the
// reaping wait would then sleep until the end, holding back relayed signals,
// which a stopped host would not take before it is continued anyway).
int waitForHost() {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(cmd.pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            fail("launcher: wait: wait: %s\n", errorDescription(errno));
    }
    pthread_mutex_lock(&cmd.lock);
    cmd.reaped = true;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(cmd.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    int err = errno;
    pthread_mutex_unlock(&cmd.lock);
    if (reaped < 0)
        fail("launcher: wait: wait: %s\n", errorDescription(err));
    return status;
}

// The host's exit code, or 255 when a signal ended it.
int exitStatus(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 255;
}

} // namespace

int main(int argc, char** argv, char** envp) {
    repairStandardDescriptors();

    char* ownPath = absoluteOwnPath(ownExecutablePath(envp));
    char* exe = resolveOwnPath(ownPath);
    cmd.hostBin = hostPath(exe);
    checkHostExists(cmd.hostBin);

    cmd.argv = hostArguments(cmd.hostBin, argc, argv);
    cmd.envp = hostEnvironment(envp);

    // A caller that ignores SIGCHLD would have the kernel reap the host before
    // the launcher could learn its status.
    signal(SIGCHLD, SIG_DFL);
    sigset_t startMask = holdRelayedSignals();
    // Asked before any handler of the launcher's own is installed.
    sigset_t toDefault = signalsToDefault();
    catchRelayedSignals(toDefault, true);
    // Nothing is started that could not be supervised: the relay thread comes
    // first, and waits for the host's process id.
    int err = startRelay();
    if (err != 0)
        fail("launcher: start failed: pthread_create: %s\n", errorDescription(err));
    passStandardDescriptors();
    err = startHost(startMask, toDefault);
    if (err != 0)
        fail("launcher: start failed: fork/exec %s: %s\n", cmd.hostBin, errorDescription(err));

    catchRelayedSignals(toDefault, false);
    exit(exitStatus(waitForHost()));
}