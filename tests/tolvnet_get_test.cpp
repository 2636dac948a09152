// tolvnet get against a scripted server: the content on standard output or
// in a file, -w, the exit status for each kind of outcome, request bodies
// (also compressed), extra lines and credentials, the proxy tunnel, and TLS
// with and without verification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gzip_member.h"
#include "run_command.h"
#include "loopback_peer.h"
#include "scripted_http_server.h"
#include "tls_test.h"

using tolvnet_test::ScriptedHttpServer;

namespace {

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ToolResult {
    int rc = -1;
    std::string out, err;
};

class TolvnetGet : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tolvnet-get-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const char *f : {"out", "err", "body", "saved", "upload"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    ToolResult Run(std::vector<std::string> args) {
        std::vector<std::string> program = tolvnet_test::ProgramArgv(TOLVNET_TOOL_PATH);
        program.push_back("get");
        args.insert(args.begin(), program.begin(), program.end());
        ToolResult r;
        pid_t pid = fork();
        if (pid == 0) {
            int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.rc = WEXITSTATUS(status);
        r.out = ReadAll(dir_ + "/out");
        r.err = ReadAll(dir_ + "/err");
        return r;
    }
    std::string Url(const ScriptedHttpServer &s, const std::string &path = "/") {
        return "http://127.0.0.1:" + std::to_string(s.port()) + path;
    }
    std::string dir_;
};

}  // namespace

TEST_F(TolvnetGet, ContentAndHeaderValues) {
    ScriptedHttpServer server;
    std::string content = "line one\r\nline two\n\x01\x02 binary";
    std::string z = tolvnet_test::GzipMember(content);
    server.Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nLocation: /elsewhere\r\nLink: <a>; rel=next\r\n"
                 "Link: <b>\r\nRetry-After: 120\r\nContent-Encoding: gzip\r\nContent-Length: " +
                 std::to_string(z.size()) + "\r\n\r\n" + z);
    ToolResult r = Run({"-w", "-H", "Accept-Encoding: gzip", "-A", "probe/2", Url(server, "/file?x=1")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, content);
    EXPECT_EQ(r.err, "status: 200\nContent-Type: text/plain\nLocation: /elsewhere\nLink: <a>; rel=next\n"
                     "Link: <b>\nRetry-After: 120\n");
    ASSERT_EQ(server.RequestCount(), 1u);
    tolvnet_test::RecordedRequest q = server.GetRequest(0);
    EXPECT_EQ(q.request_line, "GET /file?x=1 HTTP/1.1");
    EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(q.Header("User-Agent"), "probe/2");
    EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
}

TEST_F(TolvnetGet, ExitStatusPerOutcome) {
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
        ToolResult r = Run({Url(server)});
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(r.out, "not here\n");
        EXPECT_NE(r.err.find("HTTP status 404"), std::string::npos) << r.err;
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
        ToolResult r = Run({"-w", Url(server)});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find("Location: /x"), std::string::npos);
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", ScriptedHttpServer::After::kClose);
        ToolResult r = Run({Url(server)});
        EXPECT_EQ(r.rc, 4);
        EXPECT_EQ(r.out, "only a part");
        EXPECT_NE(r.err.find("incomplete content"), std::string::npos) << r.err;
    }
    {
        ToolResult r = Run({"http://127.0.0.1:" + std::to_string(tolvnet_test::RefusingPort()) + "/"});
        EXPECT_EQ(r.rc, 2);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    {
        ToolResult r = Run({"ftp://127.0.0.1/"});
        EXPECT_EQ(r.rc, 1);
        r = Run({"--timeout", "zero", "http://127.0.0.1/"});
        EXPECT_EQ(r.rc, 1);
    }
}

TEST_F(TolvnetGet, AnswersDigestChallenges) {
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n";
    {
        ScriptedHttpServer server;
        server.Reply(challenge);
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin");
        ToolResult r = Run({"-u", "user:secret", Url(server, "/private")});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "in");
        ASSERT_EQ(server.RequestCount(), 2u);
        EXPECT_EQ(server.GetRequest(1).Header("Authorization").rfind("Digest username=\"user\"", 0), 0u);
        EXPECT_EQ(server.GetRequest(1).connection, 0u);
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
    {
        ScriptedHttpServer server;
        server.Reply(challenge);
        server.Reply(challenge);
        ToolResult r = Run({"-u", "user:wrong", Url(server)});
        EXPECT_EQ(r.rc, 5);
        EXPECT_NE(r.err.find("authentication failed"), std::string::npos) << r.err;
    }
    {
        // A challenge on a closing connection: repeated on a new one.
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                     "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n",
                     ScriptedHttpServer::After::kClose);
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ToolResult r = Run({"-u", "user:secret", Url(server)});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "ok");
        ASSERT_EQ(server.RequestCount(), 2u);
        EXPECT_EQ(server.GetRequest(1).connection, 1u);
        EXPECT_NE(server.GetRequest(1).Header("Authorization"), "");
    }
}

