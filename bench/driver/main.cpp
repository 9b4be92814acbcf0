// Benchmark driver: measures termrelay against a minimal relay and its peers,
// and the launcher against tini and dumb-init, and prints a Markdown table for
// each side. --ratios writes every ratio and noise band to a tab-separated
// file, which bench/plot.py draws.
//
//   bench [--quick] [--details FILE] [--ratios FILE] [--candidate TERMRELAY]
//         [--only termrelay|launcher] [--placements] [--no-peers]
//         TOOLS_DIR TERMRELAY LAUNCHER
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
// four fixed arrangements over two cores (placements.h). --no-peers measures
// termrelay against the minimal relay alone, starting no peer; the launcher,
// whose reference is a peer, is then left out.
//
// main.cpp is the story: parse, measure the relays, measure the launcher,
// report.
#include "command_line.h"
#include "launcher.h"
#include "relays.h"
#include "report.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    if (!bench::parseCommandLine(argc, argv)) {
        bench::printUsage();
        return 2;
    }
    const bench::Settings& settings = bench::settings;
    // script runs its command through the shell named here.
    setenv("SHELL", "/bin/sh", 1);
    signal(SIGPIPE, SIG_IGN);

    if (settings.only != "launcher")
        bench::benchRelays();
    if (settings.only != "termrelay")
        bench::benchLauncher();
    bench::printTables();
    bench::writeDetails(settings.details);
    bench::writeRatios(settings.ratios);
    return 0;
}
