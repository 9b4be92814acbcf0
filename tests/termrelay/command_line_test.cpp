// termrelay's command line, the child it starts (terminal attributes, window
// size, signal state, directory, arguments), the PID line and exit statuses.
#include "relay_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace relaytest;

namespace {

// "name=value" lines of a probe's report.
std::map<std::string, std::string> fields(const std::string& report) {
    std::map<std::string, std::string> m;
    std::istringstream in(withoutCR(report));
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may itself hold one: "a=b=c" gives "b=c" under
        // "a". Lines without '=' are skipped, a repeated name keeps its last value, and a name
        // that never came reads as "" through operator[].
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            m[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return m;
}

// What one finished run left behind. A run that did not end keeps code at -2, which neither an
// exit code nor the -1 for a signal can equal.
struct Outcome {
    bool ended = false; // false: termrelay did not end in time and was killed
    std::string out;
    std::string err;
    int code = -2; // exit code, -1 for a signal
    pid_t childPid = -1;
};

// Runs termrelay with its input closed until it ends. Callers assert on
// `ended` first: a run that hung has failed, and in a table every later case
// would hang as long.
Outcome runToEnd(const std::vector<std::string>& args, const StartOptions& opts = {}) {
    Relay r;
    start(r, args, opts);
    closeInput(r);
    Outcome run;
    auto status = waitExit(r);
    run.ended = status.has_value();
    run.out = r.out;
    run.err = r.err;
    run.code = status ? exitCode(*status) : -2;
    // The result is ignored on purpose: a run that only prints its usage or version has no PID
    // line to find.
    readPid(r, 0);
    run.childPid = r.childPid;
    return run;
}

// Lowercase digits without a "0x" prefix, the form in which the expected flag words are compared
// with the probe's text.
std::string hex(unsigned long long v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

} // namespace

TEST(TermrelayCommandLine, FewerThanFourArgumentsPrintUsageOnly) {
    // --version and --help count only alone, and only spelt so.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"80"},
             {"80", "24"},
             {"80", "24", "/tmp"},
             {"--version", "extra"},
             {"--help", "--version"},
             {"--foo"},
             {"-h"},
             {"--Version"},
             {"--version="},
             {"version"},
         }) {
        Outcome run = runToEnd(args);
        ASSERT_TRUE(run.ended);
        // The whole of standard error is compared, so a PID line before or after the usage text
        // would fail the case too.
        EXPECT_EQ(run.err, "usage: termrelay <cols> <rows> <cwd> <cmd> [args...]\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.code, 1);
    }
}

TEST(TermrelayCommandLine, VersionAndHelpAloneAnswerOnStandardOutput) {
    const std::string usage = "usage: termrelay <cols> <rows> <cwd> <cmd> [args...]\n";
    struct Case {
        std::string arg;
        std::vector<int> closedFds;
        std::string outStart; // standard output begins with it, and is whole lines
        std::string err;
        int code;
    };
    for (const Case& c : {
             // The version macro has to be a string literal, as it is joined to its neighbours at
             // compile time.
             Case{"--version", {}, "termrelay " MORVANE_VERSION "\n", "", 0},
             Case{"--help", {}, usage, "", 0},
             Case{"--version", {1}, "", "termrelay: write: Bad file descriptor\n", 1},
         }) {
        StartOptions opts;
        opts.closedFds = c.closedFds;
        Outcome run = runToEnd({c.arg}, opts);
        ASSERT_TRUE(run.ended) << c.arg;
        EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << c.arg;
        // An empty outStart is a prefix of everything, so the comparison above cannot fail for the
        // row with descriptor 1 closed. This one demands that its output be empty as well.
        EXPECT_EQ(run.out.empty(), c.outStart.empty()) << c.arg << ": " << run.out;
        EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << c.arg << ": " << run.out;
        EXPECT_EQ(run.err, c.err) << c.arg;
        EXPECT_EQ(run.code, c.code) << c.arg;
    }
    // The loop would accept further lines after the expected start; here the output must be
    // exactly the version line.
    EXPECT_EQ(runToEnd({"--version"}).out, "termrelay " MORVANE_VERSION "\n") << "one line alone";
}

TEST(TermrelayCommandLine, ArgumentsPassFromCmdOnAndPathIsSearched) {
    StartOptions opts;
    // The probes' directory comes first in PATH, so the bare name below can be found only by a
    // search, while argv[0] must still be the name as it was given.
    opts.env = {"PATH=" + probeDir() + ":/usr/bin:/bin"};
    Outcome bare = runToEnd({"80", "24", "", "probe-signals"}, opts);
    ASSERT_TRUE(bare.ended);
    EXPECT_EQ(fields(bare.out)["argv"], "probe-signals");
    EXPECT_EQ(bare.code, 0);

    Outcome withArgs = runToEnd({"80", "24", "", probe("probe-signals"), "a b", "", "-c"});
    ASSERT_TRUE(withArgs.ended);
    // The probe joins its arguments with '|': "a b", "" and "-c" become "a b||-c". A split at the
    // space, a dropped empty argument or a "-c" taken as termrelay's own option would each change
    // the text.
    EXPECT_EQ(fields(withArgs.out)["argv"], probe("probe-signals") + "|a b||-c");
}

// Standard error and output on one pipe, as a driver may give them, and a
// command that prints at once: only there does the order show.
TEST(TermrelayCommandLine, PidLineNamesTheChildAndComesBeforeAnyOutput) {
    StartOptions opts;
    opts.errorsOnOutput = true;
    Relay r;
    start(r, {"80", "24", "", probe("probe-signals")}, opts);
    ASSERT_TRUE(readUntil(r, "\n"));
    std::string line = r.out.substr(0, r.out.find('\n'));
    // rfind with position 0 tests the prefix alone: any byte of the command's output ahead of the
    // PID line makes it fail.
    ASSERT_EQ(line.rfind("PID=", 0), 0u) << "the stream begins: " << r.out;
    r.childPid = std::atoi(line.c_str() + 4);
    ASSERT_GT(r.childPid, 0) << line;
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
    std::string rest = r.out.substr(line.size() + 1);
    // exec keeps the process ID, so the number the command sees for itself must be the one
    // announced.
    EXPECT_EQ(fields(rest)["pid"], std::to_string(r.childPid));
    EXPECT_NE(rest.find("ttys="), std::string::npos) << "all of the output came through";
    EXPECT_EQ(rest.find("PID="), std::string::npos) << "the line is written once";
}

// A write of the PID line cut short, then refused for a moment: the rest
// follows where the short write stopped.
TEST(TermrelayCommandLine, PidLineGoesOnFromAShortWrite) {
#if defined(__linux__)
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    StartOptions opts;
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as a
    // preloaded shim is. The check is switched off after the caller's own options, which stay in
    // force.
    opts.env = {"LD_PRELOAD=" + probe("short-write-shim.so"),
                "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"};
    Relay r;
    start(r, {"80", "24", "", "true"}, opts);
    ASSERT_TRUE(readPid(r)) << r.err;
    ASSERT_TRUE(waitExit(r));
    // Comparing all of standard error shows both faults of a badly resumed write: bytes lost and
    // bytes sent twice.
    EXPECT_EQ(r.err, "PID=" + std::to_string(r.childPid) + "\n");
#else
    GTEST_SKIP() << "the write shim is preloaded by Linux's dynamic linker";
#endif
}

TEST(TermrelayCommandLine, ExitStatusComesFromTheCommand) {
    struct Case {
        std::string script;
        int code;
    };
    // An exit code passes through unchanged up to 255, the largest that fits. A shell that kills
    // itself gives plain 1, not the 128 + signal number that shells report.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                          Case{"kill -KILL $$", 1}, Case{"kill -TERM $$", 1}}) {
        Outcome run = runToEnd({"80", "24", "", "/bin/sh", "-c", c.script});
        ASSERT_TRUE(run.ended) << c.script;
        EXPECT_EQ(run.code, c.code) << c.script;
        EXPECT_EQ(run.out, "") << c.script;
    }
}

