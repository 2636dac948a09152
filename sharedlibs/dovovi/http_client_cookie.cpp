// http_client: the cookie store.  Each cookie keeps its name, value, path,
// Secure flag and expiry (RFC 6265 section 5.3), in the order the cookies
// were first set; a request carries those whose path matches its own and,
// for Secure ones, only over TLS, all on one Cookie line.
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "dovovi_alloc.h"
#include "http_client.h"
#include "http_client_internal.h"
#include "http_receiver_internal.h"

namespace dovovi {

namespace {
// A server may send any number of Set-Cookie lines: the store keeps at most
// this many cookies, so that it cannot take the device's memory.  Cookies
// already stored can still be replaced or removed when it is full.
constexpr unsigned kMaxCookies = 64;

bool same_word(const char *begin, const char *end, const char *word) {
    size_t n = strlen(word);
    return (size_t)(end - begin) == n && strncasecmp(begin, word, n) == 0;
}

// The path part of a request target: up to '?' or '#'; the path of an
// absolute URL (through a proxy) after its authority.
void request_path(const char *uri, const char **begin, const char **end) {
    const char *p = uri ? uri : "";
    const char *scheme_end = strstr(p, "://");
    if (*p != '/' && scheme_end) {
        const char *slash = strchr(scheme_end + 3, '/');
        p = slash ? slash : "";
    }
    const char *q = p;
    while (*q && *q != '?' && *q != '#')
        q++;
    *begin = p;
    *end = q;
}

// The default path of RFC 6265 section 5.1.4: the request path up to, not
// including, its last '/'; "/" when that leaves nothing.
char *default_path(const char *uri) {
    const char *begin, *end;
    request_path(uri, &begin, &end);
    if (begin == end || *begin != '/')
        return DV_STRDUP("/");
    const char *last = end;
    while (last > begin && last[-1] != '/')
        last--;
    last--;  // at the last '/'
    if (last == begin)
        return DV_STRDUP("/");
    return DV_STRNDUP(begin, (size_t)(last - begin));
}

// Max-Age (RFC 6265 section 5.2.2): an optional '-' and digits; false for
// anything else (the attribute is then ignored).  A value beyond 64 bits
// is taken as the largest.
bool read_max_age(const char *begin, const char *end, int64_t *delta) {
    bool negative = begin < end && *begin == '-';
    const char *p = negative ? begin + 1 : begin;
    if (p == end)
        return false;
    int64_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        if (v < (INT64_MAX - 9) / 10)
            v = v * 10 + (*p - '0');
    }
    *delta = negative ? -v : v;
    return true;
}

void free_entry(cookie_entry *e) {
    DV_FREE(e->name);
    DV_FREE(e->value);
    DV_FREE(e->path);
    DV_FREE(e);
}

bool expired(const cookie_entry *e, int64_t now) { return e->expires != 0 && e->expires <= now; }

// What the attributes of a Set-Cookie value say for this store.
struct cookie_attributes {
    bool secure = false;
    // The Path value, or NULL for the default path.
    const char *path_begin = nullptr, *path_end = nullptr;
    // When the cookie expires (0: with the session), and whether it is to
    // be removed now.
    int64_t expires = 0;
    bool expire_now = false;
};

// Reads the attributes (RFC 6265 section 5.2) after the name=value pair, a
// starts at the ';' that ends the pair (or at its end).  The ones this store
// keeps are Secure, Path, Max-Age and Expires; others (Domain, HttpOnly,
// SameSite, ...) are ignored.
void read_cookie_attributes(const char *a, int64_t now, cookie_attributes *out) {
    bool have_max_age = false, have_expires = false;
    int64_t max_age = 0, expires_at = 0;
    while (*a == ';') {
        const char *attr = a + 1;
        const char *attr_end = strchr(attr, ';');
        if (!attr_end)
            attr_end = attr + strlen(attr);
        const char *attr_eq = static_cast<const char *>(memchr(attr, '=', (size_t)(attr_end - attr)));
        const char *key_begin = attr, *key_end = attr_eq ? attr_eq : attr_end;
        const char *v_begin = attr_eq ? attr_eq + 1 : attr_end, *v_end = attr_end;
        trim_blanks(&key_begin, &key_end);
        trim_blanks(&v_begin, &v_end);
        if (same_word(key_begin, key_end, "Max-Age")) {
            have_max_age = read_max_age(v_begin, v_end, &max_age) || have_max_age;
        } else if (same_word(key_begin, key_end, "Expires")) {
            char date[80];
            size_t n = (size_t)(v_end - v_begin);
            int64_t t;
            if (n < sizeof date) {
                memcpy(date, v_begin, n);
                date[n] = '\0';
                if (http_date_seconds(date, &t)) {
                    have_expires = true;
                    expires_at = t;
                }
            }
        } else if (same_word(key_begin, key_end, "Secure")) {
            out->secure = true;
        } else if (same_word(key_begin, key_end, "Path")) {
            // A path that does not start with '/' means the default path.
            out->path_begin = v_begin < v_end && *v_begin == '/' ? v_begin : nullptr;
            out->path_end = v_end;
        }
        a = attr_end;
    }
    // Max-Age wins over Expires; 0, a negative Max-Age or a date not after
    // now removes the cookie (section 5.3, step 3).
    if (have_max_age) {
        out->expire_now = max_age <= 0;
        out->expires = max_age > INT64_MAX - now ? INT64_MAX : now + max_age;
    } else if (have_expires) {
        out->expire_now = expires_at <= now;
        out->expires = expires_at;
    }
}

}  // namespace

