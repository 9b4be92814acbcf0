// Integration tests of morvane-launcher: the real launcher, copied into real
// layouts in a temporary directory, runs a probe host that reports what it
// received. The harness (harness.h) starts it and reads the reports.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace launchertest;

class LauncherTest : public ::testing::Test {
  protected:
    Stage stage;

    // The usual bundle: <root>/p/q/r/morvane-launcher and <root>/p/q/Helpers.
    fs::path launcher() { return stage.launcher(stage.root / "p/q/r/morvane-launcher"); }
    fs::path helpers() { return stage.root / "p/q/Helpers"; }
    fs::path hostBin() { return helpers() / "morvane-host"; }

    Launch bundle(const std::string& script) {
        stage.probe(helpers(), script);
        Launch launch;
        launch.path = launcher();
        return launch;
    }

    Report report() {
        auto r = readReport(helpers());
        if (!r) {
            ADD_FAILURE() << "the probe host wrote no report";
            return {};
        }
        return *r;
    }
};

// ---------------------------------------------------------------------------
// Host location

TEST_F(LauncherTest, FindsTheHostBesideTheResolvedDirectoryInEveryLayout) {
    struct Case {
        std::string name;
        // Builds the layout under `base`; returns {exec path, cwd, argv0}.
        std::function<Launch(const fs::path& base)> stage;
        fs::path expectedHelpers; // relative to base
    };
    auto plain = [this](const fs::path& base) {
        return stage.launcher(base / "p/q/r/morvane-launcher");
    };
    const std::vector<Case> cases = {
        {"absolute path", [&](const fs::path& b) { return launchAt(plain(b)); }, "p/q/Helpers"},
        {"another program name in argv[0]",
         [&](const fs::path& b) {
             return launchAt(plain(b), {}, std::vector<std::string>{"/elsewhere/x"});
         },
         "p/q/Helpers"},
        {"absolute symbolic link elsewhere",
         [&](const fs::path& b) {
             fs::create_directories(b / "bin");
             fs::create_symlink(plain(b), b / "bin/launch");
             return launchAt(b / "bin/launch");
         },
         "p/q/Helpers"},
        {"relative symbolic link elsewhere",
         [&](const fs::path& b) {
             plain(b);
             fs::create_directories(b / "bin");
             fs::create_symlink("../p/q/r/morvane-launcher", b / "bin/launch");
             return launchAt(b / "bin/launch");
         },
         "p/q/Helpers"},
        {"directory reached through a symbolic link",
         [&](const fs::path& b) {
             stage.launcher(b / "z/w/morvane-launcher");
             fs::create_directories(b / "p/q");
             fs::create_symlink(b / "z/w", b / "p/q/r");
             return launchAt(b / "p/q/r/morvane-launcher");
         },
         "z/Helpers"},
        {"./ from its own directory",
         [&](const fs::path& b) {
             plain(b);
             return launchAt("./morvane-launcher", b / "p/q/r");
         },
         "p/q/Helpers"},
        {"r/ from the parent directory",
         [&](const fs::path& b) {
             plain(b);
             return launchAt("r/morvane-launcher", b / "p/q");
         },
         "p/q/Helpers"},
        {"../r/ from a sibling directory",
         [&](const fs::path& b) {
             plain(b);
             fs::create_directories(b / "p/q/s");
             return launchAt("../r/morvane-launcher", b / "p/q/s");
         },
         "p/q/Helpers"},
        {"hard link in another directory",
         [&](const fs::path& b) {
             fs::create_directories(b / "h/k");
             fs::create_hard_link(plain(b), b / "h/k/morvane-launcher");
             return launchAt(b / "h/k/morvane-launcher");
         },
         "h/Helpers"},
        {"any file name, blanks and other bytes in the path",
         [&](const fs::path& b) {
             return launchAt(stage.launcher(b / "a b\xc3\xa9'\"\x01/r/Some App"));
         },
         "a b\xc3\xa9'\"\x01/Helpers"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path base = stage.root / ("case" + std::to_string(++n));
        Launch launch = c.stage(base);
        // Decoys wherever a wrong derivation could look.
        for (const char* decoy : {"Helpers", "p/Helpers", "p/q/Helpers", "z/Helpers", "h/Helpers",
                                  "p/q/r/Helpers", "bin/Helpers"})
            if (base / decoy != base / c.expectedHelpers)
                stage.probe(base / decoy);
        stage.probe(base / c.expectedHelpers);
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        auto r = readReport(base / c.expectedHelpers);
        ASSERT_TRUE(r) << "the host in " << c.expectedHelpers << " did not run";
        ASSERT_FALSE(r->args.empty());
        EXPECT_EQ(r->args[0], (base / c.expectedHelpers / "morvane-host").string());
        for (const auto& entry : fs::recursive_directory_iterator(base)) {
            if (entry.path().filename() == "probe-report") {
                EXPECT_EQ(entry.path().parent_path(), base / c.expectedHelpers)
                    << "a host ran in " << entry.path();
            }
        }
    }
}

// The launcher in the root directory or directly below it: staged in a
// private mount namespace whose root is a staged directory.
TEST_F(LauncherTest, UsesHelpersBelowTheRootWhenItLiesAtOrJustBelowTheRoot) {
#if !defined(__linux__)
    GTEST_SKIP() << "stages the root directory with a private mount namespace and chroot, Linux's";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace and chroot";
    for (const char* where : {"/morvane-launcher", "/r/morvane-launcher"}) {
        SCOPED_TRACE(where);
        fs::path base = stage.root / (std::string("root") + (where[1] == 'r' ? "-r" : ""));
        stage.launcher(base / fs::path(where).relative_path());
        stage.probe(base / "Helpers");
        for (const char* dir : {"usr", "proc", "dev", "tmp"})
            fs::create_directories(base / dir);
        for (const char* link : {"lib", "lib64", "bin", "sbin"})
            if (fs::exists(fs::path("/") / link))
                fs::create_symlink(fs::path("usr") / link, base / link);
        std::string root = base.string();
        Launch launch = launchAt(where, "/");
        launch.beforeExec = [root] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return false;
            for (const char* dir : {"/usr", "/proc", "/dev"})
                if (mount(dir, (root + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    return false;
            return chroot(root.c_str()) == 0 && chdir("/") == 0;
        };
        Result result = stage.run(launch);
        if (result.status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(result.status, 0) << result.err;
        auto r = readReport(base / "Helpers");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args,
                  (std::vector<std::string>{"/Helpers/morvane-host", "request-permissions"}));
    }
#endif
}

// ---------------------------------------------------------------------------
// Messages and exit statuses

TEST_F(LauncherTest, ReportsEachFailureToFindOrStartTheHost) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& helpers)> stage;
        std::string message; // "H" stands for the host's path
    };
    const std::vector<Case> cases = {
        {"missing host", [](const fs::path& h) { fs::create_directories(h); },
         "launcher: H not found: stat H: no such file or directory\n"},
        {"no Helpers directory", [](const fs::path&) {},
         "launcher: H not found: stat H: no such file or directory\n"},
        {"dangling symbolic link",
         [](const fs::path& h) {
             fs::create_directories(h);
             fs::create_symlink("nowhere", h / "morvane-host");
         },
         "launcher: H not found: stat H: no such file or directory\n"},
        {"Helpers is a regular file", [](const fs::path& h) { writeFile(h, "x"); },
         "launcher: H not found: stat H: not a directory\n"},
        {"no execute permission",
         [this](const fs::path& h) { fs::permissions(stage.probe(h), fs::perms(0644)); },
         "launcher: start failed: fork/exec H: permission denied\n"},
        {"a directory", [](const fs::path& h) { fs::create_directories(h / "morvane-host"); },
         "launcher: start failed: fork/exec H: permission denied\n"},
        {"text without an interpreter line: no retry through a shell",
         [](const fs::path& h) {
             fs::create_directories(h);
             writeFile(h / "morvane-host", "touch shell-ran\nexit 0\n");
             fs::permissions(h / "morvane-host", fs::perms(0755));
         },
         "launcher: start failed: fork/exec H: exec format error\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path base = stage.root / ("case" + std::to_string(++n));
        fs::path launcher = stage.launcher(base / "r/morvane-launcher");
        fs::path host = base / "Helpers/morvane-host";
        c.stage(base / "Helpers");
        std::string expected = c.message;
        for (size_t at; (at = expected.find(" H")) != std::string::npos;)
            expected.replace(at + 1, 1, host.string());
        Result result =
            stage.run(launchAt(launcher, base, std::vector<std::string>{"x", "-a", "b"}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(base / "shell-ran"));
        EXPECT_FALSE(fs::exists(base / "Helpers/probe-report"));
    }
}

TEST_F(LauncherTest, ReportsDirectoriesThatItsCallerMayNotSearch) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the launcher as another user";
    fs::permissions(stage.root, fs::perms(0755));
    // The host's directory may not be searched.
    {
        fs::path base = stage.root / "closed-helpers";
        Launch launch = launchAt(stage.launcher(base / "r/morvane-launcher"));
        stage.probe(base / "Helpers");
        fs::permissions(base / "Helpers", fs::perms(0700));
        launch.beforeExec = becomeNobody;
        Result result = stage.run(launch);
        std::string host = (base / "Helpers/morvane-host").string();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "launcher: " + host + " not found: stat " + host + ": permission denied\n");
    }
    // Started from within a directory that lies below one it may not search:
    // the start works, resolving the own path does not.
    {
        fs::path base = stage.root / "closed-above";
        fs::path path = stage.launcher(base / "a/b/morvane-launcher");
        stage.probe(base / "a/Helpers");
        fs::permissions(base / "a", fs::perms(0700));
        Launch launch = launchAt("./morvane-launcher", base / "a/b");
        launch.beforeExec = becomeNobody;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "launcher: cannot find self: realpath " + path.string() +
                                  ": permission denied\n");
        EXPECT_FALSE(readReport(base / "a/Helpers"));
    }
}

