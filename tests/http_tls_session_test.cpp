// TLS sessions through the HTTP client: the client keeps its TLS context
// across connections, so a new connection to the same server resumes the
// session of the last one; new TLS parameters (another CA file, a client
// certificate) make a new context, under which no earlier session is
// offered.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http_exchange.h"
#include "client_fixture.h"
#include "loop_wait.h"
#include "temp_dir.h"
#include "test_files.h"
#include "tls_test.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using dovovi::http_exchange;
using dovovi::http_exchange_request;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::TlsTestServer;

namespace {

class Collector : public dovovi::IBufferOutputStreamOwner {
  public:
    Collector() : stream(this, 1 << 16, false, true) {}
    void StreamEnd(bool, unsigned char *data, unsigned long n) override {
        bodies.emplace_back(data ? std::string(reinterpret_cast<char *>(data), n) : std::string());
    }
    static void Done(http_exchange *, int outcome, void *arg) {
        static_cast<Collector *>(arg)->outcomes.push_back(outcome);
    }
    dovovi::BufferOutputStream stream;
    std::vector<std::string> bodies;
    std::vector<int> outcomes;
};

class HttpTlsSession : public tolvnet_test::LoopLeakCheckedTest {
  protected:
    static void SetUpTestSuite() {
        pki_ = new tolvnet_test::TestPki();
        ok_ = pki_->ok() && pki_->IssueServer("srv", {"127.0.0.1"}, &cert_, &key_);
    }
    static void TearDownTestSuite() { delete pki_; }
    void SetUp() override {
        LoopLeakCheckedTest::SetUp();
        ASSERT_TRUE(ok_);
    }
    // x over TLS to server, trusting the test CA only (p stays the caller's:
    // the exchange keeps a pointer to it).
    static ::testing::AssertionResult Aim(http_exchange &x, const TlsTestServer &server, zelssl_params *p) {
        memset(p, 0, sizeof *p);
        p->ca_file = const_cast<char *>(pki_->ca_file().c_str());
        p->verify = 3;
        x.SetTls(p);
        if (x.SetTarget(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str()) != 0)
            return ::testing::AssertionFailure() << "the target was refused";
        return ::testing::AssertionSuccess();
    }
    // One GET on a new connection (the server closes it after the answer);
    // the outcome.
    int Get(http_exchange &x, Collector &c) {
        size_t before = c.outcomes.size();
        EXPECT_EQ(x.Start(http_exchange_request(), Collector::Done, &c), 0);
        EXPECT_TRUE(RunLoopUntil([&] { return c.outcomes.size() > before; }));
        return c.outcomes.size() > before ? c.outcomes.back() : -1;
    }

    static tolvnet_test::TestPki *pki_;
    static std::string cert_, key_;
    static bool ok_;
};

tolvnet_test::TestPki *HttpTlsSession::pki_ = nullptr;
std::string HttpTlsSession::cert_, HttpTlsSession::key_;
bool HttpTlsSession::ok_ = false;

TEST_F(HttpTlsSession, ANewConnectionResumesAndNewTrustSettingsDoNot) {
    tolvnet_test::TempDir dir("tolvnet-tls-session");
    ASSERT_TRUE(dir.ok());
    std::string ca_copy = dir.Write("ca-copy.pem", tolvnet_test::ReadFile(pki_->ca_file()));
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const char *what = version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3";
        TlsTestServer server(cert_, key_);
        ASSERT_TRUE(server.ok());
        server.SetMaxVersion(version);
        server.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        server.SetEnding(TlsTestServer::kCloseNotify);
        Collector c;
        {
            http_exchange x(&c.stream);
            zelssl_params p;
            ASSERT_TRUE(Aim(x, server, &p));
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK) << what << " " << i;
            EXPECT_EQ(server.handshakes(), 3) << what;
            EXPECT_EQ(server.resumed(), 2) << what;

            // The same CA in another file: a new context, a full handshake.
            p.ca_file = const_cast<char *>(ca_copy.c_str());
            EXPECT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK) << what;
            EXPECT_EQ(server.offered(), 2) << what;
            EXPECT_EQ(server.resumed(), 2) << what;
            EXPECT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK) << what;  // which resumes its own
            EXPECT_EQ(server.resumed(), 3) << what;

            // A client certificate: a new context again.
            p.cert_file = const_cast<char *>(cert_.c_str());
            p.key_file = const_cast<char *>(key_.c_str());
            EXPECT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK) << what;
            EXPECT_EQ(server.offered(), 3) << what;
            EXPECT_EQ(server.resumed(), 3) << what;
        }
        ASSERT_EQ(c.bodies.size(), 6u) << what;
        EXPECT_EQ(c.bodies.back(), "ok");
    }
}

TEST_F(HttpTlsSession, AKeptConnectionTheServerEndedWithoutCloseNotifyIsStaleAndTheRequestGoesOnANewOne) {
    // The server answers with keep-alive, then ends the TCP stream without
    // close_notify while the client holds the connection for its next
    // request.  That request is written before the end is read: the end
    // (a truncation, 18) with nothing of a response is the close of a stale
    // kept connection, as the plain end (10) is, and the request goes again
    // on a new connection.
    TlsTestServer server(cert_, key_);
    ASSERT_TRUE(server.ok());
    server.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    server.SetEnding(TlsTestServer::kTcpEnd);
    server.HoldEnding(true);
    Collector c;
    http_exchange x(&c.stream);
    zelssl_params p;
    ASSERT_TRUE(Aim(x, server, &p));
    ASSERT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK);
    // The end, while the loop does not run (the client cannot see it yet).
    server.SetEnding(TlsTestServer::kReadOn);
    server.HoldEnding(false);
    for (int i = 0; i < 5000 && server.ended() == 0; i++)
        usleep(1000);
    ASSERT_EQ(server.ended(), 1);
    EXPECT_EQ(Get(x, c), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x.GetReconnects(), 1u);
    EXPECT_EQ(server.handshakes(), 2);
    ASSERT_EQ(c.bodies.size(), 2u);
    EXPECT_EQ(c.bodies.back(), "ok");
}

}  // namespace

// A body that runs to the close (no length, no chunks) is whole only when
// the server's close is its close_notify; a TCP end without it, or a fatal
// alert, leaves the content incomplete (what came is still delivered).
TEST_F(HttpTlsSession, ABodyToTheCloseIsWholeOnlyWithCloseNotify) {
    const struct {
        TlsTestServer::Ending ending;
        int outcome;
    } cases[] = {
        {TlsTestServer::kCloseNotify, dovovi::HTTP_EXCHANGE_OK},
        {TlsTestServer::kTcpEnd, dovovi::HTTP_EXCHANGE_INCOMPLETE},
        {TlsTestServer::kFatalAlert, dovovi::HTTP_EXCHANGE_INCOMPLETE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ending);
        TlsTestServer server(cert_, key_);
        ASSERT_TRUE(server.ok());
        server.SetReply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
        server.SetEnding(c.ending);
        Collector got;
        http_exchange x(&got.stream);
        zelssl_params p;
        ASSERT_TRUE(Aim(x, server, &p));
        EXPECT_EQ(Get(x, got), c.outcome);
        ASSERT_EQ(got.bodies.size(), 1u);
        EXPECT_EQ(got.bodies[0], "all of it");
    }
}
