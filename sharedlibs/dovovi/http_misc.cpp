// URL and token utilities of the HTTP client.
#include "http_misc.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "dovovi_alloc.h"
#include "dovovi_misc.h"

namespace {

inline bool is_token_separator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }

// A temporary buffer holding the n bytes at s and a NUL, or NULL.
char *tmp_copy(const char *s, size_t n) {
    char *buf = dovovi_tmpbuf_get(n + 1);
    if (!buf)
        return nullptr;
    memcpy(buf, s, n);
    buf[n] = '\0';
    return buf;
}

// Reads a port the way the conversion ":%u" of sscanf would: optional white
// space, an optional sign, then at least one decimal digit.  Returns false
// when no number follows.  *end is set past the digits.  Values that cannot
// be a port (0, negative, or above 65535, also when they overflow) come back
// as 0 so that the caller reports them as out of range.
bool read_port(const char *s, unsigned int *port, const char **end) {
    while (isspace((unsigned char)*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    if (!isdigit((unsigned char)*s))
        return false;
    unsigned long value = 0;
    while (isdigit((unsigned char)*s)) {
        if (value <= 65535)
            value = value * 10 + (unsigned long)(*s - '0');
        s++;
    }
    *end = s;
    // A negative number converts to a huge unsigned value, which is out of
    // range like any value above 65535.
    *port = (negative || value > 65535) ? 0 : (unsigned int)value;
    return true;
}

struct UrlScheme {
    const char *prefix;
    unsigned int default_port;
    int is_https;
};

// A control character or a space: not in a URL that goes into a request
// line.
inline bool is_url_breaker(unsigned char c) { return c <= ' ' || c == 0x7f; }

// The parser shared by http_parse_url and ftp_parse_url.
int parse_url(const char *url, const UrlScheme *schemes, size_t scheme_count, bool brackets, bool web_path,
              int *is_https, char **host, unsigned int *port, char **path) {
    if (!url)
        return URL_ERR_NULL;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(url); *s; s++)
        if (is_url_breaker(*s))
            return URL_ERR_CHARACTER;
    dovovi::SlabGuard<char> copy(DV_STRDUP(url));
    if (!copy.get())
        return URL_ERR_NULL;

    const UrlScheme *scheme = nullptr;
    for (size_t i = 0; i < scheme_count; i++)
        if (strncmp(copy.get(), schemes[i].prefix, strlen(schemes[i].prefix)) == 0) {
            scheme = &schemes[i];
            break;
        }
    if (!scheme)
        return URL_ERR_SCHEME;

    char *p = copy.get() + strlen(scheme->prefix);
    const char *host_begin;
    const char *host_end;
    char *scan;
    if (brackets && *p == '[') {
        char *close = strchr(p + 1, ']');
        if (!close)
            return URL_ERR_BRACKET;
        host_begin = p + 1;
        host_end = close;
        // Whatever stands between ']' and the port or path is ignored.
        scan = close + 1;
        while (*scan && *scan != ':' && *scan != '/')
            scan++;
    } else {
        host_begin = p;
        scan = p;
        while (*scan && *scan != ':' && *scan != '/')
            scan++;
        host_end = scan;
    }
    // The end of the host part; for the bracket form the closing bracket is
    // part of it.
    const char *authority_end = scan;

    unsigned int port_value = scheme->default_port;
    if (*scan == ':') {
        const char *after = nullptr;
        if (!read_port(scan + 1, &port_value, &after))
            return URL_ERR_PORT_SYNTAX;
        if (port_value == 0)
            return URL_ERR_PORT_RANGE;
        scan = const_cast<char *>(after);
        while (*scan && *scan != '/')
            scan++;
    }

    if (authority_end <= host_begin)
        return URL_ERR_EMPTY_HOST;
    char *host_copy = DV_STRNDUP(host_begin, (size_t)(host_end - host_begin));
    *host = host_copy;
    if (!host_copy)
        return URL_ERR_HOST_COPY;
    char *path_copy = DV_STRDUP(*scan ? scan : web_path ? "/" : "");
    if (!path_copy) {
        DV_FREE(host_copy);
        *host = nullptr;
        return URL_ERR_PATH_COPY;
    }
    if (web_path)
        http_remove_dot_segments(path_copy);
    *path = path_copy;
    if (is_https)
        *is_https = scheme->is_https;
    *port = port_value;
    return URL_OK;
}

// The characters rfc3986_escape writes as %xx.
bool needs_escape(unsigned char c) {
    static const char kEscaped[] = "!#$%&'()*+,/:;=?@[] ";
    return c != 0 && memchr(kEscaped, c, sizeof kEscaped - 1) != nullptr;
}

}  // namespace

