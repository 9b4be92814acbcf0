// Benchmark driver: measures termrelay against a minimal relay and its peers,
// and the launcher against tini and dumb-init, and prints a Markdown table for
// each side. --ratios writes every ratio and noise band to a tab-separated
// file, which bench/plot.py draws.
//
//   bench [--quick] [--details FILE] [--ratios FILE] [--candidate TERMRELAY]
//         [--only termrelay|launcher] [--placements] TOOLS_DIR TERMRELAY LAUNCHER
//
// TOOLS_DIR holds minrelay, ptyload and probehost. Every figure is a median
// over repetitions that run the programs interleaved (in an order shuffled
// afresh each repetition, from a fixed seed: with a rotating order each
// program would always follow the same one, and whatever a transfer leaves
// behind would weigh on one program only), and every ratio is taken pair by
// pair against the reference measured in the same repetition. The reference
// is also run against itself to show how far two runs of the same program
// drift apart: the noise band.
//
// --candidate adds another build of termrelay as a last column, measured like
// the rest but judged against nothing: for weighing a change. --placements
// (root, two cores) adds pasted input with the processes that move it held in
// four fixed arrangements over two cores (see Arrangement).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;
// Builds a relay's command line around the command that it is to run.
using Relay = std::function<Argv(const Argv& command)>;

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr double gibibyte = 1024.0 * mebibyte;

struct Settings {
    bool quick = false, placements = false;
    std::string tools, termrelay, launcher, details, ratios, candidate, only;
    int reps = 11;
    std::size_t outRawBytes = 32u << 20, outNormalBytes = 16u << 20, inBytes = 16u << 20;
    int keysPerRep = 100;
    std::size_t straceOutBytes = 8u << 20, straceInBytes = 4u << 20;
    int straceKeys = 200, straceRuns = 3;
    int startsPerRep = 40, signalsPerRep = 40;
};

Settings settings;
std::ostringstream details;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which the given share of the samples lie (nearest rank).
double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

// ---------------------------------------------------------------- processes

// Starts argv[0] (no path search) with the given standard descriptors, and
// `extra` (an open descriptor) as descriptor 3 when it is not -1.
pid_t spawn(const Argv& argv, int in, int out, int err, int extra = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (extra >= 0)
        posix_spawn_file_actions_adddup2(&actions, extra, 3);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own, so that a relay that must be killed takes
    // whatever runs beside it (strace and its tracee) along.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "bench: start %s: %s\n", args[0], std::strerror(rc));
        std::exit(1);
    }
    return pid;
}

int devNull() {
    static int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// Waits for the process for up to `seconds`, then kills it.
// A process descriptor makes the wait both prompt and bounded.
int reap(pid_t pid, double seconds) {
    int status = 0;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p = {fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) {
        std::fprintf(stderr, "\nbench: process %d did not end in time; killed\n", pid);
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
    } else if (waitpid(pid, &status, 0) != pid) {
        status = -1;
    }
    if (fd >= 0)
        close(fd);
    return status;
}

std::uint64_t cpuNanoseconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

struct Memory {
    double rssKiB = 0, hwmKiB = 0, anonKiB = 0;
};

Memory memoryOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.rssKiB = std::atof(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0)
            m.hwmKiB = std::atof(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0)
            m.anonKiB = std::atof(line.c_str() + 8);
    }
    return m;
}

// ---------------------------------------------------------------- relay sessions

std::string joined(const Argv& words) {
    std::string text;
    for (const auto& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// A relay started with pipes on its standard input and output, running
// ptyload on its terminal.
struct Session {
    pid_t pid = -1;
    int in = -1, out = -1;
    bool ok = true;
    bool outputEnded = false;
    std::string tail; // what came after the last marker awaited
    std::string what; // for messages
};

Session startSession(const Argv& argv) {
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        std::perror("bench: pipe");
        std::exit(1);
    }
    Session s;
    s.what = joined(argv);
    s.pid = spawn(argv, inPipe[0], outPipe[1], devNull());
    close(inPipe[0]);
    close(outPipe[1]);
    s.in = inPipe[1];
    s.out = outPipe[0];
    fcntl(s.in, F_SETFL, O_NONBLOCK);
    fcntl(s.out, F_SETFL, O_NONBLOCK);
    return s;
}

constexpr double handshakeSeconds = 10;
constexpr double transferSeconds = 120;

// Moves `data` into the relay while reading its output until `done` says
// the output read so far is complete. Every wait is bounded by `seconds`.
bool pump(Session& s, std::string_view data, const std::function<bool(std::string_view)>& done,
          double seconds) {
    static char buffer[1 << 16];
    auto t0 = Clock::now();
    std::size_t sent = 0;
    while (!done({}) || sent < data.size()) {
        pollfd fds[2] = {{s.out, POLLIN, 0}, {sent < data.size() ? s.in : -1, POLLOUT, 0}};
        double left = seconds - secondsSince(t0);
        if (left <= 0)
            return s.ok = false;
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR)
            return s.ok = false;
        if (fds[1].revents & (POLLOUT | POLLERR)) {
            ssize_t n = write(s.in, data.data() + sent, data.size() - sent);
            if (n < 0 && errno != EAGAIN)
                return s.ok = false;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(s.out, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                s.outputEnded = true;
                return s.ok = false;
            }
            if (n > 0 && done({buffer, static_cast<std::size_t>(n)})) {
                if (sent == data.size())
                    return true;
            }
        }
    }
    return true;
}

// Reads until the byte `marker` has come through; what follows it in the same
// read is kept in the session's tail.
bool awaitMarker(Session& s, char marker, std::string_view send = {},
                 double seconds = handshakeSeconds) {
    bool seen = false;
    auto look = [&](std::string_view chunk) {
        if (seen)
            return true;
        auto at = chunk.find(marker);
        if (at == std::string_view::npos)
            return false;
        seen = true;
        s.tail = chunk.substr(at + 1);
        return true;
    };
    std::string tail = std::move(s.tail);
    s.tail.clear();
    if (look(tail) && send.empty())
        return true;
    return pump(s, send, look, seconds);
}

