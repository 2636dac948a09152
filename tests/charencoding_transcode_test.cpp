// String transcoders: to UTF-8 in one block of the exact size, UCS-2 byte order, and
// the in-place conversions into ISO-8859-1, code page 437 and Windows-1252.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "charencoding.h"
#include "zelslab.h"
#include "zelslab_control.h"

using tolvnet_test::AllocFailureOptions;
using tolvnet_test::AllocRun;
using tolvnet_test::ForEachAllocationFailure;
using tolvnet_test::LiveBlocks;

using Bytes = std::string;

namespace {

// Takes over a converter's result: its text, and whether it was NULL.
struct Result {
    bool null;
    Bytes text;
};

Result Take(char *s) {
    Result r{s == nullptr, s ? Bytes(s) : Bytes()};
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

Bytes FromIso(const Bytes &in) { return Take(ConvertStringFromISO8859_1ToUTF8_WithAlloc(in.c_str())).text; }

Bytes FromUcs2(char *(*fn)(const unsigned char *, unsigned long), const Bytes &in) {
    Result r = Take(fn(reinterpret_cast<const unsigned char *>(in.data()), in.size()));
    EXPECT_FALSE(r.null);
    return r.text;
}

std::string Hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// The UTF-8 form of one code point.
Bytes Utf8(unsigned long cp) {
    unsigned char out[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(cp, out, 4, '.');
    return Bytes(reinterpret_cast<char *>(out), n);
}

typedef int (*InPlace)(char *, unsigned char);

int ToWindows1252(char *text, unsigned char fallback) {
    return ConvertStringFromUTF8ToWindows1252_With_Fallback(text, (char)fallback);
}

const struct Target {
    const char *name;
    InPlace fn;
} kTargets[] = {
    {"ISO-8859-1", ConvertStringFromUTF8ToISO8859_1_With_Fallback},
    {"CP437", ConvertStringFromUTF8ToCP437_With_Fallback},
    {"Windows-1252", ToWindows1252},
};

// Runs an in-place conversion on a copy; returns the result code and the
// text up to the NUL the conversion wrote (or the whole buffer after a
// failure, which writes none).
int Convert(InPlace fn, const Bytes &in, unsigned char fallback, Bytes *out) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back(0);
    int rc = fn(buf.data(), fallback);
    *out = rc == 0 ? Bytes(buf.data()) : Bytes(buf.data(), in.size());
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// ISO-8859-1 and the size of the result

TEST(Iso8859ToUtf8, Conversions) {
    EXPECT_EQ(FromIso("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(FromIso(""), "");
    EXPECT_EQ(FromIso("plain ascii"), "plain ascii");
    EXPECT_EQ(FromIso("\x01\x7F\x80\xFF"), "\x01\x7F\xC2\x80\xC3\xBF");
}

TEST(Iso8859ToUtf8, EveryByteAtEveryPositionAndLength) {
    // The text is read eight bytes at a time: each byte value from 0x01 on
    // is put at each place of a block of ASCII or non-ASCII neighbours, in
    // texts of every length up to three blocks, so mixed blocks, the tail
    // and a non-ASCII last byte are all met.
    for (int fill : {(int)'a', 0xE9}) {
        for (size_t len = 1; len <= 24; len++) {
            for (size_t pos = 0; pos < len; pos++) {
                for (int b = 1; b < 256; b++) {
                    Bytes in(len, (char)fill);
                    in[pos] = (char)b;
                    Bytes want;
                    for (unsigned char c : in)
                        want += Utf8(c);
                    ASSERT_EQ(FromIso(in), want)
                        << "fill " << fill << " length " << len << " byte " << b << " at " << pos;
                }
            }
        }
    }
}

TEST(ToUtf8, OneBlockOfTheExactSize) {
    // Twenty bytes E9 need forty bytes and the NUL; UCS-2 CJK text three
    // bytes a unit.  Either way one block of exactly that size.
    Bytes cjk;
    for (int i = 0; i < 20; i++)
        cjk += Bytes("\x2D\x4E", 2);  // U+4E2D little-endian
    struct Case {
        const char *what;
        std::function<char *()> convert;
        Bytes expected;
    } cases[] = {
        {"ISO-8859-1", [] { return ConvertStringFromISO8859_1ToUTF8_WithAlloc(Bytes(20, '\xE9').c_str()); },
         [] {
             Bytes e;
             for (int i = 0; i < 20; i++)
                 e += "\xC3\xA9";
             return e;
         }()},
        {"ISO-8859-1 ASCII", [] { return ConvertStringFromISO8859_1ToUTF8_WithAlloc(Bytes(100, 'a').c_str()); },
         Bytes(100, 'a')},
        {"UCS-2LE CJK",
         [&] {
             return ConvertLenStringFromUCS2LEToUTF8_WithAlloc(reinterpret_cast<const unsigned char *>(cjk.data()),
                                                               cjk.size());
         },
         [] {
             Bytes e;
             for (int i = 0; i < 20; i++)
                 e += "\xE4\xB8\xAD";
             return e;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long calls = slab_allocation_count();
        unsigned long long bytes = slab_allocated_bytes_total();
        size_t live = LiveBlocks();
        char *s = c.convert();
        EXPECT_EQ(slab_allocation_count() - calls, 1u);
        EXPECT_EQ(slab_allocated_bytes_total() - bytes, c.expected.size() + 1);
        EXPECT_EQ(LiveBlocks(), live + 1);
        EXPECT_EQ(Bytes(s), c.expected);
        slab_cbcontext_free(s, __FILE__, __LINE__);
        EXPECT_EQ(LiveBlocks(), live);
    }
}

TEST(Iso8859ToUtf8, AllocationFailureGivesAnEmptyString) {
    slab_fail_nth(1);
    Result r = Take(ConvertStringFromISO8859_1ToUTF8_WithAlloc(Bytes(20, '\xE9').c_str()));
    slab_fail_nth(0);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.text, "");
}

// Long texts of every kind of character, against the codec character by
// character: the sizing pass and the writing pass must agree over runs of
// ASCII of every length and alignment between the other characters.
TEST(ToUtf8, LongMixedTextsMatchTheCodec) {
    const unsigned long kinds[] = {0x41, 0xE9, 0x7F, 0x80, 0x7FF, 0x800, 0x20AC, 0xD83D, 0xDE00, 0xFFFF, 0xFEFF};
    std::vector<unsigned long> cps;
    unsigned seed = 12345;
    while (cps.size() < 200000) {
        seed = seed * 1103515245u + 12345u;
        unsigned run = (seed >> 16) % 19;  // ASCII runs from 0 to 18 characters
        for (unsigned i = 0; i < run; i++)
            cps.push_back(0x20 + (cps.size() % 90));
        seed = seed * 1103515245u + 12345u;
        cps.push_back(kinds[(seed >> 16) % (sizeof kinds / sizeof kinds[0])]);
    }
    Bytes latin, le, be, utf8_latin, utf8_ucs2;
    for (unsigned long cp : cps) {
        le += (char)(cp & 0xFF);
        le += (char)(cp >> 8);
        be += (char)(cp >> 8);
        be += (char)(cp & 0xFF);
        utf8_ucs2 += Utf8(cp);
        if (cp <= 0xFF) {
            latin += (char)cp;
            utf8_latin += Utf8(cp);
        }
    }
    const unsigned char *ple = reinterpret_cast<const unsigned char *>(le.data());
    const unsigned char *pbe = reinterpret_cast<const unsigned char *>(be.data());
    EXPECT_TRUE(FromIso(latin) == utf8_latin);
    EXPECT_TRUE(Take(ConvertLenStringFromUCS2LEToUTF8_WithAlloc(ple, le.size())).text == utf8_ucs2);
    EXPECT_TRUE(Take(ConvertLenStringFromUCS2BEToUTF8_WithAlloc(pbe, be.size())).text == utf8_ucs2);
    // With an odd byte at the end, which is ignored.
    EXPECT_TRUE(Take(ConvertLenStringFromUCS2LEToUTF8_WithAlloc(ple, le.size() - 1)).text ==
                utf8_ucs2.substr(0, utf8_ucs2.size() - Utf8(cps.back()).size()));
}

// Every to-UTF-8 converter, failing each allocation in turn: never NULL
// (only one allocation fails), always a whole-character prefix of the full
// result, and nothing leaks.
TEST(ToUtf8, EachAllocationFailureGivesAPrefix) {
    Bytes latin = "Gr\xFC\xDF"
                  "e aus K\xF6ln, \xE0 bient\xF4t \xA9\xAE\xB5\xFE\xFF";
    Bytes ucs2le;
    const unsigned long cjk[] = {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4,
                                 0x4E2D, 0x6587, 0x41,   0x20AC, 0xE9,   0xD83D, 0xDE00};
    for (unsigned long u : cjk) {
        ucs2le += (char)(u & 0xFF);
        ucs2le += (char)(u >> 8);
    }
    struct Case {
        const char *what;
        std::function<char *()> convert;
    } cases[] = {
        {"ISO-8859-1", [&] { return ConvertStringFromISO8859_1ToUTF8_WithAlloc(latin.c_str()); }},
        {"UCS-2LE",
         [&] {
             return ConvertLenStringFromUCS2LEToUTF8_WithAlloc(reinterpret_cast<const unsigned char *>(ucs2le.data()),
                                                               ucs2le.size());
         }},
        {"UCS-2 guessed",
         [&] {
             return ConvertLenStringFromUCS2ToUTF8_WithAlloc(reinterpret_cast<const unsigned char *>(ucs2le.data()),
                                                             ucs2le.size());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes full = Take(c.convert()).text;
        ASSERT_GT(full.size(), 20u);
        AllocFailureOptions options;
        options.expect_reported_failure = false;
        ForEachAllocationFailure(
            [&](const AllocRun &run) {
                Result r = Take(c.convert());
                EXPECT_FALSE(r.null) << "failing allocation " << run.fail_at;
                EXPECT_EQ(full.compare(0, r.text.size(), r.text), 0) << "not a prefix: " << Hex(r.text);
                if (!run.failure_injected()) {
                    EXPECT_EQ(r.text, full);
                } else {
                    // Cut short, at a character boundary.
                    EXPECT_LT(r.text.size(), full.size());
                    if (r.text.size() < full.size()) {
                        EXPECT_NE((unsigned char)full[r.text.size()] & 0xC0, 0x80);
                    }
                }
                return !r.null;
            },
            options);
    }
}

// ---------------------------------------------------------------------------
// UCS-2

TEST(Ucs2ToUtf8, ByteOrderMarkAndGuess) {
    struct Case {
        Bytes in;
        Bytes out;
    } cases[] = {
        {Bytes("\xFF\xFE\x41\x00", 4), "A"},     // mark: little-endian, skipped
        {Bytes("\xFE\xFF\x00\x41", 4), "A"},     // mark: big-endian, skipped
        {Bytes("\x41\x00\x42\x00", 4), "AB"},    // guessed little-endian
        {Bytes("\x00\x41\x00\x42", 4), "AB"},    // guessed big-endian
        {Bytes("\x41\x42", 2), "\xE4\x89\x81"},  // no evidence: little-endian U+4241
        // pairs (00,41) +1, (42,00) -1, (00,43) +1: big-endian, U+0041 U+4200 U+0043
        {Bytes("\x00\x41\x42\x00\x00\x43", 6), "A\xE4\x88\x80"
                                               "C"},
        {Bytes("\xFF\xFE", 2), ""},                          // a mark alone
        {Bytes("\xFE\xFF\x20\xAC\x00", 5), "\xE2\x82\xAC"},  // odd byte after the mark ignored
        {Bytes("A", 1), ""},
        {Bytes(), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2ToUTF8_WithAlloc, c.in), c.out) << Hex(c.in);
}

TEST(Ucs2ToUtf8, FixedByteOrder) {
    Bytes le("\xE9\x00\xAC\x20\x41\x00", 6), be("\x00\xE9\x20\xAC\x00\x41", 6);
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2LEToUTF8_WithAlloc, le), "\xC3\xA9\xE2\x82\xAC"
                                                                        "A");
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2BEToUTF8_WithAlloc, be), "\xC3\xA9\xE2\x82\xAC"
                                                                        "A");
    // A mark is a character like any other when the order is given.
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2LEToUTF8_WithAlloc, Bytes("\xFF\xFE\x41\x00", 4)), "\xEF\xBB\xBF"
                                                                                                  "A");
    // Length 3: one unit, the third byte ignored; length 1: nothing.
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2LEToUTF8_WithAlloc, Bytes("\x41\x00\x42", 3)), "A");
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2BEToUTF8_WithAlloc, Bytes("\x41", 1)), "");
}

