// Where the processes that move pasted input run. Pasted input goes from the
// driver through the relay into the terminal, and the kernel's worker (an
// unbound workqueue thread) hands the terminal's input to the reader 4 KiB at
// a time. Which of them share a core sets the rate far more than anything a
// relay does (on two cores from under 50 to over 300 MB/s, for every relay
// alike), and left to the scheduler the arrangement changes from transfer to
// transfer and within one. --placements measures input in four fixed
// arrangements as well, the driver always on the core the reader is not on.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <sys/types.h>

namespace bench {

struct Arrangement {
    const char* name;
    int reader, relay, worker; // 0: the first core, 1: the second
};
inline constexpr Arrangement arrangements[] = {
    {"input, reader beside the kernel's worker, relay apart, MB/s", 0, 1, 0},
    {"input, reader apart, relay beside the kernel's worker, MB/s", 0, 1, 1},
    {"input, reader, relay and the kernel's worker on one core, MB/s", 0, 0, 0},
    {"input, reader beside the relay, the kernel's worker apart, MB/s", 0, 0, 1},
};
inline constexpr std::size_t arrangementCount = std::size(arrangements);

// The processor number of the first (0) or the second (1) core this process
// may run on, or -1 where there is none.
int coreId(int core);

bool bindToCore(pid_t pid, int core);

// Whether the arrangements can be made: two cores, and the worker's mask
// readable (kept in `saved`) and writable.
bool placementsPossible(std::string& saved);

// Puts the kernel's worker and the driver where the arrangement says.
bool arrange(const Arrangement& a);

// Puts the worker's mask and the driver's cores back as they were.
void restoreArrangement(const std::string& saved);

} // namespace bench
