/*
 * zelhmac.h - the platform hash library (libzelhmac.so): MD5, SHA-256 and
 * the HTTP Digest (RFC 2617) computations.
 */
#ifndef ZELHMAC_H
#define ZELHMAC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hash_method hash_method;

/* A hash context; lives on the caller's stack.  HASH_Final releases what
 * HASH_Init took. */
typedef struct HASH_CTX {
    const hash_method *method;
    void *impl;
} HASH_CTX;

#define HASHLEN 16
typedef unsigned char HASH[HASHLEN];
#define HASHHEXLEN 32
typedef char HASHHEX[HASHHEXLEN + 1];
/* The digest length of SHA-256; HASH_Final writes that many bytes for it. */
#define SHA256_HASHLEN 32

/* The MD5 method. */
const hash_method *MD5_Environ(void);
/* The SHA-256 method (FIPS 180-4). */
const hash_method *SHA256_Environ(void);
/* 0 on success. */
int HASH_Init(HASH_CTX *ctx, const hash_method *method);
int HASH_Update(HASH_CTX *ctx, const void *data, unsigned int len);
/* Writes the digest and its length; releases the context.  0 on success. */
int HASH_Final(HASH_CTX *ctx, unsigned char *digest, unsigned int *len);

/* 16 digest bytes as 32 lower-case hexadecimal digits and a NUL. */
void CvtHex(const unsigned char *bin, char *hex);

/* H(A1) of RFC 2617 3.2.2.2, for algorithm "MD5" or "MD5-sess" (compared
 * without regard to case). */
void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password, const char *nonce,
                   const char *cnonce, char *session_key);
/* request-digest of RFC 2617 3.2.2.1; qop "auth" or empty/NULL; hentity is
 * only used for "auth-int" (NULL otherwise). */
void DigestCalcResponse(const char *ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const char *hentity, char *response);

#ifdef __cplusplus
}
#endif

#endif /* ZELHMAC_H */
