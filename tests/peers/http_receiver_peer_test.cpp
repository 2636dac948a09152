// The receiver against real servers from Debian, each started here on
// 127.0.0.1 with a free port and a temporary folder, with the content
// compared byte for byte with what curl fetches from the same URL:
// - nginx serving static files plain, pre-compressed with gzip_static (a
//   known length; files made by gzip -n and by plain gzip -k, which writes
//   the file name and time into the header; also large files), chunked (a
//   dynamic response of the echo module), its on-the-fly gzip (sent
//   chunked), and over TLS;
// - Apache's mod_deflate, compressing on the fly (a length for a small
//   document, chunked for a large one);
// - lighttpd with Digest authentication;
// - tinyproxy: the CONNECT tunnel to nginx;
// - the tolvnet get tool against nginx and Apache, plain, gzip, chunked and
//   TLS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dovovi_slab.h"
#include "http_client.h"
#include "http_exchange.h"
#include "http_receiver.h"
#include "lighttpd_config.h"
#include "loop_wait.h"
#include "nginx_server.h"
#include "run_command.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "tls_test.h"
#include "zelcsock_loop.h"
#include "zelslab.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

using tolvnet_test::FreeLoopbackPort;
using tolvnet_test::Md5Hex;
using tolvnet_test::NginxServer;
using tolvnet_test::RandomBytes;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::RunToFile;
using tolvnet_test::ServerProcess;
using tolvnet_test::TempDir;

namespace {

// Appends numbered records until at least n bytes are there, then cuts to exactly n, so the last
// record may be broken off in the middle. Every fifth record (i = 0, 5, 10...) lacks its closing
// struct tag and ends in a bare LF instead of CRLF, so the content mixes both line endings and a
// conversion of either would change the bytes. i * 7919 is an int: it fits up to i = 271181, and
// the largest text used here, 3 MiB at 60 bytes or more a record, stays below 53000 records.
std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<ParameterValueStruct><Name>Device.X_" + std::to_string(i) + "</Name><Value>" + std::to_string(i * 7919) +
             (i % 5 ? "</Value></ParameterValueStruct>\r\n" : "</Value>\n");
    s.resize(n);
    return s;
}

// What one request through our exchange (a client and a receiver) gave.
struct Fetched {
    // Set only when the receiver calls End. Status, complete, gzip_failed, content and
    // content_type are filled at that same moment, so they keep these defaults, and mean nothing,
    // while ended is false.
    bool ended = false;
    unsigned status = 0;
    bool complete = false;
    bool gzip_failed = false;
    std::string content;
    std::string content_type;
    // Stays -1 unless the exchange finishes with a result other than HTTP_EXCHANGE_OK.
    int reason = -1;
    bool tls_error = false;   // the exchange ended with a TLS set-up failure
    bool auth_error = false;  // the exchange ended with authentication failed
    std::string algorithm;    // of the Digest challenge answered last
};

// Gathers the delivered body in memory. Start empties the buffer, so a body that is started afresh
// does not follow the remains of an earlier one. Line adds its own '\n' to the text it gets, while
// Binary appends the bytes untouched, NUL bytes included, since it goes by the length.
class Collect : public dovovi::IOutputStream {
  public:
    std::string bytes;
    // Has to be set before the exchange runs: End calls it without a check, and calling an empty
    // std::function throws.
    std::function<void()> on_end;
    void Start(bool) override { bytes.clear(); }
    void Line(char *t) override { bytes += t, bytes += '\n'; }
    void Binary(unsigned char *d, unsigned long n) override { bytes.append(reinterpret_cast<char *>(d), n); }
    void End() override { on_end(); }
};

// The char pointers are borrowed, so what they point to must outlive the Fetch call. password is
// read only when user is set, and proxy_port only when proxy_host is. path has to begin with '/',
// because it is put straight after the port in the URL.
struct Request {
    const char *host = "127.0.0.1";
    uint16_t port = 0;
    std::string path = "/";
    bool tls = false;
    std::string ca_file;
    std::vector<std::string> headers;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *proxy_host = nullptr;
    uint16_t proxy_port = 0;
};

