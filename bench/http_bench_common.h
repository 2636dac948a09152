// Pieces the HTTP benchmarks share: the content the servers serve and the
// stream that counts (and, when asked, keeps) what our side receives.
#ifndef TOLVNET_BENCH_HTTP_BENCH_COMMON_H
#define TOLVNET_BENCH_HTTP_BENCH_COMMON_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include "dovoviio_base.h"

namespace bench_http {

// n bytes of text shaped like CWMP parameter values, the same for every
// side of a case.
inline std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<ParameterValueStruct><Name>Device.X_" + std::to_string(i) + "</Name><Value>" +
             std::to_string(i * 7919) + "</Value></ParameterValueStruct>\n";
    s.resize(n);
    return s;
}

// The path a file of size bytes is served under.
inline std::string path_of(size_t size) { return "/" + std::to_string(size) + ".bin"; }

// What curl's write callback counts (and, when asked, keeps) of a transfer.
struct CurlSink {
    size_t total = 0;
    std::string *keep = nullptr;
    int resumed = -1;  // TLS: whether the transfer's connection resumed a session
};

// curl's CURLOPT_WRITEFUNCTION for a CurlSink.
inline size_t curl_sink(char *data, size_t size, size_t n, void *arg) {
    CurlSink *sink = static_cast<CurlSink *>(arg);
    sink->total += size * n;
    if (sink->keep)
        sink->keep->append(data, size * n);
    return size * n;
}

// Counts the content our side receives; keeps it in *keep when set, for
// the comparison with the peer's.
class CountingStream : public dovovi::IOutputStream {
  public:
    size_t bytes = 0;
    std::string *keep = nullptr;  // the content, when it is to be compared
    void Start(bool) override { bytes = 0; }
    void Line(char *t) override {
        size_t n = strlen(t);
        bytes += n + 1;
        if (keep)
            keep->append(t, n).push_back('\n');
    }
    void Binary(unsigned char *d, unsigned long n) override {
        bytes += n;
        if (keep)
            keep->append(reinterpret_cast<char *>(d), n);
    }
    void End() override {}
};

// The bare loops' reading of one response with a Content-Length, through
// read(dst, n) (recv or SSL_read: bytes read, 0 or less at the end or on a
// failure) into buf of size bytes: the content's length, 0 on any failure.
// The content is kept in *keep when keep is set.
template <class Read>
size_t ReadLengthResponse(Read read, char *buf, size_t size, std::string *keep) {
    size_t have = 0, head = 0;
    while (head == 0) {
        long n = read(buf + have, size - have);
        if (n <= 0)
            return 0;
        have += (size_t)n;
        char *end = static_cast<char *>(memmem(buf, have, "\r\n\r\n", 4));
        if (end)
            head = (size_t)(end - buf) + 4;
        else if (have == size)
            return 0;
    }
    char *cl = static_cast<char *>(memmem(buf, head, "Content-Length:", 15));
    if (!cl)
        return 0;
    size_t length = strtoul(cl + 15, nullptr, 10), got = have - head;
    if (keep)
        keep->assign(buf + head, got);
    while (got < length) {
        long n = read(buf, length - got < size ? length - got : size);
        if (n <= 0)
            return 0;
        if (keep)
            keep->append(buf, (size_t)n);
        got += (size_t)n;
    }
    return got == length ? length : 0;
}

}  // namespace bench_http

#endif
