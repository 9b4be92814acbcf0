// The wait for readiness, the relay's and that for room on standard error:
// until a descriptor is ready, a signal arrives or a time limit passes.
// pselect on macOS, ppoll on Linux (readiness.cpp).
#pragma once

#include <csignal>

namespace termrelay {

// Which descriptors to wait on, and afterwards which are ready. The wait
// lasts until one is ready, a signal arrives or timeoutMs milliseconds have
// passed (-1: no limit; 0: it only looks). hungUp: the system said the other
// side has hung up (only where the wait can tell; a hang-up always counts as
// readable too).
//
// wantHangUp asks, without asking for data, whether the other side has gone
// while data may still wait unread: a pipe or FIFO with no writer left, a
// socket whose peer has shut down its sending side or closed, a terminal
// that hung up. Linux tells in the wait itself. macOS cannot sleep on that
// question (its select cannot tell data from an end, and a poll for a
// hang-up alone is woken by data once and never again), so there it is a
// look before the wait, made again at each wait: a caller that relies on it
// bounds the wait. A named FIFO on macOS never tells.
struct Watch {
    int fd;
    bool wantRead;
    bool wantWrite;
    bool wantHangUp;
    bool readable;
    bool writable;
    bool hungUp;
};

// Whether fd can be waited on at all.
bool descriptorWaitable(int fd);

// Fills in readable, writable and hungUp of each of the count watches;
// waitMask is the signal mask during the wait (nullptr: the current one).
// -1 with errno set when the wait failed (EINTR: a signal came).
int waitForReadiness(Watch* watches, int count, int timeoutMs, const sigset_t* waitMask);

} // namespace termrelay
