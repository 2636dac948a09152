// XMLStreamParserInput: token sequences, result codes, text limits, storage
// modes, push-back, and allocation failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "xml_tokens.h"
#include "xmldata.h"
#include "zelslab.h"
#include "zelslab_control.h"

using namespace dovovi;
using tolvnet_test::Tokenize;
using tolvnet_test::TokenizeOptions;
using tolvnet_test::Tokens;

namespace {

using V = std::vector<std::string>;

// One document and everything reading it must give. Reading goes on until a call returns something
// other than 0, so each case fixes both the tokens handed out before that point and the result
// that ended them; a failing document still has to deliver its correct beginning.
struct Case {
    const char *what;
    std::string doc;
    // Written as S(name|raw attribute text) for a start tag, T(text) for text and E(name) for an
    // end tag, in the order they are read.
    V tokens;
    // The result that ended the reading. -1 is the ordinary end, which an empty document reaches
    // too; the other negative values tell where a malformed document broke off.
    int code;
    // Because this member comes last and has a default, a case that needs its white space kept
    // just adds a trailing false.
    bool skip_white_space = true;
};

// Every case is read twice: straight from a BufferInputStream (in runs) and
// through a forwarding stream (one character at a time); both must agree.
void Check(const Case &c, TokenizeOptions o = TokenizeOptions()) {
    // The case decides about white space, replacing whatever the caller put in the options; the
    // other options pass through unchanged.
    o.skip_white_space = c.skip_white_space;
    for (bool forwarding : {false, true}) {
        o.forwarding = forwarding;
        Tokens t = Tokenize(c.doc, o);
        // Expectations rather than assertions, so a wrong token list does not hide the code, and
        // the remaining cases still run.
        EXPECT_EQ(t.tokens, c.tokens) << c.what << (forwarding ? " (forwarding)" : "");
        EXPECT_EQ(t.code, c.code) << c.what << (forwarding ? " (forwarding)" : "");
    }
}

}  // namespace

TEST(XMLTokenizer, TokenSequences) {
    // Inside an element a text token precedes every following tag, even when there is no text:
    // "<a><b>x</b></a>" gives T() between the two start tags and again before E(a). Two neighbours
    // have no T between them: an empty element's S and E, and elements at the top level. The case
    // with a zero byte passes its length, 10, since a plain C string would end at that byte. Each
    // bad character reference leaves only its semicolon, so four of them between x and y give
    // "x;;;;y".
    const Case cases[] = {
        {"empty stream", "", V{}, -1},
        {"white space only", " \r\n\t ", V{}, -1},
        {"nested without white space", "<a><b>x</b></a>", V{"S(a|)", "T()", "S(b|)", "T(x)", "E(b)", "T()", "E(a)"},
         -1},
        {"prolog", "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE r>\n <r/>\n", V{"S(r|)", "E(r)"}, -1},
        {"empty element keeps raw attribute text", "<a x='1' y=\"2\" />", V{"S(a|x='1' y=\"2\" )", "E(a)"}, -1},
        {"attributes raw", "<a  b = \"&lt;x\"\tc='>/'>t</a>", V{"S(a| b = \"&lt;x\"\tc='>/')", "T(t)", "E(a)"}, -1},
        {"references in text", "<a>1 &lt; 2 &amp;&#x41;&#66;</a>", V{"S(a|)", "T(1 < 2 &AB)", "E(a)"}, -1},
        {"escaped lt is text", "<a>&lt;b&gt;</a>", V{"S(a|)", "T(<b>)", "E(a)"}, -1},
        {"trimmed", "<a>\n  x y \n</a>", V{"S(a|)", "T(x y)", "E(a)"}, -1},
        {"spaces only", "<a> \r\n\t</a>", V{"S(a|)", "T()", "E(a)"}, -1},
        {"spaces kept", "<a> x </a>", V{"S(a|)", "T( x )", "E(a)"}, -1, false},
        {"indentation kept", "<a>\n <b/>\n</a>", V{"S(a|)", "T(\n )", "S(b|)", "E(b)", "T(\n)", "E(a)"}, -1, false},
        {"white space from references trimmed at both ends", "<a>&#32;x&#9;y&#32;</a>", V{"S(a|)", "T(x\ty)", "E(a)"},
         -1},
        {"white space from references kept without trimming", "<a>&#32;x&#32;</a>", V{"S(a|)", "T( x )", "E(a)"}, -1,
         false},
        {"prefixes kept", "<s:Envelope xmlns:s='u'><s:Body/></s:Envelope>",
         V{"S(s:Envelope|xmlns:s='u')", "T()", "S(s:Body|)", "E(s:Body)", "T()", "E(s:Envelope)"}, -1},
        {"comment skipped, CDATA is text", "<a><!-- <x> --><![CDATA[text]]></a>", V{"S(a|)", "T(text)", "E(a)"}, -1},
        {"processing instruction inside", "<a><?pi x?><b/></a>", V{"S(a|)", "T()", "S(b|)", "E(b)", "T()", "E(a)"}, -1},
        {"several top-level elements", "<a/><b/>", V{"S(a|)", "E(a)", "S(b|)", "E(b)"}, -1},
        {"slash in unquoted attribute ends the tag", "<a b=x/>", V{"S(a|b=x)", "E(a)"}, -1},
        {"name ends at slash", "<a/>", V{"S(a|)", "E(a)"}, -1},
        {"zero byte dropped from text", std::string("<a>x\0y</a>", 10), V{"S(a|)", "T(xy)", "E(a)"}, -1},
        {"trailing white space after root", "<a/>  \n", V{"S(a|)", "E(a)"}, -1},
        // As one character at a time: the bad byte reads as '?', which
        // after '<' opens an instruction.
        {"a bad UTF-8 byte after '<' in a text", "<a>x<\xF4 y?>z</a>", V{"S(a|)", "T(xz)", "E(a)"}, -1},
        {"bad character references are text, not the end", "<a>x&#xFFFFFFFFFFFFFFFF;&#-1;&#x0x41;&#+65;y</a>",
         V{"S(a|)", "T(x;;;;y)", "E(a)"}, -1},
    };
    for (const Case &c : cases)
        Check(c);
}

