// The status line of an HTTP response (http_status_line_internal.h).
#include "http_status_line_internal.h"

#include <limits.h>

namespace dovovi {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%u" conversion at *p; *p moves past the digits.
bool read_unsigned(const char **p, unsigned int *out) {
    const char *s = *p;
    while (blank(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    if (*s < '0' || *s > '9')
        return false;
    unsigned long value = 0;
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned long digit = (unsigned long)(*s - '0');
        if (overflow)
            continue;
        if (value > (ULONG_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        value = ULONG_MAX;
    else if (negative)
        value = 0ul - value;
    *out = (unsigned int)value;
    *p = s;
    return true;
}

}  // namespace

bool parse_status_line(const char *line, unsigned int *minor, unsigned int *status) {
    static const char kPrefix[] = "HTTP/1.";
    const char *s = line;
    for (const char *k = kPrefix; *k; k++, s++)
        if (*s != *k)
            return false;
    if (!read_unsigned(&s, minor))
        return false;
    return read_unsigned(&s, status);
}

}  // namespace dovovi
