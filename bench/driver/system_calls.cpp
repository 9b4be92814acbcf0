#include "system_calls.h"

#include "command_line.h"
#include "statistics.h"
#include "workloads.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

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
        if (w.size() < 5 || std::isdigit(static_cast<unsigned char>(w[0][0])) == 0 ||
            w.back() == "total")
            continue;
        counts[w.back()] += std::strtod(w[3].c_str(), nullptr);
    }
    return counts;
}

Relay underStrace(const Relay& relay, const std::string& out) {
    return [relay, out](const Argv& command) {
        return concat({"/usr/bin/strace", "-c", "-o", out, "--"}, relay(command));
    };
}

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

} // namespace

// Those of a workload of size `amount`, less those of the same workload of
// size 0 (the start and the end of the relay cancel out); the median of a few
// runs.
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

} // namespace bench
