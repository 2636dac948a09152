// The HTTP response receiver over real loopback connections: status lines,
// headers, plain, chunked and gzip bodies, the end of a response (401 retry,
// 5xx, close), failures, and the rule that the result never depends on how
// the response is cut into reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gzip_member.h"
#include "dezivoclient_control.h"
#include "dovovi_slab.h"
#include "http_receiver.h"
#include "http_receiver_internal.h"
#include "loop_wait.h"
#include "receiver_harness.h"
#include "test_files.h"
#include "zelcsock.h"
#include "zelslab_control.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

using dovovi::http_receiver;
using dovovi::http_receiver_inspect;
using tolvnet_test::ReceiverLink;
using tolvnet_test::RecordingStream;
using tolvnet_test::RunCut;

namespace {

std::string GzipResponse(const std::string &body, const std::string &extra = "") {
    std::string z = tolvnet_test::GzipMember(body);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + extra + "Content-Length: " + std::to_string(z.size()) +
           "\r\n\r\n" + z;
}

// One exchange on a fresh receiver: the response fed as one read (or in the
// given pieces), the receiver and its recording kept for checks.
struct Exchange {
    http_receiver r;
    RecordingStream out{&r};
    ReceiverLink link{&r};

    Exchange() { r.output = &out; }
    bool Run(const std::string &response, dovovi::ehttpmethod m = dovovi::GET) {
        return link.Open(m) && link.Feed(response);
    }
    // Sends one more request on the open connection (before or after the
    // response to the last one) and reads it on the server's side.
    bool SendAnother(const char *uri) {
        return link.client.request_begin_ex(dovovi::GET, "test.invalid", uri) == 0 &&
               link.client.request_end(nullptr) == 0 && !link.ReadRequest().empty();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Dates and Retry-After

TEST(HttpDate, FieldsToTime) {
    EXPECT_EQ(dovovi::http_date_to_time(6, "Nov", 1994, 8, 49, 37), 784111777);
    EXPECT_EQ(dovovi::http_date_to_time(6, "Nov", 94, 8, 49, 37), 784111777);
    EXPECT_EQ(dovovi::http_date_to_time(1, "Jan", 70, 0, 0, 0), 0);  // the epoch itself reads as "none"
    EXPECT_EQ(dovovi::http_date_to_time(1, "Jan", 30, 0, 0, 0), 1893456000);
    EXPECT_EQ(dovovi::http_date_to_time(6, "nov", 1994, 8, 49, 37), 0);
    EXPECT_EQ(dovovi::http_date_to_time(6, "November", 1994, 8, 49, 37), 0);
    EXPECT_EQ(dovovi::http_date_to_time(0, "Nov", 1994, 8, 49, 37), 0);
    EXPECT_EQ(dovovi::http_date_to_time(32, "Nov", 1994, 8, 49, 37), 0);
    EXPECT_EQ(dovovi::http_date_to_time(6, "Nov", 1994, 24, 0, 0), 0);
    EXPECT_EQ(dovovi::http_date_to_time(6, "Nov", 1994, 8, 60, 0), 0);
    EXPECT_EQ(dovovi::http_date_to_time(6, "Nov", 1994, 8, 0, 60), 0);
    EXPECT_EQ(dovovi::http_date_to_time(6, nullptr, 1994, 8, 0, 0), 0);
}

TEST(HttpDate, ShortWeekday) {
    for (const char *d : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})
        EXPECT_TRUE(dovovi::is_short_weekday(d)) << d;
    for (const char *d : {"mon", "Sun,", "Sunday", "", "Su"})
        EXPECT_FALSE(dovovi::is_short_weekday(d)) << d;
    EXPECT_FALSE(dovovi::is_short_weekday(nullptr));
}

TEST(HttpDate, RetryAfterValues) {
    const time_t now = 784111777 - 3600;  // one hour before Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char *value;
        uint64_t seconds;
    } cases[] = {
        {"120", 120},
        {"120 seconds", 120},
        {"  7", 7},
        {"-5", 0},  // no sign in delay-seconds
        {"Sun, 06 Nov 1994 08:49:37 GMT", 3600},
        {"Sun, 06 Nov 1994 08:49:37", 3600},      // GMT may be missing
        {"Fri, 06 Nov 1994 08:49:37 GMT", 3600},  // the weekday need not match the date
        {"Sunday, 06-Nov-94 08:49:37 GMT", 3600},
        {"Sun Nov  6 08:49:37 1994", 3600},
        {"Fri 06 Nov 1994 08:49:37 GMT", 0},         // first form without the comma
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},        // lower-case month
        {"Sun, 06 Nov 1994 07:49:37 GMT", 0},        // now: not in the future
        {"Sun, 06 Nov 1994 06:49:37 GMT", 0},        // in the past
        {"Sun, 06-Nov-94 08:49:37 GMT", 0},          // second form needs the long day name
        {"Sunday, 06 Nov 1994 08:49:37 GMT", 0},     // first form needs the short one
        {"Sun, 31 Nov 1994 08:49:37 GMT", 2163600},  // only the ranges are checked
        {"soon", 0},
        {"", 0},
        // Numbers past 32 bits are not read, never wrapped around into range.
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"4294967416", 0},  // 2^32 + 120
        {"18446744073709551736", 0},
        {"Sun, 4294967302 Nov 1994 08:49:37 GMT", 0},  // day 2^32 + 6
        {"Sun, 06 Nov 4294969290 08:49:37 GMT", 0},    // year 2^32 + 1994
        {"Sun, 06 Nov 1994 4294967304:49:37 GMT", 0},  // hour 2^32 + 8
        {"Sunday, 4294967302-Nov-94 08:49:37 GMT", 0},
        {"Sun Nov 4294967302 08:49:37 1994", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dovovi::http_retry_after_seconds(c.value, now), c.seconds) << c.value;

    // Two-digit years in the second form: 94 is 1994, 30 is 2030.
    EXPECT_EQ(dovovi::http_retry_after_seconds("Sunday, 06-Nov-94 08:49:37 GMT", 784111777 + 1), 0u);
    EXPECT_EQ(dovovi::http_retry_after_seconds("Wednesday, 01-Jan-30 00:00:00 GMT", 1893456000 - 10), 10u);
    // Longer than 79 characters.
    std::string long_value = "Sun, 06 Nov 1994 08:49:37 GMT" + std::string(60, ' ');
    EXPECT_EQ(dovovi::http_retry_after_seconds(long_value.c_str(), now), 0u);
}

TEST(HttpDate, RetryAfterFromClock) {
    time_t ahead = time(nullptr) + 3600;
    struct tm tm;
    gmtime_r(&ahead, &tm);
    char value[64];
    strftime(value, sizeof value, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    uint64_t s = dovovi::http_retry_after_seconds(value, time(nullptr));
    EXPECT_LE(s, 3600u);
    EXPECT_GE(s, 3600u - 60);
}

// ---------------------------------------------------------------------------
// Responses as one read

struct ResponseCase {
    const char *name;
    std::string response;
    bool binary_default;
    dovovi::ehttpmethod method;
    std::string log;  // the recording before the server closes
};

class ReceiverResponses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ReceiverResponses, Delivered) {
    const ResponseCase &c = GetParam();
    Exchange x;
    x.r.binary_default = c.binary_default;
    ASSERT_TRUE(x.Run(c.response, c.method));
    EXPECT_EQ(x.out.Log(), c.log);
}

static std::string Repeat(char c, size_t n) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverResponses,
    ::testing::Values(
        ResponseCase{"LineEnds", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nx\r\ny\nz", false, dovovi::GET,
                     "S0|L:x|L:y|L:z|E200+"},
        ResponseCase{"LoneCrIsData", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\na\rb\n\r", false, dovovi::GET,
                     "S0|L:a\rb|L:|E200+"},
        ResponseCase{"BinaryDefault", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nx\r\ny\nz", true, dovovi::GET,
                     "S0|B:x\r\ny\nz|E200+"},
        ResponseCase{"LengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, dovovi::GET, "S0|E200+"},
        ResponseCase{"NoContent", "HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n", false, dovovi::GET,
                     "S0|E204+"},
        ResponseCase{"NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, dovovi::GET, "E304+"},
        ResponseCase{"Head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, dovovi::HEAD, "S0|E200+"},
        ResponseCase{"Interim", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                     false, dovovi::GET, "S0|L:ok|E200+"},
        ResponseCase{"LongLine", "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n" + Repeat('a', 1500), false,
                     dovovi::GET, "S0|B:" + Repeat('a', 1023) + "|L:" + Repeat('a', 477) + "|E200+"},
        ResponseCase{"LongLineCrAtEdge",
                     "HTTP/1.1 200 OK\r\nContent-Length: 1026\r\n\r\n" + Repeat('a', 1022) + "\r\nbb", false,
                     dovovi::GET, "S0|B:" + Repeat('a', 1022) + "|L:|L:bb|E200+"},
        ResponseCase{"Chunked",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n",
                     false, dovovi::GET, "S0|L:Wikipedia|E200+"},
        ResponseCase{"ChunkedLines",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\na\r\r\n2\r\n\nb\r\n0\r\nX-T: 1\r\n\r\n",
                     false, dovovi::GET, "S0|L:a|L:b|E200+"},
        ResponseCase{"ChunkedEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
                     dovovi::GET, "S0|E200+"},
        ResponseCase{"ErrorStatus", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, dovovi::GET,
                     "S1|L:gone|E404+"},
        ResponseCase{"Redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\nmove", false,
                     dovovi::GET, "E302+"},
        ResponseCase{"Partial", "HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nok\r\n", false, dovovi::GET, ""},
        ResponseCase{"GzipText", GzipResponse("x\r\ny\nz"), false, dovovi::GET, "S0|L:x|L:y|L:z|E200+"},
        ResponseCase{"GzipBinary", GzipResponse("x\r\ny\nz", "Content-Type: application/octet-stream\r\n"), false,
                     dovovi::GET, "S0|B:x\r\ny\nz|E200+"},
        ResponseCase{"GzipEmptyHead", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", false,
                     dovovi::HEAD, "S0|E200+"}),
    [](const ::testing::TestParamInfo<ResponseCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bodies read until the close, content cut short, connection handling

TEST(Receiver, OpenEndedBodyEndsWithTheClose) {
    for (bool announced : {false, true}) {
        Exchange x;
        std::string head = announced ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
        ASSERT_TRUE(x.Run(head + "ab\nc"));
        ASSERT_TRUE(x.link.Feed("d\ne"));
        EXPECT_EQ(x.out.Log(), "S0|L:ab|L:cd");
        ASSERT_TRUE(x.link.ClosePeer());
        // The last partial line comes with the end; the body is complete
        // only when the server announced the close.
        EXPECT_EQ(x.out.Log(), std::string("S0|L:ab|L:cd|L:e|E200") + (announced ? "+" : "-"));
    }
}

TEST(Receiver, Http10ClosesAfterTheResponse) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(x.out.Log(), "S0|L:ok|E200+");
    ASSERT_EQ(x.out.ends.size(), 1u);
    EXPECT_TRUE(x.out.ends[0].connection_close);
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_TRUE(x.link.WaitDisconnected());
    EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_AFTER_RESPONSE);
}

// A connection the receiver closes at the end of a response is reported
// with its own reason, never as the owner's disconnect(), which the owner
// did not call; the owner's own disconnect() still gives 0.
TEST(Receiver, ClosesAtTheEndOfAResponseHaveTheirOwnReason) {
    struct Case {
        const char *name;
        std::string response;
        dovovi::ehttpmethod method;
    } cases[] = {
        {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", dovovi::GET},
        {"Http10", "HTTP/1.0 204 No Content\r\n\r\n", dovovi::GET},
        {"Head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", dovovi::HEAD},
        {"UnansweredChallenge",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
         "Content-Length: 0\r\n\r\n",
         dovovi::GET},
        {"InterimThenClose",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n",
         dovovi::GET},
    };
    for (const Case &c : cases) {
        Exchange x;
        ASSERT_TRUE(x.Run(c.response, c.method)) << c.name;
        EXPECT_TRUE(x.link.WaitDisconnected()) << c.name;
        EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_AFTER_RESPONSE) << c.name;
        EXPECT_EQ(x.link.client.pop_connection_error(), dovovi::HTTP_CONN_ERR_NONE) << c.name;
    }
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(x.link.client.disconnect(), 0);
    EXPECT_TRUE(x.link.WaitDisconnected());
    EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_DISCONNECT);
    // A connection that ended that way is not used again: a new request
    // needs a new connection.
    EXPECT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/"), dovovi::HTTP_REQ_ERR_FAILED);
}

TEST(Receiver, HeadAnswerClosesTheConnection) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", dovovi::HEAD));
    EXPECT_TRUE(x.link.WaitClientClosed());
}

