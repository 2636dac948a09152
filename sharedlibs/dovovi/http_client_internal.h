// Pieces shared by the source files of the http_client module.
#ifndef DOVOVI_HTTP_CLIENT_INTERNAL_H
#define DOVOVI_HTTP_CLIENT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "http_client.h"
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

// The blanks around the elements of a header value: space and tab (RFC
// 9110 section 5.6.3, OWS), in cookies as in challenges.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// [*begin, *end) without the blanks at either end.
inline void trim_blanks(const char **begin, const char **end) {
    while (*begin < *end && is_blank(**begin))
        (*begin)++;
    while (*end > *begin && is_blank((*end)[-1]))
        (*end)--;
}

// Releases every element of a singly linked list (linked through next) with
// release, first to last.
template <typename T, typename Release>
void release_list(T *head, Release release) {
    while (head) {
        T *next = head->next;
        release(head);
        head = next;
    }
}

struct cookie_entry;

// Path-match of RFC 6265 section 5.1.4 between a cookie's path and the path
// of a request target (without its query; an empty path is "/").
bool cookie_path_matches(const char *cookie_path, const char *uri);

// Whether the request for uri carries the cookie: its path matches, it is
// not expired at now, and when Secure the connection is TLS.
bool cookie_to_send(const cookie_entry *e, bool tls, const char *uri, int64_t now);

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

// The tests' and fuzz targets' look inside a client (a friend of
// http_client, outside its public part): each internal field by its name,
// http_client_access::cbdata(client) and so on, and the handlers a test
// drives as the platform would.
struct http_client_access {
#define DOVOVI_HTTP_CLIENT_FIELDS(X)                                                                                   \
    X(ipv4_address)                                                                                                    \
    X(ipv6_address)                                                                                                    \
    X(port)                                                                                                            \
    X(input_timeout)                                                                                                   \
    X(use_ssl)                                                                                                         \
    X(sock)                                                                                                            \
    X(cbdata)                                                                                                          \
    X(connector_host)                                                                                                  \
    X(close_reason)                                                                                                    \
    X(connection_error)                                                                                                \
    X(receiver)                                                                                                        \
    X(ssl_ctx)                                                                                                         \
    X(ssl_params_copy)                                                                                                 \
    X(tcclass)                                                                                                         \
    X(netmark)                                                                                                         \
    X(my_sockaddr)                                                                                                     \
    X(data_debug_handle)                                                                                               \
    X(need_reconnect)                                                                                                  \
    X(method)                                                                                                          \
    X(post_head)                                                                                                       \
    X(post_tail)                                                                                                       \
    X(uri)                                                                                                             \
    X(host)                                                                                                            \
    X(soap_action)                                                                                                     \
    X(content_type)                                                                                                    \
    X(utf8_content_type)                                                                                               \
    X(boundary)                                                                                                        \
    X(chunked)                                                                                                         \
    X(header_sent)                                                                                                     \
    X(body_posted)                                                                                                     \
    X(resume_node)                                                                                                     \
    X(chunk_last_node)                                                                                                 \
    X(chunk_last_len)                                                                                                  \
    X(again_pending)                                                                                                   \
    X(final_chunk_pending)                                                                                             \
    X(responses_due)                                                                                                   \
    X(gzip)                                                                                                            \
    X(gzip_in_bytes)                                                                                                   \
    X(gzip_outbuf)                                                                                                     \
    X(gzip_started)                                                                                                    \
    X(gzip_finished)                                                                                                   \
    X(zstream)                                                                                                         \
    X(gzip_crc)                                                                                                        \
    X(basic_auth)                                                                                                      \
    X(nonce)                                                                                                           \
    X(realm)                                                                                                           \
    X(algorithm)                                                                                                       \
    X(opaque)                                                                                                          \
    X(authtoken)                                                                                                       \
    X(cnonce)                                                                                                          \
    X(nonce_count)                                                                                                     \
    X(auth_sent)                                                                                                       \
    X(digest_qop)                                                                                                      \
    X(auth_stale)                                                                                                      \
    X(challenge_rank)
#define DOVOVI_HTTP_CLIENT_FIELD(name)                                                                                 \
    template <typename Client>                                                                                         \
    static auto &name(Client &c) {                                                                                     \
        return c.name;                                                                                                 \
    }
    DOVOVI_HTTP_CLIENT_FIELDS(DOVOVI_HTTP_CLIENT_FIELD)
#undef DOVOVI_HTTP_CLIENT_FIELD
#undef DOVOVI_HTTP_CLIENT_FIELDS

    static int connector_connectfailed(http_client &c, csock *s, connector_error error) {
        return c.connector_connectfailed(s, error);
    }
    static int request_post_data_internal(http_client &c, const char *data, unsigned long length) {
        return c.request_post_data_internal(data, length);
    }
    static int initialize_compression(http_client &c) { return c.initialize_compression(); }
};

}  // namespace dovovi

// Formatted and raw writes of a client member function onto its socket.
#define HC_PRINTF(...)                                                                                                 \
    log_csock_printf(data_debug_handle, &::dovovi::http_client_debug_tag, ::dovovi::kHttpClientWriteLevel, sock,       \
                     __VA_ARGS__)
#define HC_BWRITE(data, len)                                                                                           \
    log_csock_bwrite(data_debug_handle, &::dovovi::http_client_debug_tag, ::dovovi::kHttpClientWriteLevel, sock,       \
                     (data), (len))

#endif
