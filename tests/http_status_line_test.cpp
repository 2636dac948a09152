// The receiver's status line reader against sscanf(line, "HTTP/1.%u %u"),
// the conversion it stands in for: the same lines are taken, with the same
// numbers, including signs, white space, overflow and what follows.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>

#include "http_status_line_internal.h"

namespace {

struct Read {
    bool ok;
    unsigned int minor, status;
};

Read Ours(const std::string &line) {
    Read r{false, 0, 0};
    r.ok = dovovi::parse_status_line(line.c_str(), &r.minor, &r.status);
    return r;
}

Read Sscanf(const std::string &line) {
    Read r{false, 0, 0};
    r.ok = sscanf(line.c_str(), "HTTP/1.%u %u", &r.minor, &r.status) == 2;
    return r;
}

// The numbers only count when both were read (the receiver drops the line
// otherwise).
void ExpectSame(const Read &a, const Read &b, const std::string &line) {
    ASSERT_EQ(a.ok, b.ok) << '"' << line << '"';
    if (a.ok) {
        EXPECT_EQ(a.minor, b.minor) << '"' << line << '"';
        EXPECT_EQ(a.status, b.status) << '"' << line << '"';
    }
}

}  // namespace

TEST(StatusLine, TakesWhatSscanfTook) {
    const unsigned int kMinus200 = 0u - 200u;
    const unsigned int kHuge = sizeof(unsigned long) > 4 ? 200u : UINT_MAX;  // 2^32 + 200
    struct Case {
        const char *line;
        bool ok;
        unsigned int minor, status;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 1, 200},
        {"HTTP/1.0 404 Not Found", true, 0, 404},
        {"HTTP/1.1 200", true, 1, 200},
        {"HTTP/1.1 200OK", true, 1, 200},
        {"HTTP/1.1   \t 301 Moved", true, 1, 301},
        {"HTTP/1.1200", false, 0, 0},     // one number only
        {"HTTP/1. 1 200", true, 1, 200},  // blanks before the minor number too
        {"HTTP/1.\t1\r\n204", true, 1, 204},
        {"HTTP/1.+1 +200", true, 1, 200},
        {"HTTP/1.1 -200", true, 1, kMinus200},
        {"HTTP/1.-0 -0", true, 0, 0},
        {"HTTP/1.1 +-200", false, 0, 0},
        {"HTTP/1.1 - 200", false, 0, 0},
        {"HTTP/1.1 0x1F", true, 1, 0},
        {"HTTP/1.01 00200", true, 1, 200},
        {"HTTP/1.1 4294967295", true, 1, UINT_MAX},
        {"HTTP/1.1 4294967496", true, 1, kHuge},
        {"HTTP/1.1 99999999999999999999999", true, 1, UINT_MAX},
        {"HTTP/1.1 -99999999999999999999999", true, 1, UINT_MAX},
        {"HTTP/1.11 200", true, 11, 200},
        {"HTTP/1.x 200", false, 0, 0},
        {"HTTP/2 200", false, 0, 0},
        {"HTTP/1.", false, 0, 0},
        {"HTTP/1.1", false, 0, 0},
        {"HTTP/1.1 ", false, 0, 0},
        {"http/1.1 200 OK", false, 0, 0},
        {" HTTP/1.1 200 OK", false, 0, 0},
        {"HTTP /1.1 200", false, 0, 0},
        {"", false, 0, 0},
        {"HTTP/1.1 200 and 300", true, 1, 200},
    };
    for (const Case &c : cases) {
        Read ours = Ours(c.line);
        ExpectSame(ours, Sscanf(c.line), c.line);
        ASSERT_EQ(ours.ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(ours.minor, c.minor) << c.line;
            EXPECT_EQ(ours.status, c.status) << c.line;
        }
    }
}

// Lines built from the characters that matter (digits, signs, every blank,
// the prefix's own characters) agree with sscanf one by one.
TEST(StatusLine, AgreesWithSscanfOnGeneratedLines) {
    static const char kAlphabet[] = "0123456789+- \t\n\v\f\rHTP/1.x";
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> pick(0, (int)sizeof kAlphabet - 2), length(0, 30), prefix(0, 14), digits(0, 1),
        digit(0, 9), other(0, 15);
    for (int i = 0; i < 200000; i++) {
        // Mostly the whole prefix, sometimes a part of it.
        std::string line = std::string("HTTP/1.").substr(0, (size_t)std::min(prefix(random), 7));
        if (i % 8 == 0)
            line.push_back(kAlphabet[pick(random)]);  // a broken prefix now and then
        // Half the lines run mostly digits, so that overflow comes up.
        bool numeric = digits(random) == 1;
        for (int n = length(random); n > 0; n--)
            line.push_back(numeric && other(random) != 0 ? (char)('0' + digit(random)) : kAlphabet[pick(random)]);
        ExpectSame(Ours(line), Sscanf(line), line);
        if (HasFatalFailure())
            return;
    }
}
