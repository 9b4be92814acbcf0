// The launcher's own-path resolution on its own: layouts staged in a
// temporary directory, resolved by the launcher's code as the table expects
// and, on Linux, as the C library's realpath(3) resolves them: the reference
// the launcher follows. macOS's realpath puts the names stored on disk in
// place of those written, and its limits on a path's length are its own.
#include "harness.h"
#include "own_path.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A resolved path, or the error number of the failure.
struct Resolved {
    std::string path;
    int err = 0;

    bool operator==(const Resolved&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Resolved& r) {
    return r.err != 0 ? out << "error " << r.err << " (" << strerror(r.err) << ")"
                      : out << '"' << r.path << '"';
}

Resolved taken(char* path) {
    if (path == nullptr)
        return {"", errno};
    Resolved r{path, 0};
    free(path);
    return r;
}

Resolved byLauncher(const std::string& path) {
    return taken(launcher::physicalPath(path.c_str()));
}
Resolved byRealpath(const std::string& path) {
    return taken(realpath(path.c_str(), nullptr));
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// l0 -> l1 -> ... -> l<links-1> -> f: `links` links in all.
std::vector<std::string> linkChain(int links) {
    std::vector<std::string> entries = {"f"};
    for (int i = 0; i + 1 < links; ++i)
        entries.push_back("l" + std::to_string(i) + " -> l" + std::to_string(i + 1));
    entries.push_back("l" + std::to_string(links - 1) + " -> f");
    return entries;
}

class OwnPathTest : public ::testing::Test {
  protected:
    fs::path base; // resolved, so that expectations can name it

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "own-path-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        base = fs::canonical(pattern);
    }

    void TearDown() override {
        if (base.empty())
            return;
        for (const auto& entry : fs::recursive_directory_iterator(base))
            if (!entry.is_symlink() && entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(base);
    }

    // Lays out `entries` below `dir`: "name/" a directory, "name -> target" a
    // symbolic link, anything else an empty file; parents are created, and
    // "$D" in a target stands for `dir`.
    static void stage(const fs::path& dir, const std::vector<std::string>& entries) {
        fs::create_directories(dir);
        for (const auto& entry : entries) {
            size_t arrow = entry.find(" -> ");
            fs::path at = dir / entry.substr(0, arrow);
            fs::create_directories(at.parent_path());
            if (arrow != std::string::npos)
                fs::create_symlink(replaced(entry.substr(arrow + 4), "$D", dir.string()), at);
            else if (entry.back() == '/')
                fs::create_directories(at);
            else {
                int fd = open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0) << at << ": " << strerror(errno);
                close(fd);
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Resolution, against realpath

TEST_F(OwnPathTest, ResolvesEveryLayoutAsRealpathDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> layout;
        std::string path;     // "$D" is the case's directory
        std::string expected; // "$D" as well; empty when it fails
        int err = 0;
    };
    const std::string longName(NAME_MAX + 1, 'n');
    const std::vector<Case> cases = {
        {"a file", {"a/b/f"}, "$D/a/b/f", "$D/a/b/f"},
        {"repeated slashes and '.'", {"a/b/f"}, "$D//a/./b///./f", "$D/a/b/f"},
        {"a directory, no trailing slash kept", {"a/b/"}, "$D/a/b/", "$D/a/b"},
        {"an absolute link", {"a/b/f", "l -> $D/a/b/f"}, "$D/l", "$D/a/b/f"},
        {"a relative link, from its own directory", {"a/b/f", "a/l -> b/f"}, "$D/a/l", "$D/a/b/f"},
        {"a link to a directory inside the path", {"a/b/f", "d -> a/b"}, "$D/d/f", "$D/a/b/f"},
        {"a chain: relative, absolute, relative",
         {"a/b/f", "x/l -> m", "x/m -> $D/y", "y -> a/b/f"},
         "$D/x/l",
         "$D/a/b/f"},
        {"'.' and '..' inside a relative target",
         {"a/b/f", "s/l -> ./../a/./b/../b/f"},
         "$D/s/l",
         "$D/a/b/f"},
        {"a target ending in '/./'", {"a/b/f", "d -> a//b/./"}, "$D/d/f", "$D/a/b/f"},
        // A decoy where '..' taken as text would lead.
        {"'..' after a link is the physical parent",
         {"a/b/f", "s/b/f", "s/l -> ../a/b"},
         "$D/s/l/../b/f",
         "$D/a/b/f"},
        {"'..' after a link whose target ends in another link",
         {"y/f", "z/w/f", "s/f", "z/w/v -> ../../y/u", "y/u/", "s/l -> ../z/w/v"},
         "$D/s/l/../f",
         "$D/y/f"},
        {"'..' above the root stays at the root",
         {"a/b/f", "l -> /../../..$D/a/b/f"},
         "/../..$D/l",
         "$D/a/b/f"},
        {"a path longer than the system's limit that resolves short",
         {"a/b/f"},
         "$D/" + repeated("./", PATH_MAX) + "a/b/f",
         "$D/a/b/f"},
        {"as many links in a chain as a path walk follows", linkChain(launcher::linkHopLimit),
         "$D/l0", "$D/f"},
        {"one link more than a path walk follows", linkChain(launcher::linkHopLimit + 1), "$D/l0",
         "", ELOOP},
        // Every link on the way counts, not only those of one component.
        {"as many links along the path as a walk follows",
         {"f", "d/up -> .."},
         "$D/" + repeated("d/up/", launcher::linkHopLimit) + "f",
         "$D/f"},
        {"one link more along the path",
         {"f", "d/up -> .."},
         "$D/" + repeated("d/up/", launcher::linkHopLimit + 1) + "f",
         "",
         ELOOP},
        {"a link to itself", {"l -> l"}, "$D/l", "", ELOOP},
        {"two links to each other", {"l -> m", "m -> l"}, "$D/l/f", "", ELOOP},
        {"a dangling link", {"l -> nowhere"}, "$D/l", "", ENOENT},
        {"a missing directory", {"a/b/f"}, "$D/a/x/f", "", ENOENT},
        {"a name longer than the system takes", {"a/"}, "$D/a/" + longName, "", ENAMETOOLONG},
        {"a file used as a directory", {"a/b/f"}, "$D/a/b/f/g", "", ENOTDIR},
        {"'..' after a file", {"a/b/f"}, "$D/a/b/f/..", "", ENOTDIR},
        {"'.' after a file", {"a/b/f"}, "$D/a/b/f/.", "", ENOTDIR},
        {"a slash after a file", {"a/b/f"}, "$D/a/b/f/", "", ENOTDIR},
        {"a slash after a link to a file", {"a/b/f", "l -> a/b/f"}, "$D/l/", "", ENOTDIR},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = base / ("case" + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(stage(dir, c.layout));
        std::string path = replaced(c.path, "$D", dir.string());
        Resolved expected{replaced(c.expected, "$D", dir.string()), c.err};
        Resolved got = byLauncher(path);
        EXPECT_EQ(got, expected);
#if defined(__linux__)
        EXPECT_EQ(got, byRealpath(path)) << "realpath differs";
#endif
    }
}

// A directory it may not search ends the resolution there: as another user
// when the test runs as root, which searches anything.
TEST_F(OwnPathTest, StopsAtADirectoryItMayNotSearchAsRealpathDoes) {
    fs::permissions(base, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(stage(base, {"a/b/f", "l -> a/b/f"}));
    fs::permissions(base / "a", fs::perms::none);
    const auto resolveAsAnotherUser = [](const std::string& path) {
        if (geteuid() == 0 && !launchertest::becomeNobody())
            _exit(2);
        Resolved got = byLauncher(path);
        Resolved reference = byRealpath(path);
        fprintf(stderr, "launcher: %d; realpath: %d\n", got.err, reference.err);
        _exit(0);
    };
    const std::string expected =
        "^launcher: " + std::to_string(EACCES) + "; realpath: " + std::to_string(EACCES) + "\n$";
    for (const char* path : {"/a/b/f", "/l"}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(resolveAsAnotherUser(base.string() + path), ::testing::ExitedWithCode(0),
                    expected);
    }
}

// ---------------------------------------------------------------------------
// The own path made absolute, and the host's place

TEST_F(OwnPathTest, MakesARelativeStartAbsoluteAgainstTheWorkingDirectory) {
    struct Case {
        const char* given;
        std::string expected; // "$W" is the working directory
    };
    const std::vector<Case> cases = {
        {"morvane-launcher", "$W/morvane-launcher"},
        {"./morvane-launcher", "$W/morvane-launcher"},
        {"../r/./morvane-launcher", "$W/../r/./morvane-launcher"}, // resolved later
        {"/p//q/../morvane-launcher", "/p//q/../morvane-launcher"},
    };
    fs::path before = fs::current_path();
    fs::current_path(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        char* got = launcher::absoluteOwnPath(c.given);
        EXPECT_EQ(std::string(got), replaced(c.expected, "$W", base.string()));
        free(got);
    }
    fs::current_path(before);
}

TEST_F(OwnPathTest, EndsTheLauncherWhenItCannotFindItself) {
    EXPECT_EXIT(launcher::absoluteOwnPath(""), ::testing::ExitedWithCode(1),
                "^launcher: cannot find self: cannot find executable path\n$");
    // A working directory that was removed counts only for a relative start.
    const fs::path gone = base / "gone";
    const auto fromGone = [&gone](const char* given) {
        if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            _exit(2);
        fprintf(stderr, "%s\n", launcher::absoluteOwnPath(given));
        _exit(0);
    };
#if defined(__linux__)
    // POSIX does not say that getcwd fails there; Linux's does.
    EXPECT_EXIT(fromGone("morvane-launcher"), ::testing::ExitedWithCode(1),
                "^launcher: cannot find self: getcwd: no such file or directory\n$");
#endif
    EXPECT_EXIT(fromGone("/p/morvane-launcher"), ::testing::ExitedWithCode(0),
                "^/p/morvane-launcher\n$");
    EXPECT_EXIT(launcher::resolveOwnPath((gone.string() + "/morvane-launcher").c_str()),
                ::testing::ExitedWithCode(1),
                "^launcher: cannot find self: realpath /.*/gone/morvane-launcher: no such file "
                "or directory\n$");
}

TEST(OwnPathHost, LiesInHelpersBesideTheDirectoryThatHoldsTheLauncher) {
    struct Case {
        const char* exe;
        const char* expected;
    };
    for (const Case& c : {
             Case{"/b/p/q/r/morvane-launcher", "/b/p/q/Helpers/morvane-host"},
             Case{"/b/p/q/r/any-name", "/b/p/q/Helpers/morvane-host"},
             Case{"/r/morvane-launcher", "/Helpers/morvane-host"},
             Case{"/morvane-launcher", "/Helpers/morvane-host"},
             // Names that only begin like '.' or '..' are names.
             Case{"/b/..q/.r/morvane-launcher", "/b/..q/Helpers/morvane-host"},
             Case{"/b/.../r/morvane-launcher", "/b/.../Helpers/morvane-host"},
             Case{"/b/Caf\x65\xcc\x81/Ab/morvane-launcher",
                  "/b/Caf\x65\xcc\x81/Helpers/morvane-host"},
         }) {
        SCOPED_TRACE(c.exe);
        char* got = launcher::hostPath(c.exe);
        EXPECT_STREQ(got, c.expected);
        free(got);
    }
}

} // namespace
