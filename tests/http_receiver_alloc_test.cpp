// Complete request and response exchanges through http_client and
// http_receiver with each slab allocation failing in turn: the exchange may
// fail, but never crashes, never leaks, and never reports cut or wrong
// content as complete.
#include <gtest/gtest.h>

#include <string>

#include "gzip_member.h"
#include "alloc_failure.h"
#include "crc32.h"
#include "crc32_internal.h"
#include "http_receiver.h"
#include "loop_wait.h"
#include "receiver_harness.h"
#include "zelcsock_loop.h"

using dovovi::http_receiver;
using tolvnet_test::ReceiverLink;
using tolvnet_test::RecordingStream;

namespace {

std::string Body() {
    std::string s;
    for (int i = 0; i < 300; i++)
        s += "<Value>" + std::to_string(i * 31) + "</Value>\n";
    return s;
}

// One exchange: the request (with credentials when a challenge comes
// first), then the responses.  True when the content arrived complete;
// complete content that differs from what was sent fails the test.
bool Exchange(const std::vector<std::string> &responses, const std::string &expect, bool credentials, bool failing,
              size_t cut = 0) {
    http_receiver r;
    RecordingStream out(&r);
    out.keep_blocks = true;
    r.output = &out;
    r.binary_default = true;
    r.SetWantedHeaderName("X-Trace");
    bool complete = false;
    {
        ReceiverLink link(&r);
        if (credentials) {
            link.client.username = slab_dstrdup("user", __FILE__, __LINE__);
            link.client.password = slab_dstrdup("secret", __FILE__, __LINE__);
        }
        if (link.Open()) {
            for (size_t i = 0; i < responses.size(); i++) {
                // A failed allocation may leave the repeated request unsent
                // (the challenge line could not be read): do not wait long
                // for it then.
                if (i > 0 && link.ReadRequest(failing ? 3000 : tolvnet_test::kLoopBoundMs).empty())
                    break;
                if (!(cut > 0 && cut < responses[i].size() ? link.FeedCut(responses[i], {cut})
                                                           : link.Feed(responses[i])))
                    break;
            }
            if (!link.client.IsDisconnected())
                link.ClosePeer();
        }
        for (const tolvnet_test::EndRecord &e : out.ends) {
            if (e.complete && e.status == 200) {
                EXPECT_EQ(e.content, expect) << "complete content differs";
                complete = e.content == expect;
            }
        }
    }
    return complete;
}

class ReceiverAllocation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { csock_loop_init(); }
    // With fresh_crc_table, every run starts without the process's CRC-32
    // table, so that building it for the gzip trailer is one of the
    // allocations that fail; afterwards the table is there again.
    // With cut, each response arrives in two reads cut after that many bytes.
    void Run(const std::vector<std::string> &responses, const std::string &expect, bool credentials,
             bool fresh_crc_table = false, size_t cut = 0) {
        // Once before counting, so that process-wide state is in place.
        ASSERT_TRUE(Exchange(responses, expect, credentials, false, cut));
        tolvnet_test::AllocFailureOptions options;
        options.expect_reported_failure = false;  // header copies may fail and leave the content whole
        tolvnet_test::ForEachAllocationFailure(
            [&](const tolvnet_test::AllocRun &run) {
                if (fresh_crc_table)
                    crc32_discard_shared_table();
                bool complete = Exchange(responses, expect, credentials, run.fail_at != 0, cut);
                uint32_t crc;
                if (fresh_crc_table && !CRC32_Init(&crc))
                    ADD_FAILURE() << "no CRC-32 table after the run";
                return complete;
            },
            options);
    }
};

}  // namespace

TEST_F(ReceiverAllocation, GzipBody) {
    std::string body = Body();
    std::string z = tolvnet_test::GzipMember(body);
    Run({"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nLocation: /next\r\nLink: <a>\r\nX-Trace: t\r\n"
         "Content-Encoding: gzip\r\nContent-Length: " +
         std::to_string(z.size()) + "\r\n\r\n" + z},
        body, false);
}