// Reads until `bytes` more bytes have come through, counting the tail.
bool awaitBytes(Session& s, std::size_t bytes, std::string_view send = {}) {
    std::size_t got = s.tail.size();
    s.tail.clear();
    return pump(
        s, send,
        [&](std::string_view chunk) {
            got += chunk.size();
            return got >= bytes;
        },
        transferSeconds);
}

// Tells ptyload to quit, ends the relay's input and waits for it to end.
int finish(Session& s) {
    if (!s.ok)
        std::fprintf(stderr, "\nbench: no answer in time from %s\n", s.what.c_str());
    if (s.ok) {
        (void)!write(s.in, "q", 1);
    }
    close(s.in);
    if (!s.outputEnded) {
        auto t0 = Clock::now();
        char buffer[4096];
        while (secondsSince(t0) < handshakeSeconds) {
            pollfd fd = {s.out, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0)
                continue;
            ssize_t n = read(s.out, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                break;
        }
    }
    close(s.out);
    return reap(s.pid, handshakeSeconds);
}

std::string inputData(std::size_t bytes) {
    std::string data(bytes, 'a');
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

struct Transfer {
    bool ok = false;
    double seconds = 0, cpuSeconds = 0;
    std::size_t bytes = 0;
    Memory memory;
};

// The command's output: `bytes` written by the command, and what arrives
// after the terminal's newline translation when it is on.
Transfer measureOutput(const Relay& relay, bool normal, std::size_t bytes) {
    Session s = startSession(relay(
        {settings.tools + "/ptyload", normal ? "out-normal" : "out-raw", std::to_string(bytes)}));
    Transfer t;
    if (awaitMarker(s, 'R')) {
        std::size_t expected = bytes + (normal ? bytes / 80 : 0);
        std::uint64_t cpu0 = cpuNanoseconds(s.pid);
        auto t0 = Clock::now();
        if (awaitBytes(s, expected, "g")) {
            t.seconds = secondsSince(t0);
            t.cpuSeconds = static_cast<double>(cpuNanoseconds(s.pid) - cpu0) / 1e9;
            t.memory = memoryOf(s.pid);
            t.bytes = expected;
            t.ok = true;
        }
    }
    finish(s);
    return t;
}

// Where the processes that move pasted input run. Pasted input goes from the
// driver through the relay into the terminal, and the kernel's worker (an
// unbound workqueue thread) hands the terminal's input to the reader 4 KiB at
// a time. Which of them share a core sets the rate far more than anything a
// relay does (on two cores from under 50 to over 300 MB/s, for every relay
// alike), and left to the scheduler the arrangement changes from transfer to
// transfer and within one. --placements measures input in four fixed
// arrangements as well, the driver always on the core the reader is not on.
struct Arrangement {
    const char* name;
    int reader, relay, worker; // 0: the first core, 1: the second
};
constexpr Arrangement arrangements[] = {
    {"input, reader beside the kernel's worker, relay apart, MB/s", 0, 1, 0},
    {"input, reader apart, relay beside the kernel's worker, MB/s", 0, 1, 1},
    {"input, reader, relay and the kernel's worker on one core, MB/s", 0, 0, 0},
    {"input, reader beside the relay, the kernel's worker apart, MB/s", 0, 0, 1},
};
constexpr std::size_t arrangementCount = std::size(arrangements);

// The cores the unbound workqueues may use, as the kernel's hexadecimal mask;
// writing it takes root.
const char* const workerMaskFile = "/sys/devices/virtual/workqueue/cpumask";

// The first two processors this process may run on (-1 where there is none),
// and the whole set, to go back to.
struct Cores {
    int id[2] = {-1, -1};
    cpu_set_t all;
};

Cores usableCores() {
    Cores c;
    CPU_ZERO(&c.all);
    if (sched_getaffinity(0, sizeof c.all, &c.all) != 0)
        return c;
    int found = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &c.all))
            c.id[found++] = static_cast<int>(cpu);
    return c;
}

const Cores cores = usableCores();

bool bindToCore(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(core), &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

bool writeWorkerMask(const std::string& mask) {
    int fd = open(workerMaskFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, mask.data(), mask.size()) == static_cast<ssize_t>(mask.size());
    close(fd);
    return ok;
}

std::string coreMask(int core) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx\n", 1ull << core);
    return text;
}

// Whether the arrangements can be made: two cores, and the worker's mask
// readable (kept in `saved`) and writable.
bool placementsPossible(std::string& saved) {
    std::ifstream f(workerMaskFile);
    std::getline(f, saved);
    saved += "\n";
    const char* why = cores.id[1] < 0           ? "it needs two cores"
                      : !f                      ? "there is no workqueue mask to read"
                      : !writeWorkerMask(saved) ? "writing the workqueue mask takes root"
                                                : nullptr;
    if (why)
        std::fprintf(stderr, "bench: --placements left out: %s\n", why);
    return why == nullptr;
}

void restoreArrangement(const std::string& saved) {
    if (!writeWorkerMask(saved) || sched_setaffinity(0, sizeof cores.all, &cores.all) != 0) {
        std::fprintf(stderr, "\nbench: cannot put the kernel's worker or the driver back\n");
        std::exit(1);
    }
}

// Puts the kernel's worker and the driver where the arrangement says.
bool arrange(const Arrangement& a) {
    return writeWorkerMask(coreMask(cores.id[a.worker])) && bindToCore(0, cores.id[1 - a.reader]);
}

