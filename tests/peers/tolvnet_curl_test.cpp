// tolvnet get beside curl, on the same local nginx (and, for the bytes on
// the wire, the scripted server): the same arguments must give the same
// output and the same exit status for -i, -I, -L (each redirection kind, a
// chain, a loop stopped by --max-redirs), -w, -f, --compressed and -H, a
// cookie file written by one is read by the other (paths, expiry, hosts),
// hostile URLs and Locations are refused or encoded alike, and credentials
// stay with the first origin alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "run_command.h"
#include "scripted_http_server.h"
#include "temp_dir.h"

using tolvnet_test::NginxServer;

namespace {

struct Outcome {
    int status;
    std::string out;
};

std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome Tool(const std::string &program, const std::vector<std::string> &args) {
    std::string line = program;
    for (const std::string &a : args)
        line += " " + Quote(a);
    tolvnet_test::CommandResult r = tolvnet_test::RunCommand(line + " 2>/dev/null");
    return {r.status, r.out};
}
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
        // The body of a redirection is not delivered by the library: compare
        // without it.
        Same({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", Url(path)});
        Same({"-i", "-L", Url(path)}, true);
    }
    Same({"-L", "--max-redirs", "5", Url("/loop")});
    Same({"-L", "--max-redirs", "0", Url("/r302")});
    Outcome r = Ours({"-L", "--max-redirs", "5", Url("/loop")});
    EXPECT_EQ(r.status, 47);
}

TEST_F(TolvnetBesideCurl, WriteOutFailAndCompressed) {
    Same({"-w", "%{http_code} %{content_type} %{size_download} %{num_redirects} %{exitcode}\\n", Url("/big.txt")});
    Same({"-f", Url("/missing")});
    Same({"-f", "-w", "%{http_code}", Url("/final.txt")});
    Same({"-w", "%{http_code}:%{exitcode}", Url("/missing")});
    Same({"--compressed", Url("/gz/big.txt")});
    Same({"--compressed", "-w", "|%{http_code} %{content_type}", Url("/gz/final.txt")});
}

// Both write a Netscape cookie file that the other reads.
TEST_F(TolvnetBesideCurl, CookieFilesGoBothWays) {
    tolvnet_test::TempDir dir("tolvnet-cookies");
    std::string curl_jar = dir.path() + "/curl.jar", our_jar = dir.path() + "/our.jar";
    ASSERT_EQ(Curl({"-c", curl_jar, Url("/set-cookie")}).status, 0);
    ASSERT_EQ(Ours({"-c", our_jar, Url("/set-cookie")}).status, 0);
    EXPECT_EQ(Ours({"-b", curl_jar, Url("/show-cookie")}).out, "cookie: sid=abc123\n");
    EXPECT_EQ(Curl({"-b", our_jar, Url("/show-cookie")}).out, "cookie: sid=abc123\n");
}

// -H replaces the header of the same name and "NAME:" removes one: the same
// header lines on the wire from both.
TEST_F(TolvnetBesideCurl, HeaderLinesOnTheWire) {
    tolvnet_test::ScriptedHttpServer server;
    for (int i = 0; i < 2; i++)
        server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/h";
    std::vector<std::string> args = {"-H", "Host: example.test",
                                     "-H", "User-Agent: probe/3",
                                     "-H", "Content-Type: text/plain",
                                     "-H", "X-Twice: 1",
                                     "-H", "X-Twice: 2",
                                     "-H", "X-Kept: 1",
                                     "-H", "X-Kept:",
                                     "-d", "body",
                                     url};
    ASSERT_EQ(Curl(args).status, 0);
    ASSERT_EQ(Ours(args).status, 0);
    ASSERT_EQ(server.RequestCount(), 2u);
    tolvnet_test::RecordedRequest theirs = server.GetRequest(0), ours = server.GetRequest(1);
    for (const char *name : {"Host", "User-Agent", "Content-Type", "X-Twice", "X-Kept", "Content-Length"}) {
        EXPECT_EQ(ours.Count(name), theirs.Count(name)) << name;
        EXPECT_EQ(ours.Header(name), theirs.Header(name)) << name;
    }
    EXPECT_EQ(ours.request_line, theirs.request_line);
    EXPECT_EQ(ours.body, theirs.body);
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
// removed), and a control character stops both.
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
        EXPECT_EQ(status[1], status[0]);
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