// Runs one GET to its end on the event loop and returns what came of it. Two callbacks report
// back: on_end copies the content when the receiver delivers End, and the completion callback
// records the result of the whole exchange. A request refused by SetTarget or Start returns the
// defaults, which the tests see as ended == false. Each call builds a new exchange and client, so
// no connection or Digest challenge carries over from one Fetch to the next.
Fetched Fetch(const Request &q) {
    Fetched f;
    Collect out;
    dovovi::http_exchange x(&out);
    dovovi::http_receiver &rx = x.receiver();
    rx.binary_default = true;
    for (const std::string &h : q.headers)
        stringlist_append_string(&x.client.extra_headers, h.c_str());
    // The client gets slab copies and not q's own pointers: its credentials are slab strings,
    // which the client test releases with slab_cbcontext_free before it replaces one.
    if (q.user) {
        x.client.username = DOVOVI_SLAB_STRDUP(q.user);
        x.client.password = DOVOVI_SLAB_STRDUP(q.password);
    }
    std::string url = std::string(q.tls ? "https://" : "http://") + q.host + ":" + std::to_string(q.port) + q.path;
    zelssl_params p = {};
    // The cast is needed because ca_file is a plain char pointer. It points into q, which the
    // caller keeps alive for the whole call. The initialiser above leaves the fields not set here
    // at zero.
    p.ca_file = const_cast<char *>(q.ca_file.c_str());
    p.verify = 3;
    if (x.SetTarget(url.c_str()) != 0)
        return f;
    x.SetTls(&p);
    x.SetInputTimeout(30);
    if (q.proxy_host)
        x.SetProxy(q.proxy_host, q.proxy_port);
    // The content's values are read at End, from within the receiver.
    out.on_end = [&] {
        f.ended = true;
        f.status = rx.GetHttpStatusCode();
        f.complete = rx.GotCompleteContent();
        f.gzip_failed = rx.gzip_failed;
        f.content = out.bytes;
        // The pointer is tested first because a response may have no content type, and assigning a
        // null pointer to a std::string is undefined.
        if (rx.GetContentType())
            f.content_type = rx.GetContentType();
    };
    // Lives on this stack frame and is written through the void pointer given to Start, so it must
    // stay in place for as long as the exchange can still call back.
    struct Outcome {
        bool done = false;
        int result = -1;
    } outcome;
    dovovi::http_exchange_request get;
    // The callback captures nothing and reaches its state through arg, which is the address of
    // outcome given as the last argument.
    if (x.Start(
            get,
            [](dovovi::http_exchange *, int result, void *arg) {
                Outcome *o = static_cast<Outcome *>(arg);
                o->result = result;
                o->done = true;
            },
            &outcome) != 0)
        return f;
    // Waits for the completion callback and not for End, since an exchange that fails in TLS or
    // authentication finishes without an End. If the limit runs out first, result is still -1.
    RunLoopUntil([&] { return outcome.done; }, 60000);
    // The two flags name only the failures that the tests tell apart. With any other result both
    // stay false, and reason is all there is to go by.
    if (outcome.result != dovovi::HTTP_EXCHANGE_OK) {
        f.reason = x.GetCloseReason();
        f.tls_error = outcome.result == dovovi::HTTP_EXCHANGE_TLS_FAILED;
        f.auth_error = outcome.result == dovovi::HTTP_EXCHANGE_AUTH_FAILED;
    }
    if (Access::algorithm(x.client))
        f.algorithm = Access::algorithm(x.client);
    // Locals are destroyed in reverse order, so outcome and p go before x. Dropping the connection
    // and giving the loop a short run here lets pending work finish while everything it may refer
    // to still exists. The algorithm is read before this, while the client is as the exchange left
    // it.
    x.client.abort_any_connection();
    tolvnet_test::RunLoopFor(2);
    return f;
}

