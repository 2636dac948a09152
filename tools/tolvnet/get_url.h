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
    std::string user, password;  // percent-decoded
    // The URL without "user:password@" and "#fragment", with the path as
    // it is sent (dot segments removed): "http://host:port/path?query".
    std::string without_userinfo;
};

// A URL without a scheme is taken as http://.  Another scheme than http and
// https is kUrlUnsupportedScheme; a URL holding a control character or a
// space anywhere is kUrlMalformed (as curl, which exits 3 for it): it would
// change the request line or add header lines.  The path's dot segments
// are removed (RFC 3986 section 5.2.4, as curl does).
UrlStatus SplitUrlText(const std::string &text, SplitUrl *out);

// The same scheme, host (without regard to case) and port: where the
// credentials given for one URL may go.
bool SameOrigin(const SplitUrl &a, const SplitUrl &b);

// The URL a Location value points to from base (RFC 3986 section 5.2):
// absolute, "//host...", "/path", "?query" or relative to base's folder,
// dot segments removed, the fragment dropped.  Blanks around the value are
// dropped and spaces in it percent-encoded as curl does ("%20" in the
// path, "+" in the query); a control character anywhere in it is
// kUrlMalformed (such a redirection is not followed).
UrlStatus ResolveLocation(const std::string &base, const std::string &location, std::string *out);

// The last segment of a path without its query, for -O; "" when there is none.
std::string RemoteName(const std::string &path);

// %XX decoding; false for a '%' not followed by two hexadecimal digits.
bool PercentDecode(const std::string &in, std::string *out);

// s without the spaces and tabs at either end.
std::string TrimBlanks(const std::string &s);

// Whether s holds a control character, a tab or a NUL included: such a text
// would change a request line, a header line or a cookie file.
bool HasControlCharacter(const std::string &s);

}  // namespace tolvnet_tool

#endif