TEST(Ucs2ToUtf8, SurrogatesAreNotPairedAndZeroEndsTheText) {
    EXPECT_EQ(Hex(FromUcs2(ConvertLenStringFromUCS2LEToUTF8_WithAlloc, Bytes("\x3D\xD8\x00\xDE", 4))),
              Hex("\xED\xA0\xBD\xED\xB8\x80"));
    EXPECT_EQ(FromUcs2(ConvertLenStringFromUCS2LEToUTF8_WithAlloc, Bytes("\x41\x00\x00\x00\x42\x00", 6)), "A");
}

// ---------------------------------------------------------------------------
// In place into one-byte code pages

TEST(FromUtf8InPlace, Conversions) {
    struct Case {
        InPlace fn;
        Bytes in;
        unsigned char fallback;
        int rc;
        Bytes out;  // after success: the text; after failure: the whole buffer
    } cases[] = {
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "caf\xC3\xA9", 0, 0, "caf\xE9"},
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "\xC3\xBF\xC2\x80", 0, 0, "\xFF\x80"},
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "\xE2\x82\xAC", 0, -2, "\xE2\x82\xAC"},
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "\xE2\x82\xAC", '?', 0, "?"},
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "", 0, 0, ""},
        // A surrogate or a value beyond Unicode is a character no code page holds.
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback,
         "a\xED\xA0\xBD"
         "b",
         '?', 0, "a?b"},
        {ConvertStringFromUTF8ToISO8859_1_With_Fallback, "\xF4\x90\x80\x80", 0, -2, "\xF4\x90\x80\x80"},
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\xC3\xA4", 0, 0, "\x84"},
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\xE2\x8C\x82", 0, 0, "\x7F"},
        {ConvertStringFromUTF8ToCP437_With_Fallback,
         "a\x7F"
         "b",
         '_', 0, "a_b"},
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\x7F", 0, -2, "\x7F"},
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\xC3\x9F\xC2\xB5\xCE\xB5\xE2\x88\x99\xC2\xB7\xC2\xA0", 0, 0,
         "\xE1\xE6\xEE\xF9\xFA\xFF"},
        // The symbols code page 437 shows for control bytes are not mapped back.
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\xE2\x98\xBA", '?', 0, "?"},  // U+263A
        {ConvertStringFromUTF8ToCP437_With_Fallback, "\xC3\xA9", 0, 0, "\x82"},
        {ToWindows1252, "\xE2\x82\xAC", 0, 0, "\x80"},
        {ToWindows1252, "\xC5\xB8", 0, 0, "\x9F"},
        {ToWindows1252, "\xC2\x81", '?', 0, "?"},
        {ToWindows1252, "\xC2\x81", 0, -2, "\xC2\x81"},
        {ToWindows1252,
         "\xE2\x80\x9C"
         "x\xE2\x80\x9D \xC2\xA0\xC3\xBF",
         0, 0, "\x93x\x94 \xA0\xFF"},
    };
    for (const Case &c : cases) {
        Bytes out;
        EXPECT_EQ(Convert(c.fn, c.in, c.fallback, &out), c.rc) << Hex(c.in);
        EXPECT_EQ(Hex(out), Hex(c.out)) << Hex(c.in);
    }
}

