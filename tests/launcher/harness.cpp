/*
 * Runs copies of the launcher under controlled conditions and collects what came of it. A Stage
 * owns a temporary directory, installs launcher and probe there and forks the launcher with the
 * descriptors, signals and environment that a Launch describes. The Running it returns owns that
 * process until it is reaped, and holds its status and output. What the probe saw comes back by
 * two ways: lines on a FIFO, read by Events, and a report file, parsed by readReport. For a traced
 * launch, stoppedAtExec must succeed before stoppedRightAfterTheHostsStart, which resumes the
 * stopped process.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__linux__)
#include <sys/ptrace.h>
#include <sys/syscall.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace launchertest {

namespace {

// Two digits make one byte, so "6869" gives "hi". An odd last digit is dropped, and a pair that
// does not start with a hex digit makes stoi throw.
std::string unhex(const std::string& digits) {
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

// A write end of the events FIFO that the reader holds itself, or -1. On
// Linux a reader sees end of file only once a writer has come and gone; the
// BSD-derived FIFOs of macOS have not always waited for a first writer. So
// there the reader keeps a writer of its own: no end of file can come before
// the probe has opened the FIFO, and a probe that is gone shows as a
// time-out instead.
int heldWriter(const fs::path& fifo) {
#if defined(__linux__)
    (void)fifo;
    return -1;
#else
    // A non-blocking open for writing fails unless the FIFO already has a reader, so Events opens
    // its read end first.
    return open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
#endif
}

// Run in the child before the exec: the launcher's exec then stops it for the
// test (see stoppedAtExec). Only Linux's tests ask for it.
void stopAtExecForTheTest() {
#if defined(__linux__)
    // From here on a successful exec stops the process with SIGTRAP, and the parent sees that stop
    // through waitpid.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
#endif
}

} // namespace

std::string requiredEnv(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr) {
        // This marks the test as failed but does not end it; the caller goes on with an empty
        // string.
        ADD_FAILURE() << name << " is not set";
        return "";
    }
    return value;
}

std::string launcherBin() {
    return requiredEnv("MORVANE_LAUNCHER_BIN");
}
std::string probeBin() {
    return requiredEnv("MORVANE_PROBE_HOST_BIN");
}

// A file that cannot be opened reads as empty, with no failure reported.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The stream is flushed and closed on return, so a program started afterwards finds the whole
// text.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Signal 1 is bit 0, so SIGTERM, which is 15, gives 0x4000. The signal must lie between 1 and 64
// for the shift to be valid.
uint64_t bit(int signal) {
    return uint64_t{1} << (signal - 1);
}

uint64_t bits(std::initializer_list<int> signals) {
    uint64_t set = 0;
    for (int s : signals)
        set |= bit(s);
    return set;
}

// Gives nothing until the file exists and holds its "end" line, so a report that is still being
// written is not taken for a full one. Lines with an unknown key are skipped.
std::optional<Report> readReport(const fs::path& helpers) {
    std::ifstream file(helpers / "probe-report");
    if (!file)
        return std::nullopt;
    Report r;
    bool complete = false;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        if (key == "pid")
            words >> r.pid;
        else if (key == "ppid")
            words >> r.ppid;
        else if (key == "pgid")
            words >> r.pgid;
        else if (key == "sid")
            words >> r.sid;
        else if (key == "cwd")
            r.cwd = unhex(line.substr(4));
        else if (key == "arg")
            r.args.push_back(unhex(line.substr(4)));
        else if (key == "env")
            r.env.push_back(unhex(line.substr(4)));
        else if (key == "fd") {
            int fd;
            words >> fd;
            r.fds.push_back(fd);
        } else if (key == "std") {
            int fd;
            StdFd s;
            words >> fd >> s.dev >> s.ino >> s.rdev >> s.flags >> s.pos;
            r.std[fd] = s;
        } else if (key == "sigign" || key == "sigblk") {
            // The masks are hexadecimal, so they are read as text first and converted with base
            // 16.
            words >> value;
            (key == "sigign" ? r.sigign : r.sigblk) = std::stoull(value, nullptr, 16);
        } else if (key == "end")
            complete = true;
    }
    if (!complete)
        return std::nullopt;
    return r;
}

Events::Events(const fs::path& helpers) {
    fs::create_directories(helpers);
    fs::path path = helpers / "probe-events";
    // The result is not looked at: when the FIFO is already there, mkfifo fails and the open below
    // uses the existing one.
    mkfifo(path.c_str(), 0600);
    // Without O_NONBLOCK this open would wait for a writer, which may not have been started yet.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer = heldWriter(path);
}

Events::~Events() {
    if (fd >= 0)
        close(fd);
    if (writer >= 0)
        close(writer);
}

// Returns one line without its newline, or nothing at the deadline or at end of file. One read may
// bring several lines or part of one; the rest stays in the buffer for the next call, so a
// buffered line is returned even with a limit of zero.
std::optional<std::string> Events::next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t newline = buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd p = {fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left is worked
        // out again, so interruptions do not stretch the limit.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        // A failed read, such as one that finds no data yet, is neither of the two cases below and
        // simply leads to another round.
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            buffer.append(chunk, static_cast<size_t>(n));
        else if (n == 0)
            return std::nullopt;
    }
}

// Takes the next line, which must be the ready line, and returns the pid in it: "ready 4711" gives
// 4711. On failure the result is 0, and a caller must not pass that to kill, where 0 means the
// caller's own process group.
pid_t Events::ready() {
    auto line = next();
    if (!line || line->rfind("ready ", 0) != 0) {
        ADD_FAILURE() << "no ready line from the probe, got: " << line.value_or("(nothing)");
        return 0;
    }
    return static_cast<pid_t>(std::stol(line->substr(6)));
}

// Without an argv, start() passes the path as the only argument; an empty cwd becomes the stage's
// root.
Launch launchAt(const fs::path& path, const fs::path& cwd,
                std::optional<std::vector<std::string>> argv) {
    Launch launch;
    launch.path = path;
    launch.cwd = cwd;
    launch.argv = std::move(argv);
    return launch;
}

// Closes every descriptor from first up, except keep. With first 3 and keep 7 it closes 3 to 6 and
// then 8 upwards; a keep below first, such as -1, spares nothing.
void closeFrom(int first, int keep) {
#if defined(__linux__)
    if (keep >= first) {
        // When keep equals first there is nothing below it to close, and the range would run
        // backwards.
        if (keep > first)
            close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
        close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
    } else {
        close_range(static_cast<unsigned>(first), ~0u, 0);
    }
#else
    for (int fd = first; fd < 4096; ++fd)
        if (fd != keep)
            close(fd);
#endif
}

void setDisposition(int s, bool ignore) {
#if defined(__linux__)
    // The kernel's own layout, for the raw call: glibc's sigaction refuses the signals that glibc
    // keeps for itself, yet the child must reset those too. No restorer is needed, since neither
    // SIG_IGN nor SIG_DFL runs a handler that would have to return.
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } action = {ignore ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
    // The last argument is the size of the kernel's signal set, 8 bytes for 64 signals, and not
    // that of the C library's larger sigset_t.
    syscall(SYS_rt_sigaction, s, &action, nullptr, sizeof(uint64_t));
#else
    signal(s, ignore ? SIG_IGN : SIG_DFL);
#endif
}

#if defined(__linux__)
// Raw calls: glibc's would signal the other threads it believes in with its
// own signal, which the child has reset to its default.
bool becomeNobody() {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    return syscall(SYS_setgid, 65534) == 0 && syscall(SYS_setuid, 65534) == 0;
}
#else
// macOS's nobody is -2, as user and as group.
bool becomeNobody() {
    return setgid(static_cast<gid_t>(-2)) == 0 && setuid(static_cast<uid_t>(-2)) == 0;
}
#endif

std::vector<std::string> withoutLoaderVariables(std::vector<std::string> env) {
#if defined(__APPLE__)
    std::erase_if(env, [](const std::string& entry) { return entry.rfind("DYLD_", 0) == 0; });
#endif
    return env;
}

Running::Running(Running&& o) noexcept
    : pid(o.pid), out(std::move(o.out)), err(std::move(o.err)), done(o.done),
      result(std::move(o.result)) {
    // Only one object may own the process; without this, the destructor of the moved-from one
    // would kill the launcher that the new one still watches.
    o.done = true;
}

Running::~Running() {
    // The guard matters after a failed fork, which leaves -1: kill would take that as every
    // process it may signal. The group is killed as well as the process, so that a host the
    // launcher started in it goes too, and waitpid then clears the zombie.
    if (!done && pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// waitpid has no time limit, so it is polled every millisecond. A status can be collected only
// once, which is why done and result keep it for later calls.
bool Running::exited(std::chrono::milliseconds limit) {
    if (done)
        return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            done = true;
            // Adding 1000 keeps deaths by signal apart from exit codes, which end at 255: SIGKILL
            // gives 1009.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            // Read only after the exit, when everything the launcher itself wrote is in the files.
            result.out = readFile(out);
            result.err = readFile(err);
            return true;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

Result Running::finish() {
    if (!exited()) {
        ADD_FAILURE() << "the launcher did not end in time";
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // Collects the killed process, so that the result returned below carries its status.
        exited();
    }
    return result;
}

bool Running::stillRunning() {
    return !done && waitpid(pid, nullptr, WNOHANG) == 0;
}

Stage::Stage() {
    char pattern[] = "/tmp/morvane-launcher-test.XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // The canonical form matters on macOS, where /tmp is a symbolic link: paths built from root
    // then compare equal to those a process reports for itself.
    root = fs::canonical(made);
}

Stage::~Stage() {
    std::error_code ignored;
    // A test may have taken away its own access to the root; without it the removal could not list
    // or empty the directory. Errors are ignored because a destructor must not throw.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
}

fs::path Stage::launcher(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(launcherBin(), path, fs::copy_options::overwrite_existing);
    // Set outright, so that the copy's mode does not depend on how the built file was installed.
    fs::permissions(path, fs::perms(0755));
    return path;
}

fs::path Stage::probe(const fs::path& helpers, const std::string& script) {
    fs::create_directories(helpers);
    fs::path host = helpers / "morvane-host";
    fs::copy_file(probeBin(), host, fs::copy_options::overwrite_existing);
    fs::permissions(host, fs::perms(0755));
    writeFile(helpers / "probe-script", script);
    return host;
}

Running Stage::start(const Launch& launch) {
    Running running;
    // Numbers the output files, so that a second start on the same stage leaves the output of the
    // first in place.
    int n = ++runs;
    running.out = root / ("stdout-" + std::to_string(n));
    running.err = root / ("stderr-" + std::to_string(n));
    int outFd = open(running.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = open(running.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    // All strings, pointer arrays and the signal mask are prepared before the fork. The child of a
    // process with several threads should not allocate, since another thread may have held the
    // allocator's lock.
    std::vector<std::string> argStrings = launch.argv.value_or(std::vector{launch.path});
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = launch.env;
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = launch.cwd.empty() ? root.string() : launch.cwd.string();
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : launch.blocked)
        sigaddset(&mask, s);
    // A pending signal has to be blocked as well, or it would be delivered at once instead of
    // waiting for the launcher.
    for (int s : launch.pending)
        sigaddset(&mask, s);

    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that a launcher that signals its
        // group, or a test that kills the group, reaches no one else.
        setpgid(0, 0);
        // The copies on 0, 1 and 2 do not inherit close-on-exec, so they survive the exec. This
        // has to come before closeFrom, which closes the originals.
        dup2(launch.stdinFd >= 0 ? launch.stdinFd : nullFd, 0);
        dup2(launch.stdoutFd >= 0 ? launch.stdoutFd : outFd, 1);
        dup2(errFd, 2);
        closeFrom(3, launch.inheritFd);
        // After the redirections, so that a test can start the launcher even without one of the
        // standard descriptors.
        for (int fd : launch.closed)
            close(fd);
        // An ignored signal stays ignored across exec, so each one is set explicitly; otherwise
        // the launcher would inherit whatever the test runner ignores. SIGKILL and SIGSTOP cannot
        // be changed.
        for (int s = 1; s <= 64; ++s) {
            if (s == SIGKILL || s == SIGSTOP)
                continue;
            bool ignore = false;
            for (int i : launch.ignored)
                ignore = ignore || i == s;
            setDisposition(s, ignore);
        }
        // Replaces the inherited mask entirely, and before the signals below are sent: they then
        // stay pending, and pending signals survive the exec.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        for (int s : launch.pending)
            kill(getpid(), s);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // Runs after chdir, so a hook that gives up privileges does not affect entering the
        // directory. A hook that returns false shows up as status 77.
        if (launch.beforeExec && !launch.beforeExec())
            _exit(77);
        // Last before the exec, because a traced process stops for almost any signal delivered to
        // it.
        if (launch.traced)
            stopAtExecForTheTest();
        execve(launch.path.c_str(), argv.data(), envp.data());
        // _exit rather than exit: the child must not run the test runner's exit handlers or flush
        // its copied output buffers.
        _exit(127);
    }
    // Here too, so that the group exists before start() returns: a test that
    // kills it at once must not miss it.
    if (pid > 0)
        setpgid(pid, pid);
    close(outFd);
    close(errFd);
    close(nullFd);
    running.pid = pid;
    return running;
}

#if defined(__linux__)
// Waits for the SIGTRAP stop of a traced launch. An exit or another stop counts as failure, and
// its status is used up here.
bool stoppedAtExec(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
        if (r < 0)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool stoppedRightAfterTheHostsStart(pid_t pid) {
    // The option can be set only while the process is stopped, and the launcher must not run on
    // before it is set, or the event could be missed.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEVFORKDONE) != 0 ||
        ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 || (r == pid && !WIFSTOPPED(status)))
            return false;
        // The event sits above the stop signal in the status. Both numbers are 5, so the shifted
        // status is 0x0505; WSTOPSIG alone would give 5 for an ordinary SIGTRAP too. The event
        // comes once a vfork child has released its parent, by its exec or its end.
        if (r == pid && status >> 8 == (SIGTRAP | (PTRACE_EVENT_VFORK_DONE << 8)))
            return true;
        if (r == pid) // some other stop: pass its signal on
            ptrace(PTRACE_CONT, pid, nullptr,
                   reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
        else
            std::this_thread::sleep_for(1ms);
    }
    return false;
}
#endif

} // namespace launchertest
