// A digest of a file's bytes as they were read, so that a second read can
// be checked against the first where the file's times cannot tell whether
// it was written in between. Not for defence against anyone: it catches
// changes, not forgeries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Digest {
    // Four polynomial hashes over interleaved 8-byte words: a change to any
    // one word always changes its lane, since the multiplier is odd.
    std::uint64_t lanes[4] = {};
    std::uint64_t length = 0;

    bool operator==(const Digest&) const = default;
};

// Adds the next piece of the file. Every piece but the last must be a
// multiple of 32 bytes long, so that the digest does not depend on how the
// file was cut into pieces.
inline void add_to_digest(Digest& digest, const void* bytes, std::size_t size)
{
    constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15u;
    const auto* at = static_cast<const unsigned char*>(bytes);
    std::uint64_t lanes[4];
    std::memcpy(lanes, digest.lanes, sizeof lanes);
    std::size_t done = 0;
    for (; done + 32 <= size; done += 32) {
        std::uint64_t words[4];
        std::memcpy(words, at + done, 32);
        for (int i = 0; i < 4; ++i)
            lanes[i] = lanes[i] * Multiplier + words[i];
    }
    // Only the last piece has a tail: whole words, then the last few bytes.
    for (int i = 0; done < size; ++i) {
        std::uint64_t word = 0;
        const std::size_t n = size - done < 8 ? size - done : 8;
        std::memcpy(&word, at + done, n);
        lanes[i] = lanes[i] * Multiplier + word;
        done += n;
    }
    std::memcpy(digest.lanes, lanes, sizeof lanes);
    digest.length += size;
}
