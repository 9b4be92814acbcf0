// The command that every relay runs in the benchmarks. It sets its own
// terminal's modes, so that each relay is measured on the same terminal
// whatever attributes it starts the terminal with, and it talks to the driver
// through single-byte handshakes on the relayed streams:
//
//   ptyload out-raw BYTES     output without processing (OPOST off)
//   ptyload out-normal BYTES  output with newline translation (OPOST|ONLCR)
//       prints 'R', waits for any byte, writes BYTES of 80-byte lines
//       (79 letters and a newline), then waits for 'q'.
//   ptyload in BYTES [CORE]   raw-mode reader: prints 'R', reads BYTES, prints
//       'D', then waits for 'q'. With CORE, it first binds itself to that
//       processor, so that the driver can place the relay beside it or apart.
//   ptyload echo              raw-mode echo: prints 'R', then writes back each
//       byte it reads until it reads 'q'.
//   ptyload flood             raw mode (OPOST off): prints 'R', then keeps its
//       terminal full of lines of lower-case letters and answers each byte it
//       reads with that byte (the keys are upper-case, so an answer stands out
//       in the flood), ahead of any more flood, until it reads 'q'.
//
// Exits with 0, or 1 when its terminal fails it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t blockSize = 32768;

[[noreturn]] void fail() {
    _exit(1);
}

void writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n < 0)
            fail();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

char readByte() {
    char c = 0;
    if (read(0, &c, 1) != 1)
        fail();
    return c;
}

// Runs this process on the given processor only.
void bindToCore(const char* core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(std::strtoul(core, nullptr, 10)), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        fail();
}

void waitForQuit() {
    while (readByte() != 'q') {
    }
}

// Input is always raw (no echo, no line editing, byte at a time); output is
// processed only when asked for.
void setModes(bool outputProcessing) {
    termios t{};
    if (tcgetattr(0, &t) != 0)
        fail();
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (outputProcessing)
        t.c_oflag |= OPOST | ONLCR;
    if (tcsetattr(0, TCSANOW, &t) != 0)
        fail();
}

void emit(std::size_t bytes) {
    static char block[blockSize];
    for (std::size_t i = 0; i < blockSize; ++i)
        block[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + i % 80 % 26);
    // Each write ends on a line boundary, so the pattern runs on unbroken.
    constexpr std::size_t stride = blockSize / 80 * 80;
    while (bytes > 0) {
        std::size_t n = bytes < stride ? bytes : stride;
        writeAll(block, n);
        bytes -= n;
    }
}

void absorb(std::size_t bytes) {
    static char block[blockSize];
    while (bytes > 0) {
        ssize_t n = read(0, block, bytes < blockSize ? bytes : blockSize);
        if (n <= 0)
            fail();
        bytes -= static_cast<std::size_t>(n);
    }
}

void echo() {
    for (;;) {
        char c = readByte();
        if (c == 'q')
            return;
        writeAll(&c, 1);
    }
}

// Writes as much of data as the non-blocking terminal takes now.
std::size_t writeSome(const char* data, std::size_t size) {
    ssize_t n = write(1, data, size);
    if (n < 0)
        return 0;
    return static_cast<std::size_t>(n);
}

void flood() {
    static char block[blockSize];
    for (std::size_t i = 0; i < blockSize; ++i)
        block[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + i % 80 % 26);
    // Standard input and output are one open terminal: both non-blocking, so
    // that a full terminal never keeps a key from being read and answered.
    int flags = fcntl(0, F_GETFL);
    if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0)
        fail();
    char answers[256];
    std::size_t answered = 0, pending = 0, at = 0;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {1, POLLOUT, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                fail();
            continue;
        }
        if (fds[0].revents != 0) {
            char keys[64];
            ssize_t n = read(0, keys, sizeof keys);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                fail();
            for (ssize_t i = 0; i < n; ++i) {
                if (keys[i] == 'q')
                    return;
                if (pending < sizeof answers)
                    answers[pending++] = keys[i];
            }
        }
        if (fds[1].revents == 0)
            continue;
        if (answered < pending) {
            answered += writeSome(answers + answered, pending - answered);
            if (answered < pending)
                continue;
            answered = pending = 0;
        }
        at = (at + writeSome(block + at, blockSize - at)) % blockSize;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* mode = argv[1];
    std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    bool normal = std::strcmp(mode, "out-normal") == 0;
    setModes(normal);
    if (std::strcmp(mode, "in") == 0 && argc > 3)
        bindToCore(argv[3]);
    writeAll("R", 1);
    if (normal || std::strcmp(mode, "out-raw") == 0) {
        readByte();
        emit(bytes);
        waitForQuit();
    } else if (std::strcmp(mode, "in") == 0) {
        absorb(bytes);
        writeAll("D", 1);
        waitForQuit();
    } else if (std::strcmp(mode, "echo") == 0) {
        echo();
    } else if (std::strcmp(mode, "flood") == 0) {
        flood();
    } else {
        return 2;
    }
    return 0;
}