// Pasted input: `bytes` into a raw-mode reader. In an arrangement the reader
// binds itself to its core before it says it is ready, and the relay process
// (each relay here relays in its first process) is bound as it starts.
Transfer measureInput(const Relay& relay, std::size_t bytes, const Arrangement* placed = nullptr) {
    Argv command = {settings.tools + "/ptyload", "in", std::to_string(bytes)};
    if (placed)
        command.push_back(std::to_string(cores.id[placed->reader]));
    Session s = startSession(relay(command));
    Transfer t;
    static std::string data;
    if (data.size() != bytes)
        data = inputData(bytes);
    bool bound = !placed || bindToCore(s.pid, cores.id[placed->relay]);
    if (bound && awaitMarker(s, 'R')) {
        std::uint64_t cpu0 = cpuNanoseconds(s.pid);
        auto t0 = Clock::now();
        if (awaitMarker(s, 'D', data, transferSeconds)) {
            t.seconds = secondsSince(t0);
            t.cpuSeconds = static_cast<double>(cpuNanoseconds(s.pid) - cpu0) / 1e9;
            t.bytes = bytes;
            t.ok = true;
        }
    }
    finish(s);
    return t;
}

// One-byte round trips of a key through the command, in microseconds. With
// "echo" the command is a raw-mode echo; with "flood" it keeps its terminal
// full of output meanwhile, so each answer comes behind whatever output the
// relay and the pipes held at that moment. The keys are ones the command
// never writes otherwise.
std::vector<double> measureKeys(const Relay& relay, const char* mode, char firstKey, int keys) {
    Session s = startSession(relay({settings.tools + "/ptyload", mode}));
    std::vector<double> times;
    if (awaitMarker(s, 'R')) {
        for (int k = 0; k < keys && s.ok; ++k) {
            char key = static_cast<char>(firstKey + k % 16);
            auto t0 = Clock::now();
            if (awaitMarker(s, key, std::string_view(&key, 1)))
                times.push_back(secondsSince(t0) * 1e6);
        }
    }
    finish(s);
    if (!s.ok)
        times.clear();
    return times;
}

std::vector<double> measureEcho(const Relay& relay, int keys) {
    return measureKeys(relay, "echo", 'a', keys); // never 'q'
}

std::vector<double> measureFlood(const Relay& relay, int keys) {
    return measureKeys(relay, "flood", 'A', keys); // never in the flood
}

// ---------------------------------------------------------------- system calls

using Counts = std::map<std::string, double>;

Counts parseStrace(const std::string& path) {
    Counts counts;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0])) ||
            w.back() == "total")
            continue;
        counts[w.back()] += std::atof(w[3].c_str());
    }
    return counts;
}

Relay underStrace(const Relay& relay, const std::string& out) {
    return [relay, out](const Argv& command) {
        Argv argv = {"/usr/bin/strace", "-c", "-o", out, "--"};
        Argv inner = relay(command);
        argv.insert(argv.end(), inner.begin(), inner.end());
        return argv;
    };
}

std::string scratch(const std::string& name) {
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/bench.XXXXXX";
        dir = mkdtemp(pattern);
    }
    return dir + "/" + name;
}

enum class Work { output, input, keys };

// System calls of the relay alone (strace without -f: not its command's), by
// call, for one workload of size `amount`.
Counts countWork(const Relay& relay, Work work, std::size_t amount) {
    std::string file = scratch("strace.out");
    unlink(file.c_str());
    Relay traced = underStrace(relay, file);
    switch (work) {
    case Work::output:
        measureOutput(traced, false, amount);
        break;
    case Work::input:
        measureInput(traced, amount);
        break;
    case Work::keys:
        measureEcho(traced, static_cast<int>(amount));
        break;
    }
    return parseStrace(file);
}

struct SyscallFigure {
    double perUnit = 0;
    Counts breakdown; // per unit, by system call
};

// System calls per unit of work: those of a workload of size `amount`, less
// those of the same workload of size 0 (the start and the end of the relay
// cancel out), divided by `units`; the median of a few runs.
SyscallFigure countPerUnit(const Relay& relay, Work work, std::size_t amount, double units) {
    std::vector<double> totals;
    std::vector<Counts> runs;
    for (int run = 0; run < settings.straceRuns; ++run) {
        Counts base = countWork(relay, work, 0);
        Counts full = countWork(relay, work, amount);
        Counts diff;
        double total = 0;
        for (auto& [name, n] : full) {
            double d = (n - base[name]) / units;
            diff[name] = d;
            total += d;
        }
        totals.push_back(total);
        runs.push_back(diff);
    }
    // The run whose total is the median gives the breakdown.
    std::size_t pick = 0;
    double mid = median(totals);
    for (std::size_t i = 0; i < totals.size(); ++i)
        if (std::abs(totals[i] - mid) < std::abs(totals[pick] - mid))
            pick = i;
    return {totals[pick], runs[pick]};
}

// ---------------------------------------------------------------- the table

// One figure of one program: a value per repetition (the paired ratios are
// taken from these) and every sample (for pooled medians and percentiles).
struct Series {
    std::vector<double> perRep;
    std::vector<double> pooled;
    bool ok = true;
    bool usable() const { return ok && !perRep.empty(); }
};

double pairedRatio(const Series& a, const Series& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.perRep.size() && i < b.perRep.size(); ++i)
        if (b.perRep[i] > 0)
            r.push_back(a.perRep[i] / b.perRep[i]);
    return median(r);
}

struct Band {
    double low = 1, high = 1;
};