char *GetToken(char **cursor) {
    if (!cursor || !*cursor)
        return nullptr;
    char *start = *cursor;
    while (*start && is_token_separator(*start))
        start++;
    if (!*start)
        return nullptr;
    char *end = start;
    bool quoted = false;
    for (; *end; end++) {
        if (*end == '"' || *end == '\'')
            quoted = !quoted;
        else if (!quoted && is_token_separator(*end))
            break;
    }
    char *token = tmp_copy(start, (size_t)(end - start));
    if (!token)
        return nullptr;
    *cursor = end;
    return token;
}

int SplitToken(const char *token, char **name, char **value) {
    if (!token)
        return 0;
    const char *eq = strchr(token, '=');
    if (!eq || eq == token)
        return 0;
    char *n = tmp_copy(token, (size_t)(eq - token));
    if (!n)
        return 0;
    const char *v = eq + 1;
    size_t len;
    if (*v == '"') {
        v++;
        const char *close = strchr(v, '"');
        len = close ? (size_t)(close - v) : strlen(v);
    } else {
        len = strlen(v);
    }
    char *val = tmp_copy(v, len);
    if (!val)
        return 0;
    *name = n;
    *value = val;
    return 1;
}

int http_parse_url(const char *url, int *is_https, char **host, unsigned int *port, char **path) {
    static const UrlScheme kSchemes[] = {{"http://", 80, 0}, {"https://", 443, 1}};
    return parse_url(url, kSchemes, 2, true, true, is_https, host, port, path);
}

int ftp_parse_url(const char *url, char **host, unsigned int *port, char **path) {
    static const UrlScheme kSchemes[] = {{"ftp://", 21, 0}};
    return parse_url(url, kSchemes, 1, false, false, nullptr, host, port, path);
}

namespace {

// Whether the n bytes at s, which end at stop, begin with the text t (or,
// with whole, are exactly t).
inline bool starts_with(const char *s, const char *stop, const char *t, bool whole = false) {
    size_t n = strlen(t);
    return (size_t)(stop - s) >= n && memcmp(s, t, n) == 0 && (!whole || (size_t)(stop - s) == n);
}

}  // namespace

void http_remove_dot_segments(char *target) {
    if (!target)
        return;
    // RFC 3986 section 5.2.4 in place: the output (from target to out)
    // never grows past what the input (from in) has consumed, so a step may
    // also turn a consumed '.' of the input into the '/' that stays.
    char *stop = target + strcspn(target, "?#");
    char *in = target, *out = target;
    auto drop_last_segment = [&] {
        while (out > target && out[-1] != '/')
            out--;
        if (out > target)
            out--;
    };
    while (in < stop) {
        if (starts_with(in, stop, "../")) {
            in += 3;
        } else if (starts_with(in, stop, "./")) {
            in += 2;
        } else if (starts_with(in, stop, "/./")) {
            in += 2;
        } else if (starts_with(in, stop, "/.", true)) {
            in += 1;
            *in = '/';
        } else if (starts_with(in, stop, "/../")) {
            in += 3;
            drop_last_segment();
        } else if (starts_with(in, stop, "/..", true)) {
            in += 2;
            *in = '/';
            drop_last_segment();
        } else if (starts_with(in, stop, ".", true) || starts_with(in, stop, "..", true)) {
            in = stop;
        } else {
            char *segment_end = in + (*in == '/' ? 1 : 0);
            while (segment_end < stop && *segment_end != '/')
                segment_end++;
            memmove(out, in, (size_t)(segment_end - in));
            out += segment_end - in;
            in = segment_end;
        }
    }
    memmove(out, stop, strlen(stop) + 1);
}

bool http_has_control_character(const char *text, bool allow_tab) {
    if (!text)
        return false;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; s++)
        if ((*s < ' ' && !(allow_tab && *s == '\t')) || *s == 0x7f)
            return true;
    return false;
}

char *rfc3986_escape(const char *text, int plus_for_space) {
    if (!text)
        return nullptr;
    // One pass sizes the result, a second one writes it.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t len = 0;
    for (const unsigned char *s = in; *s; s++)
        len += (*s == ' ' && plus_for_space) || !needs_escape(*s) ? 1 : 3;
    char *out = static_cast<char *>(DV_MALLOC(len + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const unsigned char *s = in; *s; s++) {
        if (*s == ' ' && plus_for_space) {
            *o++ = '+';
        } else if (needs_escape(*s)) {
            snprintf(o, 4, "%%%02x", *s);
            o += 3;
        } else {
            *o++ = (char)*s;
        }
    }
    *o = '\0';
    return out;
}
