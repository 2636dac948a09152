// The HTTP client against real servers from Debian, each started here on
// 127.0.0.1 with a free port and a temporary folder:
// - nginx with the echo module: uploads come back byte for byte (/echo) or
//   are stored as files (/store/, WebDAV PUT): plain, gzip and chunked
//   bodies, and TLS with a certificate made for the test;
// - tinyproxy: the CONNECT tunnel;
// - lighttpd with mod_auth and an htdigest file: Digest (MD5, and MD5-sess
//   answers, which it verifies although its challenges name MD5) and Basic.
// Names resolve through a hosts file of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "dns_responder.h"
#include "dovovi_slab.h"
#include "gzip_member.h"
#include "http_client.h"
#include "lighttpd_config.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "nginx_server.h"
#include "raw_http_receiver.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "tls_test.h"
#include "zelcsock_loop.h"
#include "zelslab.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

using dovovi::http_client;
using tolvnet_test::FreeLoopbackPort;
using tolvnet_test::Md5Hex;
using tolvnet_test::NginxServer;
using tolvnet_test::RandomBytes;
using tolvnet_test::RawHttpReceiver;
using tolvnet_test::RawResponse;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::ServerProcess;
using tolvnet_test::TempDir;
using tolvnet_test::UniqueToken;
using tolvnet_test::WithRetries;

namespace {

// ---------------------------------------------------------------------------
// Helpers: free ports, server processes

// Sends request on a plain connection to 127.0.0.1:port and returns what
// comes back until the server closes (at most a few seconds).
std::string raw_exchange(uint16_t port, const std::string &request) {
    return tolvnet_test::ExchangeOnLoopback(port, request, 3);
}

std::string text_body(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<Param><Name>Device.X_" + std::to_string(i) + "</Name><Value>" + std::to_string(i * 7919) +
             "</Value></Param>\n";
    s.resize(n);
    return s;
}

// The content of a gzip member as the client writes it; "" when it is not one.
std::string gunzip(const std::string &body) {
    std::string out;
    return tolvnet_test::GunzipMember(body, &out) ? out : "";
}

// ---------------------------------------------------------------------------
// The servers

// nginx with /echo (the body comes back as it arrived), /store/ (WebDAV PUT
// stores it), /token (a word of this server's own, by which Start knows that
// it reached this nginx) and, with a certificate, a TLS port as well.
class Nginx : public NginxServer {
  public:
    Nginx() : NginxServer("tolvnet-http-peer") {}
    ::testing::AssertionResult Start(const std::string &cert = "", const std::string &key = "") {
        std::string token = UniqueToken();
        std::string d = dir.path();
        mkdir((d + "/store").c_str(), 0700);
        Options options;
        options.cert = cert;
        options.key = key;
        options.echo_module = true;
        options.probe = [this, token] {
            return raw_exchange(port, "GET /token HTTP/1.0\r\n\r\n").find(token) != std::string::npos;
        };
        return NginxServer::Start(
            "    client_max_body_size 64m;\n"
            "    client_body_buffer_size 64m;\n"
            "    location = /token { return 200 \"" +
                token +
                "\"; }\n"
                "    location /echo { echo_read_request_body; default_type application/octet-stream; "
                "echo_request_body; }\n"
                "    location /store/ { root " +
                d + "; dav_methods PUT; create_full_put_path on; }\n",
            options);
    }
};

class PeerTest : public tolvnet_test::HttpClientFixture {
  protected:
    static void SetUpTestSuite() {
        HttpClientFixture::SetUpTestSuite();
        hosts_ = new tolvnet_test::HostsFile({"127.0.0.1 nginx.test alias.test proxy.test"});
        csock_loop_set_hosts_file(hosts_->path().c_str());
    }
    static void TearDownTestSuite() {
        csock_loop_set_hosts_file(nullptr);
        delete hosts_;
    }
    void SetUp() override {
        HttpClientFixture::SetUp();
        // Answers a 401 once per request, as the standard receiver does.
        rx_.on_response = [this](const RawResponse &r) {
            if (r.status == 401 && !retried_ && client_->username) {
                retried_ = true;
                client_->ParseServerAuthHeader(r.Header("WWW-Authenticate").c_str());
                if (force_sess_)
                    str___set_text(&Access::algorithm(*client_), "MD5-sess");
                client_->request_again();
            }
        };
    }
    // TearDown: every slab block taken during the test is back once the
    // client's sockets are closed.
    bool WaitConnected() { return WaitOutcome() && rx_.connected_count > 0; }
    // Sends one request and waits for its final response.
    ::testing::AssertionResult Exchange(dovovi::ehttpmethod m, const std::string &host, const std::string &uri,
                                        const std::string &body, RawResponse *out, bool chunked = false) {
        retried_ = false;
        size_t before = rx_.responses.size();
        if (client_->request_begin_ex(m, host.c_str(), uri.c_str()) != 0)
            return ::testing::AssertionFailure() << "request_begin_ex";
        if (chunked)
            client_->SetChunkedEncoding(nullptr, nullptr);
        // In pieces, the last one left for request_end to send.
        size_t piece = body.size() / 3 + 1;
        for (size_t pos = 0; pos < body.size(); pos += piece) {
            size_t n = std::min(piece, body.size() - pos);
            int r = pos + n < body.size() ? client_->request_post_data_ex(body.data() + pos, (int)n)
                                          : client_->post_data(body.data() + pos, n);
            if (r < 0)
                return ::testing::AssertionFailure() << "posting the body: " << r;
        }
        if (client_->request_end(nullptr) != 0)
            return ::testing::AssertionFailure() << "request_end";
        // The final response: anything but a 401, or the answer to the
        // repeat, or a 401 that cannot be answered.
        bool done = RunLoopUntil([&] {
            size_t got = rx_.responses.size() - before;
            if (got == 0)
                return !rx_.reasons.empty();
            return rx_.responses.back().status != 401 || got >= 2 || !client_->username;
        });
        if (!done || rx_.responses.size() == before)
            return ::testing::AssertionFailure() << "no response";
        *out = rx_.responses.back();
        return ::testing::AssertionSuccess();
    }

