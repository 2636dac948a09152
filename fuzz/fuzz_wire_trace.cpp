// Arbitrary header lines through the wire trace's masking: the text is
// never longer than its room and is NUL-terminated; a line of a masked
// field (Authorization, Proxy-Authorization, Cookie, Set-Cookie) or a
// continuation line shows none of its value; any other line shows as it is
// (cut with a mark when it does not fit).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "log_csock_internal.h"

namespace {

// Length of the masked field name and ':' the line begins with, or 0.
size_t masked_name(const std::string &line) {
    for (const char *name : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
        size_t n = strlen(name);
        if (line.size() <= n || strncasecmp(line.c_str(), name, n) != 0)
            continue;
        size_t i = n;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i < line.size() && line[i] == ':')
            return i + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the room; the rest is the line.
    size_t room = 1 + data[0] % 200;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string out(room + 16, '\x7f');
    size_t n = dovovi::log_csock_trace_text(line.data(), line.size(), &out[0], room);
    if (n >= room || out[n] != '\0' || out[room] != '\x7f')
        abort();
    std::string shown = out.substr(0, n);
    size_t keep = masked_name(line);
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation) {
        if (std::string("[masked]").compare(0, n, shown) != 0)
            abort();
    } else if (keep) {
        std::string expected = line.substr(0, keep) + " [masked]";
        if (expected.compare(0, n, shown) != 0 || (n < expected.size() && n != room - 1))
            abort();
    } else if (line.size() < room) {
        if (shown != line)
            abort();
    } else if (shown.size() != room - 1 ||
               (room > 6 && (shown.compare(room - 7, 6, " [...]") != 0 ||
                             line.compare(0, room - 7, shown, 0, room - 7) != 0))) {
        abort();
    }
    return 0;
}