TEST(FromUtf8InPlace, InvalidUtf8StopsEveryConverter) {
    const Bytes invalid[] = {
        "\xFF",
        "ab\xFF",
        "\xC3",  // truncated at the end
        "\xC3"
        "A",     // missing continuation byte
        "\x80",  // continuation byte first
        "\xF8\x80\x80\x80\x80",
        "\xC0\x80",          // overlong NUL
        "\xC0\xAE",          // overlong '.'
        "\xE0\x80\xBC",      // overlong '<'
        "\xF0\x80\x81\x81",  // overlong 'A'
        "\xC1\xBF",          // overlong DEL
    };
    for (const Target &t : kTargets)
        for (const Bytes &in : invalid) {
            Bytes out;
            EXPECT_EQ(Convert(t.fn, in, '?', &out), -1) << t.name << ": " << Hex(in);
        }
}

TEST(FromUtf8InPlace, FailureLeavesTheTextPartlyConverted) {
    // a é € b: 'a' and é are written, the read position is at €.
    Bytes out;
    EXPECT_EQ(Convert(ConvertStringFromUTF8ToISO8859_1_With_Fallback,
                      "a\xC3\xA9\xE2\x82\xAC"
                      "b",
                      0, &out),
              -2);
    EXPECT_EQ(Hex(out), Hex("a\xE9\xA9\xE2\x82\xAC"
                            "b"));
    EXPECT_EQ(Convert(ConvertStringFromUTF8ToCP437_With_Fallback,
                      "\xC3\xA9\xC3\xA9\xFF"
                      "z",
                      0, &out),
              -1);
    EXPECT_EQ(Hex(out), Hex("\x82\x82\xC3\xA9\xFF"
                            "z"));
}

