// How the launcher fails (see failure.h).
#include "failure.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/select.h>
#include <unistd.h>

namespace launcher {

namespace {

// Waits until `fd`, a descriptor in non-blocking mode, can take more; false
// when that cannot be waited for. select, not poll: macOS's poll does not
// support devices, and standard error is often a terminal. EAGAIN is tried
// again like EINTR: macOS's select fails with it when it cannot allocate
// for a moment.
bool waitUntilWritable(int fd) {
    if (fd >= FD_SETSIZE)
        return false;
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        int n = select(fd + 1, nullptr, &writable, nullptr, nullptr);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

// A standard error in non-blocking mode that is full (its reader is slow, or
// shares the open file with a program that set the mode) is waited on, not
// given up: the line is all the caller learns.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd))
            continue;
        if (n <= 0)
            return; // nobody to tell: a failed write of the message is ignored
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

// The text depends on the locale, and the launcher never calls setlocale, so
// it stays the C locale's.
const char* errorDescription(int err) {
    static char text[256];
    snprintf(text, sizeof text, "%s", strerror(err));
    if (text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void fail(const char* format, ...) {
    // A standard error whose reader has gone would otherwise turn status 1
    // into death by SIGPIPE; the line is lost, the status stays. The host's
    // own disposition is not touched: it is either not started yet or a
    // process of its own by now.
    signal(SIGPIPE, SIG_IGN);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char* line = size > 0 ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (line != nullptr) {
        vsnprintf(line, static_cast<size_t>(size) + 1, format, again);
        writeAll(STDERR_FILENO, line, static_cast<size_t>(size));
    }
    va_end(again);
    exit(1);
}

} // namespace launcher
