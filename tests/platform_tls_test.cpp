// TLS sockets against a local TLS server with certificates made at test
// time: accepted when trusted and the name matches, refused with reasons 100
// to 103 otherwise; the peer certificate's host check and common name; how
// a server's end of the connection is reported; writes the server is slow
// to take; sessions resumed from the context's cache.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "dns_responder.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "test_files.h"
#include "tls_test.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::RunLoopFor;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::TestPki;
using tolvnet_test::TlsTestServer;

namespace {

struct Conn {
    std::vector<std::string> log;
    csock *sock = nullptr;
    int reason = -1;
    int err = -1;
    std::vector<std::string> lines;
    int closed = 0;
    int check_localhost = -2, check_other = -2, check_ip = -2;
    std::string cn;
    int cn_small = -2;
    bool fastclose_on_timeout = true;

    static int receive(csock *s, void *u) {
        Conn *c = static_cast<Conn *>(u);
        char *line;
        while (csock_getline(s, &line) == 1)
            c->lines.push_back(line);
        return 0;
    }
    static int closed_cb(csock *s, void *u) {
        Conn *c = static_cast<Conn *>(u);
        c->log.push_back("closed");
        c->closed++;
        c->reason = csock_get_reason(s);
        c->sock = nullptr;
        return 0;
    }
    static int connected(csock *s, void *u) {
        Conn *c = static_cast<Conn *>(u);
        c->log.push_back("connected");
        c->sock = s;
        c->check_localhost = csock_ssl_check_host(s, "localhost");
        c->check_other = csock_ssl_check_host(s, "other.example");
        c->check_ip = csock_ssl_check_host(s, "127.0.0.1");
        char buf[64];
        int n = csock_ssl_get_peer_certificate_common_name(s, buf, sizeof buf);
        if (n >= 0)
            c->cn.assign(buf, (size_t)n);
        c->cn_small = csock_ssl_get_peer_certificate_common_name(s, buf, 5);
        return csock_connection(s, receive, closed_cb, u);
    }
    static int failed(csock *s, void *u) {
        Conn *c = static_cast<Conn *>(u);
        c->log.push_back("failed");
        c->reason = csock_get_reason(s);
        c->sock = nullptr;
        return 0;
    }
    static int connector_failed(csock *s, connector_error err, void *u) {
        Conn *c = static_cast<Conn *>(u);
        c->log.push_back("failed");
        c->err = err;
        c->reason = s ? csock_get_reason(s) : -1;
        c->sock = nullptr;
        return 0;
    }
    static int timeout(csock *s, void *u) {
        Conn *c = static_cast<Conn *>(u);
        c->log.push_back("timeout");
        if (c->fastclose_on_timeout) {
            csock_fastclose(s);
            c->sock = nullptr;
        }
        return 0;
    }
    bool Done() const { return !log.empty() && (log.back() == "connected" || log.back() == "failed"); }
    void Close() {
        if (sock) {
            csock_fastclose(sock);
            RunLoopUntil([&] { return closed > 0; }, 5000);
        }
    }
};

// Owns a context made from a record.
struct Ctx {
    zelssl_ctx *ctx = nullptr;
    explicit Ctx(const zelssl_params *p) : ctx(csock_ssl_context_client_alloc(p)) {}
    ~Ctx() { csock_ssl_context_free(ctx); }
};

zelssl_params trusting(const std::string &ca_file, int32_t verify = 3) {
    zelssl_params p;
    memset(&p, 0, sizeof p);
    p.ca_file = const_cast<char *>(ca_file.c_str());
    p.verify = verify;
    return p;
}

class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        other_pki_ = new TestPki();
        hosts_ = new tolvnet_test::HostsFile({"127.0.0.1 localhost secure.test"});
        ok_ = pki_->ok() && other_pki_->ok() &&
              pki_->IssueServer("good", {"localhost", "127.0.0.1", "::1"}, &good_cert_, &good_key_) &&
              pki_->IssueServer("wrong", {"other.example"}, &wrong_cert_, &wrong_key_);
        csock_loop_set_hosts_file(hosts_->path().c_str());
        csock_loop_set_nameservers("");
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete other_pki_;
        delete hosts_;
    }
    void SetUp() override { ASSERT_TRUE(ok_); }

    // Connects by name through the connector over TLS.
    static void ConnectByName(Conn &c, zelssl_ctx *ctx, const char *host, uint16_t port) {
        ASSERT_EQ(
            connector_start_ex(host, port, nullptr, 0, Conn::connected, Conn::connector_failed, nullptr, 1, ctx, &c),
            0);
        ASSERT_TRUE(RunLoopUntil([&] { return c.Done(); }));
    }

    // A server with the good certificate and the highest version given;
    // empty when it did not start.
    static std::unique_ptr<TlsTestServer> ServerFor(int max_version) {
        std::unique_ptr<TlsTestServer> server(new TlsTestServer(good_cert_, good_key_));
        if (!server->ok())
            return nullptr;
        server->SetMaxVersion(max_version);
        return server;
    }

    static TestPki *pki_, *other_pki_;
    static tolvnet_test::HostsFile *hosts_;
    static bool ok_;
    static std::string good_cert_, good_key_, wrong_cert_, wrong_key_;
};

