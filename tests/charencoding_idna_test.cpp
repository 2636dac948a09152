// Host names and e-mail addresses in IDNA form, the labels behind them,
// Punycode and the lowercase table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "charencoding.h"
#include "charencoding_internal.h"
#include "dovoviio_base.h"
#include "unicode_buffer.h"
#include "zelslab.h"
#include "zelslab_control.h"

using tolvnet_test::AllocRun;
using tolvnet_test::ForEachAllocationFailure;
using tolvnet_test::LiveBlocks;

namespace {

// The converted name, or "(null)".
std::string Idna(const std::string &name) {
    char *s = ConvertStringFromUTF8ToIDNA_WithAlloc(name.c_str());
    std::string r = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

std::string Email(const std::string &address) {
    char *s = ConvertEmailAddrFromUTF8ToIDNA_WithAlloc(address.c_str());
    std::string r = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

std::vector<unsigned int> CodePoints(const std::string &utf8) {
    std::vector<unsigned int> cps;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8.data());
    unsigned long left = utf8.size();
    while (left) {
        unsigned long used;
        cps.push_back((unsigned int)ConvertSingle_UTF8_ToUnicodeCodepoint(p, left, &used));
        if (!used)
            ADD_FAILURE() << "bad test text";
        p += used;
        left -= used;
    }
    return cps;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host names

TEST(Idna, PureAsciiIsAnExactCopy) {
    for (const char *name : {"example.com", "EXAMPLE.COM", "-bad-.x", "a..b", "", "ab--cd.example"}) {
        char *s = ConvertStringFromUTF8ToIDNA_WithAlloc(name);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, name);
        EXPECT_NE(s, name);
        slab_cbcontext_free(s, __FILE__, __LINE__);
    }
}

TEST(Idna, Conversions) {
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"B\xC3\x9C"
         "CHER.Example",
         "xn--bcher-kva.example"},  // every label folded
        {"b\xC3\xBC"
         "cher\xE3\x80\x82"
         "example",
         "xn--bcher-kva.example"},  // U+3002
        {"b\xC3\xBC"
         "cher\xEF\xBC\x8E"
         "example",
         "xn--bcher-kva.example"},  // U+FF0E
        {"b\xC3\xBC"
         "cher\xEF\xBD\xA1"
         "example",
         "xn--bcher-kva.example"},  // U+FF61
        {"b\xC3\xBC"
         "cher..example",
         "xn--bcher-kva..example"},
        {"b\xC3\xBC"
         "cher.example.",
         "xn--bcher-kva.example."},
        {".b\xC3\xBC"
         "cher",
         ".xn--bcher-kva"},
        {"ab--cd.b\xC3\xBC"
         "cher",
         "ab--cd.xn--bcher-kva"},  // ASCII labels are not checked for "--"
        {"\xC3\xBC", "xn--tda"},
        {"\xC4\xB0stanbul.tr", "istanbul.tr"},  // U+0130 folds to ASCII i
        {"\xE1\xBA\x9E"
         ".de",
         "xn--zca.de"},  // U+1E9E folds to U+00DF
        {"\xF0\x90\x90\x80"
         ".example",
         "xn--hj8c.example"},  // Deseret U+10400 to U+10428
        {"\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95", "xn--fsqu00a.xn--0zwm56d"},
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD1\x80\xD1\x84", "xn--e1afmkfd.xn--p1ai"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Idna(c.name), c.expected) << c.name;
}

TEST(Idna, RefusedNames) {
    const char *refused[] = {
        "-b\xC3\xBC"
        "cher.example",
        "b\xC3\xBC"
        "cher-.example",
        "ab--\xC3\xBC.example",
        "b\xC3\xBC"
        "cher.-ascii",  // ASCII labels may not begin or end with '-' either
        "b\xC3\xBC"
        "cher.ascii-",
        "b\xC3\xBC\xFF",  // invalid UTF-8
        "b\xC3",          // truncated
        "b\xC3\xBC"
        "cher\xC0\xAE"
        "example",  // overlong '.': not a separator
        "\xC0\xAD"
        "b\xC3\xBC",                  // overlong '-'
        "b\xC3\xBC\xC0\x80",          // overlong NUL
        "b\xC3\xBC\xED\xA0\x80",      // a surrogate
        "b\xC3\xBC\xF4\x90\x80\x80",  // beyond U+10FFFF
    };
    for (const char *name : refused)
        EXPECT_EQ(Idna(name), "(null)") << name;
}

TEST(Idna, LabelLengthLimit) {
    // With "xn--", a label holds at most 63 characters: 59 of Punycode.
    // "ü" followed by n letters a encodes as n letters, '-', and 3 digits.
    std::string fits = "\xC3\xBC" + std::string(55, 'a');
    std::string expected = "xn--" + std::string(55, 'a') + "-";
    std::string out = Idna(fits + ".x");
    ASSERT_NE(out, "(null)");
    EXPECT_EQ(out.find('.'), 63u) << out;
    EXPECT_EQ(out.compare(0, expected.size(), expected), 0) << out;
    EXPECT_EQ(Idna("\xC3\xBC" + std::string(56, 'a') + ".x"), "(null)");
    // An ASCII label of a converted name is copied whatever its length.
    std::string long_ascii(300, 'q');
    EXPECT_EQ(Idna(long_ascii + ".\xC3\xBC"), long_ascii + ".xn--tda");
}

// Names whose length the input sets: a very long ASCII label beside a
// non-ASCII one, and very many short labels.  The result is exact and the
// label and the output grow geometrically: all blocks together take a few
// times the name's size, not a copy of it per 8 code points or per few
// labels.
TEST(Idna, LongNamesGrowGeometrically) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"b\xC3\xBC"
         "cher." +
             std::string(200000, 'a') + ".de",
         "xn--bcher-kva." + std::string(200000, 'a') + ".de"},
        {[] {
             std::string n;
             for (int i = 0; i < 20000; i++)
                 n += "\xC3\xBC.";
             return n + "x";
         }(),
         [] {
             std::string n;
             for (int i = 0; i < 20000; i++)
                 n += "xn--tda.";
             return n + "x";
         }()},
    };
    for (const Case &c : cases) {
        unsigned long long bytes = slab_allocated_bytes_total();
        std::string got = Idna(c.name);
        EXPECT_LE(slab_allocated_bytes_total() - bytes, 8 * (c.name.size() + c.expected.size()));
        EXPECT_TRUE(got == c.expected) << got.substr(0, 80);
    }
}

