// Our HTTP client and receiver against libcurl's easy interface, both on
// one kept connection to a local nginx started here (127.0.0.1, a free
// port, a temporary folder):
//   keepalive_get/<impl>/<size>  sequential GET requests of a file of that
//                                size; heap bytes per request as counters
//                                (ours through the slab allocator, curl's
//                                through a malloc counter);
//   gzip_decode/<impl>           receiving a 1 MiB body sent gzip-compressed
//                                (nginx gzip_static), decoded by each;
//   library_size/<impl>          the stripped size of libtolvnet.so and of
//                                libcurl.so (counter stripped_bytes).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_receiver.h"
#include "zelcsock_loop.h"
#include "zelslab_control.h"

// ---------------------------------------------------------------------------
// A malloc counter for the whole process: bytes requested from the system
// allocator (curl's heap; for us, what the platform's event library takes).

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static std::atomic<unsigned long long> g_malloc_bytes{0};

extern "C" void *malloc(size_t n) {
    g_malloc_bytes += n;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    g_malloc_bytes += a * b;
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    g_malloc_bytes += n;
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

namespace {

// ---------------------------------------------------------------------------
// The local nginx

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<ParameterValueStruct><Name>Device.X_" + std::to_string(i) + "</Name><Value>" +
             std::to_string(i * 7919) + "</Value></ParameterValueStruct>\n";
    s.resize(n);
    return s;
}

struct Nginx {
    std::string dir;
    pid_t pid = -1;
    uint16_t port = 0;
    bool ok = false;

    Nginx() {
        char tmpl[] = "/tmp/tolvnet-bench-nginx-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        mkdir((dir + "/www").c_str(), 0700);
        std::ofstream(dir + "/www/1024.bin", std::ios::binary) << text(1024);
        std::ofstream(dir + "/www/65536.bin", std::ios::binary) << text(65536);
        std::ofstream(dir + "/www/big.txt", std::ios::binary) << text(1 << 20);
        run({"gzip", "-n", "-k", "-f", dir + "/www/big.txt"});
        port = free_port();
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log crit;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 10000000;\n  keepalive_timeout 300;\n"
            << "  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
            << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
            << "  scgi_temp_path " << dir << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n"
            << "    location / { gzip_static on; }\n  }\n}\n";
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("nginx", "nginx", "-c", (dir + "/nginx.conf").c_str(), "-p", dir.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && pid > 0; i++) {
            if (port_accepts(port)) {
                ok = true;
                break;
            }
            usleep(20000);
        }
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
};

Nginx &server() {
    static Nginx n;
    return n;
}

// ---------------------------------------------------------------------------
// Our side: one client, one receiver, a kept connection.

class CountingStream : public dovovi::IOutputStream {
  public:
    size_t bytes = 0;
    bool ended = false;
    bool complete = false;
    dovovi::http_receiver *rx = nullptr;
    void Start(bool) override { bytes = 0; }
    void Line(char *t) override { bytes += strlen(t) + 1; }
    void Binary(unsigned char *, unsigned long n) override { bytes += n; }
    void End() override {
        ended = true;
        complete = rx->GotCompleteContent();  // asked from within End
    }
};

class Ours {
  public:
    Ours() {
        rx.client = &client;
        rx.output = &out;
        rx.binary_default = true;
        out.rx = &rx;
    }
    ~Ours() {
        client.abort_any_connection();
        csock_loop_run_once(1);
    }
    bool Connect(uint16_t port) {
        if (client.connect(false, 0x7f000001, port, 60, nullptr, nullptr, &rx) != 0)
            return false;
        for (int i = 0; i < 1000 && !client.is_connected; i++)
            csock_loop_run_once(10);
        return client.is_connected;
    }
    // One request; the content's size, or 0 when it failed.
    size_t Get(const char *path) {
        out.ended = false;
        if (client.request_begin_ex(dovovi::GET, "127.0.0.1", path) != 0 || client.request_end(nullptr) < 0)
            return 0;
        while (!out.ended && client.is_connected)
            csock_loop_run_once(1000);
        return out.ended && out.complete ? out.bytes : 0;
    }
    dovovi::http_client client;
    dovovi::http_receiver rx;
    CountingStream out;
};

size_t count_bytes(char *, size_t size, size_t n, void *total) {
    *static_cast<size_t *>(total) += size * n;
    return size * n;
}

void KeepAliveOurs(benchmark::State &state, const char *path, const char *extra_header) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    Ours ours;
    if (extra_header)
        stringlist_append_string(&ours.client.extra_headers, extra_header);
    if (!ours.Connect(n.port)) {
        state.SkipWithError("no connection");
        return;
    }
    size_t expect = ours.Get(path);  // warm: the connection and its buffers
    if (expect == 0) {
        state.SkipWithError("request failed");
        return;
    }
    unsigned long long slab_before = slab_allocated_bytes_total();
    unsigned long long malloc_before = g_malloc_bytes;
    for (auto _ : state) {
        if (ours.Get(path) != expect) {
            state.SkipWithError("request failed");
            return;
        }
    }
    double iterations = (double)state.iterations();
    state.counters["heap_bytes_per_request"] = (double)(slab_allocated_bytes_total() - slab_before) / iterations;
    state.counters["system_malloc_bytes_per_request"] = (double)(g_malloc_bytes - malloc_before) / iterations;
    state.counters["requests_per_second"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)(expect * state.iterations()));
}