TEST(XMLTokenizer, ErrorCodes) {
    // Tokens come out before what follows them is examined. "<a></b>" still delivers S and the
    // empty T, and only the next read finds the mismatch, -8; "<a/ >" delivers S before the
    // missing '>' gives -22. Text is different: "<a>xyz" returns -12 without a T, because text is
    // handed out only once the markup that ends it has been seen. The code also depends on how far
    // the tag got: "<a" ends in the name, -10, and "<a b" in the attributes, -14.
    const Case cases[] = {
        {"text outside elements", "x", V{}, -2},
        {"text after the root", "<a/>x", V{"S(a|)", "E(a)"}, -2},
        {"end after <", "<", V{}, -3},
        {"end after < inside", "<a><", V{"S(a|)", "T()"}, -3},
        {"end tag at top level", "</a>", V{}, -5},
        {"end inside end tag", "<a></a", V{"S(a|)", "T()"}, -6},
        {"space inside end tag", "<a></a >", V{"S(a|)", "T()"}, -7},
        {"mismatched end tag", "<a></b>", V{"S(a|)", "T()"}, -8},
        {"prefix must repeat", "<p:a></a>", V{"S(p:a|)", "T()"}, -8},
        {"end inside name", "<abc", V{}, -10},
        {"end inside comment", "<!-- x", V{}, -10},
        {"end inside a CDATA section", "<a><![CDATA[x]]", V{"S(a|)"}, -10},
        {"end inside a processing instruction", "<a><?p x?", V{"S(a|)"}, -10},
        {"end inside a DOCTYPE's internal subset", "<!DOCTYPE r [ <!ENTITY e 'x'> ", V{}, -10},
        {"CDATA section outside the elements", "<![CDATA[x]]><a/>", V{}, -2},
        {"CDATA section after the root", "<a/><![CDATA[x]]>", V{"S(a|)", "E(a)"}, -2},
        {"byte-order mark after white space", " \xEF\xBB\xBF<a/>", V{}, -2},
        {"end inside text", "<a>xyz", V{"S(a|)"}, -12},
        {"empty name", "< a>", V{}, -13},
        {"empty name before >", "<>", V{}, -13},
        {"end inside attributes", "<a b='>", V{}, -14},
        {"end before >", "<a", V{}, -10},
        {"slash not followed by >", "<a/ >", V{"S(a|)"}, -22},
        {"slash inside unquoted attribute", "<a b=x/y>", V{"S(a|b=x)"}, -22},
        {"end before tag end", "<a b", V{}, -14},
        // An element is still open: the document is cut short, not ended.
        {"end after a comment inside an element", "<a><!-- c -->", V{"S(a|)"}, -12},
        {"end after a PI inside nested elements", "<a><b><?x?>  ", V{"S(a|)", "T()", "S(b|)"}, -12},
    };
    for (const Case &c : cases)
        Check(c);
}

