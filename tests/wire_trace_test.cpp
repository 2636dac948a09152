// The wire trace of the HTTP client's debug channel: request and response
// headers as text, bodies as sizes (or in full), and never a password, a
// token, a cookie value or an Authorization value.  A scripted server on
// loopback plays Digest, Basic, token and cookie exchanges; the trace goes
// to a file of the test's own folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovovi_slab.h"
#include "http_client.h"
#include "http_receiver.h"
#include "log_csock_internal.h"
#include "loop_wait.h"
#include "receiver_harness.h"
#include "scripted_http_server.h"
#include "temp_dir.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::RecordingStream;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::ScriptedHttpServer;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// What the trace shows of one line.
std::string Traced(const std::string &line) {
    char out[2048];
    size_t n = dovovi::log_csock_trace_text(line.data(), line.size(), out, sizeof out);
    return std::string(out, n);
}

class WireTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        csock_loop_init();
        ASSERT_TRUE(dir_.ok());
        fd_ = open((dir_.path() + "/trace").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd_, 0);
        client_.reset(new dovovi::http_client);
        rx_.reset(new dovovi::http_receiver(client_.get(), &out_));
        out_.receiver = rx_.get();
    }
    void TearDown() override {
        csock_loop_set_trace(-1, 0);
        rx_.reset();
        client_.reset();
        RunLoopUntil([] { return false; }, 50);  // let the closed callbacks run
        if (fd_ >= 0)
            close(fd_);
    }
    std::string Trace() const { return dir_.Read("trace"); }

    void StartTrace(unsigned flags) {
        ASSERT_EQ(csock_loop_set_trace(fd_, flags), 0);
        client_->SetDataDebugHandle(debug_gethandle("http_client"));
    }
    void Connect() {
        ASSERT_TRUE(server_.ok());
        ASSERT_EQ(client_->connect(false, kLoopback, server_.port(), 30, nullptr, nullptr, rx_.get()), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return client_->IsConnected(); }));
    }
    // Sends a request and waits until its response has ended.
    void Exchange(dovovi::ehttpmethod m, const char *uri, const char *body = nullptr) {
        size_t ends = out_.ends.size();
        ASSERT_EQ(client_->request_begin_ex(m, "h.example", uri), 0);
        if (body) {
            ASSERT_EQ(client_->post_data(body, 0), 0);
        }
        ASSERT_EQ(client_->request_end(nullptr), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return out_.ends.size() > ends; })) << uri;
    }
    void Credentials(const char *user, const char *password) {
        client_->username = DOVOVI_SLAB_STRDUP(user);
        client_->password = DOVOVI_SLAB_STRDUP(password);
    }
    // Nothing secret in the trace, and every line expected in it.
    void Check(const std::vector<std::string> &secrets, const std::vector<std::string> &lines) {
        std::string t = Trace();
        for (const std::string &s : secrets)
            EXPECT_EQ(t.find(s), std::string::npos) << "secret '" << s << "' in the trace:\n" << t;
        for (const std::string &l : lines)
            EXPECT_NE(t.find(l + "\n"), std::string::npos) << "no line '" << l << "' in the trace:\n" << t;
    }

    tolvnet_test::TempDir dir_{"tolvnet-trace"};
    int fd_ = -1;
    ScriptedHttpServer server_;
    RecordingStream out_;
    std::unique_ptr<dovovi::http_client> client_;
    std::unique_ptr<dovovi::http_receiver> rx_;
};

}  // namespace

TEST(WireTraceText, MasksTheValuesOfCredentialAndCookieFields) {
    struct Case {
        std::string line, shown;
    } cases[] = {
        {"Authorization: Digest username=\"u\", response=\"abc\"", "Authorization: [masked]"},
        {"authorization:Basic dTpw", "authorization: [masked]"},
        {"Proxy-Authorization: Basic dTpw", "Proxy-Authorization: [masked]"},
        {"Cookie: sid=123", "Cookie: [masked]"},
        {"Set-Cookie: sid=123; Path=/", "Set-Cookie: [masked]"},
        {"SET-COOKIE : sid=1", "SET-COOKIE : [masked]"},
        {"Set-Cookie:", "Set-Cookie: [masked]"},
        // A continuation line may belong to any field: never shown.
        {" sid=123", "[masked]"},
        {"\tcontinued", "[masked]"},
        // Other fields, and names that only begin like a masked one, show.
        {"Cookies-Seen: 3", "Cookies-Seen: 3"},
        {"Authorization-Hint: none", "Authorization-Hint: none"},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""},
        {"GET /a HTTP/1.1", "GET /a HTTP/1.1"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Traced(c.line), c.shown) << c.line;

    // A long line is cut with a mark; a masked one stays masked.
    std::string long_line = "X-Long: " + std::string(3000, 'a');
    std::string shown = Traced(long_line);
    EXPECT_EQ(shown.size(), 2047u);
    EXPECT_EQ(shown.substr(shown.size() - 6), " [...]");
    EXPECT_EQ(Traced("Cookie: " + std::string(3000, 's')), "Cookie: [masked]");
    char small[12];
    EXPECT_EQ(dovovi::log_csock_trace_text("Cookie: sid=1", 13, small, sizeof small), 11u);
    EXPECT_STREQ(small, "Cookie: [ma");
}

