// The XML node writer: output shape, both escaping modes, misuse, long
// names, attribute values and texts.
#include <gtest/gtest.h>

#include <string>

#include "alloc_failure.h"
#include "soap_gen.h"
#include "soap_gen_internal.h"
#include "zelslab_control.h"
#include "string_sink.h"

using namespace dovovi;

namespace {

using tolvnet_test::StringSink;

// Returns what the writer makes of value as the text of one element. For "a<b" the sink holds
// "\n<v>a&lt;b</v>", 14 bytes; taking off 4 in front and 4 behind leaves the 6 of "a&lt;b". The
// value goes in through c_str(), so it must not contain a NUL.
std::string escaped_value(const std::string &value, bool utf8) {
    StringSink sink;
    xmlgen w(&sink, utf8);
    w.add_node("v");
    w.add_value(value.c_str(), true);
    w.leave_node();
    EXPECT_EQ(w.error, 0);
    const std::string prefix = "\n<v>", suffix = "</v>";
    // The length test keeps the unsigned subtraction below from wrapping. The marker makes the
    // caller's comparison fail and shows the whole output.
    if (sink.text.compare(0, prefix.size(), prefix) != 0 || sink.text.size() < prefix.size() + suffix.size())
        return "(malformed) " + sink.text;
    return sink.text.substr(prefix.size(), sink.text.size() - prefix.size() - suffix.size());
}

}  // namespace

// A start tag stays open until the next call settles how it ends: a child or text closes it with
// ">", while leaving it at once gives "<e/>". The line break goes before a start tag, not before
// an end tag.
TEST(XmlNodeWriter, OutputShape) {
    StringSink sink;
    xmlgen w(&sink, false);
    w.add_node("a");
    w.add_node("b");
    w.add_attribute("k", "v");
    w.add_value("t", true);
    w.leave_node();
    w.add_node("e");
    w.leave_node();
    w.leave_node();
    EXPECT_EQ(sink.text, "\n<a>\n<b k=\"v\">t</b>\n<e/></a>");
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.nodes, nullptr);
    EXPECT_FALSE(w.tag_open);
}

TEST(XmlNodeWriter, NamesAreFormattedAndNeverEscaped) {
    StringSink sink;
    xmlgen w(&sink, false);
    w.add_node("x%d", 5);
    // The same string serves as name and as attribute value, so the output shows that only the
    // value is escaped.
    w.add_node("%s", "a&b");
    w.add_attribute("n", "a&b");
    w.leave_node();
    w.leave_node();
    EXPECT_EQ(sink.text, "\n<x5>\n<a&b n=\"a&amp;b\"/></x5>");
}

TEST(XmlNodeWriter, EmptyTextGivesSeparateEndTag) {
    StringSink sink;
    xmlgen w(&sink, true);
    w.add_node("Item");
    w.leave_node();
    w.add_node("Empty");
    // An empty text still counts as content and closes the start tag, hence "<Empty></Empty>" and
    // not "<Empty/>".
    w.add_value("", true);
    w.leave_node();
    w.add_node("Raw");
    // With false the text goes out unchanged, so markup and ready-made entities in it are the
    // caller's responsibility.
    w.add_value("<b>&amp;</b>", false);
    w.leave_node();
    EXPECT_EQ(sink.text, "\n<Item/>\n<Empty></Empty>\n<Raw><b>&amp;</b></Raw>");
}

TEST(XmlNodeWriter, EscapingIso8859_1) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b>c&d\"e'f", "a&lt;b&gt;c&amp;d&quot;e&apos;f"},
        {"caf\xE9", "caf&#xe9;"},
        {"caf\xC3\xA9", "caf&#xc3;&#xa9;"},
        {"\t\n\r", "&#x9;&#xa;&#xd;"},
        {"\x7F\x80\x9F\xFF", "&#x7f;&#x80;&#x9f;&#xff;"},
        {" ~", " ~"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escaped_value(c.in, false), c.out) << c.in;
}