TEST(XMLTokenizer, MarkupEndsWhereXMLEndsIt) {
    // A comment ends at "-->", an instruction at "?>", a CDATA section at
    // "]]>"; a DOCTYPE at the '>' after its internal subset.  Inside an
    // element, comments and instructions are skipped and CDATA content is
    // text as written, all one text with the runs around them.
    const Case cases[] = {
        {"'>' in a comment before the root", "<!-- generated by acs > v2 --><a/>", V{"S(a|)", "E(a)"}, -1},
        {"'- >' in a comment", "<!-- x - > y --><a/>", V{"S(a|)", "E(a)"}, -1},
        {"'<' and '--' in a comment", "<!-- <b> a -- b ---><a/>", V{"S(a|)", "E(a)"}, -1},
        {"empty comment", "<!----><a/>", V{"S(a|)", "E(a)"}, -1},
        {"'>' in an instruction", "<?acs a > b?><a/>", V{"S(a|)", "E(a)"}, -1},
        {"'?' in an instruction", "<?acs a ? b ?\?><a/>", V{"S(a|)", "E(a)"}, -1},
        {"DOCTYPE with an internal subset", "<!DOCTYPE r [<!ENTITY e \"a>b]\"><!-- ] ' > --><?p ] > ?>]>\n<r/>",
         V{"S(r|)", "E(r)"}, -1},
        {"DOCTYPE with a quoted '>'", "<!DOCTYPE r SYSTEM 'x>y'><r/>", V{"S(r|)", "E(r)"}, -1},
        {"comments and instructions between elements", "<a><!-- > --><b/><?p > ?></a>",
         V{"S(a|)", "T()", "S(b|)", "E(b)", "T()", "E(a)"}, -1},
        {"a comment before a value", "<V><!-- c -->abc</V>", V{"S(V|)", "T(abc)", "E(V)"}, -1},
        {"a comment between text runs", "<V>ab<!-- c > d -->cd</V>", V{"S(V|)", "T(abcd)", "E(V)"}, -1},
        {"an instruction between text runs", "<V>ab<?pi x > y?>cd</V>", V{"S(V|)", "T(abcd)", "E(V)"}, -1},
        {"CDATA", "<M><![CDATA[abc]]></M>", V{"S(M|)", "T(abc)", "E(M)"}, -1},
        {"'<' in CDATA", "<M><![CDATA[a<b]]></M>", V{"S(M|)", "T(a<b)", "E(M)"}, -1},
        {"'>' in CDATA", "<M><![CDATA[a>b]]></M>", V{"S(M|)", "T(a>b)", "E(M)"}, -1},
        {"']]' in CDATA", "<M><![CDATA[a]]b]]]]></M>", V{"S(M|)", "T(a]]b]])", "E(M)"}, -1},
        {"markup and references in CDATA are text", "<M><![CDATA[<x>&amp;<!-- -->]]></M>",
         V{"S(M|)", "T(<x>&amp;<!-- -->)", "E(M)"}, -1},
        {"CDATA joined with the text around it", "<M>x &lt; <![CDATA[y < z]]> w</M>",
         V{"S(M|)", "T(x < y < z w)", "E(M)"}, -1},
        {"CDATA trimmed as part of the text", "<M>\n <![CDATA[ y ]]>\n</M>", V{"S(M|)", "T(y)", "E(M)"}, -1},
        {"CDATA kept whole without trimming", "<M>\n <![CDATA[ y ]]>\n</M>", V{"S(M|)", "T(\n  y \n)", "E(M)"}, -1,
         false},
        {"empty CDATA", "<M><![CDATA[]]></M>", V{"S(M|)", "T()", "E(M)"}, -1},
        {"CDATA between elements", "<a><b/><![CDATA[x]]><c/></a>",
         V{"S(a|)", "T()", "S(b|)", "E(b)", "T(x)", "S(c|)", "E(c)", "T()", "E(a)"}, -1},
        {"text after a comment, with spaces kept", "<a> x <!--c--> y </a>", V{"S(a|)", "T( x  y )", "E(a)"}, -1, false},
    };
    for (const Case &c : cases)
        Check(c);
}

TEST(XMLTokenizer, LineEndsBecomeLineFeeds) {
    // CR LF gives one line feed and a lone CR gives one too, so CR CR LF gives two. The pair
    // counts only when its characters are adjacent: with a comment between them, both become line
    // feeds. A CR written as a reference is not a line end and stays, but it is still white space,
    // so the one at the end of "y&#xD;" is trimmed. In a quoted attribute value CR LF becomes a
    // single space, between attributes a line feed, and references there remain as written.
    const Case cases[] = {
        {"CR LF and CR in text", "<a>x\r\ny\rz\r\r\nw</a>", V{"S(a|)", "T(x\ny\nz\n\nw)", "E(a)"}, -1},
        {"CR LF kept as LF with trimming off", "<a>\r\n x\r\n</a>", V{"S(a|)", "T(\n x\n)", "E(a)"}, -1, false},
        {"a CR from a reference stays", "<a>x&#13;\ny&#xD;</a>", V{"S(a|)", "T(x\r\ny)", "E(a)"}, -1},
        {"a comment between CR and LF", "<a>x\r<!-- -->\ny</a>", V{"S(a|)", "T(x\n\ny)", "E(a)"}, -1},
        {"CR LF in CDATA", "<a><![CDATA[x\r\ny\r]]></a>", V{"S(a|)", "T(x\ny\n)", "E(a)"}, -1, false},
        {"line ends and tabs in attribute values are spaces", "<a b='1\r\n2\t3\n4\r5'\r\nc=\"&#13;\"/>",
         V{"S(a|b='1 2 3 4 5'\nc=\"&#13;\")", "E(a)"}, -1},
        {"CR LF between attributes", "<a\r\nb='1'\r\n>t</a>", V{"S(a|b='1'\n)", "T(t)", "E(a)"}, -1},
    };
    for (const Case &c : cases)
        Check(c);
}

