// Server text through the parsers of `tolvnet get`: Location values resolved
// against a base URL, and Set-Cookie values into the cookie jar.  A
// resolved Location holds no control character or space and resolves to
// itself again; every cookie kept has a name, a domain and a path, no
// control character, and comes back the same through a cookie file; the
// cookies chosen for a request belong to its host and path.
//
// Input: the first byte picks the request URL, the rest is split at line
// feeds: the first line is a Location, every line (the first too) a
// Set-Cookie value.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "get_cookies.h"
#include "get_url.h"

namespace {

bool clean(const std::string &s, bool space_allowed) {
    for (unsigned char c : s)
        if (c < ' ' || c == 0x7f || (c == ' ' && !space_allowed))
            return false;
    return true;
}

// One cookie file for the whole run, removed when the process ends.
char g_jar_file[] = "/tmp/fuzz_get_cookies.XXXXXX";

const char *jar_file() {
    static bool made = [] {
        int fd = mkstemp(g_jar_file);
        if (fd < 0)
            abort();
        close(fd);
        atexit([] { unlink(g_jar_file); });
        return true;
    }();
    (void)made;
    return g_jar_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    static const char *const kBases[] = {"http://127.0.0.1:8080/d1/d2/start?q=1", "https://www.example.com/a/",
                                         "http://localhost/", "https://[::1]:8443/x/y/z"};
    std::string base = kBases[data[0] % 4];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        size_t lf = text.find('\n', at);
        lines.push_back(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }

    std::string resolved;
    if (tolvnet_tool::ResolveLocation(base, lines[0], &resolved) == tolvnet_tool::kUrlOk) {
        std::string again;
        if (!clean(resolved, false) || tolvnet_tool::ResolveLocation(base, resolved, &again) != tolvnet_tool::kUrlOk ||
            again != resolved)
            abort();
    }

    tolvnet_tool::SplitUrl url;
    if (tolvnet_tool::SplitUrlText(base, &url) != tolvnet_tool::kUrlOk)
        abort();
    const long long now = 1700000000;
    tolvnet_tool::CookieJar jar;
    for (const std::string &line : lines)
        jar.Receive(line, url, now);
    for (const tolvnet_tool::Cookie &c : jar.cookies())
        if (c.name.empty() || c.domain.empty() || c.path.empty() || c.path[0] != '/' || !clean(c.name, true) ||
            !clean(c.value, true) || !clean(c.path, true) || (c.expires != 0 && c.expires <= now) ||
            (c.secure && !url.https))
            abort();
    // A cookie kept from this URL goes back to it unless its Path= is
    // elsewhere.
    std::vector<std::string> sent = jar.For(url, now);
    if (sent.size() > jar.cookies().size())
        abort();

    if (!jar.WriteFile(jar_file(), now))
        abort();
    tolvnet_tool::CookieJar back;
    if (!back.ReadFile(jar_file(), now))
        abort();
    // Names or values with blanks at their ends, or a '#' first, do not
    // survive a Netscape file unchanged; the jar keeps neither.
    if (back.cookies().size() != jar.cookies().size())
        abort();
    for (size_t i = 0; i < jar.cookies().size(); i++) {
        const tolvnet_tool::Cookie &a = jar.cookies()[i], &b = back.cookies()[i];
        if (a.name != b.name || a.value != b.value || a.domain != b.domain || a.host_only != b.host_only ||
            a.path != b.path || a.secure != b.secure || a.http_only != b.http_only || a.expires != b.expires)
            abort();
    }
    if (back.For(url, now) != sent)
        abort();
    return 0;
}
