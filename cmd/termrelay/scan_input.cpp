#include "scan_input.h"

#include <cstring>

namespace termrelay {

namespace {

// A frame, or the start of one that the end of the held bytes cuts short,
// begins at q.
bool frameStartsAt(const unsigned char* buf, std::size_t q, std::size_t len) {
    if (buf[q] != frameMarker0) {
        return false;
    }
    return q + 1 == len || buf[q + 1] == frameMarker1;
}

std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

ScanStep scanInput(const unsigned char* buf, std::size_t pos, std::size_t len, bool inputEnded) {
    if (frameStartsAt(buf, pos, len)) {
        if (len - pos >= frameSize) {
            return {StepKind::Resize, pos + frameSize, be16(buf + pos + 2), be16(buf + pos + 4)};
        }
        if (!inputEnded) {
            return {StepKind::NeedMore, len, 0, 0};
        }
        // At the end of input an unfinished frame is ordinary data, and so is
        // everything after it: no complete frame fits in fewer than six bytes.
        return {StepKind::Data, len, 0, 0};
    }
    // Look for the next 0xFF after pos; memchr keeps the common case (no
    // marker at all) a single pass at memory speed.
    std::size_t q = pos + 1;
    while (q < len) {
        const void* hit = std::memchr(buf + q, frameMarker0, len - q);
        if (hit == nullptr) {
            break;
        }
        q = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buf);
        if (frameStartsAt(buf, q, len) && (len - q >= frameSize || !inputEnded)) {
            return {StepKind::Data, q, 0, 0};
        }
        ++q;
    }
    return {StepKind::Data, len, 0, 0};
}

// Between reads nothing is pending, pos is 0 and at most an unfinished frame
// is held, so a whole read always fits after it.
ReadSpace spaceToRead(Input& in) {
    if (in.ended || in.pending) {
        return {nullptr, 0};
    }
    return {in.buf + in.len, readSize};
}

void bytesRead(Input& in, std::size_t n) {
    in.len += n;
    in.pending = in.pending || n > 0;
}

void inputEnded(Input& in) {
    in.ended = true;
    in.pending = in.len > 0;
}

InputStep nextStep(Input& in) {
    if (!in.pending) {
        return {InputAction::Idle, nullptr, 0, 0, 0};
    }
    if (in.pos < in.len) {
        ScanStep step = scanInput(in.buf, in.pos, in.len, in.ended);
        if (step.kind == StepKind::Resize) {
            in.pos = step.end;
            return {InputAction::Resize, nullptr, 0, step.cols, step.rows};
        }
        if (step.kind == StepKind::Data) {
            return {InputAction::Write, in.buf + in.pos, step.end - in.pos, 0, 0};
        }
        // The start of a frame waits at the front for the rest of it.
        std::memmove(in.buf, in.buf + in.pos, in.len - in.pos);
        in.len -= in.pos;
    } else {
        in.len = 0;
    }
    in.pos = 0;
    in.pending = false;
    return {InputAction::Idle, nullptr, 0, 0, 0};
}

void runConsumed(Input& in, std::size_t n) {
    in.pos += n;
}

bool inputPending(const Input& in) {
    return in.pending;
}

} // namespace termrelay
