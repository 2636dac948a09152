// http_exchange: one request and its complete response, with the
// reconnections and the 401 answer it takes care of, against the scripted
// loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "alloc_failure.h"
#include "client_fixture.h"
#include "digest_checker.h"
#include "http_exchange.h"
#include "http_misc.h"
#include "loop_wait.h"
#include "scripted_http_server.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelslab.h"
#include "zelslab_control.h"

using dovovi::http_exchange;
using dovovi::http_exchange_request;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::ScriptedHttpServer;

namespace {

// Collects the content of every response and the outcomes.
class Collector : public dovovi::IBufferOutputStreamOwner {
  public:
    // The stream gets this before the vectors below exist, so it must not call StreamEnd until
    // construction is over.
    Collector() : stream(this, 1 << 20, false, true) {}
    // Adds one entry per call, even when data is null, so bodies can be indexed by response. The
    // string is built from pointer and length, which keeps zero bytes. A failure is sticky: a
    // later good call does not clear it.
    void StreamEnd(bool failed, unsigned char *data, unsigned long n) override {
        stream_failed = stream_failed || failed;
        bodies.emplace_back(data ? std::string(reinterpret_cast<char *>(data), n) : std::string());
    }
    // Static so that it can be passed as a plain function pointer; arg carries the Collector given
    // to Start. The status is copied now because the same exchange reports another one after its
    // next request. Both vectors grow together, so one index serves both.
    static void Done(http_exchange *x, int outcome, void *arg) {
        Collector *c = static_cast<Collector *>(arg);
        c->outcomes.push_back(outcome);
        c->statuses.push_back(x->GetStatus());
    }
    dovovi::BufferOutputStream stream;
    std::vector<std::string> bodies;
    std::vector<int> outcomes;
    std::vector<unsigned> statuses;
    bool stream_failed = false;  // the stream could not keep all of a content
};

std::string Url(const ScriptedHttpServer &s, const char *path = "/") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The length matches the five bytes of "hello", so the client can tell the end of the response
// without a close and keep the connection.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char kOkClose[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
// The zero length completes the 401 without a close, so the answer to the challenge can follow on
// the same connection.
const char kDigest[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
    "Content-Length: 0\r\n\r\n";

// Gives a test one exchange whose content goes to c_. The exchange holds a pointer to c_.stream,
// so it must go first: TearDown resets it while c_ still exists, and the member order does the
// same.
class HttpExchangeTest : public tolvnet_test::LoopLeakCheckedTest {
  protected:
    void SetUp() override {
        LoopLeakCheckedTest::SetUp();
        // Created after the base set-up and destroyed before the base tear-down, so the exchange's
        // whole life lies between the two.
        x_.reset(new http_exchange(&c_.stream));
    }
    void TearDown() override {
        x_.reset();
        LoopLeakCheckedTest::TearDown();
    }
    // Runs one exchange to its outcome.
    int Run(const http_exchange_request &req = http_exchange_request()) {
        // A test may call Run several times and the outcomes pile up, so the wait is for growth
        // beyond this count. Waiting for a non-empty vector would end the second Run at once with
        // the first result. If no outcome arrives, -1 is returned, which is not the value of a
        // known outcome.
        size_t before = c_.outcomes.size();
        EXPECT_EQ(x_->Start(req, Collector::Done, &c_), 0);
        EXPECT_TRUE(RunLoopUntil([&] { return c_.outcomes.size() > before; }));
        return c_.outcomes.size() > before ? c_.outcomes.back() : -1;
    }

    Collector c_;
    std::unique_ptr<http_exchange> x_;
};

}  // namespace

TEST(HttpExchangeTexts, EveryOutcomeHasItsOwnText) {
    std::set<std::string> seen;
    for (int i = dovovi::HTTP_EXCHANGE_OK; i <= dovovi::HTTP_EXCHANGE_BAD_HEADER; i++) {
        std::string t = dovovi::http_exchange_strerror(i);
        EXPECT_NE(t, "unknown outcome") << i;
        EXPECT_TRUE(seen.insert(t).second) << "repeated text " << t;
    }
    EXPECT_STREQ(dovovi::http_exchange_strerror(-1), "unknown outcome");
    EXPECT_STREQ(dovovi::http_exchange_strerror(dovovi::HTTP_EXCHANGE_BAD_HEADER + 1), "unknown outcome");
}

TEST_F(HttpExchangeTest, GetDeliversTheBodyAndKeepsTheConnection) {
    ScriptedHttpServer server;
    server.Reply(kOk);
    server.Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
    ASSERT_EQ(x_->SetTarget(Url(server, "/a?b=1").c_str()), 0);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x_->GetStatus(), 200u);
    EXPECT_FALSE(x_->ReusedConnection());
    http_exchange_request other;
    // The uri replaces the target's path for this request; host and port still come from
    // SetTarget, which is why the connection can be reused.
    other.uri = "/other";
    EXPECT_EQ(Run(other), dovovi::HTTP_EXCHANGE_OK);  // a whole response, whatever its status
    EXPECT_EQ(x_->GetStatus(), 404u);
    EXPECT_TRUE(x_->ReusedConnection());
    ASSERT_EQ(c_.bodies.size(), 2u);
    EXPECT_EQ(c_.bodies[0], "hello");
    EXPECT_EQ(c_.bodies[1], "gone");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.GetRequest(0).request_line, "GET /a?b=1 HTTP/1.1");
    EXPECT_EQ(server.GetRequest(0).Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.GetRequest(1).request_line, "GET /other HTTP/1.1");
    // The server's own count confirms what ReusedConnection reports from the client side.
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// The completion comes from the loop in the turn that brought the end of the
// response, after the receiver's callback (no further turn of the loop for
// it), also on a connection the server closes after the response.
TEST_F(HttpExchangeTest, CompletionComesInTheTurnOfTheResponsesEnd) {
    struct TurnStream : public dovovi::IOutputStream {
        int turn = 0, end_turn = -1, done_turn = -1;
        bool in_end = false, done_in_end = false;
        void Start(bool) override {}
        void Line(char *) override {}
        void Binary(unsigned char *, unsigned long) override {}
        void End() override {
            in_end = true;
            end_turn = turn;
            in_end = false;
        }
        static void Done(http_exchange *, int outcome, void *arg) {
            TurnStream *t = static_cast<TurnStream *>(arg);
            t->done_in_end = t->in_end;
            t->done_turn = outcome == dovovi::HTTP_EXCHANGE_OK ? t->turn : -2;
        }
    };
    for (ScriptedHttpServer::After after : {ScriptedHttpServer::After::kKeepOpen, ScriptedHttpServer::After::kClose}) {
        ScriptedHttpServer server;
        server.Reply(kOk, after);
        TurnStream t;
        http_exchange x(&t);
        ASSERT_EQ(x.SetTarget(Url(server).c_str()), 0);
        ASSERT_EQ(x.Start(http_exchange_request(), TurnStream::Done, &t), 0);
        EXPECT_EQ(t.done_turn, -1);  // never inside Start
        while (t.done_turn == -1 && t.turn < 2000) {
            t.turn++;
            ASSERT_EQ(csock_loop_run_once(100), 0);
        }
        EXPECT_GT(t.end_turn, 0);
        EXPECT_EQ(t.done_turn, t.end_turn);
        EXPECT_FALSE(t.done_in_end);
    }
}