TEST_F(ReceiverAllocation, ChunkedBody) {
    std::string body = Body();
    std::string chunked;
    for (size_t pos = 0; pos < body.size(); pos += 700) {
        std::string piece = body.substr(pos, 700);
        char size[16];
        snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    Run({"HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
        body, false);
}

// gzip inside chunked coding, with every optional header part, cut into
// chunks that split the header, the data and the trailer.
TEST_F(ReceiverAllocation, ChunkedGzipBody) {
    std::string body = Body();
    tolvnet_test::GzipHeaderFields h;
    h.mtime = 1709296496;
    h.extra = "XY\x02\x00ab";
    h.name = "body.xml";
    h.comment = "comment";
    h.header_crc = true;
    Run({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nX-Trace: t\r\n\r\n" +
         tolvnet_test::Chunked(tolvnet_test::GzipMemberWith(body, h), 13)},
        body, false);
}

TEST_F(ReceiverAllocation, GzipBuildsTheCrcTable) {
    std::string body = Body();
    Run({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
         tolvnet_test::Chunked(tolvnet_test::GzipMember(body), 100)},
        body, false, true);
}

TEST_F(ReceiverAllocation, DigestChallengeThenGzip) {
    std::string body = Body();
    std::string z = tolvnet_test::GzipMember(body);
    Run({"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
         "Content-Length: 4\r\n\r\nnope",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nRetry-After: Sun, 06 Nov 2094 08:49:37 GMT\r\n"
         "Content-Length: " +
             std::to_string(z.size()) + "\r\n\r\n" + z},
        body, true);
}

// gzip as a transfer coding under the chunked framing, a Content-Length
// beside it (ignored), trailer fields after the last chunk, and a forged
// second response behind it in the same read (never delivered: the
// exchange would see its content as a second complete 200).
TEST_F(ReceiverAllocation, TransferCodingsTrailersAndWhatFollows) {
    std::string body = Body();
    std::string chunks = tolvnet_test::Chunked(tolvnet_test::GzipMember(body), 300);
    chunks.resize(chunks.size() - 2);  // the trailer section's empty line
    Run({"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nTransfer-Encoding: gzip, chunked\r\nX-Trace: t\r\n\r\n" + chunks +
         "X-Sum: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED"},
        body, false);
}

// Folded header lines are held and joined in the block the receivers share,
// in a block of the receiver's own that grows once they outgrow it, and in
// one of its own when a held line waits for a later read: every allocation
// on these paths may fail.
TEST_F(ReceiverAllocation, FoldedHeaders) {
    std::string body = Body();
    std::string long_fold;
    for (int i = 0; i < 160; i++)
        long_fold += " part-" + std::to_string(i) + "-of-a-long-folded-value\r\n";  // over 4 KiB joined
    std::string head = "HTTP/1.1 200 OK\r\nX-Trace: first\r\n";
    std::string response = head + long_fold + "Location: /a\r\n\t/b\r\nLink: <x>;\r\n rel=1\r\n" +
                           "Content-Length:\r\n " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Run({response}, body, false);
    // The second read starts inside the folded value.
    Run({response}, body, false, false, head.size() + 40);
}

// A response that fails on a limit: with any allocation failing, the
// receiver still ends it without a leak and never reports it complete.
TEST_F(ReceiverAllocation, LimitFailures) {
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'l') + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\n" +
            [] {
                std::string s;
                for (int i = 0; i < 25; i++)
                    s += "Link: <" + std::to_string(i) + ">\r\n";
                return s;
            }() +
            "\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
    };
    for (const std::string &response : responses) {
        auto scenario = [&](const tolvnet_test::AllocRun &run) {
            (void)run;
            http_receiver r;
            RecordingStream out(&r);
            r.output = &out;
            r.SetWantedHeaderName("Link");
            r.header_lines_limit = 20;
            bool failed_as_told = false;
            {
                ReceiverLink link(&r);
                if (link.Open() && link.Feed(response)) {
                    if (!link.client.IsDisconnected())
                        link.WaitDisconnected();
                }
                for (const tolvnet_test::EndRecord &e : out.ends) {
                    EXPECT_FALSE(e.complete);
                    failed_as_told = failed_as_told || e.failure_code >= http_receiver::RF_LineTooLong;
                }
            }
            return failed_as_told;
        };
        tolvnet_test::AllocFailureOptions options = tolvnet_test::LoopSettledOptions();
        options.expect_reported_failure = false;
        ASSERT_TRUE(scenario(tolvnet_test::AllocRun{0}));
        tolvnet_test::ForEachAllocationFailure(scenario, options);
    }
}
