// CWMP dateTime text: parsing, UTC and local-time writing.
#include "tr069_datetime.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dovovi_misc.h"

namespace {

// Absolute times start here; anything smaller is a relative time.
constexpr time_t kRelativeLimit = 946080000;  // 30 * 365 days

// Month lengths of a common year, followed by February of a leap year.
const unsigned char kMonthDays[13] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 29};

// The arithmetic below is meant to wrap where the inputs are absurd (a month
// of four thousand million from a hostile text); it is done on unsigned
// values so that wrapping is defined.
int32_t wrap32(uint64_t v) { return (int32_t)(uint32_t)v; }

}  // namespace

time_t tm_to_utc_seconds(const struct tm *tm) {
    int32_t year = tm->tm_year;
    int32_t cycles = year / 400;
    int32_t rest = year % 400;
    int32_t month = tm->tm_mon;
    rest += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        rest--;
    }
    int32_t y_cal = 1900 + rest;
    bool leap = rest % 4 == 0 && (y_cal % 100 != 0 || y_cal % 400 == 0);

    uint32_t month_days = 0;
    for (int32_t m = 0; m < month; m++)
        month_days += (leap && m == 1) ? kMonthDays[12] : kMonthDays[m];

    int32_t y = y_cal - 1;
    int32_t days32 = wrap32((uint64_t)365u * (uint32_t)y + (uint32_t)(y / 4) - (uint32_t)(y / 100) +
                            (uint32_t)(y / 400) - 719163u);
    uint64_t days = (uint64_t)(int64_t)days32 + (uint64_t)((int64_t)cycles * 146097) + month_days +
                    (uint64_t)(int64_t)tm->tm_mday;
    uint64_t secs = ((days * 24 + (uint64_t)(int64_t)tm->tm_hour) * 60 + (uint64_t)(int64_t)tm->tm_min) * 60 +
                    (uint64_t)(int64_t)tm->tm_sec;
    return (time_t)(int64_t)secs;
}

time_t from_tr069_datetime_string(const char *str) {
    if (!str)
        return -1;
    unsigned int year, month, day, hour, minute, second;
    if (sscanf(str, "%u-%u-%uT%u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6)
        return -1;

    // The zone suffix follows the digits of the seconds, after the second ':'.
    const char *p = strchr(str, ':');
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
            unsigned int hh, mm;
            if (sscanf(p + 1, "%u:%u", &hh, &mm) == 2) {
                uint32_t v = hh * 3600u + mm * 60u;
                offset = *p == '-' ? -(int64_t)v : (int64_t)v;
            }
        }
    }

    if (year == 0 || month == 0 || day == 0) {
        uint32_t d = ((((year * 12u + month) * 30u + day) * 24u + hour) * 60u + minute) * 60u + second;
        return (time_t)d;
    }

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_sec = (int)second;
    tm.tm_min = (int)minute;
    tm.tm_hour = (int)hour;
    tm.tm_mday = (int)day;
    tm.tm_mon = (int)(month - 1);
    if (year <= 999) {
        tm.tm_year = (int)(year + 69);
        offset = 0;
    } else {
        tm.tm_year = (int)(year - 1900u);
    }
    return (time_t)((uint64_t)tm_to_utc_seconds(&tm) - (uint64_t)offset);
}

char *tr069_datetime_to_string(time_t t) {
    char *buf = dovovi_tmpbuf_get(40);
    if (!buf)
        return nullptr;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    gmtime_r(&t, &tm);
    const char *fmt = t >= kRelativeLimit ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S";
    if (strftime(buf, 40, fmt, &tm) == 0)
        buf[0] = '\0';
    return buf;
}

char *tr069_datetime_to_localtime_string(time_t t) {
    char *buf = dovovi_tmpbuf_get(50);
    if (!buf)
        return nullptr;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (t >= kRelativeLimit) {
        localtime_r(&t, &tm);
        int64_t offset = (int64_t)tm_to_utc_seconds(&tm) - (int64_t)t;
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