TEST(Idna, EmailAddresses) {
    EXPECT_EQ(Email("j\xC3\xB6rg@b\xC3\xBC"
                    "cher.example"),
              "j\xC3\xB6rg@xn--bcher-kva.example");
    EXPECT_EQ(Email("Info@Example.COM"), "Info@Example.COM");
    // Only the first '@' counts: "b@BÜCHER" is the domain, and one label.
    EXPECT_EQ(Email("a@b@B\xC3\x9C"
                    "CHER"),
              "a@xn--b@bcher-p2a");
    EXPECT_EQ(Email("@\xC3\xBC"), "@xn--tda");
    EXPECT_EQ(Email("user@"), "user@");
    EXPECT_EQ(Email("no-at-sign.example"), "(null)");
    EXPECT_EQ(Email("user@-b\xC3\xBC"), "(null)");
}

// Failing each allocation in turn: NULL every time, never a different name,
// nothing leaked.  Long labels make the label block grow several times.
TEST(Idna, EachAllocationFailureGivesNull) {
    const std::string name = "B\xC3\x9C"
                             "CHER-und-zeitschriften\xE3\x80\x82\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95"
                             "\xD0\xA0-\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example";
    const std::string expected = Idna(name);
    ASSERT_NE(expected, "(null)");
    ForEachAllocationFailure([&](const AllocRun &run) {
        std::string got = Idna(name);
        if (run.failure_injected()) {
            EXPECT_EQ(got, "(null)") << "failing allocation " << run.fail_at;
            return false;
        }
        EXPECT_EQ(got, expected);
        return got == expected;
    });
    ForEachAllocationFailure([&](const AllocRun &run) {
        std::string got = Email("j\xC3\xB6rg@" + name);
        if (run.failure_injected()) {
            EXPECT_EQ(got, "(null)") << "failing allocation " << run.fail_at;
            return false;
        }
        return got == "j\xC3\xB6rg@" + expected;
    });
}

// ---------------------------------------------------------------------------
// Labels

