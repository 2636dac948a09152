// Requests as they go on the wire: header lines in their order, the
// Content-Length, Content-Type and Transfer-Encoding rules, chunks, gzip
// bodies, form arguments, multipart bodies, cookies and Digest answers,
// repeats, and flow control against a reader that drains slowly.  A
// scripted server on loopback records the exact bytes of each request.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "client_fixture.h"
#include "dovovi_slab.h"
#include "gzip_member.h"
#include "http_client.h"
#include "loop_wait.h"
#include "raw_http_receiver.h"
#include "scripted_http_server.h"
#include "test_bytes.h"
#include "zelcsock_loop.h"
#include "zelslab.h"
#include "zelslab_control.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

using dovovi::http_client;
using tolvnet_test::GunzipMember;
using tolvnet_test::RandomBytes;
using tolvnet_test::RawHttpReceiver;
using tolvnet_test::RecordedRequest;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::ScriptedHttpServer;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Text that compresses, mixed with bytes that do not.
std::string mixed_body(size_t n, unsigned seed) {
    std::string s;
    std::string noise = RandomBytes(n, seed);
    // One pass in three appends 70 bytes of markup, the other two 50 bytes of noise each. The
    // offset (i * 97) % (n / 2 + 1) is at most n / 2, so it stays inside the n bytes of noise,
    // where append() would throw for a position past the end. For n = 9000, pass 50 starts at 4850
    // % 4501 = 349.
    for (size_t i = 0; s.size() < n; i++) {
        if (i % 3 == 0)
            s += "<ParameterValueStruct><Name>Device.Info</Name></ParameterValueStruct>\n";
        else
            s.append(noise, (i * 97) % (n / 2 + 1), 50);
    }
    // The last append may overshoot: with n - 1 bytes present the loop still adds up to 70, giving
    // n + 69. The cut makes the length exactly n, which the tests compare with Content-Length and
    // with the byte count fed to gzip.
    s.resize(n);
    return s;
}

// Gives a test one scripted server beside the client and receiver (client_, rx_) of the base
// fixture. The usual path is Connect(), composing with client_, WaitRequests(), then a look at
// what the server recorded. As a member of the derived class, server_ is destroyed before the
// members of the base.
class HttpRequestTest : public tolvnet_test::HttpClientFixture {
  protected:
    // Connects to the server, by address, or by name through the connector
    // (which sets up compression) when gzip is asked for.
    void Connect(bool gzip = false) {
        // An ASSERT in a helper returns from the helper alone. After a failure here the calling
        // test is marked as failed but carries on with its next statement, so later errors in the
        // same test may only follow from this one.
        ASSERT_TRUE(server_.ok());
        // The last argument of connector() asks for gzip. FailedCompressionSetUpSendsPlainBodies
        // passes false there and switches gzip on by hand, to get at the set-up step on its own.
        int r = gzip ? client_->connector(false, "127.0.0.1", server_.port(), 30, nullptr, nullptr, &rx_, true)
                     : client_->connect(false, kLoopback, server_.port(), 30, nullptr, nullptr, &rx_);
        ASSERT_EQ(r, 0);
        // A result of 0 above means just that connecting has begun. The outcome reaches rx_ while
        // the loop runs, so it has to be waited for before anything is sent.
        ASSERT_TRUE(WaitOutcome());
        // The count must be exactly 1, not more. A test that connects a second time has to set
        // connected_count back to 0 first, as the Digest test does.
        ASSERT_EQ(rx_.connected_count, 1);
    }
    // n is the total number of requests since the server started, not the number still to come.
    // After WaitRequests(n) the newest request is GetRequest(n - 1). A request counts once it is
    // complete: one whose last chunk is missing is not in RequestCount() yet.
    void WaitRequests(size_t n) {
        ASSERT_TRUE(RunLoopUntil([&] { return server_.RequestCount() >= n; }))
            << "requests: " << server_.RequestCount() << " of " << n;
    }