TEST(XMLTokenizer, ByteOrderMarkAndDeclaredEncodings) {
    // Crosses how the stream decodes bytes with how the parser stores characters. The declared
    // encoding can overrule the first but not the second: an ISO-8859-1 document in a UTF-8 stream
    // has its byte E9 read as one character, which is then stored as C3 A9 or as E9 according to
    // the utf8 setting.
    struct EncodingCase {
        const char *what;
        std::string doc;
        // How the stream is opened: true decodes the bytes as UTF-8, false takes each byte as one
        // character.
        bool source_utf8;
        // How the parser stores names, attributes and text: true for UTF-8, false for ISO-8859-1.
        bool utf8;
        V tokens;
        int code;
        // Set where the expected result depends on the parser working on the stream's own bytes,
        // which it does for a BufferInputStream only.
        bool buffer_stream_only = false;
    } cases[] = {
        {"BOM read as UTF-8", "\xEF\xBB\xBF<a>x</a>", true, true, V{"S(a|)", "T(x)", "E(a)"}, -1},
        {"BOM read as bytes", "\xEF\xBB\xBF<a>x</a>", false, false, V{"S(a|)", "T(x)", "E(a)"}, -1},
        {"BOM before the declaration", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<a/>", true, true,
         V{"S(a|)", "E(a)"}, -1},
        {"ISO-8859-1 read from a UTF-8 stream",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a b='\xE9'>Caf\xE9 na\xEFve</a>", true, true,
         V{"S(a|b='\xC3\xA9')", "T(Caf\xC3\xA9 na\xC3\xAFve)", "E(a)"}, -1, true},
        {"ISO-8859-1 stored as ISO-8859-1", "<?xml version='1.0' encoding='iso-8859-1'?><a>Caf\xE9</a>", true, false,
         V{"S(a|)", "T(Caf\xE9)", "E(a)"}, -1, true},
        {"latin1 read from a byte stream", "<?xml version='1.0' encoding='latin1'?><a>\xE9</a>", false, true,
         V{"S(a|)", "T(\xC3\xA9)", "E(a)"}, -1},
        {"US-ASCII", "<?xml version='1.0' encoding='US-ASCII' standalone='yes'?><a>x</a>", true, true,
         V{"S(a|)", "T(x)", "E(a)"}, -1},
        {"UTF-8 declared", "<?xml version='1.0' encoding = \"utf-8\"?><a>\xC3\xA9</a>", true, true,
         V{"S(a|)", "T(\xC3\xA9)", "E(a)"}, -1},
        {"UTF-16 declared", "<?xml version='1.0' encoding='UTF-16'?><a/>", true, true, V{}, -31},
        {"Shift_JIS declared", "<?xml version='1.0' encoding='Shift_JIS'?><a/>", false, false, V{}, -31},
        {"UTF-16 little-endian byte order", std::string("\xFF\xFE<\0a\0/\0>\0", 10), true, true, V{}, -31, true},
        {"UTF-16 big-endian byte order", std::string("\xFE\xFF\0<\0a\0/\0>", 10), false, false, V{}, -31},
        {"UTF-16 big-endian without a mark", std::string("\0<\0a\0/\0>", 8), false, false, V{}, -31},
        // Only the first markup of the document can declare its encoding.
        {"a later xml instruction is only skipped", "<!-- c --><?xml version='1.0' encoding='UTF-16'?><a/>", true, true,
         V{"S(a|)", "E(a)"}, -1},
        {"an xml-something instruction", "<?xml-stylesheet href='encoding=\"UTF-16\"'?><a/>", true, true,
         V{"S(a|)", "E(a)"}, -1},
    };
    for (const EncodingCase &c : cases) {
        for (bool forwarding : {false, true}) {
            TokenizeOptions o;
            o.source_utf8 = c.source_utf8;
            o.utf8 = c.utf8;
            o.forwarding = forwarding;
            // Done before the skip below, so the combinations whose results are not compared are
            // still read through to their end.
            Tokens t = Tokenize(c.doc, o);
            // A stream of another kind decodes as it does (an ISO-8859-1
            // document from a forwarding UTF-8 stream is not re-read), and
            // its bytes are not looked at for a UTF-16 byte order.
            if (forwarding && c.buffer_stream_only)
                continue;
            EXPECT_EQ(t.tokens, c.tokens) << c.what << (forwarding ? " (forwarding)" : "");
            EXPECT_EQ(t.code, c.code) << c.what << (forwarding ? " (forwarding)" : "");
        }
    }
    // The code must have a message of its own, not the text that an arbitrary number such as -9999
    // gets.
    EXPECT_STRNE(xmldata_tokenizer_strerror(XMLTOK_UNSUPPORTED_ENCODING), xmldata_tokenizer_strerror(-9999));
}

