// tolvnet get beside curl, on the same local nginx (and, for the bytes on
// the wire, the scripted server): the same arguments must give the same
// output and the same exit status for -i, -I, -L (each redirection kind, a
// chain, a loop stopped by --max-redirs), -w, -f, --compressed and -H, a
// cookie file written by one is read by the other (paths, expiry, hosts),
// hostile URLs and Locations are refused or encoded alike, and credentials
// stay with the first origin alike.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "run_command.h"
#include "scripted_http_server.h"
#include "temp_dir.h"
#include "test_files.h"
#include "tls_test.h"

using tolvnet_test::NginxServer;

namespace {

// What one run of either tool leaves behind for comparison. Error text is not part of it, since
// Tool discards stderr.
struct Outcome {
    int status;
    std::string out;
};

// Makes one argument a single shell word. Inside single quotes the shell expands nothing, so the
// "|", "%{...}" and spaces in the -w formats arrive intact. A quote in the text closes the word,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The program string goes in unquoted because it carries its own options, such as "-s"; only the
// arguments are quoted.
Outcome Tool(const std::string &program, const std::vector<std::string> &args) {
    std::string line = program;
    for (const std::string &a : args)
        line += " " + Quote(a);
    tolvnet_test::CommandResult r = tolvnet_test::RunCommand(line + " 2>/dev/null");
    return {r.status, r.out};
}
// The time limit is given to curl alone, so it bounds the reference run but not ours.
Outcome Curl(const std::vector<std::string> &args) { return Tool("curl -s --max-time 30", args); }
Outcome Ours(const std::vector<std::string> &args) {
    return Tool(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " get -s", args);
}

// The Date header differs between two runs a second apart.
std::string WithoutDate(const std::string &s) { return std::regex_replace(s, std::regex("Date: [^\r\n]*\r\n"), ""); }

class TolvnetBesideCurl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_ = new NginxServer("tolvnet-curl-peer");
        std::string text;
        for (int i = 0; i < 2000; i++)
            text += "line " + std::to_string(i) + " of a text that compresses well\n";
        nginx_->File("final.txt", "the end\n");
        nginx_->File("big.txt", text);
        started_ = nginx_->Start(
            "    location = /r301 { return 301 /final.txt; }\n"
            "    location = /r302 { return 302 /final.txt; }\n"
            "    location = /r303 { return 303 /final.txt; }\n"
            "    location = /r307 { return 307 /final.txt; }\n"
            "    location = /r308 { return 308 /final.txt; }\n"
            "    location = /chain1 { return 302 /chain2; }\n"
            "    location = /chain2 { return 301 /chain3; }\n"
            "    location = /chain3 { return 307 /final.txt; }\n"
            "    location = /loop { return 302 /loop; }\n"
            "    location = /missing { return 404 \"not here\\n\"; }\n"
            "    location = /private { return 401 \"who are you\\n\"; }\n"
            "    location = /set-cookie { add_header Set-Cookie \"sid=abc123; Path=/\"; return 200 \"set\\n\"; }\n"
            "    location = /show-cookie { return 200 \"cookie: $http_cookie\\n\"; }\n"
            "    location = /jar/set { add_header Set-Cookie \"a=1; Path=/jar\"; "
            "add_header Set-Cookie \"b=2; Max-Age=100000\"; add_header Set-Cookie \"c=3; Path=/other\"; "
            "add_header Set-Cookie \"d=4; Domain=example.com\"; return 200 \"set\\n\"; }\n"
            "    location = /jar/show { return 200 \"cookie: $http_cookie\\n\"; }\n"
            "    location = /other/show { return 200 \"cookie: $http_cookie\\n\"; }\n"
            "    location = /to-localhost { add_header Set-Cookie \"t=1\"; "
            "return 302 http://localhost:$server_port/show-cookie; }\n"
            "    location /gz/ { alias " +
                nginx_->dir.path() +
                "/www/; gzip on; gzip_types text/plain; "
                "gzip_min_length 1; }\n",
            NginxServer::Options{"", "", false, "  server_tokens off;\n"});
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "nginx did not start"; }
    static std::string Url(const std::string &path) { return nginx_->Url(path); }
    static void Same(const std::vector<std::string> &args, bool strip_date = false) {
        Outcome theirs = Curl(args), ours = Ours(args);
        std::string what;
        for (const std::string &a : args)
            what += " " + a;
        EXPECT_EQ(ours.status, theirs.status) << what;
        if (strip_date) {
            EXPECT_EQ(WithoutDate(ours.out), WithoutDate(theirs.out)) << what;
        } else {
            EXPECT_EQ(ours.out, theirs.out) << what;
        }
    }
    static NginxServer *nginx_;
    static bool started_;
};

