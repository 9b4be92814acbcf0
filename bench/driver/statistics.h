// The statistics every figure is made of: medians and quantiles of samples,
// a program's series of them over the repetitions, ratios paired by
// repetition, and the noise band.
#pragma once

#include <vector>

namespace bench {

double median(std::vector<double> v);

// The value below which the given share of the samples lie (nearest rank).
double quantile(std::vector<double> v, double q);

// One figure of one program: a value per repetition (the paired ratios are
// taken from these) and every sample (for pooled medians and percentiles).
struct Series {
    std::vector<double> perRep;
    std::vector<double> pooled;
    bool ok = true;
    bool usable() const { return ok && !perRep.empty(); }
};

// A series that failed: shown as "n/a".
const Series& missingSeries();

// A series of one value, for a figure measured once.
Series fromValue(double v);

// Adds a repetition's value, as its own sample too.
void addValue(Series& s, double v);

// Adds a repetition's samples: their median to `middle`, their 99th
// percentile to `high`, and every sample to both.
void addSamples(Series& middle, Series& high, const std::vector<double>& samples);

// The ways a figure can be taken from a series.
double medianOfReps(const Series& s);
double pooledMedian(const Series& s);
double p99(const Series& s);

// The median of the per-repetition ratios of a to b.
double pairedRatio(const Series& a, const Series& b);

struct Band {
    double low = 1, high = 1;
};

// How far two runs of the same program drift apart: `again` is the
// reference run against itself.
Band noiseBand(const Series* again, const Series& reference);

} // namespace bench
