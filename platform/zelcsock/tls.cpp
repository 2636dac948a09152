// TLS client contexts (OpenSSL 3), the session of one connection, and what
// a caller may ask about the peer's certificate.
//
// Resumption.  Every context keeps the sessions its connections got (TLS 1.2
// session ids and tickets, TLS 1.3 tickets, which arrive after the handshake
// with the first input read) in a small cache of its own, one session per
// peer: the host name as sent in SNI (for a connection by address, the
// address), the port, and whether the chain and the name were verified.  A
// new connection to that peer offers the session kept for it.  As every
// context has its own trust store, client certificate and verification
// settings, a session is never offered under other trust settings than the
// ones it was verified under.  The cache holds kSessionSlots sessions (the
// one used longest ago makes room) and forgets a session once its lifetime
// (the server's ticket lifetime, or OpenSSL's session timeout) has passed, a
// TLS 1.3 ticket once it is offered (tickets are for one use), and the
// session of a connection that ended in a TLS failure.  A resumed handshake
// verifies no certificate: the session's verification result and peer
// certificate are checked against the connection's host name again.
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

using namespace zelcsock;

namespace {

constexpr unsigned kDefaultHandshakeMs = 30000;
// Sessions kept per context (one per peer).
constexpr unsigned kSessionSlots = 8;

struct SessionSlot {
    char *key;  // slab string, NULL for a free slot
    SSL_SESSION *session;
    time_t expires;
    uint32_t last_use;  // the cache's use count when the slot was last used
};

}  // namespace

struct zelssl_ctx {
    SSL_CTX *ctx;
    TlsSettings settings;
    SessionSlot slots[kSessionSlots];
    uint32_t uses;
};

namespace {

bool is_ip_literal(const char *host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// What a connection's SSL carries for its session: the key of its peer in
// the cache ("<chain><name>:<port>:<host>", host the name as sent in SNI or
// the address) and where the host begins in it.
struct TlsPeer {
    bool close_notify;  // the peer's close_notify was read
    size_t host_at;
    char key[1];
};

int g_peer_index = -1;  // SSL ex_data index of the TlsPeer

void free_peer(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { ZC_FREE(ptr); }

TlsPeer *peer_of(SSL *ssl) {
    return g_peer_index >= 0 ? static_cast<TlsPeer *>(SSL_get_ex_data(ssl, g_peer_index)) : nullptr;
}

void clear_slot(SessionSlot *slot) {
    ZC_FREE(slot->key);
    SSL_SESSION_free(slot->session);
    memset(slot, 0, sizeof *slot);
}

// When a session may no longer be offered: its lifetime as the server gave
// it (the ticket lifetime hint) or as OpenSSL counts it, the shorter one.
time_t session_expiry(SSL_SESSION *session) {
    long lifetime = SSL_SESSION_get_timeout(session);
    unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session);
    if (hint > 0 && (lifetime <= 0 || hint < (unsigned long)lifetime))
        lifetime = (long)hint;
    return (time_t)SSL_SESSION_get_time(session) + (time_t)(lifetime > 0 ? lifetime : 0);
}

SessionSlot *find_slot(zelssl_ctx *z, const char *key) {
    for (SessionSlot &slot : z->slots)
        if (slot.key && strcmp(slot.key, key) == 0)
            return &slot;
    return nullptr;
}

// A new session of one of the context's connections (OpenSSL's new-session
// callback: 1 when the cache keeps the reference).
int session_arrived(SSL *ssl, SSL_SESSION *session) {
    zelssl_ctx *z = static_cast<zelssl_ctx *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    TlsPeer *peer = peer_of(ssl);
    if (!z || !peer || !SSL_SESSION_is_resumable(session))
        return 0;  // the context is gone (sessions of its open sockets are not kept)
    time_t now = time(nullptr);
    SessionSlot *slot = find_slot(z, peer->key);
    if (!slot) {
        for (SessionSlot &s : z->slots) {
            if (s.key && s.expires <= now)
                clear_slot(&s);
            if (!s.key) {
                slot = &s;
                break;
            }
        }
    }
    if (!slot) {
        slot = &z->slots[0];
        for (SessionSlot &s : z->slots)
            if ((uint32_t)(z->uses - s.last_use) > (uint32_t)(z->uses - slot->last_use))
                slot = &s;  // the one used longest ago
    }
    if (!slot->key || strcmp(slot->key, peer->key) != 0) {
        char *key = ZC_STRDUP(peer->key);
        if (!key)
            return 0;
        clear_slot(slot);
        slot->key = key;
    }
    SSL_SESSION_free(slot->session);
    slot->session = session;
    slot->expires = session_expiry(session);
    slot->last_use = ++z->uses;
    return 1;
}

// OpenSSL's report of the connection's state changes and alerts: a
// close_notify that was read is noted (OpenSSL reports the end of the TCP
// stream as the same end of input).
void state_changed(const SSL *ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) && (value & 0xff) == SSL_AD_CLOSE_NOTIFY) {
        TlsPeer *peer = peer_of(const_cast<SSL *>(ssl));
        if (peer)
            peer->close_notify = true;
    }
}

