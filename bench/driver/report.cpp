/*
 * Collects the benchmark's results in memory and renders them at the end as Markdown tables, a
 * tab-separated list of ratios and a free text of details. addSection must come before addRow,
 * because a row goes to the last section opened. For each row, addRow takes the noise band,
 * appends lines to the shared ratio stream, reaches a verdict and stores the finished table line.
 * printTables, writeDetails and writeRatios only read what has gathered by then, so they belong
 * after the last row.
 */
#include "report.h"

#include "command_line.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

struct Section {
    std::string title, caption;
    std::vector<std::string> names; // reference, reference again, subject, peers
    std::vector<std::string> rows;
};
std::vector<Section> sections;
std::ostringstream ratios;
std::ostringstream detailText;

bool judgedByBand(Goal goal) {
    return goal == Goal::higher || goal == Goal::lower || goal == Goal::lowerRef;
}

// One line per program other than the reference: section, figure, the side
// that is better, the noise band (or "-"), the limit as a ratio to the
// reference (or "-"), the reference's figure, program, ratio. A figure
// judged by its own value has its limit drawn as the ratio of that value to
// the reference's figure.
void noteRatios(const Figure& f, const std::vector<const Series*>& columns, const Band* band) {
    const Section& section = sections.back();
    const Series& ref = *columns[0];
    // Without a usable reference there is nothing to divide by, so the figure gets no lines at
    // all.
    if (!ref.usable())
        return;
    double reference = f.value(ref);
    // 0 stands for no limit and is written as "-" below. For atMostValue, a limit of 8 against a
    // reference figure of 4 becomes 2.000.
    double limit = f.goal == Goal::atMost                         ? f.limit
                   : f.goal == Goal::atMostValue && reference > 0 ? f.limit / reference
                                                                  : 0;
    const char* better = f.goal == Goal::higher ? "higher" : f.goal == Goal::none ? "-" : "lower";
    // Without a band, two dashes fill its two columns, so every line keeps the nine fields that
    // writeRatios names in its header.
    std::string prefix = section.title + "\t" + f.name + "\t" + better + "\t" +
                         (band ? fixed(band->low, 3) + "\t" + fixed(band->high, 3) : "-\t-") +
                         "\t" + (limit > 0 ? fixed(limit, 3) : "-") + "\t" +
                         fixed(reference, f.digits);
    // Starts at 2 because column 1 is the reference again, whose spread the band already
    // expresses.
    for (std::size_t i = 2; i < columns.size() && i < section.names.size(); ++i)
        if (columns[i] && columns[i]->usable())
            ratios << prefix << "\t" << section.names[i] << "\t"
                   << fixed(pairedRatio(*columns[i], ref), 4) << "\n";
}

// The row's name and its cells: each figure, its ratio to the reference in
// brackets, and on the reference again the noise band.
std::string cells(const Figure& f, const std::vector<const Series*>& columns, const Band& band) {
    const Series& ref = *columns[0];
    std::string row = "| " + f.name + " |";
    for (std::size_t i = 0; i < sections.back().names.size(); ++i) {
        // A list of columns shorter than the names leaves blank cells, which keeps the row as wide
        // as the header.
        const Series* s = i < columns.size() ? columns[i] : nullptr;
        if (!s)
            row += " |";
        else if (!s->usable())
            row += " n/a |";
        else {
            row += " " + fixed(f.value(*s), f.digits);
            // The ratio comes from the per-repetition values whatever f.value shows, so a pooled
            // figure and its bracket rest on different data.
            if (i > 0 && ref.usable())
                row += " (" + fixed(pairedRatio(*s, ref), 2) + ")";
            if (i == 1 && judgedByBand(f.goal))
                row += " [" + fixed(band.low, 2) + "–" + fixed(band.high, 2) + "]";
            row += " |";
        }
    }
    return row;
}

// Both texts stay empty for Goal::none, which leaves the last two cells of the row blank.
struct Verdict {
    std::string target, met;
};

// Inside the noise band on the better side; unless only the reference
// counts, against each peer as well.
Verdict judgeAgainstBand(const Figure& f, const std::vector<const Series*>& columns,
                         const Band& band, std::size_t firstNonPeer) {
    const Series& ref = *columns[0];
    const Series& subject = *columns[2];
    bool higher = f.goal == Goal::higher;
    // With a band of 0.95 to 1.05, a ratio of 0.96 passes when higher is better and 0.94 does not;
    // when lower is better, anything up to 1.05 passes.
    auto within = [&](double r) { return higher ? r >= band.low : r <= band.high; };
    Verdict v;
    v.target = higher ? "≥ " + fixed(band.low, 2) : "≤ " + fixed(band.high, 2);
    // Usability is tested first because pairedRatio gives 0 when there are no pairs, and 0 would
    // pass where lower is better.
    bool good = subject.usable() && ref.usable() && within(pairedRatio(subject, ref));
    // Peers start at column 3, so a firstNonPeer of 3 or less means there are none to compare
    // with. One failed peer settles the verdict, and null or unusable peers are passed over.
    if (f.goal != Goal::lowerRef && firstNonPeer > 3) {
        v.target += higher ? ", no peer ahead" : ", no peer below";
        for (std::size_t i = 3; i < columns.size() && i < firstNonPeer; ++i)
            if (columns[i] && columns[i]->usable() && good)
                good = within(pairedRatio(subject, *columns[i]));
    }
    v.met = good ? "yes" : "**no**";
    return v;
}

