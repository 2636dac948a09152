// The socket write functions of the HTTP client, and the wire trace of its
// debug channel (log_csock_internal.h).
#include "log_csock.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "log_csock_internal.h"
#include "zelcsock_loop.h"

namespace dovovi {

namespace {

// Header fields whose values never reach the trace.
const char *const kMaskedFields[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};

constexpr const char kMasked[] = "[masked]";

// Longest traced line; a longer line is cut, with a mark.
constexpr size_t kTraceLine = 1024;

// The trace flags of handle, or -1 when nothing is traced.
int trace_flags(int handle) { return handle < 1 ? -1 : debug_trace_flags(handle); }

// Length of the field name a masked line begins with, up to and including
// its ':', or 0 when the line's value may be shown.
size_t masked_prefix(const char *line, size_t len) {
    for (const char *name : kMaskedFields) {
        size_t n = strlen(name);
        if (len <= n || strncasecmp(line, name, n) != 0)
            continue;
        size_t i = n;
        while (i < len && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i < len && line[i] == ':')
            return i + 1;
    }
    return 0;
}

// The received body of the response being read, when bodies are traced by
// their sizes: one line for all of its blocks, written when the response
// ends (log_csock_trace_received_end) or before any other line.
struct received_body {
    int handle = -1;
    size_t n = 0, wire = 0;
    bool open = false;
} g_received;

void trace_body(int handle, int flags, char mark, const void *data, size_t n, size_t wire);

void flush_received_body() {
    if (!g_received.open)
        return;
    g_received.open = false;
    trace_body(g_received.handle, 0, '<', nullptr, g_received.n, g_received.wire);
}

// Writes one trace line: direction mark, text, line end.
void trace_line(int handle, char mark, const char *line, size_t len) {
    flush_received_body();
    char out[kTraceLine + 64];
    out[0] = mark;
    out[1] = ' ';
    size_t n = 2 + log_csock_trace_text(line, len, out + 2, sizeof out - 3);
    out[n++] = '\n';
    debug_trace_write(handle, out, n);
}

// The lines of a piece of text, each without its CR LF.
void trace_text(int handle, char mark, const char *text, size_t len) {
    while (len > 0) {
        const char *nl = static_cast<const char *>(memchr(text, '\n', len));
        size_t line = nl ? (size_t)(nl - text) : len;
        size_t shown = (line > 0 && text[line - 1] == '\r') ? line - 1 : line;
        trace_line(handle, mark, text, shown);
        size_t step = nl ? line + 1 : line;
        text += step;
        len -= step;
    }
}

void trace_body(int handle, int flags, char mark, const void *data, size_t n, size_t wire) {
    if (g_received.open && (mark != '<' || data))
        flush_received_body();
    char head[96];
    int h = wire == n ? snprintf(head, sizeof head, "%c [body: %zu bytes]\n", mark, n)
                      : snprintf(head, sizeof head, "%c [body: %zu bytes, %zu on the wire]\n", mark, n, wire);
    debug_trace_write(handle, head, (size_t)h);
    if ((flags & (int)CSOCK_TRACE_BODIES) && n > 0) {
        debug_trace_write(handle, static_cast<const char *>(data), n);
        debug_trace_write(handle, "\n", 1);
    }
}

}  // namespace

size_t log_csock_trace_text(const char *line, size_t len, char *out, size_t size) {
    if (size == 0)
        return 0;
    size_t keep = len;
    const char *replacement = nullptr;
    if (len > 0 && (line[0] == ' ' || line[0] == '\t')) {
        keep = 0;  // a continuation line: it may belong to a masked field
        replacement = kMasked;
    } else if (size_t p = masked_prefix(line, len)) {
        keep = p;
        replacement = " [masked]";
    }
    size_t room = size - 1;
    size_t n = keep < room ? keep : room;
    memcpy(out, line, n);
    if (replacement) {
        size_t r = strlen(replacement);
        if (r > room - n)
            r = room - n;
        memcpy(out + n, replacement, r);
        n += r;
    } else if (n < len) {
        // A line too long to show whole ends with a mark of the cut.
        static const char kCut[] = " [...]";
        size_t c = sizeof kCut - 1;
        if (room >= c) {
            n = room - c;
            memcpy(out + n, kCut, c);
            n = room;
        }
    }
    out[n] = '\0';
    return n;
}

bool log_csock_tracing(int handle) { return trace_flags(handle) >= 0; }

void log_csock_trace_sent_text(int handle, const char *text, size_t len) {
    trace_text(handle, '>', text, len < kTraceLine ? len : kTraceLine - 1);
}

void log_csock_trace_received_line(int handle, const char *line) {
    if (trace_flags(handle) < 0 || !line)
        return;
    trace_line(handle, '<', line, strlen(line));
}

void log_csock_trace_received_text(int handle, const char *text, size_t len) {
    if (trace_flags(handle) < 0 || !text)
        return;
    trace_text(handle, '<', text, len);
}

void log_csock_trace_received_body(int handle, const void *data, size_t n, size_t wire) {
    int flags = trace_flags(handle);
    if (flags < 0 || (n == 0 && wire == 0))
        return;
    if (flags & (int)CSOCK_TRACE_BODIES) {
        trace_body(handle, flags, '<', data, n, wire);
        return;
    }
    if (g_received.open && g_received.handle != handle)
        flush_received_body();
    if (!g_received.open)
        g_received = received_body{handle, 0, 0, true};
    g_received.n += n;
    g_received.wire += wire;
}

void log_csock_trace_received_end(int handle) {
    if (g_received.open && g_received.handle == handle)
        flush_received_body();
}

}  // namespace dovovi

int log_csock_printf(int handle, const void *tag, int level, csock *sock, const char *format, ...) {
    (void)tag;
    (void)level;
    va_list ap;
    va_start(ap, format);
    if (dovovi::trace_flags(handle) >= 0) {
        char text[dovovi::kTraceLine];
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (n > 0)
            dovovi::trace_text(handle, '>', text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
        // The text may hold credentials (the Authorization line): it does
        // not stay behind on the stack.
        explicit_bzero(text, sizeof text);
    }
    int r = csock_vprintf(sock, format, ap);
    va_end(ap);
    return r;
}

int log_csock_bwrite(int handle, const void *tag, int level, csock *sock, const void *data, size_t length) {
    (void)tag;
    (void)level;
    int flags = dovovi::trace_flags(handle);
    if (flags >= 0)
        dovovi::trace_body(handle, flags, '>', data, length, length);
    return csock_bwrite(sock, data, length);
}