TEST_F(WireTrace, DigestChallengeAndCookiesShowHeadersButNoSecrets) {
    server_.Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n0nce\", "
                  "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: sid=c00kieValue; Path=/\r\nContent-Length: 2\r\n\r\nok");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
    StartTrace(0);
    Credentials("user", "pa55Word");
    Connect();
    Exchange(dovovi::GET, "/private");
    Exchange(dovovi::POST, "/next", "<body-text/>");
    ASSERT_EQ(server_.RequestCount(), 3u);
    std::string digest = server_.GetRequest(1).Header("Authorization");
    ASSERT_EQ(digest.rfind("Digest ", 0), 0u) << digest;
    std::string response = digest.substr(digest.find("response=\"") + 10, 32);
    ASSERT_EQ(server_.GetRequest(2).Header("Cookie"), "sid=c00kieValue");
    Check({"pa55Word", response, digest.substr(7), "c00kieValue", "<body-text/>"},
          {"> GET /private HTTP/1.1", "> Host: h.example", "< HTTP/1.1 401 Unauthorized",
           "< WWW-Authenticate: Digest realm=\"r\", nonce=\"n0nce\", qop=\"auth\"", "> Authorization: [masked]",
           "< HTTP/1.1 200 OK", "< Set-Cookie: [masked]", "< [body: 2 bytes]", "> POST /next HTTP/1.1",
           "> Cookie: [masked]", "> Content-Length: 12", "> [body: 12 bytes]", "< [body: 3 bytes]", "> ", "< "});
}

