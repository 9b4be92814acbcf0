// Fuzz target for termrelay's input: the relay's own input buffer
// (termrelay::Input), driven as the relay drives it. The input stream
// arrives in reads of arbitrary sizes; the terminal takes each data run
// whole, in part or, for a while, not at all; the end of input comes last.
//
// The fuzz input is a small header followed by the stream:
//   byte 0      number of read sizes (0-31)
//   byte 1      number of write sizes (0-15)
//   byte 2      read unit: a read-size byte b stands for (b + 1) * (unit + 1)
//               bytes, so that reads up to the relay's whole buffer occur
//   read sizes  one byte each, used in turn (none: every read takes all
//               the space offered)
//   write sizes one byte each: how much of a data run the terminal takes,
//               used in turn: 0 all of it, 255 nothing this time (it is full)
//   the rest    the stream on standard input
//
// What reaches the terminal is checked against a model that sees the whole
// stream at once: every byte that is not part of a frame reaches the
// terminal once and in order, and every frame is applied in order between
// the data before and after it, whatever the reads and writes. Along the way:
// no empty write, a run offered again after a short write continues where
// the terminal stopped and ends where it did, reads land within the buffer,
// and no more than the start of a frame is held between reads.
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

using termrelay::Input;
using termrelay::InputAction;
using termrelay::InputStep;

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
    std::fprintf(stderr, "input property violated: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The model: a frame is 0xFF 0x01 and four more bytes of the stream,
// wherever reads begin and end; every other byte is data.
Terminal modelOf(const unsigned char* s, std::size_t n) {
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
    std::vector<std::size_t> reads; // bytes a read takes, in turn (capped by the space)
    std::vector<unsigned> writes;   // what the terminal takes, in turn
    std::size_t nextRead = 0;
    std::size_t nextWrite = 0;
    bool tookNothing = false;

    std::size_t readSize(std::size_t space) {
        std::size_t k = reads.empty() ? space : reads[nextRead++ % reads.size()];
        return std::min(k, space);
    }
    // 0 means the terminal is full for now; never twice in a row, so that
    // the feed always moves on.
    std::size_t writeSize(std::size_t run) {
        unsigned w = writes.empty() ? 0 : writes[nextWrite++ % writes.size()];
        if (w == 255 && !tookNothing) {
            tookNothing = true;
            return 0;
        }
        tookNothing = false;
        return w == 0 || w == 255 ? run : std::min<std::size_t>(w, run);
    }
};

// Passes on what the input holds, as the relay's feed does: resizes
// applied, runs written as far as the terminal takes them. Returns whether
// the terminal stopped it (a run is left for later).
bool feed(Input& in, Plan& plan, Terminal& term) {
    const unsigned char* runEnd = nullptr; // of a run cut short, to be resumed
    const unsigned char* resumeAt = nullptr;
    for (;;) {
        InputStep step = termrelay::nextStep(in);
        if (step.action == InputAction::Idle) {
            check(runEnd == nullptr, "idle with a run cut short");
            check(!termrelay::inputPending(in), "idle yet pending");
            check(in.len < termrelay::frameSize, "more than a frame start held back");
            check(in.len == 0 || in.buf[0] == 0xFF, "held back a non-marker");
            check(in.len == 0 || !in.ended, "held back after the end of input");
            return false;
        }
        if (step.action == InputAction::Resize) {
            check(runEnd == nullptr, "resize inside a run cut short");
            term.resize(step.cols, step.rows);
            continue;
        }
        check(step.size > 0, "empty write");
        check(step.data >= in.buf && step.data + step.size <= in.buf + in.len,
              "run outside the bytes held");
        if (runEnd != nullptr) {
            check(step.data == resumeAt && step.data + step.size == runEnd,
                  "resumed run moved or found another end");
        }
        const std::size_t took = plan.writeSize(step.size);
        term.write(step.data, took);
        termrelay::runConsumed(in, took);
        if (took < step.size) {
            check(termrelay::inputPending(in), "a run cut short is not pending");
            check(termrelay::spaceToRead(in).size == 0, "read offered while a run waits");
            runEnd = step.data + step.size;
            resumeAt = step.data + took;
            if (took == 0) {
                return true; // the terminal is full: the relay waits for it
            }
            continue;
        }
        runEnd = resumeAt = nullptr;
    }
}

// Runs the stream through one input buffer; frames and data as the terminal
// saw them.
Terminal relayOf(const unsigned char* s, std::size_t n, Plan& plan) {
    static Input in;
    // Emptied as a zeroed Input is; the buffer's bytes need no clearing.
    in.pos = in.len = 0;
    in.ended = in.pending = false;
    Terminal term;
    std::size_t at = 0;
    while (at < n) {
        termrelay::ReadSpace space = termrelay::spaceToRead(in);
        if (space.size == 0) {
            feed(in, plan, term); // the terminal can take more now
            continue;
        }
        check(space.data == in.buf + in.len, "read does not land after the bytes held");
        check(space.data + space.size <= in.buf + sizeof in.buf, "read space beyond the buffer");
        const std::size_t k = std::min(plan.readSize(space.size), n - at);
        check(k > 0, "no room for a read");
        std::memcpy(space.data, s + at, k);
        termrelay::bytesRead(in, k);
        at += k;
        feed(in, plan, term);
    }
    // The read that finds the end of input settles what was held back.
    termrelay::inputEnded(in);
    check(termrelay::spaceToRead(in).size == 0, "read offered after the end of input");
    while (feed(in, plan, term)) {
    }
    check(in.len == 0, "input left over at the end");
    return term;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t nReads = data[0] & 31u;
    const std::size_t nWrites = data[1] & 15u;
    const std::size_t unit = std::size_t{data[2]} + 1;
    Plan plan;
    std::size_t at = 3;
    for (std::size_t i = 0; i < nReads && at < size; ++i) {
        plan.reads.push_back((std::size_t{data[at++]} + 1) * unit);
    }
    for (std::size_t i = 0; i < nWrites && at < size; ++i) {
        plan.writes.push_back(data[at++]);
    }
    const unsigned char* stream = data + at;
    const std::size_t n = size - at;

    const Terminal model = modelOf(stream, n);

    // Whole reads taken whole are the relay's simplest case.
    Plan whole;
    check(relayOf(stream, n, whole).events == model.events, "whole reads differ");

    check(relayOf(stream, n, plan).events == model.events, "cut stream differs");
    return 0;
}
