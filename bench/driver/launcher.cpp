#include "launcher.h"

#include "command_line.h"
#include "processes.h"
#include "report.h"
#include "statistics.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

struct Supervisor {
    Supervisor(std::string n, Argv p, bool d = false)
        : name(std::move(n)), prefix(std::move(p)), direct(d) {}
    std::string name;
    Argv prefix; // the host's arguments follow
    bool direct = false;
    bool available = true;
    Series start, addedStart, rss, hwm, anon, latencyMedian, latencyP99;
    std::vector<double> startTimes; // this repetition
    pid_t pid = -1;
    int report = -1;
};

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

// The launcher and the host in an application bundle's layout; returns the
// launcher's path.
std::string stageBundle(const std::string& host) {
    std::string bundle = scratch("Bundle");
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/MacOS").c_str(), 0755);
    mkdir((bundle + "/Helpers").c_str(), 0755);
    copyFile(settings.launcher, bundle + "/MacOS/morvane-launcher");
    copyFile(host, bundle + "/Helpers/morvane-host");
    return bundle + "/MacOS/morvane-launcher";
}

double timeOneStart(const Argv& argv) {
    auto t0 = Clock::now();
    pid_t pid = spawn(argv, devNull(), devNull(), devNull());
    int status = reap(pid, handshakeSeconds);
    double us = secondsSince(t0) * 1e6;
    return status == 0 ? us : -1;
}

// The columns in order: the reference twice, the launcher, its peers, and
// the host without a supervisor.
std::vector<Supervisor> supervisorsToMeasure() {
    std::string host = settings.tools + "/probehost";
    std::vector<Supervisor> sups = {{"tini", {"/usr/bin/tini", "-s", "--", host}},
                                    {"tini′", {"/usr/bin/tini", "-s", "--", host}},
                                    {"launcher", {stageBundle(host)}},
                                    {"tini-static", {"/usr/bin/tini-static", "-s", "--", host}},
                                    {"dumb-init", {"/usr/bin/dumb-init", host}},
                                    {"direct", {host}, true}};
    sups[2].available = timeOneStart(concat(sups[2].prefix, {"exit"})) >= 0;
    if (!sups[2].available)
        std::fprintf(stderr, "bench: the launcher does not start its host; left out\n");
    return sups;
}

// Starts of a host that exits at once, interleaved, then each one's median
// and its excess over the direct start's.
void measureStarts(std::vector<Supervisor>& sups, int rep) {
    for (auto& s : sups)
        s.startTimes.clear();
    for (int round = 0; round < settings.startsPerRep; ++round)
        for (std::size_t i = 0; i < sups.size(); ++i) {
            Supervisor& s = sups[(i + static_cast<std::size_t>(round + rep)) % sups.size()];
            if (!s.available)
                continue;
            double us = timeOneStart(concat(s.prefix, {"exit"}));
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
        addValue(s.addedStart, m - base);
    }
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

// Starts the supervisor with a host that waits for signals and reports each
// one on descriptor 3.
void startServing(Supervisor& s) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::perror("bench: pipe");
        std::exit(1);
    }
    s.pid = spawn(concat(s.prefix, {"serve", "3"}), devNull(), devNull(), devNull(), p[1]);
    close(p[1]);
    s.report = p[0];
    char ready = 0;
    if (!awaitReport(s.report, &ready, 1) || ready != 'R') {
        std::fprintf(stderr, "bench: %s: the host did not report ready\n", s.name.c_str());
        s.latencyMedian.ok = s.latencyP99.ok = s.rss.ok = s.hwm.ok = false;
    }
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

// Signals to every serving supervisor, interleaved; their latencies by
// supervisor.
std::vector<std::vector<double>> timeSignals(std::vector<Supervisor>& sups, int rep) {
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
    return times;
}

// The memory is read after the signals, so that the launcher's relay thread
// has run.
void noteServing(Supervisor& s, const std::vector<double>& times) {
    if (!s.direct) {
        Memory m = memoryOf(s.pid);
        s.rss.perRep.push_back(m.rssKiB);
        s.hwm.perRep.push_back(m.hwmKiB);
        s.anon.perRep.push_back(m.anonKiB);
    }
    if (!times.empty())
        addSamples(s.latencyMedian, s.latencyP99, times);
}

// Signal relay latency and memory, with every supervisor running at once,
// started afresh each repetition: how many of the C library's pages a
// process has mapped varies from one start to the next.
void measureServing(std::vector<Supervisor>& sups, int rep) {
    for (auto& s : sups) {
        s.pid = -1;
        if (s.available)
            startServing(s);
    }
    // The supervisors subscribe to signals only after the host runs.
    timespec pause = {0, 50'000'000};
    nanosleep(&pause, nullptr);
    std::vector<std::vector<double>> times = timeSignals(sups, rep);
    for (std::size_t i = 0; i < sups.size(); ++i)
        if (sups[i].pid >= 0)
            noteServing(sups[i], times[i]);
    for (const auto& s : sups)
        if (s.pid >= 0)
            kill(s.pid, SIGTERM);
    for (const auto& s : sups) {
        if (s.pid < 0)
            continue;
        reap(s.pid, handshakeSeconds);
        close(s.report);
    }
}

// Adds one row: `field` of every supervisor, the reference again only where
// the figure has a noise band, the direct start only where it has a figure.
void addSupervisorRow(const std::vector<Supervisor>& sups, const Figure& f,
                      Series Supervisor::*field, bool banded, bool withDirect) {
    std::vector<const Series*> columns;
    for (std::size_t i = 0; i < sups.size(); ++i) {
        bool shown = (i != 1 || banded) && (i != 5 || withDirect) && sups[i].available;
        columns.push_back(shown ? &(sups[i].*field) : (i == 2 ? &missingSeries() : nullptr));
    }
    addRow(f, columns);
}

void addLauncherRows(const std::vector<Supervisor>& sups) {
    auto row = [&](const Figure& f, Series Supervisor::*field, bool banded, bool withDirect) {
        addSupervisorRow(sups, f, field, banded, withDirect);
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

} // namespace

void benchLauncher() {
    std::vector<Supervisor> sups = supervisorsToMeasure();
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: launcher starts, repetition %d of %d", rep + 1,
                     settings.reps);
        measureStarts(sups, rep);
    }
    std::fprintf(stderr, "\n");
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: launcher signals, repetition %d of %d", rep + 1,
                     settings.reps);
        measureServing(sups, rep);
    }
    std::fprintf(stderr, "\n");
    addLauncherRows(sups);
}

} // namespace bench