// Offers the session kept for the connection's peer, if any.
void offer_session(zelssl_ctx *z, SSL *ssl, const TlsPeer *peer) {
    SessionSlot *slot = find_slot(z, peer->key);
    if (!slot)
        return;
    if (slot->expires <= time(nullptr) || !SSL_SESSION_is_resumable(slot->session)) {
        clear_slot(slot);
        return;
    }
    slot->last_use = ++z->uses;
    if (SSL_set_session(ssl, slot->session) != 1) {
        ERR_clear_error();
        return;
    }
    if (SSL_SESSION_get_protocol_version(slot->session) >= TLS1_3_VERSION)
        clear_slot(slot);  // a TLS 1.3 ticket is offered once; the connection brings new ones
}

// The address of remote as the peer's host, into text (INET6_ADDRSTRLEN + 2
// bytes): "[ADDRESS]" for IPv6, the dotted form for IPv4; "[]" or "" when
// it cannot be written.
void address_text(const csock_sockaddr *remote, char *text) {
    if (remote->u.sa.sa_family == AF_INET6) {
        text[0] = '[';
        if (!inet_ntop(AF_INET6, &remote->u.in6.sin6_addr, text + 1, INET6_ADDRSTRLEN))
            text[1] = '\0';
        strcat(text, "]");
    } else if (!inet_ntop(AF_INET, &remote->u.in4.sin_addr, text, INET6_ADDRSTRLEN + 2)) {
        text[0] = '\0';
    }
}

// Makes the connection's peer record and offers its kept session.  False
// when memory ran out.
bool attach_peer(zelssl_ctx *z, SSL *ssl, const char *host, const csock_sockaddr *remote, const TlsSettings &settings) {
    char text[INET6_ADDRSTRLEN + 2];
    uint16_t port = 0;
    if (remote) {
        port = ntohs(remote->u.sa.sa_family == AF_INET6 ? remote->u.in6.sin6_port : remote->u.in4.sin_port);
        if (!host || !*host) {
            address_text(remote, text);
            host = text;
        }
    }
    if (!host)
        host = "";
    char head[32];
    int n = snprintf(head, sizeof head, "%d%d:%u:", settings.verify_chain ? 1 : 0, settings.verify_host ? 1 : 0,
                     (unsigned)port);
    size_t host_len = strlen(host);
    TlsPeer *peer = static_cast<TlsPeer *>(ZC_MALLOC(sizeof(TlsPeer) + (size_t)n + host_len));
    if (!peer)
        return false;
    peer->close_notify = false;
    memcpy(peer->key, head, (size_t)n);
    memcpy(peer->key + n, host, host_len + 1);
    peer->host_at = (size_t)n;
    if (SSL_set_ex_data(ssl, g_peer_index, peer) != 1) {
        ZC_FREE(peer);
        return false;
    }
    offer_session(z, ssl, peer);
    return true;
}

}  // namespace