// How far two runs of the same program drift apart: the ratios of the
// reference against itself, from the 10th to the 90th percentile (with 11
// pairs: all but the most extreme pair on each side), taken as a distance w
// from 1 on the wider side; the band is 1 - w to 1 + w. Quartiles would be
// too narrow: some figures are bimodal on this kind of machine (a run lands
// on a fast or a slow schedule), and a quarter of the pairs can sit far out.
Band noiseBand(const Series* again, const Series& reference) {
    std::vector<double> r;
    for (std::size_t i = 0; again && i < again->perRep.size() && i < reference.perRep.size(); ++i)
        if (reference.perRep[i] > 0)
            r.push_back(again->perRep[i] / reference.perRep[i]);
    if (r.empty())
        return {};
    double w = std::max(std::abs(1 - quantile(r, 0.1)), std::abs(quantile(r, 0.9) - 1));
    return {std::max(0.0, 1 - w), 1 + w};
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// How a figure is judged.
enum class Goal {
    none,        // reported only
    higher,      // ratio at least the noise band's low end, and no peer ahead
    lower,       // ratio at most the noise band's high end, and no peer below
    lowerRef,    // ratio at most the noise band's high end
    atMost,      // ratio at most `limit`
    atMostValue, // value at most `limit`
};

double medianOfReps(const Series& s) {
    return median(s.perRep);
}

struct Figure {
    std::string name;
    int digits;
    Goal goal = Goal::none;
    double limit = 1;
    // The figure shown: by default the median of the repetitions' figures.
    double (*value)(const Series&) = medianOfReps;
};

double p99(const Series& s) {
    return quantile(s.pooled, 0.99);
}
double pooledMedian(const Series& s) {
    return median(s.pooled);
}

Series fromValue(double v) {
    Series s;
    s.perRep = {v};
    s.pooled = {v};
    return s;
}

// The table is printed as one Markdown table per side, each with a header
// that names the programs it measures. The ratios also go to a data file,
// one line per figure and program, for bench/plot.py to draw.
struct Section {
    std::string title, caption;
    std::vector<std::string> names; // reference, reference again, subject, peers
    std::vector<std::string> rows;
};
std::vector<Section> sections;
std::ostringstream ratios;

// One line per program other than the reference: section, figure, the side
// that is better, the noise band (or "-"), the ratio limit (or "-"), program,
// ratio. A figure judged by its own value, not by its ratio, is left out: a
// point there would be judged against the wrong thing.
void noteRatios(const Figure& f, const std::vector<const Series*>& columns, const Band* band) {
    const Section& section = sections.back();
    const Series& ref = *columns[0];
    if (f.goal == Goal::atMostValue || !ref.usable())
        return;
    const char* better = f.goal == Goal::higher ? "higher" : f.goal == Goal::none ? "-" : "lower";
    std::string prefix = section.title + "\t" + f.name + "\t" + better + "\t" +
                         (band ? fixed(band->low, 3) + "\t" + fixed(band->high, 3) : "-\t-") +
                         "\t" + (f.goal == Goal::atMost ? fixed(f.limit, 3) : "-");
    for (std::size_t i = 2; i < columns.size() && i < section.names.size(); ++i)
        if (columns[i] && columns[i]->usable())
            ratios << prefix << "\t" << section.names[i] << "\t"
                   << fixed(pairedRatio(*columns[i], ref), 4) << "\n";
}

// One row: reference, reference again (may be null), subject, then peers
// (null for an empty cell). Ratios are to the reference, pair by pair.
// Columns from `firstNonPeer` on are shown but judge nothing.
void addRow(const Figure& f, const std::vector<const Series*>& columns,
            std::size_t firstNonPeer = 6) {
    Section& section = sections.back();
    const std::size_t valueColumns = section.names.size();
    const Series& ref = *columns[0];
    const Series& subject = *columns[2];
    Band band = noiseBand(columns[1], ref);
    bool banded = f.goal == Goal::higher || f.goal == Goal::lower || f.goal == Goal::lowerRef;
    std::string row = "| " + f.name + " |";
    for (std::size_t i = 0; i < valueColumns; ++i) {
        const Series* s = i < columns.size() ? columns[i] : nullptr;
        if (!s)
            row += " |";
        else if (!s->usable())
            row += " n/a |";
        else {
            row += " " + fixed(f.value(*s), f.digits);
            if (i > 0 && ref.usable())
                row += " (" + fixed(pairedRatio(*s, ref), 2) + ")";
            if (i == 1 && banded)
                row += " [" + fixed(band.low, 2) + "–" + fixed(band.high, 2) + "]";
            row += " |";
        }
    }
    noteRatios(f, columns, columns[1] && columns[1]->usable() ? &band : nullptr);
    std::string target, met;
    bool good = subject.usable() && ref.usable();
    double ratio = good ? pairedRatio(subject, ref) : 0;
    switch (f.goal) {
    case Goal::none:
        break;
    case Goal::higher:
    case Goal::lower:
    case Goal::lowerRef: {
        bool higher = f.goal == Goal::higher;
        auto within = [&](double r) { return higher ? r >= band.low : r <= band.high; };
        target = (higher ? "≥ " + fixed(band.low, 2) : "≤ " + fixed(band.high, 2));
        good = good && within(ratio);
        if (f.goal != Goal::lowerRef) {
            target += higher ? ", no peer ahead" : ", no peer below";
            for (std::size_t i = 3; i < columns.size() && i < firstNonPeer; ++i)
                if (columns[i] && columns[i]->usable() && good)
                    good = within(pairedRatio(subject, *columns[i]));
        }
        met = good ? "yes" : "**no**";
        break;
    }
    case Goal::atMost:
        target = "≤ " + fixed(f.limit, 2);
        met = good && ratio <= f.limit ? "yes" : "**no**";
        break;
    case Goal::atMostValue:
        target = "≤ " + fixed(f.limit, 0);
        met = subject.usable() && f.value(subject) <= f.limit ? "yes" : "**no**";
        break;
    }
    // Three repetitions cannot place a ratio against a noise band: a quick
    // run shows the figures and judges none of them.
    if (settings.quick && f.goal != Goal::none) {
        target += " (quick run)";
        met = "—";
    }
    section.rows.push_back(row + " " + target + " | " + met + " |");
}

void addSection(std::string title, std::vector<std::string> names) {
    std::string caption =
        "Each cell: the median over " + std::to_string(settings.reps) +
        " repetitions, and in brackets its ratio to " + names[0] +
        ", the reference. A ratio is the median of the " + std::to_string(settings.reps) +
        " per-repetition ratios (each program against the reference run in the same "
        "repetition), so it need not equal the ratio of the two medians beside it.";
    sections.push_back({std::move(title), std::move(caption), std::move(names), {}});
}

// ---------------------------------------------------------------- relays

// A terminal takes about 4 KiB of input per write from a relay that never
// blocks in a write, so such a relay needs at least a write and a wait for
// each 4 KiB, and a read and a wait for each 32 KiB of its standard input:
// 2 * 256 + 2 * 32 calls per MiB. Five per cent over that is the limit.
constexpr double inputCallLimit = 1.05 * (2 * 256 + 2 * 32);

struct RelayRuns {
    RelayRuns(std::string n, Relay r) : name(std::move(n)), relay(std::move(r)) {}
    std::string name;
    Relay relay;
    bool available = true;
    Series outRaw, outNormal, input, cpuOutRaw, cpuOutNormal, cpuInput, rss, hwm, anon, echoMedian,
        echoP99, floodMedian, floodP99;
    Series placedInput[arrangementCount];
    Series sysOut, sysIn, sysKey;
};

void note(Series& s, const Transfer& t, Series* cpu, double bytes) {
    if (!t.ok) {
        s.ok = false;
        return;
    }
    double rate = static_cast<double>(t.bytes) / t.seconds / 1e6;
    s.perRep.push_back(rate);
    s.pooled.push_back(rate);
    if (cpu) {
        double perGiB = t.cpuSeconds / bytes * gibibyte;
        cpu->perRep.push_back(perGiB);
        cpu->pooled.push_back(perGiB);
    }
}

// A repetition's round trips: its median and 99th percentile, and every sample.
void noteKeys(Series& middle, Series& p99th, const std::vector<double>& times) {
    if (times.empty()) {
        middle.ok = p99th.ok = false;
        return;
    }
    middle.perRep.push_back(median(times));
    p99th.perRep.push_back(quantile(times, 0.99));
    middle.pooled.insert(middle.pooled.end(), times.begin(), times.end());
    p99th.pooled.insert(p99th.pooled.end(), times.begin(), times.end());
}

void describeCounts(const std::string& relay, const std::string& what, const SyscallFigure& f) {
    details << relay << ", system calls per " << what << ": " << fixed(f.perUnit, 1) << " =";
    for (const auto& [name, n] : f.breakdown)
        if (std::abs(n) >= 0.05)
            details << " " << name << " " << fixed(n, 1);
    details << "\n";
}

std::string placedRatios(const RelayRuns& a, const RelayRuns& b) {
    std::string text;
    for (std::size_t i = 0; i < arrangementCount; ++i)
        if (a.placedInput[i].usable() && b.placedInput[i].usable())
            text += (text.empty() ? "" : " ") +
                    fixed(pairedRatio(a.placedInput[i], b.placedInput[i]), 2);
    return text.empty() ? "-" : text;
}

void benchRelays() {
    const std::string& tools = settings.tools;
    Relay minimal = [tools](const Argv& c) {
        Argv a = {tools + "/minrelay"};
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    Relay termrelay = [](const Argv& c) {
        Argv a = {settings.termrelay, "80", "24", ""};
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // script runs the command through the shell; socat splits it at blanks.
    Relay script = [](const Argv& c) {
        return Argv{"/usr/bin/script", "-q", "-e", "-c", joined(c), "/dev/null"};
    };
    Relay socat = [](const Argv& c) {
        return Argv{"/usr/bin/socat", "-b", "32768", "-", "EXEC:" + joined(c) + ",pty,setsid,ctty"};
    };
    std::vector<RelayRuns> relays = {{"minimal", minimal},
                                     {"minimal′", minimal},
                                     {"termrelay", termrelay},
                                     {"script", script},
                                     {"socat", socat}};
    // Another build of termrelay, to weigh a change against the current one.
    if (!settings.candidate.empty())
        relays.emplace_back("candidate", [](const Argv& c) {
            Argv a = {settings.candidate, "80", "24", ""};
            a.insert(a.end(), c.begin(), c.end());
            return a;
        });

    // The worker's mask as it was, put back after each repetition's
    // arrangements (and by bench/run, should the driver die meanwhile).
    std::string workerMask;
    bool arranged = settings.placements && placementsPossible(workerMask);
    for (auto& r : relays) {
        r.available = measureEcho(r.relay, 3).size() == 3;
        if (!r.available)
            std::fprintf(stderr, "bench: %s does not relay; left out\n", r.name.c_str());
    }
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: relays, repetition %d of %d", rep + 1, settings.reps);
        std::vector<RelayRuns*> order;
        for (auto& r : relays)
            order.push_back(&r);
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(rep)));
        for (RelayRuns* r : order) {
            if (!r->available)
                continue;
            Transfer t = measureOutput(r->relay, false, settings.outRawBytes);
            note(r->outRaw, t, &r->cpuOutRaw, static_cast<double>(t.bytes));
            if (t.ok) {
                r->rss.perRep.push_back(t.memory.rssKiB);
                r->hwm.perRep.push_back(t.memory.hwmKiB);
                r->anon.perRep.push_back(t.memory.anonKiB);
            }
        }
        for (RelayRuns* r : order) {
            if (!r->available)
                continue;
            Transfer t = measureOutput(r->relay, true, settings.outNormalBytes);
            note(r->outNormal, t, &r->cpuOutNormal, static_cast<double>(t.bytes));
        }
        for (RelayRuns* r : order) {
            if (!r->available)
                continue;
            Transfer t = measureInput(r->relay, settings.inBytes);
            note(r->input, t, &r->cpuInput, static_cast<double>(t.bytes));
        }
        for (RelayRuns* r : order) {
            if (!r->available)
                continue;
            noteKeys(r->echoMedian, r->echoP99, measureEcho(r->relay, settings.keysPerRep));
        }
        for (RelayRuns* r : order) {
            if (!r->available)
                continue;
            noteKeys(r->floodMedian, r->floodP99, measureFlood(r->relay, settings.keysPerRep));
        }
        // The arrangements come last in a repetition, so that moving the
        // workers comes between none of its other figures.
        for (std::size_t a = 0; arranged && a < arrangementCount; ++a) {
            if (!arrange(arrangements[a])) {
                std::fprintf(stderr, "\nbench: cannot place the kernel's worker or the driver\n");
                std::exit(1);
            }
            // The first transfer after the worker has moved can stall for
            // most of a second (new workers for the new mask); it is not timed.
            measureInput(relays[0].relay, 1u << 20, &arrangements[a]);
            for (RelayRuns* r : order) {
                if (!r->available)
                    continue;
                Transfer t = measureInput(r->relay, settings.inBytes, &arrangements[a]);
                note(r->placedInput[a], t, nullptr, 0);
            }
        }
        if (arranged) {
            restoreArrangement(workerMask);
            measureInput(relays[0].relay, 1u << 20); // the same stall, untimed
        }
    }
    std::fprintf(stderr, "\n");

    for (auto& r : relays) {
        if (!r.available || r.name == "minimal′")
            continue;
        std::fprintf(stderr, "bench: counting system calls of %s\n", r.name.c_str());
        SyscallFigure out = countPerUnit(r.relay, Work::output, settings.straceOutBytes,
                                         static_cast<double>(settings.straceOutBytes) / mebibyte);
        SyscallFigure in = countPerUnit(r.relay, Work::input, settings.straceInBytes,
                                        static_cast<double>(settings.straceInBytes) / mebibyte);
        SyscallFigure key =
            countPerUnit(r.relay, Work::keys, static_cast<std::size_t>(settings.straceKeys),
                         settings.straceKeys);
        r.sysOut = fromValue(out.perUnit);
        r.sysIn = fromValue(in.perUnit);
        r.sysKey = fromValue(key.perUnit);
        describeCounts(r.name, "MiB of output", out);
        describeCounts(r.name, "MiB of input", in);
        describeCounts(r.name, "keystroke", key);
    }

    auto row = [&](const Figure& f, auto field, bool banded) {
        std::vector<const Series*> columns;
        for (std::size_t i = 0; i < relays.size(); ++i) {
            const RelayRuns& r = relays[i];
            if (i == 1 && !banded)
                columns.push_back(nullptr);
            else
                columns.push_back(r.available ? &std::invoke(field, r) : nullptr);
        }
        if (!columns[0] || !columns[2]) {
            static const Series missing = [] {
                Series m;
                m.ok = false;
                return m;
            }();
            if (!columns[0])
                columns[0] = &missing;
            if (!columns[2])
                columns[2] = &missing;
        }
        addRow(f, columns, 5);
    };
    std::vector<std::string> names = {"minimal relay", "minimal relay again", "termrelay", "script",
                                      "socat"};
    if (!settings.candidate.empty())
        names.push_back("candidate");
    addSection("termrelay", names);
    row({"output, raw, MB/s", 1, Goal::higher}, &RelayRuns::outRaw, true);
    row({"output, newline translation, MB/s", 1, Goal::higher}, &RelayRuns::outNormal, true);
    row({"input into a raw reader, MB/s", 1, Goal::higher}, &RelayRuns::input, true);
    for (std::size_t a = 0; arranged && a < arrangementCount; ++a)
        row(
            {arrangements[a].name, 1, Goal::higher},
            [a](const RelayRuns& r) -> const Series& { return r.placedInput[a]; }, true);
    row({"echo round trip, median, µs", 1, Goal::lower, 1, pooledMedian}, &RelayRuns::echoMedian,
        true);
    row({"echo round trip, 99th percentile, µs", 1, Goal::lower, 1, p99}, &RelayRuns::echoP99,
        true);
    row({"key under an output flood, median, µs", 0, Goal::lower, 1, pooledMedian},
        &RelayRuns::floodMedian, true);
    row({"key under an output flood, 99th percentile, µs", 0, Goal::lower, 1, p99},
        &RelayRuns::floodP99, true);
    row({"CPU s per GiB, output raw", 2}, &RelayRuns::cpuOutRaw, true);
    row({"CPU s per GiB, output translated", 2}, &RelayRuns::cpuOutNormal, true);
    row({"CPU s per GiB, input", 2}, &RelayRuns::cpuInput, true);
    row({"system calls per MiB of output", 0, Goal::atMost, 1.05}, &RelayRuns::sysOut, false);
    row({"system calls per MiB of input", 0, Goal::atMostValue, inputCallLimit}, &RelayRuns::sysIn,
        false);
    row({"system calls per keystroke", 2, Goal::atMost, 1.05}, &RelayRuns::sysKey, false);
    row({"resident memory VmRSS, KiB", 0, Goal::lowerRef}, &RelayRuns::rss, true);
    row({"peak resident memory VmHWM, KiB", 0, Goal::lowerRef}, &RelayRuns::hwm, true);
    row({"of which private (RssAnon), KiB", 0}, &RelayRuns::anon, true);

    for (const auto& r : relays) {
        auto list = [&](const char* what, const Series& series) {
            details << r.name << ", " << what << " by repetition:";
            for (double v : series.perRep)
                details << " " << fixed(v, 1);
            details << "\n";
        };
        list("output raw MB/s", r.outRaw);
        list("output translated MB/s", r.outNormal);
        list("input MB/s", r.input);
        for (std::size_t a = 0; arranged && a < arrangementCount; ++a)
            list(arrangements[a].name, r.placedInput[a]);
    }
    auto& tr = relays[2];
    if (tr.available) {
        details << "termrelay against each peer, paired by repetition:";
        for (std::size_t i = 3; i < relays.size(); ++i)
            if (relays[i].available)
                details << " " << relays[i].name << ": output raw "
                        << fixed(pairedRatio(tr.outRaw, relays[i].outRaw), 2) << ", translated "
                        << fixed(pairedRatio(tr.outNormal, relays[i].outNormal), 2) << ", input "
                        << fixed(pairedRatio(tr.input, relays[i].input), 2) << ", placed input "
                        << placedRatios(tr, relays[i]) << ", echo median "
                        << fixed(pairedRatio(tr.echoMedian, relays[i].echoMedian), 2)
                        << ", echo p99 " << fixed(pairedRatio(tr.echoP99, relays[i].echoP99), 2)
                        << ", flood key median "
                        << fixed(pairedRatio(tr.floodMedian, relays[i].floodMedian), 2)
                        << ", flood key p99 "
                        << fixed(pairedRatio(tr.floodP99, relays[i].floodP99), 2) << ";";
        details << "\n";
    }
}

