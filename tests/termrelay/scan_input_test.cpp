// The input scanner on its own: what it makes of held bytes, step by step.
#include "scan_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using termrelay::scanInput;
using termrelay::StepKind;

namespace {

// The steps over the whole of buf, written as "d<end>", "r<end>:<cols>x<rows>"
// or "m<end>" (need more), separated by blanks; a need-more step is last.
std::string steps(const std::string& bytes, bool inputEnded, std::size_t from = 0) {
    const auto* buf = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    std::size_t pos = from;
    while (pos < bytes.size()) {
        auto step = scanInput(buf, pos, bytes.size(), inputEnded);
        out += out.empty() ? "" : " ";
        if (step.kind == StepKind::Data) {
            out += std::string("d") + std::to_string(step.end);
        } else if (step.kind == StepKind::Resize) {
            out += std::string("r") + std::to_string(step.end) + std::string(":") +
                   std::to_string(step.cols) + "x" + std::to_string(step.rows);
        } else {
            out += std::string("m") + std::to_string(step.end);
            break;
        }
        EXPECT_GT(step.end, pos) << "a step must make progress";
        pos = step.end;
    }
    return out;
}

std::string b(std::initializer_list<int> list) {
    std::string s;
    for (int c : list) {
        s += static_cast<char>(c);
    }
    return s;
}

} // namespace

TEST(TermrelayScanInput, Steps) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ended;
        std::string expected;
    };
    const std::string f = b({0xff, 0x01, 0x00, 0x78, 0x00, 0x28}); // 120 x 40
    for (const Case& c : {
             Case{"no marker: one run", "hello", false, "d5"},
             Case{"0xFF then other byte is data", b({'a', 0xff, 0x41, 'b'}), false, "d4"},
             Case{"data, frame, data", "ab" + f + "cd", false, "d2 r8:120x40 d10"},
             Case{"frame at start", f + "x", false, "r6:120x40 d7"},
             Case{"frame at end: no empty run after it", "x" + f, false, "d1 r7:120x40"},
             Case{"frames back to back", f + b({0xff, 0x01, 0, 1, 0, 2}), false,
                  "r6:120x40 r12:1x2"},
             Case{"0xFF 0xFF 0x01...: first 0xFF is data", b({0xff}) + f, false, "d1 r7:120x40"},
             Case{"size bytes not rescanned", b({0xff, 0x01, 0xff, 0x01, 0x00, 0x18, 'z'}), false,
                  "r6:65281x24 d7"},
             Case{"lone trailing 0xFF held", b({'a', 'b', 0xff}), false, "d2 m3"},
             Case{"trailing 0xFF 0x01 + 3 held", b({'a', 0xff, 0x01, 0, 1, 0}), false, "d1 m6"},
             Case{"trailing 0xFF then non-marker is data", b({'a', 0xff, 0x02}), false, "d3"},
             Case{"held bytes alone", b({0xff, 0x01, 0x00}), false, "m3"},
             Case{"at end of input a trailing 0xFF is data", b({'a', 'b', 0xff}), true, "d3"},
             Case{"at end of input a partial frame is data", b({0xff, 0x01, 0, 1, 0}), true, "d5"},
             Case{"at end a full frame is still a frame", "a" + f, true, "d1 r7:120x40"},
             Case{"zero size", b({0xff, 0x01, 0, 0, 0, 0}), false, "r6:0x0"},
         }) {
        EXPECT_EQ(steps(c.bytes, c.ended), c.expected) << c.name;
    }
}

// After a short write the relay resumes inside a data run: the run still
// ends where it did.
TEST(TermrelayScanInput, ResumingInsideARunFindsTheSameEnd) {
    const std::string bytes = "abcdef" + b({0xff, 0x01, 0, 9, 0, 9}) + "gh";
    for (std::size_t from = 0; from < 6; ++from) {
        EXPECT_EQ(steps(bytes, false, from), "d6 r12:9x9 d14") << "from " << from;
    }
}