TEST(Receiver, KeepAliveServesTheNextResponse) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nLocation: /a\r\n\r\na"));
    ASSERT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/2"), 0);
    ASSERT_EQ(x.link.client.request_end(nullptr), 0);
    EXPECT_NE(x.link.ReadRequest().find("GET /2 HTTP/1.1"), std::string::npos);
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nb"));
    EXPECT_EQ(x.out.Log(), "S0|L:a|E200+|S0|L:b|E201+");
    ASSERT_EQ(x.out.ends.size(), 2u);
    EXPECT_EQ(x.out.ends[0].location, "/a");
    EXPECT_EQ(x.out.ends[1].location, "");
    EXPECT_FALSE(x.link.client.IsDisconnected());
    // Between responses the kept connection holds no header text.
    EXPECT_EQ(http_receiver_inspect::held_header(x.r), nullptr);
}

// With a second request sent before the first response came (pipelined by
// the caller), input that waits after a body's end is the next response: it
// is read at once, not left until more bytes arrive.
TEST(Receiver, TwoResponsesInOneRead) {
    for (const char *first : {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
                              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(first);
        Exchange x;
        ASSERT_TRUE(x.link.Open());
        ASSERT_TRUE(x.SendAnother("/2"));
        ASSERT_TRUE(x.link.Feed(std::string(first) + "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nb"));
        EXPECT_EQ(x.out.Log(), "S0|L:a|E200+|S0|L:b|E201+");
        EXPECT_FALSE(x.link.client.IsDisconnected());
        EXPECT_EQ(Access::responses_due(x.link.client), 0u);
    }
}

TEST(Receiver, ContentCutShort) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + Repeat('z', 99) + "\npart"));
    ASSERT_TRUE(x.link.ClosePeer());
    // The partial last line is delivered before the end.
    EXPECT_EQ(x.out.Log(), "S0|L:" + Repeat('z', 99) + "|L:part|E200-");
}

// A chunked body is whole only when its last chunk came: a close anywhere
// before it, between chunks included, delivers what arrived and reports the
// content incomplete.
TEST(Receiver, ChunkedBodyCutShort) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    const struct {
        const char *name;
        std::string response;
        std::string log;
    } cases[] = {
        {"inside a chunk", chunked + "\r\n4\r\nWi", "S0|L:Wi|E200-"},
        {"before the empty line after a chunk", chunked + "\r\n4\r\nWiki", "S0|L:Wiki|E200-"},
        {"between chunks", chunked + "\r\n4\r\nWiki\r\n", "S0|L:Wiki|E200-"},
        {"between chunks, lines complete", chunked + "\r\n3\r\nab\n\r\n", "S0|L:ab|E200-"},
        {"before the first chunk", chunked + "Connection: close\r\n\r\n", "E200-"},
        {"inside the headers", chunked + "Connection: close\r\n", "E200-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(c.response));
        ASSERT_TRUE(x.link.ClosePeer());
        EXPECT_EQ(x.out.Log(), c.log);
    }
    // The same bytes with the last chunk are complete.
    Exchange x;
    ASSERT_TRUE(x.Run(chunked + "\r\n4\r\nWiki\r\n0\r\n\r\n"));
    EXPECT_EQ(x.out.Log(), "S0|L:Wiki|E200+");
}

// A redirection without a length ends with the close, so that its owner
// learns the Location.
TEST(Receiver, RedirectionWithoutLengthEndsWithTheClose) {
    for (bool announced : {false, true}) {
        Exchange x;
        ASSERT_TRUE(x.Run(std::string("HTTP/1.1 302 Found\r\nLocation: /next\r\n") +
                          (announced ? "Connection: close\r\n" : "") + "\r\nmoved\n"));
        EXPECT_EQ(x.out.Log(), "");
        ASSERT_TRUE(x.link.ClosePeer());
        EXPECT_EQ(x.out.Log(), std::string("E302") + (announced ? "+" : "-"));
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_EQ(x.out.ends[0].location, "/next");
    }
}

// With deliver_every_status the page of a redirection is content too
// (the default reads and drops it).
TEST(Receiver, EveryStatusDeliversRedirectionPages) {
    for (bool every : {false, true}) {
        Exchange x;
        x.r.deliver_every_status = every;
        ASSERT_TRUE(x.Run("HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nContent-Length: 6\r\n\r\nmoved\n"));
        EXPECT_EQ(x.out.Log(), every ? "S0|L:moved|E301+" : "E301+");
    }
}

TEST(Receiver, ContentLengthLimits) {
    {
        Exchange x;
        ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc"));
        EXPECT_EQ(x.r.failure_code, 8u);
        EXPECT_TRUE(x.link.WaitDisconnected());  // closed at once
        EXPECT_EQ(x.out.Log(), "E200-");
    }
    for (const char *length : {"4294967295", "4294967296", "5368709120", "9223372036854775807"}) {
        // Past 32 bits the length is taken whole (a 32-bit count would
        // wrap 4294967296 around to 0 and end the body at once).
        SCOPED_TRACE(length);
        Exchange x;
        ASSERT_TRUE(x.Run(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabc"));
        EXPECT_EQ(x.r.failure_code, 0u);
        EXPECT_EQ(x.r.content_length, strtoull(length, nullptr, 10));
        EXPECT_EQ(x.r.remaining, strtoull(length, nullptr, 10) - 3);
        ASSERT_TRUE(x.link.ClosePeer());
        EXPECT_EQ(x.out.Log(), "S0|L:abc|E200-");
    }
    {
        Exchange x;
        ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 4294967294\r\n\r\nabc"));
        EXPECT_EQ(x.r.failure_code, 0u);
        EXPECT_EQ(x.r.content_length, 4294967294u);
        EXPECT_EQ(x.r.remaining, 4294967294u - 3);
    }
}

TEST(Receiver, PartialContentNeverStarts) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nok\r\n"));
    EXPECT_EQ(x.r.parse_state, (uint32_t)http_receiver::RS_StatusLine);
    ASSERT_TRUE(x.link.ClosePeer());
    EXPECT_EQ(x.out.Log(), "E206-");
}

TEST(Receiver, StatusCodesReachTheStatistics) {
    dezivo_records_clear();
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(dezivo_record_count(), 2u);
    dezivo_record a, b;
    ASSERT_EQ(dezivo_record_get(0, &a), 0);
    ASSERT_EQ(dezivo_record_get(1, &b), 0);
    EXPECT_EQ(a.status, 100);
    EXPECT_EQ(b.status, 200);
    EXPECT_STREQ(b.host, "test.invalid");
}

TEST(Receiver, ServerErrorCallbackBeforeEnd) {
    static std::vector<std::string> *order;
    std::vector<std::string> seen;
    order = &seen;
    Exchange x;
    x.r.on_server_error = [](unsigned int status, void *context) {
        order->push_back("5xx:" + std::to_string(status) + ":" + static_cast<const char *>(context));
        return 0;
    };
    x.r.server_error_context = const_cast<char *>("ctx");
    x.out.on_end = [&] { seen.push_back("end"); };
    ASSERT_TRUE(x.Run("HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 2\r\n\r\nno"));
    EXPECT_EQ(seen, (std::vector<std::string>{"5xx:503:ctx", "end"}));
    EXPECT_EQ(x.out.Log(), "S1|L:no|E503+");
    EXPECT_EQ(x.r.GetRetryAfterSeconds(), 120u);
}

TEST(Receiver, TlsCloseReasons) {
    http_receiver r;
    for (int reason : {100, 101, 102, 103}) {
        r.disconnected(reason);
        EXPECT_TRUE(r.IsSSLConnectError()) << reason;
    }
    for (int reason : {0, 2, 10, 99, 104}) {
        r.disconnected(reason);
        EXPECT_FALSE(r.IsSSLConnectError()) << reason;
    }
    r.disconnected(101);
    r.connected();
    EXPECT_FALSE(r.IsSSLConnectError());
}

// ---------------------------------------------------------------------------
// Header values

TEST(ReceiverHeaders, Table) {
    Exchange x;
    x.r.SetWantedHeaderName("X-Trace");
    x.r.retry_after = 77;
    ASSERT_TRUE(x.link.Open());
    x.out.on_end = [&] {
        EXPECT_STREQ(x.r.GetLocationHeader(), "http://h/next ");
        stringlist *l = x.r.GetLinkHeaderList();
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l->str, "<a>; rel=1");
        ASSERT_NE(l->next, nullptr);
        EXPECT_STREQ(l->next->str, "<b>");
        EXPECT_EQ(l->next->next, nullptr);
        EXPECT_STREQ(x.r.wanted_header_value, "second");
    };
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 200 OK\r\n"
                            "x-trace: first\r\n"
                            "Location:\t http://h/next \r\n"
                            "Link: <a>; rel=1\r\n"
                            "Set-Cookie: sid=abc; Path=/; HttpOnly\r\n"
                            "Set-Cookie2: v=2\r\n"
                            "LINK: <b>\r\n"
                            "Connection: keep-alive, close\r\n"
                            "Content-Encoding: identity\r\n"
                            "Content-Type: text/html; charset=UTF-8\r\n"
                            "X-TRACE: second\r\n"
                            "Content-Length: 3\r\n"
                            "Content-Length :5\r\n"
                            "\r\nabc"));
    // Text content of three bytes, complete: neither the blank before the
    // colon nor a coding other than gzip was taken.
    EXPECT_EQ(x.out.Log(), "S0|L:abc|E200+");
    ASSERT_EQ(x.out.ends.size(), 1u);
    EXPECT_FALSE(x.out.ends[0].connection_close);  // only the first token counts
    EXPECT_FALSE(x.link.client.IsDisconnected());
    EXPECT_TRUE(x.r.charset_utf8);
    EXPECT_STREQ(x.r.GetContentType(), "text/html; charset=UTF-8");
    EXPECT_EQ(x.r.GetRetryAfterSeconds(), 77u);  // kept: no Retry-After in this response
    // The wanted value stays until taken or until the next status line.
    char *value = nullptr;
    ASSERT_EQ(x.r.GetWantedHeaderValue(&value), 0);
    EXPECT_STREQ(value, "second");
    slab_cbcontext_free(value, __FILE__, __LINE__);
    EXPECT_EQ(x.r.GetWantedHeaderValue(&value), -1);
    stringlist *cookies = x.link.client.GetCookie();
    ASSERT_NE(cookies, nullptr);
    EXPECT_STREQ(cookies->str, "sid=abc");
    ASSERT_NE(cookies->next, nullptr);
    EXPECT_STREQ(cookies->next->str, "v=2");
    stringlist_free(&cookies);
}