    ScriptedHttpServer server_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Header lines and body rules

TEST_F(HttpRequestTest, GetSendsTheHeaderLinesInTheirOrder) {
    Connect();
    // The string must come from DOVOVI_SLAB_STRDUP because it is given back with
    // slab_cbcontext_free, here further down and in the other tests. A literal or a plain strdup()
    // would not match that free.
    client_->user_agent = DOVOVI_SLAB_STRDUP("agent/1.0");
    ASSERT_EQ(stringlist_append_string(&client_->extra_headers, "X-One: 1"), 0);
    ASSERT_EQ(stringlist_append_string(&client_->extra_headers, "Accept-Encoding: gzip"), 0);
    client_->SetCookie("b=1", false);
    // Of this string the pair a=2 alone is sent; the Path attribute is not. The expected line
    // "Cookie: b=1; a=2" also shows that cookies go out in the order they were set, not sorted by
    // name.
    client_->SetCookie("a=2; Path=/", false);
    client_->request_set_authtoken("Bearer t0k");
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "h.example:8080", "/path?q=1"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // Read straight after request_end, before the loop has run: the flag tells that the composed
    // header holds an Authorization line, not that the server has received it.
    EXPECT_TRUE(Access::auth_sent(*client_));
    WaitRequests(1);
    // The whole request is compared, so a changed order, a doubled line or a stray space fails the
    // test. Both extra lines appear as given, after the lines the client makes itself, and a GET
    // without a body has no Content-Length.
    EXPECT_EQ(server_.GetRequest(0).raw, "GET /path?q=1 HTTP/1.1\r\n"
                                         "Host: h.example:8080\r\n"
                                         "User-Agent: agent/1.0\r\n"
                                         "Cookie: b=1; a=2\r\n"
                                         "Authorization: Bearer t0k\r\n"
                                         "X-One: 1\r\n"
                                         "Accept-Encoding: gzip\r\n"
                                         "\r\n");
    // Without any of the optional lines.
    client_->request_set_authtoken(nullptr);
    client_->FreeCookie();
    slab_cbcontext_free(client_->user_agent, __FILE__, __LINE__);
    // slab_cbcontext_free takes the pointer by value, so the field would still hold the old
    // address. It is cleared by hand because the next header is composed from it, and null means
    // no User-Agent line.
    client_->user_agent = nullptr;
    stringlist_free(&client_->extra_headers);
    // The form of request_begin with a bool: false gives a GET, as the expected request line
    // shows.
    ASSERT_EQ(client_->request_begin(false, "h", "/"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    EXPECT_FALSE(Access::auth_sent(*client_));
    WaitRequests(2);
    EXPECT_EQ(server_.GetRequest(1).raw, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
}

// A value that would end its line early or add one is refused with a
// named result where it is given (request_begin_ex, request_end) or where
// the header is written: nothing of such a request reaches the wire.
TEST_F(HttpRequestTest, ValuesWithLineBreaksNeverReachTheWire) {
    Connect();
    http_client *c = client_.get();
    // Replaces the agent and releases the old copy first, so that the cases can follow one another
    // without leaking. A null argument leaves the field null, which drops the line.
    auto set_agent = [c](const char *v) {
        slab_cbcontext_free(c->user_agent, __FILE__, __LINE__);
        c->user_agent = v ? DOVOVI_SLAB_STRDUP(v) : nullptr;
    };
    // Empties the list before it adds the line, so a case has at most one extra line and cannot
    // fail because of a line left by the case before it.
    auto set_extra = [c](const char *line) {
        stringlist_free(&c->extra_headers);
        if (line)
            stringlist_append_string(&c->extra_headers, line);
    };
    // Takes out every value that a case may have spoiled. Without it the bad value of one case
    // would still be there in the next, and that one would be refused for the wrong reason.
    auto clear = [&] {
        set_agent(nullptr);
        set_extra(nullptr);
        c->FreeCookie();
        c->request_set_content_type("text/xml");
        slab_cbcontext_free(c->username, __FILE__, __LINE__);
        slab_cbcontext_free(c->password, __FILE__, __LINE__);
        c->username = c->password = nullptr;
    };
    // A case is refused at one of two points. With a begin_result other than 0 the loop stops
    // after request_begin_ex, and set, soap_action and end_result are not looked at. Otherwise set
    // plants the bad value after the request was begun, and request_end has to refuse it.
    const struct Case {
        const char *what;
        dovovi::ehttpmethod method;
        const char *host, *uri;
        int begin_result;
        std::function<void()> set;
        const char *soap_action;
        int end_result;
    } cases[] = {
        {"target with CR LF", dovovi::GET, "h", "/dev?x\r\nX-Injected: 1\r\nY:", dovovi::HTTP_REQ_ERR_TARGET, nullptr,
         nullptr, 0},
        {"target with a space", dovovi::GET, "h", "/a b HTTP/1.0", dovovi::HTTP_REQ_ERR_TARGET, nullptr, nullptr, 0},
        {"target with a tab", dovovi::GET, "h", "/a\tb", dovovi::HTTP_REQ_ERR_TARGET, nullptr, nullptr, 0},
        {"Host with LF", dovovi::GET, "h\nX-Injected: 1", "/", dovovi::HTTP_REQ_ERR_TARGET, nullptr, nullptr, 0},
        {"user agent", dovovi::GET, "h", "/", 0, [&] { set_agent("a/1\r\nX-Injected: 1"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"user agent with DEL", dovovi::GET, "h", "/", 0, [&] { set_agent("a/1\x7f"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"extra line with CR LF", dovovi::GET, "h", "/", 0, [&] { set_extra("X-A: 1\r\nX-Injected: 1"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"folded extra line (RFC 9112 section 5.2)", dovovi::GET, "h", "/", 0,
         [&] { set_extra("X-Two: a\r\n folded"); }, nullptr, dovovi::HTTP_REQ_ERR_HEADER},
        {"extra line with a lone LF", dovovi::GET, "h", "/", 0, [&] { set_extra("X-A: 1\nX-Injected: 1"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"empty extra line (ends the header)", dovovi::GET, "h", "/", 0, [&] { set_extra(""); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"extra line without a name", dovovi::GET, "h", "/", 0, [&] { set_extra(": 1"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"extra line without a colon", dovovi::GET, "h", "/", 0, [&] { set_extra("X-A 1"); }, nullptr,
         dovovi::HTTP_REQ_ERR_HEADER},
        {"cookie value", dovovi::GET, "h", "/", 0,
         [&] {
             // The cookie is first stored in the normal way and then its value is swapped in the
             // node itself. The text with the CR therefore does not pass through SetCookie, and
             // the case reaches the check made where the Cookie line is written.
             c->SetCookie("a=1", false);
             ASSERT_NE(c->cookies, nullptr);
             slab_cbcontext_free(c->cookies->value, __FILE__, __LINE__);
             c->cookies->value = DOVOVI_SLAB_STRDUP("1\rX-Injected: 1");
         },
         nullptr, dovovi::HTTP_REQ_ERR_HEADER},
        {"content type", dovovi::POST, "h", "/", 0, [&] { c->request_set_content_type("text/xml\r\nX-Injected: 1"); },
         nullptr, dovovi::HTTP_REQ_ERR_HEADER},
        {"SOAPAction", dovovi::POST, "h", "/", 0, nullptr, "urn:x\"\r\nX-Injected: \"1", dovovi::HTTP_REQ_ERR_HEADER},
        {"Digest user name", dovovi::GET, "h", "/", 0,
         [&] {
             // The quote would close the quoted user name, the CR LF would end the Authorization
             // line, and the last part would open a further line that takes up the rest of the
             // real one.
             c->username = DOVOVI_SLAB_STRDUP("cpe\"\r\nX-Injected: 1\r\nY: \"");
             c->password = DOVOVI_SLAB_STRDUP("pw");
             c->request_set_basic_auth(false);
             // Feeds in a challenge without any response from the server, so that request_end has
             // a realm and a nonce and builds a Digest line with the bad user name in it.
             c->ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"");
         },
         nullptr, dovovi::HTTP_REQ_ERR_HEADER},
    };
    // The cases share one connection and do not wait for anything, since nothing should arrive. A
    // refused request must also leave the client able to begin the next one, or the following
    // request_begin_ex would fail.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        clear();
        EXPECT_EQ(c->request_begin_ex(k.method, k.host, k.uri), k.begin_result);
        if (k.begin_result != 0)
            continue;
        if (k.set)
            k.set();
        EXPECT_EQ(c->request_end(k.soap_action), k.end_result);
    }
    // The last case leaves a user name with line breaks and a parsed challenge behind. Without
    // this call the good request below would be refused as well.
    clear();
    // The connection still serves, and the only bytes that came are those of
    // this request.
    ASSERT_EQ(c->request_begin_ex(dovovi::GET, "h", "/ok\xc3\xa9"), 0);
    // The target ends in the bytes C3 A9, the UTF-8 form of an accented e. Bytes above 7F pass,
    // while the space, tab, CR and LF of the cases above are refused.
    ASSERT_EQ(c->request_end(nullptr), 0);
    WaitRequests(1);
    // ReceivedBytes(0) is the raw stream of the first connection, not a parsed request. Anything a
    // refused case had let out would stand in front of this GET and break the comparison.
    EXPECT_EQ(server_.ReceivedBytes(0), "GET /ok\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST_F(HttpRequestTest, BodyLinesFollowTheMethodAndTheSettings) {
    Connect();
    // One request per row, in sequence on one connection. Content-Length is sent for POST, PUT,
    // PROPFIND and PATCH, and is 0 for a POST without a body, which then has no Content-Type.
    // DELETE, HEAD and GET send neither line.
    struct Case {
        dovovi::ehttpmethod method;
        const char *type;  // NULL: the default
        // Appends ; charset="utf-8" to the content type when true. With text/xml and false the
        // PATCH row gets the bare type.
        bool utf8;
        const char *body;  // NULL: nothing posted
        // Three cases on a POST: null sends no line, an empty string sends "SOAPAction:" with
        // nothing after it, and other text is put in quotes. The PUT row gives a value and expects
        // no line, as the header belongs to POST here.
        const char *soap_action;
        // GET refuses the data with -1, whereas DELETE and HEAD accept it with 0 and then send
        // none of it. A result of 0 from post_data is therefore no proof that the bytes will go
        // out.
        int post_result;
        const char *expected;
    } cases[] = {
        {dovovi::POST, nullptr, true, nullptr, "", 0,
         "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nSOAPAction:\r\n\r\n"},
        {dovovi::POST, nullptr, true, "<a/>", "urn:dslforum-org:cwmp-1-0#Inform", 0,
         "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
         "Content-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPAction: \"urn:dslforum-org:cwmp-1-0#Inform\"\r\n\r\n<a/>"},
        {dovovi::POST, "application/json", false, "{}", nullptr, 0,
         "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}"},
        {dovovi::PUT, "application/octet-stream", false, "xyz", "ignored", 0,
         "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
         "Content-Type: application/octet-stream\r\n\r\nxyz"},
        {dovovi::PROPFIND, nullptr, true, "<p/>", nullptr, 0,
         "PROPFIND /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
         "Content-Type: text/xml; charset=\"utf-8\"\r\n\r\n<p/>"},
        {dovovi::PATCH, nullptr, false, "p", nullptr, 0,
         "PATCH /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Type: text/xml\r\n\r\np"},
        {dovovi::DELETE, nullptr, true, "dropped", nullptr, 0, "DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n"},
        {dovovi::HEAD, nullptr, true, "dropped", nullptr, 0, "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n"},
        {dovovi::GET, nullptr, true, "refused", nullptr, -1, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // The content type and the charset setting belong to the client, not to one request, so
        // each row sets both again instead of inheriting those of the row before.
        client_->request_set_content_type(c.type ? c.type : "text/xml");
        client_->request_set_utf8_content_type(c.utf8);
        ASSERT_EQ(client_->request_begin_ex(c.method, "h", "/a"), 0);
        if (c.body) {
            // A length of 0 with text means "up to the terminating NUL": "{}" is posted as 2 bytes
            // and gives Content-Length: 2.
            EXPECT_EQ(client_->post_data(c.body, 0), c.post_result);
        }
        ASSERT_EQ(client_->request_end(c.soap_action), 0);
        WaitRequests(++n);
        EXPECT_EQ(server_.GetRequest(n - 1).raw, c.expected);
    }
}

// The first half calls each operation without a connection, the second half repeats some of them
// connected but with bad arguments. Both expect -1 for the most part; the two calls that differ
// are request_post_data_internal with length 0 and send_header with a wrong method.
TEST_F(HttpRequestTest, OperationsNeedAConnection) {
    EXPECT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/"), -1);
    EXPECT_EQ(client_->post_data("x", 1), -1);
    EXPECT_EQ(Access::request_post_data_internal(*client_, "x", 1), -1);
    EXPECT_EQ(client_->StartMultipartFormdataPart("n", nullptr, nullptr), -1);
    EXPECT_EQ(client_->request_end(nullptr), -1);
    EXPECT_EQ(client_->request_again(), -1);
    EXPECT_EQ(client_->send_header(), -1);
    // Chunked mode is switched on first so that end_chunk is turned down for the missing
    // connection and not because the request is not chunked.
    client_->SetChunkedEncoding(nullptr, nullptr);
    EXPECT_EQ(client_->end_chunk(), -1);
    Connect();
    EXPECT_EQ(client_->request_begin_ex(dovovi::POST, nullptr, "/"), -1);
    EXPECT_EQ(client_->request_begin_ex(dovovi::POST, "h", nullptr), -1);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/"), 0);
    EXPECT_EQ(client_->post_data(nullptr, 3), -1);
    // Length 0 asks for the length of the text, which is 0 as well, so there is nothing to post
    // and the call fails. An empty form value fails for the same reason in
    // FormArgumentsAreEscapedAndJoined.
    EXPECT_EQ(client_->post_data("", 0), -1);
    EXPECT_EQ(client_->request_post_data(nullptr), -1);
    // Unlike post_data, this function does not read 0 as "measure the text": zero and negative
    // lengths are both refused.
    EXPECT_EQ(client_->request_post_data_ex("abc", 0), -1);
    EXPECT_EQ(client_->request_post_data_ex("abc", -2), -1);
    // The internal function takes a length of 0 as nothing to do and reports success, where the
    // public one above reports -1.
    EXPECT_EQ(Access::request_post_data_internal(*client_, "abc", 0), 0);
    EXPECT_EQ(client_->add_post_data_arg(nullptr, "v"), -1);
    EXPECT_EQ(client_->add_post_data_arg("n", nullptr), -1);
    // None of the refused calls may leave a block behind, or its bytes would become part of the
    // request that is still open.
    EXPECT_EQ(Access::post_head(*client_), nullptr);
    // Access::method hands out a reference, so this plants a value that request_begin_ex was not
    // given. For a method it does not know, send_header returns -2, which keeps this apart from
    // the -1 for a missing connection.
    Access::method(*client_) = static_cast<dovovi::ehttpmethod>(9);
    EXPECT_EQ(client_->send_header(), -2);
}

TEST_F(HttpRequestTest, LargeBodyKeepsItsBytesAcrossBlocks) {
    Connect();
    // 12257 bytes: three full blocks of 4080 and 17 bytes in a fourth.
    std::string body = RandomBytes(4080 * 3 + 17, 1);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/up"), 0);
    // In pieces that straddle the block edges.
    size_t pos = 0;
    // 1000 bytes go in block 1. Of the next 4080, 3080 fill it up and 1000 open block 2; 3 more
    // make 1003. Of the 5000, 3077 fill block 2 and 1923 open block 3. The last 2174 fill it with
    // 2157 and leave 17 for block 4.
    for (size_t piece : {1000u, 4080u, 3u, 5000u}) {
        ASSERT_EQ(client_->post_data(body.data() + pos, piece), 0);
        pos += piece;
    }
    ASSERT_EQ(client_->post_data(body.data() + pos, body.size() - pos), 0);
    size_t blocks = 0;
    for (dovovi::post_node *n = Access::post_head(*client_); n; n = n->next) {
        blocks++;
        EXPECT_LE(n->used, 4080u);
    }
    // Four blocks for five pieces: a piece is split at a block edge and appended to what is there,
    // it does not get a block of its own.
    EXPECT_EQ(blocks, 4u);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(1);
    RecordedRequest r = server_.GetRequest(0);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.body, body);
}

// ---------------------------------------------------------------------------
// Chunked bodies

TEST_F(HttpRequestTest, ChunkedBodySendsTheHeaderOnceAndUpperCaseSizes) {
    Connect();
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    EXPECT_TRUE(client_->GetChunkedEncoding());
    // The sizes test the hexadecimal form: 10 is A, 427 is 256 + 160 + 11 and so 1AB, 4096 is
    // 1000. The last is also larger than one body block of 4080 bytes, and still has to go out as
    // a single chunk.
    std::string a(10, 'a'), b(427, 'b'), c(4096, 'c');
    ASSERT_EQ(client_->request_post_data(a.c_str()), 0);
    // The header and the first chunk are on their way already.
    ASSERT_TRUE(RunLoopUntil([&] { return server_.ReceivedBytes(0).size() > 10; }));
    // Bytes have arrived, yet no request is complete, because the terminating chunk comes with
    // request_end. This tells sending in pieces from collecting the whole body first.
    EXPECT_EQ(server_.RequestCount(), 0u);
    ASSERT_EQ(client_->request_post_data(b.c_str()), 0);
    ASSERT_EQ(client_->request_post_data(c.c_str()), 0);
    ASSERT_EQ(client_->request_end("urn:x"), 0);
    WaitRequests(1);
    RecordedRequest r = server_.GetRequest(0);
    // The header left before request_end named a SOAPAction, so it has
    // none (the value given to request_end serves the next request).
    EXPECT_EQ(r.head, "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: text/xml; charset=\"utf-8\"\r\n\r\n");
    EXPECT_EQ(r.body_raw, "A\r\n" + a + "\r\n1AB\r\n" + b + "\r\n1000\r\n" + c + "\r\n0\r\n\r\n");
    EXPECT_FALSE(r.malformed);

    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_post_data("1"), 0);
    ASSERT_EQ(client_->request_end("urn:y"), 0);
    WaitRequests(2);
    // This header left with the chunk "1", before request_end was given "urn:y". It therefore
    // carries the value stored by the previous request_end.
    EXPECT_EQ(server_.GetRequest(1).Header("SOAPAction"), "\"urn:x\"");
}

// A chunked header refused for a value is not marked as written: once the
// value is mended, the next chunk goes out behind the header, never alone.
TEST_F(HttpRequestTest, RefusedChunkedHeaderIsWrittenWithTheNextChunk) {
    Connect();
    client_->user_agent = DOVOVI_SLAB_STRDUP("bad\nagent");
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/up"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->post_data("abc", 0), 0);
    // The refusal must not eat the buffered data either: "abc" is posted once and still appears as
    // the chunk of 3 bytes after the agent has been replaced.
    EXPECT_EQ(client_->end_chunk(), dovovi::HTTP_REQ_ERR_HEADER);
    slab_cbcontext_free(client_->user_agent, __FILE__, __LINE__);
    client_->user_agent = DOVOVI_SLAB_STRDUP("agent");
    EXPECT_EQ(client_->end_chunk(), 0);
    EXPECT_EQ(client_->request_end(nullptr), 0);
    const std::string expected = "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: agent\r\n"
                                 "Transfer-Encoding: chunked\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n\r\n"
                                 "3\r\nabc\r\n0\r\n\r\n";
    // Waits for a number of bytes instead of a parsed request. If the chunk had gone out without
    // its header, the stream could still be printed and compared.
    ASSERT_TRUE(RunLoopUntil([&] { return server_.ReceivedBytes(0).size() >= expected.size(); }))
        << server_.ReceivedBytes(0);
    EXPECT_EQ(server_.ReceivedBytes(0), expected);
}

TEST_F(HttpRequestTest, ChunkedEndSendsWhatPostDataBuffered) {
    Connect();
    // Only post_data: nothing passed through end_chunk before request_end.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->post_data("tail", 0), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(1);
    // body_raw keeps the chunk framing, body is the decoded content. request_end turns the 4
    // buffered bytes into a chunk of their own and then adds the terminating one.
    EXPECT_EQ(server_.GetRequest(0).body_raw, "4\r\ntail\r\n0\r\n\r\n");
    // Mixed: a chunk, then data that only post_data saw.
    ASSERT_EQ(client_->request_begin_ex(dovovi::PUT, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_post_data("x"), 0);
    ASSERT_EQ(client_->post_data("yz", 2), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(2);
    RecordedRequest r = server_.GetRequest(1);
    // The first chunk left at once and cannot grow any more, so "yz" becomes a second chunk and is
    // not joined to "x".
    EXPECT_EQ(r.body_raw, "1\r\nx\r\n2\r\nyz\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "xyz");
    // An empty chunked body is the terminating chunk alone.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(3);
    EXPECT_EQ(server_.GetRequest(2).body_raw, "0\r\n\r\n");
}

TEST_F(HttpRequestTest, ChunkedRepeatsAndMethodsWithoutBody) {
    Connect();
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/c"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_post_data("abc"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    EXPECT_EQ(client_->request_again(), -1);  // the body is consumed
    // A GET in chunked mode: no chunk framing at all; a repeat sends the
    // header again.
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "h", "/g"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // Called without waiting for a response. A GET has no body that could have been used up, so
    // here the repeat is allowed, while the chunked POST above refuses it.
    ASSERT_EQ(client_->request_again(), 0);
    // A following plain request shows where the GETs ended.
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "h", "/next"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // Four in all: the POST at index 0, the GET, its repeat and the plain GET. Framing bytes such
    // as "0\r\n\r\n" after a GET would show at the start of the request behind it.
    WaitRequests(4);
    EXPECT_EQ(server_.GetRequest(1).raw, "GET /g HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(server_.GetRequest(2).raw, "GET /g HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(server_.GetRequest(3).raw, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
}

// ---------------------------------------------------------------------------
// gzip bodies

TEST_F(HttpRequestTest, GzipBodyInflatesBackAndARepeatSendsTheSameBytes) {
    Connect(true);
    ASSERT_TRUE(Access::gzip(*client_));
    client_->username = DOVOVI_SLAB_STRDUP("cpe");
    client_->password = DOVOVI_SLAB_STRDUP("secret");
    ASSERT_EQ(stringlist_append_string(&client_->extra_headers, "X-Extra: 1"), 0);
    // The receiver answers the challenge as http_receiver does.
    rx_.on_response = [&](const tolvnet_test::RawResponse &resp) {
        if (resp.status == 401) {
            std::string challenge = resp.Header("WWW-Authenticate");
            client_->ParseServerAuthHeader(challenge.c_str());
            EXPECT_EQ(client_->request_again(), 0);
        }
    };
    // Scripted replies are used up in order, one per request: the 401 for the first POST, the 200
    // for its repeat.
    server_.Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
                  "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    std::string data = mixed_body(30000, 7);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/acs"), 0);
    // Four pieces of 7000 bytes and one of 2000. The min() keeps the last one from reading past
    // the end of data.
    for (size_t pos = 0; pos < data.size(); pos += 7000)
        ASSERT_EQ(client_->post_data(data.data() + pos, std::min<size_t>(7000, data.size() - pos)), 0);
    // This counts the input before compression, so it is 30000 here even though the client holds
    // fewer bytes to send.
    EXPECT_EQ(Access::gzip_in_bytes(*client_), data.size());
    ASSERT_EQ(client_->request_end(""), 0);
    WaitRequests(2);
    RecordedRequest first = server_.GetRequest(0);
    RecordedRequest second = server_.GetRequest(1);
    std::string inflated;
    ASSERT_TRUE(GunzipMember(first.body, &inflated));
    EXPECT_EQ(inflated, data);
    EXPECT_LT(first.body.size(), data.size());
    // The length is that of the compressed body. It is known only when the gzip member is
    // finished, which is why the header of a body that is not chunked waits for request_end.
    EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));
    // Content-Encoding comes after the extra lines and before the length.
    EXPECT_EQ(first.HeaderNames(), (std::vector<std::string>{"Host", "X-Extra", "Content-Encoding", "Content-Length",
                                                             "Content-Type", "SOAPAction"}));
    EXPECT_EQ(first.Header("Content-Encoding"), "gzip");
    // Equal byte for byte and not merely equal once inflated, so the repeat carries the finished
    // member again.
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.Count("Authorization"), 1u);
    // The repeat is the first request to use this nonce, so its count is 1. The first POST had no
    // challenge to answer and, as its header names show, no Authorization line.
    EXPECT_NE(second.Header("Authorization").find("nc=00000001"), std::string::npos);
    EXPECT_EQ(second.head.find("secret"), std::string::npos);

    // The next body is a gzip member of its own.
    ASSERT_EQ(client_->request_begin_ex(dovovi::PUT, "h", "/next"), 0);
    ASSERT_EQ(client_->post_data("short", 0), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(3);
    // Inflates without any help from the first body. If the compressor had kept its state from
    // there, this member could not be read alone.
    ASSERT_TRUE(GunzipMember(server_.GetRequest(2).body, &inflated));
    EXPECT_EQ(inflated, "short");
    // Posting after the member was finished is refused.
    EXPECT_EQ(client_->post_data("late", 0), -1);
    // An empty body has no gzip member at all.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/empty"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(4);
    RecordedRequest empty = server_.GetRequest(3);
    EXPECT_EQ(empty.Count("Content-Encoding"), 0u);
    EXPECT_EQ(empty.Header("Content-Length"), "0");
}

TEST_F(HttpRequestTest, ChunkedGzipBodyIsOneMemberAcrossItsChunks) {
    Connect(true);
    std::string data = mixed_body(50000, 3);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/z"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    for (size_t pos = 0; pos < data.size(); pos += 12500)
        ASSERT_EQ(client_->request_post_data_ex(data.data() + pos, 12500), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(1);
    RecordedRequest r = server_.GetRequest(0);
    EXPECT_FALSE(r.malformed);
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    // The size lines include the final "0", so more than 2 means at least two chunks with data.
    // Compressed bytes must leave while the body is still being posted, not all at the end.
    EXPECT_GT(r.chunk_size_lines.size(), 2u);
    std::string inflated;
    // r.body is the content of the chunks joined together. It inflates as one member, so the
    // compressor may not be finished or restarted at a chunk edge.
    ASSERT_TRUE(GunzipMember(r.body, &inflated));
    EXPECT_EQ(inflated, data);
}

TEST_F(HttpRequestTest, ChunkedHeaderSentWithoutGzipKeepsTheBodyPlain) {
    // Once the header of a chunked body has gone out without
    // "Content-Encoding: gzip", compressing the rest would hand the server
    // deflate bytes it reads as content.
    Connect(true);
    // The compressor is there and ready. The plain bodies below then follow from the header
    // already sent and not from a set-up that failed.
    ASSERT_NE(Access::zstream(*client_), nullptr);
    // Two ways to get a chunked header out without Content-Encoding. The function first does it,
    // and first_data is what it put in the body on the way.
    struct Case {
        const char *name;
        std::function<void()> first;  // sends the header (and maybe a chunk)
        std::string first_data;
    } cases[] = {
        {"header before any data, gzip on", [&] { EXPECT_EQ(client_->end_chunk(), 0); }, ""},
        {"first chunk with gzip off, then gzip on",
         [&] {
             // The flag is off just while the first chunk goes out with its header and is on again
             // afterwards. The rest of the body then meets gzip on behind a header that does not
             // announce it.
             Access::gzip(*client_) = false;
             EXPECT_EQ(client_->request_post_data("first "), 0);
             Access::gzip(*client_) = true;
         },
         "first "},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/p"), 0);
        client_->SetChunkedEncoding(nullptr, nullptr);
        c.first();
        ASSERT_TRUE(Access::gzip(*client_));
        ASSERT_EQ(client_->request_post_data("later "), 0);
        ASSERT_EQ(client_->post_data("and last", 0), 0);
        // Checked after both kinds of posting, the chunk sent at once and the data left in the
        // buffer, because either could have started the compressor.
        EXPECT_FALSE(Access::gzip_started(*client_));
        ASSERT_EQ(client_->request_end(nullptr), 0);
        WaitRequests(++n);
        RecordedRequest r = server_.GetRequest(n - 1);
        EXPECT_FALSE(r.malformed);
        EXPECT_TRUE(r.chunked);
        EXPECT_EQ(r.Count("Content-Encoding"), 0u);
        EXPECT_EQ(r.body, c.first_data + "later and last");
    }
    // The next chunked request on the connection is compressed again.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/z"), 0);
    // Holding back compression lasts for one request: a new header can announce gzip, so this body
    // is packed although nothing was changed by hand.
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->request_post_data("packed"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(++n);
    RecordedRequest z = server_.GetRequest(n - 1);
    EXPECT_EQ(z.Header("Content-Encoding"), "gzip");
    std::string inflated;
    ASSERT_TRUE(GunzipMember(z.body, &inflated));
    EXPECT_EQ(inflated, "packed");
}

TEST_F(HttpRequestTest, FailedCompressionSetUpSendsPlainBodies) {
    // The first allocations of the gzip set-up fail: gzip is off and the
    // body goes out as it is.
    for (int n = 1; n <= 3; n++) {
        http_client c;
        RawHttpReceiver r(&c);
        // With false as the last argument the connector leaves compression alone. The set-up can
        // then be called directly below, and the armed failure falls on one of its allocations
        // instead of one made while connecting.
        c.connector(false, "127.0.0.1", server_.port(), 30, nullptr, nullptr, &r, false);
        ASSERT_TRUE(RunLoopUntil([&] { return r.connected_count > 0; }));
        Access::gzip(c) = true;
        slab_fail_nth(n);
        EXPECT_EQ(Access::initialize_compression(c), -1);
        // Takes the failure away again before the client composes, since the request itself has to
        // succeed.
        slab_fail_nth(0);
        // A failed set-up must clear both the flag and the stream. With the flag left on,
        // post_data could go on to a compressor that does not exist.
        EXPECT_FALSE(Access::gzip(c));
        EXPECT_EQ(Access::zstream(c), nullptr);
        ASSERT_EQ(c.request_begin_ex(dovovi::POST, "h", "/p"), 0);
        ASSERT_EQ(c.post_data("plain", 0), 0);
        ASSERT_EQ(c.request_end(nullptr), 0);
        WaitRequests((size_t)n);
        // n starts at 1 and each run sends one request to the shared server, so the request of run
        // n is at index n - 1.
        RecordedRequest req = server_.GetRequest((size_t)n - 1);
        EXPECT_EQ(req.body, "plain");
        EXPECT_EQ(req.Count("Content-Encoding"), 0u);
    }
}

// ---------------------------------------------------------------------------
// Form arguments and multipart bodies

TEST_F(HttpRequestTest, FormArgumentsAreEscapedAndJoined) {
    Connect();
    client_->request_set_content_type("application/x-www-form-urlencoded");
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/form"), 0);
    // A space becomes '+', other reserved characters a lower-case hexadecimal escape: & is %26, /
    // is %2f and = is %3d. The '=' and '&' that join names, values and pairs are added unescaped,
    // which is why those within a value must be escaped.
    ASSERT_EQ(client_->add_post_data_arg("a b", "c&d"), 0);
    ASSERT_EQ(client_->add_post_data_arg("x/y", "1=2"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // An empty value fails after the name and '=' were buffered.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/form"), 0);
    EXPECT_EQ(client_->add_post_data_arg("n", ""), -1);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // Other content types are not escaped.
    client_->request_set_content_type("text/plain");
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/form"), 0);
    ASSERT_EQ(client_->add_post_data_arg("a b", "c&d"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(3);
    RecordedRequest r = server_.GetRequest(0);
    EXPECT_EQ(r.body, "a+b=c%26d&x%2fy=1%3d2");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded; charset=\"utf-8\"");
    EXPECT_EQ(server_.GetRequest(1).body, "n=");
    // With text/plain the '&' inside the value looks just like the one that joins two pairs. The
    // escaping hangs on the content type, which must therefore be set before the arguments are
    // added.
    EXPECT_EQ(server_.GetRequest(2).body, "a b=c&d");
}

TEST_F(HttpRequestTest, ChunkedFormArgumentsAreJoinedToo) {
    Connect();
    client_->request_set_content_type("application/x-www-form-urlencoded");
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/form"), 0);
    client_->SetChunkedEncoding(nullptr, nullptr);
    ASSERT_EQ(client_->add_post_data_arg("a", "1"), 0);
    ASSERT_EQ(client_->add_post_data_arg("b", "2"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(1);
    // Compares the decoded body, so the test leaves open how the two arguments are divided into
    // chunks. What counts is that the second one still gets its '&' after the first.
    EXPECT_EQ(server_.GetRequest(0).body, "a=1&b=2");
}

TEST_F(HttpRequestTest, MultipartBodyWithGivenAndRandomBoundaries) {
    Connect();
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/upload"), 0);
    // The refusal leaves the request open: the parts below go into the same one, and the expected
    // body shows no trace of this call.
    EXPECT_EQ(client_->StartMultipartFormdataPart("f", nullptr, nullptr), -1);  // no boundary yet
    ASSERT_EQ(client_->SetMultipartFormdataMode("XyZ"), 0);
    ASSERT_EQ(client_->StartMultipartFormdataPart("field", nullptr, nullptr), 0);
    ASSERT_EQ(client_->post_data("value", 0), 0);
    ASSERT_EQ(client_->StartMultipartFormdataPart("file", "text/plain", "a.txt"), 0);
    // Outside chunked mode request_post_data does not send at once but adds to the body, like
    // post_data. The data therefore lands behind the part header that was started just before.
    ASSERT_EQ(client_->request_post_data("DATA"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(1);
    RecordedRequest r = server_.GetRequest(0);
    EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=XyZ");
    // Every delimiter begins with CR LF, the first one too, so the body starts with an empty line
    // before --XyZ. The closing --XyZ-- is added by request_end, not by the caller.
    EXPECT_EQ(r.body, "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue"
                      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                      "Content-Type: text/plain\r\n\r\nDATA"
                      "\r\n--XyZ--\r\n");

    // A random boundary: 64 letters, different each time.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/upload"), 0);
    EXPECT_EQ(Access::boundary(*client_), nullptr);  // a new request leaves multipart mode
    ASSERT_EQ(client_->SetMultipartFormdataMode(nullptr), 0);
    // A copy, because the next SetMultipartFormdataMode sets another boundary and the pointer
    // could not be used for the comparison afterwards.
    std::string boundary = Access::boundary(*client_);
    EXPECT_TRUE(std::regex_match(boundary, std::regex("[a-zA-Z]{64}"))) << boundary;
    ASSERT_EQ(client_->SetMultipartFormdataMode(nullptr), 0);
    EXPECT_NE(boundary, Access::boundary(*client_));
    // The boundary set last is the one that goes on the wire, so it has to be read again before
    // the expected body is put together.
    boundary = Access::boundary(*client_);
    // A part without data: the blank line that ends its header is followed directly by the CR LF
    // of the closing delimiter.
    ASSERT_EQ(client_->StartMultipartFormdataPart("only", nullptr, nullptr), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(2);
    r = server_.GetRequest(1);
    EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(r.body, "\r\n--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"only\"\r\n\r\n"
                          "\r\n--" +
                          boundary + "--\r\n");
}

// ---------------------------------------------------------------------------
// Digest answers on the wire

TEST_F(HttpRequestTest, DigestNonceCountsPerNonceAcrossConnections) {
    Connect();
    client_->username = DOVOVI_SLAB_STRDUP("cpe");
    client_->password = DOVOVI_SLAB_STRDUP("pw");
    rx_.on_response = [&](const tolvnet_test::RawResponse &resp) {
        if (resp.status == 401) {
            client_->ParseServerAuthHeader(resp.Header("WWW-Authenticate").c_str());
            EXPECT_EQ(client_->request_again(), 0);
        }
    };
    server_.Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"n1\", "
                  "qop=\"auth\", opaque=\"op\"\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/acs"), 0);
    ASSERT_EQ(client_->post_data("<Inform/>", 0), 0);
    ASSERT_EQ(client_->request_end(""), 0);
    // User name and password are set, but without a challenge there is no nonce to answer, so the
    // first request goes out without Authorization.
    EXPECT_FALSE(Access::auth_sent(*client_));
    WaitRequests(2);
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.responses.size() == 2; }));
    EXPECT_TRUE(Access::auth_sent(*client_));
    // No challenge comes for this one. The client answers in advance with the nonce it already
    // knows, so the server sees a single request and the count rises to 2.
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/acs"), 0);
    ASSERT_EQ(client_->request_end(""), 0);
    WaitRequests(3);

    // One pattern serves all three answers: the capture groups are the count, the client nonce and
    // the response. It also fixes that qop, nc and algorithm stand without quotes, and that MD5 is
    // named although the challenge gave no algorithm.
    const std::regex digest("Digest username=\"cpe\", realm=\"acs\", nonce=\"n1\", uri=\"/acs\", qop=auth, "
                            "nc=([0-9a-f]{8}), cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\", "
                            "opaque=\"op\", algorithm=MD5");
    std::vector<RecordedRequest> reqs = server_.Requests();
    EXPECT_EQ(reqs[0].Count("Authorization"), 0u);
    std::smatch m1, m2;
    // std::smatch holds iterators into the string it matched. The header values need names of
    // their own here, since a temporary would be gone before m1 and m2 are read.
    std::string a1 = reqs[1].Header("Authorization"), a2 = reqs[2].Header("Authorization");
    ASSERT_TRUE(std::regex_match(a1, m1, digest)) << a1;
    ASSERT_TRUE(std::regex_match(a2, m2, digest)) << a2;
    EXPECT_EQ(m1[1].str(), "00000001");
    EXPECT_EQ(m2[1].str(), "00000002");
    EXPECT_EQ(m1[2].str(), m2[2].str());
    // 32 hexadecimal digits and the terminating NUL.
    char expected[33];
    // Works out the response again from the client nonce found on the wire. The method and the
    // target are part of the digest, so "POST" and "/acs" must be those of the request that was
    // sent.
    digest_calc_response("n1", m1[2].str().c_str(), "cpe", "acs", "pw", "MD5", "00000001", "POST", "/acs", expected);
    EXPECT_EQ(m1[3].str(), expected);
    for (const RecordedRequest &r : reqs)
        EXPECT_EQ(r.raw.find("pw\""), std::string::npos);

    // A new connection goes on counting with the server's nonce and the
    // same client nonce: the count is per nonce (RFC 7616 section 3.4), and
    // a server that checks it would take 00000001 again as a replay.
    std::string old_cnonce = m1[2].str();
    // Connect() waits for an outcome and then expects exactly one connection, so the count left
    // from the first connection has to go.
    rx_.connected_count = 0;
    Connect();
    server_.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Keeps the target /acs because the pattern above names it in uri=. The method may differ, as
    // it shows only in the response digits.
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "h", "/acs"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    WaitRequests(4);
    std::string a3 = server_.GetRequest(3).Header("Authorization");
    std::smatch m3;
    ASSERT_TRUE(std::regex_match(a3, m3, digest)) << a3;
    EXPECT_EQ(m3[1].str(), "00000003");
    EXPECT_EQ(m3[2].str(), old_cnonce);
    // Connections are numbered from 0, so this proves that the request really came over the second
    // one.
    EXPECT_EQ(server_.GetRequest(3).connection, 1u);
}

// ---------------------------------------------------------------------------
// Flow control

TEST_F(HttpRequestTest, SuspendedBodyCompletesThroughResumeAndThenTheRepeat) {
    ScriptedHttpServer::Options o;
    // A small receive buffer lets the kernel take little on the server's side once reading stops,
    // so output soon piles up in the client.
    o.receive_buffer = 4096;
    ScriptedHttpServer slow(o);
    ASSERT_TRUE(slow.ok());
    ASSERT_EQ(client_->connect(false, kLoopback, slow.port(), 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.connected_count > 0; }));
    // The client may see the connection before the server has accepted it. Waiting for both sides
    // makes sure the pause applies to a connection the server knows.
    ASSERT_TRUE(RunLoopUntil([&] { return slow.ConnectionCount() == 1; }));
    slow.PauseReading(true);

    // 3 MiB, far above the 65536 bytes the client queues before it holds back, so that a large
    // remainder is sure to be waiting after request_end.
    std::string body = RandomBytes(3 * 1024 * 1024, 11);
    ASSERT_EQ(client_->request_begin_ex(dovovi::PUT, "h", "/big"), 0);
    ASSERT_EQ(client_->post_data(body.data(), body.size()), 0);
    // Returns 0 although most of the body has not left yet: success means accepted, and the rest
    // is sent from the loop as the reader makes room.
    ASSERT_EQ(client_->request_end(nullptr), 0);
    // More than 65536 bytes queued: the rest waits in the body buffer.
    ASSERT_NE(Access::resume_node(*client_), nullptr);
    EXPECT_GT(csock_output_bytes_left(client_->GetCsock()), 65536u);
    EXPECT_EQ(client_->request_begin_ex(dovovi::GET, "h", "/"), -1);  // bytes still waiting
    // Its length is on the wire: later bytes are refused, not sent after it.
    EXPECT_EQ(client_->post_data("late", 4), -1);
    EXPECT_EQ(client_->add_post_data_arg("late", "x"), -1);
    // Accepted but put off. Sending the header now would place it in the middle of the first body,
    // so the client notes the repeat and starts it when the last block has gone.
    EXPECT_EQ(client_->request_again(), 0);
    EXPECT_TRUE(Access::again_pending(*client_));
    tolvnet_test::RunLoopFor(200);
    EXPECT_NE(Access::resume_node(*client_), nullptr);  // the reader takes nothing

    slow.PauseReading(false);
    // The limit is raised to 60000 because the 3 MiB have to pass twice through the small receive
    // buffer.
    ASSERT_TRUE(RunLoopUntil([&] { return slow.RequestCount() == 2; }, 60000))
        << slow.TotalBytesReceived() << " bytes arrived";
    EXPECT_EQ(Access::resume_node(*client_), nullptr);
    EXPECT_FALSE(Access::again_pending(*client_));
    RecordedRequest first = slow.GetRequest(0), second = slow.GetRequest(1);
    EXPECT_EQ(first.Header("Content-Length"), std::to_string(body.size()));
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a mismatch,
    // megabytes of random bytes.
    EXPECT_TRUE(first.body == body) << "the body differs";
    EXPECT_TRUE(second.raw == first.raw) << "the repeat differs";
}

namespace {

int g_done_calls = 0;
// arg is the pointer that was given to SetChunkedEncoding, here an int of the test that counts the
// calls.
void count_done(void *arg) {
    g_done_calls++;
    *static_cast<int *>(arg) += 1;
}

}  // namespace

TEST_F(HttpRequestTest, SuspendedChunkedBodyResumesWithLaterDataAndTheFinalChunk) {
    ScriptedHttpServer::Options o;
    o.receive_buffer = 4096;
    ScriptedHttpServer slow(o);
    ASSERT_EQ(client_->connect(false, kLoopback, slow.port(), 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.connected_count > 0; }));
    ASSERT_TRUE(RunLoopUntil([&] { return slow.ConnectionCount() == 1; }));
    slow.PauseReading(true);

    int done = 0;
    g_done_calls = 0;
    std::string big = RandomBytes(1048576, 5);  // 257 full blocks and 16 bytes
    std::string more = RandomBytes(100000, 6);
    ASSERT_EQ(client_->request_begin_ex(dovovi::POST, "h", "/stream"), 0);
    client_->SetChunkedEncoding(count_done, &done);
    // 1 means that the chunk was taken but part of it is held back; 0 would mean that all of it
    // was handed on. Neither is an error, so a caller has to test for a negative result.
    EXPECT_EQ(client_->request_post_data_ex(big.data(), (int)big.size()), 1);
    ASSERT_NE(Access::resume_node(*client_), nullptr);
    // While held back, data is buffered behind the announced chunk.
    EXPECT_EQ(client_->post_data(more.data(), more.size()), 0);
    EXPECT_EQ(client_->end_chunk(), 1);
    // The terminating chunk must not overtake the data that still waits, so request_end only marks
    // it as pending and reports success.
    EXPECT_EQ(client_->request_end(nullptr), 0);
    EXPECT_TRUE(Access::final_chunk_pending(*client_));

    slow.PauseReading(false);
    ASSERT_TRUE(RunLoopUntil([&] { return slow.RequestCount() == 1; }, 60000))
        << slow.TotalBytesReceived() << " bytes arrived";
    RecordedRequest r = slow.GetRequest(0);
    EXPECT_FALSE(r.malformed);
    EXPECT_TRUE(r.body == big + more) << "the body differs";
    // 1048576 is 100000 in hexadecimal and 100000 is 186A0. The size line of the first chunk was
    // on the wire before the later data came, so that data needs a chunk of its own.
    EXPECT_EQ(r.chunk_size_lines, (std::vector<std::string>{"100000", "186A0", "0"}));
    // Two chunks were held back, but the callback comes once, after everything has drained.
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(Access::final_chunk_pending(*client_));
    // The blocks are released as they are sent, so an empty list shows that nothing was left
    // behind or kept for a repeat.
    EXPECT_EQ(Access::post_head(*client_), nullptr);
}

namespace {

// A chunk_done_cb that ends the client, as a daemon does when the upload
// was the last thing it had to do.
struct EndOnDone {
    http_client *client = nullptr;
    RawHttpReceiver *rx = nullptr;
    int calls = 0;
};
void end_client_on_done(void *arg) {
    EndOnDone *e = static_cast<EndOnDone *>(arg);
    e->calls++;
    // This runs inside a call made by the client itself. When the callback returns, the object is
    // gone and the code that called it may not read a member any more.
    delete e->client;
    e->client = nullptr;
    e->rx->client = nullptr;
}

}  // namespace

TEST_F(HttpRequestTest, ChunkDoneCallbackMayDeleteTheClient) {
    // Nothing of the client is touched after the callback (AddressSanitizer
    // watches); the emptied cell keeps the receiver from hearing anything.
    struct {
        const char *name;
        bool end_request;  // the terminating chunk waits behind the held one
    } cases[] = {
        {"a held chunk drains", false},
        {"the final chunk follows", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer::Options o;
        o.receive_buffer = 4096;
        ScriptedHttpServer slow(o);
        ASSERT_TRUE(slow.ok());
        RawHttpReceiver rx;
        EndOnDone e;
        // Made with new and not taken from the fixture, because the callback deletes it. client_
        // of the fixture plays no part in this test.
        e.client = new http_client;
        e.rx = &rx;
        rx.client = e.client;
        ASSERT_EQ(e.client->connect(false, kLoopback, slow.port(), 30, nullptr, nullptr, &rx), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return rx.connected_count > 0; }));
        ASSERT_TRUE(RunLoopUntil([&] { return slow.ConnectionCount() == 1; }));
        slow.PauseReading(true);

        std::string big = RandomBytes(1048576, 8);
        ASSERT_EQ(e.client->request_begin_ex(dovovi::POST, "h", "/stream"), 0);
        e.client->SetChunkedEncoding(end_client_on_done, &e);
        // The result 1 matters here: the chunk is held back, so the callback comes later from the
        // loop and not within this call, and e.client can still be used below.
        ASSERT_EQ(e.client->request_post_data_ex(big.data(), (int)big.size()), 1);
        if (c.end_request) {
            ASSERT_EQ(e.client->request_end(nullptr), 0);
            EXPECT_TRUE(Access::final_chunk_pending(*e.client));
        }
        slow.PauseReading(false);
        ASSERT_TRUE(RunLoopUntil([&] { return e.calls > 0; }, 60000)) << slow.TotalBytesReceived() << " bytes arrived";
        EXPECT_EQ(e.client, nullptr);
        // The connection goes with the client.
        EXPECT_TRUE(RunLoopUntil([&] { return slow.PeerClosed(0); }));
        // Gives the loop more time after the connection has closed, so that a late event or a
        // second callback would show in the checks below.
        tolvnet_test::RunLoopFor(50);
        EXPECT_EQ(e.calls, 1);
        // Deleting the client is not reported to the receiver as a close, so no reason may have
        // been recorded.
        EXPECT_TRUE(rx.reasons.empty());
    }
}

// ---------------------------------------------------------------------------
// Allocation failures over connecting, composing and sending

TEST_F(HttpRequestTest, AllocationFailuresOverEveryBodyKind) {
    // Each run connects, composes and sends one request with one allocation
    // failing.  A run that reports success must have put the whole request
    // on the wire: the server checks it.  (An Authorization line that
    // cannot be built is left out by design, so only a run with a failure
    // injected may lack it.)
    ASSERT_TRUE(server_.ok());
    const std::string blob = mixed_body(9000, 9);
    // compose builds and sends one request and returns 0 when the client reports success.
    // arrived_whole then judges what the server recorded. The two together catch a failed
    // allocation that the client passed over in silence.
    struct Kind {
        const char *name;
        bool gzip;
        std::function<int(http_client &)> compose;
        // injected: an allocation failed during the run.
        std::function<bool(const RecordedRequest &, bool injected)> arrived_whole;
    } kinds[] = {
        {"plain", false,
         [&](http_client &c) {
             int r = c.request_begin_ex(dovovi::POST, "h", "/p");
             if (r == 0)
                 r = c.post_data(blob.data(), blob.size());
             return r ? r : c.request_end("urn:x");
         },
         [&](const RecordedRequest &q, bool) { return q.body == blob && q.Header("SOAPAction") == "\"urn:x\""; }},
        {"gzip", true,
         [&](http_client &c) {
             if (!Access::gzip(c))
                 return -1;  // the compression set-up failed (gzip turned off)
             int r = c.request_begin_ex(dovovi::POST, "h", "/z");
             if (r == 0)
                 r = c.post_data(blob.data(), blob.size());
             return r ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q, bool) {
             std::string inflated;
             return GunzipMember(q.body, &inflated) && inflated == blob;
         }},
        {"chunked", false,
         [&](http_client &c) {
             int r = c.request_begin_ex(dovovi::PUT, "h", "/c");
             c.SetChunkedEncoding(nullptr, nullptr);
             // The steps go on only while the result is 0. The 9000 bytes stay well below the
             // 65536 at which output is held back, so the result 1 for a waiting chunk is not
             // expected here.
             if (r == 0)
                 r = c.request_post_data_ex(blob.data(), (int)blob.size());
             if (r == 0)
                 r = c.post_data("tail", 0);
             return r ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q, bool) { return !q.malformed && q.body == blob + "tail"; }},
        {"form", false,
         [&](http_client &c) {
             c.request_set_content_type("application/x-www-form-urlencoded");
             int r = c.request_begin_ex(dovovi::POST, "h", "/f");
             if (r == 0)
                 r = c.add_post_data_arg("name with space", "a&b=c");
             if (r == 0)
                 r = c.add_post_data_arg("second", "/x");
             return r ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q, bool) { return q.body == "name+with+space=a%26b%3dc&second=%2fx"; }},
        {"multipart with Digest and a cookie", false,
         [&](http_client &c) {
             c.username = DOVOVI_SLAB_STRDUP("u");
             c.password = DOVOVI_SLAB_STRDUP("p");
             c.SetCookie("s=1", false);
             c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", qop=auth");
             // These setters do not report a failure through a result that is looked at here, so
             // the stored fields are tested instead. Otherwise a run without the cookie or the
             // challenge would count as sent and then fail the check on the wire.
             if (!c.username || !c.password || !c.cookies || !Access::algorithm(c))
                 return -1;  // absorbed: not stored
             int r = c.request_begin_ex(dovovi::POST, "h", "/m");
             if (r == 0)
                 r = c.SetMultipartFormdataMode(nullptr);
             if (r == 0)
                 r = c.StartMultipartFormdataPart("file", "application/octet-stream", "f.bin");
             if (r == 0)
                 r = c.post_data(blob.data(), blob.size());
             return r ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q, bool injected) {
             std::string type = q.Header("Content-Type");
             // The boundary is random, so it is read from the Content-Type line, as a server would
             // do it, and used to build the expected body.
             std::string b = type.substr(type.find('=') + 1);
             std::string auth = q.Header("Authorization");
             return q.Header("Cookie") == "s=1" && (auth.find("Digest") == 0 || (injected && auth.empty())) &&
                    q.body == "\r\n--" + b +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; "
                                  "filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                  blob + "\r\n--" + b + "--\r\n";
         }},
    };
    // A failure that leaves the request whole (a temporary buffer of the
    // challenge parser, say) may be absorbed: what counts is that every
    // reported success is a whole request.
    tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
    options.expect_reported_failure = false;
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        tolvnet_test::ForEachAllocationFailure(
            [&](const tolvnet_test::AllocRun &run) {
                bool ok = false;
                // The server is shared by all runs, so the count before the run is also the index
                // of the request this run will add.
                size_t before = server_.RequestCount();
                {
                    // The inner block ends the client and the receiver before the run reports its
                    // result, so what they hold is released within the same run.
                    http_client c;
                    RawHttpReceiver r(&c);
                    int started = kind.gzip
                                      ? c.connector(false, "127.0.0.1", server_.port(), 30, nullptr, nullptr, &r, true)
                                      : c.connect(false, kLoopback, server_.port(), 30, nullptr, nullptr, &r);
                    if (started == 0) {
                        // A failed allocation may end the attempt instead of completing it.
                        // Waiting for either outcome keeps such a run from sitting until the
                        // timeout.
                        EXPECT_TRUE(RunLoopUntil([&] { return r.connected_count > 0 || !r.reasons.empty(); }));
                        if (r.connected_count == 1)
                            ok = kind.compose(c) == 0;
                    }
                    if (ok) {
                        // Reported as sent: it arrives whole.
                        EXPECT_TRUE(RunLoopUntil([&] { return server_.RequestCount() > before; }, 10000))
                            << "allocation " << run.fail_at;
                        // The first half guards the second: if nothing arrived, GetRequest(before)
                        // would ask for a request that does not exist.
                        ok = server_.RequestCount() > before &&
                             kind.arrived_whole(server_.GetRequest(before), run.failure_injected());
                        if (!ok)
                            ADD_FAILURE() << "reported as sent, but the request arrived wrong (allocation "
                                          << run.fail_at << (run.failure_injected() ? " failed)" : ", clean run)");
                    }
                }
                return ok;
            },
            options);
    }
}

// A body larger than the socket's shared output block (16 KiB) needs the
// socket's own output buffer, which may not be there: every run either sends
// the whole request or fails with a named code and closes the connection,
// never reports success with bytes missing.
TEST_F(HttpRequestTest, AllocationFailuresWithABodyLargerThanTheOutputBlock) {
    ASSERT_TRUE(server_.ok());
    // 40000 bytes lie between the two limits: more than the shared output block of 16384, less
    // than the 65536 at which the client starts to hold back. The socket's own buffer is needed,
    // but not the resume path.
    const std::string blob = mixed_body(40000, 11);
    // Above the 64 KiB the client queues before it holds output back: the
    // rest goes out from the output-resume callback.
    const std::string large = mixed_body(300000, 12);
    // Like the table of the test before, but without the injected flag: a request that reaches the
    // server has to be right whether or not an allocation failed.
    struct Kind {
        const char *name;
        std::function<int(http_client &)> compose;
        std::function<bool(const RecordedRequest &)> arrived_whole;
    } kinds[] = {
        {"plain",
         [&](http_client &c) {
             int r = c.request_begin_ex(dovovi::POST, "h", "/big");
             if (r == 0)
                 r = c.post_data(blob.data(), blob.size());
             return r ? r : c.request_end("urn:x");
         },
         [&](const RecordedRequest &q) { return q.target == "/big" && q.body == blob; }},
        {"chunked",
         [&](http_client &c) {
             int r = c.request_begin_ex(dovovi::PUT, "h", "/chunks");
             c.SetChunkedEncoding(nullptr, nullptr);
             if (r == 0)
                 r = c.request_post_data_ex(blob.data(), (int)blob.size());
             // Tests for a negative result and not for any other than 0, since 1 means a chunk
             // held back and the request must still be ended.
             return r < 0 ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q) { return q.target == "/chunks" && !q.malformed && q.body == blob; }},
        {"held back and resumed",
         [&](http_client &c) {
             int r = c.request_begin_ex(dovovi::POST, "h", "/large");
             if (r == 0)
                 r = c.post_data(large.data(), large.size());
             return r ? r : c.request_end(nullptr);
         },
         [&](const RecordedRequest &q) { return q.target == "/large" && q.body == large; }},
    };
    tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
    options.expect_reported_failure = false;
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Counts the runs in which a write failed, separately for each kind. If it stayed 0, no
        // failure would have hit the output buffer and the checks for that path would have proved
        // nothing.
        int write_failures = 0;
        tolvnet_test::ForEachAllocationFailure(
            [&](const tolvnet_test::AllocRun &run) {
                // The value for a run that does not get as far as composing. It is one of the
                // named codes, so the check on the error text below holds for such a run too.
                int result = dovovi::HTTP_REQ_ERR_FAILED;
                size_t before = server_.RequestCount();
                {
                    http_client c;
                    RawHttpReceiver r(&c);
                    if (c.connect(false, kLoopback, server_.port(), 30, nullptr, nullptr, &r) == 0) {
                        EXPECT_TRUE(RunLoopUntil([&] { return r.connected_count > 0 || !r.reasons.empty(); }));
                        if (r.connected_count == 1)
                            result = kind.compose(c);
                    }
                    if (result == 0) {
                        // Under way: it arrives whole, or (output held back
                        // and resumed later) the connection ends with the
                        // reason of a write that failed.
                        EXPECT_TRUE(
                            RunLoopUntil([&] { return server_.RequestCount() > before || !r.reasons.empty(); }, 10000))
                            << "allocation " << run.fail_at;
                        // compose reported success, but no request came. That is allowed solely
                        // when the client closed with the one reason for a failed write; a silent
                        // loss or a second reason fails the test.
                        if (server_.RequestCount() == before) {
                            EXPECT_EQ(r.reasons, std::vector<int>{dovovi::HTTP_CLOSE_WRITE_FAILED})
                                << "allocation " << run.fail_at;
                            write_failures++;
                            // Turns the run into a failed one, so that the value returned at the
                            // end does not claim a request that did not arrive.
                            result = dovovi::HTTP_REQ_ERR_WRITE;
                        }
                    } else {
                        // Every failure has to carry a code with a text of its own, not a bare
                        // number the caller cannot interpret.
                        EXPECT_STRNE(dovovi::http_request_strerror(result), "unknown") << result;
                        if (result == dovovi::HTTP_REQ_ERR_WRITE) {
                            write_failures++;
                            // The connection goes at once, with the reason.
                            EXPECT_TRUE(RunLoopUntil([&] { return !r.reasons.empty(); }));
                            EXPECT_EQ(r.reasons, std::vector<int>{dovovi::HTTP_CLOSE_WRITE_FAILED});
                        }
                    }
                }
                // Whatever the outcome, no request the server took is wrong.
                for (size_t i = before; i < server_.RequestCount(); i++)
                    EXPECT_TRUE(kind.arrived_whole(server_.GetRequest(i))) << "allocation " << run.fail_at;
                // A run counts as a success when both sides agree: the client reported 0 and the
                // server has one more request than before.
                return result == 0 && server_.RequestCount() > before;
            },
            options);
        // The runs did reach the socket's output buffer.
        EXPECT_GT(write_failures, 0);
    }
}
