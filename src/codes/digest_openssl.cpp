// SHA-256 with OpenSSL's libcrypto.
#include "digest.h"

#include <cstddef>
#include <openssl/evp.h>

struct digest_state {
    EVP_MD_CTX* context;
};

namespace {

// SHA-256 fetched once: OpenSSL 3 looks a digest named by EVP_sha256() up
// again at every start, under a lock that threads summing small pieces share.
const EVP_MD* sha256()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

} // namespace

digest_state* start_digest()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
        return nullptr;
    if (EVP_DigestInit_ex(context, sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return new digest_state{context};
}

bool add_to_digest(digest_state* state, const void* bytes, const std::size_t size)
{
    return EVP_DigestUpdate(state->context, bytes, size) == 1;
}

bool finish_digest(digest_state* state, sha256_sum& sum)
{
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(state->context, sum.data(), &length) == 1 && length == sum.size();
    EVP_MD_CTX_free(state->context);
    delete state;
    return done;
}