// The target's host, path and Host value, over IPv4 and IPv6, and after a
// second SetTarget that replaces them.
TEST_F(HttpExchangeTest, TargetGivesRequestLineAndHost) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        ScriptedHttpServer::Options options;
        options.ipv6 = ipv6;
        ScriptedHttpServer server(options);
        server.Reply(kOk);
        server.Reply(kOk);
        // An IPv6 address contains colons itself, so brackets are needed to set off the port, and
        // the Host header must carry them too.
        std::string authority = (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server.port());
        ASSERT_EQ(x_->SetTarget(("http://" + authority + "/first/path").c_str()), 0);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
        // Without a path in the URL the request line must still ask for "/".
        ASSERT_EQ(x_->SetTarget(("http://" + authority).c_str()), 0);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
        ASSERT_EQ(server.RequestCount(), 2u);
        EXPECT_EQ(server.GetRequest(0).request_line, "GET /first/path HTTP/1.1");
        EXPECT_EQ(server.GetRequest(0).Header("Host"), authority);
        EXPECT_EQ(server.GetRequest(1).request_line, "GET / HTTP/1.1");
        EXPECT_EQ(server.GetRequest(1).Header("Host"), authority);
    }
}

// A target URL or request target that would add header lines is refused,
// the target kept as it was; dot segments of a target URL go.  Whatever is
// refused, the server receives only the requests that were sound.
TEST_F(HttpExchangeTest, HostileTargetsAreRefusedBeforeTheWire) {
    ScriptedHttpServer server;
    server.Reply(kOk);
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server, "/echo/../x/./y").c_str()), 0);
    for (const char *bad : {"/dev?x\r\nX-Injected: 1\r\nY:", "/a b HTTP/1.0", "/a\tb", "/a\x01"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(x_->SetTarget(Url(server, bad).c_str()), URL_ERR_CHARACTER);
    }
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    http_exchange_request req;
    req.uri = "/dev?x\r\nX-Injected: 1";
    EXPECT_EQ(Run(req), dovovi::HTTP_EXCHANGE_BAD_HEADER);
    EXPECT_EQ(x_->GetRequestError(), dovovi::HTTP_REQ_ERR_TARGET);
    req.uri = nullptr;
    req.host = "h\r\nX-Injected: 1";
    EXPECT_EQ(Run(req), dovovi::HTTP_EXCHANGE_BAD_HEADER);
    req.host = nullptr;
    req.method = dovovi::POST;
    req.body = "b";
    req.soap_action = "urn:a\r\nX-Injected: 1";
    EXPECT_EQ(Run(req), dovovi::HTTP_EXCHANGE_BAD_HEADER);
    EXPECT_EQ(x_->GetRequestError(), dovovi::HTTP_REQ_ERR_HEADER);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    ASSERT_EQ(server.RequestCount(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(server.GetRequest(i).request_line, "GET /x/y HTTP/1.1");
        EXPECT_EQ(server.GetRequest(i).Count("X-Injected"), 0u);
    }
}

// Once the connection is up, a GET on it and its answer (headers in one
// read) take no slab block: no timer record, no header line block.
TEST_F(HttpExchangeTest, RequestsOnAKeptConnectionAllocateNothing) {
    struct Counting : public dovovi::IOutputStream {  // keeps no content
        size_t bytes = 0;
        void Start(bool) override {}
        void Line(char *t) override { bytes += strlen(t); }
        void Binary(unsigned char *, unsigned long n) override { bytes += n; }
        void End() override {}
    } counting;
    x_->SetOutput(&counting);
    ScriptedHttpServer server;
    for (int i = 0; i < 5; i++)
        server.Reply("HTTP/1.1 200 OK\r\nServer: scripted\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(x_->SetTarget(Url(server, "/kept").c_str()), 0);
    ASSERT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    unsigned long before = slab_allocation_count();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(slab_allocation_count() - before, 0u);
    EXPECT_EQ(counting.bytes, 25u);
    EXPECT_TRUE(x_->ReusedConnection());
    EXPECT_EQ(server.ConnectionCount(), 1u);
    x_->SetOutput(&c_.stream);
}

TEST_F(HttpExchangeTest, PostSendsTheBodyWithItsTypeAndSoapAction) {
    ScriptedHttpServer server;
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server, "/cwmp").c_str()), 0);
    http_exchange_request req;
    req.method = dovovi::POST;
    req.body = "<a/>";
    req.content_type = "text/xml";
    req.soap_action = "urn:x";
    EXPECT_EQ(Run(req), dovovi::HTTP_EXCHANGE_OK);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.GetRequest(0).body, "<a/>");
    // The exchange adds the quotes: urn:x in the request becomes "urn:x", quotes included, on the
    // wire.
    EXPECT_EQ(server.GetRequest(0).Header("SOAPAction"), "\"urn:x\"");
}