TEST(IdnLabel, AppendGrowsByEightAndResetReleases) {
    size_t live = LiveBlocks();
    unsigned long calls = slab_allocation_count();
    idn_label label = {nullptr, 0, 0, false};
    for (uint32_t i = 0; i < 17; i++)
        ASSERT_TRUE(idn_label_append(&label, 'a' + i));
    EXPECT_EQ(slab_allocation_count() - calls, 3u);  // 8, 16, 24 slots
    EXPECT_EQ(label.count, 17u);
    EXPECT_EQ(label.room, 7u);
    EXPECT_FALSE(label.non_ascii);
    EXPECT_EQ(LiveBlocks(), live + 1);
    ASSERT_TRUE(idn_label_append(&label, 0xFC));
    EXPECT_TRUE(label.non_ascii);
    EXPECT_EQ(label.codepoints[16], (uint32_t)'q');
    idn_label_reset(&label);
    EXPECT_EQ(label.codepoints, nullptr);
    EXPECT_EQ(label.count, 0u);
    EXPECT_EQ(label.room, 0u);
    EXPECT_FALSE(label.non_ascii);
    EXPECT_EQ(LiveBlocks(), live);

    // A block that cannot grow leaves the label as it was.
    for (uint32_t i = 0; i < 8; i++)
        ASSERT_TRUE(idn_label_append(&label, 'x'));
    slab_fail_nth(1);
    EXPECT_FALSE(idn_label_append(&label, 'y'));
    slab_fail_nth(0);
    EXPECT_EQ(label.count, 8u);
    EXPECT_EQ(label.room, 0u);
    idn_label_reset(&label);
}

TEST(IdnLabel, AddToIdnString) {
    struct Case {
        std::string label;  // UTF-8, already folded
        bool ok;
        const char *appended;
    } cases[] = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"a-b", true, "a-b"},
        {"-ab", false, ""},
        {"ab-", false, ""},
        {"ab--cd", true, "ab--cd"},
        {"ab--\xC3\xBC", false, ""},
        {"a--\xC3\xBC", true, "xn--a---joa"},  // '-' in second and third place only
        {"b\xC3\xBC"
         "cher",
         true, "xn--bcher-kva"},
    };
    for (const Case &c : cases) {
        dovovi::StringBuffer out;
        ASSERT_EQ(out.AddString("pre."), 0);
        idn_label label = {nullptr, 0, 0, false};
        for (unsigned int cp : CodePoints(c.label))
            ASSERT_TRUE(idn_label_append(&label, cp));
        EXPECT_EQ(label.add_to_idn_string(out), c.ok) << c.label;
        EXPECT_EQ(std::string(out.GetString()), std::string("pre.") + c.appended) << c.label;
        idn_label_reset(&label);
    }
}

// ---------------------------------------------------------------------------
// Punycode

TEST(Punycode, EncodeAndDecode) {
    std::vector<unsigned int> buecher = CodePoints("b\xC3\xBC"
                                                   "cher");
    char out[64];
    memset(out, 'X', sizeof out);
    unsigned int len = sizeof out;
    ASSERT_EQ(punycode_encode(buecher.size(), buecher.data(), nullptr, &len, out), punycode_success);
    EXPECT_EQ(std::string(out, len), "bcher-kva");
    EXPECT_EQ(out[9], 'X');  // no NUL

    len = 5;
    EXPECT_EQ(punycode_encode(buecher.size(), buecher.data(), nullptr, &len, out), punycode_big_output);
    EXPECT_EQ(len, 5u);
    len = 9;  // exactly enough
    EXPECT_EQ(punycode_encode(buecher.size(), buecher.data(), nullptr, &len, out), punycode_success);
    len = 8;
    EXPECT_EQ(punycode_encode(buecher.size(), buecher.data(), nullptr, &len, out), punycode_big_output);

    unsigned int cps[16];
    len = 16;
    ASSERT_EQ(punycode_decode(9, "bcher-kva", &len, cps, nullptr), punycode_success);
    EXPECT_EQ(std::vector<unsigned int>(cps, cps + len), buecher);
    len = 16;
    EXPECT_EQ(punycode_decode(9, "bcher-kv!", &len, cps, nullptr), punycode_bad_input);

    // Empty in both directions.
    len = 4;
    EXPECT_EQ(punycode_encode(0, cps, nullptr, &len, out), punycode_success);
    EXPECT_EQ(len, 0u);
    len = 4;
    EXPECT_EQ(punycode_decode(0, "", &len, cps, nullptr), punycode_success);
    EXPECT_EQ(len, 0u);
}

TEST(Punycode, DecodeErrors) {
    unsigned int cps[64];
    struct Case {
        const char *in;
        unsigned int room;
        punycode_status status;
    } cases[] = {
        {"bcher-kv", 16, punycode_bad_input},  // ends inside a number
        {"b\xC3"
         "cher-kva",
         16, punycode_bad_input},               // non-basic byte before the delimiter
        {"-kva", 16, punycode_bad_input},       // a leading delimiter is no delimiter
        {"bcher-kva", 5, punycode_big_output},  // basic part does not fit
        {"bcher-kva", 6, punycode_success},
        {"abcde-kva", 5, punycode_big_output},  // basic part fits, the insertion does not
        {"99999999999", 64, punycode_overflow},
        {"a-99999999999", 64, punycode_overflow},
        {"a-", 64, punycode_success},
    };
    for (const Case &c : cases) {
        unsigned int len = c.room;
        EXPECT_EQ(punycode_decode(strlen(c.in), c.in, &len, cps, nullptr), c.status) << c.in;
    }
}