Verdict judge(const Figure& f, const std::vector<const Series*>& columns, const Band& band,
              std::size_t firstNonPeer) {
    const Series& ref = *columns[0];
    // The reference and the subject are dereferenced unchecked: columns needs at least three
    // entries, and a failed series must be passed as an unusable Series, not as null.
    const Series& subject = *columns[2];
    bool good = subject.usable() && ref.usable();
    switch (f.goal) {
    case Goal::none:
        return {};
    case Goal::higher:
    case Goal::lower:
    case Goal::lowerRef:
        return judgeAgainstBand(f, columns, band, firstNonPeer);
    case Goal::atMost:
        good = good && pairedRatio(subject, ref) <= f.limit;
        return {"≤ " + fixed(f.limit, 2), good ? "yes" : "**no**"};
    case Goal::atMostValue:
        // An absolute limit needs no reference, so this replaces the earlier test and can pass
        // even when the reference failed.
        good = subject.usable() && f.value(subject) <= f.limit;
        return {"≤ " + fixed(f.limit, 0), good ? "yes" : "**no**"};
    }
    return {};
}

} // namespace

// Needs at least three names, since printTables reads names[2] as the subject. The caption copies
// names[0] before the names are moved away.
void addSection(std::string title, std::vector<std::string> names) {
    std::string caption =
        "Each cell: the median over " + std::to_string(settings.reps) +
        " repetitions, and in brackets its ratio to " + names[0] +
        ", the reference. A ratio is the median of the " + std::to_string(settings.reps) +
        " per-repetition ratios (each program against the reference run in the same "
        "repetition), so it need not equal the ratio of the two medians beside it.";
    sections.push_back({std::move(title), std::move(caption), std::move(names), {}});
}

void addRow(const Figure& f, const std::vector<const Series*>& columns, std::size_t firstNonPeer) {
    Band band = noiseBand(columns[1], *columns[0]);
    // The ratio lines are written on quick runs too; only the verdict below is withheld.
    noteRatios(f, columns, columns[1] && columns[1]->usable() ? &band : nullptr);
    Verdict v = judge(f, columns, band, firstNonPeer);
    // Three repetitions cannot place a ratio against a noise band: a quick
    // run shows the figures and judges none of them.
    if (settings.quick && f.goal != Goal::none) {
        v.target += " (quick run)";
        v.met = "—";
    }
    // cells ends its text with a bar, so these two cells complete the row under the header's
    // target and met columns.
    sections.back().rows.push_back(cells(f, columns, band) + " " + v.target + " | " + v.met + " |");
}

std::string fixed(double v, int digits) {
    // snprintf never writes past the buffer; a longer number is cut to 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::ostream& details() {
    return detailText;
}

void printTables() {
    for (const Section& s : sections) {
        std::printf("**%s%s.** %s\n\n| figure |", s.title.c_str(),
                    settings.peers ? " and its peers" : " alone", s.caption.c_str());
        for (std::size_t i = 0; i < s.names.size(); ++i)
            std::printf(" %s%s |", s.names[i].c_str(),
                        i == 0   ? " (reference)"
                        : i == 1 ? " [noise band]"
                                 : "");
        std::printf(" target (%s's ratio) | met |\n|---|", s.names[2].c_str());
        // One rule per name, plus the first for the figure and two for target and met: four names
        // give seven columns, as in the header and the rows.
        for (std::size_t i = 0; i < s.names.size(); ++i)
            std::printf("---|");
        std::printf("---|---|\n");
        for (const auto& row : s.rows)
            std::printf("%s\n", row.c_str());
        std::printf("\n");
    }
}

void writeDetails(const std::string& path) {
    if (path.empty())
        return;
    std::ofstream f(path);
    f << detailText.str();
}

void writeRatios(const std::string& path) {
    if (path.empty())
        return;
    std::ofstream f(path);
    f << "section\tfigure\tbetter\tband_low\tband_high\tlimit\treference\tprogram\tratio\n"
      << ratios.str();
}

} // namespace bench