TEST(TermrelayCommandLine, CommandThatCannotStartReportsThroughTheTerminal) {
    for (const char* cmd : {"/nonexistent/command", "no-such-command-on-path"}) {
        Outcome run = runToEnd({"80", "24", "", cmd});
        ASSERT_TRUE(run.ended) << cmd;
        // The message is written on the command's side of the terminal, whose ONLCR turns "\n"
        // into "\r\n", so it arrives on standard output and not on standard error.
        EXPECT_EQ(run.out, "execvp: No such file or directory\r\n") << cmd;
        EXPECT_EQ(run.code, 1);
        EXPECT_GT(run.childPid, 0) << "the PID line is written all the same";
    }
}

TEST(TermrelayCommandLine, WorkingDirectory) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    struct Case {
        std::string cwd;
        std::string expected;
    };
    // termrelay itself starts in /usr, so a reported "/usr" means that the command stayed in the
    // inherited directory.
    StartOptions opts;
    opts.cwd = "/usr";
    // The directory as getcwd names it: on macOS /tmp is a link to /private/tmp.
    std::string tmp = std::filesystem::canonical("/tmp").string();
    // An empty cwd asks for no change. A missing directory and a plain file cannot be entered, yet
    // the command still runs, from where termrelay was started.
    for (const Case& c : {Case{"/tmp", tmp}, Case{"", "/usr"}, Case{"/nonexistent/dir", "/usr"},
                          Case{"/etc/passwd", "/usr"}}) {
        Outcome run = runToEnd({"80", "24", c.cwd, probe("probe-signals")}, opts);
        ASSERT_TRUE(run.ended) << "cwd '" << c.cwd << "'";
        EXPECT_EQ(fields(run.out)["cwd"], c.expected) << "cwd '" << c.cwd << "'";
        EXPECT_EQ(run.code, 0);
    }
}