    static tolvnet_test::HostsFile *hosts_;
    bool retried_ = false;
    bool force_sess_ = false;
};

tolvnet_test::HostsFile *PeerTest::hosts_ = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// nginx

TEST_F(PeerTest, NginxEchoesAndStoresPlainBodies) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(client_->connector(false, "nginx.test", nginx.port, 30, nullptr, nullptr, &rx_, false), 0);
    ASSERT_TRUE(WaitConnected());
    std::string body = RandomBytes(200000, 1);
    RawResponse r;
    ASSERT_TRUE(Exchange(dovovi::POST, "nginx.test", "/echo", body, &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body == body) << "echo differs: " << r.body.size() << " bytes";
    // The same connection stores a PUT.
    ASSERT_TRUE(Exchange(dovovi::PUT, "nginx.test", "/store/plain.bin", body, &r));
    EXPECT_EQ(r.status, 201u);
    EXPECT_TRUE(nginx.dir.Read("store/plain.bin") == body);
    EXPECT_TRUE(rx_.reasons.empty());
}

TEST_F(PeerTest, NginxReceivesGzipBodiesByteForByte) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(client_->connector(false, "nginx.test", nginx.port, 30, nullptr, nullptr, &rx_, true), 0);
    ASSERT_TRUE(WaitConnected());
    std::string body = text_body(150000);
    RawResponse r;
    ASSERT_TRUE(Exchange(dovovi::POST, "nginx.test", "/echo", body, &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_LT(r.body.size(), body.size() / 3);
    EXPECT_TRUE(gunzip(r.body) == body) << "the echoed gzip body does not inflate to the data";
    std::string echoed = r.body;
    // The same data again: the same bytes on the wire, stored as a file.
    ASSERT_TRUE(Exchange(dovovi::PUT, "nginx.test", "/store/body.gz", body, &r));
    EXPECT_EQ(r.status, 201u);
    std::string stored = nginx.dir.Read("store/body.gz");
    EXPECT_TRUE(stored == echoed);
    EXPECT_TRUE(gunzip(stored) == body);
    // Chunked and gzip together: one member across the chunks.
    ASSERT_TRUE(Exchange(dovovi::POST, "nginx.test", "/echo", body, &r, true));
    EXPECT_TRUE(gunzip(r.body) == body);
}

TEST_F(PeerTest, NginxReceivesChunkedBodies) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(client_->connect(false, 0x7f000001, nginx.port, 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(WaitConnected());
    std::string body = RandomBytes(100003, 2);
    RawResponse r;
    ASSERT_TRUE(Exchange(dovovi::POST, "127.0.0.1", "/echo", body, &r, true));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body == body) << "echo differs: " << r.body.size() << " bytes";
    ASSERT_TRUE(Exchange(dovovi::PUT, "127.0.0.1", "/store/chunked.bin", body, &r, true));
    EXPECT_EQ(r.status, 201u);
    EXPECT_TRUE(nginx.dir.Read("store/chunked.bin") == body);
}

TEST_F(PeerTest, NginxOverTls) {
    tolvnet_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("nginx", {"nginx.test", "127.0.0.1"}, &cert, &key));
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(cert, key));
    std::string ca = pki.ca_file();
    zelssl_params p = {};
    p.ca_file = const_cast<char *>(ca.c_str());
    p.verify = 3;

