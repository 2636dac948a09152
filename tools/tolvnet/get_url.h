// URLs as `tolvnet get` takes them: curl's forms on top of the library's
// http_parse_url.
#ifndef TOLVNET_TOOL_GET_URL_H
#define TOLVNET_TOOL_GET_URL_H

#include <string>

namespace tolvnet_tool {

enum UrlStatus { kUrlOk = 0, kUrlUnsupportedScheme = 1, kUrlMalformed = 2 };

struct SplitUrl {
    bool https = false;
    std::string host;  // without brackets
    unsigned port = 0;
    std::string path;  // from the first '/', query included ("/" at least)
    bool has_userinfo = false;
    std::string user, password;    // percent-decoded
    std::string without_userinfo;  // the URL with "user:password@" and any "#fragment" taken out
};

// A URL without a scheme is taken as http://.  Another scheme than http and
// https is kUrlUnsupportedScheme.
UrlStatus SplitUrlText(const std::string &text, SplitUrl *out);

// The URL a Location value points to from base: absolute, "//host...",
// "/path", "?query" or relative to base's folder.
UrlStatus ResolveLocation(const std::string &base, const std::string &location, std::string *out);

// The last segment of a path without its query, for -O; "" when there is none.
std::string RemoteName(const std::string &path);

// %XX decoding; false for a '%' not followed by two hexadecimal digits.
bool PercentDecode(const std::string &in, std::string *out);

}  // namespace tolvnet_tool

#endif
