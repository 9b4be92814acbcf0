#include "relay_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relaytest {

namespace {

using Clock = std::chrono::steady_clock;

std::string fromEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return v;
}

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

// Reads what is there from fd into into; false at end of file.
bool drain(int fd, std::string& into, std::size_t max = 65536) {
    char buf[65536];
    ssize_t n = read(fd, buf, std::min(max, sizeof buf));
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// One round of waiting: output and errors are read whenever they have
// something; wantWrite asks whether input can take more.
struct Round {
    bool outputOpen = true;
    bool errorsOpen = true;
};

bool waitRound(Relay& r, Round& state, bool wantWrite, int ms, bool& writable,
               std::size_t readChunk = 0) {
    pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (state.outputOpen && r.output >= 0) {
        fds[0] = {r.output, POLLIN, 0};
    }
    if (state.errorsOpen && r.errors >= 0) {
        fds[1] = {r.errors, POLLIN, 0};
    }
    if (wantWrite && r.input >= 0) {
        fds[2] = {r.input, POLLOUT, 0};
    }
    writable = false;
    int n = poll(fds, 3, ms);
    if (n <= 0) {
        return n == 0 || errno == EINTR;
    }
    if (fds[0].revents != 0) {
        state.outputOpen = drain(r.output, r.out, readChunk > 0 ? readChunk : 65536);
    }
    if (fds[1].revents != 0) {
        state.errorsOpen = drain(r.errors, r.err);
    }
    writable = (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    return true;
}

// What termrelay wrote before it ended is all in the pipes by now: nobody
// else writes to them, so no wait is needed.
void collectLeftovers(Relay& r) {
    for (int* fd : {&r.output, &r.errors}) {
        std::string& into = fd == &r.output ? r.out : r.err;
        while (*fd >= 0) {
            std::size_t before = into.size();
            if (!drain(*fd, into) || into.size() == before) {
                break;
            }
        }
    }
}

// Ends a termrelay that has not been collected yet, and first the command
// it announced. The number is the command's only while termrelay still runs:
// termrelay reaps the command just before it exits, and from then on the
// number may belong to another process. So a termrelay that has ended is
// collected and the command left alone; otherwise the command is killed
// before termrelay, never after termrelay has been reaped.
void endRelay(Relay& r) {
    int s = 0;
    if (waitpid(r.pid, &s, WNOHANG) != r.pid) {
        if (r.childPid > 0) {
            kill(r.childPid, SIGKILL);
        }
        kill(r.pid, SIGKILL);
        waitpid(r.pid, &s, 0);
    }
    r.status = s;
}

// Whether termrelay can do no more for a wait: it has ended (it is then
// reaped and what it wrote collected, as all of it is in the pipes by now),
// or it is stopped, which nobody undoes while a test waits. A wait for
// output, input or an ending stops there instead of running out its time.
bool relayIsDone(Relay& r) {
    if (r.status) {
        return true;
    }
    int s = 0;
    if (waitpid(r.pid, &s, WNOHANG) == r.pid) {
        r.status = s;
        collectLeftovers(r);
        return true;
    }
    return processState(r.pid) == 'T';
}

// How long one round of a wait may sleep before it looks at termrelay
// again: its end shows in no descriptor the waits poll when a copy of its
// standard output's socket is open elsewhere.
constexpr int lookAgainMs = 10;

} // namespace

std::string relayBin() {
    return fromEnv("TERMRELAY_BIN");
}
std::string probeDir() {
    return fromEnv("TERMRELAY_PROBE_DIR");
}
std::string probe(const std::string& name) {
    return probeDir() + "/" + name;
}

void start(Relay& r, const std::vector<std::string>& args, const StartOptions& opts) {
    int in[2];
    int out[2];
    int err[2] = {-1, -1};
    if (opts.sharedSocket) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0) {
            throw std::runtime_error("socketpair");
        }
        out[0] = in[0];
        out[1] = in[1];
    } else if (pipe(in) != 0 || pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    if (!opts.errorsOnOutput && pipe(err) != 0) {
        throw std::runtime_error("pipe");
    }
    // (Tests run one at a time in a process, so no other fork can see these
    // before they are close-on-exec.)
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // For a socketpair, [0] is ours and [1] is termrelay's (both ways); for
    // pipes, termrelay reads in[0] and writes out[1].
    int relayIn = opts.sharedSocket ? in[1] : opts.inputFd >= 0 ? opts.inputFd : in[0];
    int relayOut = out[1];
    int relayErr = opts.errorsOnOutput ? relayOut : err[1];
    fcntl(relayIn, F_SETFL,
          fcntl(relayIn, F_GETFL) | opts.inputFlags | (opts.inputNonBlocking ? O_NONBLOCK : 0));
    r.relayInputFlags = fcntl(relayIn, F_GETFL);

    std::string bin = relayBin();
    std::vector<std::string> argStore{bin};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : opts.env) {
            replaced = replaced || o.substr(0, o.find('=')) == name;
        }
        if (!replaced) {
            envStore.push_back(entry);
        }
    }
    envStore.insert(envStore.end(), opts.env.begin(), opts.env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        // A group of its own, so that a termrelay that signals its whole
        // group (kill(0, ...)) fails a test instead of ending the runner.
        setpgid(0, 0);
        dup2(relayIn, 0);
        dup2(relayOut, 1);
        dup2(relayErr, 2);
        if (opts.outputFd >= 0 && dup2(opts.outputFd, 1) < 0) {
            _exit(125);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        for (int fd : opts.closedFds) {
            close(fd);
        }
        if (opts.leakDescriptors > 0) {
            rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
            int null = open("/dev/null", O_RDONLY);
            for (int i = 0; i < opts.leakDescriptors; ++i) {
                if (fcntl(null, F_DUPFD, 3) < 0) {
                    _exit(125);
                }
            }
        }
        for (int sig : opts.ignored) {
            signal(sig, SIG_IGN);
        }
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : opts.blocked) {
            sigaddset(&mask, sig);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid); // as in the child: whichever runs first makes the group
    r.pid = pid;
    r.relayInput = fcntl(relayIn, F_DUPFD_CLOEXEC, 3);
    if (opts.sharedSocket) {
        close(in[1]);
        r.input = r.output = in[0];
    } else {
        close(in[0]);
        close(out[1]);
        r.input = in[1];
        r.output = out[0];
    }
    setNonBlocking(r.input);
    setNonBlocking(r.output);
    if (!opts.errorsOnOutput) {
        close(err[1]);
        r.errors = err[0];
        setNonBlocking(r.errors);
    }
}

