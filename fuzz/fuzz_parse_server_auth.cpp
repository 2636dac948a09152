// Arbitrary WWW-Authenticate values through the challenge parsers (the
// first line of the input as a response's first challenge, every further
// line as a further one of the same response), then the Authorization
// values computed from what was kept: a challenge is either dropped whole
// (with a named reason) or complete (nonce, realm and an algorithm of MD5,
// MD5-sess, SHA-256 or SHA-256-sess), each value has its fixed form (with
// qop and a count going up by one, or the RFC 2069 form), the same nonce
// challenged again keeps its count, and nothing leaks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dovovi_misc.h"
#include "http_client.h"
#include "zelslab.h"
#include "zelslab_control.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

namespace {

void settle() {
    for (int i = 0; i < 8; i++)
        dovovi_tmpbuf_get(1);
}

bool known_algorithm(const char *a) {
    for (const char *k : {"MD5", "MD5-sess", "SHA-256", "SHA-256-sess"})
        if (strcmp(a, k) == 0)
            return true;
    return false;
}

// The hexadecimal digits of a run of them at p that ends with '"'; 0 when
// the run ends otherwise.
size_t hex_run(const char *p, size_t want) {
    size_t n = 0;
    while ((p[n] >= '0' && p[n] <= '9') || (p[n] >= 'a' && p[n] <= 'f'))
        n++;
    return n == want && p[n] == '"' ? n : 0;
}

// The fixed form of a Digest value up to the response, checked piece by
// piece from the fields the client holds (which may contain any text,
// ", response=\"" too); then the response's digits.
bool digest_form(const dovovi::http_client &c, const char *auth, unsigned count) {
    std::string head = std::string("Digest username=\"user\", realm=\"") + Access::realm(c) + "\", nonce=\"" + Access::nonce(c) +
                       "\", uri=\"/cwmp\", ";
    if (strncmp(auth, head.c_str(), head.size()) != 0)
        return false;
    const char *p = auth + head.size();
    bool sess = strstr(Access::algorithm(c), "-sess") != nullptr;
    if (Access::digest_qop(c)) {
        char nc[32];
        snprintf(nc, sizeof nc, "qop=auth, nc=%08x, ", count);
        if (strncmp(p, nc, strlen(nc)) != 0)
            return false;
        p += strlen(nc);
    }
    if (Access::digest_qop(c) || sess) {
        if (strncmp(p, "cnonce=\"", 8) != 0 || !hex_run(p + 8, 16) || strncmp(p + 25, ", ", 2) != 0)
            return false;
        p += 27;
    }
    if (strncmp(p, "response=\"", 10) != 0)
        return false;
    size_t digits = strncmp(Access::algorithm(c), "SHA-256", 7) == 0 ? 64u : 32u;
    return hex_run(p + 10, digits) == digits;
}

void check_value(dovovi::http_client &c, const std::string &input, unsigned expected_count) {
    char *auth = c.CalcAuthHeader();
    bool any = Access::nonce(c) || Access::realm(c) || Access::opaque(c) || Access::algorithm(c);
    if (!auth) {
        if (Access::basic_auth(c) || any)
            abort();  // with credentials, Basic or a complete challenge gives a value
        return;
    }
    const char *expect = Access::basic_auth(c) ? "Basic " : "Digest username=\"user\", realm=\"";
    if (strncmp(auth, expect, strlen(expect)) != 0)
        abort();
    if (!Access::basic_auth(c) && !digest_form(c, auth, expected_count))
        abort();
    // The password never appears as it is (unless the challenge itself
    // brought the text).
    if (!Access::basic_auth(c) && strstr(auth, "s3cr3t-pw") && !strstr(input.c_str(), "s3cr3t-pw"))
        abort();
    slab_cbcontext_free(auth, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    input = input.c_str();
    std::vector<std::string> lines;
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    settle();
    size_t live = slab_live_blocks();
    {
        dovovi::http_client c;
        c.username = slab_dstrdup("user", __FILE__, __LINE__);
        c.password = slab_dstrdup("s3cr3t-pw", __FILE__, __LINE__);
        Access::uri(c) = slab_dstrdup("/cwmp", __FILE__, __LINE__);
        Access::method(c) = dovovi::POST;
        c.ParseServerAuthHeader(lines[0].c_str());
        for (size_t i = 1; i < lines.size(); i++)
            c.ParseFurtherServerAuthHeader(lines[i].c_str());
        bool any = Access::nonce(c) || Access::realm(c) || Access::opaque(c) || Access::algorithm(c);
        if (!Access::basic_auth(c) && any) {
            if (!Access::nonce(c) || !Access::realm(c) || !Access::algorithm(c) || !known_algorithm(Access::algorithm(c)))
                abort();
        }
        if (Access::algorithm(c) && !known_algorithm(Access::algorithm(c)))
            abort();
        bool answerable = c.CanAnswerChallenge();
        if (answerable != (Access::challenge_rank(c) != 0) || (!answerable && c.auth_failure == dovovi::HTTP_AUTH_OK))
            abort();
        if (!Access::basic_auth(c) && any != answerable)
            abort();
        check_value(c, input, 1);
        check_value(c, input, 2);
        // The same challenge again, as on a new connection: the count goes
        // on while the nonce stays.
        if (!Access::basic_auth(c) && Access::nonce(c)) {
            std::string nonce = Access::nonce(c);
            c.ParseServerAuthHeader(lines[0].c_str());
            if (Access::nonce(c) && nonce == Access::nonce(c) && Access::nonce_count(c) != 2)
                abort();
        }
    }
    settle();
    if (slab_live_blocks() != live)
        abort();
    return 0;
}
