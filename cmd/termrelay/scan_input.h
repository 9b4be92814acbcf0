// termrelay's standard input on its way to the terminal: recognition of
// resize frames, and the buffer that holds the input between a read and the
// writes that pass it on.
//
// A resize frame is six bytes: 0xFF 0x01, then the columns and the rows as
// unsigned 16-bit numbers, most significant byte first. Everything else is
// data for the terminal. The scanner is a pure function over the bytes held,
// so that frames never depend on where a read happened to end: a possible
// frame start at the end of the held bytes is reported as such, and is kept
// until more input (or the end of input) settles what it is.
//
// The buffer makes no system call: the relay reads into it, asks it for the
// next step, and writes, applies or waits as the step says. So the code that
// the relay runs is the code that the unit tests and the fuzzer drive.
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

// Bytes one read from standard input may take. A terminal takes only a few
// KiB of input per write (about 9 KiB on Linux) and wakes its writer each
// time its reader has taken about 4 KiB, so a read holds several writes'
// worth and standard input is read, and its writer woken, seldom. Half a
// Linux pipe (64 KiB): a writer refills one half while the relay passes on
// the other. Pasted into a raw-mode reader with the processes held in place
// on two cores, 8 and 16 KiB reads cost 13 to 18% of the rate where the
// reader, the relay and the kernel's worker that feeds the reader share a
// core (the fastest case: every call is on that core), gained up to 8% where
// the relay sits apart from the reader and that worker (mostly by keeping
// the relay's core from going idle), and changed nothing elsewhere; 64 KiB was
// no faster.
inline constexpr std::size_t readSize = 32768;

// The input between standard input and the terminal. A read lands after an
// unfinished frame (at most five bytes, kept at the start); while the
// terminal has not taken everything held, pos keeps where it stands and no
// read is due. Zero-initialised, it is empty and ready for a read.
struct Input {
    unsigned char buf[readSize + frameSize - 1];
    std::size_t pos; // the next byte to pass on
    std::size_t len; // bytes held
    bool ended;      // standard input has ended
    bool pending;    // held bytes still wait to be passed on
};

// Where the next read goes, and how much it may take: nothing while held
// bytes wait for the terminal or once the input has ended.
struct ReadSpace {
    unsigned char* data;
    std::size_t size;
};

enum class InputAction {
    Write,  // write the data run [data, data + size) to the terminal
    Resize, // apply cols x rows to the terminal; the frame is consumed
    Idle,   // nothing to pass on until the next read
};

struct InputStep {
    InputAction action;
    const unsigned char* data;
    std::size_t size;
    std::uint16_t cols;
    std::uint16_t rows;
};

ReadSpace spaceToRead(Input& in);
// n bytes were read into spaceToRead's space.
void bytesRead(Input& in, std::size_t n);
// Standard input has ended: an unfinished frame held now goes on as data.
void inputEnded(Input& in);
// What to do next with the held input. A Write is offered again, from where
// it stands, until the terminal has taken all of it (see runConsumed).
InputStep nextStep(Input& in);
// n bytes from the start of the data run that nextStep offered went to the
// terminal (or were given up); n may be short of the run.
void runConsumed(Input& in, std::size_t n);
// Whether held input waits for the terminal to take it.
bool inputPending(const Input& in);

} // namespace termrelay
