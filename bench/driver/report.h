// What the benchmark reports: a Markdown table for each side, each with a
// header that names the programs it measures and a verdict for each figure;
// every ratio and noise band in a tab-separated file for bench/plot.py to
// draw; and the details (per-call counts, per-repetition figures).
#pragma once

#include "statistics.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// How a figure is judged.
enum class Goal {
    none,        // reported only
    higher,      // ratio at least the noise band's low end, and no peer ahead
    lower,       // ratio at most the noise band's high end, and no peer below
    lowerRef,    // ratio at most the noise band's high end
    atMost,      // ratio at most `limit`
    atMostValue, // value at most `limit`
};

struct Figure {
    std::string name;
    int digits;
    Goal goal = Goal::none;
    double limit = 1;
    // The figure shown: by default the median of the repetitions' figures.
    double (*value)(const Series&) = medianOfReps;
};

// Opens a table. `names`: the reference, the reference again, the subject,
// then its peers.
void addSection(std::string title, std::vector<std::string> names);

// One row of the last table: a series per column of its names (null for an
// empty cell). Ratios are to the reference, pair by pair. Columns from
// `firstNonPeer` on are shown but judge nothing.
void addRow(const Figure& f, const std::vector<const Series*>& columns,
            std::size_t firstNonPeer = 6);

// The text of `v` with the given number of digits after the point.
std::string fixed(double v, int digits);

// Where the details go; written out by writeDetails.
std::ostream& details();

void printTables();

// Each does nothing when `path` is empty.
void writeDetails(const std::string& path);
void writeRatios(const std::string& path);

} // namespace bench
