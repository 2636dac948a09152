// Our HTTP client and receiver against libcurl, and against a bare recv loop
// (the floor: the kernel's copy), all on kept connections to a local nginx
// started here (127.0.0.1, a free port, a temporary folder):
//   keepalive_get/<impl>/<size>   sequential GET requests of a file of that
//                                 size on one kept connection (tolvnet, curl's
//                                 easy interface, recv);
//   many_connections/<impl>/<connections>/<size>
//                                 rounds of one GET on each of that many kept
//                                 connections at once, in one loop (tolvnet,
//                                 curl's multi interface);
//   gzip_decode/<impl>/1048576    a 1 MiB body sent gzip-compressed (nginx
//                                 gzip_static), decoded by each.
// Every side's first answer is compared with the file before timing; the
// timed requests check the size.  Counters, for every side alike:
//   requests_per_second;
//   heap_bytes_per_request   every byte the process asked of malloc, calloc
//                            and realloc (the slab's blocks included, and
//                            those it handed out again from its caches);
//   slab_bytes_per_request   the part of it that went through the slab;
//   syscalls_per_request     calls of the system's I/O and polling functions
//                            (recv, send, read, write, poll, epoll_wait, ...);
//   memory_per_connection    (many_connections) heap held per connection
//                            once every connection is up and has answered.
// The stripped sizes of libtolvnet.so and libcurl.so are printed before the
// table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_bench_common.h"
#include "http_client.h"
#include "http_exchange.h"
#include "http_receiver.h"
#include "nginx_server.h"
#include "temp_dir.h"
#include "zelcsock_loop.h"
#include "zelslab_control.h"

// ---------------------------------------------------------------------------
// A malloc counter for the whole process: bytes requested, and bytes held.

extern "C" void *__libc_malloc(size_t);
// glibc's own allocator entry points. The replacements below must forward to these names, because
// a call to malloc from inside malloc would come back to itself without end.
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

// Total bytes requested; it only grows, so a caller takes the difference between two readings.
// Both counters have constant initial values, so they are ready for allocations made before main
// by static constructors.
static std::atomic<unsigned long long> g_malloc_bytes{0};
// Usable bytes held at this moment. It is signed because free and a shrinking realloc subtract
// from it.
static std::atomic<long long> g_live_bytes{0};

// The two counters use different measures on purpose: the request counts as asked, the held memory
// as malloc_usable_size reports it, since free has no other way to learn a block's size. On 64-bit
// glibc malloc(100) typically yields 104 usable bytes: 100 goes to g_malloc_bytes and 104 to
// g_live_bytes, and free later takes the same 104 off again. A failed request still counts as
// requested.
extern "C" void *malloc(size_t n) {
    g_malloc_bytes += n;
    void *p = __libc_malloc(n);
    if (p)
        g_live_bytes += (long long)malloc_usable_size(p);
    return p;
}
extern "C" void *calloc(size_t a, size_t b) {
    g_malloc_bytes += a * b;
    // The two factors are passed on separately, so that the C library makes its own overflow check
    // on their product.
    void *p = __libc_calloc(a, b);
    if (p)
        g_live_bytes += (long long)malloc_usable_size(p);
    return p;
}
// A resize counts its whole new size as requested, not just the growth: going from 100 to 200
// bytes adds 200. The held bytes move by the difference between the new and the old usable size.
extern "C" void *realloc(void *p, size_t n) {
    g_malloc_bytes += n;
    // Read before the call, because afterwards p may already be freed or moved and must not be
    // looked at.
    long long old = p ? (long long)malloc_usable_size(p) : 0;
    void *q = __libc_realloc(p, n);
    // A null result has two meanings. With n above 0 the request failed and the old block is still
    // held, so the live count stays; with n equal to 0 glibc has freed the block, so its old size
    // comes off.
    if (q)
        g_live_bytes += (long long)malloc_usable_size(q) - old;
    else if (n == 0)
        g_live_bytes -= old;
    return q;
}
extern "C" void free(void *p) {
    // The size has to be read while the block still belongs to the caller. A null pointer adds
    // nothing to subtract but is still passed on.
    if (p)
        g_live_bytes -= (long long)malloc_usable_size(p);
    __libc_free(p);
}

