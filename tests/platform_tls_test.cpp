// TLS sockets against a local TLS server with certificates made at test
// time: accepted when trusted and the name matches, refused with reasons 100
// to 103 otherwise; the peer certificate's host check and common name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "dns_responder.h"
#include "loop_wait.h"
#include "loopback_peer.h"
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

}  // namespace
