// tolvnet get against a scripted server: the content on standard output or
// in a file, -i, -I, -w, -H, -L, cookie files, time limits, curl's exit
// status for each kind of outcome, request bodies (also compressed),
// credentials, the proxy tunnel, and TLS with and without verification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gzip_member.h"
#include "run_command.h"
#include "loopback_peer.h"
#include "scripted_http_server.h"
#include "temp_dir.h"
#include "test_files.h"
#include "tls_test.h"

using tolvnet_test::ReadFile;
using tolvnet_test::ScriptedHttpServer;

namespace {

struct ToolResult {
    int rc = -1;  // -2: killed by the watchdog
    std::string out, err;
    double cpu_seconds = 0;  // user and system time of the tool
};

// A server on 127.0.0.1 for one connection: it reads the request header,
// sends head and then, while the client takes it, what more() gives (until
// it gives "" or 256 MiB have gone); then it waits for the client to close.
// An empty more() sends nothing after the head: a silent peer.
class StreamingServer {
  public:
    StreamingServer(const std::string &head, std::function<std::string(size_t sent)> more)
        : head_(head), more_(std::move(more)) {
        fd_ = tolvnet_test::ListenOnLoopback(AF_INET, 4, &port_);
        if (fd_ >= 0)
            thread_ = std::thread([this] { Serve(); });
    }
    ~StreamingServer() {
        stop_ = true;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    size_t sent() const { return sent_; }

  private:
    void Serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        timeval tv = {0, 200000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[4096];
        while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n == 0)
                break;
            if (n > 0)
                request.append(buf, (size_t)n);
        }
        std::string out = head_;
        size_t at = 0;
        while (!stop_ && sent_ < (256u << 20)) {
            if (at == out.size()) {
                out = more_ ? more_(sent_) : "";
                at = 0;
                if (out.empty())
                    break;
            }
            ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += (size_t)n;
                sent_ += (size_t)n;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;  // the client has gone
            }
        }
        // Wait until the client closes (or the test ends).
        while (!stop_) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
        close(c);
    }

    std::string head_;
    std::function<std::string(size_t)> more_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
};

class TolvnetGet : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        dir_ = temp_.path();
    }
    // Runs the tool; a run longer than watchdog_s seconds is killed (rc -2).
    ToolResult Run(std::vector<std::string> args, int watchdog_s = 600) {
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
        struct rusage usage = {};
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool killed = false;
        for (;;) {
            pid_t w = pid > 0 ? wait4(pid, &status, WNOHANG, &usage) : -1;
            if (w != 0)
                break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (!killed && now.tv_sec - start.tv_sec > watchdog_s) {
                kill(pid, SIGKILL);
                killed = true;
            }
            usleep(10000);
        }
        if (!killed && WIFEXITED(status))
            r.rc = WEXITSTATUS(status);
        if (killed)
            r.rc = -2;
        r.cpu_seconds =
            usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        r.out = ReadFile(dir_ + "/out");
        r.err = ReadFile(dir_ + "/err");
        return r;
    }
    std::string Url(const ScriptedHttpServer &s, const std::string &path = "/") {
        return "http://127.0.0.1:" + std::to_string(s.port()) + path;
    }
    tolvnet_test::TempDir temp_{"tolvnet-get"};  // removed with its files after each test
    std::string dir_;                            // temp_'s path
};

// Every cookie pair of a request, over all its Cookie lines, joined by "; ".
std::string CookiesOf(const tolvnet_test::RecordedRequest &q) {
    std::string all;
    for (const auto &h : q.headers)
        if (strcasecmp(h.first.c_str(), "Cookie") == 0)
            all += (all.empty() ? "" : "; ") + h.second;
    return all;
}

}  // namespace