// What curl fetched from the same URL, or "<curl failed>".
std::string Curl(const TempDir &dir, std::vector<std::string> args) {
    // -s hides the progress meter and -S still shows errors. There is no -f, so curl exits with 0
    // on an HTTP error status and its error page is returned like any other body, which the 404
    // comparison needs.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = dir.path() + "/curl.out";
    // The marker takes the place of the content, so a failed curl shows up as a mismatch. curl.out
    // is overwritten by each call, hence the contents are returned and not the file name.
    if (RunToFile(argv, out) != 0)
        return "<curl failed>";
    return dir.Read("curl.out");
}

// nginx serving the test's files: www/static/ as they are and with
// gzip_static, /onthefly/ the same files compressed as they go, /chunked a
// response of the echo module in chunks.
class Nginx : public NginxServer {
  public:
    Nginx() : NginxServer("tolvnet-receiver-peer") {}
    ::testing::AssertionResult Start(const std::string &cert = "", const std::string &key = "") {
        // The directories are made here, parent first because mkdir creates one level, so that
        // File can write into www/static as soon as the server is up.
        std::string d = dir.path();
        mkdir((d + "/www").c_str(), 0700);
        mkdir((d + "/www/static").c_str(), 0700);
        Options options;
        options.cert = cert;
        options.key = key;
        options.echo_module = true;
        // The alias replaces the location's prefix, so /onthefly/small.txt reads
        // www/static/small.txt, the file that /static/small.txt serves. gzip_min_length 1 lets
        // every file that is not empty be compressed, where nginx's default would pass over bodies
        // under 20 bytes. /chunked exists only with the echo module, which is why echo_module is
        // set above.
        return NginxServer::Start(
            "    location /static/ { gzip_static on; }\n"
            "    location /onthefly/ { alias " +
                d +
                "/www/static/; gzip on; gzip_types text/plain; "
                "gzip_min_length 1; }\n"
                "    location /chunked { default_type text/plain; echo_duplicate 3000 \"a chunked line\\r\\n\"; "
                "echo_flush; echo_duplicate 2000 \"and more\\n\"; }\n",
            options);
    }
    // A file under www/static, with its gzip form beside it when gz: made
    // by gzip -n, or by plain gzip -k (name and time in the header) when
    // keep_name.
    void File(const std::string &name, const std::string &content, bool gz, bool keep_name = false) {
        // -k keeps the uncompressed file, which the tests read back and /onthefly/ serves, and -f
        // replaces an older .gz. Without gz no .gz file is made, whatever keep_name says.
        std::string p = NginxServer::File("static/" + name, content);
        if (gz && keep_name)
            RunToFile({"gzip", "-k", "-f", p}, dir.path() + "/gzip.out");
        else if (gz)
            RunToFile({"gzip", "-n", "-k", "-f", p}, dir.path() + "/gzip.out");
    }
};

class ReceiverPeer : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite; the tests then share the one loop that Fetch
    // drives.
    static void SetUpTestSuite() { csock_loop_init(); }
};

}  // namespace

TEST_F(ReceiverPeer, NginxPlainFilesMatchCurl) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    nginx.File("small.txt", text(1000), false);
    nginx.File("random.bin", RandomBytes(700001, 7), false);
    nginx.File("empty.txt", "", false);
    // The empty file checks that End still arrives, with a complete status, when there is no body
    // data at all.
    for (const char *name : {"small.txt", "random.bin", "empty.txt"}) {
        Request q;
        q.port = nginx.port;
        q.path = std::string("/static/") + name;
        Fetched f = Fetch(q);
        // Comes first and stops the test, because the other fields hold only defaults without an
        // End.
        ASSERT_TRUE(f.ended) << name;
        EXPECT_EQ(f.status, 200u);
        EXPECT_TRUE(f.complete);
        std::string curl = Curl(nginx.dir, {nginx.Url(q.path)});
        EXPECT_EQ(f.content.size(), curl.size()) << name;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies, up to 700001
        // bytes each; the size check above shows how far apart they are.
        EXPECT_TRUE(f.content == curl) << name;
        // The file itself is the independent reference: it would catch curl and the receiver being
        // wrong in the same way.
        EXPECT_TRUE(f.content == nginx.dir.Read(std::string("www/static/") + name));
    }
    // A missing file: the error page, delivered like curl's.
    Request q;
    q.port = nginx.port;
    q.path = "/static/missing";
    Fetched f = Fetch(q);
    // To the exchange a 404 is an ordinary finished response, with an End and a complete body;
    // only the status tells it from a 200.
    EXPECT_EQ(f.status, 404u);
    EXPECT_TRUE(f.complete);
    EXPECT_EQ(f.content, Curl(nginx.dir, {nginx.Url(q.path)}));
}