TEST(TermrelayCommandLine, WindowSizeArgumentsKeepTheLow16BitsOfTheNumber) {
    struct Case {
        std::string cols, rows, expected;
    };
    // The rows past 64 bits rule out a conversion that clamps: the largest 64-bit value, signed or
    // unsigned, has 65535 in its low 16 bits, not 80 or 2770. Parsing stops at the first character
    // that is no digit, and no digits at all give 0.
    for (const Case& c : {
             Case{"80", "24", "80 24"},
             Case{"abc", "24", "0 24"},
             Case{"120abc", "40", "120 40"},
             Case{" 100", "+30", "100 30"},
             Case{"\t+7", " -0", "7 0"},
             Case{"\r100", "\n\v\f30", "100 30"}, // the rest of the white space
             Case{"-1", "0", "65535 0"},
             Case{"131152", "65560", "80 24"},            // 2*65536+80, 65536+24
             Case{"4294967376", "-65456", "80 80"},       // 2^32+80, -65536+80
             Case{"18446744073709551696", "24", "80 24"}, // 2^64+80
             Case{"12345678901234567890", "3", "2770 3"},
         }) {
        Outcome run = runToEnd({c.cols, c.rows, "", probe("probe-attrs")});
        ASSERT_TRUE(run.ended) << c.cols << " x " << c.rows;
        EXPECT_EQ(fields(run.out)["size"], c.expected) << c.cols << " x " << c.rows;
        EXPECT_EQ(run.code, 0);
    }
}

TEST(TermrelayCommandLine, TerminalAttributes) {
    Outcome run = runToEnd({"132", "43", "", probe("probe-attrs")});
    ASSERT_TRUE(run.ended);
    auto f = fields(run.out);
    // The flags are compared whole, so one bit too many fails as surely as one missing. They are
    // built from the system's own constants because their values differ between platforms.
    EXPECT_EQ(f["iflag"], hex(BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8));
    EXPECT_EQ(f["oflag"], hex(OPOST | ONLCR));
    EXPECT_EQ(f["cflag"], hex(CS8 | CREAD | HUPCL));
    EXPECT_EQ(f["lflag"], hex(ECHOKE | ECHOE | ECHOK | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN));
    // Slots not named below are expected to be 0, VTIME among them.
    unsigned cc[NCCS] = {};
    cc[VEOF] = 4;
    // The value that disables a key differs between systems (0 on Linux, 255 on macOS), so it is
    // never written as a number.
    cc[VEOL] = cc[VEOL2] = _POSIX_VDISABLE;
#if defined(VDSUSP)
    cc[VDSUSP] = _POSIX_VDISABLE;
#endif
#if defined(VSTATUS)
    cc[VSTATUS] = _POSIX_VDISABLE;
#endif
    cc[VERASE] = 127;
    cc[VWERASE] = 23;
    cc[VKILL] = 21;
    cc[VREPRINT] = 18;
    cc[VINTR] = 3;
    cc[VQUIT] = 28;
    cc[VSUSP] = 26;
    cc[VSTART] = 17;
    cc[VSTOP] = 19;
    cc[VLNEXT] = 22;
    cc[VDISCARD] = 15;
    cc[VMIN] = 1;
    std::string expected;
    for (int i = 0; i < NCCS; ++i) {
        if (i > 0) {
            expected += ',';
        }
        expected += std::to_string(cc[i]);
    }
    EXPECT_EQ(f["cc"], expected);
    // B38400 is a code and not the rate itself on every system, so the probe's number is compared
    // with the constant.
    EXPECT_EQ(f["ispeed"], std::to_string(B38400));
    EXPECT_EQ(f["ospeed"], std::to_string(B38400));
    EXPECT_EQ(f["size"], "132 43");
}

