// Process helpers that the tests of both programs share: starting a program
// under test, the pipes it talks through, and a look at its state from
// outside. Each keeps to what POSIX and macOS offer alike, or names the
// platform difference in one place.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testproc {

// A pipe whose two ends are close-on-exec, made with pipe and fcntl (macOS
// has no pipe2). The flag is set right after the pipe is made: a process
// that another thread started in between would inherit both ends, so the
// callers make their pipes from the thread that starts their programs.
bool makePipe(int fds[2]);

// A process's state as ps shows it: 'T' for a stopped process, 'Z' for a
// zombie, '?' when it cannot be told (no such process).
char processState(pid_t pid);

// The processor time, user and system, that a process has used so far, in
// seconds.
double cpuSeconds(pid_t pid);

// How often a process has gone to sleep so far: its voluntary context
// switches (macOS counts only all its switches together, and those it
// tells). -1 where that cannot be told (no such process).
long wakeUps(pid_t pid);

// This process's environment, as a list to change and hand on.
std::vector<std::string> environment();

// In the child, descriptor `from` becomes descriptor `to`.
struct Redirect {
    int from, to;
};

// Starts argv[0] (looked up on PATH when it has no slash) in a process group
// of its own with the given environment and redirections. A program under
// test that signals its process group, or is killed with it, then cannot
// reach the test runner. Returns the process id, or -1 with the error number
// in `error`.
pid_t startInOwnGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::vector<Redirect>& redirects, int& error);

} // namespace testproc
