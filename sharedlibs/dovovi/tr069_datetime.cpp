// CWMP dateTime text: parsing, UTC and local-time writing.
#include "tr069_datetime.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "dovovi_misc.h"
#include "tr069_datetime_internal.h"

namespace {

// Absolute times start here; anything smaller is a relative time.
constexpr time_t kRelativeLimit = 946080000;  // 30 * 365 days

// Month lengths of a common year, followed by February of a leap year.
const unsigned char kMonthDays[13] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 29};

// Seconds since the epoch of a broken-down UTC time (month 0-11, other
// values fold into the year; the other fields add on linearly).  Every field
// is at most 2^33 in size, so the 64-bit arithmetic below cannot overflow:
// the result is exact, whatever the texts held.
int64_t civil_seconds(int64_t year, int64_t month, int64_t mday, int64_t hour, int64_t minute, int64_t second) {
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year--;
    }
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int64_t month_days = 0;
    for (int64_t m = 0; m < month; m++)
        month_days += (leap && m == 1) ? kMonthDays[12] : kMonthDays[m];
    // Whole days before 1 January of the year, counted from 1970-01-01, with
    // floor divisions so that years before year 1 count right too.
    int64_t y = year - 1;
    auto floor_div = [](int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
    int64_t days = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) - 719162;
    days += month_days + mday - 1;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Whether a number of seconds can be a time_t (32 bits on some targets).
bool fits_time_t(int64_t v) {
    return v >= (int64_t)std::numeric_limits<time_t>::min() && v <= (int64_t)std::numeric_limits<time_t>::max();
}

}  // namespace

time_t tm_to_utc_seconds(const struct tm *tm) {
    int64_t secs =
        civil_seconds((int64_t)tm->tm_year + 1900, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return fits_time_t(secs) ? (time_t)secs : (time_t)-1;
}

namespace {

// What a number of the text gives.
enum class Field { kRead, kNone, kTooLarge };

// One unsigned decimal number at *p as sscanf's "%u" finds it (after white
// space), but exactly: no sign, and a value above 2^32 - 1 is kTooLarge,
// never a wrapped one.  *p moves past the digits.
Field read_field(const char **p, uint32_t *value) {
    const char *q = *p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r'))
        q++;
    if (*q < '0' || *q > '9')
        return Field::kNone;
    uint64_t v = 0;
    for (; *q >= '0' && *q <= '9'; q++) {
        v = v * 10 + (uint64_t)(*q - '0');
        if (v > UINT32_MAX)
            return Field::kTooLarge;
    }
    *value = (uint32_t)v;
    *p = q;
    return Field::kRead;
}

}  // namespace

time_t from_tr069_datetime_string(const char *str) {
    if (!str)
        return -1;
    // "Y-M-DTh:m:s": six numbers, each followed by its separator.
    static const char kSeparators[] = "--T::";
    uint32_t fields[6];
    const char *p = str;
    for (int i = 0; i < 6; i++) {
        if (read_field(&p, &fields[i]) != Field::kRead)
            return -1;
        if (i < 5 && *p++ != kSeparators[i])
            return -1;
    }
    uint32_t year = fields[0], month = fields[1], day = fields[2], hour = fields[3], minute = fields[4],
             second = fields[5];

    // The zone suffix follows the digits of the seconds, after the second ':'.
    p = strchr(str, ':');
    if (p)
        p = strchr(p + 1, ':');
    int64_t offset = 0;
    if (p) {
        p++;
        while (*p >= '0' && *p <= '9')
            p++;
        // Fractional seconds are not kept; the zone suffix follows them.
        if (*p == '.') {
            p++;
            while (*p >= '0' && *p <= '9')
                p++;
        }
        if (*p == '+' || *p == '-') {
            char sign = *p;
            const char *q = p + 1;
            uint32_t hh, mm;
            Field h = read_field(&q, &hh);
            Field m = h == Field::kRead && *q++ == ':' ? read_field(&q, &mm) : Field::kNone;
            if (h == Field::kTooLarge || m == Field::kTooLarge)
                return -1;
            if (m == Field::kRead) {
                // An offset of more seconds than 32 bits hold is no offset
                // of any zone: refused rather than cut short.
                uint64_t v = (uint64_t)hh * 3600u + (uint64_t)mm * 60u;
                if (v > UINT32_MAX)
                    return -1;
                offset = sign == '-' ? -(int64_t)v : (int64_t)v;
            }
        }
    }

    if (year == 0 || month == 0 || day == 0) {
        // Exact in 64 bits: every field is below 2^32.
        int64_t d = (((((int64_t)year * 12 + month) * 30 + day) * 24 + hour) * 60 + minute) * 60 + second;
        return fits_time_t(d) ? (time_t)d : (time_t)-1;
    }

    int64_t y = year;
    if (year <= 999) {
        y += 1969;
        offset = 0;
    }
    int64_t secs = civil_seconds(y, (int64_t)month - 1, day, hour, minute, second) - offset;
    return fits_time_t(secs) ? (time_t)secs : (time_t)-1;
}

namespace {

// The temporary buffer of size bytes a writer fills, with *tm zeroed for the
// time broken down into it; NULL when no buffer could be had.
char *writer_buffer(size_t size, struct tm *tm) {
    memset(tm, 0, sizeof *tm);
    return dovovi_tmpbuf_get(size);
}

}  // namespace

char *tr069_datetime_to_string(time_t t) {
    struct tm tm;
    char *buf = writer_buffer(40, &tm);
    if (!buf)
        return nullptr;
    gmtime_r(&t, &tm);
    const char *fmt = t >= kRelativeLimit ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S";
    if (strftime(buf, 40, fmt, &tm) == 0)
        buf[0] = '\0';
    return buf;
}

char *tr069_datetime_to_localtime_string(time_t t) {
    struct tm tm;
    char *buf = writer_buffer(50, &tm);
    if (!buf)
        return nullptr;
    if (t >= kRelativeLimit) {
        localtime_r(&t, &tm);
        int64_t offset =
            civil_seconds((int64_t)tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) -
            (int64_t)t;
        char sign = '+';
        if (offset < 0) {
            sign = '-';
            offset = -offset;
        }
        snprintf(buf, 50, "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", (unsigned)tm.tm_year + 1900u,
                 (unsigned)tm.tm_mon + 1u, (unsigned)tm.tm_mday, (unsigned)tm.tm_hour, (unsigned)tm.tm_min,
                 (unsigned)tm.tm_sec, sign, (unsigned)(offset / 3600), (unsigned)((offset % 3600) / 60));
    } else {
        gmtime_r(&t, &tm);
        snprintf(buf, 50, "%04u-%02u-%02uT%02u:%02u:%02u", (unsigned)tm.tm_year - 69u, (unsigned)tm.tm_mon + 1u,
                 (unsigned)tm.tm_mday, (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec);
    }
    return buf;
}
