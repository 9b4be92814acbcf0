// The host that the launcher benchmarks start, directly and under each
// supervisor.
//
//   probehost exit        exits at once with 0 (start overhead)
//   probehost serve FD    writes 'R' to FD, then for each SIGHUP writes the
//                         CLOCK_MONOTONIC time of its handler's entry to FD
//                         (two 64-bit words: seconds, nanoseconds); exits 0
//                         on SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

int reportFd = -1;

void onHangup(int) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t words[2] = {now.tv_sec, now.tv_nsec};
    (void)!write(reportFd, words, sizeof words);
}

void onTerminate(int) {
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "exit") == 0)
        return 0;
    if (argc < 3 || std::strcmp(argv[1], "serve") != 0)
        return 2;
    reportFd = std::atoi(argv[2]);
    struct sigaction action {};
    action.sa_handler = onHangup;
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = onTerminate;
    sigaction(SIGTERM, &action, nullptr);
    if (write(reportFd, "R", 1) != 1)
        return 1;
    for (;;)
        pause();
}
