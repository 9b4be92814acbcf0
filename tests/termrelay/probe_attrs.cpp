// Probe: prints its terminal's attributes and window size, one per line:
// the four flag words (speed bits left out), every control character, the
// two speeds and the size as COLS ROWS.
#include <cstdio>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int main() {
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) {
        std::perror("tcgetattr");
        return 2;
    }
    tcflag_t cflag = t.c_cflag;
#ifdef CBAUD
    cflag &= ~static_cast<tcflag_t>(CBAUD);
#endif
#ifdef CBAUDEX
    cflag &= ~static_cast<tcflag_t>(CBAUDEX);
#endif
    std::printf("iflag=%llx\n", static_cast<unsigned long long>(t.c_iflag));
    std::printf("oflag=%llx\n", static_cast<unsigned long long>(t.c_oflag));
    std::printf("cflag=%llx\n", static_cast<unsigned long long>(cflag));
    std::printf("lflag=%llx\n", static_cast<unsigned long long>(t.c_lflag));
    std::printf("cc=");
    for (int i = 0; i < NCCS; ++i) {
        std::printf("%s%u", i == 0 ? "" : ",", static_cast<unsigned>(t.c_cc[i]));
    }
    std::printf("\n");
    std::printf("ispeed=%llu\n", static_cast<unsigned long long>(cfgetispeed(&t)));
    std::printf("ospeed=%llu\n", static_cast<unsigned long long>(cfgetospeed(&t)));
    winsize ws{};
    ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
    std::printf("size=%u %u\n", ws.ws_col, ws.ws_row);
    return 0;
}