TEST_F(ReceiverPeer, NginxGzipStaticMatchesCurlCompressed) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    nginx.File("doc.txt", text(20000), true);
    nginx.File("large.txt", text(3u << 20), true);
    nginx.File("named.txt", text(30000), true, true);
    nginx.File("named_large.txt", text(2u << 20), true, true);
    // gzip -k wrote the file name into the header (FNAME).
    ASSERT_EQ(nginx.dir.Read("www/static/named.txt.gz").substr(0, 4), std::string("\x1f\x8b\x08\x08", 4));
    for (const char *name : {"doc.txt", "large.txt", "named.txt", "named_large.txt"}) {
        Request q;
        q.port = nginx.port;
        q.path = std::string("/static/") + name;
        // Without this header gzip_static serves the plain file, and the test would pass without
        // inflating anything.
        q.headers = {"Accept-Encoding: gzip"};
        Fetched f = Fetch(q);
        ASSERT_TRUE(f.ended) << name;
        EXPECT_EQ(f.status, 200u);
        EXPECT_TRUE(f.complete) << name;
        EXPECT_FALSE(f.gzip_failed);
        // --compressed makes curl ask for compression and also inflate the answer. The raw fetch
        // below sends the header by hand, so curl leaves the gzip bytes as they came.
        std::string curl = Curl(nginx.dir, {"--compressed", nginx.Url(q.path)});
        EXPECT_EQ(f.content.size(), curl.size()) << name;
        EXPECT_TRUE(f.content == curl) << name;
        // And it did come compressed: the raw bytes are the .gz file.
        std::string raw = Curl(nginx.dir, {"-H", "Accept-Encoding: gzip", nginx.Url(q.path)});
        EXPECT_TRUE(raw == nginx.dir.Read(std::string("www/static/") + name + ".gz"));
    }
}

TEST_F(ReceiverPeer, NginxChunkedMatchesCurl) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    Request q;
    q.port = nginx.port;
    q.path = "/chunked";
    Fetched f = Fetch(q);
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(f.status, 200u);
    EXPECT_TRUE(f.complete);
    std::string curl = Curl(nginx.dir, {nginx.Url(q.path)});
    EXPECT_EQ(f.content.size(), curl.size());
    EXPECT_TRUE(f.content == curl);
    // "a chunked line" and CRLF make 16 bytes, "and more" and LF make 9: 48000 + 18000 = 66000
    // bytes. This catches a loss that curl and the receiver might share, as no file exists to
    // compare with.
    EXPECT_EQ(f.content.size(), 3000u * 16 + 2000u * 9);
    // It did come chunked.
    std::string head = Curl(nginx.dir, {"-s", "-o", "/dev/null", "-D", "-", nginx.Url(q.path)});
    // -D - sends the response head to standard output and -o drops the body, so head holds header
    // lines only.
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
}

