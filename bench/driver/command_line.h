// What the benchmark is asked to measure, and how much of it: the command
// line, and the sizes of the workloads (smaller in a quick run).
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct Settings {
    bool quick = false, placements = false, peers = true;
    std::string tools, termrelay, launcher, details, ratios, candidate, only;
    int reps = 11;
    std::size_t outRawBytes = 32u << 20, outNormalBytes = 16u << 20, inBytes = 16u << 20;
    int keysPerRep = 100;
    std::size_t straceOutBytes = 8u << 20, straceInBytes = 4u << 20;
    int straceKeys = 200, straceRuns = 3;
    int startsPerRep = 40, signalsPerRep = 40;
};

// Set once from the command line, before anything is measured.
extern Settings settings;

// Fills `settings`; false when the command line is not understood.
bool parseCommandLine(int argc, char** argv);

void printUsage();

} // namespace bench