TEST_F(LauncherTest, PassesTheHostsExitStatusOnSilently) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"die 9", 255}, {"die 15", 255}};
    fs::path path = launcher();
    for (const auto& [script, status] : cases) {
        SCOPED_TRACE(script);
        stage.probe(helpers(), script + "\n");
        Result result = stage.run(launchAt(path));
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
    }
}

// ---------------------------------------------------------------------------
// Arguments and environment

TEST_F(LauncherTest, PassesArgumentsByteForByte) {
    using Args = std::vector<std::string>;
    struct Case {
        std::string name;
        Args argv;     // the launcher's, its zeroth entry included
        Args expected; // the host's after its zeroth entry
    };
    const std::vector<Case> cases = {
        {"none", {"launcher"}, {"request-permissions"}},
        {"entirely empty vector", {}, {"request-permissions"}},
        {"one empty argument", {"launcher", ""}, {""}},
        {"request-permissions itself",
         {"launcher", "request-permissions"},
         {"request-permissions"}},
        {"options, blanks, quotes, other bytes",
         {"launcher", "-x", "--", "a b", "'q\"", "\xff\n\t", "", "request-permissions"},
         {"-x", "--", "a b", "'q\"", "\xff\n\t", "", "request-permissions"}},
    };
    Launch launch = bundle("exit 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launch.argv = c.argv;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        Args expected = {hostBin().string()};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(report().args, expected);
    }
}