// ---------------------------------------------------------------------------
// A counter of system calls: the I/O and polling functions of the C library,
// taken over here and passed on (the program is linked with its symbols
// exported, so that calls from libcurl, libevent and OpenSSL come here too).

static std::atomic<unsigned long long> g_syscalls{0};

// Defines a function with the C library's own name, which the dynamic linker finds first in the
// executable. RTLD_NEXT then finds the next definition after this one, and the static pointer
// keeps it, so the lookup runs once per function. The parameter list and the argument list are
// given separately because one declares and the other calls. A call counts as one whatever it
// returns, so a recv that only reports EAGAIN counts too.
#define COUNTED(ret, name, params, args)                                              \
    extern "C" ret name params {                                                      \
        static ret(*real) params = reinterpret_cast<ret(*) params>(dlsym(RTLD_NEXT, #name)); \
        g_syscalls++;                                                                 \
        return real args;                                                             \
    }

// A new entry must repeat the C library's exact prototype, or it conflicts with the header's
// declaration or passes the wrong arguments on.
COUNTED(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))
COUNTED(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))
COUNTED(ssize_t, readv, (int fd, const struct iovec *v, int n), (fd, v, n))
COUNTED(ssize_t, writev, (int fd, const struct iovec *v, int n), (fd, v, n))
COUNTED(ssize_t, recv, (int fd, void *b, size_t n, int f), (fd, b, n, f))
COUNTED(ssize_t, send, (int fd, const void *b, size_t n, int f), (fd, b, n, f))
COUNTED(ssize_t, recvfrom, (int fd, void *b, size_t n, int f, struct sockaddr *a, socklen_t *l),
        (fd, b, n, f, a, l))
COUNTED(ssize_t, sendto, (int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l),
        (fd, b, n, f, a, l))
COUNTED(ssize_t, recvmsg, (int fd, struct msghdr *m, int f), (fd, m, f))
COUNTED(ssize_t, sendmsg, (int fd, const struct msghdr *m, int f), (fd, m, f))
COUNTED(int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))
COUNTED(int, ppoll, (struct pollfd * p, nfds_t n, const struct timespec *t, const sigset_t *s),
        (p, n, t, s))
COUNTED(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t), (n, r, w, e, t))
COUNTED(int, epoll_wait, (int e, struct epoll_event *v, int n, int t), (e, v, n, t))
COUNTED(int, epoll_pwait, (int e, struct epoll_event *v, int n, int t, const sigset_t *s),
        (e, v, n, t, s))
COUNTED(int, epoll_ctl, (int e, int op, int fd, struct epoll_event *v), (e, op, fd, v))
COUNTED(int, getsockopt, (int fd, int l, int o, void *v, socklen_t *n), (fd, l, o, v, n))
COUNTED(int, setsockopt, (int fd, int l, int o, const void *v, socklen_t n), (fd, l, o, v, n))
COUNTED(int, getsockname, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))
COUNTED(int, getpeername, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))
COUNTED(int, sigaction, (int s, const struct sigaction *a, struct sigaction *o), (s, a, o))

namespace {

// ---------------------------------------------------------------------------
// The local nginx

const size_t kSizes[] = {1024, 4096, 65536, 1048576};

// Runs a program found through PATH, with its output discarded, and waits for it. The result is
// its exit code, 127 when it could not be executed, or -1 when fork or waitpid failed or a signal
// ended it.
int run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(args[0], args.data());
        // _exit rather than exit: the child holds copies of the parent's stdio buffers and exit
        // handlers, and exit would flush and run them a second time.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

using bench_http::path_of;
using bench_http::text;

// nginx serving a file of each size of kSizes and a 1 MiB text with its
// gzip form beside it (gzip_static), for kept connections and many at once.
struct Nginx {
    tolvnet_test::NginxServer server{"tolvnet-bench-nginx"};
    uint16_t port = 0;
    bool ok = false;