TEST(ReceiverHeaders, ContentTypes) {
    struct Case {
        const char *type;
        bool utf8_before;
        bool binary;
        bool utf8;
    } cases[] = {
        {"application/soap+xml; charset=utf-8", true, true, true},
        {"application/soap+xml; charset=utf-8", false, true, false},
        {"IMAGE/png", false, true, false},
        {"text/xml; Charset=UTF-8", true, false, false},
        {"text/html; charset=UTF-8", false, false, true},
        {"text/plain; charset=\"utf-8\"", false, false, true},
        {"text/plain", true, false, false},
        {"appLICATION/", false, true, false},
        {"text/x-application/y", true, true, true},  // anywhere in the value
        {"multipart/mixed; boundary=Video/", false, true, false},
        {"text/xml; CHARSET=utf-8", true, false, false},  // "charset=" in lower case only
        {"text/xml; charset=\"UtF-8\"", false, false, true},
        {"text/xml; charset=utf8", true, false, false},
        {"text/xml; charset=x-utf-8-y", false, false, true},
        {"application", true, false, false},
    };
    for (const Case &c : cases) {
        Exchange x;
        x.r.charset_utf8 = c.utf8_before;
        ASSERT_TRUE(x.Run(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(x.r.charset_utf8, c.utf8) << c.type;
        EXPECT_STREQ(x.r.GetContentType(), c.type);
    }
    for (const Case &c : cases) {
        Exchange x;
        ASSERT_TRUE(
            x.Run(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\nContent-Length: 2\r\n\r\na\n"));
        EXPECT_EQ(x.out.Log(), c.binary ? "S0|B:a\n|E200+" : "S0|L:a|E200+") << c.type;
    }
}

TEST(ReceiverHeaders, ConnectionCloseToken) {
    for (const char *value : {"Close", "close, keep-alive", "CLOSE"}) {
        Exchange x;
        ASSERT_TRUE(x.Run(std::string("HTTP/1.1 200 OK\r\nConnection: ") + value + "\r\nContent-Length: 0\r\n\r\n"));
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_TRUE(x.out.ends[0].connection_close) << value;
        EXPECT_TRUE(x.link.WaitClientClosed());
    }
}

// Only a first token of "close" (any case) closes; the token ends at a blank,
// ',' or ';' outside quotes.
TEST(ReceiverHeaders, ConnectionCloseOnlyAsTheFirstToken) {
    struct Case {
        const char *value;
        bool close;
    } cases[] = {
        {" ,;close", true},   {"\tclose;x", true},    {"cLoSe , x", true},
        {"close,", true},     {"closed", false},      {"clos", false},
        {"\"close\"", false}, {"close\"x, y", false}, {"keep-alive, close", false},
        {"", false},          {", ;", false},         {"close'", false},
    };
    for (const Case &c : cases) {
        Exchange x;
        ASSERT_TRUE(x.Run(std::string("HTTP/1.1 200 OK\r\nConnection: ") + c.value + "\r\nContent-Length: 0\r\n\r\n"));
        ASSERT_EQ(x.out.ends.size(), 1u) << c.value;
        EXPECT_EQ(x.out.ends[0].connection_close, c.close) << '"' << c.value << '"';
    }
}

// Names match whole and without regard to case; a name one letter longer or
// shorter is another header.
TEST(ReceiverHeaders, NamesMatchWholeInAnyCase) {
    struct Case {
        const char *header;
        const char *log;
    } cases[] = {
        {"content-LENGTH: 2", "S0|L:ok|E200+"},  {"CONTENT-length: 2", "S0|L:ok|E200+"},
        {"Content-Lengths: 2", "S0|L:ok|E200-"},  // not a length: the body runs to the close
        {"Content-Lengt: 2", "S0|L:ok|E200-"},   {"Content_Length: 2", "S0|L:ok|E200-"},
    };
    for (const Case &c : cases) {
        Exchange x;
        ASSERT_TRUE(x.link.Open());
        ASSERT_TRUE(x.link.Feed(std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n\r\nok"));
        x.link.ClosePeer();
        EXPECT_EQ(x.out.Log(), c.log) << c.header;
    }
}

// A kept connection's answers each leave their own content type, whether it
// repeats the one before or not.
TEST(ReceiverHeaders, ContentTypeOfEachAnswer) {
    Exchange x;
    ASSERT_TRUE(x.link.Open());
    for (const char *uri : {"/2", "/3", "/4"})
        ASSERT_TRUE(x.SendAnother(uri));
    std::vector<std::string> seen;
    x.out.on_end = [&] { seen.push_back(x.r.GetContentType() ? x.r.GetContentType() : "(none)"); };
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Type: text/XML\r\nContent-Length: 0\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"text/xml", "text/xml", "text/XML", "text/xml; charset=utf-8"}));
}

// base64 is recorded, not decoded.  A Transfer-Encoding that does not end in
// chunked runs to the close and overrides the Content-Length beside it.
TEST(ReceiverHeaders, TransferEncodingBase64IsRecorded) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nTransfer-Encoding: Base64\r\nContent-Length: 4\r\n\r\nYWJj"));
    EXPECT_TRUE(x.r.base64_encoded);
    EXPECT_EQ(x.r.remaining, http_receiver::kOpenEnded);
    ASSERT_TRUE(x.link.ClosePeer());
    EXPECT_EQ(x.out.Log(), "S0|L:YWJj|E200+");
}

// ---------------------------------------------------------------------------
// Failures

struct FailureCase {
    const char *name;
    std::string response;
    uint32_t failure_code;
    std::string log_after_close;
};

class ReceiverFailures : public ::testing::TestWithParam<FailureCase> {};

// A failed response closes the connection at once: nothing more of it is
// read, so a server that goes on sending cannot keep the receiver busy.
TEST_P(ReceiverFailures, ClosesAtOnce) {
    const FailureCase &c = GetParam();
    Exchange x;
    ASSERT_TRUE(x.Run(c.response + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(x.r.failure_code, c.failure_code);
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_TRUE(x.link.WaitDisconnected());
    EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_AFTER_RESPONSE);
    EXPECT_EQ(x.out.Log(), c.log_after_close);
    // The next connection starts clean.
    x.r.connected();
    EXPECT_EQ(x.r.failure_code, 0u);
    EXPECT_EQ(x.r.status_code, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverFailures,
    ::testing::Values(
        FailureCase{"StatusBelow100", "HTTP/1.1 42 Odd\r\n\r\n", 2, ""},
        FailureCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nbroken header\r\n\r\n", 6, "E200-"},
        FailureCase{"HeaderWithoutColonAfterLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nbroken\r\n\r\n", 6,
                    "E200-"},
        FailureCase{"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n", 7, "E200-"},
        FailureCase{"FirstChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 4, "E200-"},
        FailureCase{"HugeChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", 4,
                    "E200-"},
        FailureCase{"NegativeChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", 4, "E200-"},
        FailureCase{"NextChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n;\r\n", 5,
                    "S0|E200-"},
        FailureCase{"ChunkEnd", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", 11, "S0|E200-"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Limits on lines and headers: the response fails with a code of its own and
// the client closes the connection at once (no waiting for the server).

namespace {

struct LimitCase {
    const char *name;
    std::vector<std::string> reads;  // what the server sends, one read each
    uint32_t failure_code;           // RF_*; 0: no failure
    std::string log;                 // the recording once the connection has ended
    uint32_t line_limit = 0, header_bytes_limit = 0, header_lines_limit = 0;
};

std::string Lines(size_t count, const std::string &line) {
    std::string s;
    s.reserve(count * line.size());
    for (size_t i = 0; i < count; i++)
        s += line;
    return s;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A header line of exactly n bytes with its CR LF.
std::string HeaderOf(size_t n) { return "X-Pad: " + std::string(n - 9, 'p') + "\r\n"; }

}  // namespace

TEST(ReceiverLimits, FailAndClose) {
    const std::string big(70000, 'a');  // above the default line limit of 64 KiB
    const LimitCase cases[] = {
        {"status line without end", {big}, http_receiver::RF_LineTooLong, ""},
        {"status line in reads",
         {"HTTP/1.1 200 ", big.substr(0, 40000), big.substr(0, 40000)},
         http_receiver::RF_LineTooLong,
         ""},
        {"header line without end", {kOk + "Set-Cookie: " + big}, http_receiver::RF_LineTooLong, "E200-"},
        {"header line with its end", {kOk + "Set-Cookie: " + big + "\r\n\r\n"}, http_receiver::RF_LineTooLong, "E200-"},
        {"interim header line", {"HTTP/1.1 100 Continue\r\nX: " + big}, http_receiver::RF_LineTooLong, ""},
        {"first chunk size", {kChunked + std::string(70000, '0')}, http_receiver::RF_LineTooLong, "E200-"},
        // After a failure the partial line is not delivered.
        {"next chunk size",
         {kChunked + "1\r\na\r\n" + std::string(70000, '0')},
         http_receiver::RF_LineTooLong,
         "S0|E200-"},
        {"chunk end", {kChunked + "1\r\na" + big}, http_receiver::RF_LineTooLong, "S0|E200-"},
        {"206 body line",
         {"HTTP/1.1 206 Partial\r\nContent-Length: 70000\r\n\r\n" + big},
         http_receiver::RF_LineTooLong,
         "E206-"},
        // The limit counts a line with its end, whatever the cut into reads.
        {"line at the limit", {kOk + HeaderOf(1024) + "Content-Length: 2\r\n\r\nok"}, 0, "S0|L:ok|E200+", 1024},
        {"line above the limit",
         {kOk + HeaderOf(1025) + "Content-Length: 2\r\n\r\nok"},
         http_receiver::RF_LineTooLong,
         "E200-",
         1024},
        {"limit reached before the end",
         {kOk + HeaderOf(1025).substr(0, 1024), "\r\n\r\n"},
         http_receiver::RF_LineTooLong,
         "E200-",
         1024},
        {"one byte short of the limit", {kOk + HeaderOf(1024).substr(0, 1023), "\n\r\n"}, 0, "S0|E200-", 1024},
        {"limit above the largest",
         {kOk + "X: " + std::string(524288, 'x')},
         http_receiver::RF_LineTooLong,
         "E200-",
         0xFFFFFFFF},
        // Header bytes: the status line and every header line with its end.
        {"header bytes", {kOk + Lines(300, HeaderOf(1000)) + "\r\n"}, http_receiver::RF_HeaderTooLarge, "E200-"},
        {"header bytes at the limit", {kOk + HeaderOf(1000 - kOk.size() - 2) + "\r\n"}, 0, "S0|E200-", 0, 1000},
        {"header bytes above the limit",
         {kOk + HeaderOf(1000 - kOk.size() - 1) + "\r\n"},
         http_receiver::RF_HeaderTooLarge,
         "E200-",
         0,
         1000},
        {"endless interim responses",
         {Lines(30000, "HTTP/1.1 100 Continue\r\n\r\n")},
         http_receiver::RF_HeaderTooLarge,
         ""},
        // Header lines: folded lines and interim headers count.
        {"1000 header lines", {kOk + Lines(1000, "A: b\r\n") + "\r\n"}, 0, "S0|E200-"},
        {"1001 header lines", {kOk + Lines(1001, "A: b\r\n") + "\r\n"}, http_receiver::RF_TooManyHeaders, "E200-"},
        {"folded lines count",
         {kOk + "A: b\r\n" + Lines(10, " c\r\n") + "\r\n"},
         http_receiver::RF_TooManyHeaders,
         "E200-",
         0,
         0,
         10},
        {"interim headers count",
         {"HTTP/1.1 100 Continue\r\n" + Lines(6, "A: b\r\n") + "\r\n" + kOk + Lines(5, "A: b\r\n") + "\r\n"},
         http_receiver::RF_TooManyHeaders,
         "E200-",
         0,
         0,
         10},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        x.r.line_limit = c.line_limit;
        x.r.header_bytes_limit = c.header_bytes_limit;
        x.r.header_lines_limit = c.header_lines_limit;
        ASSERT_TRUE(x.link.Open());
        for (const std::string &piece : c.reads)
            ASSERT_TRUE(x.link.Feed(piece));
        EXPECT_EQ(x.r.failure_code, c.failure_code);
        if (c.failure_code) {
            // The client closes without waiting for the server.
            EXPECT_TRUE(x.link.WaitClientClosed());
            EXPECT_TRUE(x.link.WaitDisconnected());
        } else {
            EXPECT_FALSE(x.link.client.IsDisconnected());
            ASSERT_TRUE(x.link.ClosePeer());
        }
        EXPECT_EQ(x.out.Log(), c.log);
        for (const tolvnet_test::EndRecord &e : x.out.ends)
            EXPECT_EQ(e.failure_code, c.failure_code);
    }
}

// The line limit holds whatever the cut: a line fed a byte at a time fails
// exactly when the bytes without a line end reach the limit.
TEST(ReceiverLimits, ByteByByte) {
    Exchange x;
    x.r.line_limit = 100;
    ASSERT_TRUE(x.link.Open());
    ASSERT_TRUE(x.link.Feed(kOk));
    for (int i = 0; i < 99; i++)
        ASSERT_TRUE(x.link.Feed("h"));
    EXPECT_EQ(x.r.failure_code, 0u);
    ASSERT_TRUE(x.link.Feed("h"));
    EXPECT_EQ(x.r.failure_code, (uint32_t)http_receiver::RF_LineTooLong);
    EXPECT_TRUE(x.link.WaitClientClosed());
}

// The counts start again with every response on a connection kept open.
TEST(ReceiverLimits, CountedPerResponse) {
    Exchange x;
    x.r.header_lines_limit = 3;
    const std::string response = kOk + "A: 1\r\nB: 2\r\nContent-Length: 1\r\n\r\nz";
    ASSERT_TRUE(x.Run(response));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/again"), 0);
        ASSERT_EQ(x.link.client.request_end(nullptr), 0);
        ASSERT_FALSE(x.link.ReadRequest().empty());
        ASSERT_TRUE(x.link.Feed(response));
    }
    EXPECT_EQ(x.out.Log(), "S0|L:z|E200+|S0|L:z|E200+|S0|L:z|E200+|S0|L:z|E200+");
}

// A line the socket has no memory for stays buffered; with nothing more to
// come, waiting for it would last until the input timeout: the response
// fails at once instead.
TEST(ReceiverLimits, NoMemoryForALine) {
    Exchange x;
    ASSERT_TRUE(x.link.Open());
    ASSERT_TRUE(x.link.Feed(kOk));
    slab_fail_nth(1);  // the socket's larger line buffer
    ASSERT_TRUE(x.link.Feed(HeaderOf(2000) + "\r\n"));
    EXPECT_TRUE(slab_injected_failure_happened());
    slab_fail_nth(0);
    EXPECT_EQ(x.r.failure_code, (uint32_t)http_receiver::RF_NoMemory);
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_TRUE(x.link.WaitDisconnected());
    EXPECT_EQ(x.out.Log(), "E200-");
}

// ---------------------------------------------------------------------------
// Numbers on the wire: Content-Length is digits only, chunk sizes are
// hexadecimal digits only.

TEST(ReceiverNumbers, ContentLengthValues) {
    struct Case {
        const char *value;
        uint32_t failure_code;  // 0: taken
        uint64_t length;
    } cases[] = {
        {"5", 0, 5},
        {"  5  ", 0, 5},
        {"\t5\t", 0, 5},
        {"005", 0, 5},
        {"0", 0, 0},
        {"4294967294", 0, 4294967294u},
        // Past 32 bits: the body is streamed, so any length up to 2^63 - 1 is read.
        {"4294967295", 0, 4294967295u},
        {"5368709120", 0, 5368709120ull},
        {"9223372036854775807", 0, 9223372036854775807ull},
        {"0x5", http_receiver::RF_ContentLengthNaN, 0},
        {"5abc", http_receiver::RF_ContentLengthNaN, 0},
        {"+5", http_receiver::RF_ContentLengthNaN, 0},
        {"-1", http_receiver::RF_ContentLengthNaN, 0},
        {"5 5", http_receiver::RF_ContentLengthNaN, 0},
        {"5, 5", http_receiver::RF_ContentLengthNaN, 0},
        {"5.0", http_receiver::RF_ContentLengthNaN, 0},
        {"", http_receiver::RF_ContentLengthNaN, 0},
        {"many", http_receiver::RF_ContentLengthNaN, 0},
        {"9223372036854775808", http_receiver::RF_ContentLengthHuge, 0},
        {"18446744073709551616", http_receiver::RF_ContentLengthHuge, 0},  // 2^64 would wrap to 0
        {"99999999999999999999999999999999", http_receiver::RF_ContentLengthHuge, 0},
        {"99999999999999999999999999999999x", http_receiver::RF_ContentLengthNaN, 0},
    };
    for (const Case &c : cases) {
        uint64_t length = 12345;
        EXPECT_EQ(dovovi::http_content_length(c.value, &length), c.failure_code) << c.value;
        if (c.failure_code == 0) {
            EXPECT_EQ(length, c.length) << c.value;
        }
    }
}

TEST(ReceiverNumbers, FramingFailures) {
    struct Case {
        const char *name;
        std::string response;
        uint32_t failure_code;
        bool closes;  // the client closes at once
    } cases[] = {
        {"hex length", kOk + "Content-Length: 0x5\r\n\r\nhello", http_receiver::RF_ContentLengthNaN, false},
        {"trailing letters", kOk + "Content-Length: 5abc\r\n\r\nhello", http_receiver::RF_ContentLengthNaN, false},
        {"sign", kOk + "Content-Length: +5\r\n\r\nhello", http_receiver::RF_ContentLengthNaN, false},
        {"overflow", kOk + "Content-Length: 18446744073709551621\r\n\r\nhello", http_receiver::RF_ContentLengthHuge,
         false},
        {"differing lengths", kOk + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         http_receiver::RF_ContentLengthDiffers, true},
        {"hex chunk size", kChunked + "0x10\r\n", http_receiver::RF_FirstChunkSize, false},
        {"chunk size with letters", kChunked + "10 xyz\r\n", http_receiver::RF_FirstChunkSize, false},
        {"chunk size with a sign", kChunked + "+1\r\n", http_receiver::RF_FirstChunkSize, false},
        {"chunk size above 63 bits", kChunked + "8000000000000000\r\n", http_receiver::RF_FirstChunkSize, false},
        {"next chunk size in hex", kChunked + "1\r\na\r\n0x0\r\n\r\n", http_receiver::RF_NextChunkSize, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(c.response));
        EXPECT_EQ(x.r.failure_code, c.failure_code);
        if (c.closes)
            EXPECT_TRUE(x.link.WaitDisconnected());
        else
            ASSERT_TRUE(x.link.ClosePeer());
        // Never reported complete.
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_FALSE(x.out.ends[0].complete);
    }
}

TEST(ReceiverNumbers, ValidFramingStillTaken) {
    struct Case {
        const char *name;
        std::string response;
        std::string log;
    } cases[] = {
        {"repeated equal lengths", kOk + "Content-Length: 2\r\nContent-Length: 02\r\n\r\nok", "S0|L:ok|E200+"},
        {"blanks around the length", kOk + "Content-Length:  2 \t\r\n\r\nok", "S0|L:ok|E200+"},
        {"extensions", kChunked + "2;name=value\r\nok\r\n1 ; x\r\n!\r\n0;last\r\n\r\n", "S0|L:ok!|E200+"},
        {"blanks around a chunk size", kChunked + " 2 \r\nok\r\n0\r\n\r\n", "S0|L:ok|E200+"},
        {"upper-case and leading zeros", kChunked + "0000000A\r\n0123456789\r\n0\r\n\r\n", "S0|L:0123456789|E200+"},
        {"chunk size above 32 bits", kChunked + "100000001\r\nab", "S0"},
        {"largest chunk size", kChunked + "7FFFFFFFFFFFFFFF\r\nab", "S0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(c.response));
        EXPECT_EQ(x.r.failure_code, 0u);
        EXPECT_EQ(x.out.Log(), c.log);
    }
}

// ---------------------------------------------------------------------------
// Obsolete line folding: a line that starts with a blank or a tab continues
// the header before it, joined with one blank.

TEST(ReceiverHeaders, FoldedLinesJoin) {
    Exchange x;
    x.r.SetWantedHeaderName("X-Trace");
    ASSERT_TRUE(x.link.Open());
    std::vector<std::string> links;
    std::string location, wanted;
    x.out.on_end = [&] {
        for (stringlist *l = x.r.GetLinkHeaderList(); l; l = l->next)
            links.push_back(l->str);
        location = x.r.GetLocationHeader() ? x.r.GetLocationHeader() : "(none)";
        wanted = x.r.wanted_header_value ? x.r.wanted_header_value : "(none)";
    };
    ASSERT_TRUE(x.link.Feed(kOk + "X-Trace: one\r\n"
                                  "  two\r\n"
                                  "\t \tthree \r\n"
                                  "Link: <a>;\r\n"
                                  " rel=next\r\n"
                                  "Link: <b>\r\n"
                                  "Location: /x\r\n"
                                  "Content-Length:\r\n"
                                  " 2\r\n"
                                  "\r\nok"));
    EXPECT_EQ(x.out.Log(), "S0|L:ok|E200+");
    EXPECT_EQ(wanted, "one two three ");
    EXPECT_EQ(links, (std::vector<std::string>{"<a>; rel=next", "<b>"}));
    EXPECT_EQ(location, "/x");
}

// The lines of a header section that arrives in one read are taken without
// a block of the receiver's own; a line still held when a read ends keeps
// its text while another receiver reads a whole header section.
TEST(ReceiverHeaders, HeaderSectionInOneReadTakesNoBlock) {
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"));
    ASSERT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/2"), 0);
    ASSERT_EQ(x.link.client.request_end(nullptr), 0);
    ASSERT_NE(x.link.ReadRequest().find("GET /2 HTTP/1.1"), std::string::npos);
    unsigned long before = slab_allocation_count();
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 200 OK\r\nServer: a-server-with-a-name-of-some-length/1.0\r\n"
                            "Date: Fri, 25 Dec 2026 21:07:11 GMT\r\nX-Folded: one\r\n two\r\n"
                            "Content-Length: 1\r\nETag: \"0123456789abcdef-0123456789abcdef\"\r\n\r\nb"));
    EXPECT_EQ(slab_allocation_count() - before, 0u);
    EXPECT_EQ(x.out.Log(), "S0|L:a|E200+|S0|L:b|E200+");
    EXPECT_EQ(http_receiver_inspect::held_header(x.r), nullptr);
}

TEST(ReceiverHeaders, HeldLineAcrossReadsKeepsItsTextWhileAnotherReceiverReads) {
    Exchange held, other;
    held.r.SetWantedHeaderName("X-Trace");
    other.r.SetWantedHeaderName("X-Trace");
    ASSERT_TRUE(held.link.Open());
    ASSERT_TRUE(held.link.Feed("HTTP/1.1 200 OK\r\nX-Trace: one\r\n"));
    ASSERT_TRUE(other.Run("HTTP/1.1 200 OK\r\nX-Trace: something-else-entirely\r\nContent-Length: 1\r\n\r\nc"));
    std::string wanted;
    held.out.on_end = [&] { wanted = held.r.wanted_header_value ? held.r.wanted_header_value : "(none)"; };
    ASSERT_TRUE(held.link.Feed(" two\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(held.out.Log(), "S0|L:ok|E200+");
    EXPECT_EQ(wanted, "one two");
    EXPECT_STREQ(other.r.wanted_header_value, "something-else-entirely");
}

TEST(ReceiverHeaders, FoldedLinesInAnyCut) {
    // A continuation may arrive in a later read than its header, and the
    // last header before the close acts as well.
    const std::string response = "HTTP/1.1 302 Found\r\nLocation: /a\r\n\t/b\r\nConnection:\r\n close\r\n";
    for (size_t cut = 1; cut < response.size(); cut++) {
        SCOPED_TRACE(cut);
        Exchange x;
        ASSERT_TRUE(x.link.Open());
        ASSERT_TRUE(x.link.FeedCut(response, {cut}));
        ASSERT_TRUE(x.link.ClosePeer());
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_EQ(x.out.ends[0].location, "/a /b");
        EXPECT_TRUE(x.out.ends[0].connection_close);
        EXPECT_EQ(x.out.Log(), "E302+");
    }
}

TEST(ReceiverHeaders, FoldingEdgeCases) {
    struct Case {
        const char *name;
        std::string response;
        std::string log;
        uint32_t failure_code;
    } cases[] = {
        // Before the first header there is nothing to continue: dropped.
        {"continuation first", kOk + " stray\r\nContent-Length: 2\r\n\r\nok", "S0|L:ok|E200+", 0},
        {"joined into a colon-less line", kOk + "broken\r\n more\r\n\r\n", "", http_receiver::RF_HeaderWithoutColon},
        {"folded length that differs", kOk + "Content-Length: 2\r\nContent-Length:\r\n 3\r\n\r\nok", "",
         http_receiver::RF_ContentLengthDiffers},
        {"folded chunked coding", kOk + "Transfer-Encoding:\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "S0|L:ok|E200+",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(c.response));
        EXPECT_EQ(x.r.failure_code, c.failure_code);
        EXPECT_EQ(x.out.Log(), c.log);
    }
}

TEST(Receiver, GarbageStatusLinesAreDropped) {
    Exchange x;
    ASSERT_TRUE(x.Run("SSH-2.0-OpenSSH\r\n\x01\x02\xff garbage\r\nHTTP/2 200\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(x.out.Log(), "S0|L:ok|E200+");
}

// ---------------------------------------------------------------------------
// gzip

namespace {

using tolvnet_test::Chunked;
using tolvnet_test::GzipHeaderFields;
using tolvnet_test::GzipMemberWith;

std::string LengthResponse(const std::string &member) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(member.size()) +
           "\r\n\r\n" + member;
}

std::string ChunkedResponse(const std::string &member, size_t piece) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(member, piece);
}

std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "<Name>Device.X_" + std::to_string(i) + "</Name>" + (i % 3 ? "\r\n" : "\n");
    return s;
}

// Every optional header part at once, as a header can carry them.
GzipHeaderFields AllHeaderParts() {
    GzipHeaderFields h;
    h.text = true;
    h.mtime = 1709296496;
    h.xfl = 2;
    h.os = 11;
    h.extra = std::string("AP\x04\x00"
                          "abcd",
                          8);
    h.name = "parameters.xml";
    h.comment = "made for the test";
    h.header_crc = true;
    return h;
}

// A file of tests/data/http_receiver/ (see the README there).
std::string Fixture(const std::string &name) {
    return tolvnet_test::ReadSourceFile("tests/data/http_receiver/" + name);
}

// The data of a chunked body (extensions and trailer ignored); the reference
// for the recorded responses.
std::string Dechunk(const std::string &body) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos)
            return out;
        size_t n = strtoul(body.c_str() + at, nullptr, 16);
        if (n == 0)
            return out;
        out += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

}  // namespace

// Each form of header RFC 1952 allows, with a length and inside chunks of
// one byte (so that every part of the header is cut at every byte): the
// content comes whole and complete.
TEST(ReceiverGzip, EveryHeaderFormIsTaken) {
    const std::string content = Lines(200);
    struct Case {
        const char *what;
        GzipHeaderFields h;
    } cases[] = {{"plain", {}},      {"text, time, xfl, os", {}}, {"name", {}},
                 {"comment", {}},    {"empty extra", {}},         {"extra", {}},
                 {"header crc", {}}, {"all", AllHeaderParts()}};
    cases[1].h.text = true;
    cases[1].h.mtime = 0xffffffffu;
    cases[1].h.xfl = 4;
    cases[1].h.os = 255;
    cases[2].h.name = "doc.txt";
    cases[3].h.comment = std::string(3000, 'c');
    cases[4].h.extra = "";
    cases[5].h.extra = std::string(5000, 'x');
    cases[6].h.header_crc = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string member = GzipMemberWith(content, c.h);
        for (const std::string &response : {LengthResponse(member), ChunkedResponse(member, 1)}) {
            Exchange x;
            x.r.binary_default = true;
            ASSERT_TRUE(x.Run(response));
            ASSERT_EQ(x.out.ends.size(), 1u);
            EXPECT_TRUE(x.out.ends[0].complete);
            EXPECT_FALSE(x.out.ends[0].gzip_failed);
            EXPECT_TRUE(x.out.ends[0].content == content);
            EXPECT_FALSE(x.link.client.IsDisconnected());
        }
    }
}

// Content-Encoding: deflate in both forms servers send it: the zlib format
// and bare deflate data; with a length and in chunks of one byte (the form
// is told from the first byte alone then), text and binary.  Broken data
// fails as broken gzip does.
TEST(ReceiverDeflate, BothFormsAreDecoded) {
    const std::string content = Lines(300);
    auto compressed = [&](int window) {
        z_stream zs = {};
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out(deflateBound(&zs, content.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
        zs.avail_in = (uInt)content.size();
        zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
        zs.avail_out = (uInt)out.size();
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    };
    for (int window : {15, -15}) {
        SCOPED_TRACE(window > 0 ? "zlib" : "bare deflate");
        std::string body = compressed(window);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: deflate\r\n";
        for (const std::string &response : {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                            head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 1)}) {
            for (bool binary : {true, false}) {
                Exchange x;
                x.r.binary_default = binary;
                ASSERT_TRUE(x.Run(response));
                ASSERT_EQ(x.out.ends.size(), 1u);
                EXPECT_TRUE(x.out.ends[0].complete);
                EXPECT_FALSE(x.out.ends[0].gzip_failed);
                if (binary) {
                    EXPECT_TRUE(x.out.ends[0].content == content);
                }
                EXPECT_FALSE(x.link.client.IsDisconnected());
            }
        }
        std::string broken = body;
        broken[broken.size() / 2] ^= 0x5a;
        broken[broken.size() / 2 + 1] ^= 0x33;
        Exchange x;
        x.r.binary_default = true;
        ASSERT_TRUE(x.Run(head + "Content-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken));
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_FALSE(x.out.ends[0].complete);
        EXPECT_TRUE(x.out.ends[0].gzip_failed);
    }
}

// Headers that are not gzip, or whose header CRC is wrong, fail the
// response at once: End without content, gzip_failed, the connection closed.
TEST(ReceiverGzip, HeadersNotTakenFailTheResponse) {
    GzipHeaderFields with_crc;
    with_crc.header_crc = true;
    with_crc.name = "doc.txt";
    std::string good = GzipMemberWith("hello", with_crc);
    size_t crc_at = 10 + strlen("doc.txt") + 1;
    struct Case {
        const char *what;
        size_t at;
        char value;
    } cases[] = {
        {"first magic byte", 0, 0x1e},
        {"second magic byte", 1, (char)0x8c},
        {"method 7", 2, 0x07},
        {"reserved flag 0x20", 3, 0x28},
        {"reserved flag 0x80", 3, (char)0x8a},
        {"header crc", crc_at, (char)(good[crc_at] ^ 0x01)},
        {"name under the crc", 12, 'X'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string member = good;
        member[c.at] = c.value;
        for (const std::string &response : {LengthResponse(member), ChunkedResponse(member, 3)}) {
            Exchange x;
            ASSERT_TRUE(x.Run(response));
            EXPECT_EQ(x.out.Log(), "S0|E200-");
            EXPECT_TRUE(x.r.gzip_failed);
            EXPECT_TRUE(x.link.WaitClientClosed());
        }
    }
    // The member itself is good.
    EXPECT_EQ(RunCut(LengthResponse(good), {}), "S0|L:hello|E200+");
}

// A header is taken up to kGzipHeaderLimit bytes; a longer one (an endless
// name, comment or extra field) fails the response there, without holding
// what it has read.
TEST(ReceiverGzip, HeaderIsBounded) {
    const uint32_t limit = http_receiver::kGzipHeaderLimit;
    struct Case {
        const char *what;
        GzipHeaderFields h;
        bool taken;
    } cases[] = {{"name at the limit", {}, true},       {"name one byte over", {}, false},
                 {"comment at the limit", {}, true},    {"comment one byte over", {}, false},
                 {"extra at the limit", {}, true},      {"largest extra", {}, false},
                 {"all parts one byte over", {}, false}};
    cases[0].h.name = std::string(limit - 10 - 1, 'n');
    cases[1].h.name = std::string(limit - 10, 'n');
    cases[2].h.comment = std::string(limit - 10 - 1, 'c');
    cases[3].h.comment = std::string(limit - 10, 'c');
    cases[4].h.extra = std::string(limit - 10 - 2, 'x');
    cases[5].h.extra = std::string(65535, 'x');
    cases[6].h = AllHeaderParts();
    cases[6].h.name = std::string(limit - GzipHeaderBytes(AllHeaderParts()).size() + 1 + cases[6].h.name->size(), 'n');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string member = GzipMemberWith("content", c.h);
        for (const std::string &response : {LengthResponse(member), ChunkedResponse(member, 4000)}) {
            Exchange x;
            ASSERT_TRUE(x.Run(response));
            EXPECT_EQ(x.out.Log(), c.taken ? "S0|L:content|E200+" : "S0|E200-");
            EXPECT_EQ(x.r.gzip_failed, !c.taken);
        }
    }
}

// gzip inside chunked coding: the chunks are removed, then the member is
// inflated, wherever the chunk boundaries fall (inside the header, the
// deflate data or the trailer).  The result is that of the same member sent
// with a length, and the connection stays for the next response.
TEST(ReceiverGzip, InsideChunked) {
    const std::string content = Lines(300);
    for (const std::string &member : {tolvnet_test::GzipMember(content), GzipMemberWith(content, AllHeaderParts())}) {
        for (bool binary : {false, true}) {
            std::string expect = RunCut(LengthResponse(member), {}, binary);
            ASSERT_EQ(expect.substr(expect.size() - 5), "E200+");
            for (size_t piece : {1u, 2u, 7u, 10u, 11u, 100u, 4096u}) {
                SCOPED_TRACE("chunks of " + std::to_string(piece) + (binary ? ", binary" : ", text"));
                EXPECT_EQ(RunCut(ChunkedResponse(member, piece), {}, binary), expect);
            }
        }
    }
    // Two chunked gzip responses on one connection.
    Exchange x;
    x.r.binary_default = true;
    ASSERT_TRUE(x.Run(ChunkedResponse(tolvnet_test::GzipMember("one"), 5)));
    ASSERT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/2"), 0);
    ASSERT_EQ(x.link.client.request_end(nullptr), 0);
    ASSERT_FALSE(x.link.ReadRequest().empty());
    ASSERT_TRUE(x.link.Feed(ChunkedResponse(GzipMemberWith("two", AllHeaderParts()), 5)));
    EXPECT_EQ(x.out.Log(), "S0|B:one|E200+|S0|B:two|E200+");
    EXPECT_FALSE(x.link.client.IsDisconnected());
}

// Text of more than one inflate block (64 KiB), with a CR LF across the
// first block boundary: the lines are those of the same text sent plain.
TEST(ReceiverGzip, TextAcrossInflateBlocks) {
    std::string head = Lines(5000).substr(0, 65535);
    if (head.back() == '\r')
        head.back() = 'x';
    ASSERT_EQ(head.size(), 65535u);
    std::string content = head + "\r\n" + Lines(3000) + "no line end at the close";
    std::string expect =
        RunCut("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content, {});
    ASSERT_EQ(expect.substr(expect.size() - 5), "E200+");
    std::string member = GzipMemberWith(content, AllHeaderParts());
    EXPECT_EQ(RunCut(LengthResponse(member), {}), expect);
    EXPECT_EQ(RunCut(ChunkedResponse(member, 1000), {}), expect);
}

// How a chunked gzip body can end: empty, with a second member, cut before
// the trailer, or with a wrong trailer.
TEST(ReceiverGzip, ChunkedEndings) {
    std::string one = tolvnet_test::GzipMember("first");
    std::string bad_crc = one;
    bad_crc[one.size() - 8] ^= 0x55;
    struct Case {
        const char *what;
        std::string body;
        const char *log;
        bool gzip_failed;
    } cases[] = {
        {"empty", "0\r\n\r\n", "S0|E200+", false},
        {"second member", Chunked(one + tolvnet_test::GzipMember("second"), 6), "S0|B:first|E200-", false},
        {"no trailer", Chunked(one.substr(0, one.size() - 8), 4), "S0|B:first|E200-", false},
        {"half a trailer", Chunked(one.substr(0, one.size() - 4), 4), "S0|B:first|E200-", false},
        {"wrong trailer", Chunked(bad_crc, 4), "S0|B:first|E200-", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x;
        x.r.binary_default = true;
        ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
        EXPECT_EQ(x.out.Log(), c.log);
        EXPECT_EQ(x.r.gzip_failed, c.gzip_failed);
    }
}

// Responses recorded from real servers (tests/data/http_receiver/README):
// nginx's on-the-fly gzip, sent chunked (its default buffers: one chunk;
// 1 KiB buffers: fifteen), and a file made by plain `gzip -k` (a file name
// and a modification time in its header) as nginx's gzip_static sends it.
// The reference is zlib's own gzip reader.
TEST(ReceiverGzip, RecordedServers) {
    struct Case {
        const char *file;
        bool chunked;
    } cases[] = {{"nginx_gzip_on.http", true}, {"nginx_gzip_on_1k_buffers.http", true}, {"parameters.txt.gz", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string data = Fixture(c.file);
        ASSERT_FALSE(data.empty());
        std::string response, member;
        if (c.chunked) {
            response = data;
            size_t body = data.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos);
            ASSERT_NE(data.substr(0, body).find("Transfer-Encoding: chunked"), std::string::npos);
            member = Dechunk(data.substr(body + 4));
        } else {
            member = data;
            ASSERT_EQ(member[3], 0x08);                            // FNAME
            ASSERT_NE(member.substr(4, 4), std::string(4, '\0'));  // a modification time
            response = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: text/plain\r\n"
                       "Content-Length: " +
                       std::to_string(data.size()) + "\r\nContent-Encoding: gzip\r\n\r\n" + data;
        }
        std::string expect;
        ASSERT_TRUE(tolvnet_test::GunzipWithZlib(member, &expect));
        Exchange x;
        x.r.binary_default = true;
        ASSERT_TRUE(x.Run(response));
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_TRUE(x.out.ends[0].complete);
        EXPECT_FALSE(x.out.ends[0].gzip_failed);
        EXPECT_EQ(x.out.ends[0].content.size(), expect.size());
        EXPECT_TRUE(x.out.ends[0].content == expect);
    }
}

// nginx's chunked gzip response cut at every byte and then closed: the
// content is reported complete only once the last chunk and the trailer section have come, and what
// was delivered before is always a start of the document.
TEST(ReceiverGzip, ChunkedCutAtEveryByteIsIncomplete) {
    std::string response = Fixture("nginx_gzip_on.http");
    ASSERT_FALSE(response.empty());
    size_t body = response.find("\r\n\r\n") + 4;
    // After the last chunk's line and the empty line that ends the trailer
    // section.
    ASSERT_EQ(response.compare(response.size() - 7, 7, "\r\n0\r\n\r\n"), 0);
    size_t last_chunk = response.size();
    ASSERT_GT(last_chunk, body);
    std::string document;
    ASSERT_TRUE(tolvnet_test::GunzipWithZlib(Dechunk(response.substr(body)), &document));
    for (size_t k = 1; k <= response.size(); k++) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
        http_receiver r;
        RecordingStream out(&r);
        r.output = &out;
        r.binary_default = true;
        {
            ReceiverLink link(&r);
            ASSERT_TRUE(link.Open());
            ASSERT_TRUE(link.Feed(response.substr(0, k)));
            if (!link.client.IsDisconnected()) {
                ASSERT_TRUE(link.ClosePeer());
            }
        }
        if (k < body - 2) {
            ASSERT_LE(out.ends.size(), 1u);  // cut in the headers
            if (!out.ends.empty()) {
                EXPECT_FALSE(out.ends[0].complete);
            }
            continue;
        }
        ASSERT_EQ(out.ends.size(), 1u);
        EXPECT_FALSE(out.ends[0].gzip_failed);
        EXPECT_EQ(out.ends[0].complete, k >= last_chunk);
        EXPECT_EQ(document.compare(0, out.ends[0].content.size(), out.ends[0].content), 0);
        if (k >= last_chunk) {
            EXPECT_TRUE(out.ends[0].content == document);
        }
    }
}

TEST(ReceiverGzip, CorruptDataAndTrailer) {
    std::string z = tolvnet_test::GzipMember(Repeat('q', 3000));
    std::string bad_crc = z;
    bad_crc[z.size() - 8] ^= 0x55;
    std::string bad_data = z;
    bad_data[12] ^= 0xff;
    bad_data[13] ^= 0xff;
    for (int k = 0; k < 2; k++) {
        const std::string &body = k == 0 ? bad_crc : bad_data;
        Exchange x;
        x.r.binary_default = true;
        ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_FALSE(x.out.ends[0].complete);
        if (k == 0) {
            // The data inflates; only the trailer is wrong.
            EXPECT_TRUE(x.out.ends[0].gzip_failed);
            EXPECT_EQ(x.out.ends[0].content.size(), 3000u);
            EXPECT_TRUE(x.link.WaitClientClosed());
        }
    }
}

TEST(ReceiverGzip, TruncatedBodyIsIncomplete) {
    std::string z = tolvnet_test::GzipMember(Repeat('q', 3000));
    std::string cut = z.substr(0, z.size() - 3);  // the length says the body ends here
    Exchange x;
    x.r.binary_default = true;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(cut.size()) +
                      "\r\n\r\n" + cut));
    ASSERT_EQ(x.out.ends.size(), 1u);
    EXPECT_FALSE(x.out.ends[0].complete);
    EXPECT_EQ(x.out.ends[0].content, Repeat('q', 3000));
}

// Only the first gzip member is decoded: bytes after its trailer (a second
// member, or anything else) are dropped, and the content is then not
// reported complete, whether they come in the same read or later.
TEST(ReceiverGzip, BytesAfterTheTrailerMakeTheContentIncomplete) {
    std::string one = tolvnet_test::GzipMember("first"), two = tolvnet_test::GzipMember("second");
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(one.size() + two.size()) +
        "\r\n\r\n";
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "second member in a later read" : "one read");
        Exchange x;
        x.r.binary_default = true;
        if (split) {
            ASSERT_TRUE(x.Run(head + one));
            EXPECT_TRUE(x.out.ends.empty());
            ASSERT_TRUE(x.link.Feed(two));
        } else {
            ASSERT_TRUE(x.Run(head + one + two));
        }
        ASSERT_EQ(x.out.ends.size(), 1u);
        EXPECT_EQ(x.out.ends[0].content, "first");
        EXPECT_FALSE(x.out.ends[0].complete);
    }
    // One member alone is complete.
    Exchange x;
    x.r.binary_default = true;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(one.size()) +
                      "\r\n\r\n" + one));
    ASSERT_EQ(x.out.ends.size(), 1u);
    EXPECT_TRUE(x.out.ends[0].complete);
}

TEST(ReceiverGzip, OpenEndedUntilTheClose) {
    std::string body;
    for (int i = 0; i < 2000; i++)
        body += "line " + std::to_string(i) + "\r\n";
    std::string z = tolvnet_test::GzipMember(body);
    Exchange x;
    ASSERT_TRUE(x.Run("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n" + z.substr(0, 5)));
    ASSERT_TRUE(x.link.Feed(z.substr(5, z.size() - 9)));
    ASSERT_TRUE(x.link.Feed(z.substr(z.size() - 4)));
    ASSERT_TRUE(x.link.ClosePeer());
    ASSERT_EQ(x.out.ends.size(), 1u);
    EXPECT_TRUE(x.out.ends[0].complete);
    std::string expect;
    for (int i = 0; i < 2000; i++)
        expect += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(x.out.ends[0].content, expect);
}

TEST(ReceiverGzip, StreamIsReusedAcrossResponses) {
    Exchange x;
    ASSERT_TRUE(x.Run(GzipResponse("one\n")));
    z_stream_s *first = x.r.inflate_stream;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(x.link.client.request_begin_ex(dovovi::GET, "h", "/2"), 0);
    ASSERT_EQ(x.link.client.request_end(nullptr), 0);
    ASSERT_FALSE(x.link.ReadRequest().empty());
    ASSERT_TRUE(x.link.Feed(GzipResponse("two\n")));
    EXPECT_EQ(x.r.inflate_stream, first);
    EXPECT_EQ(x.out.Log(), "S0|L:one|E200+|S0|L:two|E200+");
    x.r.destroy_zstream();
    EXPECT_EQ(x.r.inflate_stream, nullptr);
}

TEST(ReceiverGzip, BombIsDeliveredInBlocks) {
    // 16 MiB of zeros from about 16 KiB on the wire, with a length and
    // chunked: the receiver never holds more than its decoder's blocks of
    // it, whatever the owner does with the blocks.
    std::string z = tolvnet_test::GzipMember(std::string(16u << 20, '\0'), 9);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        http_receiver r;
        struct Counter : dovovi::IOutputStream {
            size_t blocks = 0, bytes = 0, largest = 0, ends = 0, live_peak = 0;
            void Start(bool) override {}
            void Line(char *) override {}
            void Binary(unsigned char *, unsigned long n) override {
                blocks++;
                bytes += n;
                if (n > largest)
                    largest = n;
                if (slab_live_bytes() > live_peak)
                    live_peak = slab_live_bytes();
            }
            void End() override { ends++; }
        } counter;
        r.output = &counter;
        r.binary_default = true;
        ReceiverLink link(&r);
        link.gate.gated = false;
        ASSERT_TRUE(link.Open());
        size_t live = slab_live_bytes();
        ASSERT_TRUE(link.Feed(chunked ? ChunkedResponse(z, 4096) : LengthResponse(z)));
        ASSERT_TRUE(tolvnet_test::RunLoopUntil([&] { return counter.ends == 1; }, 120000));
        EXPECT_EQ(counter.bytes, 16u << 20);
        EXPECT_LE(counter.largest, (size_t)http_receiver::kGzipBinaryBlock);
        EXPECT_LT(counter.live_peak, live + 256 * 1024);
    }
}

// ---------------------------------------------------------------------------
// 401

namespace {
int auth_failed_calls = 0;
int unauthorized_calls = 0;
}  // namespace

class ReceiverAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        auth_failed_calls = 0;
        unauthorized_calls = 0;
        x.r.on_auth_failed = [] { auth_failed_calls++; };
        x.r.on_unauthorized = [] { unauthorized_calls++; };
    }
    void Credentials() {
        x.link.client.username = slab_dstrdup("user", __FILE__, __LINE__);
        x.link.client.password = slab_dstrdup("secret", __FILE__, __LINE__);
    }
    Exchange x;
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n"
        "Content-Length: 6\r\n\r\ndenied";
};

TEST_F(ReceiverAuth, AnsweredOnceOnTheSameConnection) {
    Credentials();
    ASSERT_TRUE(x.Run(challenge));
    std::string again = x.link.ReadRequest();
    EXPECT_NE(again.find("Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n1\""), std::string::npos)
        << again;
    EXPECT_EQ(x.out.Log(), "");
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin"));
    EXPECT_EQ(x.out.Log(), "S0|L:in|E200+");
    EXPECT_FALSE(x.r.IsAuthError());
    EXPECT_EQ(unauthorized_calls, 1);
    EXPECT_EQ(auth_failed_calls, 0);
}

// With several challenges the answer takes the strongest one it can
// answer: never Basic in place of Digest (the password would travel
// readable), SHA-256 before MD5, and no later scheme or algorithm it cannot
// answer throws it away.
TEST_F(ReceiverAuth, DigestIsPreferredAmongSeveralChallenges) {
    const std::string digest = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n";
    const struct {
        const char *name;
        std::string headers;
        const char *expected;
    } cases[] = {
        {"Digest, then Basic", digest + "WWW-Authenticate: Basic realm=\"r\"\r\n", "Authorization: Digest "},
        {"Basic, then Digest", "WWW-Authenticate: Basic realm=\"r\"\r\n" + digest, "Authorization: Digest "},
        {"Digest, then an unknown scheme", digest + "WWW-Authenticate: Negotiate\r\n", "Authorization: Digest "},
        {"Digest, then an algorithm we lack",
         digest + "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", algorithm=SHA-512-256\r\n",
         "Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n1\""},
        {"an algorithm we lack, then Digest MD5",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", algorithm=SHA-512-256\r\n" + digest,
         "Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n1\""},
        // The strongest algorithm offered, whatever the order.
        {"MD5, then SHA-256",
         digest + "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=auth, algorithm=SHA-256\r\n",
         "Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n2\""},
        {"SHA-256, then MD5, then Basic",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=auth, algorithm=SHA-256\r\n" + digest +
             "WWW-Authenticate: Basic realm=\"r\"\r\n",
         "Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n2\""},
        {"Basic alone", "WWW-Authenticate: Basic realm=\"r\"\r\n", "Authorization: Basic dXNlcjpzZWNyZXQ="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e;
        e.link.client.username = slab_dstrdup("user", __FILE__, __LINE__);
        e.link.client.password = slab_dstrdup("secret", __FILE__, __LINE__);
        ASSERT_TRUE(e.Run("HTTP/1.1 401 Unauthorized\r\n" + c.headers + "Content-Length: 0\r\n\r\n"));
        std::string again = e.link.ReadRequest();
        EXPECT_NE(again.find(c.expected), std::string::npos) << again;
    }
}

TEST_F(ReceiverAuth, SecondRefusalIsAnError) {
    Credentials();
    ASSERT_TRUE(x.Run(challenge));
    ASSERT_FALSE(x.link.ReadRequest().empty());
    ASSERT_TRUE(x.link.Feed(challenge));
    EXPECT_TRUE(x.r.IsAuthError());
    EXPECT_FALSE(x.r.NeedReconnect());
    EXPECT_EQ(auth_failed_calls, 1);
    EXPECT_EQ(unauthorized_calls, 2);
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_EQ(x.out.Log(), "");
}

TEST_F(ReceiverAuth, WithoutUserName) {
    ASSERT_TRUE(x.Run(challenge));
    EXPECT_TRUE(x.r.IsAuthError());
    EXPECT_EQ(auth_failed_calls, 1);
    EXPECT_TRUE(x.link.WaitClientClosed());
}

// With deliver_every_status a final 401 is content like any other (and
// ends with End before on_auth_failed); one answered with a repeat stays
// undelivered, as without it.
TEST_F(ReceiverAuth, EveryStatusDeliversOnlyTheFinal401) {
    x.r.deliver_every_status = true;
    Credentials();
    ASSERT_TRUE(x.Run(challenge));
    ASSERT_FALSE(x.link.ReadRequest().empty());
    EXPECT_EQ(x.out.Log(), "");  // answered: not delivered
    ASSERT_TRUE(x.link.Feed(challenge));
    EXPECT_EQ(x.out.Log(), "S1|L:denied|E401+");
    EXPECT_TRUE(x.r.IsAuthError());
    EXPECT_EQ(auth_failed_calls, 1);

    Exchange none;  // no credentials: the first 401 is final
    none.r.deliver_every_status = true;
    ASSERT_TRUE(none.Run(challenge));
    EXPECT_EQ(none.out.Log(), "S1|L:denied|E401+");
}

TEST_F(ReceiverAuth, ClosingConnectionAsksForAReconnect) {
    Credentials();
    ASSERT_TRUE(x.Run("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(x.r.NeedReconnect());
    EXPECT_FALSE(x.r.IsAuthError());
    EXPECT_EQ(auth_failed_calls, 0);
    EXPECT_TRUE(x.link.WaitClientClosed());
}

TEST_F(ReceiverAuth, ClosingConnectionAfterCredentialsIsAnError) {
    Credentials();
    x.link.client.request_set_basic_auth(true);  // the first request carries Basic credentials
    ASSERT_TRUE(x.Run("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(x.r.IsAuthError());
    EXPECT_FALSE(x.r.NeedReconnect());
    EXPECT_EQ(x.link.client.auth_failure, dovovi::HTTP_AUTH_REFUSED);
    EXPECT_EQ(auth_failed_calls, 1);
}

TEST_F(ReceiverAuth, BodyEndedByTheCloseAsksForAReconnect) {
    Credentials();
    ASSERT_TRUE(x.Run("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nno"));
    ASSERT_TRUE(x.link.ClosePeer());
    EXPECT_TRUE(x.r.NeedReconnect());
}

// ---------------------------------------------------------------------------
// The cut into reads does not change the result

static std::string ChunkedGzipFree() {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nLink: <x>\r\n\r\n"
           "5\r\nab\r\nc\r\n"
           "3;ext\r\nd\re\r\n"
           "1\r\n\r\r\n"
           "2\r\n\nf\r\n"
           "0\r\nTrailer: 1\r\n\r\n";
}

TEST(ReceiverCuts, EveryPositionGivesTheSameResult) {
    std::string gz_text;
    for (int i = 0; i < 40; i++)
        gz_text += "row " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    struct Case {
        std::string response;
        bool binary;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
         "ab\r\ncd\ne\rf\r\n",
         false},
        {ChunkedGzipFree(), false},
        {ChunkedGzipFree(), true},
        {GzipResponse(gz_text), false},
        {ChunkedResponse(GzipMemberWith(gz_text, AllHeaderParts()), 7), false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\nContent-Type: application/x\r\n\r\n" +
             tolvnet_test::GzipMember("binary\r\nbytes\x01\x02"),
         false},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nopen\r\nended\r", false},
    };
    for (const Case &c : cases) {
        std::string whole = RunCut(c.response, {}, c.binary);
        ASSERT_NE(whole, "");
        ASSERT_NE(whole.find('E'), std::string::npos) << whole;
        for (size_t i = 1; i < c.response.size(); i++)
            ASSERT_EQ(RunCut(c.response, {i}, c.binary), whole) << "cut at " << i;
        std::vector<size_t> every;
        for (size_t i = 1; i < c.response.size(); i++)
            every.push_back(i);
        EXPECT_EQ(RunCut(c.response, every, c.binary), whole) << "one byte per read";
    }
}

TEST(ReceiverCuts, ExpectedLogs) {
    EXPECT_EQ(RunCut(ChunkedGzipFree(), {}), "S0|L:ab|L:cd\re|L:f|E200+");
    EXPECT_EQ(RunCut(ChunkedGzipFree(), {}, true), "S0|B:ab\r\ncd\re\r\nf|E200+");
    EXPECT_EQ(RunCut(ChunkedResponse(GzipMemberWith("ab\r\ncd\nef", AllHeaderParts()), 7), {}),
              "S0|L:ab|L:cd|L:ef|E200+");
    EXPECT_EQ(RunCut("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nopen\r\nended\r", {}),
              "S0|L:open|L:ended|E200-");
}

// ---------------------------------------------------------------------------
// Hostile servers: the receiver ends with a failure code or the
// disconnection, holds no more memory than its own buffers, and the same
// client and receiver then serve a new connection.

namespace {

// Counts what is delivered without keeping it.
struct CountingStream : dovovi::IOutputStream {
    size_t starts = 0, lines = 0, blocks = 0, bytes = 0, ends = 0, largest = 0;
    http_receiver *receiver = nullptr;
    uint32_t failure_at_end = 0;  // the receiver's failure_code during the last End
    void Start(bool) override { starts++; }
    void Line(char *t) override {
        lines++;
        bytes += strlen(t);
    }
    void Binary(unsigned char *, unsigned long n) override {
        blocks++;
        bytes += n;
        largest = n > largest ? n : largest;
    }
    void End() override {
        ends++;
        failure_at_end = receiver ? receiver->failure_code : 0;
    }
};

struct Hostile {
    http_receiver r;
    CountingStream out;
    ReceiverLink link{&r};
    Hostile() {
        r.output = &out;
        out.receiver = &r;
        link.gate.gated = false;  // read as a daemon does
    }
    // A good response on a new connection of the same client and receiver.
    void ExpectUsableAgain() {
        RecordingStream rec(&r);
        r.output = &rec;
        r.binary_default = false;
        link.gate.gated = true;
        ASSERT_TRUE(link.Open());
        ASSERT_TRUE(link.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"));
        EXPECT_EQ(rec.Log(), "S0|L:ok|E200+");
        r.output = &out;
    }
};

std::string Junk(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

}  // namespace

TEST(ReceiverHostile, EndlessBodyIsDeliveredInBlocks) {
    Hostile h;
    ASSERT_TRUE(h.link.Open());
    size_t live = slab_live_bytes();
    ASSERT_TRUE(h.link.Feed("HTTP/1.1 200 OK\r\n\r\n"));
    // 16 MiB of text without a single line end.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 16; i++) {
        ASSERT_TRUE(h.link.Feed(block));
        EXPECT_LT(slab_live_bytes(), live + 65536) << "after " << i + 1 << " MiB";
    }
    ASSERT_TRUE(tolvnet_test::RunLoopUntil([&] { return h.out.bytes >= (16u << 20) - 1023; }));
    EXPECT_LE(h.out.largest, 1023u);
    ASSERT_TRUE(h.link.ClosePeer());
    EXPECT_EQ(h.out.ends, 1u);
    EXPECT_EQ(h.out.bytes, 16u << 20);
    h.ExpectUsableAgain();
}

TEST(ReceiverHostile, HugeChunkThatNeverEnds) {
    Hostile h;
    h.r.binary_default = true;
    ASSERT_TRUE(h.link.Open());
    ASSERT_TRUE(h.link.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\n"));
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(h.link.Feed(Junk(1 << 20, i)));
    ASSERT_TRUE(tolvnet_test::RunLoopUntil([&] { return h.out.bytes == 4u << 20; }));
    ASSERT_TRUE(h.link.ClosePeer());
    EXPECT_EQ(h.out.ends, 1u);  // cut short: End without completion
    h.ExpectUsableAgain();
}

// Short header lines without end: the response fails at the header limit,
// the client closes the connection, and the values taken so far stay
// bounded.
TEST(ReceiverHostile, EndlessHeaders) {
    Hostile h;
    ASSERT_TRUE(h.link.Open());
    size_t live = slab_live_bytes();
    ASSERT_TRUE(h.link.Feed("HTTP/1.1 200 OK\r\n"));
    std::string lines;
    for (int i = 0; i < 20000; i++)
        lines += "Link: <http://h/" + std::to_string(i) + ">\r\nLocation: /" + std::to_string(i) +
                 "\r\nX-Junk: " + std::string(100, 'j') + "\r\n";
    // The client may close while the lines are still being sent.
    for (int i = 0; i < 5 && h.link.Feed(lines); i++) {
    }
    ASSERT_TRUE(h.link.WaitDisconnected());
    EXPECT_EQ(h.out.failure_at_end, (uint32_t)http_receiver::RF_TooManyHeaders);
    EXPECT_EQ(h.out.ends, 1u);
    // The Link list stops growing; the other values are replaced.
    EXPECT_EQ(stringlist_len(h.r.GetLinkHeaderList()), 64u);
    EXPECT_LT(slab_live_bytes(), live + 16384);
    h.ExpectUsableAgain();
}

// A gzip name that never ends, read as a daemon reads: the failure comes at
// the header limit, and the receiver holds no more than its decoder
// meanwhile.
TEST(ReceiverHostile, EndlessGzipName) {
    const uint32_t limit = http_receiver::kGzipHeaderLimit;
    Hostile h;
    ASSERT_TRUE(h.link.Open());
    size_t live = slab_live_bytes();
    ASSERT_TRUE(
        h.link.Feed("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    Chunked(std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(3 * limit, 'n'), 1000)));
    ASSERT_TRUE(tolvnet_test::RunLoopUntil([&] { return h.out.ends == 1; }));
    EXPECT_TRUE(h.r.gzip_failed);
    EXPECT_EQ(h.out.bytes, 0u);
    EXPECT_LT(slab_live_bytes(), live + 256 * 1024);
    h.ExpectUsableAgain();
}

TEST(ReceiverHostile, GarbageAndTruncation) {
    const std::string cases[] = {
        Junk(200000, 1),
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",                       // cut in the headers
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",  // cut in a chunk
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
        "100\r\n\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" +
            Junk(90, 2),                                                  // gzip data that is not deflate
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08",  // open-ended, cut in the gzip header
        "HTTP/1.1 99999999999 Huge\r\n\r\n",
        "HTTP/1.1 200 OK\r\n" + std::string(300000, 'h'),  // a header line without end
        std::string(100000, '\n'),
    };
    for (const std::string &c : cases) {
        Hostile h;
        ASSERT_TRUE(h.link.Open());
        ASSERT_TRUE(h.link.Feed(c));
        if (!h.link.client.IsDisconnected()) {
            ASSERT_TRUE(h.link.ClosePeer());
        }
        EXPECT_LE(h.out.ends, 1u);
        h.ExpectUsableAgain();
    }
}

// ---------------------------------------------------------------------------
// The end of a response: what follows it is never read as another response
// unless a request asked for one, and a response ends once.

namespace {

const std::string kForged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED";

}  // namespace

// Bytes behind a complete response, in the same read, before any further
// request: the connection is closed with a reason of its own and the bytes
// are never delivered (curl, too, writes only the first response).
TEST(ReceiverEnd, BytesAfterAResponseCloseTheConnection) {
    const std::string gz = tolvnet_test::GzipMember("zipped");
    const struct {
        const char *name;
        std::string response;
        std::string log;
        dovovi::ehttpmethod method;
    } cases[] = {
        {"length", kOk + "Content-Length: 5\r\n\r\nhello", "S0|L:hello|E200+", dovovi::GET},
        {"chunked", kChunked + "5\r\nhello\r\n0\r\n\r\n", "S0|L:hello|E200+", dovovi::GET},
        {"chunked with trailers", kChunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "S0|L:hello|E200+", dovovi::GET},
        {"gzip", kOk + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
         "S0|L:zipped|E200+", dovovi::GET},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "S0|E204+", dovovi::GET},
        {"redirection", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", "E302+", dovovi::GET},
        {"interim, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok",
         "S0|L:ok|E200+", dovovi::GET},
    };
    for (const auto &c : cases) {
        for (const std::string &after : {kForged, std::string("\r\n"), std::string("x")}) {
            SCOPED_TRACE(std::string(c.name) + " + " + after.substr(0, 8));
            Exchange x;
            ASSERT_TRUE(x.Run(c.response + after, c.method));
            EXPECT_EQ(x.out.Log(), c.log);
            EXPECT_TRUE(x.link.WaitClientClosed());
            EXPECT_TRUE(x.link.WaitDisconnected());
            EXPECT_EQ(x.out.Log(), c.log);  // nothing more, also at the close
            EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_UNEXPECTED_INPUT);
            EXPECT_STREQ(dovovi::http_close_reason_strerror(x.link.gate.last_reason),
                         "closed: the server sent data no request asked for");
        }
    }
    // The same responses alone keep the connection.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(c.response, c.method));
        EXPECT_EQ(x.out.Log(), c.log);
        EXPECT_FALSE(x.link.client.IsDisconnected());
    }
}

// An answer that arrives on an idle kept connection (a later read) is no
// answer to anything: closed, never delivered.  The next request then goes
// on a new connection.
TEST(ReceiverEnd, AnswerOnAnIdleConnectionClosesIt) {
    Exchange x;
    ASSERT_TRUE(x.Run(kOk + "Content-Length: 1\r\n\r\na"));
    ASSERT_EQ(x.out.Log(), "S0|L:a|E200+");
    ASSERT_FALSE(x.link.client.IsDisconnected());
    ASSERT_TRUE(x.link.Feed("HTTP/1.1 408 Request Timeout\r\nContent-Length: 4\r\n\r\nidle"));
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_TRUE(x.link.WaitDisconnected());
    EXPECT_EQ(x.out.Log(), "S0|L:a|E200+");
    EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_UNEXPECTED_INPUT);
    // The receiver takes a new connection cleanly.
    ASSERT_TRUE(x.link.Open());
    ASSERT_TRUE(x.link.Feed(kOk + "Content-Length: 1\r\n\r\nb"));
    EXPECT_EQ(x.out.Log(), "S0|L:a|E200+|S0|L:b|E200+");
}

// Bytes behind a 401 are not taken as the answer to the repeat with
// credentials: the request is repeated on a new connection instead.
TEST(ReceiverEnd, BytesAfterAChallengeAreNoAnswerToTheRepeat) {
    Exchange x;
    x.link.client.username = DOVOVI_SLAB_STRDUP("u");
    x.link.client.password = DOVOVI_SLAB_STRDUP("p");
    ASSERT_TRUE(x.Run("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n" +
                      kForged));
    EXPECT_TRUE(x.link.WaitClientClosed());
    EXPECT_EQ(x.link.ReadRequest(200), "");  // no repeat on this connection
    EXPECT_TRUE(x.r.NeedReconnect());
    EXPECT_EQ(x.out.Log(), "");
    EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_UNEXPECTED_INPUT);
}

// The trailer section after the last chunk is read up to its empty line and
// then the response ends, once: nothing in it starts another response.
TEST(ReceiverEnd, TrailerSectionEndsTheResponseOnce) {
    const struct {
        const char *name;
        std::string trailer;  // after "0\r\n"
        std::string log;
        uint32_t failure_code;
    } cases[] = {
        {"none", "\r\n", "S0|L:ab|E200+", 0},
        {"fields", "X-Sum: 1\r\nX-Other:\t2\r\n\r\n", "S0|L:ab|E200+", 0},
        {"a folded field", "X-Sum: 1\r\n 2\r\n\r\n", "S0|L:ab|E200+", 0},
        {"a status line in it", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED", "S0|L:ab|E200-",
         http_receiver::RF_HeaderWithoutColon},
        {"a NUL in it", std::string("X-Sum: 1\0 2\r\n\r\n", 15), "S0|L:ab|E200-", http_receiver::RF_HeaderControlChar},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(kChunked + "2\r\nab\r\n0\r\n" + c.trailer));
        EXPECT_EQ(x.r.failure_code, c.failure_code);
        if (c.failure_code) {
            EXPECT_TRUE(x.link.WaitDisconnected());
            EXPECT_EQ(x.link.gate.last_reason, dovovi::HTTP_CLOSE_AFTER_RESPONSE);
        } else {
            EXPECT_FALSE(x.link.client.IsDisconnected());
            ASSERT_TRUE(x.link.ClosePeer());
        }
        EXPECT_EQ(x.out.Log(), c.log);
        EXPECT_EQ(x.out.ends.size(), 1u);
    }
    // Cut before the trailer's empty line: the content is not whole.
    Exchange x;
    ASSERT_TRUE(x.Run(kChunked + "2\r\nab\r\n0\r\nX-Sum: 1\r\n"));
    EXPECT_EQ(x.out.Log(), "S0|L:ab");
    ASSERT_TRUE(x.link.ClosePeer());
    EXPECT_EQ(x.out.Log(), "S0|L:ab|E200-");
}

// Framing as RFC 9112 section 6 gives it: a Transfer-Encoding whose last
// coding is chunked is chunked framing, gzip before it the content's coding;
// beside it a Content-Length is ignored and the connection not used again;
// one that does not end in chunked runs to the close.
TEST(ReceiverFraming, TransferEncodingLists) {
    const std::string doc = "hello, gzip under chunks";
    const std::string gz = tolvnet_test::GzipMember(doc);
    const struct {
        const char *name;
        std::string headers;
        std::string body;
        std::string log;         // once the body has arrived (before any close by the server)
        bool kept;               // the connection stays for the next request
        std::string log_closed;  // when the server then closes ("" : as log)
    } cases[] = {
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(gz, 7), "S0|L:" + doc + "|E200+", true, ""},
        {"gzip, chunked with a length", "Content-Length: 8\r\nTransfer-Encoding: gzip, chunked\r\n", Chunked(gz, 7),
         "S0|L:" + doc + "|E200+", false, ""},
        {"length after the coding", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 8\r\n", Chunked(gz, 7),
         "S0|L:" + doc + "|E200+", false, ""},
        {"x-gzip and case", "Transfer-Encoding: X-GZIP , Chunked\r\n", Chunked(gz, 100), "S0|L:" + doc + "|E200+", true,
         ""},
        {"two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Chunked(gz, 3),
         "S0|L:" + doc + "|E200+", true, ""},
        {"chunked with a length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n",
         "S0|L:hello|E200+", false, ""},
        {"chunked not last", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n",
         "S0|L:5|L:hello|L:0|L:", false, "S0|L:5|L:hello|L:0|L:|E200+"},
        {"gzip alone", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", gz, "S0", false, "S0|L:" + doc + "|E200+"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(kOk + c.headers + "\r\n" + c.body));
        EXPECT_EQ(x.r.failure_code, 0u);
        EXPECT_EQ(x.out.Log(), c.log);
        if (c.kept) {
            EXPECT_FALSE(x.link.client.IsDisconnected());
        } else if (c.log_closed.empty()) {
            EXPECT_TRUE(x.link.WaitClientClosed());  // the receiver closes after the response
        } else {
            ASSERT_TRUE(x.link.ClosePeer());
            EXPECT_EQ(x.out.Log(), c.log_closed);
        }
    }
    // gzip twice (as a transfer coding and as the content's) cannot be taken
    // off by one decoder.
    Exchange x;
    ASSERT_TRUE(x.Run(kOk + "Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(gz, 7)));
    EXPECT_TRUE(x.r.gzip_failed);
    EXPECT_EQ(x.out.ends.size(), 1u);
    EXPECT_TRUE(x.link.WaitDisconnected());
}

// A header line with a NUL or another control character (tab aside) fails
// the response: it would hide text from this parser that another one reads
// (curl refuses a NUL in a header too).
TEST(ReceiverFraming, ControlCharactersInHeaderLines) {
    const struct {
        const char *name;
        std::string line;
        bool taken;
    } cases[] = {
        {"NUL in a length", std::string("Content-Length: 5\0 99", 21), false},
        {"NUL after the name", std::string("X-A\0: 1", 7), false},
        {"NUL before CR LF", std::string("X-A: 1\0", 7), false},
        {"bare CR", "X-A: 1\r2", false},
        {"other control", "X-A: 1\x01", false},
        {"escape", "X-A: \x1b[31m", false},
        {"DEL", "X-A: 1\x7f", false},
        {"NUL in a folded line", std::string("X-A: 1\r\n 2\0", 11), false},
        {"tab", "X-A:\t1\t2", true},
        {"bytes above 127", "X-A: caf\xc3\xa9 \xff", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ASSERT_TRUE(x.Run(kOk + c.line + "\r\nContent-Length: 5\r\n\r\nhello"));
        if (c.taken) {
            EXPECT_EQ(x.r.failure_code, 0u);
            EXPECT_EQ(x.out.Log(), "S0|L:hello|E200+");
        } else {
            EXPECT_EQ(x.r.failure_code, (uint32_t)http_receiver::RF_HeaderControlChar);
            EXPECT_TRUE(x.link.WaitDisconnected());
            EXPECT_EQ(x.out.Log(), "E200-");
        }
    }
}