TEST_F(LauncherTest, PassesTheEnvironmentFilteredInItsOrder) {
    using Env = std::vector<std::string>;
    const std::vector<std::pair<Env, Env>> cases = {
        {{}, {}},
        {{"A=1", "B=2", "A=2", "C="}, {"A=1", "B=2", "C="}},
        {{"", "X", "Y=1", "X", "", "=v", "=w", "Y=2", "Y"}, {"X", "Y=1", "X", "=v", "Y"}},
        {{"K=\xff\x01 = x", "K==", "PWD=/nowhere", "K"}, {"K=\xff\x01 = x", "PWD=/nowhere", "K"}},
    };
    Launch launch = bundle("exit 0\n");
    for (const auto& [given, expected] : cases) {
        launch.env = given;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(withoutLoaderVariables(report().env), expected);
    }
}

// ---------------------------------------------------------------------------
// Signal relay

TEST_F(LauncherTest, RelaysEachOfTheFourSignals) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(s));
        // Handled by the host, which then exits with a code of its own.
        {
            Events events(helpers());
            std::string n = std::to_string(s);
            Running running = stage.start(bundle("catch " + n + "\nready\nawait " + n + "\nexit " +
                                                 std::to_string(40 + s) + "\n"));
            ASSERT_NE(events.ready(), 0);
            kill(running.pid, s);
            EXPECT_EQ(events.next(), "signal " + n);
            Result result = running.finish();
            EXPECT_EQ(result.status, 40 + s);
            EXPECT_EQ(result.err, "");
        }
        // At its default action the signal ends the host, and the launcher
        // ends with 255, not by the signal.
        {
            Events events(helpers());
            Running running = stage.start(bundle("ready\npause\n"));
            ASSERT_NE(events.ready(), 0);
            kill(running.pid, s);
            Result result = running.finish();
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(LauncherTest, RelaysDistinctSignalsSentBackToBackWithoutLosingOne) {
    const std::vector<std::pair<int, int>> pairs = {
        {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}, {SIGINT, SIGQUIT}, {SIGQUIT, SIGTERM}};
    constexpr int rounds = 50;
    for (auto [first, second] : pairs) {
        std::string a = std::to_string(first), b = std::to_string(second);
        SCOPED_TRACE(a + " then " + b);
        Events events(helpers());
        Running running = stage.start(bundle("catch " + a + "\ncatch " + b + "\nready\nawait " + a +
                                             " " + std::to_string(rounds) + "\nawait " + b + " " +
                                             std::to_string(rounds) + "\nexit 0\n"));
        ASSERT_NE(events.ready(), 0);
        for (int i = 0; i < rounds; ++i) {
            kill(running.pid, first);
            kill(running.pid, second);
            std::multiset<std::string> got;
            for (int k = 0; k < 2; ++k)
                if (auto line = events.next())
                    got.insert(*line);
            ASSERT_EQ(got, (std::multiset<std::string>{"signal " + a, "signal " + b}))
                << "round " << i;
        }
        EXPECT_EQ(running.finish().status, 0);
    }
}

TEST_F(LauncherTest, SurvivesAStormOfSignalsAndStillRelaysTheNextOne) {
    Events events(helpers());
    Running running = stage.start(bundle("count 15\ncount 1\ncatch 3\nready\nawait 15\nawait 1\n"
                                         "counts\nawait 3\ncounts\nexit 0\n"));
    ASSERT_NE(events.ready(), 0);
    constexpr int storm = 5000;
    for (int i = 0; i < storm; ++i)
        kill(running.pid, i % 2 == 0 ? SIGTERM : SIGHUP);
    std::map<std::string, int> counts;
    auto readCounts = [&counts](const std::string& line) {
        std::istringstream words(line);
        std::string word, signal;
        int count = 0;
        words >> word >> signal >> count;
        counts[signal] = count;
    };
    // Signals pending together are taken lowest number first, so a SIGQUIT
    // sent while the storm's SIGHUP and SIGTERM still wait in the launcher
    // could overtake every SIGTERM. The last signal goes only once the host
    // has counted both kinds.
    for (const char* expected : {"count 1 ", "count 15 "}) {
        auto line = events.next();
        ASSERT_TRUE(line && line->starts_with(expected))
            << "the host did not count the storm, got: " << line.value_or("(nothing)");
        readCounts(*line);
    }
    kill(running.pid, SIGQUIT);
    EXPECT_EQ(events.next(), "signal 3");
    while (auto line = events.next(5s))
        readCounts(*line);
    // Repeats of one signal may merge; each kind arrives, and no more often
    // than it was sent.
    EXPECT_GE(counts["15"], 1);
    EXPECT_GE(counts["1"], 1);
    EXPECT_LE(counts["15"], storm / 2);
    EXPECT_LE(counts["1"], storm / 2);
    Result result = running.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(LauncherTest, RelaysSighupAndSigintThatStayIgnoredInTheHost) {
    for (int s : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(s));
        Events events(helpers());
        std::string n = std::to_string(s);
        Launch launch = bundle("catch " + n + "\nready\nawait " + n + "\nexit 9\n");
        launch.ignored = {s};
        Running running = stage.start(launch);
        ASSERT_NE(events.ready(), 0);
        EXPECT_EQ(report().sigign, bit(s));
        kill(running.pid, s);
        Result result = running.finish();
        EXPECT_EQ(result.status, 9);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(LauncherTest, KeepsWaitingWhileTheHostIsStoppedAndContinued) {
    Events events(helpers());
    Running running = stage.start(bundle("ready\nstop\nexit 6\n"));
    pid_t host = events.ready();
    ASSERT_NE(host, 0);
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (processState(host) != 'T' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(processState(host), 'T');
    EXPECT_FALSE(running.exited(200ms)) << "a stopped host ended the wait";
    kill(host, SIGCONT);
    EXPECT_EQ(events.next(), "continued");
    Result result = running.finish();
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "");
}

TEST_F(LauncherTest, EndsWith255WhenTheHostIsKilled) {
    Events events(helpers());
    Running running = stage.start(bundle("ready\npause\n"));
    pid_t host = events.ready();
    ASSERT_NE(host, 0);
    kill(host, SIGKILL);
    Result result = running.finish();
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "");
}

// ---------------------------------------------------------------------------
// Process state handed to the host

TEST_F(LauncherTest, ResetsIgnoredSignalsExceptTheOnesThatMustStay) {
    struct Case {
        std::string name;
        std::vector<int> ignored;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"nothing ignored: not even the C library's own signals", {}, 0},
        {"everything ignorable ignored",
         {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGWINCH,
          SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU, 32, 33, 34, 64},
         bits({SIGHUP, SIGINT, SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU})},
        {"job-control signals alone", {SIGTTOU, SIGTSTP}, bits({SIGTTOU, SIGTSTP})},
        {"a caller's nohup", {SIGHUP}, bit(SIGHUP)},
    };
    Launch launch = bundle("exit 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launch.ignored = c.ignored;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(report().sigign, c.expected) << std::hex << report().sigign;
    }
}

TEST_F(LauncherTest, HandsOnTheSignalMaskItStartedWith) {
    Launch launch = bundle("exit 0\n");
    for (const auto& blocked : std::vector<std::vector<int>>{
             {}, {SIGUSR1, SIGTERM, SIGWINCH}, {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGCHLD}}) {
        launch.blocked = blocked;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        uint64_t expected = 0;
        for (int s : blocked)
            expected |= bit(s);
        EXPECT_EQ(report().sigblk, expected);
    }
}

TEST_F(LauncherTest, HandsOnItsOwnStandardDescriptorsAndNoOthers) {
    int in[2];
    ASSERT_TRUE(makePipe(in));
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    fs::path outPath = stage.root / "appended";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_EQ(write(out, "12345", 5), 5);
    int extra = open("/dev/zero", O_RDONLY); // inherited without close-on-exec
    Launch launch = bundle("exit 0\n");
    launch.stdinFd = in[0];
    launch.stdoutFd = out;
    launch.inheritFd = extra;
    launch.cwd = helpers();
    Running running = stage.start(launch);
    Result result = running.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    Report r = report();
    struct stat inStat, outStat, errStat;
    fstat(in[0], &inStat);
    fstat(out, &outStat);
    stat(running.err.c_str(), &errStat);
    EXPECT_EQ(r.std[0].ino, inStat.st_ino);
    EXPECT_EQ(r.std[0].flags & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(r.std[1].ino, outStat.st_ino);
    EXPECT_EQ(r.std[1].flags & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    EXPECT_EQ(r.std[1].pos, 5) << "not the same open file";
    EXPECT_EQ(r.std[2].ino, errStat.st_ino);
    EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2, extra}));
    EXPECT_EQ(r.cwd, helpers().string());
    EXPECT_EQ(r.ppid, running.pid);
    EXPECT_EQ(r.pgid, running.pid);
    EXPECT_EQ(r.sid, getsid(0));
    close(in[0]);
    close(in[1]);
    close(out);
    close(extra);
}

