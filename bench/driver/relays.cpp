#include "relays.h"

#include "command_line.h"
#include "placements.h"
#include "report.h"
#include "statistics.h"
#include "system_calls.h"
#include "workloads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr double gibibyte = 1024.0 * mebibyte;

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

// The columns in order: the reference twice, termrelay, its peers (unless
// left out), and another build of termrelay when one is given, to weigh a
// change against the current one.
std::vector<RelayRuns> relaysToMeasure() {
    Relay minimal = prefixedBy({settings.tools + "/minrelay"});
    // script runs the command through the shell; socat splits it at blanks.
    Relay script = [](const Argv& c) {
        return Argv{"/usr/bin/script", "-q", "-e", "-c", joined(c), "/dev/null"};
    };
    Relay socat = [](const Argv& c) {
        return Argv{"/usr/bin/socat", "-b", "32768", "-", "EXEC:" + joined(c) + ",pty,setsid,ctty"};
    };
    std::vector<RelayRuns> relays = {
        {"minimal", minimal},
        {"minimal′", minimal},
        {"termrelay", prefixedBy({settings.termrelay, "80", "24", ""})}};
    if (settings.peers) {
        relays.emplace_back("script", script);
        relays.emplace_back("socat", socat);
    }
    if (!settings.candidate.empty())
        relays.emplace_back("candidate", prefixedBy({settings.candidate, "80", "24", ""}));
    return relays;
}

void leaveOutBroken(std::vector<RelayRuns>& relays) {
    for (auto& r : relays) {
        r.available = measureEcho(r.relay, 3).size() == 3;
        if (!r.available)
            std::fprintf(stderr, "bench: %s does not relay; left out\n", r.name.c_str());
    }
}

void note(Series& rate, Series* cpu, const Transfer& t) {
    if (!t.ok) {
        rate.ok = false;
        return;
    }
    addValue(rate, static_cast<double>(t.bytes) / t.seconds / 1e6);
    if (cpu)
        addValue(*cpu, t.cpuSeconds / static_cast<double>(t.bytes) * gibibyte);
}

// Each workload through every relay in turn, one workload after the other.
void measureTransfers(const std::vector<RelayRuns*>& order) {
    for (RelayRuns* r : order) {
        Transfer t = measureOutput(r->relay, false, settings.outRawBytes);
        note(r->outRaw, &r->cpuOutRaw, t);
        if (t.ok) {
            r->rss.perRep.push_back(t.memory.rssKiB);
            r->hwm.perRep.push_back(t.memory.hwmKiB);
            r->anon.perRep.push_back(t.memory.anonKiB);
        }
    }
    for (RelayRuns* r : order)
        note(r->outNormal, &r->cpuOutNormal,
             measureOutput(r->relay, true, settings.outNormalBytes));
    for (RelayRuns* r : order)
        note(r->input, &r->cpuInput, measureInput(r->relay, settings.inBytes));
    for (RelayRuns* r : order)
        addSamples(r->echoMedian, r->echoP99, measureEcho(r->relay, settings.keysPerRep));
    for (RelayRuns* r : order)
        addSamples(r->floodMedian, r->floodP99, measureFlood(r->relay, settings.keysPerRep));
}

// Input in each arrangement. `warm` is a relay for the untimed transfers:
// the first transfer after the worker has moved can stall for most of a
// second (new workers for the new mask).
void measurePlacedInput(const std::vector<RelayRuns*>& order, const Relay& warm,
                        const std::string& workerMask) {
    for (std::size_t a = 0; a < arrangementCount; ++a) {
        if (!arrange(arrangements[a])) {
            std::fprintf(stderr, "\nbench: cannot place the kernel's worker or the driver\n");
            std::exit(1);
        }
        measureInput(warm, 1u << 20, &arrangements[a]);
        for (RelayRuns* r : order)
            note(r->placedInput[a], nullptr,
                 measureInput(r->relay, settings.inBytes, &arrangements[a]));
    }
    restoreArrangement(workerMask);
    measureInput(warm, 1u << 20); // the same stall, untimed
}

// `arranged`: with the arrangements, whose worker's mask as it was is
// `workerMask`, put back after each repetition (and by bench/run, should
// the driver die meanwhile).
void measureRepetitions(std::vector<RelayRuns>& relays, bool arranged,
                        const std::string& workerMask) {
    for (int rep = 0; rep < settings.reps; ++rep) {
        std::fprintf(stderr, "\rbench: relays, repetition %d of %d", rep + 1, settings.reps);
        std::vector<RelayRuns*> order;
        order.reserve(relays.size());
        for (auto& r : relays)
            order.push_back(&r);
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(rep)));
        std::erase_if(order, [](const RelayRuns* r) { return !r->available; });
        measureTransfers(order);
        // The arrangements come last in a repetition, so that moving the
        // workers comes between none of its other figures.
        if (arranged)
            measurePlacedInput(order, relays[0].relay, workerMask);
    }
    std::fprintf(stderr, "\n");
}