TestPki *Tls::pki_ = nullptr;
TestPki *Tls::other_pki_ = nullptr;
tolvnet_test::HostsFile *Tls::hosts_ = nullptr;
bool Tls::ok_ = false;
std::string Tls::good_cert_, Tls::good_key_, Tls::wrong_cert_, Tls::wrong_key_;

TEST_F(Tls, TrustedServerWithMatchingNameIsAcceptedAndCarriesData) {
    TlsTestServer server(good_cert_, good_key_);
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    ASSERT_NE(ctx.ctx, nullptr);
    Conn c;
    ConnectByName(c, ctx.ctx, "localhost", server.port());
    ASSERT_EQ(c.log, (std::vector<std::string>{"connected"}));
    EXPECT_EQ(c.check_localhost, 0);
    EXPECT_EQ(c.check_other, -1);
    EXPECT_EQ(c.check_ip, 0);
    EXPECT_EQ(c.cn, "localhost");
    EXPECT_EQ(c.cn_small, -1);  // does not fit: refused, not cut

    const char msg[] = "ping over tls\r\n";
    ASSERT_EQ(csock_bwrite(c.sock, msg, sizeof msg - 1), (int)sizeof msg - 1);
    ASSERT_TRUE(RunLoopUntil([&] { return !c.lines.empty(); }));
    EXPECT_EQ(c.lines[0], "ping over tls");

    // Orderly close: the rest is sent, then one closed callback, reason 0.
    ASSERT_EQ(csock_bwrite(c.sock, "bye\n", 4), 4);
    csock_close(c.sock, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed > 0; }));
    EXPECT_EQ(c.reason, CSOCK_REASON_NONE);
    ASSERT_TRUE(RunLoopUntil([&] { return server.received().find("bye\n") != std::string::npos; }));
}

TEST_F(Tls, SeveralMegabytesCrossBothWaysWholeAndInOrder) {
    // Output far larger than the kernel takes at once (partial writes, the
    // write event) and input in many records read ahead (decrypted input
    // waiting in the session): the echo comes back byte for byte.
    TlsTestServer server(good_cert_, good_key_);
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    Conn c;
    ConnectByName(c, ctx.ctx, "localhost", server.port());
    ASSERT_EQ(c.log, (std::vector<std::string>{"connected"}));
    std::string lines;
    for (int i = 0; lines.size() < 3 * 1024 * 1024; i++)
        lines += "line " + std::to_string(i) + " " + std::string((size_t)(i * 7919 % 3000), 'x') + "\r\n";
    ASSERT_EQ(csock_bwrite(c.sock, lines.data(), lines.size()), (int)lines.size());
    ASSERT_EQ(csock_flush(c.sock, 0, 0), 0);
    std::string echoed;
    size_t taken = 0;
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            for (; taken < c.lines.size(); taken++)
                echoed += c.lines[taken] + "\r\n";
            return echoed.size() >= lines.size() || c.closed > 0;
        },
        60000));
    EXPECT_TRUE(echoed == lines) << echoed.size() << " of " << lines.size() << " bytes";
    c.Close();
}

TEST_F(Tls, ByAddressTheChainIsVerifiedAndTheHostCanBeCheckedAfterwards) {
    TlsTestServer server(wrong_cert_, wrong_key_);  // no name or address of ours in it
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    Conn c;
    csock_sockaddr to = server.address();
    ASSERT_NE(csock_connect_ssl(ctx.ctx, &to, nullptr, 0, Conn::connected, Conn::failed, nullptr, &c), nullptr);
    ASSERT_TRUE(RunLoopUntil([&] { return c.Done(); }));
    ASSERT_EQ(c.log.back(), "connected");
    EXPECT_EQ(c.check_ip, -1);
    EXPECT_EQ(csock_ssl_check_host(c.sock, "other.example"), 0);
    EXPECT_EQ(c.cn, "other.example");
    c.Close();
}