// ---------------------------------------------------------------- launcher

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(to.c_str(), 0755);
    if (!in || !out) {
        std::fprintf(stderr, "bench: cannot copy %s to %s\n", from.c_str(), to.c_str());
        std::exit(1);
    }
}

struct Supervisor {
    Supervisor(std::string n, Argv p, bool d = false)
        : name(std::move(n)), prefix(std::move(p)), direct(d) {}
    std::string name;
    Argv prefix; // the host's arguments follow
    bool direct = false;
    Series start, addedStart, rss, hwm, anon, latencyMedian, latencyP99;
    std::vector<double> startTimes; // this repetition
    pid_t pid = -1;
    int report = -1;
};

double timeOneStart(const Argv& argv) {
    auto t0 = Clock::now();
    pid_t pid = spawn(argv, devNull(), devNull(), devNull());
    int status = reap(pid, handshakeSeconds);
    double us = secondsSince(t0) * 1e6;
    return status == 0 ? us : -1;
}

bool awaitReport(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    auto t0 = Clock::now();
    while (got < size) {
        pollfd p = {fd, POLLIN, 0};
        if (secondsSince(t0) > handshakeSeconds)
            return false;
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buffer + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

double monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Sends SIGHUP to the supervisor and returns how long it took to reach the
// host's handler, in microseconds, or -1.
double timeOneSignal(const Supervisor& s) {
    double sent = monotonicMicroseconds();
    kill(s.pid, SIGHUP);
    std::int64_t words[2] = {};
    if (!awaitReport(s.report, reinterpret_cast<char*>(words), sizeof words))
        return -1;
    double handled = static_cast<double>(words[0]) * 1e6 + static_cast<double>(words[1]) / 1e3;
    return handled - sent;
}

void benchLauncher() {
    std::string host = settings.tools + "/probehost";
    std::string bundle = scratch("Bundle");
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/MacOS").c_str(), 0755);
    mkdir((bundle + "/Helpers").c_str(), 0755);
    copyFile(settings.launcher, bundle + "/MacOS/morvane-launcher");
    copyFile(host, bundle + "/Helpers/morvane-host");

    std::vector<Supervisor> sups = {{"tini", {"/usr/bin/tini", "-s", "--", host}},
                                    {"tini′", {"/usr/bin/tini", "-s", "--", host}},
                                    {"launcher", {bundle + "/MacOS/morvane-launcher"}},
                                    {"tini-static", {"/usr/bin/tini-static", "-s", "--", host}},
                                    {"dumb-init", {"/usr/bin/dumb-init", host}},
                                    {"direct", {host}, true}};
    auto with = [](const Argv& prefix, const Argv& more) {
        Argv a = prefix;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    bool launcherWorks = timeOneStart(with(sups[2].prefix, {"exit"})) >= 0;
    if (!launcherWorks)
        std::fprintf(stderr, "bench: the launcher does not start its host; left out\n");

    // Start overhead.
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: launcher starts, repetition %d of %d", rep + 1,
                     settings.reps);
        for (auto& s : sups)
            s.startTimes.clear();
        for (int round = 0; round < settings.startsPerRep; ++round)
            for (std::size_t i = 0; i < sups.size(); ++i) {
                Supervisor& s = sups[(i + static_cast<std::size_t>(round + rep)) % sups.size()];
                if (s.name == "launcher" && !launcherWorks)
                    continue;
                double us = timeOneStart(with(s.prefix, {"exit"}));
                if (us < 0)
                    s.start.ok = false;
                else
                    s.startTimes.push_back(us);
            }
        double base = median(sups[5].startTimes);
        for (auto& s : sups) {
            if (s.startTimes.empty())
                continue;
            double m = median(s.startTimes);
            s.start.perRep.push_back(m);
            s.start.pooled.insert(s.start.pooled.end(), s.startTimes.begin(), s.startTimes.end());
            s.addedStart.perRep.push_back(m - base);
            s.addedStart.pooled.push_back(m - base);
        }
    }
    std::fprintf(stderr, "\n");

    // Signal relay latency and memory, with every supervisor running at once,
    // started afresh each repetition: how many of the C library's pages a
    // process has mapped varies from one start to the next.
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: launcher signals, repetition %d of %d", rep + 1,
                     settings.reps);
        for (auto& s : sups) {
            s.pid = -1;
            if (s.name == "launcher" && !launcherWorks)
                continue;
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                std::perror("bench: pipe");
                std::exit(1);
            }
            s.pid = spawn(with(s.prefix, {"serve", "3"}), devNull(), devNull(), devNull(), p[1]);
            close(p[1]);
            s.report = p[0];
            char ready = 0;
            if (!awaitReport(s.report, &ready, 1) || ready != 'R') {
                std::fprintf(stderr, "bench: %s: the host did not report ready\n", s.name.c_str());
                s.latencyMedian.ok = s.latencyP99.ok = s.rss.ok = s.hwm.ok = false;
            }
        }
        usleep(50000); // the supervisors subscribe to signals only after the host runs
        std::vector<std::vector<double>> times(sups.size());
        for (int round = 0; round < settings.signalsPerRep; ++round)
            for (std::size_t k = 0; k < sups.size(); ++k) {
                std::size_t i = (k + static_cast<std::size_t>(round + rep)) % sups.size();
                Supervisor& s = sups[i];
                if (s.pid < 0 || !s.latencyMedian.ok)
                    continue;
                double us = timeOneSignal(s);
                if (us < 0)
                    s.latencyMedian.ok = s.latencyP99.ok = false;
                else
                    times[i].push_back(us);
            }
        for (std::size_t i = 0; i < sups.size(); ++i) {
            Supervisor& s = sups[i];
            if (s.pid < 0)
                continue;
            if (!s.direct) {
                Memory m = memoryOf(s.pid);
                s.rss.perRep.push_back(m.rssKiB);
                s.hwm.perRep.push_back(m.hwmKiB);
                s.anon.perRep.push_back(m.anonKiB);
            }
            if (times[i].empty())
                continue;
            s.latencyMedian.perRep.push_back(median(times[i]));
            s.latencyP99.perRep.push_back(quantile(times[i], 0.99));
            s.latencyMedian.pooled.insert(s.latencyMedian.pooled.end(), times[i].begin(),
                                          times[i].end());
            s.latencyP99.pooled.insert(s.latencyP99.pooled.end(), times[i].begin(), times[i].end());
        }
        for (auto& s : sups)
            if (s.pid >= 0)
                kill(s.pid, SIGTERM);
        for (auto& s : sups) {
            if (s.pid < 0)
                continue;
            reap(s.pid, handshakeSeconds);
            close(s.report);
        }
    }
    std::fprintf(stderr, "\n");

    static const Series missing = [] {
        Series m;
        m.ok = false;
        return m;
    }();
    auto row = [&](const Figure& f, Series Supervisor::*field, bool banded, bool withDirect) {
        std::vector<const Series*> columns;
        for (std::size_t i = 0; i < sups.size(); ++i) {
            bool shown = (i != 1 || banded) && (i != 5 || withDirect) && (i != 2 || launcherWorks);
            columns.push_back(shown ? &(sups[i].*field) : (i == 2 ? &missing : nullptr));
        }
        addRow(f, columns);
    };
    addSection("morvane-launcher", {"tini", "tini again", "morvane-launcher", "tini-static",
                                    "dumb-init", "direct start"});
    row({"start to end of a trivial host, µs", 0}, &Supervisor::start, true, true);
    row({"added start time, µs", 0, Goal::lowerRef}, &Supervisor::addedStart, true, false);
    row({"supervisor VmRSS while the host runs, KiB", 0, Goal::lowerRef}, &Supervisor::rss, true,
        false);
    row({"supervisor VmHWM while the host runs, KiB", 0, Goal::lowerRef}, &Supervisor::hwm, true,
        false);
    row({"of which private (RssAnon), KiB", 0}, &Supervisor::anon, true, false);
    row({"signal relay latency, median, µs", 1, Goal::lowerRef, 1, pooledMedian},
        &Supervisor::latencyMedian, true, true);
    row({"signal relay latency, 99th percentile, µs", 1, Goal::lowerRef, 1, p99},
        &Supervisor::latencyP99, true, true);
}

