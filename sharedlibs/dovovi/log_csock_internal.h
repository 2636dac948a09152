// The wire trace of the HTTP client's debug channel: what the socket write
// functions send (log_csock.h) and what the receiver reads, written to the
// platform's trace descriptor (csock_loop_set_trace in zelcsock_loop.h)
// when the client has a debug handle (SetDataDebugHandle).
//
// Header lines appear as text, "> " for sent and "< " for received; the
// values of Authorization, Proxy-Authorization, Cookie and Set-Cookie, and
// every continuation line (a line that begins with a blank), are replaced
// by "[masked]".  Bodies appear as their sizes (one line a body), or in
// full with the platform's CSOCK_TRACE_BODIES flag.  Nothing is written for a handle
// below 1 (the client's default, -1).
#ifndef DOVOVI_LOG_CSOCK_INTERNAL_H
#define DOVOVI_LOG_CSOCK_INTERNAL_H

#include <stddef.h>

namespace dovovi {

// One received line (status line, header, chunk framing) without its line
// end.
void log_csock_trace_received_line(int handle, const char *line);
// A block of received text of one or more lines (the proxy's answer to
// CONNECT).
void log_csock_trace_received_text(int handle, const char *text, size_t len);
// n body bytes as delivered; wire is how many bytes they took on the
// connection (more or fewer than n for a gzip body).  Traced by size, the
// blocks of one body make one line, written by log_csock_trace_received_end
// (or before the next line of the trace); in full, each block is written
// as it comes.
void log_csock_trace_received_body(int handle, const void *data, size_t n, size_t wire);
// The received body (if any) has ended: its line is written now.
void log_csock_trace_received_end(int handle);

// Whether what the socket write functions send for handle is traced.
bool log_csock_tracing(int handle);

// Sent text, traced as one formatted write (log_csock_printf) of it would
// be: its first 1023 bytes, line by line.  The caller checks
// log_csock_tracing first.
void log_csock_trace_sent_text(int handle, const char *text, size_t len);

// The text a header line is traced as: the line itself, or with its value
// replaced when it must not appear.  Writes at most size bytes (NUL
// included) into out and returns the length written.
size_t log_csock_trace_text(const char *line, size_t len, char *out, size_t size);

}  // namespace dovovi

#endif
