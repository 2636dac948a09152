// The single code point codecs.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "charencoding.h"

using Bytes = std::vector<unsigned char>;

// Encodes one code point into a buffer prefilled with 0xAA and returns just the bytes the encoder
// reported. The buffer is larger than the sizes passed in, so a write beyond the permitted size
// lands in memory the helper can still check.
static Bytes utf8(unsigned long cp, unsigned long size = 4, unsigned long fallback = '.') {
    unsigned char out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(cp, out, size, fallback);
    // The check starts at n rather than at size, so a call that returns 0 after storing part of a
    // sequence fails too.
    for (unsigned long i = n; i < 8; i++)
        EXPECT_EQ(out[i], 0xAA) << "wrote past its result for " << cp;
    return Bytes(out, out + n);
}

TEST(Utf8Encoder, Values) {
    struct Case {
        unsigned long cp;
        Bytes expected;
    } cases[] = {
        {0x00, {0x00}},
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0xE9, {0xC3, 0xA9}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xD800, {0xED, 0xA0, 0x80}},  // surrogates are encoded like any value
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x110000, {0x2E}},
        {0xFFFFFFFFul, {0x2E}},
        {ULONG_MAX, {0x2E}},
    };
    // The cases sit on both sides of each length change: 0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000
    // and 0x10FFFF/0x110000. For 0x20AC the bits split as 0010, 000010, 101100, giving E2 82 AC.
    for (const Case &c : cases)
        EXPECT_EQ(utf8(c.cp), c.expected) << std::hex << c.cp;
    // Where unsigned long is wider than 32 bits, high bits over a valid code
    // point still make it too large.
    if (sizeof(unsigned long) > 4) {
        // An encoder that cut the value to 32 bits would see 0xE9 and return C3 A9 instead of the
        // fallback.
        EXPECT_EQ(utf8((unsigned long)0xFFFFFFFF000000E9ull), Bytes{0x2E});
    }
    // The fallback is itself a code point and is encoded as UTF-8, so it may take more than one
    // byte.
    EXPECT_EQ(utf8(0x110000, 4, 0xE9), (Bytes{0xC3, 0xA9}));
}

TEST(Utf8Encoder, TooSmallBufferWritesNothing) {
    EXPECT_EQ(utf8(0xE9, 1), Bytes{});
    EXPECT_EQ(utf8(0x41, 0), Bytes{});
    EXPECT_EQ(utf8(0x20AC, 2), Bytes{});
    EXPECT_EQ(utf8(0x10FFFF, 3), Bytes{});
    // The fallback needs room as well: with size 0 not even '.' is written.
    EXPECT_EQ(utf8(0x110000, 0), Bytes{});
}

// A used count of 0 marks failure, since the returned 0 alone is ambiguous: C0 80 also yields 0,
// but with 2 bytes used.
TEST(Utf8Decoder, Values) {
    struct Case {
        Bytes in;
        unsigned long cp;
        unsigned long used;
    } cases[] = {
        {{0x41}, 0x41, 1},
        {{0xC3, 0xA9}, 0xE9, 2},
        {{0xC3}, 0, 0},
        {{0xC3, 0x41}, 0, 0},
        {{0xC0, 0x80}, 0, 2},  // overlong forms are accepted
        {{0xE2, 0x82, 0xAC}, 0x20AC, 3},
        {{0xE2, 0x82}, 0, 0},
        {{0xED, 0xA0, 0x80}, 0xD800, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
        {{0xF4, 0x90, 0x80, 0x80}, 0x110000, 4},
        {{0xF7, 0xBF, 0xBF, 0xBF}, 0x1FFFFF, 4},
        {{0xF8, 0x80, 0x80, 0x80, 0x80}, 0, 0},
        {{0xFF}, 0, 0},
        {{0x80}, 0, 0},
        {{0xF0, 0x9F, 0x98, 0x41}, 0, 0},
        {{}, 0, 0},
    };
    for (const Case &c : cases) {
        // Starting at 99 exposes a decoder that leaves the count unset when it fails.
        unsigned long used = 99;
        unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(c.in.data(), c.in.size(), &used);
        EXPECT_EQ(cp, c.cp);
        EXPECT_EQ(used, c.used);
    }
}

TEST(Utf8Decoder, NeverReadsPastAvail) {
    // The bytes after the given count would complete the sequence.
    const unsigned char bytes[] = {0xE2, 0x82, 0xAC};
    unsigned long used = 99;
    EXPECT_EQ(ConvertSingle_UTF8_ToUnicodeCodepoint(bytes, 2, &used), 0u);
    EXPECT_EQ(used, 0u);
}

// The loop also covers the surrogates 0xD800 to 0xDFFF, which both directions must pass through
// unchanged.
TEST(Utf8RoundTrip, EveryScalarValue) {
    for (unsigned long cp = 0; cp <= 0x10FFFF; cp++) {
        unsigned char buf[4];
        unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(cp, buf, 4, '.');
        unsigned long used;
        unsigned long back = ConvertSingle_UTF8_ToUnicodeCodepoint(buf, n, &used);
        // ASSERT ends the test at the first mismatch, which keeps a broken codec from reporting
        // over a million failures.
        ASSERT_EQ(used, n) << cp;
        ASSERT_EQ(back, cp);
    }
}

TEST(Ucs2Decoder, ByteOrders) {
    const unsigned char b[] = {0x3D, 0xD8};
    unsigned long used = 9;
    // The unit is a high surrogate and comes back as it is; no second unit is looked for.
    EXPECT_EQ(ConvertSingle_UCS2LE_ToUnicodeCodepoint(b, 2, &used), 0xD83Du);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(ConvertSingle_UCS2BE_ToUnicodeCodepoint(b, 2, &used), 0x3DD8u);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(ConvertSingle_UCS2LE_ToUnicodeCodepoint(b, 1, &used), 0u);
    EXPECT_EQ(used, 0u);
    // The previous call left 0 here, so without this reset the last check would pass even if the
    // count were never written.
    used = 9;
    EXPECT_EQ(ConvertSingle_UCS2BE_ToUnicodeCodepoint(b, 1, &used), 0u);
    EXPECT_EQ(used, 0u);
}

TEST(Utf16LeEncoder, Values) {
    unsigned char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x1F600, out, 4), 4u);
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
    // DE00, each stored low byte first.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x1F600, out, 3), 0u);
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x20AC, out, 2), 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xAC, 0x20}));
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0xDC00, out, 2), 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x00, 0xDC}));
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x41, out, 1), 0u);
    // This encoder takes no fallback, so a value beyond 0x10FFFF returns 0, just as a short buffer
    // does.
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x110000, out, 4), 0u);
    EXPECT_EQ(ConvertSingleUnicodeCodepointTo_UTF16LE(0x10FFFF, out, 4), 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xFF, 0xDB, 0xFF, 0xDF}));
}

TEST(NumberOfUTF8Chars, CountsInvalidBytesAsCharacters) {
    // The literal is split because 'b' is a hex digit and would otherwise be taken into the \xA9
    // escape.
    EXPECT_EQ(NumberOfUTF8Chars("a\xC3\xA9"
                                "b"),
              3u);
    EXPECT_EQ(NumberOfUTF8Chars("a\xFF"
                                "b"),
              3u);
    EXPECT_EQ(NumberOfUTF8Chars(""), 0u);
    // A truncated sequence counts once per byte, not once as a whole.
    EXPECT_EQ(NumberOfUTF8Chars("\xE2\x82"), 2u);
    EXPECT_EQ(NumberOfUTF8Chars("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
}