TEST_F(TolvnetGet, ContentHeadersAndWriteOut) {
    ScriptedHttpServer server;
    std::string content = "line one\r\nline two\n\x01\x02 binary";
    std::string z = tolvnet_test::GzipMember(content);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nLink: <a>; rel=next\r\n"
                       "Retry-After: 120\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(z.size()) + "\r\n\r\n";
    server.Reply(head + z);
    ToolResult r = Run({"-i", "-w", "%{http_code} %{content_type} %{size_download} %{num_redirects}\\n", "--compressed",
                        "-A", "probe/2", Url(server, "/file?x=1")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, head + content + "200 text/plain " + std::to_string(content.size()) + " 0\n");
    ASSERT_EQ(server.RequestCount(), 1u);
    tolvnet_test::RecordedRequest q = server.GetRequest(0);
    EXPECT_EQ(q.request_line, "GET /file?x=1 HTTP/1.1");
    EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(q.Header("User-Agent"), "probe/2");
    EXPECT_EQ(q.Header("Accept-Encoding"), "deflate, gzip");
}

TEST_F(TolvnetGet, HeadWritesTheHeadersOnly) {
    ScriptedHttpServer server;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Kind: probe\r\n\r\n";
    server.Reply(head);
    ToolResult r = Run({"-I", Url(server, "/big")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, head);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.GetRequest(0).request_line, "HEAD /big HTTP/1.1");
}

// A header of the same name replaces the tool's own, "NAME:" removes one of
// the tool's own, other lines go out as given, and a line without a colon is
// refused before anything is sent.
TEST_F(TolvnetGet, HeaderLinesReplaceAndRemove) {
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ToolResult r =
        Run({"-H", "Host: example.test", "-H", "User-Agent: mine/1", "-H", "Content-Type: text/plain", "-H",
             "X-Once: first", "-H", "X-Once: second", "-H", "X-Gone: 1", "-H", "X-Gone:", "-d", "body", Url(server)});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(server.RequestCount(), 1u);
    tolvnet_test::RecordedRequest q = server.GetRequest(0);
    EXPECT_EQ(q.Count("Host"), 1u);
    EXPECT_EQ(q.Header("Host"), "example.test");
    EXPECT_EQ(q.Count("User-Agent"), 1u);
    EXPECT_EQ(q.Header("User-Agent"), "mine/1");
    EXPECT_EQ(q.Count("Content-Type"), 1u);
    EXPECT_EQ(q.Header("Content-Type"), "text/plain");
    EXPECT_EQ(q.Count("X-Once"), 2u);
    EXPECT_EQ(q.Header("X-Once"), "first");
    EXPECT_EQ(q.Count("X-Gone"), 1u);

    ScriptedHttpServer second;
    second.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    r = Run({"-H", "User-Agent:", "--compressed", "-H", "Accept-Encoding: br", Url(second)});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(second.RequestCount(), 1u);
    EXPECT_EQ(second.GetRequest(0).Count("User-Agent"), 0u);
    EXPECT_EQ(second.GetRequest(0).Count("Accept-Encoding"), 1u);
    EXPECT_EQ(second.GetRequest(0).Header("Accept-Encoding"), "br");

    for (const char *bad : {"NoColon", ": no name", "Host:"}) {
        r = Run({"-H", bad, Url(second)});
        EXPECT_EQ(r.rc, 2) << bad;
        EXPECT_NE(r.err.find("tolvnet get: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(second.RequestCount(), 1u);
}

TEST_F(TolvnetGet, ExitStatusPerOutcome) {
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
        server.Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
        ToolResult r = Run({Url(server)});
        EXPECT_EQ(r.rc, 0) << r.err;  // any status is an answer
        EXPECT_EQ(r.out, "not here\n");
        r = Run({"-f", Url(server)});
        EXPECT_EQ(r.rc, 22);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("returned error: 404"), std::string::npos) << r.err;
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
        ToolResult r = Run({"-w", "%{http_code} %{redirect_url}", Url(server, "/a/b")});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "302 " + Url(server, "/x"));
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", ScriptedHttpServer::After::kClose);
        ToolResult r = Run({Url(server)});
        EXPECT_EQ(r.rc, 18);
        EXPECT_EQ(r.out, "only a part");
        EXPECT_NE(r.err.find("incomplete content: the response of 127.0.0.1 port " + std::to_string(server.port()) +
                             " ended before its end (status 200)"),
                  std::string::npos)
            << r.err;
    }
    {
        ScriptedHttpServer server;
        server.CloseWithoutReply();
        ToolResult r = Run({Url(server)});
        EXPECT_EQ(r.rc, 52) << r.err;
    }
    {
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nno colon\r\n\r\n");
        EXPECT_EQ(Run({Url(server)}).rc, 8);
    }
    {
        ToolResult r = Run({"http://127.0.0.1:" + std::to_string(tolvnet_test::RefusingPort()) + "/"});
        EXPECT_EQ(r.rc, 7);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        r = Run({"-s", "http://127.0.0.1:" + std::to_string(tolvnet_test::RefusingPort()) + "/"});
        EXPECT_EQ(r.rc, 7);
        EXPECT_EQ(r.err, "");
        r = Run({"-sS", "http://127.0.0.1:" + std::to_string(tolvnet_test::RefusingPort()) + "/"});
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    struct {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{"ftp://127.0.0.1/"}, 1},
        {{"http://[::1/"}, 3},
        {{"http://127.0.0.1:99999/"}, 3},
        {{"--timeout", "zero", "http://127.0.0.1/"}, 2},
        {{"--no-such-option", "http://127.0.0.1/"}, 2},
        {{"-d", "@/nonexistent/file", "http://127.0.0.1/"}, 26},
        {{}, 2},
    };
    for (const auto &c : cases) {
        ToolResult r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << (c.args.empty() ? "(none)" : c.args[0]) << ": " << r.err;
    }
}

// Each redirection kind: 301 and 302 turn POST into GET, 303 turns it into
// GET always, 307 and 308 repeat the method and the body.
TEST_F(TolvnetGet, LocationFollowsEachKindOfRedirection) {
    struct {
        int status;
        const char *method;  // of the repeated request
        bool body;
    } cases[] = {
        {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 " + std::to_string(c.status) +
                     " Moved\r\nLocation: next?q=1\r\nContent-Length: 0\r\n\r\n");
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        ToolResult r =
            Run({"-L", "-d", "payload", "-w", "|%{num_redirects} %{url_effective}", Url(server, "/dir/start")});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "done|1 " + Url(server, "/dir/next?q=1"));
        ASSERT_EQ(server.RequestCount(), 2u);
        tolvnet_test::RecordedRequest q = server.GetRequest(1);
        EXPECT_EQ(q.request_line, std::string(c.method) + " /dir/next?q=1 HTTP/1.1");
        EXPECT_EQ(q.body, c.body ? "payload" : "");
    }
}