TEST(Punycode, EncodeOverflow) {
    // A code point near the top of 32 bits after many others: the delta
    // (m - n) * (h + 1) no longer fits.
    std::vector<unsigned int> cps(8, 0x100);
    cps.push_back(0xFFFFFFF0u);
    char out[256];
    unsigned int len = sizeof out;
    EXPECT_EQ(punycode_encode(cps.size(), cps.data(), nullptr, &len, out), punycode_overflow);
}

TEST(Punycode, CaseFlags) {
    std::vector<unsigned int> cps = CodePoints("b\xC3\xBC"
                                               "cher");
    const unsigned char flags[] = {1, 1, 0, 1, 0, 0};
    char out[32];
    unsigned int len = sizeof out;
    ASSERT_EQ(punycode_encode(cps.size(), cps.data(), flags, &len, out), punycode_success);
    EXPECT_EQ(std::string(out, len), "BcHer-kvA");

    unsigned int back[16];
    unsigned char got[16];
    len = 16;
    ASSERT_EQ(punycode_decode(9, "BcHer-kvA", &len, back, got), punycode_success);
    ASSERT_EQ(len, 6u);
    EXPECT_EQ(std::vector<unsigned char>(got, got + 6), std::vector<unsigned char>(flags, flags + 6));
    // Basic code points come back as written.
    EXPECT_EQ(back[0], (unsigned int)'B');
    EXPECT_EQ(back[1], 0xFCu);
}

// ---------------------------------------------------------------------------
// Lowercase

TEST(Lowercase, Mappings) {
    struct Case {
        unsigned long in, out;
    } cases[] = {
        {'A', 'a'},         {'Z', 'z'},           {'a', 'a'},
        {'@', '@'},         {'[', '['},           {0xB5, 0xB5},
        {0xC0, 0xE0},       {0xD6, 0xF6},         {0xD7, 0xD7},
        {0xD8, 0xF8},       {0xDE, 0xFE},         {0xDF, 0xDF},
        {0x100, 0x101},     {0x101, 0x101},       {0x130, 0x69},
        {0x178, 0xFF},      {0x391, 0x3B1},       {0x410, 0x430},
        {0x42F, 0x44F},     {0x400, 0x450},       {0x1E9E, 0xDF},
        {0x2C00, 0x2C30},   {0xA7AA, 0xA7AA},  // added in Unicode 6.1
        {0x10C7, 0x10C7},                      // Georgian, lowercase added in 6.1
        {0x10400, 0x10428}, {0x10427, 0x1044F},   {0x10428, 0x10428},
        {0xFF21, 0xFF41},   {0x110000, 0x110000}, {0xFFFFFFFFul, 0xFFFFFFFFul},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Unicode_Simple_Lowercase(c.in), c.out) << std::hex << c.in;
}

TEST(Lowercase, TableShape) {
    using dovovi_charencoding::kLowercaseTable;
    using dovovi_charencoding::kLowercaseTableRows;
    ASSERT_EQ(kLowercaseTableRows, 613u);
    EXPECT_EQ(kLowercaseTable[0].first, 0x41u);
    EXPECT_EQ(kLowercaseTable[0].last, 0x5Au);
    EXPECT_EQ(kLowercaseTable[0].lower_first, 0x61u);
    EXPECT_EQ(kLowercaseTable[1].first, 0xC0u);
    for (unsigned int i = 0; i < kLowercaseTableRows; i++) {
        const auto &r = kLowercaseTable[i];
        EXPECT_LE(r.first, r.last) << i;
        EXPECT_NE(r.first, r.lower_first) << i;
        if (i > 0) {
            EXPECT_GT(r.first, kLowercaseTable[i - 1].last) << i;
            // Rows that could have been one are one.
            const auto &p = kLowercaseTable[i - 1];
            EXPECT_FALSE(r.first == p.last + 1 && r.lower_first - r.first == p.lower_first - p.first) << i;
        }
        // Every mapping the table lists is what the function returns.
        EXPECT_EQ(Unicode_Simple_Lowercase(r.first), r.lower_first) << i;
        EXPECT_EQ(Unicode_Simple_Lowercase(r.last), r.last + r.lower_first - r.first) << i;
    }
}