// nginx's on-the-fly gzip comes chunked: de-chunked, then inflated, the
// content is curl's.
TEST_F(ReceiverPeer, NginxOnTheFlyGzipMatchesCurl) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    nginx.File("small.txt", text(2000), false);
    nginx.File("large.txt", text(3u << 20), false);
    nginx.File("empty.txt", "", false);
    for (const char *name : {"small.txt", "large.txt", "empty.txt"}) {
        SCOPED_TRACE(name);
        Request q;
        q.port = nginx.port;
        q.path = std::string("/onthefly/") + name;
        q.headers = {"Accept-Encoding: gzip"};
        Fetched f = Fetch(q);
        ASSERT_TRUE(f.ended);
        EXPECT_EQ(f.status, 200u);
        EXPECT_TRUE(f.complete);
        EXPECT_FALSE(f.gzip_failed);
        std::string curl = Curl(nginx.dir, {"--compressed", nginx.Url(q.path)});
        EXPECT_EQ(f.content.size(), curl.size());
        EXPECT_TRUE(f.content == curl);
        EXPECT_TRUE(f.content == nginx.dir.Read(std::string("www/static/") + name));
        // The empty file is left out because its length 0 is below gzip_min_length 1, so nginx
        // sends it uncompressed.
        if (strcmp(name, "empty.txt") != 0) {
            // It did come compressed and chunked.
            std::string head =
                Curl(nginx.dir, {"-s", "-o", "/dev/null", "-D", "-", "-H", "Accept-Encoding: gzip", nginx.Url(q.path)});
            EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
            EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
        }
    }
}