TEST(XMLTokenizer, TextLimitIs65535Characters) {
    for (bool forwarding : {false, true}) {
        TokenizeOptions o;
        o.forwarding = forwarding;
        std::string ok(65535, 'x');
        Tokens t = Tokenize("<a>" + ok + "</a>", o);
        ASSERT_EQ(t.code, -1) << forwarding;
        // An assertion, because the next line indexes the list and must not run on a shorter one.
        ASSERT_EQ(t.tokens.size(), 3u);
        EXPECT_EQ(t.tokens[1], "T(" + ok + ")");
        // One character more, 65536, is refused with the same code as a document that ends inside
        // its text.
        EXPECT_EQ(Tokenize("<a>" + ok + "x</a>", o).code, -12) << forwarding;

        // Leading white space that is dropped still counts.
        EXPECT_EQ(Tokenize("<a> " + ok + "</a>", o).code, -12) << forwarding;
        // A reference counts once, however long it is written.
        std::string with_refs = std::string(65534, 'x') + "&amp;";
        // 65534 letters and one reference are 65539 bytes in the document but 65535 characters,
        // exactly the limit; the second reference below makes it 65536.
        t = Tokenize("<a>" + with_refs + "</a>", o);
        EXPECT_EQ(t.code, -1) << forwarding;
        EXPECT_EQ(Tokenize("<a>" + with_refs + "&amp;</a>", o).code, -12) << forwarding;
    }
}

TEST(XMLTokenizer, LongUTF8TextIsKeptWhole) {
    // 65535 characters of three bytes: the stored text is far beyond the
    // 64 KiB up to which a StringBuffer grows byte by byte.
    std::string euros;
    // Gives 196605 bytes. The limit counts characters, so this is the longest text allowed even
    // though it takes three times as many bytes.
    for (int i = 0; i < 65535; i++)
        euros += "\xE2\x82\xAC";
    TokenizeOptions o;
    // Needed for the size: in ISO-8859-1 storage each of these characters would shrink to a
    // one-byte '.', and the text would stay below 64 KiB.
    o.utf8 = true;
    Tokens t = Tokenize("<a>" + euros + "</a>", o);
    ASSERT_EQ(t.code, -1);
    ASSERT_EQ(t.tokens.size(), 3u);
    // The three extra bytes are the "T(" and ")" around the text.
    EXPECT_EQ(t.tokens[1].size(), euros.size() + 3);
    EXPECT_EQ(t.tokens[1], "T(" + euros + ")");
}

TEST(XMLTokenizer, LongNamesAndAttributesAreKeptWhole) {
    // Names and attributes are not held to the 65535 characters that limit a text. The name also
    // has to survive whole until its end tag arrives, since the two are compared.
    std::string name(70000, 'n');
    std::string attrs = "v='" + std::string(100000, 'a') + "'";
    Tokens t = Tokenize("<" + name + " " + attrs + ">x</" + name + ">");
    ASSERT_EQ(t.code, -1);
    // The parentheses around the braced list keep the macro from taking its commas as argument
    // separators.
    EXPECT_EQ(t.tokens, (V{"S(" + name + "|" + attrs + ")", "T(x)", "E(" + name + ")"}));
    // Names that differ only past 64 KiB are different names.
    EXPECT_EQ(Tokenize("<" + name + "a></" + name + "b>").code, -8);
}

