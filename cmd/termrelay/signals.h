// termrelay's signal handling: its own dispositions, standard input's flags
// put back however it ends, the command's signals reset, and the command's
// end as SIGCHLD reports it.
#pragma once

#include <csignal>

#include <sys/types.h>

namespace termrelay {

// The signals that end termrelay whatever it inherited, ignored or blocked.
// Every other signal whose default ends it still ends it, with the flags put
// back first, unless it was ignored at start.
inline constexpr int endingSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGPIPE};

// From here on SIGHUP, SIGTERM, SIGINT and SIGPIPE end termrelay whatever it
// inherited, and every other signal that ends it by default and was not
// ignored at start still does, each with standard input's flags put back
// first; the stop signals put them back too. SIGCHLD gets a handler that
// only notes the event: the relay must learn that the command ended even
// while another process keeps the terminal open. Replacing an inherited
// SIG_IGN also matters for the status: with SIGCHLD ignored the kernel would
// reap the child itself and the exit code would be lost.
void setOwnDispositions();

// Standard input made non-blocking for the relay, its file status flags kept
// to be put back.
void makeInputNonBlocking();

// Safe in a signal handler: standard input's flags as termrelay found them.
void putInputFlagsBack();

// Any signal that ends termrelay: the flags go back, then the signal ends
// termrelay as it would have without a handler. Also called directly, to
// end as that signal would.
extern "C" void endBySignal(int sig);

// The command starts with every disposition at its default, those that
// termrelay inherited as ignored included (SIG_IGN survives exec), and with
// termrelay's own start mask. Refusals (SIGKILL, SIGSTOP, the C library's
// internal real-time signals) are expected and ignored.
void resetChildSignals(const sigset_t* startMask);

// Whether the command has ended, asked only when a SIGCHLD has come since the
// last time (and once at the start, and now and then in a busy relay); the
// command is not reaped.
bool commandHasEnded(pid_t child);

// Reaps the command: its exit code, or 1 when a signal ended it.
int waitForChild(pid_t pid);

} // namespace termrelay
