// The road of SOAP requests through the library, against a scripted server
// that sends exact bytes: an http_client and an http_receiver writing into a
// BufferOutputStream, whose owner parses each answer with
// xml_to_data_parser into the CWMP structures; the requests are written by
// xml_generator from structures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzip_member.h"
#include "alloc_failure.h"
#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "http_client.h"
#include "http_receiver.h"
#include "loop_wait.h"
#include "scripted_http_server.h"
#include "xmldata.h"
#include "zelcsock_loop.h"
#include "zelslab.h"

using tolvnet_test::RunLoopUntil;
using tolvnet_test::ScriptedHttpServer;

namespace {

// Encodes data as an HTTP/1.1 chunked body: size in hexadecimal, line end, bytes, line end, then
// the zero chunk. 250 bytes in pieces of 100 give the sizes 64, 64 and 32. The piece must not be
// 0, or the loop would not advance; empty data gives the zero chunk alone.
std::string Chunked(const std::string &data, size_t piece) {
    std::string out;
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        std::string p = data.substr(pos, piece);
        char size[16];
        snprintf(size, sizeof size, "%zx", p.size());
        out += std::string(size) + "\r\n" + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The device side of the session, as a daemon would write it.
class Device : public dovovi::IBufferOutputStreamOwner {
  public:
    // Links the chain an answer takes: the client feeds the receiver, the receiver writes the body
    // into the stream, and the stream reports its end to this object through StreamEnd.
    Device() : stream(this, 1u << 20, true, true) {
        rx.client = &client;
        rx.output = &stream;
        rx.SetWantedHeaderName("X-Session");
    }
    // Runs before the members are destroyed, so the connection is dropped while the receiver and
    // the stream it writes to still exist.
    ~Device() override { client.abort_any_connection(); }

    // Posts one message (NULL: the empty POST).
    bool Post(cwmp::Envelope *env) {
        // The calls must come in this order: begin, body if there is one, end. The envelope is
        // only read; the caller still has to free it, whatever the result.
        if (client.request_begin_ex(dovovi::POST, "acs.test", "/acs") != 0)
            return false;
        if (env) {
            std::string text = cwmp::Generate(env);
            // An envelope that generates no text counts as a failure, so it cannot go out looking
            // like the deliberate empty POST.
            if (text.empty() || client.post_data(text.data(), text.size()) != 0)
                return false;
        }
        return client.request_end(env ? "" : nullptr) >= 0;
    }

    // Turns one finished answer into an entry of answers. Without a body nothing is parsed, and
    // the entry keeps parse_result 1 and a null envelope, as for the 204.
    void StreamEnd(bool failed, unsigned char *data, unsigned long n) override {
        Answer a;
        a.status = rx.GetHttpStatusCode();
        a.complete = rx.GotCompleteContent() && !failed;
        char *session = nullptr;
        // On success the value is a slab block that belongs to the caller, so it is copied and
        // released here.
        if (rx.GetWantedHeaderValue(&session) == 0) {
            a.session = session;
            slab_cbcontext_free(session, __FILE__, __LINE__);
        }
        if (data && n) {
            dovovi::BufferInputStream in(reinterpret_cast<char *>(data), n, true);
            dovovi::XMLStreamParserInput xml(&in);
            xml.SetUTF8(true);
            dovovi::xml_to_data_parser parser(&xml);
            void *env = nullptr;
            a.parse_result = parser.ParseStructOptional(&cwmp::envelope_desc, &env, false, false);
            a.env = static_cast<cwmp::Envelope *>(env);
        }
        // The tests wait on the size of this list, so an entry is added only once it is filled in,
        // and also for an answer without a body.
        answers.push_back(a);
    }

    // Copying an Answer copies only the envelope pointer. The entry in the list is the one through
    // which Release frees it.
    struct Answer {
        unsigned status = 0;
        bool complete = false;
        int parse_result = 1;
        cwmp::Envelope *env = nullptr;
        std::string session;
    };
    // Must be called before the Device goes away, since neither Answer nor the destructor frees
    // the envelopes. Clearing the list keeps a second call from freeing them again.
    void Release() {
        for (Answer &a : answers)
            if (a.env)
                dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, a.env);
        answers.clear();
    }

    dovovi::http_client client;
    dovovi::http_receiver rx;
    dovovi::BufferOutputStream stream;
    std::vector<Answer> answers;
};

// Gives the text of a sample envelope and frees the envelope. The result is empty if either making
// or generating it failed.
std::string Message(cwmp::Envelope *(*make)()) {
    cwmp::Envelope *env = make();
    std::string text = env ? cwmp::Generate(env) : "";
    if (env)
        dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    return text;
}

class SoapRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { csock_loop_init(); }
};

}  // namespace

