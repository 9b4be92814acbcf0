// termrelay: runs one command on a new pseudo-terminal of a given size and
// relays bytes between termrelay's standard input and output and that
// terminal. Six-byte resize frames in the input change the window size.
//
//   termrelay <cols> <rows> <cwd> <cmd> [args...]
//
// The child's process id goes to standard error as "PID=%d\n"; termrelay
// ends with the command's exit code (1 when the command was killed).
//
// main.cpp is the story: parse, repair the standard descriptors, take the
// signals, start the command, relay, wait.
#include "command_line.h"
#include "relay.h"
#include "signals.h"
#include "terminal.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (const char* answer = termrelay::answerRequested(argc, argv)) {
        return termrelay::printAnswer(answer);
    }
    termrelay::CommandLine line;
    if (!termrelay::parseCommandLine(argc, argv, &line)) {
        fprintf(stderr, "usage: termrelay <cols> <rows> <cwd> <cmd> [args...]\n");
        return 1;
    }
    termrelay::repairStandardDescriptors();
    termrelay::setOwnDispositions();
    termrelay::Child child = termrelay::startCommand(line);

    // Standard input is non-blocking while the relay runs.
    termrelay::makeInputNonBlocking();
    termrelay::relay(child);
    termrelay::putInputFlagsBack();
    return termrelay::waitForChild(child.pid);
}