TEST_F(TolvnetGet, RequestBodies) {
    std::ofstream(dir_ + "/body", std::ios::binary) << "<Inform/>";
    std::ofstream(dir_ + "/upload", std::ios::binary) << std::string("file\0bytes", 10);
    ScriptedHttpServer server;
    for (int i = 0; i < 4; i++)
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Run({"-d", "@" + dir_ + "/body", "-H", "X-Extra: 1", Url(server, "/soap")}).rc, 0);
    EXPECT_EQ(Run({"--form", "a=1", "--form", "b=x y&z", Url(server)}).rc, 0);
    EXPECT_EQ(Run({"-X", "PUT", "--chunked", "-d", "chunked data", Url(server)}).rc, 0);
    EXPECT_EQ(Run({"-F", "f=@" + dir_ + "/upload", "-o", dir_ + "/saved", Url(server)}).rc, 0);
    ASSERT_EQ(server.RequestCount(), 4u);
    tolvnet_test::RecordedRequest soap = server.GetRequest(0);
    EXPECT_EQ(soap.method, "POST");
    EXPECT_EQ(soap.body, "<Inform/>");
    EXPECT_EQ(soap.Header("X-Extra"), "1");
    EXPECT_EQ(soap.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    tolvnet_test::RecordedRequest form = server.GetRequest(1);
    EXPECT_EQ(form.body, "a=1&b=x+y%26z");
    EXPECT_EQ(form.Header("Content-Type"), "application/x-www-form-urlencoded");
    tolvnet_test::RecordedRequest put = server.GetRequest(2);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_TRUE(put.chunked);
    EXPECT_EQ(put.body, "chunked data");
    tolvnet_test::RecordedRequest multi = server.GetRequest(3);
    EXPECT_NE(multi.body.find("name=\"f\"; filename=\"upload\""), std::string::npos);
    EXPECT_NE(multi.body.find(std::string("file\0bytes", 10)), std::string::npos);
    EXPECT_EQ(ReadAll(dir_ + "/saved"), "");
}

TEST_F(TolvnetGet, GzipSendsTheBodyAsOneMember) {
    // Text that compresses, with bytes no command line could carry.
    std::string data;
    for (int i = 0; i < 400; i++)
        data += "<Name>Device.Info." + std::to_string(i) + "</Name>" + std::string("\0\x1f\x8b", 3);
    std::ofstream(dir_ + "/body", std::ios::binary) << data;
    struct {
        std::vector<std::string> args;
        bool chunked;
    } cases[] = {
        {{"--gzip", "-d", "@" + dir_ + "/body"}, false},
        {{"--gzip", "--chunked", "-X", "PUT", "-d", "@" + dir_ + "/body"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunked ? "chunked" : "with a length");
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        std::vector<std::string> args = c.args;
        args.push_back(Url(server, "/up"));
        ToolResult r = Run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(server.RequestCount(), 1u);
        tolvnet_test::RecordedRequest q = server.GetRequest(0);
        EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
        EXPECT_EQ(q.chunked, c.chunked);
        EXPECT_FALSE(q.malformed);
        if (!c.chunked) {
            EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
        }
        std::string inflated;
        ASSERT_TRUE(tolvnet_test::GunzipMember(q.body, &inflated));
        EXPECT_TRUE(inflated == data) << "inflated " << inflated.size() << " bytes of " << data.size();
        EXPECT_LT(q.body.size(), data.size());
    }
}

TEST_F(TolvnetGet, BasicSendsCredentialsWithTheFirstRequest) {
    struct {
        bool basic;
        const char *authorization;  // of the one request
    } cases[] = {
        {true, "Basic Y3BlOnBhc3Mgd29yZA=="},  // cpe:pass word
        {false, ""},                           // -u alone waits for a challenge
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.basic ? "--basic" : "-u only");
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::vector<std::string> args = {"-u", "cpe:pass word"};
        if (c.basic)
            args.push_back("--basic");
        args.push_back(Url(server));
        ToolResult r = Run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "ok");
        ASSERT_EQ(server.RequestCount(), 1u);
        EXPECT_EQ(server.GetRequest(0).Header("Authorization"), c.authorization);
    }
}

