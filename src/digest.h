// A digest of a file's bytes as they were read, so that a second read can
// be checked against the first where the file's times cannot tell whether
// it was written in between. XXH3-128 catches any realistic edit; it is not
// meant to stop a forger.
#pragma once

#include <cstddef>
#include <cstdint>

// The Windows program carries the code in itself, so that the .exe needs
// no library beside it; elsewhere the system's libxxhash.
#if defined(USRRESET_XXHASH_INLINE)
#define XXH_INLINE_ALL
#else
#define XXH_STATIC_LINKING_ONLY
#endif
#include <xxhash.h>

struct Digest {
    XXH3_state_t state;
    std::uint64_t length = 0;

    Digest()
    {
        (void)XXH3_128bits_reset(&state);
    } // cannot fail on a state in memory
    bool operator==(const Digest& other) const
    {
        return length == other.length &&
               XXH128_isEqual(XXH3_128bits_digest(&state), XXH3_128bits_digest(&other.state));
    }
};

// Adds the next piece of the file; pieces may be of any length.
inline void add_to_digest(Digest& digest, const void* bytes, std::size_t size)
{
    (void)XXH3_128bits_update(&digest.state, bytes, size); // fails only on a null state
    digest.length += size;
}
