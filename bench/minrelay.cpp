// The practical limit for a terminal relay: a command on a new
// pseudo-terminal and a plain select/read/write loop between it and our
// standard streams, with two 32 KiB buffers. Nothing else: writes block
// until done, input is not scanned, no descriptor flags are changed.
//
//   minrelay CMD [ARGS...]
//
// It ends when the terminal ends (a read of 0 or an error on the master) and
// exits with the command's exit code. The end of standard input only stops
// reading it, so that the command's remaining output still comes through.
#include <cerrno>
#include <cstdio>
#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t bufferSize = 32768;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void relay(int master) {
    static char input[bufferSize];
    static char output[bufferSize];
    bool inputOpen = true;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        if (inputOpen)
            FD_SET(0, &readable);
        FD_SET(master, &readable);
        if (select(master + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (inputOpen && FD_ISSET(0, &readable)) {
            ssize_t n = read(0, input, sizeof input);
            if (n > 0)
                writeAll(master, input, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                inputOpen = false;
        }
        if (FD_ISSET(master, &readable)) {
            ssize_t n = read(master, output, sizeof output);
            if (n > 0)
                writeAll(1, output, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: minrelay CMD [ARGS...]\n", stderr);
        return 2;
    }
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("execvp");
        _exit(127);
    }
    relay(master);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
