// Pieces the HTTP benchmarks share: the content the servers serve and the
// stream that counts (and, when asked, keeps) what our side receives.
#ifndef TOLVNET_BENCH_HTTP_BENCH_COMMON_H
#define TOLVNET_BENCH_HTTP_BENCH_COMMON_H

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

}  // namespace bench_http

#endif
