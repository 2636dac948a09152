// TLS client contexts (OpenSSL 3), the session of one connection, and what
// a caller may ask about the peer's certificate.
#include "zelcsock_internal.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

using namespace zelcsock;

struct zelssl_ctx {
    SSL_CTX *ctx;
    TlsSettings settings;
};

namespace {

constexpr unsigned kDefaultHandshakeMs = 30000;

bool is_ip_literal(const char *host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

namespace zelcsock {

SSL *tls_new_session(zelssl_ctx *ctx, const char *host, TlsSettings *settings) {
    SSL *ssl = SSL_new(ctx->ctx);
    if (!ssl)
        return nullptr;
    *settings = ctx->settings;
    if (!host || !*host) {
        settings->verify_host = false;  // by address: the chain only
        return ssl;
    }
    bool literal = is_ip_literal(host);
    bool ok = true;
    if (!literal)
        ok = SSL_set_tlsext_host_name(ssl, host) == 1;
    if (ok && settings->verify_host) {
        if (literal)
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        else
            ok = SSL_set1_host(ssl, host) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return ssl;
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

    zelssl_ctx *z = static_cast<zelssl_ctx *>(ZC_MALLOC(sizeof(zelssl_ctx)));
    if (!z)
        return nullptr;
    z->settings = settings;
    z->ctx = SSL_CTX_new(TLS_client_method());
    bool ok = z->ctx != nullptr;
    if (ok)
        ok = SSL_CTX_set_min_proto_version(z->ctx, min_version) == 1;
    if (ok) {
        // A peer that closes without close_notify ends the stream as an
        // ordinary end of input (HTTP bodies carry their own lengths).
        SSL_CTX_set_options(z->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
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
    SSL_CTX_free(ctx->ctx);  // sessions still open keep their own reference
    ZC_FREE(ctx);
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