NginxServer *TolvnetBesideCurl::nginx_ = nullptr;
bool TolvnetBesideCurl::started_ = false;

}  // namespace

TEST_F(TolvnetBesideCurl, IncludeAndHead) {
    Same({"-i", Url("/final.txt")}, true);
    Same({"-I", Url("/big.txt")}, true);
    Same({"-i", Url("/missing")}, true);
}

TEST_F(TolvnetBesideCurl, LocationChainsAndLoops) {
    for (const char *path : {"/r301", "/r302", "/r303", "/r307", "/r308", "/chain1"}) {
        SCOPED_TRACE(path);
        Same({"-L", "-w", "|%{http_code} %{num_redirects} %{url_effective}", Url(path)});
        Same({"-L", "-d", "x=1", "-w", "|%{http_code} %{num_redirects}", Url(path)});
        // Without -L the redirection's own page is the content.
        Same({"-w", "%{http_code} %{redirect_url}", Url(path)});
        Same({"-i", "-L", Url(path)}, true);
    }
    Same({"-L", "--max-redirs", "5", Url("/loop")});
    Same({"-L", "--max-redirs", "0", Url("/r302")});
    Outcome r = Ours({"-L", "--max-redirs", "5", Url("/loop")});
    EXPECT_EQ(r.status, 47);
}

TEST_F(TolvnetBesideCurl, WriteOutFailAndCompressed) {
    // The format ends in a backslash and an n, not a line feed: the tool has to expand it.
    Same({"-w", "%{http_code} %{content_type} %{size_download} %{num_redirects} %{exitcode}\\n", Url("/big.txt")});
    Same({"-f", Url("/missing")});
    Same({"-f", "-w", "%{http_code}", Url("/final.txt")});
    // Without -f the 404 body is still printed and the transfer counts as a success, giving "not
    // here", a line feed and "404:0".
    Same({"-w", "%{http_code}:%{exitcode}", Url("/missing")});
    Same({"--compressed", Url("/gz/big.txt")});
    Same({"--compressed", "-w", "|%{http_code} %{content_type}", Url("/gz/final.txt")});
}

// Both write a Netscape cookie file that the other reads.
TEST_F(TolvnetBesideCurl, CookieFilesGoBothWays) {
    tolvnet_test::TempDir dir("tolvnet-cookies");
    std::string curl_jar = dir.path() + "/curl.jar", our_jar = dir.path() + "/our.jar";
    // Both jars must exist before the crossed reads below, hence the fatal checks. The cookie has
    // no expiry, so each tool must also save and reload session cookies.
    ASSERT_EQ(Curl({"-c", curl_jar, Url("/set-cookie")}).status, 0);
    ASSERT_EQ(Ours({"-c", our_jar, Url("/set-cookie")}).status, 0);
    EXPECT_EQ(Ours({"-b", curl_jar, Url("/show-cookie")}).out, "cookie: sid=abc123\n");
    EXPECT_EQ(Curl({"-b", our_jar, Url("/show-cookie")}).out, "cookie: sid=abc123\n");
}

