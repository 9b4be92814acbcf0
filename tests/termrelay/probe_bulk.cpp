// Probe for bulk traffic: raw mode, "ready", then writes OUT bytes of the
// output pattern and reads IN bytes of input, and ends with
// "\ngot N CHECKSUM\n" (FNV-1a of what it read).
//   probe-bulk OUT IN write-first  all output before reading any input
//   probe-bulk OUT IN both         both at once, whichever is ready
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

unsigned char outByte(std::size_t i) {
    return static_cast<unsigned char>((i * 31 + 7) & 0xff);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::size_t outTotal = std::strtoull(argv[1], nullptr, 10);
    std::size_t inTotal = std::strtoull(argv[2], nullptr, 10);
    bool writeFirst = std::strcmp(argv[3], "write-first") == 0;

    termios t;
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    (void)!write(STDOUT_FILENO, "ready\n", 6);

    std::size_t written = 0;
    std::size_t got = 0;
    std::uint64_t h = 14695981039346656037ull;
    unsigned char buf[8192];
    while (written < outTotal || got < inTotal) {
        bool mayRead = got < inTotal && (!writeFirst || written == outTotal);
        // select rather than poll: macOS's poll(2) lists devices, terminals
        // among them, as unsupported.
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        if (mayRead) {
            FD_SET(STDIN_FILENO, &readable);
        }
        if (written < outTotal) {
            FD_SET(STDOUT_FILENO, &writable);
        }
        timeval limit{30, 0};
        if (select(STDOUT_FILENO + 1, &readable, &writable, nullptr, &limit) <= 0) {
            return 3;
        }
        if (FD_ISSET(STDIN_FILENO, &readable)) {
            ssize_t n = read(STDIN_FILENO, buf, std::min(sizeof buf, inTotal - got));
            if (n <= 0) {
                return 4;
            }
            for (ssize_t i = 0; i < n; ++i) {
                h = (h ^ buf[i]) * 1099511628211ull;
            }
            got += static_cast<std::size_t>(n);
        }
        if (FD_ISSET(STDOUT_FILENO, &writable)) {
            std::size_t len = std::min(sizeof buf, outTotal - written);
            for (std::size_t i = 0; i < len; ++i) {
                buf[i] = outByte(written + i);
            }
            ssize_t n = write(STDOUT_FILENO, buf, len);
            if (n <= 0) {
                return 5;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "\ngot %zu %016" PRIx64 "\n", got, h);
    (void)!write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
    // Raw mode: nothing turns our newlines into CR LF.
    return 0;
}
