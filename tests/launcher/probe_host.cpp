// A stand-in for the host program. It reports what it received from the
// launcher and then does what its script says. Argument vector, environment
// and descriptors are what the tests look at, so the probe takes its
// instructions from, and writes its findings to, files beside itself:
//
//   probe-script  commands, one a line (read at start; absent: "exit 0")
//   probe-report  what it received, written whole before any command runs
//   probe-events  a FIFO, when present: one line per event ("ready <pid>",
//                 "signal <n>", "count <n> <k>", ...), for the test to wait on
//
// Commands:
//   catch N          on signal N write "signal N" to the events
//   count N          on signal N only count it
//   ready            write "ready <pid>"
//   await N [K]      wait until signal N has been caught K times (default 1)
//   awaitpending N   take signal N, which is blocked, once it is pending
//   counts           write "count N K" for each counted signal
//   killparent N     send signal N to the parent
//   stop             stop itself with SIGSTOP, then write "continued"
//   die N            end by signal N at its default action
//   pause            wait for signals until one ends the probe
//   exit N           exit with code N
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

extern char** environ;

namespace {

int eventsFd = -1;
volatile sig_atomic_t caught[65];
volatile sig_atomic_t announce[65];

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void event(const std::string& line) {
    if (eventsFd < 0)
        return;
    std::string text = line + "\n";
    (void)!write(eventsFd, text.data(), text.size());
}

void onSignal(int s) {
    if (s <= 0 || s > 64)
        return;
    caught[s] = caught[s] + 1;
    if (announce[s] != 0 && eventsFd >= 0) {
        char line[] = "signal   \n";
        int at = 7;
        if (s >= 10)
            line[at++] = static_cast<char>('0' + s / 10);
        line[at++] = static_cast<char>('0' + s % 10);
        line[at++] = '\n';
        (void)!write(eventsFd, line, static_cast<size_t>(at));
    }
}

std::string ownDirectory(char** argv) {
    std::string path = argv[0] != nullptr ? argv[0] : "";
#if defined(__linux__)
    if (const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN)))
        path = execfn;
#endif
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
#if defined(__linux__)
    const char* list = "/proc/self/fd";
#else
    const char* list = "/dev/fd";
#endif
    DIR* dir = opendir(list);
    if (dir == nullptr)
        return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

// The ignored and the blocked signals as hexadecimal masks, bit n-1 for
// signal n.
#if defined(__linux__)
// From the kernel's own record: the C library's sigaction and sigprocmask
// refuse or hide its internal signals (32 and 33), which the tests look at.
std::string statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return "-";
}

std::string ignoredSignals() {
    return statusField("SigIgn");
}

std::string blockedSignals() {
    return statusField("SigBlk");
}
#else
// No /proc here, and no hidden signals either: every signal can be asked for.
std::string signalMask(bool (*member)(int)) {
    unsigned long long mask = 0;
    for (int s = 1; s < NSIG; ++s)
        if (member(s))
            mask |= 1ull << (s - 1);
    char text[17];
    snprintf(text, sizeof text, "%016llx", mask);
    return text;
}

std::string ignoredSignals() {
    return signalMask([](int s) {
        struct sigaction action;
        return sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
    });
}

std::string blockedSignals() {
    return signalMask([](int s) {
        sigset_t blocked;
        return sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, s) == 1;
    });
}
#endif

// Takes signal s, which is blocked, once it is pending; false when it did not
// come within the limit.
#if defined(__linux__)
bool takePending(int s, int seconds) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    struct timespec limit = {seconds, 0};
    return sigtimedwait(&one, nullptr, &limit) == s;
}
#else
// macOS has no sigtimedwait: sigwait takes the signal once sigpending shows it.
bool takePending(int s, int seconds) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    for (long waited = 0; waited < seconds * 1000L; ++waited) {
        sigset_t pending;
        int taken = 0;
        if (sigpending(&pending) == 0 && sigismember(&pending, s) == 1)
            return sigwait(&one, &taken) == 0 && taken == s;
        usleep(1000);
    }
    return false;
}
#endif

std::string report(char** argv, const std::vector<int>& fds) {
    std::ostringstream out;
    out << "pid " << getpid() << "\nppid " << getppid() << "\npgid " << getpgrp() << "\nsid "
        << getsid(0) << "\n";
    char* cwd = getcwd(nullptr, 0);
    out << "cwd " << hex(cwd != nullptr ? cwd : "") << "\n";
    free(cwd);
    for (char** a = argv; *a != nullptr; ++a)
        out << "arg " << hex(*a) << "\n";
    for (char** e = environ; *e != nullptr; ++e)
        out << "env " << hex(*e) << "\n";
    for (int fd : fds)
        out << "fd " << fd << "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            continue;
        off_t pos = lseek(fd, 0, SEEK_CUR);
        out << "std " << fd << " " << st.st_dev << " " << st.st_ino << " " << st.st_rdev << " "
            << fcntl(fd, F_GETFL) << " " << pos << "\n";
    }
    out << "sigign " << ignoredSignals() << "\nsigblk " << blockedSignals() << "\n";
    out << "end\n";
    return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
    }
    rename(temporary.c_str(), path.c_str());
}

void handle(int s, bool loud) {
    announce[s] = loud ? 1 : 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
}

void await(int s, int times) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &all, &before);
    while (caught[s] < times)
        sigsuspend(&none);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

int main(int, char** argv) {
    // Gathered first, before the probe opens anything of its own.
    std::vector<int> fds = openDescriptors();
    std::string text = report(argv, fds);

    std::string dir = ownDirectory(argv);
    writeFile(dir + "/probe-report", text);

    // Leftovers never outlive a broken test for long, and never dump core.
    alarm(120);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    eventsFd = open((dir + "/probe-events").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (eventsFd >= 0)
        fcntl(eventsFd, F_SETFL, 0);

    std::ifstream script(dir + "/probe-script");
    std::vector<std::string> commands;
    for (std::string line; std::getline(script, line);)
        commands.push_back(line);
    if (commands.empty())
        commands.push_back("exit 0");

    for (const std::string& command : commands) {
        std::istringstream words(command);
        std::string verb;
        int n = 0, k = 1;
        words >> verb >> n;
        if (!(words >> k))
            k = 1;
        if (verb == "catch" || verb == "count") {
            handle(n, verb == "catch");
        } else if (verb == "ready") {
            event("ready " + std::to_string(getpid()));
        } else if (verb == "await") {
            await(n, k);
        } else if (verb == "awaitpending") {
            if (takePending(n, 60))
                event("signal " + std::to_string(n));
        } else if (verb == "counts") {
            for (int s = 1; s <= 64; ++s)
                if (caught[s] > 0)
                    event("count " + std::to_string(s) + " " + std::to_string(caught[s]));
        } else if (verb == "killparent") {
            kill(getppid(), n);
        } else if (verb == "stop") {
            raise(SIGSTOP);
            event("continued");
        } else if (verb == "die") {
            signal(n, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, n);
            sigprocmask(SIG_UNBLOCK, &one, nullptr);
            raise(n);
            _exit(99);
        } else if (verb == "pause") {
            for (;;)
                pause();
        } else if (verb == "exit") {
            _exit(n);
        }
    }
    return 0;
}