// -H replaces the header of the same name and "NAME:" removes one: the same
// header lines on the wire from both.
TEST_F(TolvnetBesideCurl, HeaderLinesOnTheWire) {
    tolvnet_test::ScriptedHttpServer server;
    // One reply for each tool.
    for (int i = 0; i < 2; i++)
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/h";
    // Content-Type overrides the form type that -d implies. X-Kept is given once with a value and
    // once empty; the test fixes no count for it, only that both tools send the same.
    std::vector<std::string> args = {"-H", "Host: example.test",
                                     "-H", "User-Agent: probe/3",
                                     "-H", "Content-Type: text/plain",
                                     "-H", "X-Twice: 1",
                                     "-H", "X-Twice: 2",
                                     "-H", "X-Kept: 1",
                                     "-H", "X-Kept:",
                                     "-d", "body",
                                     url};
    // curl must run first: the requests are told apart below only by their index, 0 for curl and 1
    // for ours.
    ASSERT_EQ(Curl(args).status, 0);
    ASSERT_EQ(Ours(args).status, 0);
    ASSERT_EQ(server.RequestCount(), 2u);
    tolvnet_test::RecordedRequest theirs = server.GetRequest(0), ours = server.GetRequest(1);
    // Only these headers are compared; a difference in another one, such as Accept, goes
    // unnoticed.
    for (const char *name : {"Host", "User-Agent", "Content-Type", "X-Twice", "X-Kept", "Content-Length"}) {
        EXPECT_EQ(ours.Count(name), theirs.Count(name)) << name;
        EXPECT_EQ(ours.Header(name), theirs.Header(name)) << name;
    }
    EXPECT_EQ(ours.request_line, theirs.request_line);
    EXPECT_EQ(ours.body, theirs.body);
}

// The request options on the wire: the same request line, body and header
// values from both (curl's Expect: 100-continue for -T and its Accept line
// are its own and not compared).
TEST_F(TolvnetBesideCurl, RequestOptionsOnTheWire) {
    tolvnet_test::TempDir dir("tolvnet-curl-requests");
    std::string lines = dir.path() + "/lines.txt", upload = dir.path() + "/up.txt";
    {
        std::ofstream(lines, std::ios::binary) << "a=1\nb=2\r\nc=3\n";
        std::ofstream(upload, std::ios::binary) << "line 1\nline 2\r\n";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"-d", "@" + lines},
        {"--data-binary", "@" + lines},
        {"-d", "x=1", "--data-raw", "@kept", "--data-urlencode", "b=x y&z/é"},
        {"--data-urlencode", "@" + lines, "--data-urlencode", "n@" + lines, "--data-urlencode", "=a b"},
        {"-G", "-d", "a=1", "--data-urlencode", "q=x y"},
        {"-G", "-I", "-d", "a=1"},
        {"-e", "http://referrer.test/page"},
        {"-T", upload},
        {"-X", "PATCH", "-d", "p=1"},
    };
    for (const auto &args : cases) {
        std::string what;
        for (const std::string &a : args)
            what += " " + a;
        SCOPED_TRACE(what);
        tolvnet_test::ScriptedHttpServer server;
        for (int i = 0; i < 2; i++)
            server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        std::vector<std::string> full = args;
        full.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/dir/?q=0");
        ASSERT_EQ(Curl(full).status, 0);
        ASSERT_EQ(Ours(full).status, 0);
        ASSERT_EQ(server.RequestCount(), 2u);
        tolvnet_test::RecordedRequest theirs = server.GetRequest(0), ours = server.GetRequest(1);
        EXPECT_EQ(ours.request_line, theirs.request_line);
        EXPECT_EQ(ours.body, theirs.body);
        for (const char *name : {"Content-Type", "Content-Length", "Referer"}) {
            EXPECT_EQ(ours.Count(name), theirs.Count(name)) << name;
            EXPECT_EQ(ours.Header(name), theirs.Header(name)) << name;
        }
    }
}

