// TLS for tests: certificates made at test time with OpenSSL, and a small
// TLS server on loopback.
//
//   tolvnet_test::TestPki pki;                      // a CA in a temporary folder
//   std::string cert, key;
//   pki.IssueServer("srv", {"localhost", "127.0.0.1", "::1"}, &cert, &key);
//   tolvnet_test::TlsTestServer server(cert, key);  // 127.0.0.1, free port
//   zelssl_params p = {};
//   p.ca_file = const_cast<char *>(pki.ca_file().c_str());
//   p.verify = 3;
//
// Keys are P-256, certificates SHA-256, valid from an hour ago for a day.
// The first name of a server certificate is also its common name; names
// that are IP literals go into the certificate as IP addresses.  Every file
// is removed when the TestPki goes.
#ifndef TOLVNET_TEST_TLS_TEST_H
#define TOLVNET_TEST_TLS_TEST_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zelcsock.h"

namespace tolvnet_test {

class TestPki {
  public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    bool ok() const { return ok_; }
    // PEM file holding the CA certificate (to trust it).
    const std::string &ca_file() const { return ca_file_; }
    // Issues a server certificate for names (DNS names or IP literals),
    // signed by this CA, and writes it and its key as PEM files named after
    // tag.  False on failure.
    bool IssueServer(const std::string &tag, const std::vector<std::string> &names, std::string *cert_file,
                     std::string *key_file);
    // Issues a client certificate (extended key usage clientAuth) for the
    // common name tag, the same way.
    bool IssueClient(const std::string &tag, std::string *cert_file, std::string *key_file);

  private:
    bool Issue(const std::string &tag, const std::vector<std::string> &names, const char *usage, std::string *cert_file,
               std::string *key_file);

    bool ok_ = false;
    TempDir dir_;  // the CA's and the servers' files
    std::string ca_file_;
    void *ca_key_ = nullptr;   // EVP_PKEY
    void *ca_cert_ = nullptr;  // X509
    long serial_ = 1;
};

// A TLS server on 127.0.0.1 (or ::1) with a free port, on a thread of its
// own: one connection at a time; after the handshake it echoes what it
// reads until the client closes.  With SetReply(response) it answers
// instead, once per connection, with response when a request header has
// arrived (an empty line), and then reads on without echoing.  With
// SetStall(true) it accepts TCP connections and never answers (the
// client's handshake then waits).
class TlsTestServer {
  public:
    TlsTestServer(const std::string &cert_file, const std::string &key_file, int family = AF_INET);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    bool ok() const { return fd_ >= 0 && ctx_ != nullptr; }
    uint16_t port() const { return port_; }
    csock_sockaddr address() const;
    void SetStall(bool on) { stall_ = on; }
    void SetReply(const std::string &response);
    // Demands a client certificate issued by a CA of ca_file: without one
    // (or with another) the handshake fails with the server's alert.
    // False when the file cannot be read.
    bool RequireClientCertificate(const std::string &ca_file);
    // The highest protocol version the server takes (TLS1_2_VERSION, ...).
    bool SetMaxVersion(int version);
    // Handshakes that completed, and those that failed, so far.
    int handshakes() const { return handshakes_.load(); }
    int failures() const { return failures_.load(); }
    // What the server has read from clients so far, and whether the last
    // client ended its stream.
    std::string received() const;

  private:
    void Serve();
    void Handle(int fd);

    int fd_ = -1;
    int family_;
    uint16_t port_ = 0;
    void *ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false}, stall_{false};
    std::atomic<int> handshakes_{0}, failures_{0};
    mutable std::mutex lock_;
    std::string received_;
    std::string reply_;
    std::vector<int> stalled_;
    std::thread thread_;
};

}  // namespace tolvnet_test

#endif
