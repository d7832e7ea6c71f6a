// Stretch sums through libxxhash: its dispatching calls choose the AVX2 or
// AVX-512 code at run time on x86 where the library is built with them
// (Linux), and its header alone gives them, built for the baseline, where it
// is not (Windows); SHA-256 through the digest.
#include "stretch_sum.h"

#include "digest.h"

#include <cstddef>
#include <cstring>
#include <new>

#ifdef FILE_PARVEX_XXHASH_HEADER_ONLY
#define XXH_INLINE_ALL
#include <xxhash.h>
#define XXH3_128bits_update_dispatch XXH3_128bits_update
#else
#include <xxh_x86dispatch.h>
#include <xxhash.h>
#endif

struct stretch_sum_state {
    stretch_kind kind = stretch_kind::sha256;
    digest_state* digest = nullptr;
    XXH3_state_t* xxh3 = nullptr;
};

stretch_sum_state* start_stretch(const stretch_kind kind)
{
    auto* state = new (std::nothrow) stretch_sum_state{kind, nullptr, nullptr};
    if (state == nullptr)
        return nullptr;
    const bool started = kind == stretch_kind::sha256 ? (state->digest = start_digest()) != nullptr
                                                      : (state->xxh3 = XXH3_createState()) != nullptr &&
                                                            XXH3_128bits_reset(state->xxh3) == XXH_OK;
    if (!started) {
        if (state->xxh3 != nullptr)
            XXH3_freeState(state->xxh3);
        delete state;
        return nullptr;
    }
    return state;
}

bool add_to_stretch(stretch_sum_state* state, const void* bytes, const std::size_t size)
{
    if (state->kind == stretch_kind::sha256)
        return add_to_digest(state->digest, bytes, size);
    return size == 0 || XXH3_128bits_update_dispatch(state->xxh3, bytes, size) == XXH_OK;
}

bool finish_stretch(stretch_sum_state* state, stretch_sum& sum)
{
    bool done = true;
    if (state->kind == stretch_kind::sha256) {
        done = finish_digest(state->digest, sum);
    } else {
        XXH128_canonical_t canonical{};
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state->xxh3));
        sum.fill(0);
        std::memcpy(sum.data(), canonical.digest, sizeof canonical.digest);
        XXH3_freeState(state->xxh3);
    }
    delete state;
    return done;
}

bool stretch_sum_of(const stretch_kind kind, const void* bytes, const std::size_t size, stretch_sum& sum)
{
    stretch_sum_state* state = start_stretch(kind);
    if (state == nullptr)
        return false;
    const bool added = add_to_stretch(state, bytes, size);
    return finish_stretch(state, sum) && added;
}