// --form is -F's long name: a multipart part of the same name and value.
TEST_F(TolvnetBesideCurl, FormIsMultipart) {
    tolvnet_test::ScriptedHttpServer server;
    for (int i = 0; i < 2; i++)
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::vector<std::string> args = {"--form", "a=1 2", "http://127.0.0.1:" + std::to_string(server.port()) + "/f"};
    ASSERT_EQ(Curl(args).status, 0);
    ASSERT_EQ(Ours(args).status, 0);
    ASSERT_EQ(server.RequestCount(), 2u);
    for (size_t i = 0; i < 2; i++) {
        tolvnet_test::RecordedRequest r = server.GetRequest(i);
        EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << i;
        EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"a\"\r\n\r\n1 2\r\n"), std::string::npos) << i;
    }
}

// -X names the method for every request of a -L chain; the body goes only
// where the redirection keeps it.
TEST_F(TolvnetBesideCurl, NamedMethodStaysAcrossRedirections) {
    for (const char *status : {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect"}) {
        SCOPED_TRACE(status);
        tolvnet_test::ScriptedHttpServer server;
        for (int i = 0; i < 2; i++) {
            server.Reply(std::string("HTTP/1.1 ") + status + "\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
            server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
        }
        std::vector<std::string> args = {"-X",  "POST", "-d",
                                         "a=1", "-L",   "http://127.0.0.1:" + std::to_string(server.port()) + "/first"};
        Outcome theirs = Curl(args), ours = Ours(args);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.out, theirs.out);
        ASSERT_EQ(server.RequestCount(), 4u);
        EXPECT_EQ(server.GetRequest(3).request_line, server.GetRequest(1).request_line);
        EXPECT_EQ(server.GetRequest(3).body, server.GetRequest(1).body);
    }
}

// Several URLs: each fetched in turn, -o going with the next URL, the exit
// status the last one's.
TEST_F(TolvnetBesideCurl, SeveralUrls) {
    std::string refused = "http://127.0.0.1:1/";
    Same({Url("/final.txt"), Url("/big.txt")});
    Same({refused, Url("/final.txt")});
    Same({Url("/final.txt"), refused});
    tolvnet_test::TempDir dir("tolvnet-curl-urls");
    ASSERT_EQ(Curl({"-o", dir.path() + "/c", Url("/final.txt"), Url("/final.txt")}).out, "the end\n");
    ASSERT_EQ(Ours({"-o", dir.path() + "/o", Url("/final.txt"), Url("/final.txt")}).out, "the end\n");
    EXPECT_EQ(tolvnet_test::ReadFile(dir.path() + "/o"), tolvnet_test::ReadFile(dir.path() + "/c"));
}

// -o leaves an existing file alone until content arrives: a refused
// connection and -f on a 404 keep it, an empty 200 leaves an empty file.
TEST_F(TolvnetBesideCurl, OutputFileOnlyWithContent) {
    tolvnet_test::TempDir dir("tolvnet-curl-output");
    struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"http://127.0.0.1:1/"}},
        {{"-f", Url("/missing")}},
        {{Url("/final.txt")}},
        {{"-w", "%{http_code}", Url("/empty.txt")}},
    };
    nginx_->File("empty.txt", "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        for (const char *who : {"curl", "ours"}) {
            std::string file = dir.path() + "/" + who;
            { std::ofstream(file) << "kept\n"; }
            std::vector<std::string> args = {"-o", file};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Outcome r = std::string(who) == "curl" ? Curl(args) : Ours(args);
            (void)r;
        }
        EXPECT_EQ(tolvnet_test::ReadFile(dir.path() + "/ours"), tolvnet_test::ReadFile(dir.path() + "/curl"));
    }
}

// Exit codes where curl names the cause: a reply that is not HTTP, broken
// gzip content, a chunked body with -i (no bytes after it).
TEST_F(TolvnetBesideCurl, RepliesCurlRefuses) {
    std::string garbage = "this is not an HTTP reply\r\n\r\n";
    std::string broken_gzip =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n\x1f\x8b\x08\x00garbage!";
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    struct {
        std::string reply;
        std::vector<std::string> args;
    } cases[] = {
        {garbage, {}},
        {broken_gzip, {"--compressed"}},
        {chunked, {"-i"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 20));
        tolvnet_test::ScriptedHttpServer server;
        for (int i = 0; i < 2; i++)
            server.Reply(c.reply, tolvnet_test::ScriptedHttpServer::After::kClose);
        std::vector<std::string> args = c.args;
        args.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        Outcome theirs = Curl(args), ours = Ours(args);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.out, theirs.out);
    }
}

