// XMLUnescaper: references in character data, and the verbatim copies that
// registered buffers receive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "alloc_failure.h"
#include "dovoviio_base.h"
#include "xmldata.h"
#include "zelslab_control.h"

using namespace dovovi;

namespace {

constexpr unsigned long kEnd = ~0ul;

struct Source {
    std::string bytes;
    BufferInputStream in;
    XMLUnescaper u;
    Source(const std::string &b, bool utf8 = true) : bytes(b), in(&bytes[0], bytes.size(), utf8), u(&in) {}
};

// (code point, from reference) for every character of data.
std::vector<std::pair<unsigned long, bool>> Unescape(const std::string &text) {
    Source s(text);
    std::vector<std::pair<unsigned long, bool>> out;
    for (;;) {
        bool ref = false;
        unsigned long c = s.u.GetUnescapedCodepoint(&ref);
        if (c == kEnd)
            break;
        out.push_back({c, ref});
    }
    return out;
}

std::string Content(StringBuffer &b) { return std::string(b.GetString(), b.Len()); }

}  // namespace

TEST(XMLUnescaper, ResolvesReferences) {
    using V = std::vector<std::pair<unsigned long, bool>>;
    struct Case {
        std::string text;
        V expected;
    } cases[] = {
        {"a&lt;b", V{{'a', false}, {'<', true}, {'b', false}}},
        {"&lt b", V{{'<', true}, {'b', false}}},  // the space ending the name is consumed
        {"&gt;&amp;&quot;&apos;", V{{'>', true}, {'&', true}, {'"', true}, {'\'', true}}},
        {"&#65;&#x41;", V{{0x41, true}, {0x41, true}}},
        {"&#X41;", V{{';', true}}},  // only a lower-case x is hexadecimal
        {"&nbsp;&;", V{{';', true}, {';', true}}},
        {"&#0;", V{{0, true}}},
        {"&#x20AC;x", V{{0x20AC, true}, {'x', false}}},
        {"&#x10FFFF;&#1114111;&#x10fffF;", V{{0x10FFFF, true}, {0x10FFFF, true}, {0x10FFFF, true}}},
        // Bad character references are unresolved like any other bad
        // reference: beyond U+10FFFF, signs, a second x, text after the
        // digits, no digits; never the value that means end of data.
        {"&#x110000;&#1114112;", V{{';', true}, {';', true}}},
        {"&#xFFFFFFFFFFFFFFFF;x", V{{';', true}, {'x', false}}},
        {"&#18446744073709551615;x", V{{';', true}, {'x', false}}},
        {"&#x100000000000000000041;", V{{';', true}}},
        {"&#-1;&#+65;&#x-41;&#x+41;", V{{';', true}, {';', true}, {';', true}, {';', true}}},
        {"&#x0x41;&#xx41;", V{{';', true}, {';', true}}},
        {"&#65abc;&#x41g;", V{{';', true}, {';', true}}},
        {"&#;&#x;", V{{';', true}, {';', true}}},
        {"&amp", V{{'&', true}}},  // cut off by the end of data
        {"&", V{{';', true}}},
        {"&lt\t&lt\n&lt\r.", V{{'<', true}, {'<', true}, {'<', true}, {'.', false}}},
        {"&LT;", V{{';', true}}},
        {std::string("&l\0t;", 5), V{{'<', true}}},  // a zero byte is dropped from the name
    };
    for (const Case &c : cases)
        EXPECT_EQ(Unescape(c.text), c.expected) << c.text;
}

TEST(XMLUnescaper, LongReferenceNamesResolveAsAWhole) {
    // Longer than any built-in name: still read whole (leading zeros count
    // for nothing).
    std::string zeros(200, '0');
    EXPECT_EQ(Unescape("&#x" + zeros + "41;"), (std::vector<std::pair<unsigned long, bool>>{{0x41, true}}));
    EXPECT_EQ(Unescape("&" + std::string(300, 'g') + ";z"),
              (std::vector<std::pair<unsigned long, bool>>{{';', true}, {'z', false}}));
}

TEST(XMLUnescaper, NoSourceReadsAsEndOfData) {
    XMLUnescaper u(nullptr);
    bool ref = true;
    EXPECT_EQ(u.GetUnescapedCodepoint(&ref), kEnd);
    EXPECT_TRUE(ref);  // not written
    EXPECT_EQ(u.GetCharUnicode(), kEnd);
    EXPECT_EQ(u.GetCharISO8859_1(), 0xFFFFFFFFu);
    EXPECT_EQ(u.UngetChar(), -1);
}

