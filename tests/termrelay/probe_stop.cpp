// Probe for a command that stops its own output: it turns echo off and says
// "ready"; once the file FILE exists (the driver's word), it stops the terminal's output with
// tcflow(TCOOFF), prints the numbers 1 to LINES, one a line, then "END", and exits with STATUS. It
// never reads its input. Exit 3 when the word never comes.
//   probe-stop FILE LINES STATUS
#include <cstdio>
#include <cstdlib>

#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) {
        return 2;
    }
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    (void)!write(STDOUT_FILENO, "ready\n", 6);
    for (int waited = 0; access(argv[1], F_OK) != 0; waited += 10) {
        if (waited > 60000) {
            return 3;
        }
        usleep(10 * 1000);
    }
    if (tcflow(STDOUT_FILENO, TCOOFF) != 0) {
        perror("tcflow");
        return 4;
    }
    long lines = std::strtol(argv[2], nullptr, 10);
    static char buf[4096];
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    for (long i = 1; i <= lines; ++i) {
        std::printf("%ld\n", i);
    }
    std::printf("END\n");
    std::fflush(stdout);
    return std::atoi(argv[3]);
}