namespace zelcsock {

SSL *tls_new_session(zelssl_ctx *ctx, const char *host, const csock_sockaddr *remote, TlsSettings *settings) {
    SSL *ssl = SSL_new(ctx->ctx);
    if (!ssl)
        return nullptr;
    *settings = ctx->settings;
    bool ok = true;
    if (!host || !*host) {
        settings->verify_host = false;  // by address: the chain only
        host = nullptr;
    } else {
        bool literal = is_ip_literal(host);
        if (!literal)
            ok = SSL_set_tlsext_host_name(ssl, host) == 1;
        if (ok && settings->verify_host) {
            if (literal)
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
            else
                ok = SSL_set1_host(ssl, host) == 1;
        }
        if (ok)
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (ok)
        ok = attach_peer(ctx, ssl, host, remote, *settings);
    if (!ok) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

int tls_resumed_check(SSL *ssl, const TlsSettings &settings) {
    if (!SSL_session_reused(ssl) || !settings.verify_chain)
        return 0;
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!cert || SSL_get_verify_result(ssl) != X509_V_OK)
        return CSOCK_REASON_TLS_UNTRUSTED;
    TlsPeer *peer = peer_of(ssl);
    if (!settings.verify_host || !peer)
        return settings.verify_host ? CSOCK_REASON_TLS_NAME_MISMATCH : 0;
    const char *host = peer->key + peer->host_at;
    int match = is_ip_literal(host)
                    ? X509_check_ip_asc(cert, host, 0)
                    : X509_check_host(cert, host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    return match == 1 ? 0 : CSOCK_REASON_TLS_NAME_MISMATCH;
}

int tls_end_reason(SSL *ssl) {
    TlsPeer *peer = peer_of(ssl);
    return peer && peer->close_notify ? CSOCK_REASON_PEER_CLOSED : CSOCK_REASON_TLS_TRUNCATED;
}

void tls_forget_session(SSL *ssl) {
    zelssl_ctx *z = static_cast<zelssl_ctx *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    TlsPeer *peer = peer_of(ssl);
    SessionSlot *slot = z && peer ? find_slot(z, peer->key) : nullptr;
    if (slot)
        clear_slot(slot);
}

int tls_failure_reason(SSL *ssl, const TlsSettings &settings) {
    if (ssl && settings.verify_chain) {
        long result = SSL_get_verify_result(ssl);
        if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return CSOCK_REASON_TLS_NAME_MISMATCH;
        if (result != X509_V_OK)
            return CSOCK_REASON_TLS_UNTRUSTED;
    }
    return CSOCK_REASON_TLS_HANDSHAKE;
}

}  // namespace zelcsock

extern "C" {

zelssl_ctx *csock_ssl_context_client_alloc(const zelssl_params *params) {
    zelssl_params defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.verify = CSOCK_SSL_VERIFY_PEER | CSOCK_SSL_VERIFY_HOST;
    const zelssl_params *p = params ? params : &defaults;

    uint32_t verify = (uint32_t)p->verify;
    TlsSettings settings;
    if (verify == 0)
        verify = CSOCK_SSL_VERIFY_PEER | CSOCK_SSL_VERIFY_HOST;  // zero never turns checks off
    if (verify == CSOCK_SSL_VERIFY_NONE) {
        settings.verify_chain = settings.verify_host = false;
    } else if ((verify & ~(uint32_t)(CSOCK_SSL_VERIFY_PEER | CSOCK_SSL_VERIFY_HOST)) == 0) {
        settings.verify_host = (verify & CSOCK_SSL_VERIFY_HOST) != 0;
        settings.verify_chain = true;  // a host name means nothing without a trusted chain
    } else {
        return nullptr;
    }
    int min_version;
    switch (p->min_version) {
    case 0:
    case 12: min_version = TLS1_2_VERSION; break;
    case 13: min_version = TLS1_3_VERSION; break;
    default: return nullptr;
    }
    settings.handshake_ms = p->handshake_timeout_ms ? p->handshake_timeout_ms : kDefaultHandshakeMs;

    if (g_peer_index < 0)
        g_peer_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_peer);
    if (g_peer_index < 0)
        return nullptr;
    zelssl_ctx *z = static_cast<zelssl_ctx *>(ZC_CALLOC(1, sizeof(zelssl_ctx)));
    if (!z)
        return nullptr;
    z->settings = settings;
    z->ctx = SSL_CTX_new(TLS_client_method());
    bool ok = z->ctx != nullptr;
    if (ok)
        ok = SSL_CTX_set_min_proto_version(z->ctx, min_version) == 1;
    if (ok) {
        // The end of the TCP stream is an end of input for OpenSSL, so that
        // the session stays resumable (as TLS 1.1 and later allow); whether
        // a close_notify came first tells an orderly end from a truncation
        // (tls_end_reason).
        SSL_CTX_set_options(z->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_info_callback(z->ctx, state_changed);
        SSL_CTX_set_app_data(z->ctx, z);
        SSL_CTX_set_session_cache_mode(z->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(z->ctx, session_arrived);
        // The sockets hand SSL_write the front of their output queue, which
        // may move and grow between tries, and take partial writes; reads
        // take from the descriptor as much as the session's buffer holds.
        SSL_CTX_set_mode(z->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
        SSL_CTX_set_read_ahead(z->ctx, 1);
        if (p->ca_file || p->ca_path)
            ok = SSL_CTX_load_verify_locations(z->ctx, p->ca_file, p->ca_path) == 1;
        else
            ok = SSL_CTX_set_default_verify_paths(z->ctx) == 1;
    }
    if (ok && p->passwd_cb) {
        SSL_CTX_set_default_passwd_cb(z->ctx, p->passwd_cb);
        SSL_CTX_set_default_passwd_cb_userdata(z->ctx, p->passwd_user);
    }
    if (ok && p->cert_file) {
        ok = SSL_CTX_use_certificate_chain_file(z->ctx, p->cert_file) == 1 &&
             SSL_CTX_use_PrivateKey_file(z->ctx, p->key_file ? p->key_file : p->cert_file, SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(z->ctx) == 1;
    } else if (ok && p->key_file) {
        ok = false;  // a key without its certificate
    }
    if (ok && p->ciphers)
        ok = SSL_CTX_set_cipher_list(z->ctx, p->ciphers) == 1;
    if (ok)
        SSL_CTX_set_verify(z->ctx, settings.verify_chain ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(z->ctx);
        ZC_FREE(z);
        return nullptr;
    }
    return z;
}

void csock_ssl_context_free(zelssl_ctx *ctx) {
    if (!ctx)
        return;
    for (SessionSlot &slot : ctx->slots)
        clear_slot(&slot);
    // Sockets still open keep the SSL_CTX by their own reference; the
    // sessions they get from now on are not kept.
    SSL_CTX_set_app_data(ctx->ctx, nullptr);
    SSL_CTX_free(ctx->ctx);
    ZC_FREE(ctx);
}

unsigned csock_ssl_context_sessions(zelssl_ctx *ctx) {
    unsigned n = 0;
    time_t now = time(nullptr);
    if (ctx)
        for (const SessionSlot &slot : ctx->slots)
            n += slot.key && slot.expires > now ? 1 : 0;
    return n;
}

}  // extern "C"

extern "C" {

int csock_ssl_check_host(csock *sock, const char *host) {
    SSL *ssl = sock_ssl(sock);
    if (!ssl || !host || !*host)
        return -1;
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!cert || SSL_get_verify_result(ssl) != X509_V_OK)
        return -1;
    int match = is_ip_literal(host)
                    ? X509_check_ip_asc(cert, host, 0)
                    : X509_check_host(cert, host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    return match == 1 ? 0 : -1;
}

int csock_ssl_get_peer_certificate_common_name(csock *sock, char *buf, size_t size) {
    SSL *ssl = sock_ssl(sock);
    if (!ssl || !buf || size == 0)
        return -1;
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!cert)
        return -1;
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at < 0)
        return -1;
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0)
        return -1;
    // Refused rather than cut: a shortened or NUL-split name could pass for
    // another one.
    int rc = -1;
    if ((size_t)n < size && memchr(utf8, '\0', (size_t)n) == nullptr) {
        memcpy(buf, utf8, (size_t)n);
        buf[n] = '\0';
        rc = n;
    }
    OPENSSL_free(utf8);
    return rc;
}

}  // extern "C"
