// Writes that finish what a descriptor takes: the relay's, and termrelay's
// own lines on standard error.
#pragma once

#include <cstddef>

#include <sys/types.h>

namespace termrelay {

// Writes as much of buf as fd takes now, finishing short writes. Returns the
// number of bytes written (less than len only when fd would block), or -1
// when the write failed for good.
ssize_t writeAll(int fd, const void* data, std::size_t len);

// Writes all of text to fd, one of termrelay's own lines: a non-blocking
// descriptor that is full is waited on until it has room. Gives up only
// when a write fails for good (nobody is left to tell).
void writeLine(int fd, const char* text, std::size_t len);

} // namespace termrelay
