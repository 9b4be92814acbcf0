// Probe: puts its terminal in raw mode, says "ready", then reports each byte
// it receives ("b XX", hex) and each window-size change ("winch COLS ROWS",
// from TIOCGWINSZ). Bytes that arrived before a size change are reported
// before it. Ends with "bye" on the size 999 x 99, the tests' end marker.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t resized = 0;

void onWinch(int) {
    resized = 1;
}

void say(const char* line) {
    (void)!write(STDOUT_FILENO, line, std::strlen(line));
}

void reportWaitingBytes() {
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char line[16];
            std::snprintf(line, sizeof line, "b %02x\n", buf[i]);
            say(line);
        }
    }
}

} // namespace

int main() {
    termios t;
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigaction(SIGWINCH, &sa, nullptr);
    sigset_t winch;
    sigset_t none;
    sigemptyset(&winch);
    sigemptyset(&none);
    sigaddset(&winch, SIGWINCH);
    sigprocmask(SIG_BLOCK, &winch, nullptr);

    say("ready\n");
    for (;;) {
        if (resized != 0) {
            resized = 0;
            reportWaitingBytes();
            winsize ws{};
            ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
            char line[32];
            std::snprintf(line, sizeof line, "winch %u %u\n", ws.ws_col, ws.ws_row);
            say(line);
            if (ws.ws_col == 999 && ws.ws_row == 99) {
                say("bye\n");
                return 0;
            }
        }
        // pselect rather than poll: macOS's poll(2) lists devices, terminals
        // among them, as unsupported.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        timespec limit{30, 0};
        int n = pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, &limit, &none);
        if (n == 0) {
            return 2; // nobody is talking to us any more
        }
        if (n > 0) {
            reportWaitingBytes();
        }
    }
}
