#include "tls_test.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "loopback_peer.h"

namespace tolvnet_test {

namespace {

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key with common name cn, signed by issuer_key (and
// issued by issuer, NULL for a self-signed one).
X509 *make_cert(EVP_PKEY *key, const std::string &cn, long serial, X509 *issuer, EVP_PKEY *issuer_key) {
    X509 *x = X509_new();
    if (!x)
        return nullptr;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return x;
}

bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(f) == 0 && ok;
}

bool is_ip(const std::string &s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestPki::TestPki() : dir_("tolvnet-pki") {
    if (!dir_.ok())
        return;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        return;
    X509 *ca = make_cert(key, "tolvnet test CA", serial_++, nullptr, key);
    bool ok = ca && add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
              add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
              add_ext(ca, ca, NID_subject_key_identifier, "hash") && X509_sign(ca, key, EVP_sha256()) > 0;
    ca_file_ = dir_.path() + "/ca.pem";
    ok = ok && write_pem(ca_file_, ca, nullptr);
    ca_key_ = key;
    ca_cert_ = ca;
    ok_ = ok;
}

TestPki::~TestPki() {
    X509_free(static_cast<X509 *>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY *>(ca_key_));
}

bool TestPki::IssueServer(const std::string &tag, const std::vector<std::string> &names, std::string *cert_file,
                          std::string *key_file) {
    return Issue(tag, names, "serverAuth", cert_file, key_file);
}

bool TestPki::IssueClient(const std::string &tag, std::string *cert_file, std::string *key_file) {
    return Issue(tag, {tag}, "clientAuth", cert_file, key_file);
}

bool TestPki::Issue(const std::string &tag, const std::vector<std::string> &names, const char *usage,
                    std::string *cert_file, std::string *key_file) {
    if (!ok_ || names.empty())
        return false;
    X509 *ca = static_cast<X509 *>(ca_cert_);
    EVP_PKEY *ca_key = static_cast<EVP_PKEY *>(ca_key_);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        return false;
    X509 *x = make_cert(key, names[0], serial_++, ca, ca_key);
    std::string san;
    for (const std::string &n : names)
        san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
    bool ok = x && add_ext(x, ca, NID_basic_constraints, "CA:FALSE") && add_ext(x, ca, NID_ext_key_usage, usage) &&
              add_ext(x, ca, NID_subject_alt_name, san) &&
              add_ext(x, ca, NID_authority_key_identifier, "keyid:always") && X509_sign(x, ca_key, EVP_sha256()) > 0;
    *cert_file = dir_.path() + "/" + tag + ".pem";
    *key_file = dir_.path() + "/" + tag + ".key";
    ok = ok && write_pem(*cert_file, x, nullptr) && write_pem(*key_file, nullptr, key);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

namespace {

// The ClientHello offers a session: a TLS 1.3 pre-shared key or a TLS 1.2
// ticket.
int count_offer(SSL *ssl, int *, void *arg) {
    const unsigned char *data;
    size_t len = 0;
    bool offered = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &len) == 1 ||
                   (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &len) == 1 && len > 0);
    if (offered)
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string &cert_file, const std::string &key_file, int family) : family_(family) {
    // OpenSSL writes through plain write(): a client that has gone (one
    // whose certificate the server refused) must not end the test.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return;
    SSL_CTX_set_client_hello_cb(ctx, count_offer, &offered_);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    ctx_ = ctx;
    int fd = ListenOnLoopback(family, 16, &port_);
    if (fd < 0)
        return;
    fd_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : stalled_)
        close(fd);
    if (fd_ >= 0)
        close(fd_);
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

csock_sockaddr TlsTestServer::address() const { return LoopbackAddress(family_, port_); }

void TlsTestServer::SetMaxVersion(int version) { SSL_CTX_set_max_proto_version(static_cast<SSL_CTX *>(ctx_), version); }

void TlsTestServer::SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void TlsTestServer::SetSessionTimeout(long seconds) { SSL_CTX_set_timeout(static_cast<SSL_CTX *>(ctx_), seconds); }

void TlsTestServer::SetReply(const std::string &response) {
    std::lock_guard<std::mutex> g(lock_);
    reply_ = response;
}

bool TlsTestServer::RequireClientCertificate(const std::string &ca_file) {
    SSL_CTX *ctx = static_cast<SSL_CTX *>(ctx_);
    if (!ctx || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
        return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return true;
}

std::string TlsTestServer::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

void TlsTestServer::Serve() {
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (stall_) {
            stalled_.push_back(fd);
            continue;
        }
        Handle(fd);
    }
}

void TlsTestServer::End(SSL *ssl, int fd, Ending ending) {
    while (hold_ending_ && !stop_)
        usleep(1000);
    if (ending == kCloseNotify) {
        SSL_shutdown(ssl);
    } else if (ending == kFatalAlert) {
        // A record that does not decrypt, read as if from the client: the
        // session answers it with a fatal bad_record_mac alert to the
        // client, encrypted as every record after the handshake.
        static const unsigned char bad_record[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20, 0x5a, 0x5a, 0x5a};
        BIO *forged = BIO_new_mem_buf(bad_record, sizeof bad_record);
        SSL_set0_rbio(ssl, forged);
        char buf[64];
        SSL_read(ssl, buf, sizeof buf);
    }
    // The TCP end; then what the client still sends is read and dropped
    // until it closes (closing with unread input would reset the
    // connection instead).
    shutdown(fd, SHUT_WR);
    ended_++;
    char drain[4096];
    for (int idle = 0; !stop_ && idle < 300;) {
        ssize_t n = recv(fd, drain, sizeof drain, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        idle = n > 0 ? 0 : idle + 1;
    }
    ERR_clear_error();
}

void TlsTestServer::Handle(int fd) {
    // Blocking, with time limits so that a test that goes wrong cannot hang
    // the server; the stop flag is looked at between reads.
    struct timeval tv = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct timeval stv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
    SSL_set_fd(ssl, fd);
    int rc;
    int waited = 0;
    while ((rc = SSL_accept(ssl)) != 1) {
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ && !stop_ && waited++ < 300)
            continue;  // the receive time limit passed: try again
        break;
    }
    if (rc != 1) {
        failures_++;
    } else {
        handshakes_++;
        if (SSL_session_reused(ssl))
            resumed_++;
        char buf[16384];
        int idle = 0;
        std::string reply, got;  // this connection's
        {
            std::lock_guard<std::mutex> g(lock_);
            reply = reply_;
        }
        Ending ending = ending_;
        bool replied = false, shut = false;
        last_close_notify_ = false;
        while (!stop_ && idle < 300) {
            if (hold_reads_) {
                usleep(1000);
                continue;
            }
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                idle = 0;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    received_.append(buf, (size_t)n);
                }
                if (reply.empty()) {
                    if (SSL_write(ssl, buf, n) != n)
                        break;
                    continue;
                }
                got.append(buf, (size_t)n);
                if (!replied && got.find("\r\n\r\n") != std::string::npos) {
                    replied = true;
                    if (SSL_write(ssl, reply.data(), (int)reply.size()) != (int)reply.size())
                        break;
                    if (ending != kReadOn) {
                        End(ssl, fd, ending);
                        shut = true;
                        break;
                    }
                }
                continue;
            }
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ) {
                idle++;
                continue;
            }
            last_close_notify_ = err == SSL_ERROR_ZERO_RETURN;
            break;  // the client closed or failed
        }
        if (!shut)
            SSL_shutdown(ssl);
        served_++;
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
}

}  // namespace tolvnet_test