// After "Connection: close" the next request goes out on a new connection
// instead of failing on the closed one.
TEST_F(HttpExchangeTest, ConnectionCloseIsFollowedByANewConnection) {
    ScriptedHttpServer server;
    server.Reply(kOkClose, ScriptedHttpServer::After::kClose);
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    // The reply announced the close, so the second request starts on a fresh connection and is not
    // a repeat of a failed attempt.
    EXPECT_FALSE(x_->ReusedConnection());
    EXPECT_EQ(server.ConnectionCount(), 2u);
    ASSERT_EQ(c_.bodies.size(), 2u);
    EXPECT_EQ(c_.bodies[1], "hello");
}

// A kept connection that the server closes just as the next request goes
// out: the request is repeated once on a new connection.
TEST_F(HttpExchangeTest, StaleKeptConnectionIsReplacedAndTheRequestRepeated) {
    ScriptedHttpServer server;
    server.Reply(kOk);
    server.CloseWithoutReply();
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x_->GetReconnects(), 1u);
    // Two runs make three requests: the first is answered, the second is read and dropped on the
    // same connection, and its repeat is answered on the second connection.
    EXPECT_EQ(server.RequestCount(), 3u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

// On a fresh connection a close without an answer is the server's answer.
TEST_F(HttpExchangeTest, CloseWithoutAnswerOnAFreshConnectionIsAnEmptyReply) {
    ScriptedHttpServer server;
    server.CloseWithoutReply();
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_EMPTY_REPLY);
    EXPECT_EQ(x_->GetCloseReason(), CSOCK_REASON_PEER_CLOSED);
    // One request shows that nothing was repeated. The repeat in the test above depends on the
    // connection having already served a response.
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpExchangeTest, DigestChallengeIsAnsweredAndARepeatedOneFails) {
    ScriptedHttpServer server;
    server.Reply(kDigest);
    server.Reply(kOk);
    // The first Run uses up the first challenge and the 200. From here the script holds nothing
    // but challenges, so the second Run cannot succeed even with the right credentials.
    server.Reply(kDigest);
    server.Reply(kDigest);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    // The client fields receive slab copies which the test does not free itself.
    x_->client.username = slab_dstrdup("user", __FILE__, __LINE__);
    x_->client.password = slab_dstrdup("secret", __FILE__, __LINE__);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x_->GetStatus(), 200u);
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.GetRequest(0).Count("Authorization"), 0u);
    // rfind with position 0 looks at the start of the string and nowhere else, so a result of 0
    // means the value begins with "Digest ".
    EXPECT_EQ(server.GetRequest(1).Header("Authorization").rfind("Digest ", 0), 0u);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_AUTH_FAILED);
    EXPECT_EQ(x_->GetStatus(), 401u);
}