// Apache with mod_deflate, compressing on the fly: a small document comes
// with a length, a large one chunked.
class Apache {
  public:
    ::testing::AssertionResult Start() {
        // The one port goes into both the Listen line and the list given to process.Start, and Url
        // reads it later, so it has to be chosen before the configuration is written.
        port = FreeLoopbackPort();
        std::string d = dir.path();
        const std::string m = "/usr/lib/apache2/modules/";
        mkdir((d + "/www").c_str(), 0700);
        // The pid file, error log, mutex files and runtime directory all lie in the temporary
        // folder, so the server needs no system configuration. TypesConfig points to /dev/null
        // because mod_mime would otherwise look for a types file below ServerRoot, where there is
        // none; AddType supplies the one type used. SetOutputFilter compresses whatever the
        // directory serves, without regard to its type.
        dir.Write("httpd.conf", "ServerRoot " + d + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                                    "\n"
                                    "LoadModule mpm_event_module " +
                                    m +
                                    "mod_mpm_event.so\n"
                                    "LoadModule authz_core_module " +
                                    m +
                                    "mod_authz_core.so\n"
                                    "LoadModule mime_module " +
                                    m +
                                    "mod_mime.so\n"
                                    "LoadModule filter_module " +
                                    m +
                                    "mod_filter.so\n"
                                    "LoadModule deflate_module " +
                                    m +
                                    "mod_deflate.so\n"
                                    "PidFile " +
                                    d + "/httpd.pid\nErrorLog " + d +
                                    "/error.log\nLogLevel warn\n"
                                    "Mutex file:" +
                                    d + " default\nDefaultRuntimeDir " + d +
                                    "\n"
                                    "TypesConfig /dev/null\nAddType text/plain .txt\nDocumentRoot " +
                                    d +
                                    "/www\n"
                                    "<Directory " +
                                    d + "/www>\n  Require all granted\n  SetOutputFilter DEFLATE\n</Directory>\n");
        // -DFOREGROUND keeps Apache from detaching, so the process started here remains the server
        // itself.
        return process.Start({"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"}, d + "/out.log", {port});
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Declared before process and so destroyed after it: the folder outlasts the object that runs
    // the server from it.
    TempDir dir{"tolvnet-receiver-peer"};
    ServerProcess process;
    uint16_t port = 0;
};

TEST_F(ReceiverPeer, ApacheDeflateMatchesCurl) {
    Apache apache;
    ASSERT_TRUE(apache.Start());
    // Written after the start, which works because Apache reads the documents from disk when they
    // are requested.
    apache.dir.Write("www/small.txt", text(20000));
    apache.dir.Write("www/large.txt", text(3u << 20));
    struct {
        const char *path;
        const char *framing;
    } cases[] = {{"/small.txt", "Content-Length"}, {"/large.txt", "Transfer-Encoding: chunked"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string head =
            Curl(apache.dir, {"-s", "-o", "/dev/null", "-D", "-", "-H", "Accept-Encoding: gzip", apache.Url(c.path)});
        // The head is checked before our own fetch, so a server that did not compress or used the
        // other framing is reported as such and not mistaken for a receiver that passed.
        EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
        EXPECT_NE(head.find(c.framing), std::string::npos) << head;
        Request q;
        q.port = apache.port;
        q.path = c.path;
        q.headers = {"Accept-Encoding: gzip"};
        Fetched f = Fetch(q);
        ASSERT_TRUE(f.ended);
        EXPECT_EQ(f.status, 200u);
        EXPECT_TRUE(f.complete);
        EXPECT_FALSE(f.gzip_failed);
        std::string curl = Curl(apache.dir, {"--compressed", apache.Url(c.path)});
        EXPECT_EQ(f.content.size(), curl.size());
        EXPECT_TRUE(f.content == curl);
        EXPECT_TRUE(f.content == apache.dir.Read(std::string("www") + c.path));
        // The tool gives the same bytes.
        std::vector<std::string> argv = tolvnet_test::ProgramArgv(TOLVNET_TOOL_PATH);
        // The tool writes the content to tool.out, and its standard output goes to a file of its
        // own. The comparison is with curl's inflated bytes, so the tool must inflate as well.
        argv.insert(argv.end(),
                    {"get", "-o", apache.dir.path() + "/tool.out", "-H", "Accept-Encoding: gzip", apache.Url(c.path)});
        EXPECT_EQ(RunToFile(argv, apache.dir.path() + "/tool.stdout"), 0);
        EXPECT_TRUE(apache.dir.Read("tool.out") == curl);
    }
}

TEST_F(ReceiverPeer, NginxOverTlsMatchesCurl) {
    tolvnet_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("nginx", {"127.0.0.1"}, &cert, &key));
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(cert, key));
    nginx.File("secure.bin", RandomBytes(300000, 9), false);
    nginx.File("secure.txt", text(100000), true);
    // headers and curl_flags go in pairs: where our side asks for gzip, curl gets --compressed, so
    // that both end up with inflated content.
    struct {
        std::string path;
        std::vector<std::string> headers;
        std::vector<std::string> curl_flags;
    } cases[] = {{"/static/secure.bin", {}, {}},
                 {"/static/secure.txt", {"Accept-Encoding: gzip"}, {"--compressed"}},
                 {"/chunked", {}, {}}};
    for (const auto &c : cases) {
        Request q;
        q.port = nginx.tls_port;
        q.tls = true;
        q.ca_file = pki.ca_file();
        q.path = c.path;
        q.headers = c.headers;
        Fetched f = Fetch(q);
        ASSERT_TRUE(f.ended) << c.path << " reason " << f.reason;
        EXPECT_TRUE(f.complete) << c.path;
        std::vector<std::string> args = c.curl_flags;
        args.insert(args.end(), {"--cacert", pki.ca_file(), nginx.Url(c.path, true)});
        std::string curl = Curl(nginx.dir, args);
        EXPECT_EQ(f.content.size(), curl.size()) << c.path;
        EXPECT_TRUE(f.content == curl) << c.path;
    }
    // Without the test's CA the certificate is not trusted.
    Request q;
    q.port = nginx.tls_port;
    q.tls = true;
    q.ca_file = cert;  // the server's own certificate is no CA
    q.path = "/static/secure.bin";
    Fetched f = Fetch(q);
    // The handshake fails before any response, so there is no End and the close reason is the only
    // evidence.
    EXPECT_FALSE(f.ended);
    EXPECT_EQ(f.reason, CSOCK_REASON_TLS_UNTRUSTED);
    EXPECT_TRUE(f.tls_error);
}