TEST_F(LauncherTest, OpensDevNullForClosedStandardDescriptors) {
    struct stat devNull;
    ASSERT_EQ(stat("/dev/null", &devNull), 0);
    int in[2];
    ASSERT_TRUE(makePipe(in));
    Launch launch = bundle("exit 0\n");
    launch.stdinFd = in[0];
    for (const auto& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 2}, {0, 1, 2}}) {
        launch.closed = closed;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0);
        Report r = report();
        EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
        for (int fd = 0; fd <= 2; ++fd) {
            bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            // dev_t is signed on macOS; the report holds it as read back.
            EXPECT_EQ(r.std[fd].rdev == static_cast<uint64_t>(devNull.st_rdev), wasClosed)
                << "descriptor " << fd;
            if (wasClosed) {
                EXPECT_EQ(r.std[fd].flags & O_ACCMODE, O_RDWR) << "descriptor " << fd;
            }
        }
    }
    close(in[0]);
    close(in[1]);
}

// ---------------------------------------------------------------------------
// Failures to find itself, and the unsupervised window

TEST_F(LauncherTest, StopsWhenItsOwnFileCannotBeResolved) {
#if !defined(__linux__)
    GTEST_SKIP()
        << "starts the launcher through fexecve and holds it at its exec with ptrace, Linux's";
#else
    stage.probe(helpers());
    // Started through a descriptor of a deleted file, kept open or not.
    for (bool keepOpen : {false, true}) {
        SCOPED_TRACE(keepOpen ? "descriptor kept open" : "descriptor closed at exec");
        fs::path path = launcher();
        int fd = open(path.c_str(), O_RDONLY | (keepOpen ? 0 : O_CLOEXEC));
        ASSERT_GE(fd, 3);
        fs::remove(path);
        Launch launch = launchAt("/dev/fd/" + std::to_string(fd));
        launch.inheritFd = fd;
        launch.beforeExec = [fd] {
            fexecve(fd, std::array<char*, 2>{const_cast<char*>("launcher"), nullptr}.data(),
                    std::array<char*, 1>{nullptr}.data());
            return false;
        };
        Result result = stage.run(launch);
        close(fd);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "launcher: cannot find self: realpath /dev/fd/" + std::to_string(fd) +
                                  ": no such file or directory\n");
        EXPECT_FALSE(readReport(helpers()));
    }
    // The file removed after the start, before the launcher looked at it.
    {
        Launch launch = launchAt(launcher());
        launch.traced = true;
        Running running = stage.start(launch);
        ASSERT_TRUE(stoppedAtExec(running.pid));
        fs::remove(launch.path);
        ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
        Result result = running.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "launcher: cannot find self: realpath " + launch.path +
                                  ": no such file or directory\n");
        EXPECT_FALSE(readReport(helpers()));
    }
