// A digest of a file's bytes as they were read, so that a second read can
// be checked against the first where the file's times cannot tell whether
// it was written in between. Not for defence against anyone: it catches
// changes, not forgeries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Digest {
    // Eight polynomial hashes over interleaved 8-byte words: a change to any
    // one word always changes its lane, since the multiplier is odd. Eight
    // lanes keep the multiplications independent, so the digest costs little
    // beside the reading.
    std::uint64_t lanes[8] = {};
    std::uint64_t length = 0;

    bool operator==(const Digest&) const = default;
};

// Adds the next piece of the file. Every piece but the last must be a
// multiple of 64 bytes long, so that the digest does not depend on how the
// file was cut into pieces.
inline void add_to_digest(Digest& digest, const void* bytes, std::size_t size)
{
    constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15u;
    const auto* at = static_cast<const unsigned char*>(bytes);
    std::uint64_t l0 = digest.lanes[0], l1 = digest.lanes[1], l2 = digest.lanes[2],
                  l3 = digest.lanes[3], l4 = digest.lanes[4], l5 = digest.lanes[5],
                  l6 = digest.lanes[6], l7 = digest.lanes[7];
    std::size_t done = 0;
    const auto word_at = [at](std::size_t offset) {
        std::uint64_t w;
        std::memcpy(&w, at + offset, 8);
        return w;
    };
    for (; done + 64 <= size; done += 64) {
        l0 = l0 * Multiplier + word_at(done);
        l1 = l1 * Multiplier + word_at(done + 8);
        l2 = l2 * Multiplier + word_at(done + 16);
        l3 = l3 * Multiplier + word_at(done + 24);
        l4 = l4 * Multiplier + word_at(done + 32);
        l5 = l5 * Multiplier + word_at(done + 40);
        l6 = l6 * Multiplier + word_at(done + 48);
        l7 = l7 * Multiplier + word_at(done + 56);
    }
    std::uint64_t lanes[8] = {l0, l1, l2, l3, l4, l5, l6, l7};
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