TEST_F(Tls, RefusedConnectionsReportReasonsFrom100To103) {
    TlsTestServer good(good_cert_, good_key_);
    TlsTestServer wrong_name(wrong_cert_, wrong_key_);
    TlsTestServer stalled(good_cert_, good_key_);
    stalled.SetStall(true);
    ASSERT_TRUE(good.ok() && wrong_name.ok() && stalled.ok());

    zelssl_params trusted = trusting(pki_->ca_file());
    zelssl_params other_ca = trusting(other_pki_->ca_file());
    zelssl_params zero_verify = trusting(other_pki_->ca_file(), 0);  // 0 is the default, 3
    zelssl_params quick = trusting(pki_->ca_file());
    quick.handshake_timeout_ms = 300;
    Ctx trusted_ctx(&trusted), other_ctx(&other_ca), zero_ctx(&zero_verify), quick_ctx(&quick);
    Ctx system_ctx(nullptr);  // the defaults: the system's trust store
    ASSERT_TRUE(trusted_ctx.ctx && other_ctx.ctx && zero_ctx.ctx && quick_ctx.ctx && system_ctx.ctx);

    struct Case {
        const char *what;
        zelssl_ctx *ctx;
        uint16_t port;
        int reason;
    } cases[] = {
        {"unknown CA", other_ctx.ctx, good.port(), CSOCK_REASON_TLS_UNTRUSTED},
        {"system store", system_ctx.ctx, good.port(), CSOCK_REASON_TLS_UNTRUSTED},
        {"verify 0 still verifies", zero_ctx.ctx, good.port(), CSOCK_REASON_TLS_UNTRUSTED},
        {"name mismatch", trusted_ctx.ctx, wrong_name.port(), CSOCK_REASON_TLS_NAME_MISMATCH},
        {"handshake timeout", quick_ctx.ctx, stalled.port(), CSOCK_REASON_TLS_TIMEOUT},
    };
    for (const Case &k : cases) {
        Conn c;
        ConnectByName(c, k.ctx, "secure.test", k.port);
        EXPECT_EQ(c.log, (std::vector<std::string>{"failed"})) << k.what;
        EXPECT_EQ(c.err, CONNECTOR_CONNECT_ERROR) << k.what;
        EXPECT_EQ(c.reason, k.reason) << k.what;
    }

    // A server that does not speak TLS: the handshake fails (100).
    tolvnet_test::LoopbackListener plain;
    Conn c;
    csock_sockaddr to = plain.address();
    ASSERT_NE(csock_connect_ssl(trusted_ctx.ctx, &to, nullptr, 0, Conn::connected, Conn::failed, nullptr, &c), nullptr);
    int peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return (peer = plain.TryAccept()) >= 0; }));
    ASSERT_TRUE(tolvnet_test::SendAll(peer, "HTTP/1.0 400 Bad Request\r\n\r\n"));
    close(peer);
    ASSERT_TRUE(RunLoopUntil([&] { return c.Done(); }));
    EXPECT_EQ(c.log, (std::vector<std::string>{"failed"}));
    EXPECT_EQ(c.reason, CSOCK_REASON_TLS_HANDSHAKE);
}

TEST_F(Tls, VerificationCanOnlyBeTurnedOffExplicitly) {
    TlsTestServer server(wrong_cert_, wrong_key_);
    zelssl_params p = trusting(other_pki_->ca_file(), CSOCK_SSL_VERIFY_NONE);
    Ctx ctx(&p);
    ASSERT_NE(ctx.ctx, nullptr);
    Conn c;
    ConnectByName(c, ctx.ctx, "secure.test", server.port());
    ASSERT_EQ(c.log, (std::vector<std::string>{"connected"}));
    EXPECT_EQ(csock_ssl_check_host(c.sock, "other.example"), -1);  // the chain is not trusted
    c.Close();

    // Chain only (bit 0): the name is not checked.
    TlsTestServer named(wrong_cert_, wrong_key_);
    zelssl_params chain = trusting(pki_->ca_file(), CSOCK_SSL_VERIFY_PEER);
    Ctx chain_ctx(&chain);
    Conn d;
    ConnectByName(d, chain_ctx.ctx, "secure.test", named.port());
    EXPECT_EQ(d.log, (std::vector<std::string>{"connected"}));
    d.Close();
}

