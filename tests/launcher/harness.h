// The harness of the launcher's integration tests: a stage (a temporary
// directory) that holds copies of the real launcher in real layouts, with a
// probe host beside them that reports what it received (see probe_host.cpp);
// a start of the launcher with fork and execve, so that each test controls
// its argument vector, environment, descriptors, signal dispositions and
// mask; and the probe's report and event lines. Every wait is bounded;
// leftovers are killed.
#pragma once

#include "process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launchertest {

using testproc::makePipe;
using testproc::processState;

inline constexpr std::chrono::seconds waitLimit{30};

// The value of an environment variable that the test run must set; a test
// failure and "" when it is missing.
std::string requiredEnv(const char* name);
// The launcher under test and the probe host (MORVANE_LAUNCHER_BIN,
// MORVANE_PROBE_HOST_BIN).
std::string launcherBin();
std::string probeBin();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Signal masks as the report gives them: bit n-1 for signal n.
uint64_t bit(int signal);
uint64_t bits(std::initializer_list<int> signals);

// ---------------------------------------------------------------------------
// What the probe host reported.

struct StdFd {
    uint64_t dev = 0, ino = 0, rdev = 0;
    int flags = 0;
    long long pos = 0;
};

struct Report {
    pid_t pid = 0, ppid = 0, pgid = 0, sid = 0;
    std::string cwd;
    std::vector<std::string> args, env;
    std::vector<int> fds;
    std::map<int, StdFd> std;
    uint64_t sigign = 0, sigblk = 0;
};

// The report of the probe in `helpers`, or nothing when it wrote none whole.
std::optional<Report> readReport(const std::filesystem::path& helpers);

// The probe's event lines, read from a FIFO beside it.
struct Events {
    int fd = -1;
    int writer = -1;
    std::string buffer;

    explicit Events(const std::filesystem::path& helpers);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // The next line, or nothing when none came in time or the probe is gone.
    std::optional<std::string> next(std::chrono::milliseconds limit = waitLimit);

    // Waits for "ready <pid>" and returns the host's pid, or 0.
    pid_t ready();
};

// ---------------------------------------------------------------------------
// Starting the launcher.

struct Launch {
    std::string path;                             // the path given to execve
    std::optional<std::vector<std::string>> argv; // default: { path }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C"};
    std::filesystem::path cwd;        // default: the stage
    std::vector<int> closed;          // among 0, 1 and 2
    int stdinFd = -1;                 // default: /dev/null
    int stdoutFd = -1;                // default: a file in the stage
    int inheritFd = -1;               // one more descriptor kept open
    std::vector<int> ignored;         // dispositions at start
    std::vector<int> blocked;         // the mask at start
    std::vector<int> pending;         // raised while blocked
    bool traced = false;              // stop at the exec for the test
    std::function<bool()> beforeExec; // in the child; false: skip (77)
};

Launch launchAt(const std::filesystem::path& path, const std::filesystem::path& cwd = {},
                std::optional<std::vector<std::string>> argv = std::nullopt);

struct Result {
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
};

// ---------------------------------------------------------------------------
// Platform seams: each difference between Linux and macOS that the tests meet,
// in one place named for what it provides.

// Closes every descriptor from `first` on except `keep`.
void closeFrom(int first, int keep);

// Sets a disposition; on Linux with the raw system call, so that glibc's own
// signals (32 and 33) can be ignored too.
void setDisposition(int s, bool ignore);

// Run in the child before the exec: becomes the user and group "nobody".
bool becomeNobody();

// An environment as the host's report shows it for comparison. macOS's
// loader and sanitizer runtimes may add DYLD_* variables to a process's
// environment on their own; they are left out there.
std::vector<std::string> withoutLoaderVariables(std::vector<std::string> env);

// A started launcher. It leads a process group of its own (see Stage::start),
// which is killed with it when the test does not see it end.
struct Running {
    pid_t pid = 0;
    std::filesystem::path out, err;
    bool done = false;
    Result result;

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running(Running&& o) noexcept;
    ~Running();

    // Whether the launcher ended within the limit; it is then reaped and its
    // result read.
    bool exited(std::chrono::milliseconds limit = waitLimit);

    // Waits for the launcher's end; on a time-out kills its process group.
    Result finish();

    bool stillRunning();
};

struct Stage {
    std::filesystem::path root;
    int runs = 0;

    Stage();
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // A copy of the launcher at `path`.
    std::filesystem::path launcher(const std::filesystem::path& path);

    // A probe host in `helpers`, with its script.
    std::filesystem::path probe(const std::filesystem::path& helpers,
                                const std::string& script = "exit 0\n");

    Running start(const Launch& launch);

    Result run(const Launch& launch) { return start(launch).finish(); }
};

#if defined(__linux__)
// Waits until a traced launcher stops at its exec, for the test to change the
// file system before the launcher runs a single instruction of its own.
bool stoppedAtExec(pid_t pid);

// Lets a launcher stopped at its exec run on until posix_spawn's vfork has
// completed: the host runs, the launcher has not yet returned from the start.
bool stoppedRightAfterTheHostsStart(pid_t pid);
#endif

} // namespace launchertest