TEST_F(TolvnetGet, VerboseTracesTheExchangeWithoutSecrets) {
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                 "Content-Length: 0\r\n\r\n");
    server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: sid=Cookie0Value\r\nContent-Length: 2\r\n\r\nin");
    ToolResult r = Run({"-v", "-u", "user:secret", "-H", "Cookie: mine=Cookie1Value", Url(server, "/private")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "in");
    for (const char *line : {"> GET /private HTTP/1.1\n", "< HTTP/1.1 401 Unauthorized\n",
                             "> Authorization: [masked]\n", "> Cookie: [masked]\n", "< Set-Cookie: [masked]\n",
                             "< [body: 2 bytes]\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " not in:\n" << r.err;
    ASSERT_EQ(server.RequestCount(), 2u);
    std::string digest = server.GetRequest(1).Header("Authorization");
    for (const std::string &secret : {std::string("secret"), std::string("Cookie0Value"), std::string("Cookie1Value"),
                                      digest.substr(digest.find("response=") + 10, 32)})
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in:\n" << r.err;
    // Without -v there is no trace.
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    r = Run({Url(server)});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(TolvnetGet, ProxyTunnelCarriesTheRequest) {
    // The target port refuses connections: only the tunnel reaches it.
    std::string target = "127.0.0.1:" + std::to_string(tolvnet_test::RefusingPort());
    struct {
        const char *proxy_answer;
        int rc;
        const char *out;
        const char *err;  // part of standard error
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 0, "tunnel\n", ""},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 2, "", "cannot connect"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proxy_answer);
        ScriptedHttpServer proxy;
        proxy.Reply(c.proxy_answer);
        proxy.Reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ntunnel\n");
        ToolResult r = Run({"--proxy", "127.0.0.1:" + std::to_string(proxy.port()), "http://" + target + "/x?y=1"});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        ASSERT_GE(proxy.RequestCount(), 1u);
        EXPECT_EQ(proxy.GetRequest(0).raw, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
        if (c.rc != 0) {
            EXPECT_EQ(proxy.RequestCount(), 1u);
            continue;
        }
        ASSERT_EQ(proxy.RequestCount(), 2u);
        tolvnet_test::RecordedRequest q = proxy.GetRequest(1);
        EXPECT_EQ(q.connection, 0u);
        EXPECT_EQ(q.request_line, "GET /x?y=1 HTTP/1.1");
        EXPECT_EQ(q.Header("Host"), target);
    }
    // Arguments the tunnel does not take.
    EXPECT_EQ(Run({"--proxy", "127.0.0.1", "http://" + target + "/"}).rc, 1);
    EXPECT_EQ(Run({"--proxy", "127.0.0.1:0", "http://" + target + "/"}).rc, 1);
    EXPECT_EQ(Run({"--proxy", "127.0.0.1:3128", "https://" + target + "/"}).rc, 1);
}

TEST_F(TolvnetGet, InsecureSkipsOnlyTheCertificateCheck) {
    tolvnet_test::TestPki pki;  // a CA the system does not trust
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("srv", {"127.0.0.1"}, &cert, &key));
    tolvnet_test::TlsTestServer server(cert, key);
    ASSERT_TRUE(server.ok());
    server.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecure\n");
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/t";
    struct {
        std::vector<std::string> args;
        int rc;
        const char *out;
        const char *err;  // part of standard error
    } cases[] = {
        {{"--insecure"}, 0, "secure\n", ""},
        {{}, 2, "", "the server's certificate is not trusted"},
        {{"--cacert", pki.ca_file()}, 0, "secure\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "verified" : c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back(url);
        ToolResult r = Run(args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The refused handshake never carried the request.
    EXPECT_EQ(server.handshakes(), 2);
    EXPECT_EQ(server.failures(), 1);
}

TEST_F(TolvnetGet, TimeoutWhenTheServerNeverAnswers) {
    ScriptedHttpServer server;
    server.Hold();  // the request arrives and the connection stays open
    ToolResult r = Run({"--timeout", "1", Url(server)});
    EXPECT_EQ(r.rc, 6) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("timed out waiting for the server"), std::string::npos) << r.err;
    EXPECT_EQ(server.RequestCount(), 1u);
}
