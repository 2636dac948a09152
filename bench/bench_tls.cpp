// HTTPS against libcurl and a bare SSL_read loop, on a local nginx started
// here (127.0.0.1, free ports, a temporary folder, certificates made at
// start), one nginx per protocol version (ssl_protocols TLSv1.2 or TLSv1.3,
// a shared session cache, tickets on):
//   tls12_keepalive_get/<impl>/<size>, tls13_keepalive_get/<impl>/<size>
//       sequential GET requests of a file of that size on one kept
//       connection (tolvnet: an http_exchange; curl's easy interface;
//       ssl_read: a blocking socket and one SSL with read-ahead, SSL_read
//       into one 256 KiB buffer, framed by Content-Length);
//   tls12_new_connection/<impl>/1024, tls13_new_connection/<impl>/1024
//       one GET of 1 KiB on a new connection each time, closed by the
//       client afterwards (tolvnet: the exchange's client disconnects, its
//       TLS context stays; curl: CURLOPT_FORBID_REUSE, with the session
//       cache of its easy handle).
// Counters, for every side alike:
//   requests_per_second;
//   cpu_us_per_request   the process's CPU time (user and system, every
//                        thread; nginx runs in a process of its own) per
//                        request;
//   resumed_fraction     (new connections) the share of handshakes that
//                        resumed a session, as each side's SSL reports it.
// Pinned with taskset to two CPUs or more, the program runs on the first
// and nginx on the others.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "http_bench_common.h"
#include "http_client.h"
#include "http_exchange.h"
#include "http_receiver.h"
#include "nginx_server.h"
#include "tls_test.h"
#include "zelcsock_loop.h"