TEST(XmlNodeWriter, EscapingUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b>c&d\"e'f", "a&lt;b&gt;c&amp;d&quot;e&apos;f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC<\xF0\x9F\x98\x80", "\xE2\x82\xAC&lt;\xF0\x9F\x98\x80"},
        {"\t\n", "\t\n"},
        {"a\r\nb", "a&#13;\nb"},  // a raw CR would be read as a line feed
        {"\x7F\xC2\x80", "\x7F\xC2\x80"},
        // The edges of what XML 1.0 allows.
        {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escaped_value(c.in, true), c.out) << c.in;
}

// Attribute values keep tab, line feed and carriage return only as
// references: a reader normalises raw ones to spaces.
TEST(XmlNodeWriter, WhiteSpaceInAttributeValuesIsWrittenAsReferences) {
    for (bool utf8 : {false, true}) {
        StringSink sink;
        xmlgen w(&sink, utf8);
        w.add_node("a");
        w.add_attribute("k", "x\ty\nz\r.");
        w.add_value("x\ty\r\n", true);
        w.leave_node();
        EXPECT_EQ(w.error, XMLGEN_OK);
        EXPECT_EQ(sink.text, utf8 ? "\n<a k=\"x&#9;y&#10;z&#13;.\">x\ty&#13;\n</a>"
                                  : "\n<a k=\"x&#x9;y&#xa;z&#xd;.\">x&#x9;y&#xd;&#xa;</a>");
    }
}

