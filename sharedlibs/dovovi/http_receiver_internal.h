// Internal functions of the HTTP response receiver, shared by its source
// files and reachable from the tests.
#ifndef DOVOVI_HTTP_RECEIVER_INTERNAL_H
#define DOVOVI_HTTP_RECEIVER_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "http_receiver.h"
#include "log_csock_internal.h"

namespace dovovi {

// What tests and fuzz targets may look at beyond a receiver's public
// members.
struct http_receiver_inspect {
    // The held header line (null when none is held and no block is kept).
    static const char *held_header(const http_receiver &r) { return r.held_header; }
    // Bytes and lines of the current response's header counted so far.
    static uint32_t header_bytes(const http_receiver &r) { return r.notes.header_bytes; }
    static uint32_t header_lines(const http_receiver &r) { return r.notes.header_lines; }
};

// Seconds since the epoch of the UTC date and time, or 0 when a field is out
// of range.  month is one of "Jan" ... "Dec" (case-sensitive); a year of at
// most 99 is a two-digit year (70-99: 19xx, 0-69: 20xx).
time_t http_date_to_time(unsigned int day, const char *month, unsigned int year, unsigned int hour, unsigned int minute,
                         unsigned int second);

// The same as seconds since the epoch in 64 bits, whatever the width of
// time_t (dates after 2038, the epoch itself); false when a field is out of
// range.
bool http_date_to_seconds(unsigned int day, const char *month, unsigned int year, unsigned int hour,
                          unsigned int minute, unsigned int second, int64_t *seconds);

// An HTTP-date in one of its three forms (RFC 9110 section 5.6.7: IMF-fixdate,
// RFC 850, asctime) as seconds since the epoch; false when the value is none
// of them.
bool http_date_seconds(const char *value, int64_t *seconds);

// True when text is exactly one of "Mon", "Tue", ..., "Sun".
bool is_short_weekday(const char *text);

// The seconds a Retry-After value asks to wait, counted from now: a number
// of seconds, or an HTTP-date in one of its three forms (0 for a date in the
// past or a value that cannot be read).
uint64_t http_retry_after_seconds(const char *value, time_t now);

// Reads a Content-Length value: digits with blanks around them and nothing
// else.  0 (RF_None) with the number in *length, RF_ContentLengthNaN, or
// RF_ContentLengthHuge for a number above http_receiver::kMaxBodyLength
// (however many digits).
uint32_t http_content_length(const char *value, uint64_t *length);

// Whether a response with this status carries content for the owner:
// 200-299 and 400-599 except 401.
inline bool status_has_content(uint32_t status) {
    return (status >= 200 && status <= 299) || (status >= 400 && status <= 599 && status != 401);
}

// Responses whose end is delivered as End: those with content and the
// redirections (3xx), whose owner reads the Location during End.
inline bool status_ends_with_end(uint32_t status) {
    return status_has_content(status) || (status >= 300 && status <= 399);
}

}  // namespace dovovi

#endif