    ASSERT_EQ(client_->connector(true, "nginx.test", nginx.tls_port, 30, &p, nullptr, &rx_, false), 0);
    ASSERT_TRUE(WaitConnected()) << (rx_.reasons.empty() ? 0 : rx_.reasons[0]);
    char cn[64];
    EXPECT_GT(client_->GetPeerCertificateCommonName(cn, sizeof cn), 0);
    EXPECT_STREQ(cn, "nginx.test");
    EXPECT_TRUE(client_->IsPeerCertifiedAsHost("nginx.test"));
    EXPECT_FALSE(client_->IsPeerCertifiedAsHost("other.test"));
    std::string body = text_body(50000);
    RawResponse r;
    ASSERT_TRUE(Exchange(dovovi::POST, "nginx.test", "/echo", body, &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body == body);

    // By address, the chain is verified (the certificate names the address).
    rx_.connected_count = 0;
    ASSERT_EQ(client_->connect(true, 0x7f000001, nginx.tls_port, 30, &p, nullptr, &rx_), 0);
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(client_->IsPeerCertifiedAsHost("127.0.0.1"));

    // A name the certificate does not carry, and a CA the client does not
    // trust, are refused with their TLS reasons.
    rx_.connected_count = 0;
    rx_.reasons.clear();
    ASSERT_EQ(client_->connector(true, "alias.test", nginx.tls_port, 30, &p, nullptr, &rx_, false), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_TLS_NAME_MISMATCH});
    rx_.reasons.clear();
    ASSERT_EQ(client_->connector(true, "nginx.test", nginx.tls_port, 30, nullptr, nullptr, &rx_, false), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_TLS_UNTRUSTED});
    EXPECT_EQ(rx_.connected_count, 0);
}

// ---------------------------------------------------------------------------
// tinyproxy

TEST_F(PeerTest, TinyproxyTunnelsToNginx) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    TempDir dir{"tolvnet-http-peer"};
    uint16_t proxy_port = 0;
    ServerProcess proxy;
    ASSERT_TRUE(WithRetries([&] {
        proxy_port = FreeLoopbackPort();
        std::string token = UniqueToken();
        // The statistics page of the proxy is a file of ours: it tells our
        // proxy from any other.
        dir.Write("stats.html", token);
        dir.Write("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nAllow 127.0.0.1\n"
                                        "ConnectPort " +
                                        std::to_string(nginx.port) +
                                        "\n"
                                        "StatHost \"tinyproxy.stats\"\n"
                                        "StatFile \"" +
                                        dir.path() +
                                        "/stats.html\"\n"
                                        "PidFile \"" +
                                        dir.path() +
                                        "/tinyproxy.pid\"\n"
                                        "LogFile \"" +
                                        dir.path() + "/tinyproxy.log\"\nLogLevel Info\n");
        uint16_t p = proxy_port;
        return proxy.Start({"tinyproxy", "-d", "-c", dir.path() + "/tinyproxy.conf"}, dir.path() + "/out.log",
                           {proxy_port}, [p, token] {
                               return raw_exchange(p, "GET http://tinyproxy.stats/ HTTP/1.0\r\n\r\n").find(token) !=
                                      std::string::npos;
                           });
    }));

    ASSERT_EQ(client_->connector_http_proxy("proxy.test", proxy_port, "127.0.0.1", nginx.port, 30, &rx_), 0);
    ASSERT_TRUE(WaitConnected()) << (rx_.reasons.empty() ? 0 : rx_.reasons[0]);
    std::string body = RandomBytes(30000, 4);
    RawResponse r;
    ASSERT_TRUE(Exchange(dovovi::POST, "127.0.0.1", "/echo", body, &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body == body);

    // A port the proxy does not tunnel to: refused.
    rx_.connected_count = 0;
    rx_.reasons.clear();
    ASSERT_EQ(client_->connector_http_proxy("proxy.test", proxy_port, "127.0.0.1", 9, 30, &rx_), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty() || rx_.connected_count > 0; }));
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_EQ(rx_.reasons.size(), 1u);
    EXPECT_EQ(client_->pop_connection_error(), 1);
}