// Runs of ordinary bytes (names, attribute text, text, comments, white
// space between markup) are read many bytes at a step; the byte that ends a
// run must be seen wherever it stands in such a step, and near the end of
// the data.  Every document is read in runs and one character at a time
// through a forwarding stream, in both storage modes: both must give the
// same tokens and the same result.
TEST(XMLTokenizer, EveryByteThatEndsARunIsSeenWhereverItStands) {
    // '@' stands for k bytes 'a', the byte (or bytes) under test, and
    // 40 - k bytes 'b'.
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"<r>@</r>",
         {"&amp;", "&#x20AC;", "\r\n", "\r", "\xC3\xA9", std::string(1, '\0'), "<!--c-->", "<?p x?>", "<![CDATA[x]]>",
          "<s/>", " \t\n ", "]]>", "&", "<", ">"}},
        {"<r>\n   @   \n</r>", {" ", "\t", "x"}},
        {"<n@>t</n@>", {"", "\xC3\xA9", "-", ":"}},
        {"<n@ a='1'/>", {"", "x"}},
        {"<r@/>", {"", "\t", "\n", "\r\n"}},
        {"<r a=\"@\"/>", {"\t", "\n", "\r\n", "\r", "'", "&amp;", "\xC3\xA9", ">", "/", std::string(1, '\0')}},
        {"<r a='@'>x</r>", {"\"", "\t", ">", "\xC3\xA9"}},
        {"<r @ >x</r>", {"=\"1\"", "\r\n", "/", ">"}},
        {"<n@></n@ >", {""}},
        {"<r>x</r@>", {"", "\xC3\xA9"}},
        {"@<r/>@", {" ", "\t", "\r\n", "x", "\xC3\xA9"}},
        {"<!--@-->\n<r/>", {"-", "--", ">", "->", "\xC3\xA9"}},
        {"<?p @?>\n<r/>", {"?", ">", "\xC3\xA9"}},
        {"<r><![CDATA[@]]></r>", {"]", "]]", "\r\n", "\xC3\xA9"}},
        {"<!DOCTYPE r [@]><r/>", {"<!-- ] -->", "'['", "\"]\"", "<?p ]?>"}},
    };
    // No expected tokens are listed: the reading by single characters serves as the reference for
    // the reading in runs. That allows malformed documents as well, such as a bare '<' in the
    // text, since the two only have to agree on the tokens and on the error.
    for (const auto &run : runs) {
        for (const std::string &stop : run.second) {
            // Moves the tested bytes through all 41 places, from the very start of the filler, k =
            // 0, to its very end, k = 40. The filler around them keeps its total length, so the
            // distance to the following markup changes as well.
            for (size_t k = 0; k <= 40; k++) {
                std::string fill = std::string(k, 'a') + stop + std::string(40 - k, 'b');
                std::string doc = run.first;
                // Replaces each '@' with the same filler, so a name that occurs in both the start
                // and the end tag still matches itself. The loop ends because no filler contains
                // an '@'; a new entry in the table must not bring one in.
                for (size_t at; (at = doc.find('@')) != std::string::npos;)
                    doc.replace(at, 1, fill);
                for (bool utf8 : {false, true}) {
                    TokenizeOptions o;
                    o.utf8 = utf8;
                    Tokens in_runs = Tokenize(doc, o);
                    o.forwarding = true;
                    Tokens by_char = Tokenize(doc, o);
                    // Asserts, so the test stops at the first difference, and the message names
                    // the template, the offset and the storage mode needed to repeat it.
                    ASSERT_EQ(in_runs.tokens, by_char.tokens) << run.first << " at " << k << " utf8 " << utf8;
                    ASSERT_EQ(in_runs.code, by_char.code) << run.first << " at " << k << " utf8 " << utf8;
                }
            }
        }
    }
    // The same for every prefix of a document: the data ends inside each
    // kind of run.
    std::string doc = "<?xml version='1.0'?>\n<!-- a comment of some length -->\n<soap:Envelope "
                      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n  <Name>Internet"
                      "GatewayDevice.DeviceInfo.SoftwareVersion &amp; more</Name>\n  <![CDATA[x]]>"
                      "\n</soap:Envelope>\n";
    // Runs from the empty document, n = 0, up to and including the whole one, so the data also
    // ends directly before and after each delimiter.
    for (size_t n = 0; n <= doc.size(); n++) {
        Tokens in_runs = Tokenize(doc.substr(0, n));
        TokenizeOptions o;
        o.forwarding = true;
        Tokens by_char = Tokenize(doc.substr(0, n), o);
        ASSERT_EQ(in_runs.tokens, by_char.tokens) << "first " << n << " bytes";
        ASSERT_EQ(in_runs.code, by_char.code) << "first " << n << " bytes";
    }
}

TEST(XMLTokenizer, StorageModes) {
    // Has no code member because each of these documents must end with -1: a character that cannot
    // be stored or decoded is replaced and is never an error. In the last case FF and the cut-off
    // C3 give one '?' each, and the '<' after C3 is not swallowed, so the end tag is still found.
    // The backslash in its expected text again avoids a trigraph.
    struct ModeCase {
        std::string doc;
        bool source_utf8;
        bool utf8;
        V tokens;
    } cases[] = {
        // ISO-8859-1 storage: 0xE9 is one byte, 0x20AC becomes '.'.
        {"<\xC3\xA9>\xE2\x82\xAC\xC3\xA9</\xC3\xA9>", true, false, V{"S(\xE9|)", "T(.\xE9)", "E(\xE9)"}},
        // UTF-8 storage keeps both.
        {"<\xC3\xA9>\xE2\x82\xAC\xC3\xA9</\xC3\xA9>", true, true,
         V{"S(\xC3\xA9|)", "T(\xE2\x82\xAC\xC3\xA9)", "E(\xC3\xA9)"}},
        // A byte-mode source in UTF-8 storage: each byte is a Latin-1 character.
        {"<a b='\xE9'>\xE9</a>", false, true, V{"S(a|b='\xC3\xA9')", "T(\xC3\xA9)", "E(a)"}},
        // References beyond Latin-1 in ISO-8859-1 storage.
        {"<a>&#x20AC;&#xE9;</a>", true, false, V{"S(a|)", "T(.\xE9)", "E(a)"}},
        {"<a>&#x20AC;</a>", true, true, V{"S(a|)", "T(\xE2\x82\xAC)", "E(a)"}},
        // Invalid UTF-8 arrives as '?'.
        {"<a>\xFF\xC3</a>", true, true, V{"S(a|)", "T(?\?)", "E(a)"}},
    };
    for (const ModeCase &c : cases)
        for (bool forwarding : {false, true}) {
            TokenizeOptions o;
            o.source_utf8 = c.source_utf8;
            o.utf8 = c.utf8;
            o.forwarding = forwarding;
            Tokens t = Tokenize(c.doc, o);
            EXPECT_EQ(t.tokens, c.tokens) << c.doc << " forwarding=" << forwarding;
            EXPECT_EQ(t.code, -1) << c.doc;
        }
}

