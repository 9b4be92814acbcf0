/*
 * Starts child processes, waits for them within a time limit and reads their CPU time and memory
 * from /proc. spawn makes each child the leader of its own process group, and reap relies on that
 * when it kills by negative pid. The /proc figures have to be taken before reap, because the entry
 * goes away with the process.
 */
#include "processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

Argv concat(Argv prefix, const Argv& more) {
    prefix.insert(prefix.end(), more.begin(), more.end());
    return prefix;
}

pid_t spawn(const Argv& argv, int in, int out, int err, int extra) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copy, so the child keeps 0, 1 and 2 even when the
    // originals are marked to close.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (extra >= 0)
        posix_spawn_file_actions_adddup2(&actions, extra, 3);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own, so that a relay that must be killed takes
    // whatever runs beside it (strace and its tracee) along.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number, so the message uses rc and not errno.
        std::fprintf(stderr, "bench: start %s: %s\n", args[0], std::strerror(rc));
        std::exit(1);
    }
    return pid;
}

int devNull() {
    // Opened once and shared by all callers, so none of them may close it.
    static int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// A process descriptor makes the wait both prompt and bounded.
int reap(pid_t pid, double seconds) {
    int status = 0;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p = {fd, POLLIN, 0};
    // The descriptor turns readable when the process ends; a poll result of 0 means that the time
    // ran out.
    if (fd < 0 || poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) {
        std::fprintf(stderr, "\nbench: process %d did not end in time; killed\n", pid);
        kill(-pid, SIGKILL);
        // Collects the killed process, which would otherwise stay behind as a zombie.
        waitpid(pid, &status, 0);
        status = -1;
    } else if (waitpid(pid, &status, 0) != pid) {
        status = -1;
    }
    if (fd >= 0)
        close(fd);
    return status;
}

std::uint64_t cpuNanoseconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

Memory memoryOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(f, line)) {
        // strtod skips the blanks after the label and stops at the unit, so "VmRSS:  1234 kB"
        // gives 1234. A line that is absent leaves its field at 0.
        if (line.rfind("VmRSS:", 0) == 0)
            m.rssKiB = std::strtod(line.c_str() + 6, nullptr);
        if (line.rfind("VmHWM:", 0) == 0)
            m.hwmKiB = std::strtod(line.c_str() + 6, nullptr);
        if (line.rfind("RssAnon:", 0) == 0)
            m.anonKiB = std::strtod(line.c_str() + 8, nullptr);
    }
    return m;
}

std::string scratch(const std::string& name) {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp fills in the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/bench.XXXXXX";
        dir = mkdtemp(pattern);
    }
    return dir + "/" + name;
}

} // namespace bench