// ---------------------------------------------------------------------------
// lighttpd

class Lighttpd {
  public:
    ::testing::AssertionResult Start() {
        return WithRetries([&] { return StartOnce(); });
    }
    TempDir dir{"tolvnet-http-peer"};
    ServerProcess process;
    uint16_t port = 0;

  private:
    ::testing::AssertionResult StartOnce() {
        port = FreeLoopbackPort();
        std::string token = UniqueToken();
        std::string d = dir.path();
        mkdir((d + "/docs").c_str(), 0700);
        mkdir((d + "/docs/secret").c_str(), 0700);
        mkdir((d + "/docs/basic").c_str(), 0700);
        dir.Write("docs/token", token);
        dir.Write("docs/secret/file.txt", "digest protected");
        dir.Write("docs/basic/file.txt", "basic protected");
        std::string conf = WriteLighttpdAuthConfig(dir, port, true);
        uint16_t p = port;
        return process.Start({"lighttpd", "-D", "-f", conf}, d + "/out.log", {port}, [p, token] {
            return raw_exchange(p, "GET /token HTTP/1.0\r\n\r\n").find(token) != std::string::npos;
        });
    }
};

TEST_F(PeerTest, LighttpdAcceptsDigestAndBasicAnswers) {
    Lighttpd lighttpd;
    ASSERT_TRUE(lighttpd.Start());
    ASSERT_EQ(client_->connect(false, 0x7f000001, lighttpd.port, 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(WaitConnected());
    client_->username = DOVOVI_SLAB_STRDUP("cpe");
    client_->password = DOVOVI_SLAB_STRDUP("pa55 word");
    RawResponse r;
    // MD5: challenged, answered on the same connection.
    ASSERT_TRUE(Exchange(dovovi::GET, "127.0.0.1", "/secret/file.txt", "", &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "digest protected");
    EXPECT_EQ(rx_.responses.size(), 2u);
    EXPECT_STREQ(Access::algorithm(*client_), "MD5");
    EXPECT_EQ(Access::nonce_count(*client_), 1u);
    // The next request answers the kept challenge at once, nc 2.
    ASSERT_TRUE(Exchange(dovovi::GET, "127.0.0.1", "/secret/file.txt", "", &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(rx_.responses.size(), 3u);
    EXPECT_EQ(Access::nonce_count(*client_), 2u);

    // MD5-sess, on a new connection.
    force_sess_ = true;
    str___clear_text(&Access::nonce(*client_));
    rx_.connected_count = 0;
    ASSERT_EQ(client_->connect(false, 0x7f000001, lighttpd.port, 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(Exchange(dovovi::GET, "127.0.0.1", "/secret/file.txt", "", &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "digest protected");
    EXPECT_STREQ(Access::algorithm(*client_), "MD5-sess");
    force_sess_ = false;

    // Basic when the server asks for it.
    ASSERT_TRUE(Exchange(dovovi::GET, "127.0.0.1", "/basic/file.txt", "", &r));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "basic protected");
    EXPECT_TRUE(Access::basic_auth(*client_));

    // A wrong password stays refused.
    slab_cbcontext_free(client_->password, __FILE__, __LINE__);
    client_->password = DOVOVI_SLAB_STRDUP("wrong");
    Access::basic_auth(*client_) = false;
    str___clear_text(&Access::nonce(*client_));
    ASSERT_TRUE(Exchange(dovovi::GET, "127.0.0.1", "/secret/file.txt", "", &r));
    EXPECT_EQ(r.status, 401u);
}
