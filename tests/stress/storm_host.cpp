// A host for the launcher's signal storms: catches the relayed signals
// (SIGTERM left at its default when asked, so that it can die of one), says
// "ready <pid> <launcher pid>", lives for the given time whatever arrives,
// and exits with the given code after one line "exiting <code>".
//   storm-host CODE LIFE_MICROS DIE_ON_TERM(0|1)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile sig_atomic_t caught = 0;

void onSignal(int) {
    caught = caught + 1;
}

void say(const char* text, int n) {
    if (n > 0) {
        (void)!write(STDOUT_FILENO, text, static_cast<std::size_t>(n));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 100;
    }
    const int code = std::atoi(argv[1]);
    const long life = std::atol(argv[2]);
    const bool dieOnTerm = argv[3][0] == '1';

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) {
        if (s != SIGTERM || !dieOnTerm) {
            sigaction(s, &sa, nullptr);
        }
    }

    char line[64];
    say(line, std::snprintf(line, sizeof line, "ready %d %d\n", static_cast<int>(getpid()),
                            static_cast<int>(getppid())));

    timespec left{life / 1000000, (life % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    // Once it has said so, it exits with the code: a SIGTERM that arrives
    // during the exit stays pending instead of killing it.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    say(line, std::snprintf(line, sizeof line, "exiting %d\n", code));
    return code;
}