TEST_F(Tls, InputTimeoutCoversTheHandshakeAndCloseInsideItEndsEverything) {
    TlsTestServer stalled(good_cert_, good_key_);
    stalled.SetStall(true);
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    Conn c;
    csock_sockaddr to = stalled.address();
    c.sock = csock_connect_ssl(ctx.ctx, &to, nullptr, 0, Conn::connected, Conn::failed, nullptr, &c);
    ASSERT_NE(c.sock, nullptr);
    csock_setibuf(c.sock, 32768);
    ASSERT_EQ(csock_setinputtimeout(c.sock, 1, Conn::timeout), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !c.log.empty(); }));
    RunLoopFor(300);
    EXPECT_EQ(c.log, (std::vector<std::string>{"timeout"}));
}

TEST_F(Tls, ALineThatNeverEndsPausesReadingWithoutBusyLoopAndTheTimeoutStillFires) {
    // The server answers the request with 2 MiB without a line end; the
    // owner looks for a line and takes nothing.
    TlsTestServer server(good_cert_, good_key_);
    server.SetReply(std::string(2 * 1024 * 1024, 'h'));
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    struct Owner {
        Conn conn;
        int receives = 0, timeouts = 0;
        static int receive(csock *s, void *u) {
            Owner *o = static_cast<Owner *>(u);
            char *line;
            if (csock_getline(s, &line) == 1)
                o->conn.lines.push_back(line);
            if (++o->receives > 5000)
                csock_loop_stop();  // runaway callbacks: fail instead of hanging
            return 0;
        }
        static int timeout(csock *, void *u) {
            static_cast<Owner *>(u)->timeouts++;
            return 0;
        }
        static int closed(csock *s, void *u) { return Conn::closed_cb(s, &static_cast<Owner *>(u)->conn); }
        static int connected(csock *s, void *u) {
            Owner *o = static_cast<Owner *>(u);
            o->conn.sock = s;
            if (csock_connection(s, receive, closed, u) != 0)
                return -1;
            const char request[] = "GET / HTTP/1.1\r\n\r\n";
            csock_bwrite(s, request, sizeof request - 1);
            csock_flush(s, 0, 0);
            return 0;
        }
    } o;
    csock_sockaddr to = server.address();
    o.conn.sock = csock_connect_ssl(ctx.ctx, &to, nullptr, 0, Owner::connected, Conn::failed, nullptr, &o);
    ASSERT_NE(o.conn.sock, nullptr);
    csock_setibuf(o.conn.sock, 32768);
    ASSERT_EQ(csock_setinputtimeout(o.conn.sock, 1, Owner::timeout), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return o.timeouts > 0 || o.receives > 5000 || o.conn.closed > 0; }, 15000));
    EXPECT_LE(o.receives, 64) << "receive callbacks without progress";
    EXPECT_EQ(o.timeouts, 1);
    ASSERT_NE(o.conn.sock, nullptr);
    EXPECT_EQ(csock_input_bytes_left(o.conn.sock), 1024u * 1024u);
    EXPECT_TRUE(o.conn.lines.empty());
    int receives = o.receives;
    RunLoopFor(1200);
    EXPECT_EQ(o.receives, receives);
    EXPECT_GE(o.timeouts, 2);
    o.conn.Close();
    EXPECT_EQ(o.conn.closed, 1);
}

TEST_F(Tls, ContextRefusesRecordsItCannotHonour) {
    std::string missing = "/nonexistent/ca.pem";
    zelssl_params bad_verify = trusting(pki_->ca_file(), 4);
    zelssl_params none_and_peer = trusting(pki_->ca_file(), CSOCK_SSL_VERIFY_NONE | 1);
    zelssl_params old_version = trusting(pki_->ca_file());
    old_version.min_version = 11;
    zelssl_params no_file = trusting(missing);
    zelssl_params key_only = trusting(pki_->ca_file());
    key_only.key_file = const_cast<char *>(good_key_.c_str());
    zelssl_params bad_ciphers = trusting(pki_->ca_file());
    bad_ciphers.ciphers = const_cast<char *>("NO-SUCH-CIPHER");
    for (const zelssl_params *p : {&bad_verify, &none_and_peer, &old_version, &no_file, &key_only, &bad_ciphers}) {
        zelssl_ctx *ctx = csock_ssl_context_client_alloc(p);
        EXPECT_EQ(ctx, nullptr);
        csock_ssl_context_free(ctx);
    }
    zelssl_params tls13 = trusting(pki_->ca_file());
    tls13.min_version = 13;
    Ctx ok(&tls13);
    EXPECT_NE(ok.ctx, nullptr);
    csock_ssl_context_free(nullptr);
    EXPECT_EQ(csock_ssl_check_host(nullptr, "localhost"), -1);
}