void printTables() {
    for (const Section& s : sections) {
        std::printf("**%s and its peers.** %s\n\n| figure |", s.title.c_str(), s.caption.c_str());
        for (std::size_t i = 0; i < s.names.size(); ++i)
            std::printf(" %s%s |", s.names[i].c_str(),
                        i == 0   ? " (reference)"
                        : i == 1 ? " [noise band]"
                                 : "");
        std::printf(" target (%s's ratio) | met |\n|---|", s.names[2].c_str());
        for (std::size_t i = 0; i < s.names.size(); ++i)
            std::printf("---|");
        std::printf("---|---|\n");
        for (const auto& row : s.rows)
            std::printf("%s\n", row.c_str());
        std::printf("\n");
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench [--quick] [--details FILE] [--ratios FILE] "
                 "[--candidate TERMRELAY] [--only termrelay|launcher] [--placements] TOOLS_DIR "
                 "TERMRELAY LAUNCHER\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            settings.quick = true;
        else if (std::strcmp(argv[i], "--details") == 0 && i + 1 < argc)
            settings.details = argv[++i];
        else if (std::strcmp(argv[i], "--ratios") == 0 && i + 1 < argc)
            settings.ratios = argv[++i];
        else if (std::strcmp(argv[i], "--candidate") == 0 && i + 1 < argc)
            settings.candidate = argv[++i];
        else if (std::strcmp(argv[i], "--placements") == 0)
            settings.placements = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            settings.only = argv[++i];
        else
            usage();
    }
    if (argc - i != 3)
        usage();
    settings.tools = argv[i];
    settings.termrelay = argv[i + 1];
    settings.launcher = argv[i + 2];
    if (settings.quick) {
        settings.reps = 3;
        settings.outRawBytes = 4u << 20;
        settings.outNormalBytes = 1u << 20;
        settings.inBytes = 1u << 20;
        settings.keysPerRep = 30;
        settings.straceOutBytes = 1u << 20;
        settings.straceInBytes = 1u << 20;
        settings.straceKeys = 30;
        settings.straceRuns = 1;
        settings.startsPerRep = 10;
        settings.signalsPerRep = 10;
    }
    // script runs its command through the shell named here.
    setenv("SHELL", "/bin/sh", 1);
    signal(SIGPIPE, SIG_IGN);

    if (settings.only != "launcher")
        benchRelays();
    if (settings.only != "termrelay")
        benchLauncher();
    printTables();
    if (!settings.details.empty()) {
        std::ofstream f(settings.details);
        f << details.str();
    }
    if (!settings.ratios.empty()) {
        std::ofstream f(settings.ratios);
        f << "section\tfigure\tbetter\tband_low\tband_high\tlimit\tprogram\tratio\n"
          << ratios.str();
    }
    return 0;
}