TEST_F(ReceiverPeer, LighttpdDigestMatchesCurl) {
    TempDir dir{"tolvnet-receiver-peer"};
    uint16_t port = FreeLoopbackPort();
    std::string d = dir.path();
    mkdir((d + "/docs").c_str(), 0700);
    mkdir((d + "/docs/secret").c_str(), 0700);
    std::string content = RandomBytes(150000, 11);
    dir.Write("docs/secret/data.bin", content);
    std::string conf = WriteLighttpdAuthConfig(dir, port, false);
    ServerProcess lighttpd;
    ASSERT_TRUE(lighttpd.Start({"lighttpd", "-D", "-f", conf}, d + "/out.log", {port}));

    Request q;
    q.port = port;
    q.path = "/secret/data.bin";
    q.user = "cpe";
    q.password = "pa55 word";
    // The first answer is a 401 and the request is repeated with credentials inside this one call.
    // Only the final response may show: status 200 and the file's bytes, with nothing of the 401
    // page in front.
    Fetched f = Fetch(q);
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(f.status, 200u);
    EXPECT_TRUE(f.complete);
    std::string curl =
        Curl(dir, {"--digest", "-u", "cpe:pa55 word", "http://127.0.0.1:" + std::to_string(port) + q.path});
    EXPECT_TRUE(f.content == curl);
    EXPECT_TRUE(f.content == content);

    // Shows that a Digest challenge was really answered; without one the algorithm would be empty.
    EXPECT_EQ(f.algorithm, "MD5");

    // SHA-256 (RFC 7616), alone and as the stronger of two challenges.
    for (const char *area : {"/sha256/", "/strongest/"}) {
        SCOPED_TRACE(area);
        // area begins and ends with a slash, so it fits between docs and the file name:
        // docs/sha256/data.bin, requested as /sha256/data.bin. The folders are made while the
        // server runs, since it looks for them only on a request.
        mkdir((d + "/docs" + area).c_str(), 0700);
        dir.Write(std::string("docs") + area + "data.bin", content);
        Request s = q;
        s.path = std::string(area) + "data.bin";
        f = Fetch(s);
        ASSERT_TRUE(f.ended);
        EXPECT_EQ(f.status, 200u);
        // For /strongest/ this is the real check: the content would be the same whichever
        // challenge was answered, and only the algorithm tells which one was taken.
        EXPECT_EQ(f.algorithm, "SHA-256");
        EXPECT_TRUE(f.content == content);
        EXPECT_TRUE(f.content == Curl(dir, {"--digest", "-u", "cpe:pa55 word",
                                            "http://127.0.0.1:" + std::to_string(port) + s.path}));
        // Changes the copy s only, so q keeps the right password for the next area.
        s.password = "wrong";
        f = Fetch(s);
        EXPECT_FALSE(f.ended);
        EXPECT_TRUE(f.auth_error);
    }

    // A wrong password: the second 401 is an authentication error, no End.
    q.password = "wrong";
    f = Fetch(q);
    EXPECT_FALSE(f.ended);
    EXPECT_TRUE(f.auth_error);
}