// A challenge on a connection the server closes: the answer goes out on a
// new connection.
TEST_F(HttpExchangeTest, ChallengeOnAClosingConnectionIsAnsweredOnANewOne) {
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                 "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n",
                 ScriptedHttpServer::After::kClose);
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    x_->client.username = slab_dstrdup("user", __FILE__, __LINE__);
    x_->client.password = slab_dstrdup("secret", __FILE__, __LINE__);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    // The nonce and the credentials have to outlive the first connection, since the answer is sent
    // on the second.
    EXPECT_EQ(server.ConnectionCount(), 2u);
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.GetRequest(1).Header("Authorization").rfind("Digest ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Digest over Connection-close responses, against a server that checks the
// nonce count of every nonce (as an ACS does): a CWMP session of three
// requests, each answer closing its connection.

namespace {

const char kOkCloseEmpty[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Every request: a correct answer gets 200 (and the server closes), anything
// else the challenge for nonce (and the server closes).  stale_after: from
// that many accepted answers on, the nonce in use is declared stale once
// and the next one is nonce + "-2".
struct CheckingServer {
    explicit CheckingServer(tolvnet_test::DigestChecker *c) : checker(c) {}
    void Script(int steps) {
        for (int i = 0; i < steps; i++)
            server.Respond([this](const tolvnet_test::RecordedRequest &q, ScriptedHttpServer::After *after) {
                *after = ScriptedHttpServer::After::kClose;
                std::string verdict = checker->Check(q);
                verdicts.push_back(verdict);
                if (verdict.empty() && q.Header("Authorization").find("nonce=\"" + nonce + "\"") != std::string::npos) {
                    if ((int)checker->AcceptedCounts().size() == stale_after) {
                        nonce += "-2";
                        return checker->Unauthorized(nonce, true, true);
                    }
                    return std::string(kOkCloseEmpty);
                }
                return checker->Unauthorized(nonce, false, true);
            });
    }
    tolvnet_test::DigestChecker *checker;
    ScriptedHttpServer server;
    std::string nonce = "n1";
    int stale_after = -1;
    std::vector<std::string> verdicts;  // written on the server's thread, read after the run
};

}  // namespace

TEST_F(HttpExchangeTest, DigestCountGoesOnAcrossConnectionsOfACwmpSession) {
    tolvnet_test::DigestChecker acs("acs", "cpe", "pw");
    CheckingServer s(&acs);
    s.Script(8);
    ASSERT_EQ(x_->SetTarget(Url(s.server, "/cwmp").c_str()), 0);
    x_->client.username = slab_dstrdup("cpe", __FILE__, __LINE__);
    x_->client.password = slab_dstrdup("pw", __FILE__, __LINE__);
    http_exchange_request inform;
    inform.method = dovovi::POST;
    inform.body = "<Inform/>";
    http_exchange_request empty;
    empty.method = dovovi::POST;
    for (const http_exchange_request *r : {&inform, &empty, &inform}) {
        EXPECT_EQ(Run(*r), dovovi::HTTP_EXCHANGE_OK);
        EXPECT_EQ(x_->GetStatus(), 200u);
    }
    // The Inform is challenged once; every answer after that is accepted,
    // on a connection of its own, with the count going on: 1, 2, 3.
    EXPECT_EQ(s.server.RequestCount(), 4u);
    EXPECT_EQ(s.server.ConnectionCount(), 4u);
    EXPECT_EQ(acs.AcceptedCounts(), (std::vector<std::string>{"00000001", "00000002", "00000003"}));
    ASSERT_EQ(s.verdicts.size(), 4u);
    EXPECT_EQ(s.verdicts[0], "no Authorization");
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(s.verdicts[i], "") << i;
    // One client nonce for the one server nonce.
    std::string cnonce = tolvnet_test::DigestParams(s.server.GetRequest(1).Header("Authorization"))["cnonce"];
    EXPECT_EQ(cnonce.size(), 16u);
    for (size_t i = 2; i < 4; i++)
        EXPECT_EQ(tolvnet_test::DigestParams(s.server.GetRequest(i).Header("Authorization"))["cnonce"], cnonce);
}

// The server declares the nonce stale on a closing connection: the new
// challenge is answered on the next connection with the new nonce, counted
// from 1 with a new client nonce.
TEST_F(HttpExchangeTest, StaleNonceOnAClosingConnectionIsAnsweredOnTheNext) {
    tolvnet_test::DigestChecker acs("acs", "cpe", "pw");
    CheckingServer s(&acs);
    s.stale_after = 2;  // the second answer with n1 is refused as stale
    s.Script(8);
    ASSERT_EQ(x_->SetTarget(Url(s.server, "/cwmp").c_str()), 0);
    x_->client.username = slab_dstrdup("cpe", __FILE__, __LINE__);
    x_->client.password = slab_dstrdup("pw", __FILE__, __LINE__);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x_->GetStatus(), 200u);
    ASSERT_EQ(s.server.RequestCount(), 4u);
    EXPECT_EQ(acs.AcceptedCounts(), (std::vector<std::string>{"00000001", "00000002", "00000001"}));
    auto last = tolvnet_test::DigestParams(s.server.GetRequest(3).Header("Authorization"));
    auto first = tolvnet_test::DigestParams(s.server.GetRequest(1).Header("Authorization"));
    EXPECT_EQ(last["nonce"], "n1-2");
    EXPECT_NE(last["cnonce"], first["cnonce"]);
    EXPECT_EQ(s.verdicts.back(), "");
}

// A server that calls every nonce stale, connection after connection, is
// given up after the exchange's reconnections, as refused.
TEST_F(HttpExchangeTest, EndlessStaleChallengesEndAsRefused) {
    ScriptedHttpServer server;
    for (int i = 0; i < 12; i++)
        server.Reply("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nWWW-Authenticate: Digest realm=\"r\", "
                     "qop=auth, stale=true, nonce=\"n" +
                         std::to_string(i) + "\"\r\nContent-Length: 0\r\n\r\n",
                     ScriptedHttpServer::After::kClose);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    x_->client.username = slab_dstrdup("u", __FILE__, __LINE__);
    x_->client.password = slab_dstrdup("p", __FILE__, __LINE__);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_AUTH_FAILED);
    EXPECT_EQ(x_->client.auth_failure, dovovi::HTTP_AUTH_REFUSED);
    EXPECT_EQ(server.RequestCount(), 4u);  // the first and three reconnections
}

