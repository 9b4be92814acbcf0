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

} // namespace termrelay