// A URL or a value that would add header lines is refused before anything
// is sent: curl's exit 3 for the URL, a usage error for -H, -A and -b.  The
// dot segments of a URL go, as curl's do.
TEST_F(TolvnetGet, HostileUrlsAndValuesNeverReachTheWire) {
    ScriptedHttpServer server;
    const struct {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{Url(server, "/dev?x\r\nX-Injected: 1\r\nY:")}, 3},
        {{Url(server, "/a\nX-Injected: 1")}, 3},
        {{Url(server, "/a b HTTP/1.0")}, 3},
        {{Url(server, "/a\tb")}, 3},
        {{Url(server, "/#\x01")}, 3},
        {{"-H", "X-A: 1\r\nX-Injected: 1", Url(server)}, 2},
        {{"-H", "Host: h\nX-Injected: 1", Url(server)}, 2},
        {{"-A", "agent\r\nX-Injected: 1", Url(server)}, 2},
        {{"-b", "a=1\r\nX-Injected: 1", Url(server)}, 2},
        // The user name would go into a Digest answer as it stands.
        {{"-u", "cpe\"\r\nX-Injected: 1\r\nY: \":pw", Url(server)}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ToolResult r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);

    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ToolResult r = Run({"-w", "|%{url_effective}", Url(server, "/echo/../x/./y")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "ok|" + Url(server, "/x/y"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.GetRequest(0).request_line, "GET /x/y HTTP/1.1");
}

// A Location is resolved as RFC 3986 section 5.2 says (dot segments
// removed), its spaces percent-encoded as curl does; one holding a control
// character is not followed (exit 3, as curl).
TEST_F(TolvnetGet, LocationsAreEncodedResolvedOrRefused) {
    const struct {
        std::string location;
        const char *next;  // the request line of the redirection, or NULL
        int rc;
    } cases[] = {
        {"/a b HTTP/1.0", "GET /a%20b%20HTTP/1.0 HTTP/1.1", 0},
        {"/echo/../x/./y/..", "GET /x/ HTTP/1.1", 0},
        {"../../up/x y?a b#frag z", "GET /up/x%20y?a+b HTTP/1.1", 0},
        {"../../../../../etc", "GET /etc HTTP/1.1", 0},
        {"\t /lead\t ", "GET /lead HTTP/1.1", 0},
        // A control character other than tab fails the response itself
        // (exit 8); a tab in a Location is refused by the tool (exit 3).
        {"/p\x01q", nullptr, 8},
        {"/p\tq", nullptr, 3},
        {"/p\x7fq", nullptr, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ToolResult r = Run({"-L", Url(server, "/d1/d2/start")});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        ASSERT_EQ(server.RequestCount(), c.next ? 2u : 1u);
        if (c.next) {
            EXPECT_EQ(server.GetRequest(1).request_line, c.next);
        }
    }
}

// A NUL in the Location's line: the response is unreadable (as curl's
// exit 8) and the redirection is not followed.
TEST_F(TolvnetGet, NulInALocationIsNotFollowed) {
    ScriptedHttpServer server;
    server.Reply(std::string("HTTP/1.1 302 Found\r\nLocation: /p\0q\r\nContent-Length: 0\r\n\r\n", 57));
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ToolResult r = Run({"-L", Url(server, "/start")});
    EXPECT_EQ(r.rc, 8) << r.err;
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(TolvnetGet, RedirectionLoopStopsAtMaxRedirs) {
    ScriptedHttpServer server;
    for (int i = 0; i < 5; i++)
        server.Reply("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    ToolResult r = Run({"-L", "--max-redirs", "3", Url(server)});
    EXPECT_EQ(r.rc, 47) << r.err;
    EXPECT_EQ(server.RequestCount(), 4u);  // the first and three redirections
    EXPECT_NE(r.err.find("maximum (3) redirects followed"), std::string::npos) << r.err;
}

// Credentials go to the first host only, unless --location-trusted.
TEST_F(TolvnetGet, CredentialsStayWithTheFirstHost) {
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        ScriptedHttpServer::Options v6;
        v6.ipv6 = true;
        ScriptedHttpServer other(v6);
        other.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 302 Found\r\nLocation: http://[::1]:" + std::to_string(other.port()) +
                     "/there\r\nContent-Length: 0\r\n\r\n");
        ToolResult r = Run({trusted ? "--location-trusted" : "-L", "--basic",
                            "http://us%3Aer:pa%40ss@127.0.0.1:" + std::to_string(server.port()) + "/"});
        EXPECT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(server.RequestCount(), 1u);
        ASSERT_EQ(other.RequestCount(), 1u);
        // "us:er" and "pa@ss", percent-decoded from the URL.
        EXPECT_EQ(server.GetRequest(0).Header("Authorization"), "Basic dXM6ZXI6cGFAc3M=");
        EXPECT_EQ(other.GetRequest(0).Header("Authorization"), trusted ? "Basic dXM6ZXI6cGFAc3M=" : "");
    }
}

// The credentials (-u, -H Authorization), -H Cookie and -b NAME=VALUE go
// to the first URL's scheme, host and port only: not from https to http on
// the same host, not to another port; --location-trusted sends them on.
TEST_F(TolvnetGet, CredentialsStayWithTheFirstOrigin) {
    tolvnet_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("srv", {"127.0.0.1"}, &cert, &key));
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        ScriptedHttpServer plain;
        plain.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        tolvnet_test::TlsTestServer tls(cert, key);
        ASSERT_TRUE(tls.ok());
        tls.SetReply("HTTP/1.1 302 Found\r\nLocation: " + Url(plain, "/plain") + "\r\nContent-Length: 0\r\n\r\n");
        ToolResult r = Run({trusted ? "--location-trusted" : "-L", "--cacert", pki.ca_file(), "-u", "cpe:secret",
                            "--basic", "https://127.0.0.1:" + std::to_string(tls.port()) + "/"});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(tls.received().find("Authorization: Basic Y3BlOnNlY3JldA==\r\n"), std::string::npos);
        ASSERT_EQ(plain.RequestCount(), 1u);
        EXPECT_EQ(plain.GetRequest(0).Header("Authorization"), trusted ? "Basic Y3BlOnNlY3JldA==" : "");
    }
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "other port, trusted" : "other port");
        ScriptedHttpServer other;
        other.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ScriptedHttpServer first;
        first.Reply("HTTP/1.1 307 Moved\r\nLocation: " + Url(other, "/o") + "\r\nContent-Length: 0\r\n\r\n");
        ToolResult r = Run({trusted ? "--location-trusted" : "-L", "-H", "Authorization: Bearer t0k", "-H",
                            "Cookie: hc=1", "-H", "X-Other: 1", Url(first)});
        EXPECT_EQ(r.rc, 0) << r.err;
        tolvnet_test::RecordedRequest q = first.GetRequest(0), o = other.GetRequest(0);
        EXPECT_EQ(q.Header("Authorization"), "Bearer t0k");
        EXPECT_EQ(CookiesOf(q), "hc=1");
        EXPECT_EQ(o.Header("Authorization"), trusted ? "Bearer t0k" : "");
        EXPECT_EQ(CookiesOf(o), trusted ? "hc=1" : "");
        EXPECT_EQ(o.Header("X-Other"), "1");

        ScriptedHttpServer other2;
        other2.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ScriptedHttpServer first2;
        first2.Reply("HTTP/1.1 302 Found\r\nLocation: " + Url(other2, "/o") + "\r\nContent-Length: 0\r\n\r\n");
        r = Run({trusted ? "--location-trusted" : "-L", "-b", "sid=s3", Url(first2)});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(CookiesOf(first2.GetRequest(0)), "sid=s3");
        EXPECT_EQ(CookiesOf(other2.GetRequest(0)), trusted ? "sid=s3" : "");
    }
}