// Challenges the client cannot answer end the exchange at once, with the
// reason named, instead of a second request without credentials.
TEST_F(HttpExchangeTest, UnanswerableChallengesEndAtOnce) {
    const struct {
        const char *challenge;
        int failure;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", dovovi::HTTP_AUTH_QOP_UNSUPPORTED},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", dovovi::HTTP_AUTH_UNKNOWN_ALGORITHM},
        {"Digest realm=\"r\", qop=auth", dovovi::HTTP_AUTH_INCOMPLETE},
        {"Negotiate", dovovi::HTTP_AUTH_UNKNOWN_SCHEME},
        {nullptr, dovovi::HTTP_AUTH_NO_CHALLENGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.challenge ? c.challenge : "no challenge");
        ScriptedHttpServer server;
        std::string head = "HTTP/1.1 401 Unauthorized\r\n";
        if (c.challenge)
            head += std::string("WWW-Authenticate: ") + c.challenge + "\r\n";
        server.Reply(head + "Content-Length: 0\r\n\r\n");
        server.Reply(kOk);
        ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
        x_->client.username = slab_dstrdup("u", __FILE__, __LINE__);
        x_->client.password = slab_dstrdup("p", __FILE__, __LINE__);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_AUTH_FAILED);
        EXPECT_EQ(x_->GetStatus(), 401u);
        EXPECT_EQ(x_->client.auth_failure, c.failure) << dovovi::http_auth_strerror(x_->client.auth_failure);
        EXPECT_EQ(server.RequestCount(), 1u);
        x_.reset(new http_exchange(&c_.stream));
    }
}