bool cookie_path_matches(const char *cookie_path, const char *uri) {
    const char *begin, *end;
    request_path(uri, &begin, &end);
    if (begin == end) {
        begin = "/";
        end = begin + 1;
    }
    size_t n = strlen(cookie_path);
    size_t len = (size_t)(end - begin);
    if (n > len || strncmp(begin, cookie_path, n) != 0)
        return false;
    return n == len || cookie_path[n - 1] == '/' || begin[n] == '/';
}

bool cookie_to_send(const cookie_entry *e, bool tls, const char *uri, int64_t now) {
    return e->name && e->value && (!e->secure || tls) && !expired(e, now) &&
           cookie_path_matches(e->path ? e->path : "/", uri);
}

void http_client::SetCookie(const char *cookie, bool replace_all) {
    if (!cookie || !*cookie)
        return;
    if (replace_all)
        FreeCookie();
    // name=value up to the first ';', blanks around both removed.
    const char *pair_end = strchr(cookie, ';');
    if (!pair_end)
        pair_end = cookie + strlen(cookie);
    const char *eq = static_cast<const char *>(memchr(cookie, '=', (size_t)(pair_end - cookie)));
    if (!eq)
        return;
    const char *name_begin = cookie, *name_end = eq;
    const char *value_begin = eq + 1, *value_end = pair_end;
    trim_blanks(&name_begin, &name_end);
    trim_blanks(&value_begin, &value_end);
    if (name_begin == name_end)
        return;

    cookie_attributes attrs;
    read_cookie_attributes(pair_end, (int64_t)time(nullptr), &attrs);
    bool empty = value_begin == value_end;

    char *name = DV_STRNDUP(name_begin, (size_t)(name_end - name_begin));
    char *path = attrs.path_begin ? DV_STRNDUP(attrs.path_begin, (size_t)(attrs.path_end - attrs.path_begin))
                                  : default_path(uri);
    if (!name || !path) {
        DV_FREE(name);
        DV_FREE(path);
        return;
    }
    // One cookie per name and path (section 5.3, step 11).
    cookie_entry **link = &cookies;
    unsigned stored = 0;
    while (*link && (strcmp((*link)->name, name) != 0 || strcmp((*link)->path ? (*link)->path : "/", path) != 0)) {
        link = &(*link)->next;
        stored++;
    }
    cookie_entry *found = *link;
    if (found && (attrs.expire_now || empty)) {
        // An empty value removes a stored cookie too.
        *link = found->next;
        free_entry(found);
    } else if (found) {
        char *copy = DV_STRNDUP(value_begin, (size_t)(value_end - value_begin));
        if (copy) {
            DV_FREE(found->value);
            found->value = copy;
            found->secure = attrs.secure;
            found->expires = attrs.expires;
        }
    } else if (stored < kMaxCookies && !attrs.expire_now) {
        // link is the end of the list here.  A new cookie with an empty
        // value is kept (and sent as "name=").
        cookie_entry *e = static_cast<cookie_entry *>(DV_CALLOC(1, sizeof(cookie_entry)));
        if (e) {
            e->name = name;
            e->path = path;
            e->value = DV_STRNDUP(value_begin, (size_t)(value_end - value_begin));
            e->secure = attrs.secure;
            e->expires = attrs.expires;
            name = nullptr;
            path = nullptr;
            if (e->value)
                *link = e;
            else
                free_entry(e);
        }
    }
    DV_FREE(name);
    DV_FREE(path);
}

stringlist *http_client::GetCookie() {
    stringlist *list = nullptr;
    int64_t now = (int64_t)time(nullptr);
    for (cookie_entry *e = cookies; e; e = e->next)
        if (e->name && e->value && !expired(e, now))
            stringlist_append_sprintf(&list, "%s=%s", e->name, e->value);
    return list;
}

void http_client::RemoveExpiredCookies(int64_t now) {
    cookie_entry **link = &cookies;
    while (*link) {
        cookie_entry *e = *link;
        if (expired(e, now)) {
            *link = e->next;
            free_entry(e);
        } else {
            link = &e->next;
        }
    }
}

void http_client::FreeCookie() {
    release_list(cookies, free_entry);
    cookies = nullptr;
}

}  // namespace dovovi
