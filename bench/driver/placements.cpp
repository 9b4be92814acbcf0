/*
 * Pins processes to one of two cores and steers the kernel's unbound workqueue threads through
 * their mask file. The two cores are looked up once, and each mask and binding is derived from
 * them. placementsPossible has to run first, since it yields the mask text that restoreArrangement
 * later writes back.
 */
#include "placements.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <unistd.h>

namespace bench {

namespace {

// The cores the unbound workqueues may use, as the kernel's hexadecimal mask;
// writing it takes root.
const char* const workerMaskFile = "/sys/devices/virtual/workqueue/cpumask";

// The first two processors this process may run on (-1 where there is none),
// and the whole set, to go back to.
struct Cores {
    int id[2] = {-1, -1};
    cpu_set_t all;
};

Cores usableCores() {
    Cores c;
    CPU_ZERO(&c.all);
    // On failure both ids stay -1, which placementsPossible takes as too few cores.
    if (sched_getaffinity(0, sizeof c.all, &c.all) != 0)
        return c;
    int found = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &c.all))
            c.id[found++] = static_cast<int>(cpu);
    return c;
}

// Set during static initialisation, before arrange narrows the driver's own affinity; a later
// lookup would find one core only.
const Cores cores = usableCores();

bool writeWorkerMask(const std::string& mask) {
    int fd = open(workerMaskFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, mask.data(), mask.size()) == static_cast<ssize_t>(mask.size());
    close(fd);
    return ok;
}

std::string coreMask(int core) {
    char text[32];
    // One bit per processor: processor 3 gives 1 << 3, written as "8".
    std::snprintf(text, sizeof text, "%llx\n", 1ull << coreId(core));
    return text;
}

} // namespace

int coreId(int core) {
    return cores.id[core];
}

bool bindToCore(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(coreId(core)), &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

bool placementsPossible(std::string& saved) {
    std::ifstream f(workerMaskFile);
    std::getline(f, saved);
    saved += "\n";
    // Writing back the mask just read tests for permission without changing anything.
    const char* why = cores.id[1] < 0           ? "it needs two cores"
                      : !f                      ? "there is no workqueue mask to read"
                      : !writeWorkerMask(saved) ? "writing the workqueue mask takes root"
                                                : nullptr;
    if (why)
        std::fprintf(stderr, "bench: --placements left out: %s\n", why);
    return why == nullptr;
}

bool arrange(const Arrangement& a) {
    // Pid 0 is the driver itself; with the reader on core 0 it goes to core 1.
    return writeWorkerMask(coreMask(a.worker)) && bindToCore(0, 1 - a.reader);
}

void restoreArrangement(const std::string& saved) {
    if (!writeWorkerMask(saved) || sched_setaffinity(0, sizeof cores.all, &cores.all) != 0) {
        std::fprintf(stderr, "\nbench: cannot put the kernel's worker or the driver back\n");
        std::exit(1);
    }
}

} // namespace bench