void describeCounts(const std::string& relay, const std::string& what, const SyscallFigure& f) {
    details() << relay << ", system calls per " << what << ": " << fixed(f.perUnit, 1) << " =";
    for (const auto& [name, n] : f.breakdown)
        if (std::abs(n) >= 0.05)
            details() << " " << name << " " << fixed(n, 1);
    details() << "\n";
}

// Once for each relay: the counts do not drift as times do.
void countSystemCalls(std::vector<RelayRuns>& relays) {
    auto mebibytes = [](std::size_t bytes) { return static_cast<double>(bytes) / mebibyte; };
    for (auto& r : relays) {
        if (!r.available || r.name == "minimal′")
            continue;
        std::fprintf(stderr, "bench: counting system calls of %s\n", r.name.c_str());
        SyscallFigure out = countPerUnit(r.relay, Work::output, settings.straceOutBytes,
                                         mebibytes(settings.straceOutBytes));
        SyscallFigure in = countPerUnit(r.relay, Work::input, settings.straceInBytes,
                                        mebibytes(settings.straceInBytes));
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
}

// Adds one row: `field` of every relay, the reference again only where the
// figure has a noise band.
template <typename Field>
void addRelayRow(const std::vector<RelayRuns>& relays, const Figure& f, Field field, bool banded) {
    std::vector<const Series*> columns;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const RelayRuns& r = relays[i];
        if (i == 1 && !banded)
            columns.push_back(nullptr);
        else
            columns.push_back(r.available ? &std::invoke(field, r) : nullptr);
    }
    if (!columns[0])
        columns[0] = &missingSeries();
    if (!columns[2])
        columns[2] = &missingSeries();
    addRow(f, columns, settings.peers ? 5 : 3);
}

void addRelayRows(const std::vector<RelayRuns>& relays, bool arranged) {
    auto row = [&](const Figure& f, auto field, bool banded) {
        addRelayRow(relays, f, field, banded);
    };
    std::vector<std::string> names = {"minimal relay", "minimal relay again", "termrelay"};
    if (settings.peers)
        names.insert(names.end(), {"script", "socat"});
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
}

std::string placedRatios(const RelayRuns& a, const RelayRuns& b) {
    std::string text;
    for (std::size_t i = 0; i < arrangementCount; ++i)
        if (a.placedInput[i].usable() && b.placedInput[i].usable())
            text += (text.empty() ? "" : " ") +
                    fixed(pairedRatio(a.placedInput[i], b.placedInput[i]), 2);
    return text.empty() ? "-" : text;
}

// The rates of every repetition, for a look at how they spread.
void describeRepetitions(const std::vector<RelayRuns>& relays, bool arranged) {
    for (const auto& r : relays) {
        auto list = [&](const char* what, const Series& series) {
            details() << r.name << ", " << what << " by repetition:";
            for (double v : series.perRep)
                details() << " " << fixed(v, 1);
            details() << "\n";
        };
        list("output raw MB/s", r.outRaw);
        list("output translated MB/s", r.outNormal);
        list("input MB/s", r.input);
        for (std::size_t a = 0; arranged && a < arrangementCount; ++a)
            list(arrangements[a].name, r.placedInput[a]);
    }
}

// termrelay against each peer, where the table has only ratios to the
// reference.
void describeAgainstPeers(const std::vector<RelayRuns>& relays) {
    const RelayRuns& tr = relays[2];
    if (!tr.available)
        return;
    auto ratio = [&](const char* what, Series RelayRuns::*field, const RelayRuns& peer) {
        return std::string(what) + " " + fixed(pairedRatio(tr.*field, peer.*field), 2);
    };
    details() << "termrelay against each peer, paired by repetition:";
    for (std::size_t i = 3; i < relays.size(); ++i) {
        const RelayRuns& p = relays[i];
        if (!p.available)
            continue;
        details() << " " << p.name << ": " << ratio("output raw", &RelayRuns::outRaw, p) << ", "
                  << ratio("translated", &RelayRuns::outNormal, p) << ", "
                  << ratio("input", &RelayRuns::input, p) << ", placed input "
                  << placedRatios(tr, p) << ", " << ratio("echo median", &RelayRuns::echoMedian, p)
                  << ", " << ratio("echo p99", &RelayRuns::echoP99, p) << ", "
                  << ratio("flood key median", &RelayRuns::floodMedian, p) << ", "
                  << ratio("flood key p99", &RelayRuns::floodP99, p) << ";";
    }
    details() << "\n";
}

} // namespace

void benchRelays() {
    std::vector<RelayRuns> relays = relaysToMeasure();
    std::string workerMask;
    bool arranged = settings.placements && placementsPossible(workerMask);
    leaveOutBroken(relays);
    measureRepetitions(relays, arranged, workerMask);
    countSystemCalls(relays);
    addRelayRows(relays, arranged);
    describeRepetitions(relays, arranged);
    describeAgainstPeers(relays);
}

} // namespace bench
