// Storms of relayed signals at the launcher while its host exits at a random
// moment, over many rounds: the launcher must not crash or report a race
// (under ThreadSanitizer, with halt_on_error), must pass the host's status
// on, and must never signal the host once it has reaped it.
//
// The last is watched from outside: some rounds run the launcher under
// strace, and a kill() of the host's process id that the kernel answers with
// ESRCH, or that starts after the call that reaped the host has returned,
// is a signal sent after the reap (until the launcher reaps it, the host is
// a zombie that kill() still finds).
//
// Environment: MORVANE_LAUNCHER_BIN, STORM_HOST_BIN; MORVANE_STRESS_ROUNDS
// overrides the number of rounds.
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int patienceMs = 60000;

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool haveStrace() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// A bundle layout in a fresh directory: MacOS/morvane-launcher and
// Helpers/morvane-host, both copies (a symlink would lead the launcher back
// to the build tree).
struct Bundle {
    fs::path root;
    fs::path launcher;

    Bundle() {
        char tmpl[] = "/tmp/launcher-storm-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "MacOS");
        fs::create_directories(root / "Helpers");
        launcher = root / "MacOS" / "morvane-launcher";
        fs::copy_file(envOr("MORVANE_LAUNCHER_BIN", ""), launcher);
        fs::copy_file(envOr("STORM_HOST_BIN", ""), root / "Helpers" / "morvane-host");
    }
    ~Bundle() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

struct Round {
    int code;          // the host's exit code
    long lifeMicros;   // how long the host lives once ready
    bool dieOnTerm;    // the host dies of the first SIGTERM
    std::string trace; // strace output file, or empty
};

struct Outcome {
    std::string output; // the launcher's and the host's stdout and stderr
    int status = -1;    // raw wait status of the launcher (or of strace)
    long sent = 0;      // signals sent to the launcher
    pid_t host = -1;
    bool timedOut = false;
};

// Reads from fd into out until end of file or the deadline.
bool readToEnd(int fd, std::string& out, int ms, const std::string& until = "") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return until.empty();
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

Outcome runRound(const Bundle& b, const Round& round, std::mt19937& rng) {
    Outcome o;
    int pipeFds[2];
    if (!testproc::makePipe(pipeFds)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return o;
    }
    std::vector<std::string> args;
    if (!round.trace.empty()) {
        args = {"strace",
                "-f",
                "-qq",
                "-o",
                round.trace,
                "-e",
                "trace=kill,tkill,tgkill,wait4,waitid",
                "-e",
                "signal=none",
                "--"};
    }
    args.push_back(b.launcher.string());
    args.push_back(std::to_string(round.code));
    args.push_back(std::to_string(round.lifeMicros));
    args.push_back(round.dieOnTerm ? "1" : "0");

    // LeakSanitizer cannot work under ptrace: an AddressSanitizer build run
    // under strace checks everything else.
    std::vector<std::string> env = testproc::environment();
    if (!round.trace.empty()) {
        std::string asan = "ASAN_OPTIONS=detect_leaks=0";
        for (auto& e : env) {
            if (e.starts_with("ASAN_OPTIONS=")) {
                asan = e + ":detect_leaks=0";
                e.clear();
            }
        }
        std::erase(env, "");
        env.push_back(asan);
    }
    // The launcher (under strace or not) and its host lead a group of their
    // own: a launcher that signals its group reaches neither this test nor
    // the test runner.
    int err = 0;
    pid_t child = testproc::startInOwnGroup(
        args, env, {{pipeFds[1], STDOUT_FILENO}, {pipeFds[1], STDERR_FILENO}}, err);
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(err);
        return o;
    }

