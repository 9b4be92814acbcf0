// Recognition of resize frames in termrelay's standard input.
//
// A resize frame is six bytes: 0xFF 0x01, then the columns and the rows as
// unsigned 16-bit numbers, most significant byte first. Everything else is
// data for the terminal. The scanner is a pure function over the bytes that
// the relay holds, so that frames never depend on where a read happened to
// end: a possible frame start at the end of the held bytes is reported as
// such, and the relay keeps it until more input (or the end of input)
// settles what it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace termrelay {

enum class StepKind {
    Data,     // bytes [pos, end) go to the terminal, in one write
    Resize,   // a frame occupies [pos, end = pos + 6): apply cols x rows
    NeedMore, // [pos, len) may be the start of a frame: keep it, read more
};

struct ScanStep {
    StepKind kind;
    std::size_t end;
    std::uint16_t cols;
    std::uint16_t rows;
};

inline constexpr std::size_t frameSize = 6;
inline constexpr unsigned char frameMarker0 = 0xFF;
inline constexpr unsigned char frameMarker1 = 0x01;

// What comes next in buf[pos, len), pos < len. With inputEnded, nothing more
// will follow, so a possible frame start at the end is plain data.
// A data run ends where a frame or a possible frame start begins; resuming a
// scan inside a run (after a short write) finds the same end.
ScanStep scanInput(const unsigned char* buf, std::size_t pos, std::size_t len, bool inputEnded);

} // namespace termrelay
