// System calls of a relay per unit of work, counted by strace.
#pragma once

#include "relay_session.h"

#include <cstddef>
#include <map>
#include <string>

namespace bench {

enum class Work { output, input, keys };

struct SyscallFigure {
    double perUnit = 0;
    std::map<std::string, double> breakdown; // per unit, by system call
};

// The calls of a workload of size `amount` (bytes, or keystrokes), divided
// by `units`.
SyscallFigure countPerUnit(const Relay& relay, Work work, std::size_t amount, double units);

} // namespace bench
