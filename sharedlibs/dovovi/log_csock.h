// The socket write functions every byte of the HTTP client goes through.
//
// The first three arguments (a debug handle, a debug tag and a level) name
// the caller's debug channel.  With a handle of debug_gethandle() and a
// trace descriptor (csock_loop_set_trace in zelcsock_loop.h) what they write
// is also traced: formatted text line by line, with the values of
// Authorization, Proxy-Authorization, Cookie and Set-Cookie masked, and raw
// data as its size (in full with CSOCK_TRACE_BODIES).  Otherwise they write
// nothing of their own anywhere.
#ifndef DOVOVI_LOG_CSOCK_H
#define DOVOVI_LOG_CSOCK_H

#include <stddef.h>

#include "dovovi_export.h"
#include "zelcsock.h"

// Formats the arguments onto the socket's output queue with csock_vprintf
// and returns its result.
DOVOVI_EXPORT int log_csock_printf(int handle, const void *tag, int level, csock *sock, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Queues length bytes with csock_bwrite and returns its result.
DOVOVI_EXPORT int log_csock_bwrite(int handle, const void *tag, int level, csock *sock, const void *data,
                                   size_t length);

#endif