// A Digest challenge from another port is not answered without
// --location-trusted: its 401 is the server's answer, as curl gives it.
TEST_F(TolvnetGet, DigestChallengeOfAnotherOriginIsNotAnswered) {
    const char kChallenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
                              "qop=\"auth\"\r\nContent-Length: 6\r\n\r\ndenied";
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        ScriptedHttpServer other;
        other.Reply(kChallenge);
        other.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ScriptedHttpServer first;
        first.Reply("HTTP/1.1 302 Found\r\nLocation: " + Url(other, "/o") + "\r\nContent-Length: 0\r\n\r\n");
        ToolResult r =
            Run({trusted ? "--location-trusted" : "-L", "-u", "cpe:secret", "-w", "|%{http_code}", Url(first)});
        EXPECT_EQ(r.rc, 0) << r.err;
        // (The 401's own content is written, as curl writes it.)
        EXPECT_EQ(r.out, trusted ? "ok|200" : "denied|401");
        ASSERT_EQ(other.RequestCount(), trusted ? 2u : 1u);
        EXPECT_EQ(other.GetRequest(0).Header("Authorization"), "");
        if (trusted) {
            EXPECT_EQ(other.GetRequest(1).Header("Authorization").compare(0, 16, "Digest username="), 0);
        }
    }
}

