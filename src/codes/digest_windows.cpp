// SHA-256 with Windows' BCrypt.
#include "digest.h"

#include <cstddef>
#include <windows.h>

#include <bcrypt.h>

struct digest_state {
    BCRYPT_HASH_HANDLE hash;
};

namespace {

// The provider, opened once for every thread (BCrypt's handles may be shared).
BCRYPT_ALG_HANDLE sha256_provider()
{
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? opened : nullptr;
    }();
    return provider;
}

} // namespace

digest_state* start_digest()
{
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No object buffer of ours: the system keeps the hash's state itself.
    if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0)
        return nullptr;
    return new digest_state{hash};
}

bool add_to_digest(digest_state* state, const void* bytes, std::size_t size)
{
    const auto* data = static_cast<const unsigned char*>(bytes);
    while (size > 0) { // BCrypt takes at most a ULONG of bytes a call
        const ULONG chunk = size < 0x40000000u ? static_cast<ULONG>(size) : 0x40000000u;
        if (BCryptHashData(state->hash, const_cast<PUCHAR>(data), chunk, 0) < 0)
            return false;
        data += chunk;
        size -= chunk;
    }
    return true;
}

bool finish_digest(digest_state* state, sha256_sum& sum)
{
    const bool done = BCryptFinishHash(state->hash, sum.data(), static_cast<ULONG>(sum.size()), 0) >= 0;
    BCryptDestroyHash(state->hash);
    delete state;
    return done;
}
