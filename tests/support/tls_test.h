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

struct ssl_st;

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
// arrived (an empty line), and then reads on without echoing, or ends the
// connection as SetEnding() says.  With SetStall(true) it accepts TCP
// connections and never answers (the client's handshake then waits).
//
// Sessions: the server keeps sessions and issues tickets as OpenSSL does by
// default (TLS 1.2 session ids and tickets, two TLS 1.3 tickets after each
// handshake); resumed() counts the handshakes that resumed one, offered()
// the ClientHellos that offered one (a TLS 1.2 ticket or session id, a
// TLS 1.3 pre-shared key).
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
    // How a connection ends once the reply is written.
    enum Ending {
        kReadOn,       // read on until the client closes
        kCloseNotify,  // close_notify, then the TCP end
        kTcpEnd,       // the TCP end without close_notify
        kFatalAlert,   // a fatal alert (bad_record_mac), then the TCP end
    };
    void SetEnding(Ending ending) { ending_ = ending; }
    // While held, a connection that has its reply waits before its end.
    void HoldEnding(bool on) { hold_ending_ = on; }
    // Connections the server has ended as SetEnding() said.
    int ended() const { return ended_.load(); }
    // The highest protocol version (TLS1_2_VERSION, TLS1_3_VERSION) and the
    // lifetime of the sessions and tickets in seconds; before the first
    // connection.
    void SetMaxVersion(int version);
    void SetSessionTimeout(long seconds);
    // While held, the server reads nothing from a connection after its
    // handshake (the client's writes then fill the kernel's buffers).
    void HoldReads(bool on) { hold_reads_ = on; }
    // The kernel's receive buffer of the connections accepted from now on
    // (a fixed size: a client's large write then has to wait for the
    // server's reads).
    void SetReceiveBuffer(int bytes);
    // Demands a client certificate issued by a CA of ca_file: without one
    // (or with another) the handshake fails with the server's alert.
    // False when the file cannot be read.
    bool RequireClientCertificate(const std::string &ca_file);
    // Handshakes that completed, and those that failed, so far.
    int handshakes() const { return handshakes_.load(); }
    int failures() const { return failures_.load(); }
    int resumed() const { return resumed_.load(); }
    int offered() const { return offered_.load(); }
    // What the server has read from clients so far, and whether the last
    // client ended its stream with close_notify.
    std::string received() const;
    bool last_close_notify() const { return last_close_notify_.load(); }
    // Connections served to their end.
    int served() const { return served_.load(); }

  private:
    void Serve();
    void Handle(int fd);
    void End(ssl_st *ssl, int fd, Ending ending);

    int fd_ = -1;
    int family_;
    uint16_t port_ = 0;
    void *ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false}, stall_{false}, hold_reads_{false}, hold_ending_{false}, last_close_notify_{false};
    std::atomic<Ending> ending_{kReadOn};
    std::atomic<int> handshakes_{0}, failures_{0}, resumed_{0}, offered_{0}, served_{0}, ended_{0};
    mutable std::mutex lock_;
    std::string received_;
    std::string reply_;
    std::vector<int> stalled_;
    std::thread thread_;
};

}  // namespace tolvnet_test

#endif