TEST(FromUtf8InPlace, ControlCharactersPassThrough) {
    Bytes controls;
    for (int c = 1; c < 0x20; c++)
        controls += (char)c;
    for (const Target &t : kTargets) {
        Bytes out;
        EXPECT_EQ(Convert(t.fn, controls, 0, &out), 0) << t.name;
        EXPECT_EQ(out, controls) << t.name;
    }
}

// Every code point of the Basic Multilingual Plane through each converter,
// without fallback: what maps must land on the code page's bytes one to one.
TEST(FromUtf8InPlace, CodePageTablesAreOneToOne) {
    struct Expect {
        InPlace fn;
        const char *name;
        std::set<int> bytes;  // the bytes produced from U+0080 upwards (and DEL for code page 437)
    } expects[3] = {
        {kTargets[0].fn, "ISO-8859-1", {}}, {kTargets[1].fn, "CP437", {}}, {kTargets[2].fn, "Windows-1252", {}}};
    for (int b = 0x80; b <= 0xFF; b++)
        expects[0].bytes.insert(b);
    for (int b = 0x7F; b <= 0xFF; b++)
        expects[1].bytes.insert(b);
    for (int b = 0x80; b <= 0xFF; b++)
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D)
            expects[2].bytes.insert(b);

    for (Expect &e : expects) {
        std::multiset<int> produced;
        for (unsigned long cp = 0x80; cp <= 0xFFFF; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            Bytes out;
            int rc = Convert(e.fn, Utf8(cp), 0, &out);
            ASSERT_TRUE(rc == 0 || rc == -2) << e.name << " U+" << std::hex << cp;
            if (rc == 0) {
                ASSERT_EQ(out.size(), 1u) << e.name << " U+" << std::hex << cp;
                produced.insert((unsigned char)out[0]);
            }
        }
        EXPECT_EQ(std::set<int>(produced.begin(), produced.end()), e.bytes) << e.name;
        EXPECT_EQ(produced.size(), e.bytes.size()) << e.name << ": a byte is produced twice";
    }
}