    // The storm starts once the host runs: before that the launcher may not
    // yet hold the four signals, and they would end it.
    bool ready = readToEnd(pipeFds[0], o.output, patienceMs, "\n");
    pid_t launcher = -1;
    if (ready && std::sscanf(o.output.c_str(), "ready %d %d", &o.host, &launcher) != 2) {
        ready = false;
    }
    std::atomic<bool> stop{false};
    std::thread sender;
    if (ready) {
        const int relayed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        const unsigned seed = static_cast<unsigned>(rng());
        sender = std::thread([&o, &stop, launcher, relayed, seed] {
            std::mt19937 pick(seed);
            // The launcher stays a zombie, so its id stays ours, until this
            // thread has stopped and the round reaps it.
            while (!stop.load(std::memory_order_relaxed) && o.sent < 20000) {
                if (kill(launcher, relayed[pick() % 4]) == 0) {
                    ++o.sent;
                }
            }
        });
    }
    // End of output: the launcher and the host have both gone.
    o.timedOut = !ready || !readToEnd(pipeFds[0], o.output, patienceMs);
    close(pipeFds[0]);
    if (o.timedOut) {
        kill(-child, SIGKILL);
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    stop = true;
    if (sender.joinable()) {
        sender.join();
    }
    while (waitpid(child, &o.status, 0) < 0 && errno == EINTR) {
    }
    return o;
}

// Lines of an strace -f log that show a signal sent to the host after the
// launcher reaped it.
std::vector<std::string> signalsAfterReap(const std::string& trace, pid_t host) {
    std::ifstream in(trace);
    const std::string killOf = "kill(" + std::to_string(host) + ",";
    const std::string reaped = "= " + std::to_string(host);
    std::vector<std::string> bad;
    bool afterReap = false;
    std::string line;
    while (std::getline(in, line)) {
        bool isKill = line.find(killOf) != std::string::npos;
        if (isKill && (afterReap || line.find("ESRCH") != std::string::npos)) {
            bad.push_back(line);
        }
        // wait4 (waitpid) returns the id of the child that it reaped;
        // waitid returns 0, and without WNOWAIT it reaps.
        if (line.find("wait4") != std::string::npos &&
            line.compare(line.size() - std::min(line.size(), reaped.size()), std::string::npos,
                         reaped) == 0) {
            afterReap = true;
        }
        if (line.find("waitid") != std::string::npos && line.find("WNOWAIT") == std::string::npos &&
            line.find(std::to_string(host)) != std::string::npos && line.ends_with("= 0")) {
            afterReap = true;
        }
    }
    return bad;
}

TEST(LauncherStorm, SignalStormsWhileTheHostExitsAtARandomMoment) {
    const int rounds = std::atoi(envOr("MORVANE_STRESS_ROUNDS", "40").c_str());
    const bool traced = haveStrace();
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Bundle bundle;
    long total = 0;
    for (int i = 0; i < rounds; ++i) {
        Round round;
        round.code = 1 + static_cast<int>(rng() % 200);
        round.lifeMicros = static_cast<long>(rng() % 100000);
        round.dieOnTerm = i % 4 == 3;
        if (traced && i % 4 == 1) {
            round.trace = (bundle.root / ("trace-" + std::to_string(i))).string();
        }
        SCOPED_TRACE("round " + std::to_string(i) + (round.trace.empty() ? "" : " (strace)") +
                     " host life " + std::to_string(round.lifeMicros) + " us" +
                     (round.dieOnTerm ? ", host dies of SIGTERM" : ""));
        Outcome o = runRound(bundle, round, rng);
        total += o.sent;
        ASSERT_FALSE(o.timedOut) << "the launcher did not end; output:\n" << o.output;
        ASSERT_TRUE(WIFEXITED(o.status))
            << "the launcher died of signal " << WTERMSIG(o.status) << "; output:\n"
            << o.output;
        const std::string exited = "exiting " + std::to_string(round.code) + "\n";
        const bool hostExited = o.output.ends_with(exited);
        EXPECT_TRUE(hostExited || round.dieOnTerm) << "output:\n" << o.output;
        EXPECT_EQ(WEXITSTATUS(o.status), hostExited ? round.code : 255)
            << "after " << o.sent << " signals; output:\n"
            << o.output;
        // Only the host's two lines: a sanitizer report or a launcher
        // message would stand between or after them.
        std::istringstream lines(o.output);
        std::string first;
        std::getline(lines, first);
        std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(rest.empty() || rest == exited) << "output:\n" << o.output;
        if (!round.trace.empty()) {
            auto bad = signalsAfterReap(round.trace, o.host);
            EXPECT_TRUE(bad.empty()) << "signal sent to the reaped host: " << bad.front();
        }
    }
    std::printf("%d rounds, %ld signals sent to the launcher\n", rounds, total);
}

} // namespace
