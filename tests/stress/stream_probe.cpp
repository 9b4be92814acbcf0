// The command of termrelay's stress runs. Puts its terminal in raw mode,
// says "ready", then writes OUT bytes of the output stream and reads IN
// bytes of input at once, whichever the terminal allows, at most CHUNK
// bytes a call with PAUSE microseconds after each (a slow command), and
// ends with "\ngot N CHECKSUM\n" for what it read.
//   stream-probe OUT IN CHUNK PAUSE
#include "stream_pattern.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    const std::size_t outTotal = std::strtoull(argv[1], nullptr, 10);
    const std::size_t inTotal = std::strtoull(argv[2], nullptr, 10);
    const std::size_t chunk = std::min<std::size_t>(std::strtoull(argv[3], nullptr, 10), 65536);
    const auto pause = static_cast<useconds_t>(std::strtoul(argv[4], nullptr, 10));

    termios t;
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    (void)!write(STDOUT_FILENO, "ready\n", 6);

    std::size_t written = 0;
    std::size_t got = 0;
    std::uint64_t h = stress::checksumStart;
    static unsigned char buf[65536];
    while (written < outTotal || got < inTotal) {
        pollfd p[2] = {{STDIN_FILENO, static_cast<short>(got < inTotal ? POLLIN : 0), 0},
                       {STDOUT_FILENO, static_cast<short>(written < outTotal ? POLLOUT : 0), 0}};
        if (poll(p, 2, 60000) <= 0) {
            return 3;
        }
        if ((p[0].revents & POLLIN) != 0) {
            ssize_t n = read(STDIN_FILENO, buf, std::min(chunk, inTotal - got));
            if (n <= 0) {
                return 4;
            }
            for (ssize_t i = 0; i < n; ++i) {
                h = stress::checksumAdd(h, buf[i]);
            }
            got += static_cast<std::size_t>(n);
            if (pause > 0) {
                usleep(pause);
            }
        }
        if ((p[1].revents & POLLOUT) != 0) {
            const std::size_t len = std::min(chunk, outTotal - written);
            for (std::size_t i = 0; i < len; ++i) {
                buf[i] = stress::outputByte(written + i);
            }
            ssize_t n = write(STDOUT_FILENO, buf, len);
            if (n <= 0) {
                return 5;
            }
            written += static_cast<std::size_t>(n);
            if (pause > 0) {
                usleep(pause);
            }
        }
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "\ngot %zu %016" PRIx64 "\n", got, h);
    (void)!write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
    return 0;
}