    Nginx() {
        for (size_t size : kSizes)
            server.File(path_of(size).substr(1), text(size));
        run({"gzip", "-n", "-k", "-f", server.File("big.txt", text(1 << 20))});
        tolvnet_test::NginxServer::Options options;
        options.main_extra = "worker_rlimit_nofile 8192;\n";
        options.worker_connections = 4096;
        options.listen_extra = " backlog=4096";
        options.error_log_level = "crit";
        options.types = "";
        options.http_extra = "  keepalive_requests 10000000;\n  keepalive_timeout 300;\n";
        ok = server.Start("    location / { gzip_static on; }\n", options);
        port = server.port;
    }
    std::string url(const std::string &path) const { return server.Url(path); }
};

// The first call starts nginx and waits for it; later calls return the same instance. It is
// stopped by the static destructor at normal program exit.
Nginx &server() {
    static Nginx n;
    return n;
}

// What was measured, per request (or per connection), for every side alike.
struct Window {
    unsigned long long malloc0 = g_malloc_bytes + slab_cache_hit_bytes(), slab0 = slab_allocated_bytes_total(),
                       sys0 = g_syscalls;
    void Report(benchmark::State &state, double requests) const {
        state.counters["heap_bytes_per_request"] =
            (double)(g_malloc_bytes + slab_cache_hit_bytes() - malloc0) / requests;
        state.counters["slab_bytes_per_request"] = (double)(slab_allocated_bytes_total() - slab0) / requests;
        state.counters["syscalls_per_request"] = (double)(g_syscalls - sys0) / requests;
        state.counters["requests_per_second"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    }
};

// ---------------------------------------------------------------------------
// Our side: one http_exchange (a client and a receiver) on a kept connection.

using bench_http::CountingStream;
using bench_http::CurlSink;
using bench_http::curl_sink;
using bench_http::ReadLengthResponse;

// One request at a time on one connection. The object hands its own address to the exchange as
// callback argument and as output stream, so it must stay where it is until the connection is
// gone; the cases therefore hold it through unique_ptr.
class Ours {
  public:
    Ours() : exchange(&out) { exchange.receiver().binary_default = true; }
    // The connection is made by the first request.
    bool StartConnect(uint16_t port) {
        return exchange.SetTarget(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()) == 0;
    }
    bool Connect(uint16_t port) { return StartConnect(port); }
    bool Send(const char *path) {
        // Cleared before Start, so that a completion reported from inside Start would not be
        // overwritten. After a false return the flag may still be down, and the caller must not
        // wait for it.
        done = false;
        request.uri = path;
        return exchange.Start(request, Done, this) == 0;
    }
    bool Waiting() const { return !done; }
    // The content's size once the answer is in, or 0 when it failed.
    size_t Result() const { return done && outcome == dovovi::HTTP_EXCHANGE_OK ? out.bytes : 0; }
    // Sends and then turns the event loop until Done has been called. A result of 0 means failure,
    // so this suits only files that are not empty.
    size_t Get(const char *path) {
        if (!Send(path))
            return 0;
        while (Waiting())
            csock_loop_run_once(1000);
        return Result();
    }
    // A plain function pointer cannot carry an object, so the instance comes back through arg, the
    // this pointer given to Start.
    static void Done(dovovi::http_exchange *, int result, void *arg) {
        Ours *o = static_cast<Ours *>(arg);
        o->outcome = result;
        o->done = true;
    }
    // The order of these members matters: out is constructed before exchange, which receives its
    // address, and destroyed after it. client is only another name for the client inside exchange.
    CountingStream out;
    dovovi::http_exchange exchange;
    dovovi::http_client &client = exchange.client;
    dovovi::http_exchange_request request;
    bool done = true;
    int outcome = -1;
};

// Lets go of our connections and delivers their closed callbacks.
void Release(std::vector<std::unique_ptr<Ours>> &all) {
    for (auto &o : all)
        o->client.abort_any_connection();
    // The objects must still exist during this turn of the loop, because callbacks delivered here
    // may reach into them. Only after it may the vector be cleared.
    csock_loop_run_once(1);
    all.clear();
}

// Times sequential requests on one connection. extra_header is null for plain transfers and the
// Accept-Encoding line for the gzip case; size is what reached the stream, so bytes per second
// refer to the decoded content.
void KeepAliveOurs(benchmark::State &state, const std::string &path, const std::string &expect,
                   const char *extra_header) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::vector<std::unique_ptr<Ours>> holder;
    holder.emplace_back(new Ours);
    Ours &ours = *holder.back();
    // Added before the first request and left in the client, so the warm-up and the timed requests
    // send the same header.
    if (extra_header)
        stringlist_append_string(&ours.client.extra_headers, extra_header);
    if (!ours.Connect(n.port)) {
        state.SkipWithError("no connection");
        Release(holder);
        return;
    }
    std::string first;
    ours.out.keep = &first;
    size_t size = ours.Get(path.c_str());  // warm: the connection and its buffers
    // Back to null before timing. Otherwise every timed answer would be appended to first, and its
    // copying and growth would be measured as well.
    ours.out.keep = nullptr;
    if (size == 0 || first != expect) {
        state.SkipWithError("the first answer differs from the file");
        Release(holder);
        return;
    }
    Window w;
    for (auto _ : state) {
        if (ours.Get(path.c_str()) != size) {
            state.SkipWithError("request failed");
            // The benchmark library does not leave the loop by itself after SkipWithError, so the
            // break is needed.
            break;
        }
    }
    w.Report(state, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
    Release(holder);
}

// ---------------------------------------------------------------------------
// libcurl

CURL *curl_handle(const std::string &url, CurlSink *sink, bool gzip) {
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // SIGPIPE is ignored for the whole process
    // This option both sends the Accept-Encoding header and turns on decoding, so curl_sink gets
    // the decompressed bytes and can be compared with the plain file.
    if (gzip)
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    return c;
}

void KeepAliveCurl(benchmark::State &state, const std::string &path, const std::string &expect, bool gzip) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CurlSink sink;
    std::string first;
    sink.keep = &first;
    CURL *c = curl_handle(n.url(path), &sink, gzip);
    // Warm: the connection is kept in the handle.
    if (curl_easy_perform(c) != CURLE_OK || first != expect) {
        state.SkipWithError("the first answer differs from the file");
        curl_easy_cleanup(c);
        return;
    }
    sink.keep = nullptr;
    size_t size = sink.total;
    Window w;
    for (auto _ : state) {
        // Without this the second request would already show twice the expected size.
        sink.total = 0;
        if (curl_easy_perform(c) != CURLE_OK || sink.total != size) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    w.Report(state, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
    curl_easy_cleanup(c);
}

// ---------------------------------------------------------------------------
// The floor: a bare HTTP/1.1 keep-alive client on a blocking socket, one
// send per request and recv into one fixed buffer, framed by Content-Length.

class BareClient {
  public:
    ~BareClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Connect(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    // The body's size, or 0 on failure; keep receives the body.
    size_t Get(const std::string &path, std::string *keep = nullptr) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
            return 0;
        auto read = [this](char *dst, size_t n) { return (long)recv(fd_, dst, n, 0); };
        return ReadLengthResponse(read, buf_, sizeof buf_, keep);
    }

  private:
    int fd_ = -1;
    char buf_[256 * 1024];
};

void KeepAliveRecv(benchmark::State &state, const std::string &path, const std::string &expect) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // Allocated before the Window is made, so the large buffer inside the object does not appear
    // in the heap figures.
    std::unique_ptr<BareClient> bare(new BareClient);
    std::string first;
    size_t size = bare->Connect(n.port) ? bare->Get(path, &first) : 0;
    if (size == 0 || first != expect) {
        state.SkipWithError("the first answer differs from the file");
        return;
    }
    Window w;
    for (auto _ : state) {
        if (bare->Get(path) != size) {
            state.SkipWithError("request failed");
            break;
        }
    }
    w.Report(state, (double)state.iterations());
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
}

// ---------------------------------------------------------------------------
// Many connections in one loop: rounds of one request on each.

void ManyOurs(benchmark::State &state, size_t count, size_t size) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string path = path_of(size);
    // Read before any connection object exists, so the later difference covers the objects, their
    // vector and whatever the library keeps for them.
    long long live0 = g_live_bytes;
    std::vector<std::unique_ptr<Ours>> all;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        all.emplace_back(new Ours);
        ok = all.back()->StartConnect(n.port);
    }
    // First sends on every connection, then turns the loop until none is waiting, so the requests
    // are under way together. An answer of the wrong size, or a failed one with size 0, makes the
    // whole round fail.
    auto round = [&]() {
        for (auto &o : all)
            if (!o->Send(path.c_str()))
                return false;
        for (;;) {
            bool waiting = false;
            for (auto &o : all)
                waiting = waiting || o->Waiting();
            if (!waiting)
                break;
            csock_loop_run_once(1000);
        }
        for (auto &o : all)
            if (o->Result() != size)
                return false;
        return true;
    };
    ok = ok && round();  // warm: every connection made and answered once
    if (!ok) {
        state.SkipWithError("a connection or request failed");
        Release(all);
        return;
    }
    // Taken between the warm round and the timing, when the connections are idle but their kept
    // buffers are still allocated. If 100 connections raised the live bytes by 2000000, this gives
    // 20000 each.
    double per_connection = (double)(g_live_bytes - live0) / (double)count;
    Window w;
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("request failed");
            break;
        }
    }
    // One iteration is a whole round: 50 iterations over 100 connections are 5000 requests.
    w.Report(state, (double)(state.iterations() * count));
    state.counters["memory_per_connection"] = per_connection;
    state.SetBytesProcessed((int64_t)(size * count * state.iterations()));
    Release(all);
}

