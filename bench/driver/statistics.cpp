#include "statistics.h"

#include <algorithm>
#include <cmath>

namespace bench {

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
    return v[std::min(rank, v.size() - 1)];
}

const Series& missingSeries() {
    static const Series missing = [] {
        Series m;
        m.ok = false;
        return m;
    }();
    return missing;
}

Series fromValue(double v) {
    Series s;
    addValue(s, v);
    return s;
}

void addValue(Series& s, double v) {
    s.perRep.push_back(v);
    s.pooled.push_back(v);
}

void addSamples(Series& middle, Series& high, const std::vector<double>& samples) {
    if (samples.empty()) {
        middle.ok = high.ok = false;
        return;
    }
    middle.perRep.push_back(median(samples));
    high.perRep.push_back(quantile(samples, 0.99));
    middle.pooled.insert(middle.pooled.end(), samples.begin(), samples.end());
    high.pooled.insert(high.pooled.end(), samples.begin(), samples.end());
}

double medianOfReps(const Series& s) {
    return median(s.perRep);
}

double pooledMedian(const Series& s) {
    return median(s.pooled);
}

double p99(const Series& s) {
    return quantile(s.pooled, 0.99);
}

double pairedRatio(const Series& a, const Series& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.perRep.size() && i < b.perRep.size(); ++i)
        if (b.perRep[i] > 0)
            r.push_back(a.perRep[i] / b.perRep[i]);
    return median(r);
}

// The ratios of the reference against itself, from the 10th to the 90th
// percentile (with 11 pairs: all but the most extreme pair on each side),
// taken as a distance w from 1 on the wider side; the band is 1 - w to 1 + w.
// Quartiles would be too narrow: some figures are bimodal on this kind of
// machine (a run lands on a fast or a slow schedule), and a quarter of the
// pairs can sit far out.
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

} // namespace bench
