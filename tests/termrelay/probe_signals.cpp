// Probe: prints the process state that termrelay hands to its command:
// its id, arguments and directory, the ignored and blocked signals, whether
// it leads its session and process group with the terminal as controlling
// terminal, and its open descriptors.
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void addItem(std::string& list, const std::string& item, char separator = ',') {
    if (!list.empty()) {
        list += separator;
    }
    list += item;
}

} // namespace

int main(int argc, char** argv) {
    std::printf("pid=%d\n", static_cast<int>(getpid()));
    std::string args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) {
            args += '|';
        }
        args += argv[i];
    }
    std::printf("argv=%s\n", args.c_str());
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");

    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    std::string ignored;
    std::string blockedList;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
            addItem(ignored, std::to_string(sig));
        }
        if (sigismember(&blocked, sig) == 1) {
            addItem(blockedList, std::to_string(sig));
        }
    }
    std::printf("ignored=%s\n", ignored.c_str());
    std::printf("blocked=%s\n", blockedList.c_str());

    pid_t self = getpid();
    std::printf("session=%s\n", getsid(0) == self ? "leader" : "member");
    std::printf("pgrp=%s\n", getpgrp() == self ? "leader" : "member");
    std::printf("ctty=%s\n", tcgetsid(STDIN_FILENO) == self ? "this" : "other");
    std::printf("foreground=%s\n", tcgetpgrp(STDIN_FILENO) == self ? "yes" : "no");

    std::string fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            addItem(fds, std::to_string(fd));
        }
    }
    std::printf("fds=%s\n", fds.c_str());
    std::string ttys;
    for (int fd = 0; fd < 3; ++fd) {
        ttys += isatty(fd) ? "y" : "n";
    }
    std::printf("ttys=%s\n", ttys.c_str());
    return 0;
}