// Every kind of character XML 1.0 does not allow, raw or (in ISO-8859-1
// mode) as the reference the writer would make of it, fails with the named
// code in text, attribute values, attribute names and ready XML; nothing of
// the refused text is written, and the document around it stays well-formed.
TEST(XmlNodeWriter, ForbiddenCharactersFailWithTheirCode) {
    struct Case {
        const char *what;
        std::string bytes;
        bool utf8_only;  // a byte sequence that ISO-8859-1 mode reads as characters it allows
    } cases[] = {
        {"U+0001", "\x01", false},
        {"U+0008", "\x08", false},
        {"U+000B", "\x0B", false},
        {"U+000C", "\x0C", false},
        {"U+000E", "\x0E", false},
        {"U+001F", "\x1F", false},
        {"U+FFFE", "\xEF\xBF\xBE", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"high surrogate", "\xED\xA0\x80", true},
        {"low surrogate", "\xED\xBF\xBF", true},
        {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", true},
        {"overlong NUL", "\xC0\x80", true},
        {"overlong U+0001", "\xC0\x81", true},
        {"overlong '<'", "\xC0\xBC", true},
        {"overlong three-byte", "\xE0\x80\xAF", true},
        {"overlong four-byte", "\xF0\x80\x80\xAF", true},
        {"lone FF", "\xFF", true},
        {"lone continuation", "\x80", true},
        {"truncated at the end", "\xC3", true},
        {"truncated inside", "\xE2\x82z", true},
    };
    enum Where { kText, kReady, kAttributeValue, kAttributeName };
    for (const Case &c : cases) {
        for (bool utf8 : {false, true}) {
            if (c.utf8_only && !utf8)
                continue;
            for (Where where : {kText, kReady, kAttributeValue, kAttributeName}) {
                std::string bad = "ok" + c.bytes + "ok";
                StringSink sink;
                xmlgen w(&sink, utf8);
                w.add_node("a");
                if (where == kAttributeValue)
                    w.add_attribute("k", bad.c_str());
                else if (where == kAttributeName)
                    w.add_attribute(bad.c_str(), "v");
                else
                    w.add_value(bad.c_str(), where == kText);
                w.leave_node();
                std::string what =
                    std::string(c.what) + (utf8 ? ", UTF-8" : ", ISO-8859-1") + ", place " + std::to_string(where);
                EXPECT_EQ(w.error, XMLGEN_FORBIDDEN_CHARACTER) << what;
                EXPECT_EQ(sink.text.find("ok"), std::string::npos) << what << ": " << sink.text;
                EXPECT_TRUE(sink.text == "\n<a/>" || sink.text == "\n<a></a>") << what << ": " << sink.text;
            }
        }
    }
    // The first failure stays: a later misuse does not hide it.
    StringSink sink;
    xmlgen w(&sink, true);
    w.add_node("a");
    w.add_value("\x02", true);
    w.leave_node();
    w.leave_node();
    EXPECT_EQ(w.error, XMLGEN_FORBIDDEN_CHARACTER);
    EXPECT_STREQ(xmlgen_strerror(w.error), "a text or attribute holds a character XML 1.0 does not allow");
}

TEST(XmlNodeWriter, InternalEscapersUseTemporaryBuffers) {
    EXPECT_STREQ(xml_escape_iso8859_1("a<\xE9"), "a&lt;&#xe9;");
    EXPECT_STREQ(xml_escape_utf8("a<\xC3\xA9\r"), "a&lt;\xC3\xA9&#13;");
    EXPECT_EQ(xml_escape_utf8("a\xFF"), nullptr);  // not XML: no escaped form
    EXPECT_EQ(xml_escape_iso8859_1("a\x01"), nullptr);
    EXPECT_STREQ(xml_escape_utf8(""), "");
    tolvnet_test::SettleTemporaryBuffers();
    slab_fail_nth(1);
    EXPECT_EQ(xml_escape_utf8("<"), nullptr);
    slab_fail_nth(0);
}

TEST(XmlNodeWriter, MisuseSetsErrorAndWritesNothing) {
    {
        StringSink sink;
        xmlgen w(&sink, false);
        w.leave_node();
        EXPECT_EQ(w.error, 1);
        EXPECT_EQ(sink.text, "");
    }
    {
        StringSink sink;
        xmlgen w(&sink, false);
        w.add_value("x", true);
        EXPECT_EQ(w.error, 1);
        // The error is already set by the line before, so here only the empty sink shows that the
        // attribute was refused.
        w.add_attribute("k", "v");
        EXPECT_EQ(sink.text, "");
    }
    {
        StringSink sink;
        xmlgen w(&sink, false);
        w.add_node("a");
        w.add_value("t", true);
        // The text has already closed the start tag, so there is no place left for an attribute.
        // The element itself stays open and can still be left normally.
        w.add_attribute("k", "v");
        EXPECT_EQ(w.error, 1);
        w.leave_node();
        EXPECT_EQ(sink.text, "\n<a>t</a>");
        EXPECT_EQ(w.error, 1);  // stays set
    }
}

TEST(XmlNodeWriter, LeaveAllNodesClosesInnermostFirst) {
    StringSink sink;
    xmlgen w(&sink, false);
    w.add_node("a");
    w.add_node("b");
    w.add_value("x", true);
    w.add_node("c");
    // Three elements are open here. "c" has no content and ends as "<c/>"; "b" and "a" have some
    // and get end tags, in that order.
    w.leave_all_nodes();
    EXPECT_EQ(sink.text, "\n<a>\n<b>x\n<c/></b></a>");
    EXPECT_EQ(w.nodes, nullptr);
    // Ready for another document on the same stream.
    w.add_node("d");
    w.leave_all_nodes();
    EXPECT_EQ(sink.text, "\n<a>\n<b>x\n<c/></b></a>\n<d/>");
    EXPECT_EQ(w.error, 0);
}

TEST(XmlNodeWriter, LongAttributeValueIsWrittenWhole) {
    // Longer than the 1023-byte cut of IStreamer::format: the value, its
    // closing quote and the rest of the tag must all be there.
    std::string value(5000, 'v');
    value[0] = '<';
    // One character to escape at each end, so a cut anywhere would show; 5000 - 2 = 4998 plain
    // letters remain between them.
    value[4999] = '"';
    std::string name(2000, 'n');
    StringSink sink;
    xmlgen w(&sink, false);
    w.add_node("%s", name.c_str());
    w.add_attribute("attr", value.c_str());
    w.add_attribute(name.c_str(), "2");
    w.leave_node();
    std::string expected_value = "&lt;" + std::string(4998, 'v') + "&quot;";
    EXPECT_EQ(sink.text, "\n<" + name + " attr=\"" + expected_value + "\" " + name + "=\"2\"/>");

    // The element above had no content, so its long name was written once only. The text here
    // forces an end tag, which must repeat all 2000 bytes.
    StringSink sink2;
    xmlgen w2(&sink2, true);
    w2.add_node("%s", name.c_str());
    w2.add_value("x", true);
    w2.leave_node();
    EXPECT_EQ(sink2.text, "\n<" + name + ">x</" + name + ">");
}

TEST(XmlNodeWriter, LongTextIsEscapedCompletely) {
    // 200 KiB, far past the byte-wise limit of the string builder, with
    // characters to escape spread over the whole length.
    std::string text;
    std::string expected_iso, expected_utf8;
    for (size_t i = 0; text.size() < 200 * 1024; i++) {
        // Every 50 steps give one "<", one two-byte character and 48 letters. Both expected
        // strings grow along with the input, as the two modes differ only in the two-byte
        // character.
        switch (i % 50) {
        case 7:
            text += '<';
            expected_iso += "&lt;";
            expected_utf8 += "&lt;";
            break;
        case 23:
            text += "\xC3\xA9";
            expected_iso += "&#xc3;&#xa9;";
            expected_utf8 += "\xC3\xA9";
            break;
        default: {
            char c = (char)('a' + i % 26);
            text += c;
            expected_iso += c;
            expected_utf8 += c;
        }
        }
    }
    // A last character to escape, close to the end, shows that the tail is treated like the rest.
    text += "&end";
    expected_iso += "&amp;end";
    expected_utf8 += "&amp;end";
    EXPECT_EQ(escaped_value(text, false), expected_iso);
    EXPECT_EQ(escaped_value(text, true), expected_utf8);
}

TEST(XmlNodeWriter, PlainTextIsWrittenWithoutCopying) {
    // A value with nothing to escape needs no temporary buffer: it is
    // written even when none could be had.
    StringSink sink;
    xmlgen w(&sink, true);
    // Opened before the failure is armed, because the record of an open element needs an
    // allocation too.
    w.add_node("a");
    tolvnet_test::SettleTemporaryBuffers();
    slab_fail_nth(1);
    w.add_value("plain text", true);
    EXPECT_FALSE(slab_injected_failure_happened());
    EXPECT_EQ(w.error, 0);
    w.add_value("<", true);  // needs one: dropped, and said so
    EXPECT_TRUE(slab_injected_failure_happened());
    EXPECT_EQ(w.error, 1);
    slab_fail_nth(0);
    w.leave_node();
    EXPECT_EQ(sink.text, "\n<a>plain text</a>");
}

TEST(XmlNodeWriter, AllocationFailures) {
    // Failed name formatting writes nothing; a failed record leaves the tag
    // written; a failed escaping drops its text.  Each sets error, so that a
    // document without error is always whole; nothing leaks or crashes.
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        StringSink sink;
        xmlgen w(&sink, false);
        w.add_node("root%d", 1);
        // This value and the text below both contain characters to escape, so both take the path
        // that needs a temporary buffer.
        w.add_attribute("k", "<v>");
        w.add_node("child");
        w.add_value("a&b", true);
        w.leave_node();
        w.leave_all_nodes();
        if (w.error == 0) {
            EXPECT_EQ(sink.text, "\n<root1 k=\"&lt;v&gt;\">\n<child>a&amp;b</child></root1>");
        }
        // Tells the driver whether this run claims success; the check above has then already
        // compared the whole document.
        return w.error == 0;
    });
}

TEST(XmlNodeWriter, DestructorReleasesOpenElements) {
    size_t live = tolvnet_test::LiveBlocks();
    {
        // Declared before the writer and so destroyed after it, as the writer holds its address.
        StringSink sink;
        xmlgen w(&sink, false);
        w.add_node("a");
        w.add_node("b");
        EXPECT_GT(tolvnet_test::LiveBlocks(), live);
    }
    // No element was left by hand, so the blocks counted above can only have been released by the
    // destructor. The count is compared with the one at the start, since other blocks may be live.
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}
