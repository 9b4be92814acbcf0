// How the launcher fails: one line on standard error, then status 1.
#pragma once

namespace launcher {

// The system's description of an error number as it reads after an operation:
// strerror's text with its first letter lower-cased.
const char* errorDescription(int err);

// Formats one whole line, writes it to standard error and ends the process
// with status 1. noreturn in the GNU spelling beside format: cppcheck misses a
// [[noreturn]] that stands before another attribute, and then takes every
// caller's check for a failed allocation as a possible null dereference.
__attribute__((noreturn, format(printf, 1, 2))) void fail(const char* format, ...);

} // namespace launcher