TEST(XMLTokenizer, AddCodepointByMode) {
    // The parser needs a stream to be constructed, but nothing is read here, so an empty one will
    // do.
    char none[1] = {0};
    BufferInputStream in(none, 0, true);
    XMLStreamParserInput p(&in);
    StringBuffer b;
    EXPECT_EQ(p.AddCodepoint(b, 0xE9), 0);
    EXPECT_EQ(p.AddCodepoint(b, 0x20AC), 0);
    // Code point 0 is refused in both storage modes; text that held it would end early when used
    // as a C string.
    EXPECT_EQ(p.AddCodepoint(b, 0), -1);
    EXPECT_EQ(std::string(b.GetString()), "\xE9.");
    // The mode applies to what is added from now on; the two bytes already in the buffer stay as
    // they are.
    p.SetUTF8(true);
    EXPECT_EQ(p.AddCodepoint(b, 0x20AC), 0);
    EXPECT_EQ(p.AddCodepoint(b, 0), -1);
    // GetString is read as a C string, so a zero byte left by the first refused call would hide
    // the three bytes added after it.
    EXPECT_EQ(std::string(b.GetString()), "\xE9.\xE2\x82\xAC");
}

TEST(XMLTokenizer, PushBackHandsOutTheSameToken) {
    std::string doc = "<a>x</a>";
    BufferInputStream in(&doc[0], doc.size(), true);
    XMLStreamParserInput p(&in);
    // Nothing has been read yet, so there is nothing to push back.
    EXPECT_EQ(p.UngetLastXMLElement(), -3);
    XMLBasicElement *e = nullptr, *again = nullptr;
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    EXPECT_EQ(p.UngetLastXMLElement(), 0);
    // Only one token can be pushed back; a second call before the next read is refused with -2 and
    // leaves the first push-back in force, as the read below shows.
    EXPECT_EQ(p.UngetLastXMLElement(), -2);
    ASSERT_EQ(p.GetNextXMLElement(&again), 0);
    // The very same object comes back, not an equal copy.
    EXPECT_EQ(again, e);
    EXPECT_EQ(again->kind, 0u);
    EXPECT_STREQ(again->name, "a");
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    // Kind 0 is a start tag, 1 an end tag and 2 a text. A text is carried in the name member and
    // has no attributes.
    EXPECT_EQ(e->kind, 2u);
    EXPECT_STREQ(e->name, "x");
    EXPECT_EQ(e->attributes, nullptr);
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    EXPECT_EQ(e->kind, 1u);
    EXPECT_EQ(p.GetNextXMLElement(&e), -1);
    // After a failed read there is no token to push back.
    EXPECT_EQ(p.UngetLastXMLElement(), -3);
}

TEST(XMLTokenizer, SettingsAndStates) {
    std::string doc = "<a>x</a>";
    BufferInputStream in(&doc[0], doc.size(), true);
    XMLStreamParserInput p(&in);
    // A new parser starts in state 4. The state records how much of the markup around the last
    // token has been consumed, and the reads below lead it through 1, 3 and 2 to 0 at the end of
    // the document.
    EXPECT_EQ(p.state, 4u);
    EXPECT_FALSE(p.utf8);
    EXPECT_TRUE(p.GetSkipWhiteSpace());
    p.SetSkipWhiteSpace(false);
    EXPECT_FALSE(p.GetSkipWhiteSpace());
    XMLBasicElement *e;
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    EXPECT_EQ(p.state, 1u);  // the '>' is still unread
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    EXPECT_EQ(p.state, 3u);  // the '<' after the text is read
    ASSERT_EQ(p.GetNextXMLElement(&e), 0);
    EXPECT_EQ(p.state, 2u);
    EXPECT_EQ(p.GetNextXMLElement(&e), -1);
    EXPECT_EQ(p.state, 0u);
}

TEST(XMLTokenizer, DeepNesting) {
    // Each open element has to be remembered until its end tag, so this would expose both a limit
    // on the depth and one stack frame per level.
    const int depth = 200000;
    std::string doc;
    for (int i = 0; i < depth; i++)
        doc += "<e" + std::to_string(i % 7) + ">";
    // Closes in reverse order. Names repeat only every seven levels, so taking the wrong neighbour
    // as the open element would give a mismatch, -8, instead of passing unnoticed.
    for (int i = depth - 1; i >= 0; i--)
        doc += "</e" + std::to_string(i % 7) + ">";
    BufferInputStream in(&doc[0], doc.size(), true);
    XMLStreamParserInput p(&in);
    XMLBasicElement *e;
    int starts = 0, ends = 0, r;
    // The empty texts between the tags arrive as kind 2 and are not counted. The loop leaves the
    // final result in r.
    while ((r = p.GetNextXMLElement(&e)) == 0) {
        if (e->kind == 0)
            starts++;
        else if (e->kind == 1)
            ends++;
    }
    // -1 also shows that every element was closed again; with one still open the end would give
    // -12.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(starts, depth);
    EXPECT_EQ(ends, depth);
}