// --retry: a 503 twice, then the answer; curl writes each answer's content.
TEST_F(TolvnetBesideCurl, RetryAfterTransientStatus) {
    for (const char *who : {"curl", "ours"}) {
        SCOPED_TRACE(who);
        tolvnet_test::ScriptedHttpServer server;
        for (int i = 0; i < 2; i++)
            server.Reply("HTTP/1.1 503 Busy\r\nContent-Length: 5\r\n\r\nbusy\n");
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
        std::vector<std::string> args = {"--retry",
                                         "3",
                                         "--retry-delay",
                                         "1",
                                         "-w",
                                         "%{http_code}",
                                         "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
        Outcome r = std::string(who) == "curl" ? Curl(args) : Ours(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "busy\nbusy\nok\n200");
        EXPECT_EQ(server.RequestCount(), 3u);
    }
}

// --resolve: a name no resolver knows, taken to 127.0.0.1; the Host value
// stays the name.
TEST_F(TolvnetBesideCurl, ResolveGivesTheAddress) {
    tolvnet_test::ScriptedHttpServer server;
    for (int i = 0; i < 2; i++)
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
    std::string port = std::to_string(server.port());
    std::vector<std::string> args = {"--resolve", "device.invalid:" + port + ":127.0.0.1",
                                     "http://device.invalid:" + port + "/r"};
    Outcome theirs = Curl(args), ours = Ours(args);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_EQ(ours.out, "ok\n");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.GetRequest(1).Header("Host"), server.GetRequest(0).Header("Host"));
}

// Client certificates against a server that demands one, under TLS 1.3 and
// 1.2: accepted with --cert/--key, refused without one or with one of
// another CA (TLS 1.3: the alert comes after the handshake, curl's 56), and
// the files that cannot be read (--cacert 77, --cert 58).
TEST_F(TolvnetBesideCurl, ClientCertificates) {
    tolvnet_test::TestPki pki, stranger;
    ASSERT_TRUE(pki.ok() && stranger.ok());
    std::string cert, key, client, client_key, foreign, foreign_key;
    ASSERT_TRUE(pki.IssueServer("srv", {"127.0.0.1"}, &cert, &key));
    ASSERT_TRUE(pki.IssueClient("device", &client, &client_key));
    ASSERT_TRUE(stranger.IssueClient("intruder", &foreign, &foreign_key));
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        tolvnet_test::TlsTestServer server(cert, key);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.RequireClientCertificate(pki.ca_file()));
        server.SetMaxVersion(version);
        server.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\ndevice\n");
        std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        const std::vector<std::vector<std::string>> cases = {
            {"--cacert", pki.ca_file(), "--cert", client, "--key", client_key},   {"--cacert", pki.ca_file()},
            {"--cacert", pki.ca_file(), "--cert", foreign, "--key", foreign_key}, {"--cacert", "/nonexistent/ca.pem"},
            {"--cacert", pki.ca_file(), "--cert", "/nonexistent/client.pem"},
        };
        for (const auto &c : cases) {
            std::vector<std::string> args = c;
            args.push_back(url);
            SCOPED_TRACE(args[args.size() > 3 ? 3 : 1]);
            Outcome theirs = Curl(args), ours = Ours(args);
            // The TLS 1.3 alert and the server's close race curl's sending
            // of the request: curl then says 55 (send failed) instead of 56.
            // The tool reads the alert in both orders.
            if (version == TLS1_3_VERSION && theirs.status == 55)
                theirs.status = 56;
            EXPECT_EQ(ours.status, theirs.status);
            EXPECT_EQ(ours.out, theirs.out);
        }
    }
}