namespace {

// Drives the relay's input buffer: each read in turn, then the end of input.
// The terminal takes at most `takes[i]` bytes of the i-th write offered (the
// last entry repeats; 0 means it is full, and the next offer takes all).
// Returns what happened: "w<bytes>" for each write as taken, "full" for one
// the terminal refused, "r<cols>x<rows>" for each resize, "|" where the next
// read came in.
std::string relayed(const std::vector<std::string>& reads, std::vector<std::size_t> takes = {}) {
    static termrelay::Input in;
    in = termrelay::Input{};
    std::string log;
    std::size_t offer = 0;
    auto feed = [&] {
        for (;;) {
            auto step = termrelay::nextStep(in);
            if (step.action == termrelay::InputAction::Idle) {
                return;
            }
            if (step.action == termrelay::InputAction::Resize) {
                log += " r" + std::to_string(step.cols) + "x" + std::to_string(step.rows);
                continue;
            }
            std::size_t limit =
                takes.empty() ? step.size : takes[std::min(offer, takes.size() - 1)];
            ++offer;
            std::size_t took = std::min(limit, step.size);
            log += took == 0 ? " full"
                             : " w" + std::string(reinterpret_cast<const char*>(step.data), took);
            termrelay::runConsumed(in, took);
            if (took < step.size) {
                if (took == 0) {
                    takes.assign(1, step.size); // the terminal has room again
                }
                return;
            }
        }
    };
    for (const std::string& r : reads) {
        while (termrelay::inputPending(in)) {
            EXPECT_EQ(termrelay::spaceToRead(in).size, 0u) << "no read while input waits";
            feed();
        }
        auto space = termrelay::spaceToRead(in);
        EXPECT_GE(space.size, r.size());
        std::memcpy(space.data, r.data(), r.size());
        termrelay::bytesRead(in, r.size());
        log += " |";
        feed();
    }
    termrelay::inputEnded(in);
    EXPECT_EQ(termrelay::spaceToRead(in).size, 0u) << "no read after the end";
    while (termrelay::inputPending(in)) {
        feed();
    }
    return log.empty() ? log : log.substr(1);
}

} // namespace

// The relay's input buffer across reads and short writes: frames cut by a
// read boundary still resize, a run the terminal takes in part is offered
// again from where it stopped (and still ends before the next frame), and
// the end of input turns a held frame start into data.
TEST(TermrelayInput, ReadsAndShortWrites) {
    const std::string f = b({0xff, 0x01, 0x00, 0x78, 0x00, 0x28}); // 120 x 40
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::size_t> takes;
        std::string expected;
    };
    for (const Case& c : {
             Case{"one read", {"ab" + f + "cd"}, {}, "| wab r120x40 wcd"},
             Case{"frame cut after its marker",
                  {"ab" + f.substr(0, 1), f.substr(1) + "cd"},
                  {},
                  "| wab | r120x40 wcd"},
             Case{"frame cut before its last byte",
                  {f.substr(0, 5), f.substr(5)},
                  {},
                  "| | r120x40"},
             Case{"held start that is no frame",
                  {"a" + b({0xff}), "b"},
                  {},
                  "| wa | w" + b({0xff, 'b'})},
             Case{"short writes resume the run",
                  {"abcdef" + f + "gh"},
                  {2, 3},
                  "| wab wcde wf r120x40 wgh"},
             Case{"full terminal, then room",
                  {"abc" + f, "d"},
                  {1, 0},
                  "| wa full wbc r120x40 | wd"},
             Case{"held start at the end of input",
                  {"x" + b({0xff, 0x01, 0x00})},
                  {},
                  "| wx w" + b({0xff, 0x01, 0x00})},
         }) {
        EXPECT_EQ(relayed(c.reads, c.takes), c.expected) << c.name;
    }
}