TEST_F(Tls, ClientCertificateAndKeyAreLoaded) {
    zelssl_params p = trusting(pki_->ca_file());
    p.cert_file = const_cast<char *>(good_cert_.c_str());
    p.key_file = const_cast<char *>(good_key_.c_str());
    Ctx ok(&p);
    EXPECT_NE(ok.ctx, nullptr);
    p.key_file = const_cast<char *>(wrong_key_.c_str());  // not the certificate's key
    Ctx mismatch(&p);
    EXPECT_EQ(mismatch.ctx, nullptr);
}

TEST_F(Tls, AllocationFailureOfTheContextLeaksNothing) {
    zelssl_params p = trusting(pki_->ca_file());
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {};
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            zelssl_ctx *ctx = csock_ssl_context_client_alloc(&p);
            csock_ssl_context_free(ctx);
            return ctx != nullptr;
        },
        options);
}

// One connection's whole life as its owner sees it: the handshake (resumed
// or not, the host checks), every input byte (also what is left to read in
// the closed callback) and the close reason.
struct Peer {
    csock *sock = nullptr;
    std::string request;  // written once connected
    std::string in;
    int reused = -2, check_localhost = -2, check_other = -2, nodelay = -2;
    std::string cn;
    int reason = -1;
    bool connected = false, failed = false, closed = false;

