// The hash library stand-in: MD5 and SHA-256 through OpenSSL's EVP interface, and the
// HTTP Digest computations of RFC 2617 section 3.2.2.
#include "zelhmac.h"

#include <openssl/evp.h>
#include <string.h>
#include <strings.h>

struct hash_method {
    const EVP_MD *(*md)(void);
};

static const hash_method g_md5 = {EVP_md5};
static const hash_method g_sha256 = {EVP_sha256};

extern "C" {

const hash_method *MD5_Environ(void) { return &g_md5; }

const hash_method *SHA256_Environ(void) { return &g_sha256; }

int HASH_Init(HASH_CTX *ctx, const hash_method *method) {
    ctx->method = method;
    ctx->impl = nullptr;
    if (!method)
        return -1;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md)
        return -1;
    if (EVP_DigestInit_ex(md, method->md(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return -1;
    }
    ctx->impl = md;
    return 0;
}

int HASH_Update(HASH_CTX *ctx, const void *data, unsigned int len) {
    if (!ctx->impl)
        return -1;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->impl), data, len) == 1 ? 0 : -1;
}

int HASH_Final(HASH_CTX *ctx, unsigned char *digest, unsigned int *len) {
    EVP_MD_CTX *md = static_cast<EVP_MD_CTX *>(ctx->impl);
    if (!md)
        return -1;
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    ctx->impl = nullptr;
    if (len)
        *len = n;
    return ok == 1 ? 0 : -1;
}

void CvtHex(const unsigned char *bin, char *hex) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; i++) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0x0F];
    }
    hex[HASHHEXLEN] = '\0';
}

}  // extern "C"

namespace {

// MD5 over a sequence of fields joined by ':'.  A failure anywhere (OpenSSL
// out of memory) makes the result the empty text rather than a digest of
// whatever the stack held.
class Md5 {
  public:
    Md5() { ok_ = HASH_Init(&ctx_, MD5_Environ()) == 0; }
    ~Md5() {
        if (ctx_.impl) {
            unsigned char scratch[HASHLEN];
            HASH_Final(&ctx_, scratch, nullptr);
        }
    }
    Md5 &add(const char *s) {
        if (ok_ && s && *s)
            ok_ = HASH_Update(&ctx_, s, (unsigned)strlen(s)) == 0;
        return *this;
    }
    Md5 &colon() { return add(":"); }
    bool raw(unsigned char *digest) {
        unsigned int n = 0;
        return HASH_Final(&ctx_, digest, &n) == 0 && ok_ && n == HASHLEN;
    }
    void hex(char *out) {
        unsigned char digest[HASHLEN];
        if (raw(digest))
            CvtHex(digest, out);
        else
            out[0] = '\0';
    }

  private:
    HASH_CTX ctx_;
    bool ok_;
};

}  // namespace

extern "C" {

void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password, const char *nonce,
                   const char *cnonce, char *session_key) {
    Md5 a1;
    a1.add(user).colon().add(realm).colon().add(password);
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        unsigned char ha1[HASHLEN];
        if (!a1.raw(ha1)) {
            session_key[0] = '\0';
            return;
        }
        char ha1_hex[HASHHEXLEN + 1];
        CvtHex(ha1, ha1_hex);
        // RFC 2617 3.2.2.2 writes H(user:realm:password) as 32 hex digits
        // here (the RFC's own sample code hashes the raw bytes; servers
        // follow the text).
        Md5 sess;
        sess.add(ha1_hex).colon().add(nonce).colon().add(cnonce);
        sess.hex(session_key);
        return;
    }
    a1.hex(session_key);
}

void DigestCalcResponse(const char *ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const char *hentity, char *response) {
    char ha2[HASHHEXLEN + 1];
    {
        Md5 a2;
        a2.add(method).colon().add(uri);
        if (qop && strcasecmp(qop, "auth-int") == 0)
            a2.colon().add(hentity);
        a2.hex(ha2);
    }
    Md5 r;
    r.add(ha1).colon().add(nonce).colon();
    if (qop && *qop)
        r.add(nonce_count).colon().add(cnonce).colon().add(qop).colon();
    r.add(ha2);
    r.hex(response);
}

}  // extern "C"
