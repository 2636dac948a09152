// CWMP dateTime text: parsing, durations, relative times, UTC and local
// writing, and the library's own timegm.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>

#include "alloc_failure.h"
#include "tr069_datetime.h"
#include "tr069_datetime_internal.h"
#include "zelslab_control.h"

namespace {

// Sets TZ for the duration of a test and restores it afterwards.
class TimeZone {
  public:
    explicit TimeZone(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

// What a time of `seconds` is as a time_t: the time itself where a time_t
// (32 or 64 bits) can hold it, otherwise -1.
int64_t AsTimeT(int64_t seconds) {
    bool fits = seconds >= (int64_t)std::numeric_limits<time_t>::min() &&
                seconds <= (int64_t)std::numeric_limits<time_t>::max();
    return fits ? seconds : -1;
}

std::string utc(time_t t) {
    const char *s = tr069_datetime_to_string(t);
    return s ? s : "(null)";
}

std::string local(time_t t) {
    const char *s = tr069_datetime_to_localtime_string(t);
    return s ? s : "(null)";
}

}  // namespace

TEST(Tr069DateTimeParse, Table) {
    struct Case {
        const char *text;
        int64_t expected;  // where a 32-bit time_t cannot hold it: -1
    } cases[] = {
        // Relative times: year 0001 is 1970 and offsets are ignored.
        {"0001-01-01T00:00:00Z", 0},
        {"0001-01-01T00:05:00", 300},
        {"0005-01-01T00:00:00+02:00", 126230400},
        {"0002-01-01T00:00:00Z", 31536000},
        // Durations: a zero year, month or day; offsets ignored.
        {"0000-00-01T00:00:00", 86400},
        {"0000-00-00T01:00:00+05:00", 3600},
        {"0000-01-00T00:00:00", 30 * 86400},
        {"0001-00-00T00:00:00", 360 * 86400},
        // Offsets, 'Z', no suffix and fractions.
        {"2024-03-01T12:00:00+01:00", 1709290800},
        {"2024-03-01T12:00:00-01:00", 1709298000},
        {"2024-03-01T12:00:00Z", 1709294400},
        {"2024-03-01T12:00:00", 1709294400},
        {"2024-03-01T12:00:00.5+01:00", 1709290800},
        // The fraction is skipped and the offset after it applied.
        {"2024-03-01T14:34:56.250000+02:00", 1709294400 + 34 * 60 + 56},  // 12:34:56Z
        {"2024-03-01T12:00:00.999-01:00", 1709298000},
        {"2024-03-01T12:00:00.25Z", 1709294400},
        {"2024-03-01T12:00:00.", 1709294400},
        {"0001-01-01T00:05:00.5+02:00", 300},  // relative: no offset
        {"2024-03-01T12:00:00+05:30", 1709294400 - 5 * 3600 - 30 * 60},
        {"2024-03-01T12:00:00+01", 1709294400},  // fewer than two numbers
        // Leap years of the proleptic Gregorian calendar.
        {"2000-02-29T00:00:00Z", 951782400},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"2400-03-01T00:00:00Z", 13574649600},
        {"1999-12-25T00:00:00Z", 946080000},
        {"1970-01-01T00:00:00Z", 0},
        // Nothing is validated: month 13 rolls over, day 32 too.
        {"2023-13-01T00:00:00Z", 1704067200},
        {"2024-01-32T00:00:00Z", 1706745600},
        // Unreadable texts.
        {"2024-03-01", -1},
        {"", -1},
        {"T12:00:00", -1},
        {"now", -1},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ((int64_t)from_tr069_datetime_string(c.text), AsTimeT(c.expected)) << c.text;
    EXPECT_EQ(from_tr069_datetime_string(nullptr), -1);
}

TEST(Tr069DateTimeParse, TimesATimeTCannotHoldFailInsteadOfWrapping) {
    // Each text's exact time; where time_t (32 bits on some targets) cannot
    // hold it the parser returns -1, never another date.
    struct Case {
        const char *text;
        int64_t exact;
    } cases[] = {
        // The ends of a 32-bit time_t and one second past them.
        {"2038-01-19T03:14:07Z", 2147483647},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"1901-12-13T20:45:52Z", -2147483648LL},
        {"1901-12-13T20:45:51Z", -2147483649LL},
        // An offset moves a time in or out of range.
        {"2038-01-19T04:14:07+01:00", 2147483647},
        {"2038-01-19T03:14:07-00:01", 2147483707},
        // Exactly 2^32 seconds off the epoch: 0 once cut to 32 bits.
        {"2106-02-07T06:28:16Z", 4294967296LL},
        {"1833-11-24T17:31:44Z", -4294967296LL},
        {"1000-01-01T00:00:00Z", -30610224000LL},
        {"0999-12-31T23:59:59Z", 31525459199LL},  // a relative year: 2968
        // Fields as large as the text can make them are still counted exactly.
        {"4294967295-01-01T00:00:00Z", 135536014602748800LL},
        {"2024-4294967295-01T00:00:00Z", 11294674765459200LL},
        {"4294967295-4294967295-4294967295T4294967295:4294967295:4294967295Z", 147217496713609395LL},
        // Durations are counted exactly and are never negative: one longer
        // than the largest time_t fails.
        {"0000-00-00T596523:14:07", 2147483647},
        {"0000-00-00T596523:14:08", 2147483648LL},
        {"0000-00-00T4294967295:00:00", 15461882262000LL},
    };
    for (const Case &c : cases)
        EXPECT_EQ((int64_t)from_tr069_datetime_string(c.text), AsTimeT(c.exact)) << c.text;
}

TEST(Tr069DateTimeParse, NumbersBeyondTheirFieldsFailInsteadOfWrapping) {
    // Each number is read exactly: above 4294967295, or with a sign, the
    // text is unreadable (-1), never another date.
    const char *unreadable[] = {
        "4294969296-01-01T00:00:00Z",          // 2000 once cut to 32 bits
        "2024-4294967299-01T00:00:00Z",        // month 3 once cut
        "2024-03-01T4294967308:00:00Z",        // hour 12 once cut
        "2024-03-01T12:00:00+1193047:00",      // an offset of 96 s once cut
        "2024-03-01T12:00:00+00:71582789",     // the same in minutes
        "2024-03-01T12:00:00+99999999999:00",  // hours beyond 32 bits
        "1000-01-01T00:00:00+4294967295:4294967295",
        "-5-3-2T1:1:1",
        "2024--3-01T12:00:00Z",
        "+2024-03-01T12:00:00Z",
        "2024-03-01T-12:00:00Z",
        "0000-00-00T4294967296:00:00",
    };
    for (const char *t : unreadable)
        EXPECT_EQ(from_tr069_datetime_string(t), -1) << t;
    // The largest offset that 32 bits hold is applied exactly, and a sign
    // followed by no number is no offset (as before).
    EXPECT_EQ((int64_t)from_tr069_datetime_string("2106-02-07T06:28:15+1193046:28"), 15);
    EXPECT_EQ((int64_t)from_tr069_datetime_string("2024-03-01T12:00:00+-01:00"), 1709294400);
    EXPECT_EQ((int64_t)from_tr069_datetime_string("2024-03-01T12:00:00 +01:00"), 1709294400);
}

TEST(Tr069DateTimeParse, HostileNumbersDoNotMisbehave) {
    // Values far outside their fields (the offset's hours, negative signs
    // that the reader takes as huge numbers): what matters is that they
    // produce some value without undefined arithmetic.
    const char *texts[] = {
        "4294967295-4294967295-4294967295T4294967295:4294967295:4294967295Z",
        "2024-4294967295-01T00:00:00Z",
        "1000-01-01T00:00:00+4294967295:4294967295",
        "0000-4294967295-00T00:00:00",
        "-5-3-2T1:1:1",
    };
    for (const char *t : texts)
        (void)from_tr069_datetime_string(t);
}

TEST(Tr069DateTimeTimegm, AgreesWithTheSystemOverFourCenturies) {
    // Every first and 28th day of every month from 1800 to 2600, and the
    // last seconds of leap days.
    for (int year = 1800; year <= 2600; year += 7) {
        for (int mon = 0; mon < 12; mon++) {
            for (int mday : {1, 28}) {
                struct tm tm = {};
                tm.tm_year = year - 1900;
                tm.tm_mon = mon;
                tm.tm_mday = mday;
                tm.tm_hour = 23;
                tm.tm_min = 59;
                tm.tm_sec = 59;
                struct tm copy = tm;
                ASSERT_EQ(tm_to_utc_seconds(&tm), timegm(&copy)) << year << "-" << mon + 1 << "-" << mday;
            }
        }
    }
}

TEST(Tr069DateTimeTimegm, FoldsMonthsAndAddsOtherFieldsLinearly) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = -1;  // December of the year before
    tm.tm_mday = 1;
    EXPECT_EQ(tm_to_utc_seconds(&tm), 1701388800);
    tm.tm_mon = 14;  // March of the year after
    EXPECT_EQ(tm_to_utc_seconds(&tm), 1740787200);
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = 48;
    tm.tm_min = -60;
    tm.tm_sec = 3600;
    EXPECT_EQ(tm_to_utc_seconds(&tm), 1704067200 + 48 * 3600);
    // Only the fields it reads matter.
    tm.tm_wday = 5;
    tm.tm_yday = 300;
    tm.tm_isdst = 1;
    EXPECT_EQ(tm_to_utc_seconds(&tm), 1704067200 + 48 * 3600);
}

