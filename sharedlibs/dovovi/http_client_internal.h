// Pieces shared by the source files of the http_client module.
#ifndef DOVOVI_HTTP_CLIENT_INTERNAL_H
#define DOVOVI_HTTP_CLIENT_INTERNAL_H

#include <stddef.h>
#include <string.h>

#include "log_csock.h"
#include "log_csock_internal.h"

namespace dovovi {

// The debug tag handed to the socket write functions.
extern const char *const http_client_debug_tag;

// Level of the client's socket writes.
constexpr int kHttpClientWriteLevel = 20;

// Overwrites a secret before its memory is released.
inline void wipe_secret(void *p, size_t n) {
    if (!p || n == 0)
        return;
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (n--)
        *b++ = 0;
}

inline void wipe_string(char *s) {
    if (s)
        wipe_secret(s, strlen(s));
}

// Hexadecimal digits of the longest Digest hash (SHA-256).
constexpr size_t kDigestHexMax = 64;

// The Digest response for algorithm (MD5, MD5-sess, SHA-256, SHA-256-sess)
// as lower-case hexadecimal digits and a NUL into response (kDigestHexMax +
// 1 bytes): with qop "auth" (RFC 2617 section 3.2.2, RFC 7616 section 3.4)
// or, without with_qop, the RFC 2069 form over nonce and H(A2) alone.
// False (response empty) when a hash could not be computed.
bool digest_response(const char *algorithm, bool with_qop, const char *nonce, const char *cnonce, const char *username,
                     const char *realm, const char *password, const char *nonce_count, const char *method,
                     const char *uri, char *response);

}  // namespace dovovi

// Formatted and raw writes of a client member function onto its socket.
#define HC_PRINTF(...)                                                                                                 \
    log_csock_printf(data_debug_handle, &::dovovi::http_client_debug_tag, ::dovovi::kHttpClientWriteLevel, sock,       \
                     __VA_ARGS__)
#define HC_BWRITE(data, len)                                                                                           \
    log_csock_bwrite(data_debug_handle, &::dovovi::http_client_debug_tag, ::dovovi::kHttpClientWriteLevel, sock,       \
                     (data), (len))

#endif