TEST_F(SoapRoad, DigestCookieGzipAndChunkedSession) {
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ok());
    std::string inform_response = Message(cwmp::SampleInformResponse);
    std::string gpv = Message(cwmp::SampleGetParameterValues);
    ASSERT_FALSE(inform_response.empty());
    server.Reply("HTTP/1.1 401 Unauthorized\r\n"
                 "WWW-Authenticate: Digest realm=\"acs\", nonce=\"c0ffee\", qop=\"auth\", opaque=\"op\"\r\n"
                 "Content-Length: 12\r\n\r\nunauthorized");
    std::string z = tolvnet_test::GzipMember(inform_response);
    server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: session=s1; Path=/acs\r\nX-Session: first\r\n"
                 "Content-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
                 "Content-Length: " +
                 std::to_string(z.size()) + "\r\n\r\n" + z);
    server.Reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(gpv, 100));
    server.Reply("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

    Device d;
    d.client.username = slab_dstrdup("cpe", __FILE__, __LINE__);
    d.client.password = slab_dstrdup("pw", __FILE__, __LINE__);
    ASSERT_EQ(d.client.connect(false, 0x7f000001, server.port(), 30, nullptr, nullptr, &d.rx), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return d.client.IsConnected(); }));

    cwmp::Envelope *inform = cwmp::SampleInform(5);
    ASSERT_NE(inform, nullptr);
    ASSERT_TRUE(d.Post(inform));
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, inform);
    ASSERT_TRUE(RunLoopUntil([&] { return d.answers.size() == 1; }));
    // The 401 was answered on the same connection, with Digest.
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.GetRequest(1).connection, 0u);
    std::string auth = server.GetRequest(1).Header("Authorization");
    EXPECT_EQ(
        auth.rfind("Digest username=\"cpe\", realm=\"acs\", nonce=\"c0ffee\", uri=\"/acs\", qop=auth, nc=00000001", 0),
        0u)
        << auth;
    EXPECT_NE(auth.find("opaque=\"op\""), std::string::npos);
    EXPECT_EQ(server.GetRequest(1).body, server.GetRequest(0).body);
    ASSERT_EQ(d.answers[0].status, 200u);
    EXPECT_TRUE(d.answers[0].complete);
    EXPECT_EQ(d.answers[0].session, "first");
    ASSERT_EQ(d.answers[0].parse_result, 0);
    ASSERT_NE(d.answers[0].env, nullptr);
    EXPECT_EQ(d.answers[0].env->body.method, (uint32_t)cwmp::kInformResponse);
    EXPECT_EQ(d.answers[0].env->body.u.inform_response.max_envelopes, 1u);

    // The empty POST carries the cookie; the chunked answer is a request.
    ASSERT_TRUE(d.Post(nullptr));
    ASSERT_TRUE(RunLoopUntil([&] { return d.answers.size() == 2; }));
    EXPECT_EQ(server.GetRequest(2).Header("Cookie"), "session=s1");
    EXPECT_EQ(server.GetRequest(2).Header("Content-Length"), "0");
    ASSERT_EQ(d.answers[1].parse_result, 0);
    ASSERT_NE(d.answers[1].env, nullptr);
    ASSERT_EQ(d.answers[1].env->body.method, (uint32_t)cwmp::kGetParameterValues);
    EXPECT_TRUE(d.answers[1].complete);
    int names = 0;
    for (auto *e = d.answers[1].env->body.u.get_parameter_values.parameter_names; e; e = e->next)
        names++;
    EXPECT_EQ(names, 3);
    EXPECT_EQ(d.answers[1].session, "");  // not in this response

    // The device's answer ends with 204, and the server closes.
    cwmp::Envelope *gpvr = cwmp::SampleGetParameterValuesResponse();
    ASSERT_TRUE(d.Post(gpvr));
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, gpvr);
    ASSERT_TRUE(RunLoopUntil([&] { return d.answers.size() == 3 && d.client.IsDisconnected(); }));
    EXPECT_EQ(d.answers[2].status, 204u);
    EXPECT_TRUE(d.answers[2].complete);
    EXPECT_EQ(d.answers[2].env, nullptr);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    d.Release();
}

TEST_F(SoapRoad, AllocationFailuresOverTheSession) {
    std::string inform_response = Message(cwmp::SampleInformResponse);
    std::string gpv = Message(cwmp::SampleGetParameterValues);
    // Clean first, so that process-wide state is set up.
    auto scenario = [&](const tolvnet_test::AllocRun &) {
        ScriptedHttpServer server;
        std::string z = tolvnet_test::GzipMember(inform_response);
        server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: session=s1\r\nContent-Encoding: gzip\r\n"
                     "Content-Length: " +
                     std::to_string(z.size()) + "\r\n\r\n" + z);
        server.Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(gpv, 150));
        bool ok = false;
        {
            Device d;
            if (d.client.connect(false, 0x7f000001, server.port(), 30, nullptr, nullptr, &d.rx) == 0 &&
                RunLoopUntil([&] { return d.client.IsConnected() || d.client.IsDisconnected(); }) &&
                d.client.IsConnected()) {
                cwmp::Envelope *inform = cwmp::SampleInform(2);
                bool sent = inform && d.Post(inform);
                if (inform)
                    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, inform);
                if (sent && RunLoopUntil([&] { return d.answers.size() == 1 || d.client.IsDisconnected(); }, 5000) &&
                    d.answers.size() == 1 && d.Post(nullptr) &&
                    RunLoopUntil([&] { return d.answers.size() == 2 || d.client.IsDisconnected(); }, 5000) &&
                    d.answers.size() == 2) {
                    ok = d.answers[0].complete && d.answers[0].env &&
                         d.answers[0].env->body.method == cwmp::kInformResponse && d.answers[1].complete &&
                         d.answers[1].env && d.answers[1].env->body.method == cwmp::kGetParameterValues;
                }
            }
            d.Release();
        }
        tolvnet_test::RunLoopFor(2);
        return ok;
    };
    ASSERT_TRUE(scenario(tolvnet_test::AllocRun{0}));
    tolvnet_test::AllocFailureOptions options;
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(scenario, options);
}
