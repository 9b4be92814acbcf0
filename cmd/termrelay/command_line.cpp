// termrelay's command line (see command_line.h).
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace termrelay {

namespace {

// A window dimension, read as atoi reads it (leading white space, an optional
// sign, decimal digits up to the first other character; no digits gives 0),
// but without atoi's overflow: the digits are accumulated modulo 2^32 in
// unsigned arithmetic and negated the same way, so the result is the low 16
// bits of the number as written, however long it is. -1 gives 65535 and
// 65536*n + 80 gives 80, as the window field keeps only the low 16 bits.
std::uint16_t parseDimension(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<std::uint16_t>(value & 0xffffu);
}

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION: the build gives the project's version"
#endif

constexpr char versionText[] = "termrelay " MORVANE_VERSION "\n";

constexpr char helpText[] =
    "usage: termrelay <cols> <rows> <cwd> <cmd> [args...]\n"
    "       termrelay --version | --help\n"
    "\n"
    "Runs cmd on a new pseudo-terminal of cols x rows in cwd and relays bytes\n"
    "between standard input and output and that terminal.\n"
    "The six input bytes FF 01 CC CC RR RR (columns, rows: big-endian) set the\n"
    "window size. The command's process id goes to standard error as PID=<pid>;\n"
    "the exit status is the command's (1 if a signal ended it).\n"
    "Manual: termrelay(1); in the app bundle, where man does not look for it:\n"
    "  man -M /path/to/App.app/Contents/Resources/man termrelay\n";

} // namespace

bool parseCommandLine(int argc, char** argv, CommandLine* line) {
    if (argc < 5) {
        return false;
    }
    line->cols = parseDimension(argv[1]);
    line->rows = parseDimension(argv[2]);
    line->cwd = argv[3];
    line->childArgv = argv + 4;
    return true;
}

const char* answerRequested(int argc, char** argv) {
    if (argc != 2) {
        return nullptr;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        return versionText;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        return helpText;
    }
    return nullptr;
}

int printAnswer(const char* text) {
    if (fputs(text, stdout) < 0 || fflush(stdout) != 0) {
        int err = errno;
        fprintf(stderr, "termrelay: write: %s\n", strerror(err));
        return 1;
    }
    return 0;
}

} // namespace termrelay