// Cookies on the wire: one Cookie line, so that a server that reads only
// the first one (a plain header lookup) sees the load balancer's cookie and
// the session cookie set after it; removal by Max-Age=0 and a past
// Expires; a Secure cookie never over plain HTTP; Path respected.
TEST_F(HttpExchangeTest, CookiesGoOnOneLineAndFollowTheirAttributes) {
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: lb=node7; Path=/\r\n"
                 "Set-Cookie: session=s1; Path=/cwmp; HttpOnly\r\nSet-Cookie: tls=t; Secure; Path=/\r\n"
                 "Set-Cookie: old=1; Path=/\r\nSet-Cookie: other=o; Path=/other\r\n"
                 "Set-Cookie: plain=p; Max-Age=86400\r\nContent-Length: 0\r\n\r\n");
    server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: lb=gone; Max-Age=0; Path=/\r\n"
                 "Set-Cookie: old=x; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT\r\nContent-Length: 0\r\n\r\n");
    server.Reply(kOk);
    server.Reply(kOk);
    ASSERT_EQ(x_->SetTarget(Url(server, "/cwmp/acs").c_str()), 0);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_OK);
    http_exchange_request elsewhere;
    elsewhere.uri = "/other/x";
    EXPECT_EQ(Run(elsewhere), dovovi::HTTP_EXCHANGE_OK);
    ASSERT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(server.GetRequest(0).Count("Cookie"), 0u);
    EXPECT_EQ(server.GetRequest(1).Count("Cookie"), 1u);
    EXPECT_EQ(server.GetRequest(1).Header("Cookie"), "lb=node7; session=s1; old=1; plain=p");
    EXPECT_EQ(server.GetRequest(2).Count("Cookie"), 1u);
    EXPECT_EQ(server.GetRequest(2).Header("Cookie"), "session=s1; plain=p");
    EXPECT_EQ(server.GetRequest(3).Header("Cookie"), "other=o");
}

