/*
 * How a host notices that its launcher has ended, however it ended.
 *
 * The launcher relays SIGINT, SIGTERM, SIGHUP and SIGQUIT to the host, but a
 * SIGKILL (a Force Quit, a crash) ends the launcher alone: the host runs on,
 * unsupervised, with no application around it. A host that must not outlive
 * its launcher watches it:
 *
 *   macOS: a kqueue EVFILT_PROC filter with NOTE_EXIT on the parent's
 *          process id, which fits in the host's own event loop;
 *   Linux: prctl(PR_SET_PDEATHSIG, sig), which sends sig to the host when
 *          its parent ends (strictly: when the parent's thread that started
 *          it ends; the launcher starts the host from its main thread).
 *
 * Either way the watch is set first and the parent checked after: had the
 * launcher ended before, the host would have another parent already (and
 * its process id could name some other process by then).
 *
 * As a program it is a sample host: it prints "watching launcher PID" once
 * the watch is set, then "launcher PID ended" when it has, and exits 0.
 *
 *   cc -o morvane-host examples/watch-launcher.c
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <stdint.h>
#include <sys/event.h>
#elif defined(__linux__)
#include <sys/prctl.h>
#endif

static void watching(pid_t launcher) {
    printf("watching launcher %ld\n", (long)launcher);
    fflush(stdout);
}

#if defined(__APPLE__)
/* Returns 0 once process launcher has ended, -1 on a failure. */
static int waitForLauncherEnd(pid_t launcher) {
    int kq = kqueue();
    if (kq < 0) {
        return -1;
    }
    struct kevent change;
    EV_SET(&change, (uintptr_t)launcher, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, NULL);
    if (kevent(kq, &change, 1, NULL, 0, NULL) < 0) {
        int err = errno;
        close(kq);
        return err == ESRCH ? 0 : -1; /* ended already */
    }
    if (getppid() != launcher) {
        close(kq);
        return 0;
    }
    watching(launcher);
    struct kevent got;
    int n;
    do {
        n = kevent(kq, NULL, 0, &got, 1, NULL);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(kq);
    errno = err;
    return n < 0 ? -1 : 0;
}
#elif defined(__linux__)
/* Returns 0 once process launcher has ended, -1 on a failure. A host in
 * earnest would rather ask for SIGTERM and end as it does on a relayed
 * one; SIGUSR1 keeps the two apart here. */
static int waitForLauncherEnd(pid_t launcher) {
    sigset_t ended;
    sigemptyset(&ended);
    sigaddset(&ended, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &ended, NULL) != 0 || prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0) {
        return -1;
    }
    if (getppid() != launcher) {
        return 0;
    }
    watching(launcher);
    int sig;
    errno = sigwait(&ended, &sig);
    return errno == 0 ? 0 : -1;
}
#endif

int main(void) {
    pid_t launcher = getppid();
    if (waitForLauncherEnd(launcher) != 0) {
        fprintf(stderr, "watch-launcher: %s\n", strerror(errno));
        return 1;
    }
    printf("launcher %ld ended\n", (long)launcher);
    return 0;
}