    static void take(csock *s, Peer *p) {
        char buf[16384];
        size_t n;
        while ((n = csock_getdata(s, buf, sizeof buf)) > 0)
            p->in.append(buf, n);
    }
    static int receive(csock *s, void *u) {
        take(s, static_cast<Peer *>(u));
        return 0;
    }
    static int closed_cb(csock *s, void *u) {
        Peer *p = static_cast<Peer *>(u);
        take(s, p);
        p->reason = csock_get_reason(s);
        p->closed = true;
        p->sock = nullptr;
        return 0;
    }
    static int connected_cb(csock *s, void *u) {
        Peer *p = static_cast<Peer *>(u);
        p->sock = s;
        p->connected = true;
        p->reused = csock_ssl_session_reused(s);
        p->check_localhost = csock_ssl_check_host(s, "localhost");
        p->check_other = csock_ssl_check_host(s, "other.example");
        int on = 0;
        socklen_t len = sizeof on;
        p->nodelay = getsockopt(csock_get_fd(s), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
        char buf[64];
        int n = csock_ssl_get_peer_certificate_common_name(s, buf, sizeof buf);
        if (n >= 0)
            p->cn.assign(buf, (size_t)n);
        if (csock_connection(s, receive, closed_cb, u) != 0)
            return -1;
        if (!p->request.empty()) {
            csock_bwrite(s, p->request.data(), p->request.size());
            csock_flush(s, 0, 0);
        }
        return 0;
    }
    static int failed_cb(csock *s, void *u) {
        Peer *p = static_cast<Peer *>(u);
        p->failed = true;
        p->reason = csock_get_reason(s);
        return 0;
    }
    static int connector_failed(csock *s, connector_error, void *u) {
        Peer *p = static_cast<Peer *>(u);
        p->failed = true;
        p->reason = s ? csock_get_reason(s) : -1;
        return 0;
    }
    bool Up() const { return connected || failed; }
};

// Connects by name (host) or, with host NULL, by address, and waits for the
// handshake's outcome; false when no connection was started.
bool Start(Peer &p, zelssl_ctx *ctx, const char *host, const TlsTestServer &server) {
    if (host) {
        if (connector_start_ex(host, server.port(), nullptr, 0, Peer::connected_cb, Peer::connector_failed, nullptr, 1,
                               ctx, &p) != 0)
            return false;
    } else {
        csock_sockaddr to = server.address();
        if (!csock_connect_ssl(ctx, &to, nullptr, 0, Peer::connected_cb, Peer::failed_cb, nullptr, &p))
            return false;
    }
    return RunLoopUntil([&] { return p.Up(); });
}

// A connection to an echoing server that sends a line, reads it back (a TLS
// 1.3 server's tickets come before it) and closes in order.  The handshake's
// resumption: 1, 0, or -1 when it failed.
int EchoOnce(zelssl_ctx *ctx, const char *host, const TlsTestServer &server, Peer *out = nullptr) {
    Peer local;
    Peer &p = out ? *out : local;
    p.request = "ping\r\n";
    if (!Start(p, ctx, host, server) || !p.connected)
        return -1;
    if (!RunLoopUntil([&] { return p.in.size() >= 6 || p.closed; }) || p.in != "ping\r\n")
        return -1;
    csock_close(p.sock, 0);
    if (!RunLoopUntil([&] { return p.closed; }))
        return -1;
    return p.reused;
}

std::string body_of(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "chunk " + std::to_string(i) + " ";
    s.resize(n);
    return s;
}

TEST_F(Tls, TheServersEndIsACleanEndATruncationOrAFailure) {
    // The server answers a request with 40000 bytes (several records) and
    // then ends the connection.  What came before the end is readable,
    // also inside the closed callback; the reason tells the three ends
    // apart: close_notify is the stream's end (10); the TCP end without it
    // may have cut the stream short (18, a truncation, RFC 8446 section 6.1;
    // the session stays resumable, RFC 5246 section 7.2.1); a fatal alert
    // is a failure (17) whose session is not offered again.
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + body_of(40000);
    struct Case {
        const char *what;
        TlsTestServer::Ending ending;
        int reason;
        bool resumes_after;
    } cases[] = {
        {"close_notify", TlsTestServer::kCloseNotify, CSOCK_REASON_PEER_CLOSED, true},
        {"TCP end without close_notify", TlsTestServer::kTcpEnd, CSOCK_REASON_TLS_TRUNCATED, true},
        {"fatal alert", TlsTestServer::kFatalAlert, CSOCK_REASON_TLS_ERROR, false},
    };
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const Case &k : cases) {
            std::string what = std::string(k.what) + (version == TLS1_2_VERSION ? " (TLS 1.2)" : " (TLS 1.3)");
            TlsTestServer server(good_cert_, good_key_);
            ASSERT_TRUE(server.ok());
            server.SetMaxVersion(version);
            server.SetReply(reply);
            server.SetEnding(k.ending);
            zelssl_params p = trusting(pki_->ca_file());
            Ctx ctx(&p);
            Peer c;
            c.request = "GET / HTTP/1.1\r\n\r\n";
            ASSERT_TRUE(Start(c, ctx.ctx, "localhost", server)) << what;
            ASSERT_TRUE(c.connected) << what;
            ASSERT_TRUE(RunLoopUntil([&] { return c.closed; })) << what;
            EXPECT_EQ(c.reason, k.reason) << what;
            EXPECT_TRUE(c.in == reply) << what << ": " << c.in.size() << " of " << reply.size() << " bytes";

            // The next connection offers the session, or none after the
            // failure.
            server.SetEnding(TlsTestServer::kReadOn);
            server.SetReply("");
            int offered = server.offered();
            EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", server), k.resumes_after ? 1 : 0) << what;
            EXPECT_EQ(server.offered() - offered, k.resumes_after ? 1 : 0) << what;
        }
    }
}

TEST_F(Tls, AWriteThePeerDoesNotTakeForAWhileIsRetriedUntilAllOfItIsSent) {
    // The server takes nothing while the client queues 8 MiB: the session's
    // writes stop (SSL_ERROR_WANT_WRITE) with most of it still queued.  Then
    // the client closes in order and the server starts reading: the rest
    // leaves on the write events, whole and in order, then close_notify.
    TlsTestServer server(good_cert_, good_key_);
    ASSERT_TRUE(server.ok());
    server.SetReceiveBuffer(64 * 1024);
    server.SetReply("unused");  // read on, never echo (the data holds no empty line)
    server.HoldReads(true);
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    Peer c;
    ASSERT_TRUE(Start(c, ctx.ctx, "localhost", server));
    ASSERT_TRUE(c.connected);
    std::string data = body_of(8 * 1024 * 1024);
    ASSERT_EQ(csock_bwrite(c.sock, data.data(), data.size()), (int)data.size());
    ASSERT_EQ(csock_flush(c.sock, 0, 0), 0);
    RunLoopFor(300);
    size_t left = csock_output_bytes_left(c.sock);
    // The kernel holds at most the client's send buffer (4 MiB at most) and
    // the server's 128 KiB.
    EXPECT_GT(left, (size_t)1024 * 1024) << "the kernel cannot hold this much for a server that does not read";
    ASSERT_FALSE(c.closed);
    csock_close(c.sock, 0);
    server.HoldReads(false);
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed; }, 60000));
    EXPECT_EQ(c.reason, CSOCK_REASON_NONE);
    ASSERT_TRUE(RunLoopUntil([&] { return server.served() > 0; }, 60000));
    EXPECT_TRUE(server.received() == data) << server.received().size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(server.last_close_notify());
}

