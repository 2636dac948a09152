#include "get_cookies.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <sstream>

namespace tolvnet_tool {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// An IPv4 or IPv6 address rather than a name: no domain above it.
bool is_address(const std::string &host) {
    if (host.find(':') != std::string::npos)
        return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// RFC 6265 section 5.1.3.
bool domain_matches(const std::string &host, const std::string &domain) {
    if (host == domain)
        return true;
    return !is_address(host) && host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// The path without its query.
std::string path_of(const SplitUrl &url) { return url.path.substr(0, url.path.find('?')); }

// RFC 6265 section 5.1.4: the folder of the request path.
std::string default_path(const std::string &request_path) {
    if (request_path.empty() || request_path[0] != '/')
        return "/";
    size_t last = request_path.rfind('/');
    return last == 0 ? "/" : request_path.substr(0, last);
}

bool path_matches(const std::string &request_path, const std::string &cookie_path) {
    if (request_path.compare(0, cookie_path.size(), cookie_path) != 0)
        return false;
    return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
           request_path[cookie_path.size()] == '/';
}

bool expired(const Cookie &c, long long now) { return c.expires != 0 && c.expires <= now; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

bool is_date_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

// 1 to max_digits digits at the start of t, then no further digit: the value.
bool leading_number(const std::string &t, size_t min_digits, size_t max_digits, unsigned *value, size_t *used) {
    size_t n = 0;
    while (n < t.size() && isdigit((unsigned char)t[n]))
        n++;
    if (n < min_digits || n > max_digits)
        return false;
    *value = (unsigned)atoi(t.substr(0, n).c_str());
    if (used)
        *used = n;
    return true;
}

}  // namespace

bool ParseCookieDate(const std::string &text, long long *out) {
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    bool have_time = false, have_day = false, have_month = false, have_year = false;
    unsigned hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter((unsigned char)text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !is_date_delimiter((unsigned char)text[i]))
            i++;
        std::string token = text.substr(start, i - start);
        if (token.empty())
            continue;
        unsigned a, b, c;
        size_t used;
        if (!have_time && leading_number(token, 1, 2, &a, &used) && used < token.size() && token[used] == ':') {
            std::string rest = token.substr(used + 1);
            size_t used2;
            if (leading_number(rest, 1, 2, &b, &used2) && used2 < rest.size() && rest[used2] == ':' &&
                leading_number(rest.substr(used2 + 1), 1, 2, &c, nullptr)) {
                hour = a, minute = b, second = c;
                have_time = true;
                continue;
            }
        }
        if (!have_day && leading_number(token, 1, 2, &a, nullptr)) {
            day = a;
            have_day = true;
            continue;
        }
        if (!have_month && token.size() >= 3) {
            const char *m = strstr(kMonths, lower(token.substr(0, 3)).c_str());
            if (m && (m - kMonths) % 3 == 0) {
                month = (unsigned)(m - kMonths) / 3 + 1;
                have_month = true;
                continue;
            }
        }
        if (!have_year && leading_number(token, 2, 4, &a, nullptr)) {
            year = a;
            have_year = true;
            continue;
        }
    }
    if (have_year && year >= 70 && year <= 99)
        year += 1900;
    else if (have_year && year <= 69)
        year += 2000;
    if (!have_time || !have_day || !have_month || !have_year || day < 1 || day > 31 || year < 1601 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    *out = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

void CookieJar::Store(const Cookie &c, bool remove) {
    for (size_t i = 0; i < cookies_.size(); i++) {
        Cookie &old = cookies_[i];
        if (old.name == c.name && old.domain == c.domain && old.path == c.path) {
            if (remove)
                cookies_.erase(cookies_.begin() + (long)i);
            else
                old = c;  // in the place of the first one (its creation time)
            return;
        }
    }
    if (!remove)
        cookies_.push_back(c);
}

void CookieJar::Receive(const std::string &set_cookie, const SplitUrl &url, long long now) {
    std::vector<std::string> parts;
    std::istringstream in(set_cookie);
    std::string piece;
    while (std::getline(in, piece, ';'))
        parts.push_back(piece);
    if (parts.empty())
        return;
    size_t eq = parts[0].find('=');
    if (eq == std::string::npos)
        return;
    Cookie c;
    c.name = TrimBlanks(parts[0].substr(0, eq));
    c.value = TrimBlanks(parts[0].substr(eq + 1));
    if (c.name.empty() || HasControlCharacter(c.name) || HasControlCharacter(c.value))
        return;
    std::string host = lower(url.host);
    std::string domain;
    bool have_max_age = false, remove = false;
    c.path = default_path(path_of(url));
    for (size_t i = 1; i < parts.size(); i++) {
        std::string attr = TrimBlanks(parts[i]);
        size_t aeq = attr.find('=');
        std::string name = lower(TrimBlanks(attr.substr(0, aeq)));
        std::string value = aeq == std::string::npos ? "" : TrimBlanks(attr.substr(aeq + 1));
        if (name == "max-age") {
            char *end = nullptr;
            long long delta = strtoll(value.c_str(), &end, 10);
            if (value.empty() || !end || *end || !(isdigit((unsigned char)value[0]) || value[0] == '-'))
                continue;
            have_max_age = true;
            remove = delta <= 0;
            c.expires = remove ? 0 : now + std::min(delta, 400LL * 86400);
        } else if (name == "expires" && !have_max_age) {
            long long t;
            if (ParseCookieDate(value, &t)) {
                remove = t <= now;
                c.expires = remove ? 0 : t;
            }
        } else if (name == "domain" && !value.empty()) {
            domain = lower(value[0] == '.' ? value.substr(1) : value);
        } else if (name == "path") {
            if (!value.empty() && value[0] == '/' && !HasControlCharacter(value))
                c.path = value;
        } else if (name == "secure") {
            c.secure = true;
        } else if (name == "httponly") {
            c.http_only = true;
        }
    }
    if (c.secure && !url.https)
        return;  // only a secure origin may set a secure cookie
    if (domain.empty() || domain == host) {
        c.domain = host;
        c.host_only = domain.empty() || is_address(host);
    } else {
        // A domain of one label is a top-level domain (no public suffix list
        // here); an address has no domain above it.
        if (domain.find('.') == std::string::npos || domain.back() == '.' || !domain_matches(host, domain))
            return;
        c.domain = domain;
        c.host_only = false;
    }
    Store(c, remove);
}

std::vector<std::string> CookieJar::For(const SplitUrl &url, long long now) const {
    std::string host = lower(url.host);
    std::string path = path_of(url);
    std::vector<const Cookie *> chosen;
    for (const Cookie &c : cookies_) {
        bool host_ok = c.host_only ? host == c.domain : domain_matches(host, c.domain);
        if (host_ok && path_matches(path, c.path) && (!c.secure || url.https) && !expired(c, now))
            chosen.push_back(&c);
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Cookie *a, const Cookie *b) { return a->path.size() > b->path.size(); });
    std::vector<std::string> pairs;
    for (const Cookie *c : chosen)
        pairs.push_back(c->name + "=" + c->value);
    return pairs;
}

bool CookieJar::ReadFile(const std::string &path, long long now) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, (size_t)got);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        Cookie c;
        // curl marks HttpOnly cookies with this prefix on the domain.
        static const char kHttpOnly[] = "#HttpOnly_";
        if (line.compare(0, sizeof kHttpOnly - 1, kHttpOnly) == 0) {
            line.erase(0, sizeof kHttpOnly - 1);
            c.http_only = true;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        size_t at = 0;
        for (;;) {
            size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        if (fields.size() < 7 || fields[5].empty() || fields[2].empty() || fields[2][0] != '/')
            continue;
        c.domain = lower(fields[0][0] == '.' ? fields[0].substr(1) : fields[0]);
        c.host_only = strcasecmp(fields[1].c_str(), "TRUE") != 0;
        c.path = fields[2];
        c.secure = strcasecmp(fields[3].c_str(), "TRUE") == 0;
        c.expires = atoll(fields[4].c_str());
        c.name = fields[5];
        c.value = fields[6];
        if (c.domain.empty() || expired(c, now))
            continue;
        Store(c, false);
    }
    free(buf);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool CookieJar::WriteFile(const std::string &path, long long now) const {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "# Netscape HTTP Cookie File\n# Written by tolvnet get.\n\n");
    for (const Cookie &c : cookies_) {
        if (expired(c, now))
            continue;
        fprintf(f, "%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s\n", c.http_only ? "#HttpOnly_" : "", c.host_only ? "" : ".",
                c.domain.c_str(), c.host_only ? "FALSE" : "TRUE", c.path.c_str(), c.secure ? "TRUE" : "FALSE",
                c.expires, c.name.c_str(), c.value.c_str());
    }
    bool ok = !ferror(f);
    return fclose(f) == 0 && ok;
}

bool IsCookieText(const std::string &source) { return source.find('=') != std::string::npos; }

std::vector<std::string> SplitCookieText(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ';')) {
        piece = TrimBlanks(piece);
        if (piece.find('=') != std::string::npos)
            out.push_back(piece);
    }
    return out;
}

}  // namespace tolvnet_tool
