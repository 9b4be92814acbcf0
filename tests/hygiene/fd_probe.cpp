// A probe for the hygiene runs, as termrelay's command or as the launcher's
// host. It first reports the descriptors it was given ("fds: 0 1 2", with
// what each one beyond 2 is), then:
//   fd-probe CODE line   reads one line from its terminal and reports it and
//                        the window size ("got <line> size <cols>x<rows>")
//   fd-probe CODE term   waits for SIGTERM ("term")
// and exits with CODE.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::string openDescriptors() {
    std::string list = "fds:";
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return list + " unknown";
    }
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == own) {
            continue;
        }
        list += ' ';
        list += e->d_name;
        if (fd > 2) {
            // What it is, for the report of a stray one.
            char target[256];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            list += "(" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + ")";
        }
    }
    closedir(d);
    return list;
}

void say(const std::string& line) {
    std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 100;
    }
    // Block SIGTERM first, so that one sent after the report is held for
    // sigwait rather than ending the probe.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    say(openDescriptors());
    if (std::strcmp(argv[2], "line") == 0) {
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf - 1);
        std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) {
            got.pop_back();
        }
        winsize ws{};
        ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
        say("got " + got + " size " + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row));
    } else {
        int sig = 0;
        sigwait(&term, &sig);
        say("term");
    }
    return std::atoi(argv[1]);
}
