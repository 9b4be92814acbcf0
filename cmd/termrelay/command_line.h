// termrelay's command line: the run it asks for, or the answer to
// --version or --help.
#pragma once

#include <cstdint>

namespace termrelay {

struct CommandLine {
    std::uint16_t cols;
    std::uint16_t rows;
    const char* cwd;
    char** childArgv; // from cmd on, ended by argv's own null entry
};

// false: fewer than four arguments, a usage error.
bool parseCommandLine(int argc, char** argv, CommandLine* line);

// `--version` or `--help` as the only argument: what a packager or an
// installer asks of a program without driving it. Neither can be mistaken
// for a run, which needs four arguments; anything else short of four stays
// a usage error. nullptr: not such a request.
const char* answerRequested(int argc, char** argv);

// The answer on standard output; status 1 if it could not all be written.
int printAnswer(const char* text);

} // namespace termrelay