TEST_F(ReceiverPeer, TinyproxyTunnelMatchesCurl) {
    Nginx nginx;
    ASSERT_TRUE(nginx.Start());
    nginx.File("through.bin", RandomBytes(250000, 13), false);
    nginx.File("through.txt", text(40000), true);
    TempDir dir{"tolvnet-receiver-peer"};
    uint16_t proxy_port = FreeLoopbackPort();
    // ConnectPort limits CONNECT to nginx's port, so nginx must be started, and its port known,
    // before this file is written.
    dir.Write("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                    "\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nAllow 127.0.0.1\n"
                                    "ConnectPort " +
                                    std::to_string(nginx.port) +
                                    "\n"
                                    "PidFile \"" +
                                    dir.path() +
                                    "/tinyproxy.pid\"\n"
                                    "LogFile \"" +
                                    dir.path() + "/tinyproxy.log\"\nLogLevel Info\n");
    ServerProcess proxy;
    ASSERT_TRUE(
        proxy.Start({"tinyproxy", "-d", "-c", dir.path() + "/tinyproxy.conf"}, dir.path() + "/out.log", {proxy_port}));
    std::string proxy_address = "127.0.0.1:" + std::to_string(proxy_port);
    for (const char *path : {"/static/through.bin", "/static/through.txt", "/chunked"}) {
        Request q;
        q.port = nginx.port;
        q.path = path;
        q.proxy_host = "127.0.0.1";
        q.proxy_port = proxy_port;
        // Only through.txt has a .gz beside it, so the suffix decides whether both sides ask for
        // compression.
        bool gz = strstr(path, ".txt") != nullptr;
        if (gz)
            q.headers = {"Accept-Encoding: gzip"};
        Fetched f = Fetch(q);
        ASSERT_TRUE(f.ended) << path;
        EXPECT_TRUE(f.complete) << path;
        // For an http URL curl would normally send the proxy a plain GET with the full address;
        // --proxytunnel makes it use CONNECT, as our client does.
        std::vector<std::string> args = {"--proxytunnel", "-x", proxy_address};
        if (gz)
            args.push_back("--compressed");
        args.push_back(nginx.Url(path));
        std::string curl = Curl(dir, args);
        EXPECT_EQ(f.content.size(), curl.size()) << path;
        EXPECT_TRUE(f.content == curl) << path;
    }
}

TEST_F(ReceiverPeer, TolvnetGetMatchesCurl) {
    tolvnet_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("nginx", {"127.0.0.1"}, &cert, &key));
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(cert, key));
    nginx.File("tool.txt", text(200000), true);
    nginx.File("named.txt", text(50000), true, true);
    nginx.File("tool.bin", RandomBytes(123457, 17), false);
    // ours and curls are the options for the two programs and must ask for the same thing: -H only
    // adds a header to the tool's request, while --compressed is curl's way to ask and inflate.
    // The https cases need the test's CA on both sides.
    struct {
        std::string url;
        std::vector<std::string> ours, curls;
    } cases[] = {
        {nginx.Url("/static/tool.bin"), {}, {}},
        {nginx.Url("/static/tool.txt"), {"-H", "Accept-Encoding: gzip"}, {"--compressed"}},
        {nginx.Url("/chunked"), {}, {}},
        {nginx.Url("/static/tool.txt", true),
         {"--cacert", pki.ca_file(), "-H", "Accept-Encoding: gzip"},
         {"--cacert", pki.ca_file(), "--compressed"}},
        // gzip_static with a gzip -k file, and on-the-fly gzip (chunked).
        {nginx.Url("/static/named.txt"), {"-H", "Accept-Encoding: gzip"}, {"--compressed"}},
        {nginx.Url("/onthefly/tool.txt"), {"-H", "Accept-Encoding: gzip"}, {"--compressed"}},
        {nginx.Url("/onthefly/tool.txt", true),
         {"--cacert", pki.ca_file(), "-H", "Accept-Encoding: gzip"},
         {"--cacert", pki.ca_file(), "--compressed"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = tolvnet_test::ProgramArgv(TOLVNET_TOOL_PATH);
        argv.insert(argv.end(), {"get", "-o", nginx.dir.path() + "/tool.out"});
        argv.insert(argv.end(), c.ours.begin(), c.ours.end());
        argv.push_back(c.url);
        // The exit status is checked by itself, because tool.out is shared by all the cases and
        // would still hold the previous case's bytes if the tool wrote nothing.
        EXPECT_EQ(RunToFile(argv, nginx.dir.path() + "/tool.stdout"), 0) << c.url;
        std::vector<std::string> args = c.curls;
        args.push_back(c.url);
        std::string curl = Curl(nginx.dir, args);
        std::string ours = nginx.dir.Read("tool.out");
        EXPECT_EQ(ours.size(), curl.size()) << c.url;
        EXPECT_TRUE(ours == curl) << c.url;
    }
}
