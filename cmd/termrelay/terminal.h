// The pseudo-terminal: its attributes, opening it, and starting the command
// on it.
#pragma once

#include "command_line.h"

#include <cstddef>

#include <sys/types.h>

namespace termrelay {

// The terminal's master side. Ours alone: the child closes its copy before
// it starts the command, so the master may be non-blocking. It is in packet
// mode: each read brings either TIOCPKT_DATA and then output, or one status
// byte alone, which says among other things that the output has stopped
// (TIOCPKT_STOP) or started again. -1 until startCommand opens it.
extern int master_fd;

struct Child {
    pid_t pid;
    int slave; // termrelay's own hold on the terminal's other side
};

// Descriptors 0, 1 and 2 must be open before termrelay opens anything, or
// the terminal's master would take a free number among them: closed standard
// input would read the command's output back as its keyboard input, closed
// standard output would type all output back in, and closed standard error
// would type the process-id line into the terminal. /dev/null stands in for
// a closed one; the command never sees it, as its 0 to 2 are the terminal.
void repairStandardDescriptors();

// What forkpty does, except that termrelay keeps its own descriptor of the
// terminal's other side. On the last close of that side macOS first waits
// for the output to drain (60 clock ticks, 0.6 seconds, for a blocking
// descriptor; not at all for a non-blocking one) and then throws away
// whatever is still unread, so a fast command's output could vanish before
// the relay reads it, or its close could stall; holding the side open until
// the relay has drained the terminal closes that window.
//
// The PID line is written before it returns; a failure ends termrelay with
// "forkpty: <error>".
Child startCommand(const CommandLine& line);

// How many bytes of output the terminal says it holds for the master to
// read. Linux counts with FIONREAD what its line discipline holds (4095 bytes
// at most); macOS counts with TIOCOUTQ the output queue the master reads from
// (its FIONREAD on the master would count the input side). 0 when it cannot
// be told.
std::size_t outputCountedByTerminal();

// What a terminal may hold beyond its count: Linux keeps what the command
// wrote in buffers in front of the line discipline until there is room in
// it (about 16 KiB on Linux 6; the margin is four times that). macOS has no
// such buffers; there the margin only covers a count that reads low.
constexpr std::size_t uncountedOutput = 64 * 1024;

// Restarts the terminal's output if it is stopped, by Ctrl-S under IXON or
// by the command's own tcflow(TCOOFF), through the kernel and termrelay's
// own hold on the terminal's other side: no key is typed, so the command
// reads nothing, whatever its modes make of a key (after a Ctrl-V, under
// EXTPROC, with the start key disabled or IXON just turned off). Nothing to
// do once that hold has been let go (slave < 0). False when the kernel
// refused, and the output may still be stopped: the caller tries again.
bool restartTerminalOutput(int slave);

} // namespace termrelay
