// The calls of libcrypto's that src/codes/digest_openssl.cpp loads, linked
// here so that dpkg-shlibdeps can tell which version of its package has
// them all: the programs load the library, and are not linked to it.
#include <openssl/evp.h>

int main()
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool done = EVP_DigestInit_ex(context, fetched != nullptr ? fetched : EVP_sha256(), nullptr) != 0 &&
                      EVP_DigestUpdate(context, "", 0) != 0 && EVP_DigestFinal_ex(context, sum, &size) != 0;
    EVP_MD_CTX_free(context);
    return done ? 0 : 1;
}