#endif
}

TEST_F(LauncherTest, NeedsTheWorkingDirectoryOnlyForARelativeStart) {
#if !defined(__linux__)
    GTEST_SKIP() << "holds the launcher at its exec with Linux's ptrace";
#else
    stage.probe(helpers());
    for (bool relative : {true, false}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        fs::path gone = stage.root / "gone";
        fs::create_directories(gone);
        fs::path path = launcher();
        fs::create_hard_link(path, gone / "morvane-launcher");
        Launch launch = launchAt(relative ? "./morvane-launcher" : path.string(), gone);
        launch.traced = true;
        Running running = stage.start(launch);
        ASSERT_TRUE(stoppedAtExec(running.pid));
        fs::remove_all(gone);
        ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
        Result result = running.finish();
        if (relative) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      "launcher: cannot find self: getcwd: no such file or directory\n");
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
        }
    }
#endif
}

TEST_F(LauncherTest, StopsWhenAClosedStandardDescriptorCannotBeReplaced) {
#if !defined(__linux__)
    GTEST_SKIP() << "hides /dev/null in a private mount namespace, Linux's";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hide /dev/null in a private mount namespace";
    Launch launch = bundle("exit 0\n");
    launch.closed = {0};
    launch.beforeExec = [] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
    };
    Result result = stage.run(launch);
    if (result.status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "launcher: open /dev/null: no such file or directory\n");
    EXPECT_FALSE(readReport(helpers()));
