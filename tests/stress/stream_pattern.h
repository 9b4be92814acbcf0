// The byte streams of termrelay's stress runs: position-dependent and
// without a short period, so that a lost, doubled or reordered block of any
// size shows at its first byte. Input never holds 0xFF, which could start a
// resize frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stress {

inline unsigned char streamByte(std::uint64_t seed, std::size_t i) {
    std::uint64_t z = seed * 0xD1B54A32D192ED03ull + (i / 8) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<unsigned char>(z >> ((i % 8) * 8));
}

inline unsigned char inputByte(std::size_t i) {
    return static_cast<unsigned char>(streamByte(1, i) % 255);
}

inline unsigned char outputByte(std::size_t i) {
    return streamByte(2, i);
}

// FNV-1a, 64 bits.
inline constexpr std::uint64_t checksumStart = 14695981039346656037ull;
inline std::uint64_t checksumAdd(std::uint64_t h, unsigned char c) {
    return (h ^ c) * 1099511628211ull;
}

} // namespace stress
