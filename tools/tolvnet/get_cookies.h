// Cookie files in the Netscape format that curl reads and writes, for
// `tolvnet get -b` and `-c`.  The library's cookie store keeps names and
// values only: what is written gets the host of the last request as its
// domain, the path "/" and no expiry (a session cookie).
#ifndef TOLVNET_TOOL_GET_COOKIES_H
#define TOLVNET_TOOL_GET_COOKIES_H

#include <string>
#include <vector>

namespace tolvnet_tool {

// source is a file name, or "NAME=VALUE; NAME2=VALUE2" when it holds '='
// (as curl's -b).  The "NAME=VALUE" of every cookie that applies to host
// (its domain is the host or, for a domain cookie, one it ends with; not
// expired; secure ones only over https) goes into *out.  false when the file
// cannot be read (errno tells why).
bool ReadCookies(const std::string &source, const std::string &host, bool https, std::vector<std::string> *out);

// Writes the "NAME=VALUE" pairs as a cookie file for host; false on a write
// error (errno tells why).
bool WriteCookieJar(const std::string &path, const std::string &host, const std::vector<std::string> &pairs);

}  // namespace tolvnet_tool

#endif
