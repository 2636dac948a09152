// The status line of an HTTP response, read by hand.
#ifndef DOVOVI_HTTP_STATUS_LINE_INTERNAL_H
#define DOVOVI_HTTP_STATUS_LINE_INTERNAL_H

namespace dovovi {

// Reads "HTTP/1.<minor> <status>" at the start of line, exactly as
// sscanf(line, "HTTP/1.%u %u", minor, status) does: the literal
// "HTTP/1.", then two numbers, each after optional white space (" \t\n\v\f\r"),
// with an optional sign and at least one digit, converted as strtoul does
// (a '-' negates, a value past ULONG_MAX becomes ULONG_MAX) and then cut to
// unsigned int; whatever follows the second number is ignored.  True when
// both numbers were read; otherwise *minor and *status may hold what was
// read before the line stopped matching.
bool parse_status_line(const char *line, unsigned int *minor, unsigned int *status);

}  // namespace dovovi

#endif