void ManyCurl(benchmark::State &state, size_t count, size_t size) {
    Nginx &n = server();
    if (!n.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string url = n.url(path_of(size));
    long long live0 = g_live_bytes;
    CURLM *multi = curl_multi_init();
    // The multi handle keeps idle connections between rounds in its cache. The limit must cover
    // all of them, or libcurl could close some after a round and connect again in the next.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, (long)count);
    // Created at full length at once, because the easy handles keep pointers to the elements and a
    // growing vector would move them.
    std::vector<CurlSink> sinks(count);
    std::vector<CURL *> easy;
    for (size_t i = 0; i < count; i++)
        easy.push_back(curl_handle(url, &sinks[i], false));
    // A finished easy handle has to be removed and added again to run another transfer, so each
    // round does both. The connections survive this because they belong to the multi handle.
    auto round = [&]() {
        for (size_t i = 0; i < count; i++) {
            sinks[i].total = 0;
            curl_multi_add_handle(multi, easy[i]);
        }
        int running = 1;
        while (running > 0) {
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                return false;
            // Sleeps until a socket is ready or a second has passed, and only while transfers
            // remain; after the last one there is nothing to wait for.
            if (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
                return false;
        }
        bool ok = true;
        CURLMsg *msg;
        int left;
        // The results are read before the handles are removed below, because removing a handle
        // also drops its pending message.
        while ((msg = curl_multi_info_read(multi, &left)))
            if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK)
                ok = false;
        for (size_t i = 0; i < count; i++) {
            // Removed even when the round has already failed, so that every handle is detached
            // before the next use or the cleanup.
            curl_multi_remove_handle(multi, easy[i]);
            ok = ok && sinks[i].total == size;
        }
        return ok;
    };
    bool ok = round();  // warm: every connection up and answered once
    double per_connection = (double)(g_live_bytes - live0) / (double)count;
    if (ok) {
        Window w;
        for (auto _ : state) {
            if (!round()) {
                state.SkipWithError("curl failed");
                break;
            }
        }
        w.Report(state, (double)(state.iterations() * count));
        state.counters["memory_per_connection"] = per_connection;
        state.SetBytesProcessed((int64_t)(size * count * state.iterations()));
    } else {
        state.SkipWithError("a connection or request failed");
    }
    // The easy handles go first and the multi handle last; it still owns the cached connections
    // and closes them.
    for (CURL *c : easy)
        curl_easy_cleanup(c);
    curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// Library sizes

// The stripped size of the shared library at path, -1 when unknown.
long stripped_size(const char *path) {
    tolvnet_test::TempDir dir("tolvnet-bench-strip");
    if (!dir.ok())
        return -1;
    std::string stripped = dir.path() + "/stripped.so";
    long size = -1;
    if (run({"strip", "-o", stripped, path}) == 0) {
        struct stat st;
        if (stat(stripped.c_str(), &st) == 0)
            size = (long)st.st_size;
    }
    return size;
}

// Finds the file of the loaded object that contains the given address, or returns an empty string
// when no object does.
std::string library_of(void *symbol) {
    Dl_info info;
    if (!dladdr(symbol, &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

void PrintLibrarySizes() {
    std::string curl = library_of(reinterpret_cast<void *>(&curl_easy_init));
    long ours = stripped_size(TOLVNET_SHARED_LIBRARY);
    long theirs = curl.empty() ? -1 : stripped_size(curl.c_str());
    printf("library_size (stripped): tolvnet %ld bytes, curl %ld bytes", ours, theirs);
    // The ratio is printed only when both sizes are known, since -1 stands for unknown.
    if (ours > 0 && theirs > 0)
        printf(" (tolvnet/curl = %.3g)", (double)ours / (double)theirs);
    printf("\n");
    fflush(stdout);
}

// Brings nginx, the kernel's socket paths and every side's code and buffers
// to a steady state before the first measurement (otherwise the first case
// run pays for it alone).
void WarmUp() {
    Nginx &n = server();
    if (!n.ok)
        return;
    std::string path = path_of(1024);
    std::vector<std::unique_ptr<Ours>> holder;
    holder.emplace_back(new Ours);
    // Up to 2000 requests, ended early by the first failure. Failures are not reported here,
    // because the cases check their own first answers.
    if (holder.back()->Connect(n.port))
        for (int i = 0; i < 2000 && holder.back()->Get(path.c_str()) > 0; i++) {
        }
    Release(holder);
    CurlSink sink;
    CURL *c = curl_handle(n.url(path), &sink, false);
    for (int i = 0; i < 2000 && curl_easy_perform(c) == CURLE_OK; i++) {
    }
    curl_easy_cleanup(c);
    BareClient bare;
    if (bare.Connect(n.port))
        for (int i = 0; i < 2000 && bare.Get(path) > 0; i++) {
        }
}

// The cases capture their strings and numbers by value, because they run long after this function
// has returned. Real time is used since much of a request is spent waiting for the server, which
// the CPU time of this process would not show.
void Register() {
    for (size_t size : kSizes) {
        std::string path = path_of(size), expect = text(size), arg = std::to_string(size);
        benchmark::RegisterBenchmark(("keepalive_get/tolvnet/" + arg).c_str(), [=](benchmark::State &s) {
            KeepAliveOurs(s, path, expect, nullptr);
        })->UseRealTime();
        benchmark::RegisterBenchmark(("keepalive_get/curl/" + arg).c_str(), [=](benchmark::State &s) {
            KeepAliveCurl(s, path, expect, false);
        })->UseRealTime();
        benchmark::RegisterBenchmark(("keepalive_get/recv/" + arg).c_str(), [=](benchmark::State &s) {
            KeepAliveRecv(s, path, expect);
        })->UseRealTime();
    }
    // The sizes used here must also be in kSizes, because only those files are created. Three
    // counts, two sizes and two implementations make 12 cases.
    for (size_t count : {1, 100, 1000}) {
        for (size_t size : {1024, 65536}) {
            std::string arg = std::to_string(count) + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("many_connections/tolvnet/" + arg).c_str(), [=](benchmark::State &s) {
                ManyOurs(s, count, size);
            })->UseRealTime();
            benchmark::RegisterBenchmark(("many_connections/curl/" + arg).c_str(), [=](benchmark::State &s) {
                ManyCurl(s, count, size);
            })->UseRealTime();
        }
    }
    // The same call that filled big.txt, so it is the content both sides must arrive at after
    // decoding.
    std::string big = text(1 << 20);
    benchmark::RegisterBenchmark("gzip_decode/tolvnet/1048576", [=](benchmark::State &s) {
        KeepAliveOurs(s, "/big.txt", big, "Accept-Encoding: gzip");
    })->UseRealTime();
    benchmark::RegisterBenchmark("gzip_decode/curl/1048576", [=](benchmark::State &s) {
        KeepAliveCurl(s, "/big.txt", big, true);
    })->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
    // Set before any socket is used: writing to a connection the server has closed then returns an
    // error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    // Raises the soft limit on open files to the hard one, which needs no privilege. It comes
    // before nginx is forked, so the server inherits it as well. A failure is not fatal here.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;  // a thousand connections on each side
        setrlimit(RLIMIT_NOFILE, &files);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    csock_loop_init();
    PrintLibrarySizes();
    Register();
    benchmark::Initialize(&argc, argv);
    // This is where nginx is started, as the first use of server(). It has to follow the limit,
    // the curl and the loop setup above, since it opens connections with both libraries.
    WarmUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