TEST_F(Tls, TheSecondConnectionToAPeerResumesItsSessionAndStillChecksTheHost) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const char *what = version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3";
        std::unique_ptr<TlsTestServer> up = ServerFor(version);
        ASSERT_TRUE(up);
        TlsTestServer &server = *up;
        zelssl_params p = trusting(pki_->ca_file());
        Ctx ctx(&p);
        EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", server), 0) << what;
        EXPECT_EQ(csock_ssl_context_sessions(ctx.ctx), 1u) << what;
        Peer again;
        EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", server, &again), 1) << what;
        EXPECT_EQ(server.resumed(), 1) << what;
        // No certificate was sent: the session's is checked.
        EXPECT_EQ(again.check_localhost, 0) << what;
        EXPECT_EQ(again.check_other, -1) << what;
        EXPECT_EQ(again.cn, "localhost") << what;
        // The handshake's last flight and the request are two writes
        // before any answer: without TCP_NODELAY the request waits for the
        // server's delayed acknowledgement (40 ms) after every resumed TLS
        // 1.2 handshake.
        EXPECT_NE(again.nodelay, 0) << what;
        EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", server), 1) << what;  // and again (new tickets under TLS 1.3)

        // Another peer for the same server: by address, or by another name.
        EXPECT_EQ(EchoOnce(ctx.ctx, nullptr, server), 0) << what;
        EXPECT_EQ(EchoOnce(ctx.ctx, nullptr, server), 1) << what;
        EXPECT_EQ(EchoOnce(ctx.ctx, "127.0.0.1", server), 0) << what;
        EXPECT_EQ(csock_ssl_context_sessions(ctx.ctx), 3u) << what;
        EXPECT_EQ(server.resumed(), 3) << what;
        EXPECT_EQ(server.offered(), 3) << what;
    }
}

TEST_F(Tls, ByAddressOverIPv6TheSessionIsKeptForThatAddress) {
    TlsTestServer server(good_cert_, good_key_, AF_INET6);
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    EXPECT_EQ(EchoOnce(ctx.ctx, nullptr, server), 0);
    EXPECT_EQ(EchoOnce(ctx.ctx, nullptr, server), 1);
    EXPECT_EQ(EchoOnce(ctx.ctx, "::1", server), 0);  // by name: another peer
    EXPECT_EQ(server.resumed(), 1);
}

TEST_F(Tls, AContextFreedWhileItsSocketIsOpenKeepsNoSessionThatArrivesLater) {
    // TLS 1.3 tickets come with the first input read after the handshake:
    // here after the context is gone.  The socket goes on working; the
    // ticket is not kept anywhere.
    TlsTestServer server(good_cert_, good_key_);
    ASSERT_TRUE(server.ok());
    server.SetMaxVersion(TLS1_3_VERSION);
    zelssl_params p = trusting(pki_->ca_file());
    zelssl_ctx *ctx = csock_ssl_context_client_alloc(&p);
    ASSERT_NE(ctx, nullptr);
    Peer c;
    c.request = "ping\r\n";
    ASSERT_TRUE(Start(c, ctx, "localhost", server));
    ASSERT_TRUE(c.connected);
    csock_ssl_context_free(ctx);
    ASSERT_TRUE(RunLoopUntil([&] { return c.in.size() >= 6 || c.closed; }));
    EXPECT_EQ(c.in, "ping\r\n");
    ASSERT_EQ(csock_bwrite(c.sock, "again\n", 6), 6);
    ASSERT_TRUE(RunLoopUntil([&] { return c.in.size() >= 12 || c.closed; }));
    EXPECT_EQ(c.in, "ping\r\nagain\n");
    csock_close(c.sock, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed; }));
    EXPECT_EQ(c.reason, CSOCK_REASON_NONE);
}