// Allocation failures over a Digest session on closing connections: any
// run that ends well had every answer accepted by the checking server (no
// replayed count, no second request without credentials after them), and
// none leaks.
TEST_F(HttpExchangeTest, DigestOverClosingConnectionsUnderAllocationFailure) {
    tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &run) {
            tolvnet_test::DigestChecker acs("acs", "cpe", "pw");
            CheckingServer s(&acs);
            s.Script(8);
            std::string url = Url(s.server, "/cwmp");
            Collector c;
            std::unique_ptr<http_exchange> x(new http_exchange(&c.stream));
            if (x->SetTarget(url.c_str()) != 0)
                return false;
            x->client.username = slab_dstrdup("cpe", __FILE__, __LINE__);
            x->client.password = slab_dstrdup("pw", __FILE__, __LINE__);
            for (int i = 0; i < 2; i++) {
                size_t before = c.outcomes.size();
                if (x->Start(http_exchange_request(), Collector::Done, &c) != 0)
                    return false;
                if (!RunLoopUntil([&] { return c.outcomes.size() > before; }, 5000))
                    return false;
                if (c.outcomes.back() != dovovi::HTTP_EXCHANGE_OK)
                    return false;
            }
            x.reset();
            std::vector<std::string> verdicts = s.verdicts;  // the server is done: every request was answered
            for (size_t i = 1; i < verdicts.size(); i++)
                if (!verdicts[i].empty())
                    ADD_FAILURE() << "at " << run.fail_at << ": " << verdicts[i];
            return acs.AcceptedCounts() == std::vector<std::string>{"00000001", "00000002"};
        },
        options);
}

// The blocks share x_, so they also show that an exchange can take a new target and run again
// after a failed outcome. Settings changed in one block must be put back before the next.
TEST_F(HttpExchangeTest, FailuresHaveTheirOutcomes) {
    {
        // A port nobody listens on.
        int port;
        {
            // The server lives just long enough to obtain a port; its destruction at the end of
            // this scope leaves the port without a listener.
            ScriptedHttpServer gone;
            port = gone.port();
        }
        ASSERT_EQ(x_->SetTarget(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()), 0);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_CONNECT_FAILED);
        EXPECT_EQ(x_->GetCloseReason(), CSOCK_REASON_REFUSED);
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
        ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_BAD_RESPONSE);
        // The outcome says that the response was malformed, the failure code says which rule it
        // broke.
        EXPECT_EQ(x_->GetFailureCode(), (uint32_t)dovovi::http_receiver::RF_HeaderWithoutColon);
    }
    {
        ScriptedHttpServer server;
        server.Hold();
        ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
        x_->SetTimeLimit(300);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_TIMEOUT);
        // The next block expects the same outcome from a different limit, so a limit left set here
        // could let it pass for the wrong reason.
        x_->SetTimeLimit(0);
    }
    {
        // A TLS handshake the server never answers (it speaks plain HTTP and
        // waits for a request): the connection limit ends it.
        ScriptedHttpServer server;
        ASSERT_EQ(x_->SetTarget(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str()), 0);
        x_->SetConnectTimeLimit(300);
        x_->SetInputTimeout(120);  // beyond the loop's bound: only the connection limit can end it
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_TIMEOUT);
        x_->SetInputTimeout(30);
        // Shows that the time ran out during the handshake, before an HTTP request reached the
        // server.
        EXPECT_EQ(server.RequestCount(), 0u);
        x_->SetConnectTimeLimit(0);
    }
    {
        // Half of the announced body, then the close.
        ScriptedHttpServer server;
        // Four of ten announced bytes arrive. Because a length was given, the close cannot count
        // as the end of the body.
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", ScriptedHttpServer::After::kClose);
        ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
        EXPECT_EQ(Run(), dovovi::HTTP_EXCHANGE_INCOMPLETE);
    }
    EXPECT_EQ(x_->SetTarget("ftp://x/"), URL_ERR_SCHEME);
    // A new exchange is needed because x_ still has the target of an earlier block. The missing
    // target shows in the return value of Start.
    http_exchange fresh;
    EXPECT_EQ(fresh.Start(http_exchange_request(), Collector::Done, &c_), dovovi::HTTP_EXCHANGE_BAD_TARGET);
}

