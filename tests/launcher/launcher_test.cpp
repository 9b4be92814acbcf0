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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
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

// Probe hosts in `expectedHelpers` and in each decoy directory under `base`;
// the launch must run the first, by its path, and no other.
void expectOnlyTheHostInToRun(Stage& stage, const fs::path& base, const Launch& launch,
                              const fs::path& expectedHelpers,
                              const std::vector<std::string>& decoys) {
    // The expected directory may be in the list of decoys, as "p/q/Helpers" is, or missing from
    // it, as the one with blanks in its name is. It is left out here and staged on its own below,
    // so both kinds of case end with exactly one host there.
    for (const auto& decoy : decoys)
        if (base / decoy != base / expectedHelpers)
            stage.probe(base / decoy);
    stage.probe(base / expectedHelpers);
    Result result = stage.run(launch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The fatal assertions from here on return from this function alone, not from the test. The
    // caller wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto r = readReport(base / expectedHelpers);
    ASSERT_TRUE(r) << "the host in " << expectedHelpers << " did not run";
    ASSERT_FALSE(r->args.empty());
    // The comparison is of text, not of files. A host reached through an unresolved link or a
    // leftover ".." is the same file under another name and fails here.
    EXPECT_EQ(r->args[0], (base / expectedHelpers / "morvane-host").string());
    // The iterator does not follow symbolic links to directories, so a report is met under its
    // physical path even when a decoy was staged through a link such as p/q/r.
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (entry.path().filename() == "probe-report") {
            EXPECT_EQ(entry.path().parent_path(), base / expectedHelpers)
                << "a host ran in " << entry.path();
        }
    }
}

// The fixture the tests share. GoogleTest builds a new one for each test, so each starts with an
// empty stage. A test calls bundle() to lay out launcher and host, starts the launch through the
// stage, and reads what the host received with report(), which looks in the same helpers()
// directory that bundle() filled.
class LauncherTest : public ::testing::Test {
  protected:
    // Objects in a test's body, such as Running and Events, are destroyed before the fixture's
    // members. A launcher left over by a failed assertion is therefore dealt with while its stage
    // still exists.
    Stage stage;

    // The usual bundle: <root>/p/q/r/morvane-launcher and <root>/p/q/Helpers.
    fs::path launcher() { return stage.launcher(stage.root / "p/q/r/morvane-launcher"); }
    // The host belongs beside the launcher's directory, not in it: from p/q/r/morvane-launcher the
    // directory is p/q/r, its parent p/q, and the host's place p/q/Helpers.
    fs::path helpers() { return stage.root / "p/q/Helpers"; }
    fs::path hostBin() { return helpers() / "morvane-host"; }

    // Stages both programs and returns a launch with the other fields at their defaults. With argv
    // unset the launcher gets its path alone, so the host's one argument is "request-permissions".
    // Callers change the returned fields before the start.
    Launch bundle(const std::string& script) {
        stage.probe(helpers(), script);
        Launch launch;
        launch.path = launcher();
        return launch;
    }

    // Reads the file anew at each call, so after a second run it gives that run's report. It
    // returns a value, which rules out a fatal assertion here: a missing report is recorded as a
    // failure and an empty Report returned, and the caller's comparisons go on.
    Report report() {
        auto r = readReport(helpers());
        if (!r) {
            ADD_FAILURE() << "the probe host wrote no report";
            return {};
        }
        return *r;
    }
};

// As many symbolic links as the kernel follows in one path walk, which is how
// many the launcher follows in resolving its own path.
#if defined(__linux__)
constexpr int mostLinksFollowed = 40;
#else
constexpr int mostLinksFollowed = 32; // MAXSYMLINKS
#endif

#if defined(__linux__)
// The launch's path as the process that starts it sees it.
fs::path givenPath(const Launch& launch) {
    // A relative launch path needs launch.cwd to be set. With an empty cwd the join would leave
    // the path relative, and the test process would look it up in its own working directory
    // instead of the child's.
    return launch.path[0] == '/' ? fs::path(launch.path) : launch.cwd / launch.path;
}
#endif

// Every place where a wrong resolution of these layouts could look for the
// host.
const std::vector<std::string> decoyHelpers = {"Helpers",
                                               "p/Helpers",
                                               "p/q/Helpers",
                                               "p/q/r/Helpers",
                                               "z/Helpers",
                                               "z/w/Helpers",
                                               "h/Helpers",
                                               "s/Helpers",
                                               "bin/Helpers",
                                               "Ab/Helpers",
                                               "Caf\x65\xcc\x81/Helpers"};

