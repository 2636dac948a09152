#include "get_url.h"

#include <ctype.h>
#include <strings.h>

#include <algorithm>

#include "http_misc.h"
#include "zelslab.h"

namespace tolvnet_tool {

bool PercentDecode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size() || !isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2]))
            return false;
        out->push_back((char)std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

std::string TrimBlanks(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool HasControlCharacter(const std::string &s) {
    return s.find('\0') != std::string::npos || http_has_control_character(s.c_str(), false);
}

UrlStatus SplitUrlText(const std::string &text_in, SplitUrl *out) {
    *out = SplitUrl();
    if (text_in.find(' ') != std::string::npos || HasControlCharacter(text_in))
        return kUrlMalformed;
    std::string text = text_in;
    size_t hash = text.find('#');
    if (hash != std::string::npos)
        text.erase(hash);
    size_t scheme_end = text.find("://");
    size_t slash = text.find('/');
    if (scheme_end == std::string::npos || (slash != std::string::npos && slash < scheme_end)) {
        text = "http://" + text;
        scheme_end = 4;
    }
    std::string scheme = text.substr(0, scheme_end);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)
        return kUrlUnsupportedScheme;
    size_t authority = scheme_end + 3;
    size_t authority_end = text.find_first_of("/?", authority);
    if (authority_end == std::string::npos)
        authority_end = text.size();
    size_t at = text.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority) {
        std::string info = text.substr(authority, at - authority);
        size_t colon = info.find(':');
        if (!PercentDecode(info.substr(0, colon), &out->user) ||
            (colon != std::string::npos && !PercentDecode(info.substr(colon + 1), &out->password)))
            return kUrlMalformed;
        out->has_userinfo = true;
        text.erase(authority, at + 1 - authority);
        authority_end -= at + 1 - authority;
    }
    // A query right after the host ("http://h?x") belongs behind a "/".
    if (authority_end < text.size() && text[authority_end] == '?')
        text.insert(authority_end, "/");
    for (size_t i = 0; i < scheme_end; i++)
        text[i] = (char)tolower((unsigned char)text[i]);
    int is_https = 0;
    char *host = nullptr, *path = nullptr;
    unsigned int port = 0;
    int r = http_parse_url(text.c_str(), &is_https, &host, &port, &path);
    if (r != URL_OK) {
        slab_cbcontext_free(host, __FILE__, __LINE__);
        return kUrlMalformed;
    }
    out->https = is_https != 0;
    out->host = host;
    out->port = port;
    out->path = path;
    out->without_userinfo = text.substr(0, authority_end) + path;
    slab_cbcontext_free(host, __FILE__, __LINE__);
    slab_cbcontext_free(path, __FILE__, __LINE__);
    return kUrlOk;
}

bool SameOrigin(const SplitUrl &a, const SplitUrl &b) {
    return a.https == b.https && a.port == b.port && strcasecmp(a.host.c_str(), b.host.c_str()) == 0;
}

UrlStatus ResolveLocation(const std::string &base, const std::string &location_in, std::string *out) {
    std::string trimmed = TrimBlanks(location_in);
    trimmed.erase(std::min(trimmed.find('#'), trimmed.size()));
    if (HasControlCharacter(trimmed))
        return kUrlMalformed;
    std::string location;
    bool in_query = false;
    for (unsigned char c : trimmed) {
        in_query = in_query || c == '?';
        if (c == ' ')
            location += in_query ? "+" : "%20";
        else
            location += (char)c;
    }
    if (location.empty())
        return kUrlMalformed;
    SplitUrl b;
    UrlStatus s = SplitUrlText(base, &b);
    if (s != kUrlOk)
        return s;
    std::string scheme = b.https ? "https:" : "http:";
    size_t colon = location.find(':');
    size_t first_special = location.find_first_of("/?#");
    if (colon != std::string::npos && (first_special == std::string::npos || colon < first_special) &&
        location.compare(colon, 3, "://") == 0) {
        *out = location;
    } else if (location.compare(0, 2, "//") == 0) {
        *out = scheme + location;
    } else {
        const std::string &u = b.without_userinfo;
        size_t path_start = u.find('/', u.find("://") + 3);
        std::string origin = path_start == std::string::npos ? u : u.substr(0, path_start);
        std::string path = b.path;
        if (location[0] == '/') {
            *out = origin + location;
        } else if (location[0] == '?') {
            *out = origin + path.substr(0, path.find('?')) + location;
        } else {
            std::string dir = path.substr(0, path.find('?'));
            dir.erase(dir.rfind('/') + 1);
            *out = origin + dir + location;
        }
    }
    SplitUrl check;
    UrlStatus status = SplitUrlText(*out, &check);
    if (status == kUrlOk)
        *out = check.without_userinfo;
    return status;
}

std::string RemoteName(const std::string &path) {
    std::string p = path.substr(0, path.find('?'));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace tolvnet_tool