#endif
}

TEST_F(LauncherTest, RelaysATerminationSignalThatArrivesRightAfterTheStart) {
#if !defined(__linux__)
    GTEST_SKIP() << "holds the launcher right after posix_spawn's vfork with Linux's ptrace";
#else
    // The launcher is held still by ptrace right where posix_spawn's vfork
    // completes, the host just started and no relay set up yet; the SIGTERM
    // sent then must neither end the launcher nor be lost.
    Events events(helpers());
    Launch launch = bundle("catch 15\nready\nawait 15\nexit 21\n");
    launch.traced = true;
    Running running = stage.start(launch);
    ASSERT_TRUE(stoppedAtExec(running.pid));
    ASSERT_TRUE(stoppedRightAfterTheHostsStart(running.pid));
    kill(running.pid, SIGTERM);
    // The host runs on its own meanwhile; once it handles SIGTERM, let the
    // launcher go on.
    EXPECT_NE(events.ready(), 0);
    ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
    EXPECT_EQ(events.next(), "signal 15");
    Result result = running.finish();
    EXPECT_EQ(result.status, 21);
    EXPECT_EQ(result.err, "");
#endif
}

TEST_F(LauncherTest, RelaysATerminationSignalPendingAtItsStart) {
    // Blocked by the starter and pending across the exec: held, then relayed;
    // the host inherits the mask and takes it as pending.
    Events events(helpers());
    Launch launch = bundle("awaitpending 15\nexit 22\n");
    launch.pending = {SIGTERM};
    Running running = stage.start(launch);
    EXPECT_EQ(events.next(), "signal 15");
    EXPECT_EQ(running.finish().status, 22);
}

TEST_F(LauncherTest, PassesTheStatusOnWhenStartedWithSigchldIgnored) {
    Launch launch = bundle("exit 3\n");
    launch.ignored = {SIGCHLD};
    Result result = stage.run(launch);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "");
}

} // namespace
