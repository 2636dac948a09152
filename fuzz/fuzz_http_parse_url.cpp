// Arbitrary text through http_parse_url and ftp_parse_url: every result is
// one of the documented codes, the outputs of a success are well-formed
// pieces of the input (no control character or space; an http path without
// dot segments, which a second removal leaves as it is), and nothing leaks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "http_misc.h"
#include "zelslab.h"
#include "zelslab_control.h"

namespace {

void check(int r, const std::string &url, char *host, unsigned int port, char *path, bool http) {
    if (r == 0) {
        if (!host || !path || port == 0 || port > 65535)
            abort();
        if (url.find(host) == std::string::npos)
            abort();
        if (http && path[0] != '/')
            abort();
        for (const char *p : {host, path})
            for (const unsigned char *c = reinterpret_cast<const unsigned char *>(p); *c; c++)
                if (*c <= ' ' || *c == 0x7f)
                    abort();
        if (http) {
            std::string p(path);
            std::string segments = p.substr(0, p.find_first_of("?#")) + "/";
            if (segments.find("/./") != std::string::npos || segments.find("/../") != std::string::npos)
                abort();
            std::string again = p;
            http_remove_dot_segments(&again[0]);
            if (strcmp(again.c_str(), path) != 0)
                abort();
        }
        if (!http && path[0] != '\0' && path[0] != '/')
            abort();
    } else {
        if (r > 0 || r == -4 || r < -10 || path)
            abort();
        if (r > -8 && host)
            abort();
    }
    slab_cbcontext_free(host, __FILE__, __LINE__);
    slab_cbcontext_free(path, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string url(reinterpret_cast<const char *>(data), size);
    url = url.c_str();  // up to the first NUL
    size_t live = slab_live_blocks();

    int https = -1;
    char *host = nullptr;
    char *path = nullptr;
    unsigned int port = 0;
    int r = http_parse_url(url.c_str(), &https, &host, &port, &path);
    if (r == 0 && https != (url.compare(0, 8, "https://") == 0 ? 1 : 0))
        abort();
    check(r, url, host, port, path, true);

    host = path = nullptr;
    port = 0;
    r = ftp_parse_url(url.c_str(), &host, &port, &path);
    check(r, url, host, port, path, false);

    if (slab_live_blocks() != live)
        abort();
    return 0;
}