Relay::~Relay() {
    if (pid > 0 && !status) {
        if (childPid < 0) {
            readPid(*this, 0); // announced by now if it came at all
        }
        if (!status) {
            endRelay(*this);
        }
    }
    if (output != input) {
        closeFd(output);
    }
    closeFd(input);
    closeFd(errors);
    closeFd(relayInput);
}

void holdInput(Relay& r, int ours) {
    closeFd(r.input);
    r.input = ours;
    setNonBlocking(r.input);
}

void holdOutput(Relay& r, const int pair[2]) {
    close(pair[1]);
    closeFd(r.output);
    r.output = pair[0];
    setNonBlocking(r.output);
}

bool readPid(Relay& r, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    state.outputOpen = false; // the PID line comes before any output
    bool lastLook = false;
    while (r.err.find('\n') == std::string::npos) {
        bool writable;
        if (lastLook || !state.errorsOpen) {
            return false; // no line in time, or termrelay ended before one
        }
        lastLook = msLeft(deadline) == 0 || relayIsDone(r);
        if (!waitRound(r, state, false, lastLook ? 0 : std::min(msLeft(deadline), lookAgainMs),
                       writable)) {
            return false;
        }
    }
    // The first line, and nothing else, says whether the command runs.
    std::string line = r.err.substr(0, r.err.find('\n'));
    const std::string prefix = "PID=";
    std::string number = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    pid_t announced = static_cast<pid_t>(std::stol(number));
    if (announced <= 0) {
        return false;
    }
    r.childPid = announced;
    return true;
}

bool readUntil(Relay& r, const std::string& needle, int ms, std::size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    bool lastLook = false;
    while (r.out.find(needle, from) == std::string::npos) {
        bool writable;
        if (lastLook || !state.outputOpen || msLeft(deadline) == 0) {
            return false;
        }
        lastLook = relayIsDone(r);
        if (!waitRound(r, state, false, lastLook ? 0 : std::min(msLeft(deadline), lookAgainMs),
                       writable)) {
            return false;
        }
    }
    return true;
}

bool readWhileFlowing(Relay& r, const std::string& needle, int stallMs, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    auto stalled = Clock::now() + std::chrono::milliseconds(stallMs);
    for (;;) {
        std::size_t before = r.out.size();
        if (readUntil(r, needle, std::min({lookAgainMs * 10, msLeft(deadline), msLeft(stalled)}))) {
            return true;
        }
        if (r.out.size() != before) {
            stalled = Clock::now() + std::chrono::milliseconds(stallMs);
        } else if (r.status || msLeft(stalled) == 0 || msLeft(deadline) == 0) {
            return false;
        }
    }
}

void readFor(Relay& r, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    while (msLeft(deadline) > 0) {
        bool writable;
        waitRound(r, state, false, std::min(msLeft(deadline), lookAgainMs), writable);
    }
}

