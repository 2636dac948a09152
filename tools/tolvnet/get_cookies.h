// The cookies of `tolvnet get`: a jar that keeps, for each cookie, the host
// or domain it belongs to, its path, whether it is secure and when it
// expires (RFC 6265), fed with the Set-Cookie lines of every response and
// with cookie files in the Netscape format that curl reads and writes
// (-b FILE, -c FILE).
#ifndef TOLVNET_TOOL_GET_COOKIES_H
#define TOLVNET_TOOL_GET_COOKIES_H

#include <string>
#include <vector>

#include "get_url.h"

namespace tolvnet_tool {

struct Cookie {
    std::string name, value;
    std::string domain;      // lower case, without a leading '.'
    bool host_only = true;   // for domain alone, not for the hosts under it
    std::string path = "/";  // sent for this path and the paths under it
    bool secure = false;     // only over https
    bool http_only = false;  // kept and written back ("#HttpOnly_" in a file)
    long long expires = 0;   // seconds since 1970; 0: a session cookie
};

class CookieJar {
  public:
    // Adds the cookies of a file in the Netscape format (curl's columns:
    // domain, include-subdomains flag, path, secure, expiry, name, value;
    // "#HttpOnly_" before the domain); the expired ones are left out.
    // false when the file cannot be read (errno tells why).
    bool ReadFile(const std::string &path, long long now);

    // One Set-Cookie value (the text after "Set-Cookie:") received from
    // url.  Stored host-only for url's host, or for the Domain= given when
    // url's host domain-matches it; a foreign Domain=, a Domain= of one
    // label (a top-level domain), a Domain= beside an IP address host, and
    // a Secure cookie set over plain http are not stored.  Max-Age (which
    // wins) or Expires in the past removes the cookie of the same name,
    // domain and path.
    void Receive(const std::string &set_cookie, const SplitUrl &url, long long now);

    // "NAME=VALUE" of every cookie that goes to url: its host is the
    // cookie's domain (or, for a domain cookie, a host under it), its path
    // is the cookie's path or one under it, https for a secure one, not
    // expired.  In the order RFC 6265 section 5.4 gives: longer paths
    // first, then the earlier cookie first.
    std::vector<std::string> For(const SplitUrl &url, long long now) const;

    // Writes every cookie not expired as a Netscape file that curl reads;
    // false on a write error (errno tells why).
    bool WriteFile(const std::string &path, long long now) const;

    const std::vector<Cookie> &cookies() const { return cookies_; }

  private:
    void Store(const Cookie &c, bool remove);
    std::vector<Cookie> cookies_;  // in order of creation
};

// Whether -b takes cookies themselves ("NAME=VALUE; NAME2=VALUE2", as
// curl: the text holds a '=') rather than a file name.
bool IsCookieText(const std::string &source);
// The "NAME=VALUE" pairs of such a text.
std::vector<std::string> SplitCookieText(const std::string &text);

// The time of an Expires value (RFC 6265 section 5.1.1: the time, day,
// month name and year in any order among delimiters); false when it names
// no valid date.  Works beyond 2038 also with a 32-bit time_t.
bool ParseCookieDate(const std::string &text, long long *out);

}  // namespace tolvnet_tool

#endif