// Layout helpers, under `base`.
void symlinkAt(const std::string& target, const fs::path& at) {
    // The target is stored as text and not checked, so a link may be made before the thing it
    // names. The cases below use this to build chains from the front.
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// bin/l0 -> l1 -> ... -> the launcher in p/q/r: `links` links in all.
Launch linkChain(Stage& stage, const fs::path& base, int links) {
    // With links = 3 the loop makes l0 -> l1 and l1 -> l2, and the line after it l2 -> the
    // launcher. With links = 1 the loop does nothing and l0 is the link to the launcher. There
    // must be at least one link, because the last one is numbered links - 1.
    stage.launcher(base / "p/q/r/morvane-launcher");
    for (int i = 0; i + 1 < links; ++i)
        symlinkAt("l" + std::to_string(i + 1), base / ("bin/l" + std::to_string(i)));
    symlinkAt("../p/q/r/morvane-launcher", base / ("bin/l" + std::to_string(links - 1)));
    return launchAt(base / "bin/l0");
}

// ---------------------------------------------------------------------------
// Host location

TEST_F(LauncherTest, FindsTheHostBesideTheResolvedDirectoryInEveryLayout) {
    struct Case {
        std::string name;
        // Builds the layout under `base`; returns {exec path, cwd, argv0}.
        std::function<Launch(const fs::path& base)> stage;
        fs::path expectedHelpers; // relative to base
    };
    // Builds the usual layout and returns the launcher's path. Cases that start it by some other
    // name call this for its effect and drop the result.
    auto plain = [this](const fs::path& base) {
        return stage.launcher(base / "p/q/r/morvane-launcher");
    };
    // The functions run later, in the loop below, and hold "plain" and the fixture by reference,
    // so the list must not outlive this test. A case's expected directory is worked out by hand
    // from the physical place of the launcher, which is what the host's location depends on.
    const std::vector<Case> cases = {
        {"absolute path", [&](const fs::path& b) { return launchAt(plain(b)); }, "p/q/Helpers"},
        {"another program name in argv[0]",
         [&](const fs::path& b) {
             // No file of this name exists. The host is still found in p/q/Helpers, so the
             // launcher's place cannot have come from argv[0].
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
             // A relative target counts from the directory that holds the link: bin/../p/q/r.
             // Taken from the working directory, which is the stage's root here, it would lead
             // outside the case.
             fs::create_symlink("../p/q/r/morvane-launcher", b / "bin/launch");
             return launchAt(b / "bin/launch");
         },
         "p/q/Helpers"},
        {"directory reached through a symbolic link",
         [&](const fs::path& b) {
             // The launcher lies in z/w and is started as p/q/r/morvane-launcher. The parent of
             // the physical directory is z. Going up from the path as written would give p/q,
             // where a decoy host waits.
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
             // A hard link has no target to follow, so the name used for the start decides: from
             // h/k the host is in h/Helpers, although the same file also lies in p/q/r.
             fs::create_hard_link(plain(b), b / "h/k/morvane-launcher");
             return launchAt(b / "h/k/morvane-launcher");
         },
         "h/Helpers"},
        {"any file name, blanks and other bytes in the path",
         [&](const fs::path& b) {
             // Covers a blank, a non-ASCII character, both quotes and a control byte in the
             // directory, and a launcher file with a different name. The host's path has to come
             // out with the same bytes.
             return launchAt(stage.launcher(b / "a b\xc3\xa9'\"\x01/r/Some App"));
         },
         "a b\xc3\xa9'\"\x01/Helpers"},
        {"relative link target with '.' and '..' inside",
         [&](const fs::path& b) {
             plain(b);
             // From bin this walks up to the base, down to p/q/r, up to p/q and down to r again,
             // so the result is p/q/r/morvane-launcher.
             symlinkAt("./../p/./q/r/../r/morvane-launcher", b / "bin/launch");
             return launchAt(b / "bin/launch");
         },
         "p/q/Helpers"},
        {"absolute link target climbing above the root",
         [&](const fs::path& b) {
             plain(b);
             // The parent of the root is the root itself, so the two leading ".." change nothing
             // and the rest is the launcher's absolute path.
             symlinkAt("/../.." + b.string() + "/p/q/r/morvane-launcher", b / "bin/launch");
             return launchAt(b / "bin/launch");
         },
         "p/q/Helpers"},
        {"a link to an absolute link to a relative link",
         [&](const fs::path& b) {
             plain(b);
             // The walk goes bin/a, bin/b, then by an absolute path to c in the base, then to
             // p/q/r. The last target counts from the base, where c lies, and not from bin, where
             // the walk began. A resolver must change its starting directory with each link.
             symlinkAt("b", b / "bin/a");
             symlinkAt((b / "c").string(), b / "bin/b");
             symlinkAt("p/q/r/morvane-launcher", b / "c");
             return launchAt(b / "bin/a");
         },
         "p/q/Helpers"},
        {"last directory a relative link to a link to a directory",
         [&](const fs::path& b) {
             // Two links stand in place of the last directory: p/q/r leads to z/w, and z/w to its
             // sibling v. The launcher is thus in z/v and its host in z/Helpers. Stopping after
             // the first link gives the same parent, but stopping before it gives p/q.
             stage.launcher(b / "z/v/morvane-launcher");
             symlinkAt("v", b / "z/w");
             symlinkAt("../../z/w", b / "p/q/r");
             return launchAt(b / "p/q/r/morvane-launcher");
         },
         "z/Helpers"},
        {"a link to a directory whose target ends in '/./'",
         [&](const fs::path& b) {
             plain(b);
             // The doubled slash and the trailing "/./" must vanish before the launcher's name is
             // added and the parent taken. Otherwise "." could be counted as the last directory,
             // and the host looked for in p/q/r/Helpers.
             symlinkAt("../p//q/r/./", b / "bin/d");
             return launchAt(b / "bin/d/morvane-launcher");
         },
         "p/q/Helpers"},
        {"'..' after a link is the physical parent",
         [&](const fs::path& b) {
             // s/link leads to z/w/v, whose parent is z/w, so the path continues to z/w/r.
             // Removing "link/.." as text would give s/r instead, a directory that exists but
             // holds no launcher, with a decoy host in s/Helpers.
             stage.launcher(b / "z/w/r/morvane-launcher");
             fs::create_directories(b / "z/w/v");
             fs::create_directories(b / "s/r");
             symlinkAt("../z/w/v", b / "s/link");
             return launchAt(b / "s/link/../r/morvane-launcher");
         },
         "z/w/Helpers"},
        {"'..' after a link, started by a relative path",
         [&](const fs::path& b) {
             stage.launcher(b / "z/w/r/morvane-launcher");
             fs::create_directories(b / "z/w/v");
             fs::create_directories(b / "s/r");
             symlinkAt("../z/w/v", b / "s/link");
             // The same layout as the case before, but the launcher has to join the path to its
             // working directory first. That join must not simplify "link/.." either.
             return launchAt("./link/../r/morvane-launcher", b / "s");
         },
         "z/w/Helpers"},
        {"'..' after a link whose target ends in another link",
         [&](const fs::path& b) {
             // Taken as text inside the first link's target, the '..'
             // would lead to z/w/r, where a decoy launcher lies.
             stage.launcher(b / "y/r/morvane-launcher");
             stage.launcher(b / "z/w/r/morvane-launcher");
             fs::create_directories(b / "y/u");
             // From z/w the target leads to y/u. The full walk is s/link, z/w/v, y/u, then ".." to
             // y, then y/r, so the host is in y/Helpers.
             symlinkAt("../../y/u", b / "z/w/v");
             symlinkAt("../z/w/v", b / "s/link");
             return launchAt(b / "s/link/../r/morvane-launcher");
         },
         "y/Helpers"},
        {"'.' components and repeated slashes",
         [&](const fs::path& b) {
             plain(b);
             return launchAt(b.string() + "//p/./q///r/.//morvane-launcher");
         },
         "p/q/Helpers"},
        {"names kept in case and form, a decomposed accent included",
         [&](const fs::path& b) {
             // The accent is written as the letter e followed by a combining mark. Expected and
             // reported paths are compared byte for byte, so a launcher that composed the two into
             // one character, or changed the case of "Ab", would fail.
             stage.launcher(b / "Caf\x65\xcc\x81/Ab/morvane-launcher");
             symlinkAt("../Caf\x65\xcc\x81/Ab/morvane-launcher", b / "bin/LaUnCh");
             return launchAt(b / "bin/LaUnCh");
         },
         "Caf\x65\xcc\x81/Helpers"},
        {"as many links in a chain as the kernel follows",
         [&](const fs::path& b) { return linkChain(stage, b, mostLinksFollowed); }, "p/q/Helpers"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a directory of its own, case1, case2 and so on, so reports and decoys of
        // earlier cases are outside the tree that is searched for stray hosts.
        fs::path base = stage.root / ("case" + std::to_string(++n));
        // The layout must be built before the decoys are staged. A decoy in p/q/r/Helpers creates
        // p/q/r as a directory where missing, and the cases that make p/q/r a symbolic link could
        // then not create it.
        Launch launch = c.stage(base);
        ASSERT_NO_FATAL_FAILURE(
            expectOnlyTheHostInToRun(stage, base, launch, c.expectedHelpers, decoyHelpers));
#if defined(__linux__)
        // Linux's realpath(3) is the reference there.
        char* resolved = realpath(givenPath(launch).c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        // Checks the table itself, apart from the launcher: the two parent_path() calls take
        // .../p/q/r/morvane-launcher to .../p/q, and the Helpers directory there must be the one
        // the case expects.
        EXPECT_EQ(fs::path(resolved).parent_path().parent_path() / "Helpers",
                  base / c.expectedHelpers);
        // realpath allocates its result when given no buffer, and the caller has to free it.
        free(resolved);
#endif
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
        // The second character tells the two places apart: "/morvane-launcher" is staged in "root"
        // and "/r/morvane-launcher" in "root-r". The second round thus cannot find the first
        // round's report.
        fs::path base = stage.root / (std::string("root") + (where[1] == 'r' ? "-r" : ""));
        // The leading slash has to go: joining an absolute path to base would drop base and name a
        // file in the real root.
        stage.launcher(base / fs::path(where).relative_path());
        stage.probe(base / "Helpers");
        // The directories bound below need existing mount points in the new root.
        for (const char* dir : {"usr", "proc", "dev", "tmp"})
            fs::create_directories(base / dir);
        // Dynamically linked programs name their loader by a fixed path such as one under /lib64.
        // The new root has these names as links into the /usr that is bound into it below.
        for (const char* link : {"lib", "lib64", "bin", "sbin"})
            if (fs::exists(fs::path("/") / link))
                fs::create_symlink(fs::path("usr") / link, base / link);
        std::string root = base.string();
        // Both paths are meant for the child after its chroot. The test process itself sees the
        // same launcher below base.
        Launch launch = launchAt(where, "/");
        launch.beforeExec = [root] {
            // The new namespace starts with copies of the mounts that may still pass changes on to
            // the system's own. They are made private first, so that the bind mounts below stay in
            // the child and end with it.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return false;
            for (const char* dir : {"/usr", "/proc", "/dev"})
                if (mount(dir, (root + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    return false;
            // chroot leaves the working directory where it was, outside the new root, so the
            // change to "/" has to follow it.
            return chroot(root.c_str()) == 0 && chdir("/") == 0;
        };
        Result result = stage.run(launch);
        if (result.status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(result.status, 0) << result.err;
        // The host wrote its report to /Helpers as it saw it, which is base/Helpers from outside.
        auto r = readReport(base / "Helpers");
        ASSERT_TRUE(r);
        // One expected path serves both rounds: the parent of /r is the root, and the parent of
        // the root is the root again.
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
        // Prepares, or leaves out, the host in the directory it is given. The loop below puts the
        // launcher beside that directory.
        std::function<void(const fs::path& helpers)> stage;
        std::string message; // "H" stands for the host's path
    };
    // The messages fall into two groups. A host whose stat fails is "not found", with the reason
    // stat gave. One that stat can see but that cannot be executed is "start failed: fork/exec". A
    // directory or a file without execute permission is therefore in the second group.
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
             // Some ways of starting a program, execvp among them, hand such a file to a shell
             // when the kernel refuses it. A shell would create shell-ran in the working directory
             // and exit with 0, and the checks below look for both.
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
        // Replaces the letter after each blank found, so both places in "launcher: H not found:
        // stat H: ..." get the host's path. The loop ends because the inserted path starts with a
        // slash and its "Helpers" follows a slash too, not a blank.
        for (size_t at; (at = expected.find(" H")) != std::string::npos;)
            expected.replace(at + 1, 1, host.string());
        // The working directory is base, where a shell would leave its file. The zeroth argument
        // "x" shows that the "launcher: " at the start of the messages is fixed text.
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
    // The user nobody must be able to pass through the stage's root. Otherwise the launch would
    // fail there and not at the directory closed for the test.
    fs::permissions(stage.root, fs::perms(0755));
    // The host's directory may not be searched.
    {
        fs::path base = stage.root / "closed-helpers";
        Launch launch = launchAt(stage.launcher(base / "r/morvane-launcher"));
        stage.probe(base / "Helpers");
        // Closed after the probe is staged, and without touching the launcher's own directory r.
        // The launcher can thus start and resolve itself, and first meets the closed directory
        // when it calls stat on the host. That counts as "not found", with "permission denied" as
        // the reason.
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
        // The lookup of ./morvane-launcher begins in a/b and does not search a, so the exec
        // succeeds for nobody. The absolute path that the launcher then resolves leads through a
        // and fails.
        Launch launch = launchAt("./morvane-launcher", base / "a/b");
        launch.beforeExec = becomeNobody;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 1);
        // The path in the message is the working directory joined with the name, without the "./"
        // of the start.
        EXPECT_EQ(result.err, "launcher: cannot find self: realpath " + path.string() +
                                  ": permission denied\n");
        EXPECT_FALSE(readReport(base / "a/Helpers"));
    }
}

TEST_F(LauncherTest, PassesTheHostsExitStatusOnSilently) {
    // A host ended by a signal gives 255 whatever the signal was, so from outside it looks the
    // same as a host that exits with 255 itself.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"die 9", 255}, {"die 15", 255}};
    // One copy of the launcher serves all rounds. The loop replaces the probe and its script, and
    // with them what the host does.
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
    // The rule behind the table: without arguments after the zeroth the host gets
    // "request-permissions", and otherwise it gets exactly the arguments given. A single empty
    // argument counts as given, so it switches the default off. An empty vector, without even a
    // zeroth entry, is treated like no arguments.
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
        // The host's zeroth entry is its own resolved path. The "launcher" given as the launcher's
        // zeroth entry does not reach it.
        Args expected = {hostBin().string()};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(report().args, expected);
    }
}

TEST_F(LauncherTest, PassesTheEnvironmentFilteredInItsOrder) {
    using Env = std::vector<std::string>;
    // The rules behind the table: empty entries are dropped; an entry without "=" is kept, even
    // when repeated; of entries with the same name the first is kept, the name ending at the first
    // "=". So "K==" has the name K and falls to the earlier "K=...", while the bare "K" stays. An
    // empty name is a name too: "=v" is kept and "=w" dropped. PWD passes unchanged although it is
    // not the working directory.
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
            // The event reader is set up before the start, so that it is in place when the host
            // writes its first line.
            Events events(helpers());
            std::string n = std::to_string(s);
            // The exit code depends on the signal, 42 for SIGINT (2) and 55 for SIGTERM (15). It
            // differs from the 255 of a killed host and from the 1000 + signal of a killed
            // launcher.
            Running running = stage.start(bundle("catch " + n + "\nready\nawait " + n + "\nexit " +
                                                 std::to_string(40 + s) + "\n"));
            // The signal has to wait for this line. The host prints it after its "catch", and a
            // signal relayed earlier would meet the default action and end the host.
            ASSERT_NE(events.ready(), 0);
            // Sent to the launcher's process alone and not to its group, so the event that follows
            // can only come from the relay.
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
            // A launcher that died of the signal itself would show as 1000 + s, for example 1015
            // for SIGTERM.
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(LauncherTest, RelaysDistinctSignalsSentBackToBackWithoutLosingOne) {
    // SIGTERM and SIGHUP are tried in both orders, because signals pending together are not
    // necessarily taken in the order they were sent.
    const std::vector<std::pair<int, int>> pairs = {
        {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}, {SIGINT, SIGQUIT}, {SIGQUIT, SIGTERM}};
    constexpr int rounds = 50;
    for (auto [first, second] : pairs) {
        std::string a = std::to_string(first), b = std::to_string(second);
        SCOPED_TRACE(a + " then " + b);
        Events events(helpers());
        // The host waits for all of the first signal's rounds and then for those of the second. It
        // must get the full 50 of each to reach its "exit 0", so the status at the end confirms
        // the count a second time.
        Running running = stage.start(bundle("catch " + a + "\ncatch " + b + "\nready\nawait " + a +
                                             " " + std::to_string(rounds) + "\nawait " + b + " " +
                                             std::to_string(rounds) + "\nexit 0\n"));
        ASSERT_NE(events.ready(), 0);
        for (int i = 0; i < rounds; ++i) {
            kill(running.pid, first);
            kill(running.pid, second);
            // The order of arrival is left open, but the number is not: the same signal twice
            // gives a different multiset from one of each, and a line that did not come leaves it
            // too small.
            std::multiset<std::string> got;
            for (int k = 0; k < 2; ++k)
                if (auto line = events.next())
                    got.insert(*line);
            // Both signals must have arrived before the next round sends them again. Without this
            // wait a repeat could merge with one still pending, which is allowed and would look
            // like a loss.
            ASSERT_EQ(got, (std::multiset<std::string>{"signal " + a, "signal " + b}))
                << "round " << i;
        }
        EXPECT_EQ(running.finish().status, 0);
    }
}

TEST_F(LauncherTest, SurvivesAStormOfSignalsAndStillRelaysTheNextOne) {
    Events events(helpers());
    // The host counts SIGTERM (15) and SIGHUP (1), waits for both, reports the counts, waits for
    // SIGQUIT (3), and reports the counts again. The first report tells the test when the last
    // signal may go, the second includes what came after it.
    Running running = stage.start(bundle("count 15\ncount 1\ncatch 3\nready\nawait 15\nawait 1\n"
                                         "counts\nawait 3\ncounts\nexit 0\n"));
    ASSERT_NE(events.ready(), 0);
    constexpr int storm = 5000;
    for (int i = 0; i < storm; ++i)
        kill(running.pid, i % 2 == 0 ? SIGTERM : SIGHUP);
    std::map<std::string, int> counts;
    // A line "count 15 7" sets the entry "15" to 7. A later line for the same signal overwrites
    // it, so the map ends with the last totals reported.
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
        // The blank at the end of the expected text matters: without it "count 1" would also match
        // the line for signal 15.
        auto line = events.next();
        ASSERT_TRUE(line && line->starts_with(expected))
            << "the host did not count the storm, got: " << line.value_or("(nothing)");
        readCounts(*line);
    }
    kill(running.pid, SIGQUIT);
    EXPECT_EQ(events.next(), "signal 3");
    // Reads the second pair of counts. The loop ends when the host is gone or has been silent for
    // five seconds.
    while (auto line = events.next(5s))
        readCounts(*line);
    // Repeats of one signal may merge; each kind arrives, and no more often
    // than it was sent.
    EXPECT_GE(counts["15"], 1);
    EXPECT_GE(counts["1"], 1);
    // The storm alternates between the two signals, so 5000 sent are 2500 of each. More than that
    // at the host would mean that the launcher relayed one twice.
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
        // The launcher starts with the signal ignored as well and must still take it in order to
        // relay it, while the host has to inherit it as ignored.
        launch.ignored = {s};
        Running running = stage.start(launch);
        ASSERT_NE(events.ready(), 0);
        // The report shows the disposition the host inherited, before its script's "catch"
        // replaced it. The comparison is with the whole set, so no other signal may be ignored.
        EXPECT_EQ(report().sigign, bit(s));
        kill(running.pid, s);
        Result result = running.finish();
        EXPECT_EQ(result.status, 9);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(LauncherTest, KeepsWaitingWhileTheHostIsStoppedAndContinued) {
    Events events(helpers());
    // The host stops itself after "ready", so the launcher has to sit through a child that changed
    // state without ending.
    Running running = stage.start(bundle("catch 15\nready\nstop\nawait 15\nexit 6\n"));
    pid_t host = events.ready();
    ASSERT_NE(host, 0);
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    // The "ready" line comes before the stop, so the host may still be running when it is read.
    // The measurement below makes sense only once the state is T.
    while (processState(host) != 'T' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(processState(host), 'T');
    // Asleep meanwhile: a wait that reported the stop over and over would
    // use all of the second.
    double before = testproc::cpuSeconds(running.pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(testproc::cpuSeconds(running.pid) - before, 0.2)
        << "the launcher spins while the host is stopped";
    EXPECT_FALSE(running.exited(200ms)) << "a stopped host ended the wait";
    // Sent to the host directly. The relay is tested separately, with the SIGTERM below.
    kill(host, SIGCONT);
    ASSERT_EQ(events.next(), "continued");
    // The stop and the continuation left the launcher as it was: still
    // relaying, and the host's status still comes through.
    kill(running.pid, SIGTERM);
    ASSERT_EQ(events.next(), "signal 15") << "not relayed after the host was continued";
    Result result = running.finish();
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "");
}

TEST_F(LauncherTest, EndsWith255WhenTheHostIsKilled) {
    Events events(helpers());
    Running running = stage.start(bundle("ready\npause\n"));
    pid_t host = events.ready();
    ASSERT_NE(host, 0);
    // SIGKILL cannot be caught or relayed, so it goes to the host itself. The launcher learns of
    // it through its wait alone.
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
    // Six signals stay ignored in the host when the caller ignored them: SIGHUP, SIGINT, SIGTSTP,
    // SIGCONT, SIGTTIN and SIGTTOU. The others in the second case go back to their default,
    // SIGQUIT and SIGTERM included, although these two are relayed like SIGHUP and SIGINT. The
    // first case makes sure that the launcher adds none of its own.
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
    // The last set holds the four relayed signals and SIGCHLD. The launcher must work with them
    // blocked from the start, and whatever mask it sets for its own use must not reach the host.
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
    // O_NONBLOCK belongs to the open file and not to the descriptor number, so the host sees it
    // only if it got this same pipe end and its flags were left alone.
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    fs::path outPath = stage.root / "appended";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Moves the file position to 5. The host reports the same position if it shares the open file.
    // A launcher that opened the path again would hand on a position of 0.
    ASSERT_EQ(write(out, "12345", 5), 5);
    int extra = open("/dev/zero", O_RDONLY); // inherited without close-on-exec
    Launch launch = bundle("exit 0\n");
    launch.stdinFd = in[0];
    launch.stdoutFd = out;
    launch.inheritFd = extra;
    launch.cwd = helpers();
    // Started with start() and not run(), because the checks below need the launcher's pid and the
    // path of its standard error file.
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
    // The extra descriptor passes through, since the caller left it open across exec. The list is
    // compared whole, so a descriptor that the launcher opened for itself and let slip would show
    // here.
    EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2, extra}));
    EXPECT_EQ(r.cwd, helpers().string());
    // The host is a direct child of the launcher and stays in its process group, which the
    // launcher leads, and in the session of the test run.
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
    // The default standard input is /dev/null itself, which would look like a replaced descriptor.
    // With a pipe there, the device number tells whether 0 was replaced.
    launch.stdinFd = in[0];
    for (const auto& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 2}, {0, 1, 2}}) {
        launch.closed = closed;
        Result result = stage.run(launch);
        EXPECT_EQ(result.status, 0);
        Report r = report();
        // The replacements must land on the closed numbers themselves, and no helper descriptor
        // may be left above 2.
        EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
        for (int fd = 0; fd <= 2; ++fd) {
            bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            // dev_t is signed on macOS; the report holds it as read back.
            EXPECT_EQ(r.std[fd].rdev == static_cast<uint64_t>(devNull.st_rdev), wasClosed)
                << "descriptor " << fd;
            if (wasClosed) {
                // One mode serves input and output alike, so the same is expected whichever of the
                // three was closed.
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
        // With O_CLOEXEC the descriptor is gone once the launcher runs, and without it the
        // launcher still holds it. Both must end in the same failure.
        int fd = open(path.c_str(), O_RDONLY | (keepOpen ? 0 : O_CLOEXEC));
        ASSERT_GE(fd, 3);
        // The open descriptor keeps the file's contents, so it can still be executed, but no path
        // leads to it any more.
        fs::remove(path);
        Launch launch = launchAt("/dev/fd/" + std::to_string(fd));
        // Keeps the harness from closing the descriptor in the child before fexecve needs it.
        launch.inheritFd = fd;
        launch.beforeExec = [fd] {
            // fexecve does not return when it succeeds, so the harness's own execve is not
            // reached. If it fails, the false below ends the child with 77, and the check for
            // status 1 reports it.
            fexecve(fd, std::array<char*, 2>{const_cast<char*>("launcher"), nullptr}.data(),
                    std::array<char*, 1>{nullptr}.data());
            return false;
        };
        Result result = stage.run(launch);
        close(fd);
        EXPECT_EQ(result.status, 1);
        // For a program started from a descriptor the kernel records the name /dev/fd/<n> as its
        // path, and that name leads to no existing file in either round.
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
        // Detaching lets the launcher run on, and its first look at its own path comes after the
        // file was removed.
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
        // A second name for the launcher in the directory that will vanish. The relative start
        // needs it there, and the copy in p/q/r keeps its path for the absolute start.
        fs::create_hard_link(path, gone / "morvane-launcher");
        Launch launch = launchAt(relative ? "./morvane-launcher" : path.string(), gone);
        launch.traced = true;
        Running running = stage.start(launch);
        ASSERT_TRUE(stoppedAtExec(running.pid));
        // Removes the launcher's working directory while it is held. From then on getcwd fails in
        // that process, in both rounds alike.
        fs::remove_all(gone);
        ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
        Result result = running.finish();
        if (relative) {
            // A relative path has to be joined to the working directory before it can be resolved,
            // so the failure is getcwd's and not realpath's. In the other round the path is
            // absolute, and the launcher and its host run to the end in the removed directory.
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
    // An empty file system over /dev hides /dev/null in the child's own namespace. The mounts are
    // made private first so that the system's /dev is not covered too.
    launch.beforeExec = [] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
    };
    Result result = stage.run(launch);
    if (result.status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    // The bundle is complete and a host is in place, so the one thing missing is the replacement
    // for descriptor 0. The launcher must stop there and not start a host with a standard
    // descriptor closed.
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
    // completes: the host just started, the relay thread running but not yet
    // told the host's process id. The SIGTERM sent then must neither end the
    // launcher nor be lost, nor be sent anywhere before that id is known.
    Events events(helpers());
    Launch launch = bundle("catch 15\nready\nawait 15\nexit 21\n");
    launch.traced = true;
    Running running = stage.start(launch);
    // The two waits go in this order: the second lets the launcher run on from the stop that the
    // first one waits for.
    ASSERT_TRUE(stoppedAtExec(running.pid));
    ASSERT_TRUE(stoppedRightAfterTheHostsStart(running.pid));
    kill(running.pid, SIGTERM);
    // The host runs on its own meanwhile; once it handles SIGTERM, let the
    // launcher go on.
    EXPECT_NE(events.ready(), 0);
    // The host is ready and could handle the signal, so a line within these 200 ms would mean that
    // it came by some way other than the held launcher.
    EXPECT_EQ(events.next(200ms), std::nullopt) << "relayed while the launcher was held";
    ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
    EXPECT_EQ(events.next(), "signal 15");
    Result result = running.finish();
    EXPECT_EQ(result.status, 21);
    EXPECT_EQ(result.err, "");
#endif
}

#if defined(__linux__)
// The signals a process catches, from the kernel's record (bit n-1 for
// signal n).
uint64_t caughtSignals(pid_t pid) {
    // Looks for the line "SigCgt:" followed by a hexadecimal mask. The label is seven characters
    // long, and stoull skips the blank space after it. A process that is gone, or a missing line,
    // gives 0, the same as a process that catches nothing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}
#endif

TEST_F(LauncherTest, CatchesTheRelayedSignalsThatTheHostResetsBeforeItStarts) {
#if !defined(__linux__)
    GTEST_SKIP() << "holds the launcher right after posix_spawn's vfork with Linux's ptrace";
#else
    // A kernel that discards a blocked signal whose disposition is "ignore"
    // (macOS) loses one that is sent while the host starts, unless the
    // launcher catches it by then. Only SIGHUP and SIGINT ignored at start,
    // which the host must inherit ignored, are caught after the start.
    const uint64_t relayed = bits({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    struct Case {
        std::vector<int> ignored;
        uint64_t caughtAtTheStart;
        uint64_t ignoredInTheHost;
    };
    // An exec turns caught signals back to their default and leaves ignored ones ignored. SIGTERM
    // and SIGQUIT can thus be caught early even if ignored at start, because the host is to get
    // them at the default. SIGHUP and SIGINT ignored at start cannot: caught, they would reach the
    // host reset.
    const std::vector<Case> cases = {
        {{}, relayed, 0},
        {{SIGHUP, SIGINT, SIGTERM, SIGQUIT}, bits({SIGTERM, SIGQUIT}), bits({SIGHUP, SIGINT})},
        {{SIGTERM}, relayed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ignored));
        Launch launch = bundle("exit 0\n");
        launch.ignored = c.ignored;
        launch.traced = true;
        Running running = stage.start(launch);
        ASSERT_TRUE(stoppedAtExec(running.pid));
        ASSERT_TRUE(stoppedRightAfterTheHostsStart(running.pid));
        // The mask leaves out other signals that the process may catch, such as those of a
        // sanitizer or the C library.
        EXPECT_EQ(caughtSignals(running.pid) & relayed, c.caughtAtTheStart);
        ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
        Result result = running.finish();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(report().sigign & relayed, c.ignoredInTheHost);
    }
#endif
}

TEST_F(LauncherTest, RelaysATerminationSignalPendingAtItsStart) {
    // Blocked by the starter and pending across the exec: held, then relayed;
    // the host inherits the mask and takes it as pending.
    Events events(helpers());
    Launch launch = bundle("awaitpending 15\nexit 22\n");
    // The mask and the pending signals of a process survive an exec, so the launcher begins with a
    // SIGTERM that was sent before its first instruction.
    launch.pending = {SIGTERM};
    Running running = stage.start(launch);
    EXPECT_EQ(events.next(), "signal 15");
    EXPECT_EQ(running.finish().status, 22);
}

TEST_F(LauncherTest, PassesTheStatusOnWhenStartedWithSigchldIgnored) {
    Launch launch = bundle("exit 3\n");
    // While SIGCHLD is ignored the kernel discards the status of children that end, and a wait
    // finds no child. The launcher has to undo this before it starts the host, or the 3 would be
    // lost.
    launch.ignored = {SIGCHLD};
    Result result = stage.run(launch);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "");
}

} // namespace

// ---------------------------------------------------------------------------
// Resolving its own path, failure lines nobody reads, the relay thread before
// the start, large environments, and the processor time of a waiting launcher

namespace {

// Run in the child before the exec: standard error becomes a pipe whose
// reader has gone.
bool standardErrorWithoutReader() {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    // With the one read end closed, a write to the pipe raises SIGPIPE, or fails with EPIPE where
    // that signal is ignored.
    close(fds[0]);
    bool moved = dup2(fds[1], 2) == 2;
    // Descriptor 2 now holds the write end. The first number is closed so that the launcher does
    // not inherit it as an extra descriptor.
    close(fds[1]);
    return moved;
}

#if defined(__linux__)
// Run in the child before the exec: becomes nobody, with a process limit so
// low that the launcher can create no thread (Linux counts threads against
// it). Lowered only after the change of user, which would otherwise mark the
// process as over the limit and make the exec itself fail.
bool nobodyWithoutRoomForAThread() {
    struct rlimit one = {1, 1};
    // The launcher process itself already uses up the limit of one, so a second thread is refused.
    // Both the soft and the hard limit are set. Root is exempt from this limit, which is why the
    // user has to change.
    return becomeNobody() && setrlimit(RLIMIT_NPROC, &one) == 0;
}

#endif

TEST_F(LauncherTest, ReportsAFailureToResolveItsOwnPathAsRealpathDoes) {
#if !defined(__linux__)
    GTEST_SKIP() << "changes the layout under a launcher held at its exec by Linux's ptrace";
#else
    // The kernel has just resolved the same path to start the launcher, so
    // each layout breaks only while the launcher is held at its exec.
    struct Case {
        std::string name;
        std::function<Launch(const fs::path& base)> layout;
        // Changes the layout between the exec and the launcher's first instruction. The start thus
        // succeeds with a sound path, and the launcher finds a broken one.
        std::function<void(const fs::path& base)> atExec;
        int error;               // realpath's errno
        std::string description; // the text in the failure line
    };
    const std::vector<Case> cases = {
        {"one link more than the kernel follows",
         [this](const fs::path& b) { return linkChain(stage, b, mostLinksFollowed); },
         [](const fs::path& b) {
             // With 40 links followed, the chain is l0 to l39. The link l39 is replaced by one to
             // a new l40, which leads to the launcher: 41 links, one too many. The old link has to
             // be removed first, since creating a link over an existing name fails.
             std::string last = "bin/l" + std::to_string(mostLinksFollowed - 1);
             fs::remove(b / last);
             symlinkAt("l" + std::to_string(mostLinksFollowed), b / last);
             symlinkAt("../p/q/r/morvane-launcher",
                       b / ("bin/l" + std::to_string(mostLinksFollowed)));
         },
         ELOOP, "too many levels of symbolic links"},
        {"a loop",
         [this](const fs::path& b) {
             return launchAt(stage.launcher(b / "p/q/r/morvane-launcher"));
         },
         [](const fs::path& b) {
             // The link r names itself, so the walk from p/q never gets past it, although the
             // launcher still lies in r.real.
             fs::rename(b / "p/q/r", b / "p/q/r.real");
             symlinkAt("r", b / "p/q/r");
         },
         ELOOP, "too many levels of symbolic links"},
        {"a component that is a file, followed by '..'",
         [this](const fs::path& b) {
             stage.launcher(b / "p/q/r2/morvane-launcher");
             fs::create_directories(b / "p/q/r");
             return launchAt(b.string() + "/p/q/r/../r2/morvane-launcher");
         },
         [](const fs::path& b) {
             // The directory holds a decoy by now, so it is removed with its contents. With a file
             // in its place, "r/.." can no longer be walked. A launcher that dropped "r/.." as
             // text would still reach r2 and start a decoy.
             fs::remove_all(b / "p/q/r");
             writeFile(b / "p/q/r", "x");
         },
         ENOTDIR, "not a directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path base = stage.root / ("case" + std::to_string(++n));
        Launch launch = c.layout(base);
        // Staged after the layout, because the decoys would otherwise create directories where the
        // layout makes its own entries, and before the start, so that a wrong resolution finds a
        // host to run.
        for (const auto& decoy : decoyHelpers)
            stage.probe(base / decoy);
        launch.traced = true;
        Running running = stage.start(launch);
        ASSERT_TRUE(stoppedAtExec(running.pid));
        c.atExec(base);
        ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
        Result result = running.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "launcher: cannot find self: realpath " + launch.path + ": " +
                                  c.description + "\n");
        for (const auto& entry : fs::recursive_directory_iterator(base))
            EXPECT_NE(entry.path().filename(), "probe-report") << "a host ran in " << entry.path();
        // realpath sets errno when it fails and is not bound to clear it otherwise. After the
        // reset, the value compared below is from this call.
        errno = 0;
        EXPECT_EQ(realpath(launch.path.c_str(), nullptr), nullptr);
        EXPECT_EQ(errno, c.error);
    }
#endif
}

TEST_F(LauncherTest, EndsWithStatus1NotBySigpipeWhenNobodyReadsItsFailureLine) {
    struct Case {
        std::string name;
        std::function<Launch(const fs::path& base)> layout;
        std::function<bool()> beforeExec;                 // also run in the child
        std::function<void(const fs::path& base)> atExec; // as above
    };
    // The cases cover four places at which the launcher gives up: looking for the host, executing
    // it, finding itself, and creating its thread. Each writes a line, and none may end the
    // launcher through that write.
    const std::vector<Case> cases = {
        {"not found",
         [this](const fs::path& b) { return launchAt(stage.launcher(b / "r/morvane-launcher")); },
         {},
         {}},
        {"start failed: fork/exec",
         [this](const fs::path& b) {
             // A directory with the host's name passes the stat and fails at the exec.
             fs::create_directories(b / "Helpers/morvane-host");
             return launchAt(stage.launcher(b / "r/morvane-launcher"));
         },
         {},
         {}},
#if defined(__linux__)
        {"cannot find self",
         [this](const fs::path& b) {
             // The host is in place, so the failure can only come from the launcher's own missing
             // file.
             stage.probe(b / "Helpers");
             return launchAt(stage.launcher(b / "r/morvane-launcher"));
         },
         {},
         [](const fs::path& b) { fs::remove(b / "r/morvane-launcher"); }},
        {"start failed: pthread_create",
         [this](const fs::path& b) {
             stage.probe(b / "Helpers");
             return launchAt(stage.launcher(b / "r/morvane-launcher"));
         },
         nobodyWithoutRoomForAThread,
         {}},
#endif
    };
    fs::permissions(stage.root, fs::perms(0755));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this one case and not the test: the others need no special rights.
        if (c.beforeExec && geteuid() != 0)
            continue; // becoming nobody needs root
        fs::path base = stage.root / ("case" + std::to_string(++n));
        Launch launch = c.layout(base);
        // The case's own step goes first, and standard error is replaced last, just before the
        // exec. Holding the case by reference is enough, because the list outlives the start.
        launch.beforeExec = [&c] {
            return (!c.beforeExec || c.beforeExec()) && standardErrorWithoutReader();
        };
        Result result;
        if (c.atExec) {
#if defined(__linux__)
            launch.traced = true;
            Running running = stage.start(launch);
            ASSERT_TRUE(stoppedAtExec(running.pid));
            c.atExec(base);
            ptrace(PTRACE_DETACH, running.pid, nullptr, nullptr);
            result = running.finish();
#endif
        } else {
            result = stage.run(launch);
        }
        // SIGPIPE at its default action would show as 1013. The text of the failure line cannot be
        // checked, as nobody can read it.
        EXPECT_EQ(result.status, 1) << (result.status == 1000 + SIGPIPE ? "ended by SIGPIPE" : "");
        EXPECT_FALSE(readReport(base / "Helpers"));
    }
}

#if defined(__linux__)
// Everything a pipe holds until its writer has gone; false when that did
// not come within five seconds: a launcher that waits for room writes as
// soon as there is some, and then ends.
bool readToEnd(int fd, std::string& got) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A read of 0 bytes means that no process holds the write end any more, so what was
        // gathered is complete.
        if (n == 0)
            return true;
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // EAGAIN means the pipe is empty but still has a writer. Any other error ends the attempt,
        // and so does the deadline, which is looked at only when there is nothing to read.
        if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p = {fd, POLLIN, 0};
        // Sleeps until there is data or the writer has gone, but at most 100 ms, so that the
        // deadline is checked again in time.
        poll(&p, 1, 100);
    }
}
#endif

TEST_F(LauncherTest, WaitsForRoomInAFullNonBlockingStandardErrorToWriteItsFailureLine) {
#if !defined(__linux__)
    GTEST_SKIP() << "tells from Linux's process state that the launcher waits for room";
#else
    // Standard error is a non-blocking pipe that is full when the launcher
    // writes its line (no host: "not found"), and is read only once the
    // launcher has met it full: it then sleeps, waiting for room, or has
    // already ended, having given the line up.
    int err[2];
    ASSERT_TRUE(makePipe(err));
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    fcntl(err[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    size_t filled = 0;
    // A non-blocking write of up to PIPE_BUF bytes, 4096 on Linux, is done whole or refused, so
    // the large blocks may stop with some room left. The single bytes then fill what remains, and
    // not even the start of the failure line fits.
    for (size_t chunk : {block.size(), size_t{1}})
        for (ssize_t n; (n = write(err[1], block.data(), chunk)) > 0;)
            filled += static_cast<size_t>(n);
    // The last write left this value. Any other would mean that the pipe failed and was not merely
    // full.
    ASSERT_EQ(errno, EAGAIN);
    Launch launch = launchAt(launcher());
    launch.inheritFd = err[1];
    // Runs after the harness has set up the child's standard error and puts the full pipe in its
    // place. The descriptor is named as inherited above so that it is still open at this point.
    launch.beforeExec = [fd = err[1]] { return dup2(fd, 2) == 2; };
    Running running = stage.start(launch);
    // The test's own write end has to go. As long as it is open the pipe has a writer, and
    // readToEnd would wait for an end that cannot come.
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    bool ended = false;
    char state = '?';
    // The end is asked for first, because exited() also reaps the launcher, and its state must not
    // be read after that.
    while (!(ended = running.exited(0ms)) && (state = processState(running.pid)) != 'S' &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // A launcher that spins on the full pipe never sleeps.
    EXPECT_TRUE(ended || state == 'S') << "neither asleep nor ended, state " << state;
    std::string got;
    bool whole = readToEnd(err[0], got);
    close(err[0]);
    ASSERT_TRUE(whole) << "standard error did not end";
    Result result = running.finish();
    EXPECT_EQ(result.status, 1);
    ASSERT_GE(got.size(), filled);
    std::string host = hostBin().string();
    // The first bytes are the filler, and the launcher's line follows them. A launcher that gave
    // up on the full pipe leaves nothing after the filler, one that wrote a part leaves a part,
    // and both fail here.
    EXPECT_EQ(got.substr(filled),
              "launcher: " + host + " not found: stat " + host + ": no such file or directory\n");
#endif
}

TEST_F(LauncherTest, StartsNothingWhenTheRelayThreadCannotBeCreated) {
#if !defined(__linux__)
    GTEST_SKIP() << "macOS's process limit does not count threads";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the launcher as nobody with a process limit";
    fs::permissions(stage.root, fs::perms(0755));
    Launch launch = bundle("exit 0\n");
    launch.beforeExec = nobodyWithoutRoomForAThread;
    // In a sanitized build the leak check at exit needs a thread of its own,
    // which this limit forbids.
    launch.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    Result result = stage.run(launch);
    EXPECT_EQ(result.status, 1);
    // The bundle is complete, so a launcher that started the host before its thread would leave a
    // report. The thread has to come first: once the host runs, a signal needs someone to relay
    // it.
    EXPECT_EQ(result.err, "launcher: start failed: pthread_create: resource temporarily "
                          "unavailable\n");
    EXPECT_FALSE(readReport(helpers())) << "the host ran";
#endif
}

TEST_F(LauncherTest, FiltersAnEnvironmentNearTheSystemsLimitKeepingTheFirstOfEachName) {
    // Three quarters of the system's limit (at most 2 MiB) in short entries:
    // tens of thousands of them. Most names are new, so that what is kept
    // grows with the list (a filter that compared each entry with every kept
    // one took minutes here); every tenth entry takes the name of one far
    // earlier; empty entries and entries without "=" in between.
    const long argMax = std::min(sysconf(_SC_ARG_MAX), 2L << 20);
    // sysconf returns -1 when the system names no limit, and the sizes below could not be worked
    // out from that.
    ASSERT_GT(argMax, 0);
    std::vector<std::string> env, expected;
    std::set<std::string> seen;
    // The fixed seed gives the same list on each run, so a failure can be repeated.
    std::mt19937 random(9);
    size_t bytes = 0;
    for (size_t i = 0; bytes < static_cast<size_t>(argMax) / 4 * 3; ++i) {
        std::string entry;
        // The tests are in order of precedence. Entry 1 is empty, entry 2 is "X2", entry 3 is
        // "V3=", and entry 10 is "V<n>=d" with n below 10. The name drawn may belong to a place
        // that held an empty or "X" entry and so be new after all. The set of names seen decides
        // this, not the pattern.
        if (i % 97 == 1)
            entry = "";
        else if (i % 89 == 2)
            entry = "X" + std::to_string(i % 7);
        else if (i % 10 == 0 && i > 0)
            entry = "V" + std::to_string(random() % i) + "=d";
        else
            entry = "V" + std::to_string(i) + "=";
        // An entry costs its text, the terminating zero and its pointer in the vector, which is
        // how Linux counts it against the limit.
        bytes += entry.size() + 1 + sizeof(char*);
        env.push_back(entry);
        size_t equals = entry.find('=');
        // The same rules as in the small table above, kept by a set. An entry without "=" passes
        // before the set is touched, so its text does not count as a name. The insert succeeds for
        // the first entry of a name and fails for later ones.
        if (!entry.empty() &&
            (equals == std::string::npos || seen.insert(entry.substr(0, equals)).second))
            expected.push_back(entry);
    }
    // Guards the test itself: with a small limit the list would be too short to show a slow
    // filter.
    ASSERT_GT(env.size(), 20000u);
    Launch launch = bundle("exit 0\n");
    launch.env = env;
    Result result = stage.run(launch);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> got = withoutLoaderVariables(report().env);
    EXPECT_EQ(got.size(), expected.size());
    // A plain comparison, so that a difference prints this one sentence and not two lists of tens
    // of thousands of entries.
    EXPECT_TRUE(got == expected) << "the host's environment differs in its entries or their order";
}

} // namespace