TEST(XMLUnescaper, BufferReceivesCharactersAsWritten) {
    Source s("x&amp;y");
    StringBuffer b;
    s.u.AddExtractBuffer(&b);
    bool ref;
    EXPECT_EQ(s.u.GetUnescapedCodepoint(&ref), (unsigned long)'x');
    EXPECT_EQ(s.u.GetUnescapedCodepoint(&ref), (unsigned long)'&');
    EXPECT_EQ(s.u.GetUnescapedCodepoint(&ref), (unsigned long)'y');
    EXPECT_EQ(s.u.GetUnescapedCodepoint(&ref), kEnd);
    EXPECT_EQ(Content(b), "x&amp;y");
    s.u.RemoveExtractBuffer(&b);
}

TEST(XMLUnescaper, PushBackRemovesTheWholeUTF8Sequence) {
    Source s("\xE9z", false);  // byte mode: 0xE9 is one character
    StringBuffer b;
    ASSERT_EQ(b.AddString("<"), 0);
    s.u.AddExtractBuffer(&b);
    EXPECT_EQ(s.u.GetCharUnicode(), 0xE9ul);
    EXPECT_EQ(Content(b), "<\xC3\xA9");
    EXPECT_EQ(s.u.UngetChar(), 0);
    EXPECT_EQ(Content(b), "<");
    // The source refuses a second push-back: the buffer keeps its content.
    EXPECT_EQ(s.u.UngetChar(), -1);
    EXPECT_EQ(Content(b), "<");
    EXPECT_EQ(s.u.GetCharISO8859_1(), 0xE9u);
    EXPECT_EQ(Content(b), "<\xC3\xA9");
    s.u.RemoveExtractBuffer(&b);
}

TEST(XMLUnescaper, ZeroCharacterIsNotCopiedAndItsPushBackRemovesNothing) {
    Source s(std::string("a\0", 2));
    StringBuffer b;
    s.u.AddExtractBuffer(&b);
    EXPECT_EQ(s.u.GetCharUnicode(), (unsigned long)'a');
    EXPECT_EQ(s.u.GetCharUnicode(), 0ul);
    EXPECT_EQ(s.u.UngetChar(), 0);
    EXPECT_EQ(Content(b), "a");
    s.u.RemoveExtractBuffer(&b);
}

TEST(XMLUnescaper, BufferRegisteredTwiceAndRemovedOnce) {
    Source s("ab");
    StringBuffer b, other;
    s.u.AddExtractBuffer(&b);
    s.u.AddExtractBuffer(&other);
    s.u.AddExtractBuffer(&b);
    s.u.GetCharUnicode();
    EXPECT_EQ(Content(b), "aa");
    s.u.RemoveExtractBuffer(&b);  // the newer registration
    ASSERT_NE(s.u.extracts, nullptr);
    EXPECT_EQ(s.u.extracts->buffer, &other);
    s.u.GetCharUnicode();
    EXPECT_EQ(Content(b), "aab");
    EXPECT_EQ(Content(other), "ab");
    StringBuffer unknown;
    s.u.RemoveExtractBuffer(&unknown);  // changes nothing
    s.u.RemoveExtractBuffer(&b);
    s.u.RemoveExtractBuffer(&other);
    EXPECT_EQ(s.u.extracts, nullptr);
}

TEST(XMLUnescaper, BufferGrowsPastTheByteWiseLimit) {
    // 100000 characters of two bytes each: far beyond the 64 KiB up to which
    // a StringBuffer grows byte by byte.
    std::string text;
    for (int i = 0; i < 100000; i++)
        text += "\xC3\xA9";
    Source s(text);
    StringBuffer b;
    s.u.AddExtractBuffer(&b);
    while (s.u.GetCharUnicode() != kEnd) {
    }
    EXPECT_FALSE(s.u.ExtractBufferFailed(&b));
    EXPECT_EQ(b.Len(), text.size());
    EXPECT_EQ(Content(b), text);
    s.u.RemoveExtractBuffer(&b);
}

TEST(XMLUnescaper, FailedAppendIsReported) {
    // Each run fails one allocation: either everything was copied, or the
    // registration says that its buffer misses characters; nothing leaks.
    std::string text(1000, 'q');
    tolvnet_test::AllocFailureOptions options;
    options.expect_reported_failure = true;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Source s(text + "&amp;");
            StringBuffer b;
            s.u.AddExtractBuffer(&b);
            if (!s.u.extracts)
                return false;  // the registration node itself
            bool ref;
            while (s.u.GetUnescapedCodepoint(&ref) != kEnd) {
            }
            bool failed = s.u.ExtractBufferFailed(&b);
            bool complete = Content(b) == text + "&amp;";
            s.u.RemoveExtractBuffer(&b);
            EXPECT_NE(failed, complete);
            return complete;
        },
        options);
}