TEST_F(WireTrace, BasicTokenAndProxyCredentialsAreMasked) {
    struct Case {
        const char *name;
        std::function<void(dovovi::http_client &)> set;
        std::vector<std::string> secrets;  // the first is what the request carries
    } cases[] = {
        {"basic",
         [](dovovi::http_client &c) {
             c.username = DOVOVI_SLAB_STRDUP("admin");
             c.password = DOVOVI_SLAB_STRDUP("s3cretPass");
             c.request_set_basic_auth(true);
         },
         {"YWRtaW46czNjcmV0UGFzcw==", "s3cretPass"}},
        {"token", [](dovovi::http_client &c) { c.request_set_authtoken("Bearer t0kenXYZ"); }, {"t0kenXYZ"}},
        {"proxy and cookie lines of the caller",
         [](dovovi::http_client &c) {
             stringlist_append_string(&c.extra_headers, "Proxy-Authorization: Basic cHJveHk6cHc=");
             c.SetCookie("pref=CallerCookie", false);
         },
         {"cHJveHk6cHc=", "CallerCookie"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        StartTrace(0);
        c.set(*client_);
        Connect();
        Exchange(dovovi::GET, "/");
        ASSERT_GE(server_.RequestCount(), 1u);
        std::string sent = server_.GetRequest(server_.RequestCount() - 1).head;
        ASSERT_NE(sent.find(c.secrets[0]), std::string::npos) << "the request does not carry it:\n" << sent;
        Check(c.secrets, {"> GET / HTTP/1.1", "< HTTP/1.1 200 OK"});
        std::string t = Trace();
        EXPECT_NE(t.find(": [masked]\n"), std::string::npos) << t;
    }
}

TEST_F(WireTrace, ProxyTunnelShowsTheConnectAndItsAnswer) {
    server_.Reply("HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    StartTrace(0);
    ASSERT_EQ(client_->connector_http_proxy("127.0.0.1", server_.port(), "target.example", 8080, 30, rx_.get()), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return client_->IsConnected() || client_->IsDisconnected(); }));
    ASSERT_TRUE(client_->IsConnected());
    Exchange(dovovi::GET, "/through");
    Check({}, {"> CONNECT target.example:8080 HTTP/1.1", "< HTTP/1.1 200 Connection established", "< Proxy-Agent: test",
               "> GET /through HTTP/1.1", "< [body: 2 bytes]"});
}

TEST_F(WireTrace, BodiesInFullOnlyWithTheFlag) {
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nreply-txt");
    StartTrace(CSOCK_TRACE_BODIES);
    Connect();
    Exchange(dovovi::POST, "/in", "sent-body");
    Check({}, {"> [body: 9 bytes]", "sent-body", "< [body: 9 bytes]", "reply-txt"});
}

TEST_F(WireTrace, NothingWithoutADescriptorOrWithoutAHandle) {
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // A descriptor, but the client has no debug handle (its default).
    ASSERT_EQ(csock_loop_set_trace(fd_, 0), 0);
    Connect();
    Exchange(dovovi::GET, "/a");
    // A handle, but the trace turned off again.
    client_->SetDataDebugHandle(debug_gethandle("http_client"));
    ASSERT_EQ(csock_loop_set_trace(-1, 0), 0);
    Exchange(dovovi::GET, "/b");
    EXPECT_EQ(Trace(), "");
    EXPECT_EQ(out_.ends.size(), 2u);
    // Values the setter refuses leave the trace as it was.
    EXPECT_EQ(csock_loop_set_trace(-2, 0), -1);
    EXPECT_EQ(csock_loop_set_trace(fd_, 0x10), -1);
    EXPECT_EQ(debug_trace_flags(debug_gethandle("http_client")), -1);
}

// Every kind of request header line, byte for byte on the wire and line for
// line in the trace: the order, the spelling, the masking, and a line longer
// than a formatted write's trace copy, which shows its first 1023 bytes.
TEST_F(WireTrace, RequestHeaderOnTheWireAndInTheTraceLineForLine) {
    const std::string long_uri = "/" + std::string(1500, 'u');
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    StartTrace(0);
    client_->user_agent = DOVOVI_SLAB_STRDUP("agent/1.0");
    client_->SetCookie("sid=Cook1eA", false);
    client_->SetCookie("pref=Cook1eB", false);
    client_->username = DOVOVI_SLAB_STRDUP("admin");
    client_->password = DOVOVI_SLAB_STRDUP("s3cretPass");
    client_->request_set_basic_auth(true);
    stringlist_append_string(&client_->extra_headers, "X-One: 1");
    // A tab may stand in a value; a line break may not (an obsolete folded
    // line, RFC 9112 section 5.2, is refused: see http_request_test).
    stringlist_append_string(&client_->extra_headers, "X-Two: a\tb");
    Connect();
    size_t ends = out_.ends.size();
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h.example:8080", "/cwmp?x=1"), 0);
    ASSERT_EQ(client_->post_data("<a/>", 0), 0);
    ASSERT_EQ(client_->request_end("urn:act"), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return out_.ends.size() > ends; }));
    client_->request_set_content_type("text/plain");
    client_->request_set_utf8_content_type(false);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h.example:8080", "/e"), 0);
    ASSERT_EQ(client_->post_data("z", 0), 0);
    ASSERT_EQ(client_->request_end(""), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return out_.ends.size() > ends + 1; }));
    Exchange(dovovi::GET, long_uri.c_str());

    const std::string common = "User-Agent: agent/1.0\r\nCookie: sid=Cook1eA; pref=Cook1eB\r\n"
                               "Authorization: Basic YWRtaW46czNjcmV0UGFzcw==\r\nX-One: 1\r\n"
                               "X-Two: a\tb\r\n";
    EXPECT_EQ(server_.ReceivedBytes(0), "POST /cwmp?x=1 HTTP/1.1\r\nHost: h.example:8080\r\n" + common +
                                            "Content-Length: 4\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                            "SOAPAction: \"urn:act\"\r\n\r\n<a/>"
                                            "POST /e HTTP/1.1\r\nHost: h.example:8080\r\n" +
                                            common +
                                            "Content-Length: 1\r\nContent-Type: text/plain\r\nSOAPAction:\r\n\r\nz"
                                            "GET " +
                                            long_uri + " HTTP/1.1\r\nHost: h.example\r\n" + common + "\r\n");

    const std::string traced_common = "> User-Agent: agent/1.0\n> Cookie: [masked]\n"
                                      "> Authorization: [masked]\n> X-One: 1\n> X-Two: a\tb\n";
    const std::string reply = "< HTTP/1.1 200 OK\n< Content-Length: 0\n< \n";
    EXPECT_EQ(Trace(), "> POST /cwmp?x=1 HTTP/1.1\n> Host: h.example:8080\n" + traced_common +
                           "> Content-Length: 4\n> Content-Type: text/xml; charset=\"utf-8\"\n"
                           "> SOAPAction: \"urn:act\"\n> \n> [body: 4 bytes]\n" +
                           reply + "> POST /e HTTP/1.1\n> Host: h.example:8080\n" + traced_common +
                           "> Content-Length: 1\n> Content-Type: text/plain\n> SOAPAction:\n> \n"
                           "> [body: 1 bytes]\n" +
                           reply + "> " + ("GET " + long_uri).substr(0, 1023) + "\n> Host: h.example\n" +
                           traced_common + "> \n" + reply);
}