TEST_F(Tls, NoSessionIsOfferedUnderOtherTrustSettingsOrAnotherClientCertificate) {
    tolvnet_test::TempDir dir("tolvnet-tls-ca");
    ASSERT_TRUE(dir.ok());
    std::string ca_copy = dir.Write("ca-copy.pem", tolvnet_test::ReadFile(pki_->ca_file()));
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const char *what = version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3";
        std::unique_ptr<TlsTestServer> up = ServerFor(version);
        ASSERT_TRUE(up);
        TlsTestServer &server = *up;
        zelssl_params first = trusting(pki_->ca_file());
        Ctx ctx(&first);
        ASSERT_EQ(EchoOnce(ctx.ctx, "localhost", server), 0) << what;

        zelssl_params other_ca = trusting(ca_copy);  // the same CA, in another file
        zelssl_params chain_only = trusting(pki_->ca_file(), CSOCK_SSL_VERIFY_PEER);
        zelssl_params none = trusting(pki_->ca_file(), CSOCK_SSL_VERIFY_NONE);
        zelssl_params client_cert = trusting(pki_->ca_file());
        client_cert.cert_file = const_cast<char *>(good_cert_.c_str());
        client_cert.key_file = const_cast<char *>(good_key_.c_str());
        for (const zelssl_params *q : {&other_ca, &chain_only, &none, &client_cert}) {
            Ctx other(q);
            ASSERT_NE(other.ctx, nullptr);
            EXPECT_EQ(EchoOnce(other.ctx, "localhost", server), 0) << what;
        }
        EXPECT_EQ(server.offered(), 0) << what;
        EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", server), 1) << what;  // the first context still resumes
    }
}

TEST_F(Tls, TheCacheKeepsEightPeersAndForgetsTheOneUsedLongestAgo) {
    std::vector<std::unique_ptr<TlsTestServer>> servers;
    for (int i = 0; i < 9; i++) {
        servers.emplace_back(new TlsTestServer(good_cert_, good_key_));
        ASSERT_TRUE(servers.back()->ok());
        servers.back()->SetMaxVersion(TLS1_2_VERSION);  // a session used many times
    }
    zelssl_params p = trusting(pki_->ca_file());
    Ctx ctx(&p);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(EchoOnce(ctx.ctx, "localhost", *servers[i]), 0);
    EXPECT_EQ(csock_ssl_context_sessions(ctx.ctx), 8u);
    EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", *servers[0]), 1);  // the first is now the last used
    ASSERT_EQ(EchoOnce(ctx.ctx, "localhost", *servers[8]), 0);  // makes room: the second goes
    EXPECT_EQ(csock_ssl_context_sessions(ctx.ctx), 8u);
    EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", *servers[1]), 0);
    EXPECT_EQ(servers[1]->offered(), 0);
    for (int i : {0, 8, 7})
        EXPECT_EQ(EchoOnce(ctx.ctx, "localhost", *servers[i]), 1) << i;
}

TEST_F(Tls, ASessionIsNotOfferedOnceItsLifetimeHasPassed) {
    // Sessions and tickets of one second: after two seconds neither is
    // kept or offered (the only wait of this file: a lifetime passes).
    std::vector<std::unique_ptr<TlsTestServer>> servers;
    std::vector<std::unique_ptr<Ctx>> ctxs;
    zelssl_params p = trusting(pki_->ca_file());
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        servers.emplace_back(new TlsTestServer(good_cert_, good_key_));
        ASSERT_TRUE(servers.back()->ok());
        servers.back()->SetMaxVersion(version);
        servers.back()->SetSessionTimeout(1);
        ctxs.emplace_back(new Ctx(&p));
        ASSERT_EQ(EchoOnce(ctxs.back()->ctx, "localhost", *servers.back()), 0);
    }
    RunLoopFor(2100);
    for (size_t i = 0; i < servers.size(); i++) {
        EXPECT_EQ(csock_ssl_context_sessions(ctxs[i]->ctx), 0u) << i;
        EXPECT_EQ(EchoOnce(ctxs[i]->ctx, "localhost", *servers[i]), 0) << i;
        EXPECT_EQ(servers[i]->offered(), 0) << i;
    }
}

TEST_F(Tls, AllocationFailuresAroundResumptionLeakNothing) {
    // Two connections on a new context, the second resuming: every
    // allocation failing in turn either fails a connection or costs only
    // the resumption.
    TlsTestServer server(good_cert_, good_key_);
    ASSERT_TRUE(server.ok());
    zelssl_params p = trusting(pki_->ca_file());
    tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &run) {
            zelssl_ctx *ctx = csock_ssl_context_client_alloc(&p);
            if (!ctx)
                return false;
            int first = EchoOnce(ctx, nullptr, server);
            int second = first < 0 ? -1 : EchoOnce(ctx, nullptr, server);
            csock_ssl_context_free(ctx);
            if (!run.failure_injected())
                return first == 0 && second == 1;
            return true;
        },
        options);
}

}  // namespace
