// The processes the benchmark starts, and what the kernel says of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

// How long any answer may take: a start, a ready byte, an end.
constexpr double handshakeSeconds = 10;

double secondsSince(Clock::time_point t0);

// `prefix` followed by `more`.
Argv concat(Argv prefix, const Argv& more);

// Starts argv[0] (no path search) in a process group of its own with the
// given standard descriptors, and `extra` (an open descriptor) as descriptor
// 3 when it is not -1.
pid_t spawn(const Argv& argv, int in, int out, int err, int extra = -1);

int devNull();

// Waits for the process for up to `seconds`, then kills its group; returns
// its status, or -1 when it had to be killed.
int reap(pid_t pid, double seconds);

// The process's time on the CPU so far.
std::uint64_t cpuNanoseconds(pid_t pid);

struct Memory {
    double rssKiB = 0, hwmKiB = 0, anonKiB = 0;
};

Memory memoryOf(pid_t pid);

// A path in the benchmark's own temporary directory.
std::string scratch(const std::string& name);

} // namespace bench