TEST(XMLTokenizer, NoUnescaperReadsNothing) {
    // The constructor's only allocation fails: every read returns -1.
    std::string doc = "<a/>";
    BufferInputStream in(&doc[0], doc.size(), true);
    // Taken before the parser exists, so that the comparison at the end covers everything it
    // allocated.
    size_t live = slab_live_blocks();
    slab_fail_nth(1);
    XMLStreamParserInput *p = new XMLStreamParserInput(&in);
    // Switches the failure off again, so the reads below fail because of the missing unescaper and
    // not for want of memory.
    slab_fail_nth(0);
    EXPECT_EQ(p->unescaper, nullptr);
    XMLBasicElement *e;
    // This is the same value as the ordinary end of a document; only the lack of any token tells
    // the two apart. The second read must repeat it.
    EXPECT_EQ(p->GetNextXMLElement(&e), -1);
    EXPECT_EQ(p->GetNextXMLElement(&e), -1);
    // Destruction has to cope with the null unescaper as well.
    delete p;
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(XMLTokenizer, AllocationFailuresOverMarkupEncodingsAndLineEnds) {
    // The new ways through the reader: a byte-order mark, a declared
    // ISO-8859-1 document, comments, instructions and a DOCTYPE, CDATA
    // joined with text, CR LF in text and attribute values, and captures
    // running over all of it.
    std::string doc = "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>\r\n<!DOCTYPE e [<!-- ] -->]>"
                      "<!-- > --><e a='1\r\n2'>\r\n<Body><V>x<!-- c -->y<![CDATA[<z>" +
                      std::string(300, 'c') + "]]>\xE9\r\n</V><?p > ?></Body></e>";
    for (bool forwarding : {false, true}) {
        TokenizeOptions o;
        o.forwarding = forwarding;
        o.utf8 = true;
        std::vector<std::string> expected = Tokenize(doc, o).tokens;
        // Start, text and end tokens for e, Body and V: three of each, plus one more text after
        // the end of V and one after the end of Body.
        ASSERT_EQ(expected.size(), 11u);
        EXPECT_EQ(expected[0], "S(e|a='1 2')");
        // (A stream of another kind decodes as it does: 0xE9 is no UTF-8.)
        EXPECT_EQ(expected[5], "T(xy<z>" + std::string(300, 'c') + (forwarding ? "?" : "\xC3\xA9") + ")");
        // The callback returns true when the run gave the complete result and false when the
        // failure showed in it; in the second case it checks that the damage stayed within bounds.
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
            // A fresh copy for each run, since the streams take a pointer to writable bytes.
            std::string bytes = doc;
            BufferInputStream plain(&bytes[0], bytes.size(), true);
            tolvnet_test::ForwardingStream fwd(&bytes[0], bytes.size(), true);
            XMLStreamParserInput p(forwarding ? static_cast<IInputStream *>(&fwd)
                                              : static_cast<IInputStream *>(&plain));
            p.SetUTF8(true);
            // Has to be registered before the reading starts, because the capture is collected
            // while the tokens go by.
            p.AddExtractTagname("Body", nullptr);
            Tokens t = tolvnet_test::ReadTokens(p);
            char *capture = p.GetExtract("Body");
            bool captured = capture != nullptr;
            // The extract belongs to the caller, so it is released here, ahead of both returns.
            // Whether there was one is noted first.
            slab_cbcontext_free(capture, __FILE__, __LINE__);
            if (t.code == -1 && t.tokens == expected && captured)
                return true;
            // -1 is accepted here even with tokens present: the capture may fail for lack of
            // memory while the tokens themselves are read to the end.
            EXPECT_TRUE(t.code == -20 || t.code == -1) << t.code;
            EXPECT_LE(t.tokens.size(), expected.size());
            // Bounded by both sizes, because the expectation above does not stop the run when too
            // many tokens arrive.
            for (size_t i = 0; i < t.tokens.size() && i < expected.size(); i++)
                EXPECT_EQ(t.tokens[i], expected[i]);
            return false;
        });
    }
}

TEST(XMLTokenizer, AllocationFailures) {
    std::string doc = "<?xml version='1.0'?><s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'>"
                      "<s:Body><m:Inform xmlns:m='urn:dslforum-org:cwmp-1-0'><Name attr='x'>" +
                      std::string(500, 'n') + "</Name><Value>&lt;v&gt;</Value><e/>" +
                      "</m:Inform></s:Body></s:Envelope>";
    // Read once with no failure set, as the reference for both kinds of stream; the document is
    // plain ASCII, so both decode it alike.
    std::vector<std::string> expected = Tokenize(doc).tokens;
    ASSERT_EQ(expected.size(), 22u);
    for (bool forwarding : {false, true})
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
            TokenizeOptions o;
            o.forwarding = forwarding;
            Tokens t = Tokenize(doc, o);
            // Complete tokens are enough here, as no capture is registered that could be missing.
            if (t.code == -1 && t.tokens == expected)
                return true;
            // The only failures: no memory (-20), or no unescaper (-1 at once).
            EXPECT_TRUE(t.code == -20 || (t.code == -1 && t.tokens.empty())) << t.code;
            // What came before the failure was right.
            EXPECT_LE(t.tokens.size(), expected.size());
            for (size_t i = 0; i < t.tokens.size() && i < expected.size(); i++)
                EXPECT_EQ(t.tokens[i], expected[i]);
            return false;
        });
}