void KeepAliveCurl(benchmark::State &state, const char *path, bool gzip) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CURL *c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(n.port) + path;
    size_t total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    if (gzip)
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (curl_easy_perform(c) != CURLE_OK) {  // warm: the connection is kept in the handle
        state.SkipWithError("curl failed");
        curl_easy_cleanup(c);
        return;
    }
    size_t expect = total;
    unsigned long long malloc_before = g_malloc_bytes;
    for (auto _ : state) {
        total = 0;
        if (curl_easy_perform(c) != CURLE_OK || total != expect) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    double iterations = (double)state.iterations();
    state.counters["heap_bytes_per_request"] = (double)(g_malloc_bytes - malloc_before) / iterations;
    state.counters["requests_per_second"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)(expect * state.iterations()));
    curl_easy_cleanup(c);
}

void BM_KeepAliveOurs1K(benchmark::State &s) { KeepAliveOurs(s, "/1024.bin", nullptr); }
void BM_KeepAliveCurl1K(benchmark::State &s) { KeepAliveCurl(s, "/1024.bin", false); }
void BM_KeepAliveOurs64K(benchmark::State &s) { KeepAliveOurs(s, "/65536.bin", nullptr); }
void BM_KeepAliveCurl64K(benchmark::State &s) { KeepAliveCurl(s, "/65536.bin", false); }
// Before timing the gzip case, each side fetches the file once more and its
// content is compared with the file itself.
class CollectingStream : public dovovi::IOutputStream {
  public:
    std::string bytes;
    bool ended = false;
    bool complete = false;
    dovovi::http_receiver *rx = nullptr;
    void Start(bool) override { bytes.clear(); }
    void Line(char *t) override { bytes += t, bytes += '\n'; }
    void Binary(unsigned char *d, unsigned long n) override { bytes.append(reinterpret_cast<char *>(d), n); }
    void End() override {
        ended = true;
        complete = rx->GotCompleteContent();
    }
};

bool OursGzipContentIsTheFile(uint16_t port) {
    dovovi::http_client client;
    dovovi::http_receiver rx;
    CollectingStream out;
    rx.client = &client;
    rx.output = &out;
    rx.binary_default = true;
    out.rx = &rx;
    stringlist_append_string(&client.extra_headers, "Accept-Encoding: gzip");
    bool ok = client.connect(false, 0x7f000001, port, 60, nullptr, nullptr, &rx) == 0;
    for (int i = 0; ok && i < 1000 && !client.is_connected; i++)
        csock_loop_run_once(10);
    ok = ok && client.is_connected && client.request_begin_ex(dovovi::GET, "127.0.0.1", "/big.txt") == 0 &&
         client.request_end(nullptr) >= 0;
    while (ok && !out.ended && client.is_connected)
        csock_loop_run_once(1000);
    client.abort_any_connection();
    csock_loop_run_once(1);
    return ok && out.ended && out.complete && out.bytes == text(1 << 20);
}

size_t append_bytes(char *data, size_t size, size_t n, void *to) {
    static_cast<std::string *>(to)->append(data, size * n);
    return size * n;
}

bool CurlGzipContentIsTheFile(uint16_t port) {
    CURL *c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.txt", bytes;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    bool ok = curl_easy_perform(c) == CURLE_OK && bytes == text(1 << 20);
    curl_easy_cleanup(c);
    return ok;
}

void BM_GzipOurs(benchmark::State &s) {
    if (server().ok && !OursGzipContentIsTheFile(server().port)) {
        s.SkipWithError("our content is not the file's");
        return;
    }
    KeepAliveOurs(s, "/big.txt", "Accept-Encoding: gzip");
}
void BM_GzipCurl(benchmark::State &s) {
    if (server().ok && !CurlGzipContentIsTheFile(server().port)) {
        s.SkipWithError("curl's content is not the file's");
        return;
    }
    KeepAliveCurl(s, "/big.txt", true);
}

// The stripped size of the shared library that holds symbol.
long stripped_size(const char *path) {
    char tmpl[] = "/tmp/tolvnet-bench-strip-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return -1;
    close(fd);
    long size = -1;
    if (run({"strip", "-o", tmpl, path}) == 0) {
        struct stat st;
        if (stat(tmpl, &st) == 0)
            size = (long)st.st_size;
    }
    unlink(tmpl);
    return size;
}

std::string library_of(void *symbol) {
    Dl_info info;
    if (!dladdr(symbol, &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

void LibrarySize(benchmark::State &state, const std::string &path) {
    long size = path.empty() ? -1 : stripped_size(path.c_str());
    if (size < 0) {
        state.SkipWithError("cannot strip the library");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(size);
    state.counters["stripped_bytes"] = (double)size;
}

void BM_SizeOurs(benchmark::State &s) { LibrarySize(s, TOLVNET_SHARED_LIBRARY); }
void BM_SizeCurl(benchmark::State &s) { LibrarySize(s, library_of(reinterpret_cast<void *>(&curl_easy_init))); }

}  // namespace

BENCHMARK(BM_KeepAliveOurs1K)->Name("keepalive_get/tolvnet/1024")->UseRealTime();
BENCHMARK(BM_KeepAliveCurl1K)->Name("keepalive_get/curl/1024")->UseRealTime();
BENCHMARK(BM_KeepAliveOurs64K)->Name("keepalive_get/tolvnet/65536")->UseRealTime();
BENCHMARK(BM_KeepAliveCurl64K)->Name("keepalive_get/curl/65536")->UseRealTime();
BENCHMARK(BM_GzipOurs)->Name("gzip_decode/tolvnet/1048576")->UseRealTime();
BENCHMARK(BM_GzipCurl)->Name("gzip_decode/curl/1048576")->UseRealTime();
BENCHMARK(BM_SizeOurs)->Name("library_size/tolvnet")->Iterations(1);
BENCHMARK(BM_SizeCurl)->Name("library_size/curl")->Iterations(1);

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    csock_loop_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