// The jar keeps each cookie with the host (or Domain=) it came from, its
// path, its secure flag and its expiry: a cookie of 127.0.0.1 goes to
// 127.0.0.1 on any port, never to localhost; a foreign or one-label
// Domain= and a Secure cookie over http are not kept; Max-Age=0 and a past
// Expires remove; -c writes curl's columns.
TEST_F(TolvnetGet, CookieJarKeepsEachCookieWithItsOrigin) {
    ScriptedHttpServer third, second, first;
    first.Reply("HTTP/1.1 302 Found\r\n"
                "Set-Cookie: host=1\r\n"
                "Set-Cookie: sub=2; Path=/b\r\n"
                "Set-Cookie: deep=3; Path=/b/x\r\n"
                "Set-Cookie: elsewhere=4; Path=/c\r\n"
                "Set-Cookie: foreign=5; Domain=example.com\r\n"
                "Set-Cookie: tld=6; Domain=com\r\n"
                "Set-Cookie: secure=7; Secure\r\n"
                "Set-Cookie: old=8; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                "Set-Cookie: later=9; Max-Age=1000\r\n"
                "Set-Cookie: gone=10\r\n"
                "Location: http://localhost:" +
                std::to_string(second.port()) + "/b\r\nContent-Length: 0\r\n\r\n");
    second.Reply("HTTP/1.1 302 Found\r\nSet-Cookie: loc=11\r\nSet-Cookie: dom=12; Domain=127.0.0.1\r\n"
                 "Location: " +
                 Url(third, "/b/x/page") + "\r\nContent-Length: 0\r\n\r\n");
    // Removed only with its own path ("/b/x" would be this page's default).
    third.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: gone=; Path=/; Max-Age=0\r\nContent-Length: 2\r\n\r\nok");
    long long before = (long long)time(nullptr);
    ToolResult r = Run({"-L", "-c", dir_ + "/jar", Url(first, "/a")});
    long long after = (long long)time(nullptr);
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(second.RequestCount(), 1u);
    ASSERT_EQ(third.RequestCount(), 1u);
    EXPECT_EQ(CookiesOf(second.GetRequest(0)), "");
    // Longer paths first, then in the order they were set.
    EXPECT_EQ(CookiesOf(third.GetRequest(0)), "deep=3; sub=2; host=1; later=9; gone=10");

    std::istringstream jar(ReadFile(dir_ + "/jar"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(jar, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << ReadFile(dir_ + "/jar");
    EXPECT_EQ(lines[5], "localhost\tFALSE\t/\tFALSE\t0\tloc\t11");
    EXPECT_EQ(lines[0], "127.0.0.1\tFALSE\t/\tFALSE\t0\thost\t1");
    EXPECT_EQ(lines[1], "127.0.0.1\tFALSE\t/b\tFALSE\t0\tsub\t2");
    EXPECT_EQ(lines[2], "127.0.0.1\tFALSE\t/b/x\tFALSE\t0\tdeep\t3");
    EXPECT_EQ(lines[3], "127.0.0.1\tFALSE\t/c\tFALSE\t0\telsewhere\t4");
    std::istringstream later(lines[4]);
    std::vector<std::string> f;
    for (std::string field; std::getline(later, field, '\t');)
        f.push_back(field);
    ASSERT_EQ(f.size(), 7u) << lines[4];
    EXPECT_EQ(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[5] + " " + f[6], "127.0.0.1 FALSE / FALSE later 9");
    long long expiry = atoll(f[4].c_str());
    EXPECT_GE(expiry, before + 1000);
    EXPECT_LE(expiry, after + 1000);
}

// -b FILE reads curl's columns: a domain cookie (leading dot, TRUE) goes to
// the hosts under its domain, a host-only one to its host alone; paths,
// the secure flag and the expiry hold.
TEST_F(TolvnetGet, CookieFileColumnsDecideWhereEachCookieGoes) {
    std::ofstream(dir_ + "/jar") << "# Netscape HTTP Cookie File\n"
                                    ".localhost\tTRUE\t/\tFALSE\t0\tdomain\td\n"
                                    "127.0.0.1\tFALSE\t/\tFALSE\t0\tip\ti\n"
                                    "localhost\tFALSE\t/p\tFALSE\t0\tpath\tp\n"
                                    "localhost\tFALSE\t/\tTRUE\t0\tsecure\ts\n"
                                    "localhost\tFALSE\t/\tFALSE\t1\texpired\te\n"
                                    "#HttpOnly_localhost\tFALSE\t/\tFALSE\t4102444800\thidden\th\n"
                                    "sub.localhost\tFALSE\t/\tFALSE\t0\tsub\tno\n";
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string local = "http://localhost:" + std::to_string(server.port());
    ToolResult r = Run({"-b", dir_ + "/jar", local + "/p/q"});
    EXPECT_EQ(r.rc, 0) << r.err;
    r = Run({"-b", dir_ + "/jar", "-c", dir_ + "/out", local + "/"});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(CookiesOf(server.GetRequest(0)), "path=p; domain=d; hidden=h");
    EXPECT_EQ(CookiesOf(server.GetRequest(1)), "domain=d; hidden=h");
    std::string out = ReadFile(dir_ + "/out");
    EXPECT_NE(out.find("\n.localhost\tTRUE\t/\tFALSE\t0\tdomain\td\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n#HttpOnly_localhost\tFALSE\t/\tFALSE\t4102444800\thidden\th\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("expired"), std::string::npos) << out;
}

TEST_F(TolvnetGet, CookieFilesAreReadAndWritten) {
    std::ofstream(dir_ + "/body") << "# Netscape HTTP Cookie File\n"
                                     "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n"
                                     "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thidden\tyes\n"
                                     "other.test\tFALSE\t/\tFALSE\t0\tforeign\tno\n"
                                     "127.0.0.1\tFALSE\t/\tFALSE\t1\texpired\tno\n"
                                     "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure\tno\n";
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nSet-Cookie: new=1; Path=/\r\nContent-Length: 0\r\n\r\n");
    ToolResult r = Run({"-b", dir_ + "/body", "-c", dir_ + "/saved", Url(server)});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(server.RequestCount(), 1u);
    tolvnet_test::RecordedRequest q = server.GetRequest(0);
    EXPECT_EQ(q.Count("Cookie"), 1u);
    EXPECT_EQ(q.Header("Cookie"), "sid=abc; hidden=yes");
    std::string jar = ReadFile(dir_ + "/saved");
    EXPECT_NE(jar.find("127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n"), std::string::npos) << jar;
    EXPECT_NE(jar.find("127.0.0.1\tFALSE\t/\tFALSE\t0\tnew\t1\n"), std::string::npos) << jar;

    ScriptedHttpServer second;
    second.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    r = Run({"-b", "a=1; b=2", Url(second)});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(second.RequestCount(), 1u);
    EXPECT_EQ(second.GetRequest(0).Count("Cookie"), 1u);
    EXPECT_EQ(second.GetRequest(0).Header("Cookie"), "a=1; b=2");
}

TEST_F(TolvnetGet, OutputFilesAndVersion) {
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    EXPECT_EQ(Run({"-o", dir_ + "/saved", Url(server)}).rc, 0);
    EXPECT_EQ(ReadFile(dir_ + "/saved"), "first");
    // -O names the file after the URL's last segment, in the working folder.
    char cwd_buf[4096];
    ASSERT_NE(getcwd(cwd_buf, sizeof cwd_buf), nullptr);
    std::string cwd = cwd_buf;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ToolResult r = Run({"-O", Url(server, "/files/body?v=2")});
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ + "/body"), "second");
    EXPECT_EQ(Run({"-O", Url(server, "/")}).rc, 23);

    r = Run({"--version"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("tolvnet ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("(libtolvnet "), std::string::npos) << r.out;
}

TEST_F(TolvnetGet, TimeLimits) {
    {
        // Headers, then silence: the whole-transfer limit ends it.
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
        ToolResult r = Run({"-m", "0.5", Url(server)});
        EXPECT_EQ(r.rc, 28) << r.err;
        EXPECT_EQ(r.out, "some");
    }
    {
        // A TLS handshake the plain server never answers.
        ScriptedHttpServer server;
        ToolResult r =
            Run({"--connect-timeout", "0.5", "-k", "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
        EXPECT_EQ(r.rc, 28) << r.err;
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
        EXPECT_EQ(r.rc, 67);
        EXPECT_NE(r.err.find("127.0.0.1 port " + std::to_string(server.port()) +
                             " refused the credentials of the user 'user' (status 401; check -u USER:PASSWORD)"),
                  std::string::npos)
            << r.err;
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
    EXPECT_EQ(
        Run({"-d", "@" + dir_ + "/body", "-H", "X-Extra: 1", "-H", "Content-Type: text/xml", Url(server, "/soap")}).rc,
        0);
    EXPECT_EQ(Run({"--data-urlencode", "a=1", "--data-urlencode", "b=x y&z", Url(server)}).rc, 0);
    EXPECT_EQ(Run({"-X", "PUT", "--chunked", "-d", "chunked data", Url(server)}).rc, 0);
    EXPECT_EQ(Run({"-F", "f=@" + dir_ + "/upload", "-o", dir_ + "/saved", Url(server)}).rc, 0);
    ASSERT_EQ(server.RequestCount(), 4u);
    tolvnet_test::RecordedRequest soap = server.GetRequest(0);
    EXPECT_EQ(soap.method, "POST");
    EXPECT_EQ(soap.body, "<Inform/>");
    EXPECT_EQ(soap.Header("X-Extra"), "1");
    EXPECT_EQ(soap.Header("Content-Type"), "text/xml");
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
    EXPECT_EQ(ReadFile(dir_ + "/saved"), "");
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
    for (const char *line :
         {"> GET /private HTTP/1.1\n", "< HTTP/1.1 401 Unauthorized\n", "> Authorization: [masked]\n",
          "> Cookie: [masked]\n", "< Set-Cookie: [masked]\n", "< [body: 2 bytes]\n"})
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

// -v traces a body as one line of its size, however many reads and blocks
// it took (1 MiB in pieces: a line per block would be over a thousand).
TEST_F(TolvnetGet, VerboseTracesABodyInOneLine) {
    const size_t size = 1 << 20;
    StreamingServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n",
                           [&](size_t sent) { return sent < size ? std::string(4096, 'b') : std::string(); });
    ASSERT_TRUE(server.ok());
    ToolResult r = Run({"-v", "-o", dir_ + "/big", server.Url()});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("< [body: 1048576 bytes]\n"), std::string::npos) << r.err;
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 20) << r.err.substr(0, 2000);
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
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 56, "", "refused the tunnel to 127.0.0.1 port"},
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
    EXPECT_EQ(Run({"--proxy", "127.0.0.1", "http://" + target + "/"}).rc, 2);
    EXPECT_EQ(Run({"--proxy", "127.0.0.1:0", "http://" + target + "/"}).rc, 2);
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
        {{}, 60, "", "is not trusted (--cacert FILE trusts the CA that issued it; -k skips the check)"},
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
    ToolResult r = Run({"--idle-timeout", "1", Url(server)});
    EXPECT_EQ(r.rc, 28) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("127.0.0.1 port " + std::to_string(server.port()) +
                         " sent nothing for 1 seconds (the --idle-timeout limit"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.RequestCount(), 1u);
}

// The progress meter appears on a terminal's standard error when the content
// goes to a file, never otherwise, and -s turns it off.  script(1) gives the
// tool a terminal.
TEST_F(TolvnetGet, ProgressMeterOnlyOnATerminal) {
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    std::string body(300000, 'x');
    struct {
        std::string args;
        bool meter;
    } cases[] = {
        {"-o " + dir_ + "/saved", true},
        {"-# -o " + dir_ + "/saved", true},
        {"-s -o " + dir_ + "/saved", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        ScriptedHttpServer server;
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        std::string line = "script -qec \"" + tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " get " + c.args + " " +
                           Url(server) + "\" /dev/null > " + dir_ + "/out 2>&1";
        ASSERT_EQ(system(line.c_str()), 0);
        std::string screen = ReadFile(dir_ + "/out");
        EXPECT_EQ(screen.find("100") != std::string::npos, c.meter) << screen;
        EXPECT_EQ(ReadFile(dir_ + "/saved"), body);
    }
    // Standard error that is no terminal gets no meter.
    ScriptedHttpServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ToolResult r = Run({"-o", dir_ + "/saved", Url(server)});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
}

// Servers that never end a line or a header: the tool fails with the named
// failure as soon as the limit is reached (the watchdog, far above, only
// catches a tool that never ends), and closes the connection.
TEST_F(TolvnetGet, EndlessLinesAndHeadersFailAtTheLimit) {
    const struct {
        const char *name;
        std::string head;
        std::function<std::string(size_t)> more;
        const char *err;
    } cases[] = {
        {"10 MB header line", "HTTP/1.1 200 OK\r\nSet-Cookie: a=",
         [](size_t sent) { return sent < 10000000 ? std::string(65536, 'c') : std::string(); },
         "could not be read: a line longer than the line limit (12)"},
        {"endless header", "HTTP/1.1 200 OK\r\n",
         [](size_t sent) { return "X-Line-" + std::to_string(sent) + ": v\r\n"; },
         "could not be read: more header lines than the limit (14)"},
        {"endless chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
         [](size_t) { return std::string(65536, '0'); }, "could not be read: a line longer than the line limit (12)"},
        {"endless status line", "HTTP/1.1 200 ", [](size_t) { return std::string(65536, 'O'); },
         "could not be read: a line longer than the line limit (12)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamingServer server(c.head, c.more);
        ASSERT_TRUE(server.ok());
        ToolResult r = Run({"--timeout", "30", server.Url()}, 25);
        EXPECT_EQ(r.rc, 8) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// What ends a response, beside curl: a second response behind the first in
// the same write is not content; Transfer-Encoding lists end in chunked
// (gzip before it decoded) and override a Content-Length; a NUL in a header
// fails the response; a length past 32 bits is read as the body arrives.
TEST_F(TolvnetGet, ResponseFramingAsCurlReadsIt) {
    const std::string doc = "the document\n";
    const std::string gz = tolvnet_test::GzipMember(doc);
    std::string chunked_gz;
    for (size_t at = 0; at < gz.size(); at += 5) {
        std::string piece = gz.substr(at, 5);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked_gz += size + piece + "\r\n";
    }
    chunked_gz += "0\r\n\r\n";
    const struct {
        const char *name;
        std::string response;
        int rc;
        std::string out;
    } cases[] = {
        {"helloFORGED",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED",
         0, "hello"},
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_gz, 0, doc},
        {"gzip, chunked with a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_gz, 0, doc},
        {"NUL in a header", "HTTP/1.1 200 OK\r\nContent-Length: 5" + std::string(1, '\0') + " 99\r\n\r\nhello", 8, ""},
        {"5 GiB that end early", "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\nhello", 18, "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.Reply(c.response, ScriptedHttpServer::After::kClose);
        ToolResult r = Run({"--timeout", "30", Url(server)});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Waiting on a peer that has gone silent costs no processor time: the tool
// sleeps until its timeout, also with a long partial line waiting.  A line
// that has reached the limit fails at once instead of waiting.
TEST_F(TolvnetGet, SilentPeerLeavesTheProcessorIdle) {
    {
        StreamingServer server("HTTP/1.1 200 OK\r\nX-Partial: " + std::string(60000, 'p'), nullptr);
        ASSERT_TRUE(server.ok());
        ToolResult r = Run({"--timeout", "2", server.Url()}, 60);
        // The input timeout ends the connection inside the header.
        EXPECT_EQ(r.rc, 18) << r.err;
        EXPECT_NE(r.err.find("incomplete content: 127.0.0.1 port"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("sent nothing for 2 seconds in the middle of the response (status 200; the --idle-timeout "
                             "limit)"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(r.cpu_seconds, 1.0);
    }
    {
        StreamingServer server("HTTP/1.1 200 OK\r\nX-Partial: " + std::string(2 << 20, 'p'), nullptr);
        ASSERT_TRUE(server.ok());
        ToolResult r = Run({"--timeout", "2", server.Url()}, 60);
        EXPECT_EQ(r.rc, 8) << r.err;
        EXPECT_NE(r.err.find("a line longer than the line limit"), std::string::npos) << r.err;
        EXPECT_LT(r.cpu_seconds, 1.0);
    }
}

// --timeout (without --connect-timeout) bounds the TLS handshake as well:
// a server that accepts and never answers the handshake is given up after
// that time, not the platform's default of 30 s (the watchdog, 15 s, fails a
// tool that waits that long).
TEST_F(TolvnetGet, TimeoutBoundsTheTlsHandshake) {
    tolvnet_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("srv", {"127.0.0.1"}, &cert, &key));
    tolvnet_test::TlsTestServer server(cert, key);
    ASSERT_TRUE(server.ok());
    server.SetStall(true);
    ToolResult r = Run(
        {"--timeout", "1", "--cacert", pki.ca_file(), "https://127.0.0.1:" + std::to_string(server.port()) + "/"}, 15);
    EXPECT_EQ(r.rc, 28) << r.err;
    EXPECT_NE(r.err.find("TLS handshake with 127.0.0.1 port " + std::to_string(server.port()) +
                         " timed out: not done within 1 seconds"),
              std::string::npos)
        << r.err;
}
