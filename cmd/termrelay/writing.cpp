// Writes that finish what a descriptor takes (see writing.h).
#include "writing.h"

#include "readiness.h"

#include <cerrno>

#include <unistd.h>

namespace termrelay {

ssize_t writeAll(int fd, const void* data, std::size_t len) {
    const auto* buf = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            if (n == 0) {
                errno = EIO; // took nothing and said no more
            }
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

void writeLine(int fd, const char* text, std::size_t len) {
    for (;;) {
        ssize_t n = writeAll(fd, text, len);
        if (n < 0) {
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
        if (len == 0) {
            return;
        }
        // EAGAIN: macOS's select may lack memory for a moment.
        Watch room{fd, false, true, false, false, false, false};
        if (waitForReadiness(&room, 1, -1, nullptr) < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

} // namespace termrelay
