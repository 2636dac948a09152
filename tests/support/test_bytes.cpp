#include "test_bytes.h"

#include <openssl/evp.h>

#include <random>

namespace tolvnet_test {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(gen() & 0xff);
    return s;
}

namespace {
std::string DigestHex(const std::string &s, const EVP_MD *md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}
}  // namespace

std::string Md5Hex(const std::string &s) { return DigestHex(s, EVP_md5()); }

std::string Sha256Hex(const std::string &s) { return DigestHex(s, EVP_sha256()); }

}  // namespace tolvnet_test