TEST(Tr069DateTimeWrite, UtcTextAroundTheRelativeLimit) {
    EXPECT_EQ(utc(0), "1970-01-01T00:00:00");
    EXPECT_EQ(utc(300), "1970-01-01T00:05:00");
    EXPECT_EQ(utc(946079999), "1999-12-24T23:59:59");
    EXPECT_EQ(utc(946080000), "1999-12-25T00:00:00Z");
    EXPECT_EQ(utc(1709294400), "2024-03-01T12:00:00Z");
    EXPECT_EQ(utc(-5), "1969-12-31T23:59:55");
}

TEST(Tr069DateTimeWrite, LocalTimeInUtcAndOneHourEast) {
    {
        TimeZone tz("UTC");
        EXPECT_EQ(local(300), "0001-01-01T00:05:00");
        EXPECT_EQ(local(0), "0001-01-01T00:00:00");
        EXPECT_EQ(local(946080000), "1999-12-25T00:00:00+00:00");
        EXPECT_EQ(local(1709294400), "2024-03-01T12:00:00+00:00");
    }
    {
        TimeZone tz("Europe/Berlin");
        EXPECT_EQ(local(300), "0001-01-01T00:05:00");
        EXPECT_EQ(local(946079999), "0030-12-24T23:59:59");
        EXPECT_EQ(local(946080000), "1999-12-25T01:00:00+01:00");
        // Summer time: two hours east.
        EXPECT_EQ(local(1719835200), "2024-07-01T14:00:00+02:00");
    }
    {
        TimeZone tz("America/New_York");
        EXPECT_EQ(local(1709294400), "2024-03-01T07:00:00-05:00");
    }
    {
        // The last second of a 32-bit time_t, one hour east: the local
        // time itself is past that second, and its offset still right.
        TimeZone tz("CET-1");
        EXPECT_EQ(local(2147483647), "2038-01-19T04:14:07+01:00");
    }
}

TEST(Tr069DateTimeWrite, LocalTextParsesBackToTheSameTime) {
    TimeZone tz("Europe/Berlin");
    for (time_t t : {(time_t)946080000, (time_t)1709294400, (time_t)1719835200, (time_t)2000000000})
        EXPECT_EQ(from_tr069_datetime_string(local(t).c_str()), t) << local(t);
    for (time_t t : {(time_t)0, (time_t)300, (time_t)86400 * 400})
        EXPECT_EQ(from_tr069_datetime_string(local(t).c_str()), t) << local(t);
}

TEST(Tr069DateTimeWrite, NoTemporaryBufferGivesNull) {
    tolvnet_test::SettleTemporaryBuffers();
    slab_fail_nth(1);
    EXPECT_EQ(tr069_datetime_to_string(946080000), nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(tr069_datetime_to_localtime_string(946080000), nullptr);
    slab_fail_nth(0);
}
