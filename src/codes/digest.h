// SHA-256 through a library made for it, one file per platform: OpenSSL's
// libcrypto (digest_openssl.cpp), which uses the processor's SHA
// instructions where it has them, and Windows' BCrypt (digest_windows.cpp).
#pragma once

#include <array>
#include <cstddef>

using sha256_sum = std::array<unsigned char, 32>;

// A sum being made: the library's own state, one for each thread that sums.
struct digest_state;

// nullptr when the library cannot start a sum.
digest_state* start_digest();

// Adds size bytes to the sum. False when the library fails.
bool add_to_digest(digest_state* state, const void* bytes, std::size_t size);

// Ends the sum, puts it in sum and frees state. False when the library fails.
bool finish_digest(digest_state* state, sha256_sum& sum);

// The sum of size bytes in memory, into sum. False when the library fails.
inline bool sum_of_bytes(const void* bytes, const std::size_t size, sha256_sum& sum)
{
    digest_state* state = start_digest();
    if (state == nullptr)
        return false;
    const bool added = add_to_digest(state, bytes, size);
    return finish_digest(state, sum) && added;
}
