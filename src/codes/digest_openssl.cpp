// SHA-256 with OpenSSL's libcrypto, loaded when the first sum is made: a
// program that makes none (a join by sizes, a split without its list)
// starts without it, as its loading binds every call it makes at once.
#include "digest.h"

#include <cstddef>
#include <dlfcn.h>
#include <openssl/evp.h>

struct digest_state {
    EVP_MD_CTX* context;
};

namespace {

// The calls of libcrypto's that a sum takes.
struct libcrypto_calls {
    bool loaded = false;
    decltype(&EVP_MD_fetch) md_fetch = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_MD_CTX_new) context_new = nullptr;
    decltype(&EVP_MD_CTX_free) context_free = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    const EVP_MD* fetched = nullptr;
};

template <typename Call> bool take(void* library, const char* name, Call& call)
{
    call = reinterpret_cast<Call>(dlsym(library, name));
    return call != nullptr;
}

// libcrypto's calls, loaded once, on whichever thread sums first. SHA-256 is
// fetched once too: OpenSSL 3 looks a digest named by EVP_sha256() up again
// at every start, under a lock that threads summing small pieces share.
const libcrypto_calls& libcrypto()
{
    static const libcrypto_calls calls = [] {
        libcrypto_calls loading;
        void* library = dlopen(LIBCRYPTO_NAME, RTLD_NOW | RTLD_LOCAL);
        loading.loaded =
            library != nullptr && take(library, "EVP_MD_fetch", loading.md_fetch) &&
            take(library, "EVP_sha256", loading.sha256) && take(library, "EVP_MD_CTX_new", loading.context_new) &&
            take(library, "EVP_MD_CTX_free", loading.context_free) &&
            take(library, "EVP_DigestInit_ex", loading.init) && take(library, "EVP_DigestUpdate", loading.update) &&
            take(library, "EVP_DigestFinal_ex", loading.final);
        if (loading.loaded) {
            loading.fetched = loading.md_fetch(nullptr, "SHA256", nullptr);
            if (loading.fetched == nullptr)
                loading.fetched = loading.sha256();
        }
        return loading; // never unloaded: its sums may be made until the process ends
    }();
    return calls;
}

} // namespace

digest_state* start_digest()
{
    const libcrypto_calls& calls = libcrypto();
    if (!calls.loaded)
        return nullptr;
    EVP_MD_CTX* context = calls.context_new();
    if (context == nullptr)
        return nullptr;
    if (calls.init(context, calls.fetched, nullptr) != 1) {
        calls.context_free(context);
        return nullptr;
    }
    return new digest_state{context};
}

// A state is made only where the library is loaded; its calls are held to that anyway.
bool add_to_digest(digest_state* state, const void* bytes, const std::size_t size)
{
    const libcrypto_calls& calls = libcrypto();
    return calls.loaded && calls.update(state->context, bytes, size) == 1;
}

bool finish_digest(digest_state* state, sha256_sum& sum)
{
    const libcrypto_calls& calls = libcrypto();
    unsigned int length = 0;
    const bool done = calls.loaded && calls.final(state->context, sum.data(), &length) == 1 && length == sum.size();
    if (calls.loaded)
        calls.context_free(state->context);
    delete state;
    return done;
}
