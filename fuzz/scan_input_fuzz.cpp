// Fuzz target for termrelay's input scanner, driven the way the relay drives
// it: the input stream arrives in reads of arbitrary sizes into a buffer of a
// fixed capacity, an unfinished frame at the end of a read is moved to the
// start of the buffer and the next read is appended after it, and a data run
// that the terminal takes only in part is resumed by scanning again from
// where the terminal stopped.
//
// The fuzz input is a small header followed by the stream:
//   byte 0      number of read sizes (0-31)
//   byte 1      number of write sizes (0-15)
//   byte 2      buffer capacity: 0 for the relay's 32768 bytes, else 6-63
//   read sizes  one byte each, 1-256 bytes a read, used in turn
//   write sizes one byte each: how much of a data run the terminal takes
//               (0 for all of it), used in turn
//   the rest    the stream on standard input
//
// What the relay makes of the stream is checked against a byte-by-byte
// reference that sees the whole stream at once: the same data bytes and
// resizes in the same order, whatever the reads and writes; no empty write;
// no data run ending short of a frame; and every step within its bounds.
#include "scan_input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using termrelay::ScanStep;
using termrelay::StepKind;

// What reached the terminal: data bytes, and resizes as events between them.
struct Event {
    bool resize;
    std::string data;
    std::uint16_t cols;
    std::uint16_t rows;

    bool operator==(const Event&) const = default;
};

struct Terminal {
    std::vector<Event> events;

    void write(const unsigned char* p, std::size_t n) {
        if (!events.empty() && !events.back().resize) {
            events.back().data.append(reinterpret_cast<const char*>(p), n);
        } else {
            events.push_back({false, std::string(reinterpret_cast<const char*>(p), n), 0, 0});
        }
    }
    void resize(std::uint16_t cols, std::uint16_t rows) {
        events.push_back({true, {}, cols, rows});
    }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "scanner property violated: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The reference: a frame is 0xFF 0x01 and four more bytes of the stream,
// wherever reads begin and end; every other byte is data.
Terminal referenceOf(const unsigned char* s, std::size_t n) {
    Terminal t;
    std::size_t i = 0;
    while (i < n) {
        if (s[i] == 0xFF && n - i >= 6 && s[i + 1] == 0x01) {
            t.resize(static_cast<std::uint16_t>(s[i + 2] << 8 | s[i + 3]),
                     static_cast<std::uint16_t>(s[i + 4] << 8 | s[i + 5]));
            i += 6;
        } else {
            t.write(s + i, 1);
            ++i;
        }
    }
    return t;
}

struct Plan {
    std::vector<std::size_t> reads;  // bytes a read delivers, in turn
    std::vector<std::size_t> writes; // bytes the terminal takes (0: all), in turn
    std::size_t capacity = 0;
    std::size_t nextRead = 0;
    std::size_t nextWrite = 0;

    std::size_t readSize() { return reads.empty() ? capacity : reads[nextRead++ % reads.size()]; }
    std::size_t writeSize(std::size_t run) {
        std::size_t w = writes.empty() ? 0 : writes[nextWrite++ % writes.size()];
        return w == 0 ? run : std::min(w, run);
    }
};

// Scans buf[0, len) as the relay does after a read, writing data runs and
// applying frames. Returns how many bytes are held back (moved to the start
// of the buffer) for the next read.
std::size_t relayHeld(unsigned char* buf, std::size_t len, bool inputEnded, Plan& plan,
                      Terminal& term) {
    std::size_t pos = 0;
    while (pos < len) {
        ScanStep step = termrelay::scanInput(buf, pos, len, inputEnded);
        switch (step.kind) {
        case StepKind::Resize:
            check(step.end == pos + termrelay::frameSize && step.end <= len, "frame bounds");
            check(buf[pos] == 0xFF && buf[pos + 1] == 0x01, "frame markers");
            term.resize(step.cols, step.rows);
            pos = step.end;
            break;
        case StepKind::NeedMore:
            check(!inputEnded, "held back after the end of input");
            check(step.end == len, "held back short of the end");
            check(len - pos < termrelay::frameSize, "held back a whole frame");
            check(buf[pos] == 0xFF, "held back a non-marker");
            std::memmove(buf, buf + pos, len - pos);
            return len - pos;
        case StepKind::Data: {
            check(step.end > pos && step.end <= len, "empty or overlong data run");
            const std::size_t runEnd = step.end;
            // A run stops only at the end of the bytes held, or where a
            // frame (or a possible one) begins: the next step must say so.
            if (runEnd < len) {
                ScanStep next = termrelay::scanInput(buf, runEnd, len, inputEnded);
                check(next.kind != StepKind::Data, "data run split short of a frame");
            }
            // The terminal may take the run in parts; each resumed scan must
            // find the same end.
            while (pos < runEnd) {
                const std::size_t took = plan.writeSize(runEnd - pos);
                term.write(buf + pos, took);
                pos += took;
                if (pos < runEnd) {
                    ScanStep again = termrelay::scanInput(buf, pos, len, inputEnded);
                    check(again.kind == StepKind::Data && again.end == runEnd,
                          "resumed scan found another end");
                }
            }
            break;
        }
        }
    }
    return 0;
}

Terminal relayOf(const unsigned char* s, std::size_t n, Plan& plan) {
    Terminal term;
    std::vector<unsigned char> buf(plan.capacity);
    std::size_t held = 0;
    std::size_t at = 0;
    while (at < n) {
        const std::size_t k = std::min({plan.readSize(), plan.capacity - held, n - at});
        check(k > 0, "no room for a read");
        std::memcpy(buf.data() + held, s + at, k);
        at += k;
        held = relayHeld(buf.data(), held + k, false, plan, term);
    }
    // The read that finds the end of input settles what was held back.
    if (held > 0) {
        check(relayHeld(buf.data(), held, true, plan, term) == 0, "held back at the end");
    }
    return term;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t nReads = data[0] & 31u;
    const std::size_t nWrites = data[1] & 15u;
    Plan plan;
    plan.capacity = data[2] == 0 ? 32768 : 6 + data[2] % 58u;
    std::size_t at = 3;
    for (std::size_t i = 0; i < nReads && at < size; ++i) {
        plan.reads.push_back(std::size_t{data[at++]} + 1);
    }
    for (std::size_t i = 0; i < nWrites && at < size; ++i) {
        plan.writes.push_back(data[at++]);
    }
    const unsigned char* stream = data + at;
    const std::size_t n = size - at;

    const Terminal reference = referenceOf(stream, n);

    // The whole stream in one read is the relay's simplest case.
    Plan whole;
    whole.capacity = n + 1;
    check(relayOf(stream, n, whole).events == reference.events, "one read differs");

    check(relayOf(stream, n, plan).events == reference.events, "cut stream differs");
    return 0;
}
