#include "command_line.h"

#include <cstdio>
#include <cstring>

namespace bench {

Settings settings;

namespace {

// Three repetitions and small transfers: enough to see that everything runs
// and roughly where the figures lie, too few to judge them.
void makeQuick(Settings& s) {
    s.reps = 3;
    s.outRawBytes = 4u << 20;
    s.outNormalBytes = 1u << 20;
    s.inBytes = 1u << 20;
    s.keysPerRep = 30;
    s.straceOutBytes = 1u << 20;
    s.straceInBytes = 1u << 20;
    s.straceKeys = 30;
    s.straceRuns = 1;
    s.startsPerRep = 10;
    s.signalsPerRep = 10;
}

} // namespace

bool parseCommandLine(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--quick") == 0)
            settings.quick = true;
        else if (std::strcmp(argv[i], "--details") == 0 && valued)
            settings.details = argv[++i];
        else if (std::strcmp(argv[i], "--ratios") == 0 && valued)
            settings.ratios = argv[++i];
        else if (std::strcmp(argv[i], "--candidate") == 0 && valued)
            settings.candidate = argv[++i];
        else if (std::strcmp(argv[i], "--placements") == 0)
            settings.placements = true;
        else if (std::strcmp(argv[i], "--no-peers") == 0)
            settings.peers = false;
        else if (std::strcmp(argv[i], "--only") == 0 && valued)
            settings.only = argv[++i];
        else
            return false;
    }
    if (argc - i != 3)
        return false;
    // The launcher is measured against its peers alone (tini is its
    // reference): without them, only termrelay is.
    if (!settings.peers) {
        if (settings.only == "launcher")
            return false;
        settings.only = "termrelay";
    }
    settings.tools = argv[i];
    settings.termrelay = argv[i + 1];
    settings.launcher = argv[i + 2];
    if (settings.quick)
        makeQuick(settings);
    return true;
}

void printUsage() {
    std::fprintf(stderr,
                 "usage: bench [--quick] [--details FILE] [--ratios FILE] "
                 "[--candidate TERMRELAY] [--only termrelay|launcher] [--placements] [--no-peers] "
                 "TOOLS_DIR TERMRELAY LAUNCHER\n");
}

} // namespace bench