bool pump(Relay& r, const std::string& input, std::size_t expectOut, int ms, std::size_t readChunk,
          int pauseMicros) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    std::size_t sent = 0;
    std::size_t target = r.out.size() + expectOut;
    while (sent < input.size() || r.out.size() < target) {
        if (msLeft(deadline) == 0) {
            return false;
        }
        std::size_t sentBefore = sent;
        std::size_t outBefore = r.out.size();
        if (!state.outputOpen && sent >= input.size()) {
            return false;
        }
        bool writable = false;
        if (!waitRound(r, state, sent < input.size(), std::min(msLeft(deadline), lookAgainMs),
                       writable, readChunk)) {
            return false;
        }
        if (writable) {
            ssize_t n = write(r.input, input.data() + sent, input.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        if (sent != sentBefore || r.out.size() != outBefore) {
            deadline = Clock::now() + std::chrono::milliseconds(ms);
        } else if (relayIsDone(r)) {
            return sent >= input.size() && r.out.size() >= target;
        }
        if (pauseMicros > 0) {
            usleep(static_cast<useconds_t>(pauseMicros));
        }
    }
    return true;
}

bool send(Relay& r, const std::string& bytes, int ms) {
    return pump(r, bytes, 0, ms);
}

bool inputTaken(Relay& r, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    for (;;) {
        int unread = 0;
        if (ioctl(r.relayInput, FIONREAD, &unread) != 0) {
            return false;
        }
        if (unread == 0) {
            return true;
        }
        // Nothing tells us when termrelay reads, so look again shortly;
        // output is read meanwhile, as termrelay may be waiting to write it.
        bool writable;
        if (msLeft(deadline) == 0 || relayIsDone(r) ||
            !waitRound(r, state, false, std::min(msLeft(deadline), 5), writable)) {
            return false;
        }
    }
}

void closeInput(Relay& r) {
    if (r.input == r.output) {
        shutdown(r.input, SHUT_WR);
    } else {
        closeFd(r.input);
    }
}

std::optional<int> waitExit(Relay& r, int ms) {
    if (r.status) {
        return r.status;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        bool done = relayIsDone(r);
        if (r.status) {
            return r.status;
        }
        if (done || msLeft(deadline) == 0) {
            endRelay(r); // stopped, or out of time
            return std::nullopt;
        }
        // Keep the pipes moving so that termrelay never waits on us.
        Round state;
        bool writable;
        waitRound(r, state, false, std::min(msLeft(deadline), lookAgainMs), writable);
    }
}

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string killedBy(int status) {
    return WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                               : "exit " + std::to_string(exitCode(status));
}

bool tcpPair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    bool ok = listener >= 0 && bind(listener, any, size) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, any, &size) == 0;
    fds[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && fds[0] >= 0 && connect(fds[0], any, size) == 0;
    fds[1] = ok ? accept(listener, nullptr, nullptr) : -1;
    if (listener >= 0) {
        close(listener);
    }
    for (int fd : {fds[0], fds[1]}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    return ok && fds[1] >= 0;
}

std::string frame(std::uint16_t cols, std::uint16_t rows) {
    return std::string{'\xff',
                       '\x01',
                       static_cast<char>(cols >> 8),
                       static_cast<char>(cols & 0xff),
                       static_cast<char>(rows >> 8),
                       static_cast<char>(rows & 0xff)};
}

std::string withoutCR(const std::string& s) {
    std::string t;
    for (char c : s) {
        if (c != '\r') {
            t += c;
        }
    }
    return t;
}

std::string inputPattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 13 + 5) % 251);
    }
    return s;
}

std::string outputPattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    }
    return s;
}

std::uint64_t checksum(const std::string& s) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
}

bool fillInput(Relay& r, const std::string& unit, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Round state;
    std::size_t written = 0;
    while (msLeft(deadline) > 0) {
        bool writable;
        waitRound(r, state, false, 0, writable); // keep the output moving
        std::size_t at = written % unit.size();
        ssize_t n = write(r.input, unit.data() + at, unit.size() - at);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            return true;
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool sleepsInWrite(pid_t pid, int fd) {
#if defined(__linux__)
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    FILE* f = std::fopen(path.c_str(), "r");
    long nr = -1;
    unsigned long first = 0;
    int got = f != nullptr ? std::fscanf(f, "%ld %lx", &nr, &first) : 0;
    if (f != nullptr) {
        std::fclose(f);
    }
    return got == 2 && nr == SYS_write && first == static_cast<unsigned long>(fd);
#else
    (void)pid;
    (void)fd;
    return true;
#endif
}

long long bytesWritten(pid_t pid) {
#if defined(__linux__)
    std::string path = "/proc/" + std::to_string(pid) + "/io";
    FILE* io = std::fopen(path.c_str(), "r");
    long long written = -1;
    if (io != nullptr) {
        char line[128];
        while (std::fgets(line, sizeof line, io) != nullptr) {
            if (std::sscanf(line, "wchar: %lld", &written) == 1) {
                break;
            }
        }
        std::fclose(io);
    }
    return written;
#else
    (void)pid;
    return -1;
#endif
}

} // namespace relaytest