TEST_F(HttpExchangeTest, StartWhileRunningIsRefusedAndCancelEndsIt) {
    ScriptedHttpServer server;
    server.Hold();
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    ASSERT_EQ(x_->Start(http_exchange_request(), Collector::Done, &c_), 0);
    EXPECT_EQ(x_->Start(http_exchange_request(), Collector::Done, &c_), dovovi::HTTP_EXCHANGE_BUSY);
    // Cancelling after the server has the request means the exchange is stopped while waiting for
    // a response, not while connecting.
    ASSERT_TRUE(RunLoopUntil([&] { return server.RequestCount() == 1; }));
    x_->Cancel();
    EXPECT_TRUE(c_.outcomes.empty()) << "the outcome comes from the loop, not from Cancel";
    ASSERT_TRUE(RunLoopUntil([&] { return !c_.outcomes.empty(); }));
    EXPECT_EQ(c_.outcomes[0], dovovi::HTTP_EXCHANGE_CANCELLED);
    EXPECT_FALSE(x_->IsRunning());
}

// The completion callback may destroy the exchange and start another.
TEST_F(HttpExchangeTest, CallbackMayDestroyTheExchange) {
    ScriptedHttpServer server;
    server.Reply(kOkClose, ScriptedHttpServer::After::kClose);
    ASSERT_EQ(x_->SetTarget(Url(server).c_str()), 0);
    // The callback is a plain function pointer and its lambda can capture nothing, so the owner
    // and the result travel through arg.
    struct Ctx {
        std::unique_ptr<http_exchange> *owner;
        int outcome = -1;
    } ctx{&x_};
    ASSERT_EQ(x_->Start(
                  http_exchange_request(),
                  [](http_exchange *, int outcome, void *arg) {
                      Ctx *c = static_cast<Ctx *>(arg);
                      c->outcome = outcome;
                      // Deletes the exchange from inside its own callback, so the code that made
                      // the call must not touch its members afterwards.
                      c->owner->reset();
                  },
                  &ctx),
              0);
    ASSERT_TRUE(RunLoopUntil([&] { return ctx.outcome >= 0; }));
    EXPECT_EQ(ctx.outcome, dovovi::HTTP_EXCHANGE_OK);
    EXPECT_EQ(x_.get(), nullptr);
    // Gives events still queued for the destroyed exchange a chance to run here, inside this test.
    tolvnet_test::RunLoopFor(50);
}

TEST_F(HttpExchangeTest, AllocationFailuresAreReportedWithoutLeaks) {
    ScriptedHttpServer server;
    // The script is filled once, outside the repeated function, with plenty of replies because the
    // runs share this server.
    for (int i = 0; i < 400; i++)
        server.Reply(kOk);
    std::string url = Url(server, "/x");
    // The timer that brings the outcome may be refused too: the outcome then
    // comes at once, still whole, so not every failure shows in the outcome.
    tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            // Fresh objects per run keep one failure from affecting the next. The collector is
            // declared first so that it outlives the exchange on every return path.
            Collector c;
            std::unique_ptr<http_exchange> x(new http_exchange(&c.stream));
            if (x->SetTarget(url.c_str()) != 0)
                return false;
            // Stays negative until the callback stores an outcome, which is what the wait below
            // tests.
            int outcome = -1;
            if (x->Start(
                    http_exchange_request(), [](http_exchange *, int o, void *arg) { *static_cast<int *>(arg) = o; },
                    &outcome) != 0)
                return false;
            if (!RunLoopUntil([&] { return outcome >= 0; }, 5000))
                return false;
            // The stream tells its owner when it could not keep the content;
            // otherwise an outcome of OK means the content is whole.
            if (outcome != dovovi::HTTP_EXCHANGE_OK || c.stream_failed)
                return false;
            EXPECT_EQ(c.bodies.size(), 1u);
            // The check above does not stop the test, so an empty vector has to be handled before
            // its first element is read.
            EXPECT_EQ(c.bodies.empty() ? "" : c.bodies[0], "hello");
            return true;
        },
        options);
}
