// Response header lines: splitting a line into name and value, the table of
// the headers the receiver acts on, and Retry-After with the three HTTP-date
// forms (RFC 1123, RFC 850 and asctime).
#include "http_receiver.h"
#include "http_receiver_internal.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "dovovi_alloc.h"
#include "http_misc.h"

namespace dovovi {

namespace {

constexpr uint32_t kMaxLinks = 64;

// The held header line of the receiver whose receive() runs, in one block
// that the receivers share (their callbacks run one at a time on the loop):
// the lines of a header section that arrives in one read are taken and acted
// on without a block of their own.  A line still held when receive() returns
// (the section goes on in a later read) moves into the receiver's own block.
constexpr size_t kSharedHold = 4096;
alignas(16) char g_shared_hold[kSharedHold];
const http_receiver *g_hold_user = nullptr;

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kShortDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kLongDays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Replaces *field by a copy of value (NULL when no copy can be made).  A
// field that holds the same text already keeps it (the content type of one
// answer after another on a kept connection).
void replace_copy(char **field, const char *value) {
    if (*field && strcmp(*field, value) == 0)
        return;
    DV_FREE(*field);
    *field = DV_STRDUP(value);
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The n bytes at a and b are equal, letters compared without regard to case
// (as strcasecmp does in the C locale).
bool equal_nocase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// Whether text contains needle (lower case), letters compared without
// regard to case: strcasestr in the C locale, for the short needles of the
// header handlers.
bool contains_nocase(const char *text, const char *needle) {
    size_t n = strlen(needle);
    for (; *text; text++)
        if (ascii_lower(*text) == needle[0] && equal_nocase(text, needle, n))
            return true;
    return false;
}

// Whether the first token of value (as GetToken would give it) is "close",
// without regard to case; no copy is made.
bool first_token_is_close(const char *value) {
    while (*value == '\t' || *value == ' ' || *value == ',' || *value == ';')
        value++;
    if (!equal_nocase(value, "close", 5))
        return false;
    char after = value[5];
    return after == '\0' || after == '\t' || after == ' ' || after == ',' || after == ';';
}

// Removes the ',' that must end a weekday word; false without one.
bool strip_comma(char *word) {
    size_t n = strlen(word);
    if (n == 0 || word[n - 1] != ',')
        return false;
    word[n - 1] = '\0';
    return true;
}

bool is_long_weekday(const char *text) {
    for (const char *day : kLongDays)
        if (strcmp(text, day) == 0)
            return true;
    return false;
}

// Whether every run of digits in text stays within 32 bits: the "%u"
// conversions of the date forms would wrap a longer one around (a day of
// 4294967302 would read as 6).
bool digit_runs_fit(const char *text) {
    while (*text) {
        if (!isdigit((unsigned char)*text)) {
            text++;
            continue;
        }
        uint64_t v = 0;
        for (; isdigit((unsigned char)*text); text++) {
            v = v * 10 + (uint64_t)(*text - '0');
            if (v > UINT32_MAX)
                return false;
        }
    }
    return true;
}

// The three HTTP-date forms, tried in order on a writable copy of at most 79
// characters; false when none yields a time.
bool parse_http_date(char *copy, int64_t *seconds) {
    char weekday[80], month[80];
    unsigned int day, year, hour, minute, second;

    // Sun, 06 Nov 1994 08:49:37 GMT
    if (sscanf(copy, "%79s %u %79s %u %u:%u:%u GMT", weekday, &day, month, &year, &hour, &minute, &second) == 7 &&
        strip_comma(weekday) && is_short_weekday(weekday)) {
        if (http_date_to_seconds(day, month, year, hour, minute, second, seconds))
            return true;
    }

    // Sunday, 06-Nov-94 08:49:37 GMT: the second '-' becomes a blank for the
    // scan, so that the month word ends before the year.
    char *first = strchr(copy, '-');
    char *second_dash = first ? strchr(first + 1, '-') : nullptr;
    if (second_dash) {
        *second_dash = ' ';
        int got = sscanf(copy, "%79s %u-%79s %u %u:%u:%u GMT", weekday, &day, month, &year, &hour, &minute, &second);
        *second_dash = '-';
        if (got == 7 && strip_comma(weekday) && is_long_weekday(weekday)) {
            if (http_date_to_seconds(day, month, year, hour, minute, second, seconds))
                return true;
        }
    }

    // Sun Nov  6 08:49:37 1994
    if (sscanf(copy, "%79s %79s %u %u:%u:%u %u", weekday, month, &day, &hour, &minute, &second, &year) == 7 &&
        is_short_weekday(weekday)) {
        if (http_date_to_seconds(day, month, year, hour, minute, second, seconds))
            return true;
    }
    return false;
}

}  // namespace

bool http_date_to_seconds(unsigned int day, const char *month, unsigned int year, unsigned int hour,
                          unsigned int minute, unsigned int second, int64_t *seconds) {
    if (!month)
        return false;
    unsigned int mon = 0;
    for (unsigned int i = 0; i < 12; i++)
        if (strcmp(month, kMonths[i]) == 0) {
            mon = i + 1;
            break;
        }
    if (mon == 0)
        return false;
    if (year <= 99)
        year += year >= 70 ? 1900 : 2000;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    // Days since 1970-01-01 of the civil date (proleptic Gregorian), in 64
    // bits whatever the width of time_t; a day past the month's end runs
    // on into the next month, as timegm has it.
    int64_t y = (int64_t)year - (mon <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (mon > 2 ? mon - 3 : mon + 9) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    *seconds = days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + (int64_t)second;
    return true;
}

time_t http_date_to_time(unsigned int day, const char *month, unsigned int year, unsigned int hour, unsigned int minute,
                         unsigned int second) {
    int64_t t;
    if (!http_date_to_seconds(day, month, year, hour, minute, second, &t))
        return 0;
    // Beyond a 32-bit time_t: -1, as timegm gives.
    return (int64_t)(time_t)t == t ? (time_t)t : (time_t)-1;
}

bool http_date_seconds(const char *value, int64_t *seconds) {
    if (!value || !digit_runs_fit(value))
        return false;
    char copy[80];
    size_t n = strlen(value);
    if (n >= sizeof copy)
        return false;
    memcpy(copy, value, n + 1);
    return parse_http_date(copy, seconds);
}

bool is_short_weekday(const char *text) {
    if (!text)
        return false;
    for (const char *day : kShortDays)
        if (strcmp(text, day) == 0)
            return true;
    return false;
}

uint64_t http_retry_after_seconds(const char *value, time_t now) {
    if (!value)
        return 0;
    while (isspace((unsigned char)*value))
        value++;
    // delay-seconds: digits only (a sign would wrap around in "%u"), text
    // after them ignored.  A number past 32 bits is not read (0), never
    // wrapped around to a short delay.
    if (isdigit((unsigned char)*value)) {
        uint64_t seconds = 0;
        for (; isdigit((unsigned char)*value); value++) {
            seconds = seconds * 10 + (uint64_t)(*value - '0');
            if (seconds > UINT32_MAX)
                return 0;
        }
        return seconds;
    }
    int64_t t;
    if (!http_date_seconds(value, &t) || t <= (int64_t)now)
        return 0;
    return (uint64_t)(t - (int64_t)now);
}

// The headers the receiver acts on, each with its handler; the handlers
// reach the receiver's private members as a friend.
struct header_table {
    using handler = void (*)(http_receiver &r, char *value);
    struct entry {
        const char *name;
        size_t length;
        handler act;
    };
    static const entry kEntries[];

    // The handler for name (compared without regard to case), or null.
    static handler find(const char *name) {
        size_t n = strlen(name);
        for (const entry *e = kEntries; e->name; e++)
            if (e->length == n && equal_nocase(name, e->name, n))
                return e->act;
        return nullptr;
    }

    static void transfer_encoding(http_receiver &r, char *value) {
        if (r.notes.chunks.add_codings(value))
            r.base64_encoded = true;
    }
    static void content_type(http_receiver &r, char *value) {
        replace_copy(&r.response_content_type, value);
        if (contains_nocase(value, "application/") || contains_nocase(value, "image/") ||
            contains_nocase(value, "audio/") || contains_nocase(value, "video/")) {
            r.binary_content = true;
        } else {
            r.charset_utf8 = false;
            const char *charset = strstr(value, "charset=");
            if (charset && contains_nocase(charset, "utf-8"))
                r.charset_utf8 = true;
        }
    }
    static void content_length(http_receiver &r, char *value) {
        uint64_t n = 0;
        uint32_t failure = http_content_length(value, &n);
        if (failure == http_receiver::RF_None && r.notes.content_length_seen && n != r.content_length)
            failure = http_receiver::RF_ContentLengthDiffers;
        if (failure == http_receiver::RF_ContentLengthDiffers) {
            r.fail_and_close(failure);
        } else if (failure != http_receiver::RF_None) {
            r.fail(failure);
        } else {
            r.remaining = n;
            r.content_length = n;
            r.notes.content_length_seen = true;
        }
    }
    static void set_cookie(http_receiver &r, char *value) {
        // The whole value: the store reads the attributes after the pair.
        if (r.client)
            r.client->SetCookie(value, false);
    }
    static void www_authenticate(http_receiver &r, char *value) {
        // The first challenge of a response replaces the one before; a
        // later one is taken only when it is stronger (Digest SHA-256 over
        // MD5 over Basic, which would send the password readable, over
        // schemes we do not speak).
        if (!r.client)
            return;
        if (r.notes.challenge_seen)
            r.client->ParseFurtherServerAuthHeader(value);
        else
            r.client->ParseServerAuthHeader(value);
        r.notes.challenge_seen = true;
    }
    static void connection(http_receiver &r, char *value) {
        if (first_token_is_close(value))
            r.connection_close = true;
    }
    static void location(http_receiver &r, char *value) { replace_copy(&r.location, value); }
    static void link(http_receiver &r, char *value) {
        // At most kMaxLinks values per response: a server that sends more
        // cannot make the list grow without bound.  The list counts itself
        // from its head, so the count is bounded by kMaxLinks too.
        if (stringlist_len(r.links) < kMaxLinks)
            stringlist_append_string(&r.links, value);
    }
    static void retry_after(http_receiver &r, char *value) {
        r.retry_after = http_retry_after_seconds(value, time(nullptr));
    }
    static void content_encoding(http_receiver &r, char *value) {
        if (strcasecmp(value, "gzip") == 0 || strcasecmp(value, "x-gzip") == 0)
            r.gzip_setup();
        else if (strcasecmp(value, "deflate") == 0)
            r.deflate_setup();
    }
};

#define HEADER_ENTRY(name, act)                                                                                        \
    { name, sizeof name - 1, &header_table::act }
const header_table::entry header_table::kEntries[] = {
    HEADER_ENTRY("Transfer-Encoding", transfer_encoding),
    HEADER_ENTRY("Content-Type", content_type),
    HEADER_ENTRY("Content-Length", content_length),
    HEADER_ENTRY("Set-Cookie", set_cookie),
    HEADER_ENTRY("Set-Cookie2", set_cookie),
    HEADER_ENTRY("WWW-Authenticate", www_authenticate),
    HEADER_ENTRY("Connection", connection),
    HEADER_ENTRY("Location", location),
    HEADER_ENTRY("Link", link),
    HEADER_ENTRY("Retry-After", retry_after),
    HEADER_ENTRY("Content-Encoding", content_encoding),
    {nullptr, 0, nullptr},
};
#undef HEADER_ENTRY

bool http_receiver::chunk_decoder::add_codings(const char *value) {
    bool base64 = false;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (!*p)
            return base64;
        const char *name = p;
        while (*p && *p != ',' && *p != ';' && *p != ' ' && *p != '\t')
            p++;
        size_t n = (size_t)(p - name);
        while (*p && *p != ',')
            p++;  // parameters of the coding
        // A coding after chunked: chunked is not the last one.
        if (last == TE_Chunked)
            chunked_inner = true;
        last = n == 7 && equal_nocase(name, "chunked", 7) ? TE_Chunked : TE_Other;
        if ((n == 4 && equal_nocase(name, "gzip", 4)) || (n == 6 && equal_nocase(name, "x-gzip", 6)))
            gzip = true;
        else if (n == 6 && equal_nocase(name, "base64", 6))
            base64 = true;
    }
}

uint32_t http_content_length(const char *value, uint64_t *length) {
    const char *p = value;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return http_receiver::RF_ContentLengthNaN;
    uint64_t n = 0;
    bool huge = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        if (huge || n > (http_receiver::kMaxBodyLength - d) / 10)
            huge = true;  // stays above the limit without wrapping
        else
            n = n * 10 + d;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return http_receiver::RF_ContentLengthNaN;
    if (huge)
        return http_receiver::RF_ContentLengthHuge;
    *length = n;
    return http_receiver::RF_None;
}

void http_receiver::header_line(char *line) {
    char *colon = strchr(line, ':');
    if (!colon) {
        fail(RF_HeaderWithoutColon);
        return;
    }
    *colon = '\0';
    const char *name = line;
    char *value = colon + 1;
    while (*value && isspace((unsigned char)*value))
        value++;
    char *end = strpbrk(value, "\r\n");
    if (end)
        *end = '\0';

    if (wanted_header_name && strcasecmp(name, wanted_header_name) == 0)
        replace_copy(&wanted_header_value, value);

    header_table::handler act = header_table::find(name);
    if (act)
        act(*this, value);
}

void http_receiver::take_header_line(const char *line) {
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation && !header_held)
        return;  // folding without a header before it: nothing to continue, dropped
    const char *text = line;
    size_t n;
    if (continuation) {
        while (*text == ' ' || *text == '\t')
            text++;
        n = strlen(text);
    } else {
        release_held_header();
        if (failure_code != RF_None || gzip_failed)
            return;
        n = strlen(text);
        held_length = 0;
    }
    // The held line grows by the continuation and a blank before it; the
    // header limits bound its size.
    size_t need = held_length + (continuation ? 1 : 0) + n + 1;
    if (need > held_capacity && !held_header && !g_hold_user && need <= kSharedHold) {
        held_header = g_shared_hold;
        held_capacity = (uint32_t)kSharedHold;
        g_hold_user = this;
    }
    if (need > held_capacity) {
        size_t cap = held_capacity ? held_capacity : 64;  // most header lines fit
        while (cap < need)
            cap *= 2;
        char *bigger = static_cast<char *>(DV_MALLOC(cap));
        if (!bigger) {
            fail_and_close(RF_NoMemory);
            header_held = false;
            return;
        }
        if (held_length)
            memcpy(bigger, held_header, held_length);
        drop_held_block();
        held_header = bigger;
        held_capacity = (uint32_t)cap;
    }
    if (continuation)
        held_header[held_length++] = ' ';
    memcpy(held_header + held_length, text, n);
    held_length += (uint32_t)n;
    held_header[held_length] = '\0';
    header_held = true;
}

void http_receiver::release_held_header() {
    if (!header_held)
        return;
    header_held = false;
    header_line(held_header);
}

void http_receiver::drop_held_block() {
    if (held_header == g_shared_hold)
        g_hold_user = nullptr;
    else
        DV_FREE(held_header);
    held_header = nullptr;
    held_capacity = 0;
}

void http_receiver::settle_held_header() {
    if (held_header != g_shared_hold)
        return;
    if (!header_held) {
        drop_held_block();
        return;
    }
    size_t cap = 64;
    while (cap < (size_t)held_length + 1)
        cap *= 2;
    char *own = static_cast<char *>(DV_MALLOC(cap));
    if (!own) {
        drop_held_block();
        header_held = false;
        fail_and_close(RF_NoMemory);
        return;
    }
    memcpy(own, held_header, (size_t)held_length + 1);
    drop_held_block();
    held_header = own;
    held_capacity = (uint32_t)cap;
}

}  // namespace dovovi