namespace {

const size_t kSizes[] = {1024, 65536, 1048576};

using bench_http::path_of;
using bench_http::text;

double process_cpu_us() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// The CA and the server certificate, shared by both servers.
struct Pki {
    tolvnet_test::TestPki pki;
    std::string cert, key;
    bool ok = pki.ok() && pki.IssueServer("bench", {"127.0.0.1", "localhost"}, &cert, &key);
};

Pki &pki() {
    static Pki p;
    return p;
}

// nginx serving the files of kSizes over one TLS version.
struct Nginx {
    tolvnet_test::NginxServer server;
    bool ok = false;
    explicit Nginx(const char *protocol) : server(std::string("tolvnet-bench-tls-") + protocol) {
        if (!pki().ok)
            return;
        for (size_t size : kSizes)
            server.File(path_of(size).substr(1), text(size));
        tolvnet_test::NginxServer::Options options;
        options.cert = pki().cert;
        options.key = pki().key;
        options.error_log_level = "crit";
        options.types = "";
        options.http_extra = std::string("  ssl_protocols ") + protocol +
                             ";\n  ssl_session_cache shared:TLSBENCH:4m;\n  ssl_session_timeout 1h;\n"
                             "  ssl_session_tickets on;\n  keepalive_requests 10000000;\n  keepalive_timeout 300;\n";
        ok = server.Start("    location / { }\n", options);
    }
    std::string url(const std::string &path) const { return server.Url(path, true); }
};

Nginx &server(int version) {
    static Nginx tls12("TLSv1.2"), tls13("TLSv1.3");
    return version == 12 ? tls12 : tls13;
}

void Report(benchmark::State &state, double cpu0, double requests) {
    state.counters["cpu_us_per_request"] = (process_cpu_us() - cpu0) / requests;
    state.counters["requests_per_second"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Our side: one http_exchange (a client, a receiver, the client's TLS context).

using bench_http::CountingStream;
using bench_http::ReadLengthResponse;
using bench_http::CurlSink;
using bench_http::curl_sink;

class Ours {
  public:
    Ours() : exchange(&out) {
        exchange.receiver().binary_default = true;
        memset(&params, 0, sizeof params);
        params.ca_file = const_cast<char *>(pki().pki.ca_file().c_str());
        params.verify = 3;
        exchange.SetTls(&params);
    }
    bool SetTarget(const Nginx &n) { return exchange.SetTarget(n.url("/").c_str()) == 0; }
    size_t Get(const char *path) {
        done = false;
        request.uri = path;
        if (exchange.Start(request, Done, this) != 0)
            return 0;
        while (!done)
            csock_loop_run_once(1000);
        return outcome == dovovi::HTTP_EXCHANGE_OK ? out.bytes : 0;
    }
    // Whether the connection's handshake resumed a session (-1: unknown).
    int Resumed() { return csock_ssl_session_reused(exchange.client.GetCsock()); }
    void Disconnect() {
        exchange.client.disconnect();
        csock_loop_run_once(0);
    }
    static void Done(dovovi::http_exchange *, int result, void *arg) {
        Ours *o = static_cast<Ours *>(arg);
        o->outcome = result;
        o->done = true;
    }
    zelssl_params params;
    CountingStream out;
    dovovi::http_exchange exchange;
    dovovi::http_exchange_request request;
    bool done = true;
    int outcome = -1;
};

void KeepAliveOurs(benchmark::State &state, int version, size_t size) {
    Nginx &n = server(version);
    std::unique_ptr<Ours> ours(new Ours);
    std::string first, path = path_of(size);
    ours->out.keep = &first;
    if (!n.ok || !ours->SetTarget(n) || ours->Get(path.c_str()) != size || first != text(size)) {
        state.SkipWithError("the first answer differs from the file");
        return;
    }
    ours->out.keep = nullptr;
    double cpu0 = process_cpu_us();
    for (auto _ : state) {
        if (ours->Get(path.c_str()) != size) {
            state.SkipWithError("request failed");
            break;
        }
    }
    Report(state, cpu0, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
    ours->exchange.client.abort_any_connection();
    csock_loop_run_once(1);
}

void NewConnectionOurs(benchmark::State &state, int version) {
    Nginx &n = server(version);
    std::unique_ptr<Ours> ours(new Ours);
    std::string path = path_of(1024);
    if (!n.ok || !ours->SetTarget(n) || ours->Get(path.c_str()) != 1024) {
        state.SkipWithError("the first answer failed");
        return;
    }
    ours->Disconnect();
    double cpu0 = process_cpu_us();
    double resumed = 0;
    for (auto _ : state) {
        if (ours->Get(path.c_str()) != 1024) {
            state.SkipWithError("request failed");
            break;
        }
        resumed += ours->Resumed() == 1 ? 1 : 0;
        ours->Disconnect();
    }
    Report(state, cpu0, (double)state.iterations());
    state.counters["resumed_fraction"] = resumed / (double)state.iterations();
}

// ---------------------------------------------------------------------------
// libcurl

CURL *curl_handle(const std::string &url, CurlSink *sink) {
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, pki().pki.ca_file().c_str());
    return c;
}

// Whether the handshake of the handle's connection resumed a session.
int curl_resumed(CURL *c) {
    struct curl_tlssessioninfo *info = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL ||
        !info->internals)
        return -1;
    return SSL_session_reused(static_cast<SSL *>(info->internals)) ? 1 : 0;
}

// The write callback sees the connection still open: the resumption is read
// there, once per transfer.
struct CurlResumed {
    CurlSink sink;
    CURL *handle = nullptr;
};

size_t curl_sink_resumed(char *data, size_t size, size_t n, void *arg) {
    CurlResumed *r = static_cast<CurlResumed *>(arg);
    if (r->sink.resumed < 0)
        r->sink.resumed = curl_resumed(r->handle);
    return curl_sink(data, size, n, &r->sink);
}

void KeepAliveCurl(benchmark::State &state, int version, size_t size) {
    Nginx &n = server(version);
    CurlSink sink;
    std::string first;
    sink.keep = &first;
    CURL *c = curl_handle(n.url(path_of(size)), &sink);
    if (!n.ok || curl_easy_perform(c) != CURLE_OK || first != text(size)) {
        state.SkipWithError("the first answer differs from the file");
        curl_easy_cleanup(c);
        return;
    }
    sink.keep = nullptr;
    double cpu0 = process_cpu_us();
    for (auto _ : state) {
        sink.total = 0;
        if (curl_easy_perform(c) != CURLE_OK || sink.total != size) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    Report(state, cpu0, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
    curl_easy_cleanup(c);
}

void NewConnectionCurl(benchmark::State &state, int version) {
    Nginx &n = server(version);
    CurlResumed r;
    r.handle = curl_handle(n.url(path_of(1024)), &r.sink);
    curl_easy_setopt(r.handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(r.handle, CURLOPT_WRITEFUNCTION, curl_sink_resumed);
    curl_easy_setopt(r.handle, CURLOPT_WRITEDATA, &r);
    if (!n.ok || curl_easy_perform(r.handle) != CURLE_OK || r.sink.total != 1024) {
        state.SkipWithError("the first answer failed");
        curl_easy_cleanup(r.handle);
        return;
    }
    double cpu0 = process_cpu_us();
    double resumed = 0;
    for (auto _ : state) {
        r.sink.total = 0;
        r.sink.resumed = -1;
        if (curl_easy_perform(r.handle) != CURLE_OK || r.sink.total != 1024) {
            state.SkipWithError("curl failed");
            break;
        }
        resumed += r.sink.resumed == 1 ? 1 : 0;
    }
    Report(state, cpu0, (double)state.iterations());
    state.counters["resumed_fraction"] = resumed / (double)state.iterations();
    curl_easy_cleanup(r.handle);
}

// ---------------------------------------------------------------------------
// The floor: one SSL on a blocking socket, read-ahead on, SSL_read into one
// fixed buffer.

class BareTls {
  public:
    ~BareTls() {
        if (ssl_)
            SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool Connect(uint16_t port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, pki().pki.ca_file().c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_read_ahead(ctx_, 1);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        ssl_ = SSL_new(ctx_);
        return ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
    }
    size_t Get(const std::string &path, std::string *keep = nullptr) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (SSL_write(ssl_, request.data(), (int)request.size()) != (int)request.size())
            return 0;
        auto read = [this](char *dst, size_t n) { return (long)SSL_read(ssl_, dst, (int)n); };
        return ReadLengthResponse(read, buf_, sizeof buf_, keep);
    }

  private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    char buf_[256 * 1024];
};

void KeepAliveBare(benchmark::State &state, int version, size_t size) {
    Nginx &n = server(version);
    std::unique_ptr<BareTls> bare(new BareTls);
    std::string first, path = path_of(size);
    if (!n.ok || !bare->Connect(n.server.tls_port) || bare->Get(path, &first) != size || first != text(size)) {
        state.SkipWithError("the first answer differs from the file");
        return;
    }
    double cpu0 = process_cpu_us();
    for (auto _ : state) {
        if (bare->Get(path) != size) {
            state.SkipWithError("request failed");
            break;
        }
    }
    Report(state, cpu0, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
}

void Register() {
    for (int version : {12, 13}) {
        std::string family = "tls" + std::to_string(version);
        for (size_t size : kSizes) {
            std::string arg = "/" + std::to_string(size);
            benchmark::RegisterBenchmark((family + "_keepalive_get/tolvnet" + arg).c_str(), [=](benchmark::State &s) {
                KeepAliveOurs(s, version, size);
            })->UseRealTime();
            benchmark::RegisterBenchmark((family + "_keepalive_get/curl" + arg).c_str(), [=](benchmark::State &s) {
                KeepAliveCurl(s, version, size);
            })->UseRealTime();
            benchmark::RegisterBenchmark((family + "_keepalive_get/ssl_read" + arg).c_str(), [=](benchmark::State &s) {
                KeepAliveBare(s, version, size);
            })->UseRealTime();
        }
        benchmark::RegisterBenchmark((family + "_new_connection/tolvnet/1024").c_str(), [=](benchmark::State &s) {
            NewConnectionOurs(s, version);
        })->UseRealTime();
        benchmark::RegisterBenchmark((family + "_new_connection/curl/1024").c_str(), [=](benchmark::State &s) {
            NewConnectionCurl(s, version);
        })->UseRealTime();
    }
}

// With more than one CPU allowed, nginx gets all but the first (it is
// started while this program runs there), and this program the first.
struct CpuSplit {
    cpu_set_t first, rest;
    bool split = false;
    CpuSplit() {
        cpu_set_t allowed;
        CPU_ZERO(&first);
        CPU_ZERO(&rest);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &allowed))
                CPU_SET(cpu, CPU_COUNT(&first) == 0 ? &first : &rest);
        split = true;
    }
    void ForServers() const {
        if (split)
            sched_setaffinity(0, sizeof rest, &rest);
    }
    void ForClients() const {
        if (split)
            sched_setaffinity(0, sizeof first, &first);
    }
};

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    csock_loop_init();
    Register();
    benchmark::Initialize(&argc, argv);
    CpuSplit cpus;
    cpus.ForServers();
    bool up = server(12).ok && server(13).ok;
    if (!up)
        fprintf(stderr, "nginx did not start\n");
    cpus.ForClients();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
