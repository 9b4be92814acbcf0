// One workload through one relay: a transfer each way, or a run of
// keystrokes, with bench/ptyload as the command on the relay's terminal.
#pragma once

#include "placements.h"
#include "processes.h"
#include "relay_session.h"

#include <cstddef>
#include <vector>

namespace bench {

struct Transfer {
    bool ok = false;
    double seconds = 0, cpuSeconds = 0;
    std::size_t bytes = 0;
    Memory memory;
};

// The command's output: `bytes` written by the command, and what arrives
// after the terminal's newline translation when it is on (`normal`).
Transfer measureOutput(const Relay& relay, bool normal, std::size_t bytes);

// Pasted input: `bytes` into a raw-mode reader, with the processes held in
// the arrangement `placed` when it is given.
Transfer measureInput(const Relay& relay, std::size_t bytes, const Arrangement* placed = nullptr);

// Round trips of `keys` keystrokes through a raw-mode echo, in microseconds.
std::vector<double> measureEcho(const Relay& relay, int keys);

// The same with the command flooding its terminal with output meanwhile.
std::vector<double> measureFlood(const Relay& relay, int keys);

} // namespace bench
