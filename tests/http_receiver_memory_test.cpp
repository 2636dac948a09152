// The memory connection that the receiver's fuzz target runs on gives the
// receiver exactly what a loopback connection gives: the same event logs for
// the same responses cut the same way, limits and failures included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzip_member.h"
#include "http_receiver.h"
#include "memory_receiver.h"
#include "receiver_harness.h"

using dovovi::http_receiver;
using tolvnet_test::MemoryReceiverLink;
using tolvnet_test::RecordingStream;
using tolvnet_test::RunCut;
using tolvnet_test::RunCutInMemory;

namespace {

std::string Gzipped(const std::string &body) {
    std::string z = tolvnet_test::GzipMember(body);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z;
}

}  // namespace

TEST(MemoryConnection, SameLogsAsLoopback) {
    const struct {
        std::string response;
        bool binary;
        dovovi::ehttpmethod method;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nab\r\ncd\ne\rf\r\n", false,
         dovovi::GET},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab\r\nc\r\n3;x\r\nd\re\r\n0\r\n\r\n", false,
         dovovi::GET},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab\r\nc\r\n0\r\n\r\n", true, dovovi::GET},
        {Gzipped("row 1\r\nrow 2\nrow 3"), false, dovovi::GET},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nopen\r\nended\r", false, dovovi::GET},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, dovovi::HEAD},
        {"HTTP/1.0 302 Found\r\nLocation: /a\r\n /b\r\n\r\n", false, dovovi::GET},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false, dovovi::GET},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello", false, dovovi::GET},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", false, dovovi::GET},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngoneHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb", false,
         dovovi::GET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response.substr(0, 60));
        std::string loopback = RunCut(c.response, {}, c.binary, c.method);
        ASSERT_NE(loopback, "");
        EXPECT_EQ(RunCutInMemory(c.response, {}, c.binary, c.method), loopback);
        for (size_t step : {1, 7, 4096}) {
            std::vector<size_t> cuts;
            for (size_t i = step; i < c.response.size(); i += step)
                cuts.push_back(i);
            EXPECT_EQ(RunCutInMemory(c.response, cuts, c.binary, c.method),
                      RunCut(c.response, cuts, c.binary, c.method))
                << "a read every " << step << " bytes";
        }
    }
}

// The request goes out on the memory connection, and a 401 is answered there
// with credentials, as over loopback.
TEST(MemoryConnection, RequestAndRetry) {
    http_receiver r;
    RecordingStream out(&r);
    r.output = &out;
    MemoryReceiverLink link(&r);
    link.client.username = slab_dstrdup("u", __FILE__, __LINE__);
    link.client.password = slab_dstrdup("p", __FILE__, __LINE__);
    ASSERT_TRUE(link.Open(dovovi::GET, "/x"));
    EXPECT_EQ(link.memory.output().rfind("GET /x HTTP/1.1\r\n", 0), 0u) << link.memory.output();
    size_t first = link.memory.output().size();
    link.FeedCut("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n", {});
    std::string again = link.memory.output().substr(first);
    EXPECT_NE(again.find("Authorization: Basic dTpw\r\n"), std::string::npos) << again;
    link.FeedCut("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {});
    EXPECT_EQ(out.Log(), "S0|L:ok|E200+");
    EXPECT_TRUE(link.memory.open());
    EXPECT_FALSE(link.memory.closed_by_owner());
}

// A failure that closes the connection reaches disconnected() once the
// receive callback has returned, with the input left unread.
TEST(MemoryConnection, CloseByTheReceiver) {
    http_receiver r;
    RecordingStream out(&r);
    r.output = &out;
    MemoryReceiverLink link(&r);
    ASSERT_TRUE(link.Open());
    link.FeedCut("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", {});
    EXPECT_TRUE(link.memory.closed_by_owner());
    EXPECT_FALSE(link.memory.open());
    ASSERT_EQ(out.ends.size(), 1u);
    EXPECT_EQ(out.ends[0].failure_code, (uint32_t)http_receiver::RF_ContentLengthDiffers);
    EXPECT_EQ(out.Log(), "E200-");
    EXPECT_TRUE(link.client.IsDisconnected());
}