TEST(TermrelayChildState, SessionTerminalDescriptorsAndSignals) {
    StartOptions opts;
    // Ignored signals stay ignored across exec, unlike caught ones, so without a reset in between
    // the command would inherit all six.
    opts.ignored = {SIGQUIT, SIGUSR2, SIGTERM, SIGPIPE, SIGHUP, SIGINT};
    opts.blocked = {SIGUSR1, SIGTERM}; // termrelay lets SIGTERM through for itself alone
    Outcome run = runToEnd({"80", "24", "", probe("probe-signals")}, opts);
    ASSERT_TRUE(run.ended);
    auto f = fields(run.out);
    EXPECT_EQ(f["ignored"], "") << "every disposition is reset for the command";
    EXPECT_EQ(f["blocked"], std::to_string(SIGUSR1) + "," + std::to_string(SIGTERM))
        << "the start mask is passed on";
    EXPECT_EQ(f["session"], "leader");
    EXPECT_EQ(f["pgrp"], "leader");
    EXPECT_EQ(f["ctty"], "this");
    EXPECT_EQ(f["foreground"], "yes");
    EXPECT_EQ(f["fds"], "0,1,2") << "termrelay's own descriptors stay out of the command";
    EXPECT_EQ(f["ttys"], "yyy");
    EXPECT_EQ(run.code, 0);
}

TEST(TermrelayChildState, QuitKeyEndsACommandStartedWithSigquitIgnored) {
    StartOptions opts;
    opts.ignored = {SIGQUIT};
    Relay r;
    // exec puts sleep in the shell's place, leaving one process for the key's signal to end and no
    // shell to turn its death into an exit code.
    start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; exec sleep 60"}, opts);
    ASSERT_TRUE(readUntil(r, "ready\r\n"));
    // Byte 28 is the terminal's VQUIT key, and ISIG makes it a SIGQUIT for the foreground group.
    // Were the signal still ignored, sleep would run on for its 60 seconds.
    ASSERT_TRUE(send(r, "\x1c"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 1);
}

TEST(TermrelayOwnSignals, TermAndPipeEndTermrelayEvenWhenIgnoredAtStart) {
    StartOptions opts;
    opts.ignored = {SIGTERM, SIGPIPE, SIGHUP, SIGINT};
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        Relay r;
        start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; exec sleep 60"}, opts);
        ASSERT_TRUE(readPid(r));
        // The command's first output shows that termrelay is relaying, so the signal does not hit
        // it halfway through its start.
        ASSERT_TRUE(readUntil(r, "ready"));
        kill(r.pid, sig);
        auto status = waitExit(r);
        ASSERT_TRUE(status);
        // It must die of the signal itself: an ordinary exit with some code that stands for the
        // signal would fail here.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << strsignal(sig);
    }

    // Output to a reader that has gone.
    Relay r;
    // The command holds "more" back until it has read a line, so nothing is written between
    // "ready" and the closing of the reader. The typed line's echo may then be the first output to
    // fail.
    start(r, {"80", "24", "", "/bin/sh", "-c", "echo ready; read x; echo more; exec sleep 60"},
          opts);
    ASSERT_TRUE(readPid(r));
    ASSERT_TRUE(readUntil(r, "ready"));
    close(r.output);
    // The descriptor is closed already; -1 keeps its number, which may be reused, from being
    // closed again as this one.
    r.output = -1;
    ASSERT_TRUE(send(r, "go\n"));
    auto status = waitExit(r);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
}

TEST(TermrelayOwnSignals, StatusSurvivesSigchldIgnoredAtStart) {
    StartOptions opts;
    // With SIGCHLD ignored the kernel discards a child's status and waitpid fails with ECHILD. The
    // 3 can arrive only if termrelay undoes the inherited setting in time.
    opts.ignored = {SIGCHLD};
    Outcome run = runToEnd({"80", "24", "", "/bin/sh", "-c", "echo out; exit 3"}, opts);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "out\r\n");
}