// The cookie pairs of a "cookie: ..." answer, sorted: curl takes the
// folder with its '/' as a cookie's default path ("/jar/", where RFC 6265
// section 5.1.4 and we take "/jar"), which orders pairs of equal paths
// otherwise.
std::vector<std::string> Pairs(const std::string &answer) {
    std::vector<std::string> pairs;
    std::string rest = answer.substr(0, answer.find('\n'));
    rest.erase(0, rest.find(':') + 1);
    std::regex pair("[^ ;]+");
    for (std::sregex_iterator i(rest.begin(), rest.end(), pair), end; i != end; ++i)
        pairs.push_back(i->str());
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Cookies with paths, an expiry and a foreign Domain=, in a jar one writes
// and the other reads: the same cookies go to each path; a cookie of
// 127.0.0.1 does not follow a redirection to localhost.
TEST_F(TolvnetBesideCurl, CookieJarsKeepPathsExpiryAndHosts) {
    tolvnet_test::TempDir dir("tolvnet-cookie-jars");
    std::string curl_jar = dir.path() + "/curl.jar", our_jar = dir.path() + "/our.jar";
    ASSERT_EQ(Curl({"-c", curl_jar, Url("/jar/set")}).status, 0);
    ASSERT_EQ(Ours({"-c", our_jar, Url("/jar/set")}).status, 0);
    // b has no Path: its default is the folder of /jar/set.
    const std::vector<std::string> expected[] = {{"a=1", "b=2"}, {"c=3"}, {}};
    for (const std::string &jar : {curl_jar, our_jar}) {
        SCOPED_TRACE(jar);
        int i = 0;
        for (const char *path : {"/jar/show", "/other/show", "/show-cookie"}) {
            SCOPED_TRACE(path);
            Outcome theirs = Curl({"-b", jar, Url(path)}), ours = Ours({"-b", jar, Url(path)});
            EXPECT_EQ(ours.status, theirs.status);
            EXPECT_EQ(Pairs(ours.out), Pairs(theirs.out));
            EXPECT_EQ(Pairs(ours.out), expected[i++]);
        }
    }
    Same({"-L", "-c", dir.path() + "/x.jar", Url("/to-localhost")});
    EXPECT_EQ(Ours({"-L", "-c", dir.path() + "/y.jar", Url("/to-localhost")}).out, "cookie: \n");
}

// A URL with a line break, a space or a tab: exit 3 from both, nothing sent.
// Locations: the same request line for each (spaces encoded, dot segments
// removed), and a control character stops both (each in its own way).
TEST_F(TolvnetBesideCurl, HostileUrlsAndLocations) {
    tolvnet_test::ScriptedHttpServer quiet;
    std::string base = "http://127.0.0.1:" + std::to_string(quiet.port());
    for (const std::string &bad : {base + "/dev?x\r\nX-Injected: 1", base + "/a b", base + "/a\tb"})
        Same({bad});
    EXPECT_EQ(quiet.ConnectionCount(), 0u);

    for (const std::string &location : {std::string("/a b HTTP/1.0"), std::string("/echo/../x/./y/.."),
                                        std::string("../../up/x y?a b#f"), std::string("/p\x01q")}) {
        SCOPED_TRACE(location);
        std::vector<std::string> lines[2];
        int status[2];
        for (int side = 0; side < 2; side++) {
            tolvnet_test::ScriptedHttpServer server;
            server.Reply("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
            server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            std::vector<std::string> args = {"-L", "http://127.0.0.1:" + std::to_string(server.port()) + "/d1/d2/s"};
            status[side] = (side == 0 ? Curl(args) : Ours(args)).status;
            for (const tolvnet_test::RecordedRequest &q : server.Requests())
                lines[side].push_back(q.request_line);
        }
        // A control character other than tab in a header line fails the
        // whole response here (exit 8, the response is not read); curl reads
        // it and then refuses the URL (exit 3).  Neither follows it.
        if (location.find('\x01') != std::string::npos) {
            EXPECT_EQ(status[0], 3);
            EXPECT_EQ(status[1], 8);
        } else {
            EXPECT_EQ(status[1], status[0]);
        }
        EXPECT_EQ(lines[1], lines[0]);
    }
}

// -u, -H Authorization and -H Cookie do not follow a redirection to another
// port, from either; with --location-trusted both send them on.
TEST_F(TolvnetBesideCurl, CredentialsStayWithTheFirstOrigin) {
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        for (const std::vector<std::string> &given :
             {std::vector<std::string>{"-u", "cpe:secret", "--basic"},
              std::vector<std::string>{"-H", "Authorization: Bearer t0k", "-H", "Cookie: hc=1"}}) {
            std::string seen[2][2];  // per side: Authorization and Cookie at the other port
            for (int side = 0; side < 2; side++) {
                tolvnet_test::ScriptedHttpServer other, first;
                other.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                first.Reply("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(other.port()) +
                            "/o\r\nContent-Length: 0\r\n\r\n");
                std::vector<std::string> args = given;
                args.push_back(trusted ? "--location-trusted" : "-L");
                args.push_back("http://127.0.0.1:" + std::to_string(first.port()) + "/");
                ASSERT_EQ((side == 0 ? Curl(args) : Ours(args)).status, 0);
                ASSERT_EQ(other.RequestCount(), 1u);
                seen[side][0] = other.GetRequest(0).Header("Authorization");
                seen[side][1] = other.GetRequest(0).Header("Cookie");
            }
            EXPECT_EQ(seen[1][0], seen[0][0]) << given[1];
            EXPECT_EQ(seen[1][1], seen[0][1]) << given[1];
            EXPECT_EQ(seen[1][0].empty(), !trusted) << given[1];
        }
    }
}

// The pages of redirections and errors are content like any other: written
// without -L or -f, as curl writes them (-L leaves out the pages of the
// redirections it follows).  Credentials that a Digest server refuses:
// the same 401 page from both; the tool exits 67 where curl exits 0.
TEST_F(TolvnetBesideCurl, RedirectionAndErrorPagesAreWritten) {
    for (const char *path : {"/r301", "/r302", "/r307", "/missing", "/private"}) {
        SCOPED_TRACE(path);
        Same({Url(path)});
        Same({"-i", Url(path)}, true);
        Same({"-L", "-i", Url(path)}, true);
        Same({"-f", Url(path)});
    }
    tolvnet_test::ScriptedHttpServer server;
    for (int i = 0; i < 4; i++)
        server.Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                     "Content-Length: 7\r\n\r\ndenied\n");
    std::vector<std::string> args = {"-u", "cpe:wrong", "--digest",
                                     "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    Outcome theirs = Curl(args), ours = Ours(args);
    EXPECT_EQ(theirs.status, 0);
    EXPECT_EQ(ours.status, 67);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.out, "denied\n");
}

// --compressed and Content-Encoding: deflate in both forms servers send:
// the zlib format and bare deflate data; the same content from both.
TEST_F(TolvnetBesideCurl, DeflateInBothForms) {
    std::string text;
    for (int i = 0; i < 500; i++)
        text += "parameter " + std::to_string(i) + " of a device\n";
    for (int window : {15, -15}) {
        SCOPED_TRACE(window > 0 ? "zlib" : "bare deflate");
        z_stream zs = {};
        ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string body(deflateBound(&zs, text.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef *>(&text[0]);
        zs.avail_in = (uInt)text.size();
        zs.next_out = reinterpret_cast<Bytef *>(&body[0]);
        zs.avail_out = (uInt)body.size();
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        body.resize(zs.total_out);
        deflateEnd(&zs);
        tolvnet_test::ScriptedHttpServer server;
        for (int i = 0; i < 2; i++)
            server.Reply("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        std::vector<std::string> args = {"--compressed", "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
        Outcome theirs = Curl(args), ours = Ours(args);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.out, text);
        EXPECT_EQ(ours.out, theirs.out);
    }
}
