// XML_Canonicalize: canonical start tags, namespaces, references and
// escaping, mixed content, error counting, hostile and huge input, and
// allocation failures.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "net_dictionary.h"
#include "xmlcanon.h"
#include "zelslab_control.h"

using dovovi::CDictionary;
using dovovi::NamespaceIndex;
using tolvnet_test::ForEachAllocationFailure;
using tolvnet_test::LiveBlocks;

namespace {

struct Result {
    int errors;
    std::string out;
};

int collect(void *context, unsigned char b) {
    static_cast<std::string *>(context)->push_back((char)b);
    return 0;
}

// Canonicalizes a heap copy of exactly the text, so that a read past its
// end is caught by the sanitizer.
Result canon(const std::string &text, CDictionary *inherited = nullptr) {
    std::vector<unsigned char> block(text.begin(), text.end());
    Result r;
    r.errors = XML_Canonicalize(&r.out, block.empty() ? nullptr : block.data(), block.size(), inherited, collect);
    return r;
}

struct Case {
    const char *what;
    std::string in;
    std::string out;
    int errors;
};

void check(const std::vector<Case> &cases, CDictionary *inherited = nullptr) {
    for (const Case &c : cases) {
        size_t live = LiveBlocks();
        Result r = canon(c.in, inherited);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.errors, c.errors) << c.what;
        EXPECT_EQ(LiveBlocks(), live) << c.what << ": leaks";
    }
}

}  // namespace

TEST(XmlCanon, StartTagsAreSortedAndEmptyElementsGetEndTags) {
    check({
        {"attributes sorted", "<a b=\"2\" a=\"1\"/>", "<a a=\"1\" b=\"2\"></a>", 0},
        {"apostrophes become quotes", "<a b='x\"y'/>", "<a b=\"x&quot;y\"></a>", 0},
        {"sorted by the name as written, prefix included", "<a z=\"1\" p:b=\"2\" xmlns:p=\"u\" b=\"3\"/>",
         "<a xmlns:p=\"u\" b=\"3\" p:b=\"2\" z=\"1\"></a>", 0},
        {"declarations first, default first", "<a y=\"\" xmlns:b=\"B\" xmlns=\"D\" xmlns:a=\"A\"></a>",
         "<a xmlns=\"D\" xmlns:a=\"A\" xmlns:b=\"B\" y=\"\"></a>", 0},
        {"white space in tags; an attribute name runs to its '='", "<a\n\tb =\"1\"\r\n  c=\"2\"  ></a>",
         "<a b =\"1\" c=\"2\"></a>", 0},
        {"no space allowed between '=' and the quote", "<a b= \"1\"/>", "", 3},
        {"an attribute name holds what comes before its '=', escaped", "<a 0\" x&y=\"1\"/>",
         "<a 0&quot; x&amp;y=\"1\"></a>", 0},
        {"space before />", "<a b=\"1\" />", "<a b=\"1\"></a>", 0},
        {"nested empty elements", "<a><b/><c></c></a>", "<a><b></b><c></c></a>", 0},
        {"empty input", "", "", 0},
    });
}

TEST(XmlCanon, SuperfluousNamespaceDeclarationsAreDropped) {
    check({
        {"same binding as the parent", "<p:a xmlns:p=\"u\"><p:b xmlns:p=\"u\"/></p:a>",
         "<p:a xmlns:p=\"u\"><p:b></p:b></p:a>", 0},
        {"different binding is written", "<p:a xmlns:p=\"u\"><p:b xmlns:p=\"v\"/></p:a>",
         "<p:a xmlns:p=\"u\"><p:b xmlns:p=\"v\"></p:b></p:a>", 0},
        {"repeated after a rebinding is written again", "<a xmlns:p=\"u\"><b xmlns:p=\"v\"><c xmlns:p=\"u\"/></b></a>",
         "<a xmlns:p=\"u\"><b xmlns:p=\"v\"><c xmlns:p=\"u\"></c></b></a>", 0},
        {"the scope closes with its element", "<a><b xmlns:p=\"u\"></b><c xmlns:p=\"u\"></c></a>",
         "<a><b xmlns:p=\"u\"></b><c xmlns:p=\"u\"></c></a>", 0},
        {"xmlns=\"\" on the first element", "<a xmlns=\"\"/>", "<a></a>", 0},
        {"xmlns=\"\" inside a default namespace", "<a xmlns=\"D\"><b xmlns=\"\"/></a>",
         "<a xmlns=\"D\"><b xmlns=\"\"></b></a>", 0},
        {"unbound prefix declared empty stays", "<a xmlns:p=\"\"/>", "<a xmlns:p=\"\"></a>", 0},
        {"URIs are escaped like attributes", "<a xmlns:p=\"u?a=1&amp;b=&lt;2&gt;\"/>",
         "<a xmlns:p=\"u?a=1&amp;b=&lt;2&gt;\"></a>", 0},
    });
}

TEST(XmlCanon, InheritedDictionaryDeclaresTheFirstElementsPrefix) {
    CDictionary inherited;
    ASSERT_EQ(inherited.Add("SignedInfo", "u"), 1);
    ASSERT_EQ(inherited.Add("Body", "S"), 1);
    ASSERT_EQ(inherited.Add("Plain", ""), 1);
    check(
        {
            {"prefixed", "<ds:SignedInfo><ds:X/></ds:SignedInfo>",
             "<ds:SignedInfo xmlns:ds=\"u\"><ds:X></ds:X></ds:SignedInfo>", 0},
            {"default namespace", "<Body a=\"1\"/>", "<Body xmlns=\"S\" a=\"1\"></Body>", 0},
            {"sorted among the element's own declarations", "<soap:Body xmlns:a=\"A\" xmlns:z=\"Z\"/>",
             "<soap:Body xmlns:a=\"A\" xmlns:soap=\"S\" xmlns:z=\"Z\"></soap:Body>", 0},
            {"the element's own declaration wins", "<ds:SignedInfo xmlns:ds=\"mine\"/>",
             "<ds:SignedInfo xmlns:ds=\"mine\"></ds:SignedInfo>", 0},
            {"children repeating it drop it", "<ds:SignedInfo><ds:X xmlns:ds=\"u\"/></ds:SignedInfo>",
             "<ds:SignedInfo xmlns:ds=\"u\"><ds:X></ds:X></ds:SignedInfo>", 0},
            {"only for an element at the top", "<a><ds:SignedInfo/></a>", "<a><ds:SignedInfo></ds:SignedInfo></a>", 0},
            {"empty prefix and empty URI declare nothing", "<Plain/>", "<Plain></Plain>", 0},
            {"names not in the dictionary", "<x:Other/>", "<x:Other></x:Other>", 0},
        },
        &inherited);
}

TEST(XmlCanon, ReferencesAreResolvedAndReescaped) {
    check({
        {"euro sign", "<a>a&#x20AC;b</a>",
         "<a>a\xE2\x82\xAC"
         "b</a>",
         0},
        {"less-than stays escaped", "<a>a&lt;b</a>", "<a>a&lt;b</a>", 0},
        {"carriage return from a reference", "<a>a&#13;b</a>", "<a>a&#xD;b</a>", 0},
        {"literal carriage return dropped", "<a>a\r\nb\rc</a>", "<a>a\nbc</a>", 0},
        {"named references", "<a>&lt;&gt;&amp;&quot;&apos;\"'</a>", "<a>&lt;&gt;&amp;\"'\"'</a>", 0},
        {"decimal and hexadecimal", "<a>&#65;&#x42;&#x6a;&#x6A;&#0000000000067;</a>", "<a>ABjjC</a>", 0},
        {"above U+10FFFF becomes '.'", "<a>&#x110000;</a>", "<a>.</a>", 0},
        // 2^32 + 0x41: cut to 32 bits it would be 'A'.
        {"above 32 bits is not cut to its low bits", "<a>&#4294967361;&#x100000042;</a>", "<a>..</a>", 0},
        {"above 32 bits in an attribute value", "<a b=\"&#x100000041;\"/>", "<a b=\".\"></a>", 0},
        {"literal > in content", "<a>1 > 0</a>", "<a>1 &gt; 0</a>", 0},
        {"in attribute values", "<a b=\"&lt;&#x9;&#10;&#13;&#x20AC;&quot;'\"/>",
         "<a b=\"&lt;&#x9;&#xA;&#xD;\xE2\x82\xAC&quot;'\"></a>", 0},
        {"literal tab, line feed and > in a value", "<a b=\"x\ty\nz>\"/>", "<a b=\"x&#x9;y&#xA;z&gt;\"></a>", 0},
        {"15 characters and ';' still resolve", "<a>&#00000000000065;</a>", "<a>A</a>", 0},
        {"non-ASCII text", "<a>gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80</a>", "<a>gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80</a>",
         0},
    });
}

// An unresolved reference is written as its text, with the '&' escaped, and
// counted: otherwise "&foo;" in a document would canonicalize exactly like
// the escaped text "&amp;foo;" that a signer may have signed, while the
// document's reader sees something else.
TEST(XmlCanon, UnresolvedReferencesAreWrittenAsTextAndCounted) {
    check({
        {"unknown name", "<a>&foo;</a>", "<a>&amp;foo;</a>", 1},
        {"upper-case X", "<a>&#X41;</a>", "<a>&amp;#X41;</a>", 1},
        {"no digits", "<a>&#;&#x;</a>", "<a>&amp;#;&amp;#x;</a>", 2},
        {"junk after the digits", "<a>&#x41zz;</a>", "<a>&amp;#x41zz;</a>", 1},
        {"all ones in the low 32 bits", "<a>&#xFFFFFFFF;</a>", "<a>&amp;#xFFFFFFFF;</a>", 1},
        {"all ones in the low 32 bits of a wider value", "<a>&#x1FFFFFFFF;</a>", "<a>&amp;#x1FFFFFFFF;</a>", 1},
        {"empty", "<a>&;</a>", "<a>&amp;;</a>", 1},
        {"special characters inside are escaped", "<a>&a>b;</a>", "<a>&amp;a&gt;b;</a>", 1},
        {"in an attribute value", "<a b=\"&nbsp;\"/>", "<a b=\"&amp;nbsp;\"></a>", 1},
        {"cut off by the end of the input", "<a>&am", "<a>&amp;am", 3},
    });
}

// A reference that reaches 15 characters without ';' is written as its text
// with nothing dropped: the 16th character is read again as input.
TEST(XmlCanon, OverlongReferenceKeepsTheCharacterAfterIt) {
    check({
        {"16th is text", "<a>&123456789012345xy</a>", "<a>&amp;123456789012345xy</a>", 1},
        {"16th is the end tag", "<a>&abcdefghijklmno</a>", "<a>&amp;abcdefghijklmno</a>", 1},
        {"16th closes the value", "<a b=\"&abcdefghijklmno\" c=\"1\"/>", "<a b=\"&amp;abcdefghijklmno\" c=\"1\"></a>",
         1},
        {"16th starts another reference", "<a>&abcdefghijklmno&lt;</a>", "<a>&amp;abcdefghijklmno&lt;</a>", 1},
    });
}

// Text after a child element is content like any other: every character of
// the element is in its canonical form, so a digest over it covers it.
TEST(XmlCanon, TextAfterAChildElementIsKept) {
    check({
        {"tail after an empty child", "<a><b/>tail</a>", "<a><b></b>tail</a>", 0},
        {"between children", "<a>x<b>y</b>z<c/>w</a>", "<a>x<b>y</b>z<c></c>w</a>", 0},
        {"references, escaping and carriage returns after a child", "<a><b/>1 &lt; 2 &amp;&#13;\r\n></a>",
         "<a><b></b>1 &lt; 2 &amp;&#xD;\n&gt;</a>", 0},
        {"white space after a child", "<a>\n <b/>\n\t</a>", "<a>\n <b></b>\n\t</a>", 0},
        {"an unresolved reference after a child", "<a><b/>&x;</a>", "<a><b></b>&amp;x;</a>", 1},
        {"end of input after a child", "<a><b/>tail", "<a><b></b>tail", 2},
    });
}

// Characters above U+00FF in names and attribute values keep their UTF-8
// form, like the signer's canonicalization writes them.
TEST(XmlCanon, NonLatin1NamesAndValuesAreKept) {
    check({
        {"element, attribute and value", "<\xC3\xA9l\xE2\x82\xAC a\xD0\x96=\"\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBF\"/>",
         "<\xC3\xA9l\xE2\x82\xAC a\xD0\x96=\"\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBF\"></\xC3\xA9l"
         "\xE2\x82\xAC>",
         0},
        {"a character whose low byte is 0 is not lost", "<a b=\"\xC4\x80\"/>", "<a b=\"\xC4\x80\"></a>", 0},
        {"referenced above U+00FF", "<a b=\"&#x100;&#x20AC;\"/>", "<a b=\"\xC4\x80\xE2\x82\xAC\"></a>", 0},
        {"sorted by UTF-8 bytes", "<a \xC3\xA9=\"1\" z=\"2\" \xC4\x80=\"3\"/>",
         "<a z=\"2\" \xC3\xA9=\"1\" \xC4\x80=\"3\"></a>", 0},
    });
}

TEST(XmlCanon, TopLevelAndSeveralElements) {
    check({
        {"only white space comes through", " x\r\n&amp;<a/>\t y ", " \n<a></a>\t  ", 0},
        {"several top-level elements", "<a/>\n<b>1</b>", "<a></a>\n<b>1</b>", 0},
        {"XML declaration reads as an element", "<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"></?xml><a></a>",
         0},
        {"invalid UTF-8 after the element ends the input", "<a/>\xFF<b>", "<a></a>", 0},
        {"nothing but text", "hello", "", 0},
    });
}

TEST(XmlCanon, MalformedInputIsCounted) {
    check({
        {"no end tag", "<a>x", "<a>x", 2},
        {"end of input after '<'", "<", "", 1},
        {"end of input after '<' in content", "<a><", "<a>", 2},
        {"end of input in a name", "<ab", "", 1},
        {"end of input in an end tag", "<a></a", "<a>", 2},
        {"end tag without an open element", "</a>", "", 1},
        {"end tag after the element closed", "<a/></a>", "<a></a>", 1},
        {"empty end tag", "<a></>", "<a>", 2},
        {"empty start tag", "<>", "", 1},
        {"space after '<'", "< a/>", "", 1},
        {"'/' not followed by '>'", "<a/ >", "", 1},
        {"'?' not followed by '>'", "<a?x>", "", 1},
        {"attribute right after a quote", "<a b=\"1\"c=\"2\"/>", "", 1},
        {"unquoted value", "<a b=c/>", "", 2},
        {"end of input in a value", "<a b=\"1", "", 2},
        {"end of input in an attribute name", "<a b", "", 2},
        {"end of input right after a value", "<a b=\"1\"", "", 2},
        {"duplicate attribute, the first stays", "<a b=\"1\" b=\"2\"/>", "<a b=\"1\"></a>", 1},
        {"duplicate declaration", "<a xmlns:p=\"1\" xmlns:p=\"2\" xmlns=\"x\" xmlns=\"y\"/>",
         "<a xmlns=\"x\" xmlns:p=\"1\"></a>", 2},
        {"comment leaves an element open", "<a><!-- c --></a>", "<a>", 3},
        {"invalid UTF-8 inside the element", "<a>x\xC3(</a>", "<a>x", 2},
        {"zero character in an attribute value", std::string("<a b=\"x\0y\"/>", 12), "<a b=\"xy\"></a>", 1},
        {"zero character from a reference", "<a b=\"&#0;\"/>", "<a b=\"\"></a>", 1},
        {"three elements left open", "<a><b><c>", "<a><b><c>", 2},
    });
}

TEST(XmlCanon, EndTagsAreWrittenFromTheirOwnText) {
    check({
        {"not compared with the start tag", "<a></b>", "<a></b>", 0},
        {"special characters escaped", "<a></a&\">", "<a></a&amp;&quot;>", 0},
    });
}

TEST(XmlCanon, NeverReadsPastTheLength) {
    // The length cuts the text; the bytes after it must not be looked at.
    const char text[] = "<a>xy</a>";
    const char *outs[] = {"", "", "", "<a>", "<a>x", "<a>xy", "<a>xy", "<a>xy", "<a>xy"};
    const int errors[] = {0, 1, 1, 2, 2, 2, 2, 2, 2};
    for (unsigned long n = 0; n < sizeof text - 1; n++) {
        std::vector<unsigned char> block(text, text + n);
        std::string out;
        EXPECT_EQ(XML_Canonicalize(&out, block.data(), n, nullptr, collect), errors[n]) << n;
        EXPECT_EQ(out, outs[n]) << n;
    }
    // A multi-byte character cut by the length reads as the end.
    std::vector<unsigned char> cut = {'<', 'a', '>', 0xE2, 0x82};
    std::string out;
    EXPECT_EQ(XML_Canonicalize(&out, cut.data(), cut.size(), nullptr, collect), 2);
    EXPECT_EQ(out, "<a>");
}

TEST(XmlCanon, ArgumentsAreCheckedAtTheDoor) {
    std::string out;
    unsigned char text[] = "<a/>";
    EXPECT_EQ(XML_Canonicalize(&out, text, 4, nullptr, nullptr), 1);
    EXPECT_EQ(XML_Canonicalize(&out, nullptr, 4, nullptr, collect), 1);
    EXPECT_EQ(XML_Canonicalize(&out, nullptr, 0, nullptr, collect), 0);
    EXPECT_EQ(out, "");
}

TEST(XmlCanon, OutputFunctionGetsTheContext) {
    struct Sink {
        int calls = 0;
        std::string bytes;
    } sink;
    unsigned char text[] = "<a b='1'/>";
    int errors = XML_Canonicalize(&sink, text, sizeof text - 1, nullptr, [](void *c, unsigned char b) {
        auto *s = static_cast<Sink *>(c);
        s->calls++;
        s->bytes.push_back((char)b);
        return -1;  // ignored
    });
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(sink.bytes, "<a b=\"1\"></a>");
    EXPECT_EQ(sink.calls, (int)sink.bytes.size());
}

TEST(XmlCanon, DeepNestingAndManyAttributes) {
    const int depth = 20000;
    std::string in, expected;
    for (int i = 0; i < depth; i++)
        in += "<e>";
    expected = in;
    for (int i = 0; i < depth; i++) {
        in += "</e>";
        expected += "</e>";
    }
    Result r = canon(in);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.out, expected);

    std::string tag = "<a";
    for (int i = 2999; i >= 0; i--)
        tag += " a" + std::to_string(100000 + i) + "=\"" + std::to_string(i) + "\"";
    tag += "/>";
    r = canon(tag);
    ASSERT_EQ(r.errors, 0);
    std::string want = "<a";
    for (int i = 0; i < 3000; i++)
        want += " a" + std::to_string(100000 + i) + "=\"" + std::to_string(i) + "\"";
    want += "></a>";
    EXPECT_EQ(r.out, want);
}

// A value longer than what a string keeps byte by byte would lose its tail:
// that is counted, so the caller does not take a shortened form for the
// element.
TEST(XmlCanon, ValuePastTheByteWiseLimitIsAnError) {
    std::string value(70000, 'v');
    Result r = canon("<a b=\"" + value + "\"/>");
    EXPECT_GT(r.errors, 0);
    r = canon("<a>" + value + "</a>");  // content has no such limit
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.out.size(), value.size() + 7);

    // A name within the limit may pass it once escaped: its canonical form
    // is then not read back without an error.
    std::string name(20000, '<');
    r = canon("<" + name + " x=\"1\"/>");
    EXPECT_EQ(r.errors, 0);
    std::string escaped;
    for (size_t i = 0; i < name.size(); i++)
        escaped += "&lt;";
    EXPECT_EQ(r.out, "<" + escaped + " x=\"1\"></" + escaped + ">");
    EXPECT_GT(canon(r.out).errors, 0);
}

// Every allocation of a canonicalization failing in turn: the result is
// never 0 (the output is not complete) and nothing leaks.
TEST(XmlCanon, AllocationFailuresAreReportedAndLeakNothing) {
    CDictionary inherited;
    ASSERT_EQ(inherited.Add("Body", "http://schemas.xmlsoap.org/soap/envelope/"), 1);
    const std::string body = "<soap:Body xmlns:m=\"urn:m\" Id=\"body\">\n"
                             "  <m:Request b=\"2\" a=\"&lt;1&gt;\" xmlns=\"urn:d\">\n"
                             "    <Item xmlns:m=\"urn:m\" m:kind=\"x\">caf&#xE9; &amp; more</Item>\n"
                             "    <Empty/><Other xmlns=\"\">t<i/>tail</Other>\n"
                             "  </m:Request>\n"
                             "</soap:Body>";
    const std::string expected =
        "<soap:Body xmlns:m=\"urn:m\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "Id=\"body\">\n"
        "  <m:Request xmlns=\"urn:d\" a=\"&lt;1&gt;\" b=\"2\">\n"
        "    <Item m:kind=\"x\">caf\xC3\xA9 &amp; more</Item>\n"
        "    <Empty></Empty><Other xmlns=\"\">t<i></i>tail</Other>\n"
        "  </m:Request>\n"
        "</soap:Body>";
    ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
        Result r = canon(body, &inherited);
        if (run.fail_at == 0) {
            EXPECT_EQ(r.out, expected);
        }
        return r.errors == 0 && r.out == expected;
    });
}

// Repeated names among many attributes and declarations: the first one in
// the text stays and every repeat counts, wherever the repeats stand.
TEST(XmlCanon, RepeatedNamesAmongManyAreDroppedAndCounted) {
    std::string in = "<a", want_decls, want_attrs;
    int repeats = 0;
    std::map<std::string, std::string> first_attr, first_decl;
    for (int i = 0; i < 3000; i++) {
        // Every fifth name repeats one from far before, with another value.
        int n = i % 5 == 4 ? (i * 7) % (i - 1) : i;
        std::string name = "n" + std::to_string(n), value = "v" + std::to_string(i);
        if (i % 2) {
            in += " xmlns:" + name + "=\"" + value + "\"";
            repeats += !first_decl.emplace(name, value).second;
        } else {
            in += " " + name + "=\"" + value + "\"";
            repeats += !first_attr.emplace(name, value).second;
        }
    }
    in += "/>";
    std::string want = "<a";
    for (const auto &d : first_decl)  // std::map orders like strcmp here
        want += " xmlns:" + d.first + "=\"" + d.second + "\"";
    for (const auto &a : first_attr)
        want += " " + a.first + "=\"" + a.second + "\"";
    want += "></a>";
    ASSERT_GT(repeats, 500);
    size_t live = LiveBlocks();
    Result r = canon(in);
    EXPECT_EQ(r.errors, repeats);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(LiveBlocks(), live);

    // Repeats still count when the tag breaks off after them.
    check({
        {"repeats, then the end of the input after a value", "<a b=\"1\" xmlns:p=\"u\" b=\"2\" xmlns:p=\"v\" b=\"3\"",
         "", 5},
        {"a repeat, then a character that ends the run", "<a b=\"1\" b=\"2\"c", "", 2},
        {"the same name as attribute and declaration is no repeat", "<a p=\"1\" xmlns:p=\"u\"/>",
         "<a xmlns:p=\"u\" p=\"1\"></a>", 0},
    });
}

// The inherited declaration joins the element's own declarations in their
// order, however many there are, and loses to the element's own one.
TEST(XmlCanon, InheritedDeclarationAmongManyDeclarations) {
    CDictionary inherited;
    ASSERT_EQ(inherited.Add("Body", "S"), 1);
    std::string decls, want_decls;
    for (int i = 0; i < 100; i++) {
        std::string d = " xmlns:p" + std::to_string(100 + i) + "=\"u\"";
        decls = d + decls;
        want_decls += d;
    }
    std::string own_too = " xmlns:p150=\"mine\"";
    check(
        {
            {"in the middle", "<p150:Body" + decls + "/>", "<p150:Body" + want_decls + "></p150:Body>", 0},
            {"first of all", "<a:Body" + decls + "/>", "<a:Body xmlns:a=\"S\"" + want_decls + "></a:Body>", 0},
            {"last of all", "<z:Body" + decls + "/>", "<z:Body" + want_decls + " xmlns:z=\"S\"></z:Body>", 0},
        },
        &inherited);
}

namespace {

// The bindings in force as the canonicalizer defines them, the plain way: a
// stack of scopes searched from the innermost outwards.
struct ScopeModel {
    std::vector<std::vector<std::pair<std::string, std::string>>> scopes;
    const std::string *Lookup(const std::string &prefix) const {
        for (size_t i = scopes.size(); i-- > 0;)
            for (const auto &d : scopes[i])
                if (d.first == prefix)
                    return &d.second;
        return nullptr;
    }
};

// A tree of elements, each declaring prefixes from a pool (so that they hide
// outer ones, repeat them or are new) and sometimes the default namespace,
// with the canonical form the model expects.
void GrowTree(std::mt19937 &rng, ScopeModel &model, int depth, int pool, std::string *in, std::string *want) {
    std::map<std::string, std::string> written;  // ordered like strcmp here
    std::string tag = "<e";
    std::vector<std::pair<std::string, std::string>> declared;
    int count = (int)(rng() % 6);
    for (int i = 0; i < count; i++) {
        int n = (int)(rng() % (unsigned)pool);
        std::string prefix = n == 0 ? "" : "p" + std::to_string(n);
        bool taken = false;
        for (const auto &d : declared)
            taken |= d.first == prefix;
        if (taken)
            continue;
        std::string uri = "urn:" + std::to_string(rng() % 3);
        if (prefix.empty() && rng() % 4 == 0)
            uri = "";
        declared.emplace_back(prefix, uri);
        tag += prefix.empty() ? " xmlns=\"" + uri + "\"" : " xmlns:" + prefix + "=\"" + uri + "\"";
        const std::string *bound = model.Lookup(prefix);
        std::string in_force = bound ? *bound : prefix.empty() ? "" : "\x01unbound";
        if (in_force != uri)
            written[prefix] = uri;
    }
    *in += tag + ">";
    *want += "<e";
    for (const auto &w : written)
        *want += w.first.empty() ? " xmlns=\"" + w.second + "\"" : " xmlns:" + w.first + "=\"" + w.second + "\"";
    *want += ">";
    model.scopes.emplace_back();
    for (const auto &w : written)
        model.scopes.back().push_back(w);
    if (depth > 0) {
        int children = 1 + (int)(rng() % 3);
        for (int i = 0; i < children; i++)
            GrowTree(rng, model, depth - 1 - (int)(rng() % 2), pool, in, want);
    }
    model.scopes.pop_back();
    *in += "</e>";
    *want += "</e>";
}

}  // namespace

// Trees with many bindings in force: declarations that repeat the binding in
// force are dropped and all others written, also after the elements that hid
// a binding have closed.  Small pools of prefixes make long chains of hidden
// bindings, large ones many distinct prefixes.
TEST(XmlCanon, DeclarationsAgainstManyBindingsInForce) {
    for (int pool : {3, 40, 5000}) {
        for (unsigned seed = 1; seed <= 4; seed++) {
            std::mt19937 rng(seed * 7919u + (unsigned)pool);
            ScopeModel model;
            std::string in, want;
            GrowTree(rng, model, 9, pool, &in, &want);
            size_t live = LiveBlocks();
            Result r = canon(in);
            EXPECT_EQ(r.errors, 0) << "pool " << pool << " seed " << seed;
            EXPECT_EQ(r.out, want) << "pool " << pool << " seed " << seed;
            EXPECT_EQ(LiveBlocks(), live);
        }
    }

    // A long chain: every level binds its own prefix and rebinds one of the
    // levels above, which the levels below then see.
    const int depth = 3000;
    std::string in, want;
    for (int i = 0; i < depth; i++) {
        std::string own = "p" + std::to_string(i);
        std::string back = "p" + std::to_string(i / 2);
        in += "<" + own + ":e xmlns:" + own + "=\"u" + std::to_string(i) + "\"";
        if (i > 0)
            in += " xmlns:" + back + "=\"u" + std::to_string(i / 2) + "\"";
        in += ">";
        want += "<" + own + ":e xmlns:" + own + "=\"u" + std::to_string(i) + "\">";
    }
    for (int i = depth - 1; i >= 0; i--) {
        in += "</p" + std::to_string(i) + ":e>";
        want += "</p" + std::to_string(i) + ":e>";
    }
    Result r = canon(in);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.out, want);
}

// The index of bindings against the plain model: random scopes opened and
// closed, each binding a few prefixes from pools of several sizes; every
// prefix of the pool is looked up after every step.
TEST(XmlCanon, NamespaceIndexAgreesWithTheScopeModel) {
    for (int pool : {2, 17, 300}) {
        std::mt19937 rng((unsigned)pool);
        NamespaceIndex index;
        ScopeModel model;
        std::vector<std::string> names;
        for (int i = 0; i < pool; i++)
            names.push_back(i == 0 ? "" : "q" + std::to_string(i * 31));
        // Strings live as long as the scope that declared them.
        std::vector<std::vector<std::string>> strings;
        for (int step = 0; step < 4000; step++) {
            bool open = model.scopes.empty() || (rng() % 100) < (step < 2000 ? 60u : 40u);
            if (open) {
                size_t n = rng() % 5;
                ASSERT_TRUE(index.Reserve(n));
                model.scopes.emplace_back();
                strings.emplace_back();
                strings.back().reserve(2 * n);
                for (size_t i = 0; i < n; i++) {
                    // An element declares a prefix once.
                    const std::string &prefix = names[rng() % names.size()];
                    bool taken = false;
                    for (const auto &d : model.scopes.back())
                        taken |= d.first == prefix;
                    if (taken)
                        continue;
                    strings.back().push_back(prefix);
                    const char *p = strings.back().back().c_str();
                    strings.back().push_back("u" + std::to_string(step) + "." + std::to_string(i));
                    const char *u = strings.back().back().c_str();
                    index.Bind(p, u);
                    model.scopes.back().emplace_back(prefix, strings.back().back());
                }
            } else {
                index.Unbind(model.scopes.back().size());
                model.scopes.pop_back();
                strings.pop_back();
            }
            for (const std::string &name : names) {
                const char *got = index.Lookup(name.c_str());
                const std::string *expected = model.Lookup(name);
                ASSERT_EQ(got != nullptr, expected != nullptr) << "step " << step << " " << name;
                if (got) {
                    ASSERT_EQ(std::string(got), *expected) << "step " << step << " " << name;
                }
            }
        }
        EXPECT_EQ(index.Lookup("not in any pool"), nullptr);
    }
}

// Allocation failures over many declarations, enough bindings for the index
// to build and grow its table.
TEST(XmlCanon, AllocationFailuresWithManyBindings) {
    std::string in, want;
    for (int i = 0; i < 40; i++) {
        std::string n = std::to_string(i);
        in += "<p" + n + ":e xmlns:p" + n + "=\"u\"";
        if (i > 0)
            in += " xmlns:p" + std::to_string(i / 3) + "=\"u\"";
        in += " b=\"x\" a=\"" + n + "\">";
        want += "<p" + n + ":e xmlns:p" + n + "=\"u\" a=\"" + n + "\" b=\"x\">";
    }
    in += "<p1:e xmlns:p1=\"v\"/>";
    want += "<p1:e xmlns:p1=\"v\"></p1:e>";
    for (int i = 39; i >= 0; i--) {
        in += "</p" + std::to_string(i) + ":e>";
        want += "</p" + std::to_string(i) + ":e>";
    }
    ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
        Result r = canon(in);
        if (run.fail_at == 0) {
            EXPECT_EQ(r.out, want);
        }
        return r.errors == 0 && r.out == want;
    });
}

namespace {

// Canonicalizes text cut out of a document with the declarations in force
// around it (prefix, URI), inclusive or exclusive, with a prefix list.
Result canon_in_context(const std::string &text, const std::vector<std::pair<std::string, std::string>> &outside,
                        bool exclusive, const char *prefixes = nullptr) {
    CDictionary in_force;
    for (const auto &d : outside)
        EXPECT_EQ(in_force.Add(d.first.c_str(), d.second.c_str()), 1);
    dovovi::XMLCanonContext ns = {&in_force, exclusive, prefixes};
    std::vector<unsigned char> block(text.begin(), text.end());
    Result r;
    r.errors = XML_CanonicalizeInContext(&r.out, block.empty() ? nullptr : block.data(), block.size(), &ns, collect);
    return r;
}

}  // namespace

// An element cut out of its document with the namespaces in force around
// it: Canonical XML 1.0 declares all of them on the first element, the
// exclusive form each prefix where it is first used (element names and
// attributes), the prefix list as Canonical XML 1.0 would.  The expected
// forms are those lxml (libxml2's C14N) gives for the same element in its
// document, and xmlsec1's for the prefix lists.
TEST(XmlCanon, CanonicalizationInContext) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"e", "urn:e"}, {"m", "urn:m"}, {"", "urn:d"}, {"u", "urn:u"}};
    const std::string body1 = "<e:Body u:id=\"1\"><m:R><X/></m:R></e:Body>";
    const std::string body2 = "<e:Body xmlns:m=\"urn:m\" xmlns:n=\"urn:n\"><m:R><m:S xmlns:m=\"urn:m2\"/><m:T/>"
                              "</m:R><P/></e:Body>";
    const std::vector<std::pair<std::string, std::string>> only_e = {{"e", "urn:e"}};
    const std::vector<std::pair<std::string, std::string>> pq = {{"e", "urn:e"}, {"p", "urn:p"}, {"q", "urn:q"}};
    // A prefix too long for the exclusive form's fixed buffer of a prefix.
    const std::string q100(100, 'q');
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> outside;
        bool exclusive;
        const char *prefixes;
        std::string out;
    } cases[] = {
        {"inclusive, all from the Envelope", body1, env, false, nullptr,
         "<e:Body xmlns=\"urn:d\" xmlns:e=\"urn:e\" xmlns:m=\"urn:m\" xmlns:u=\"urn:u\" u:id=\"1\"><m:R><X></X></m:R>"
         "</e:Body>"},
        {"exclusive, all from the Envelope", body1, env, true, nullptr,
         "<e:Body xmlns:e=\"urn:e\" xmlns:u=\"urn:u\" u:id=\"1\"><m:R xmlns:m=\"urn:m\"><X xmlns=\"urn:d\"></X></m:R>"
         "</e:Body>"},
        {"inclusive, declared on the Body", body2, only_e, false, nullptr,
         "<e:Body xmlns:e=\"urn:e\" xmlns:m=\"urn:m\" xmlns:n=\"urn:n\"><m:R><m:S xmlns:m=\"urn:m2\"></m:S><m:T></m:T>"
         "</m:R><P></P></e:Body>"},
        {"exclusive, declared on the Body", body2, only_e, true, nullptr,
         "<e:Body xmlns:e=\"urn:e\"><m:R xmlns:m=\"urn:m\"><m:S xmlns:m=\"urn:m2\"></m:S><m:T></m:T></m:R><P></P>"
         "</e:Body>"},
        {"inclusive, default undeclared inside",
         "<Body><R xmlns=\"\"><S xmlns=\"urn:d\"/></R></Body>",
         {{"", "urn:d"}},
         false,
         nullptr,
         "<Body xmlns=\"urn:d\"><R xmlns=\"\"><S xmlns=\"urn:d\"></S></R></Body>"},
        {"exclusive, default undeclared inside",
         "<Body><R xmlns=\"\"><S xmlns=\"urn:d\"/></R></Body>",
         {{"", "urn:d"}},
         true,
         nullptr,
         "<Body xmlns=\"urn:d\"><R xmlns=\"\"><S xmlns=\"urn:d\"></S></R></Body>"},
        {"inclusive, unused outside prefixes", "<e:Body><x/></e:Body>", pq, false, nullptr,
         "<e:Body xmlns:e=\"urn:e\" xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><x></x></e:Body>"},
        {"exclusive, unused outside prefixes", "<e:Body><x/></e:Body>", pq, true, nullptr,
         "<e:Body xmlns:e=\"urn:e\"><x></x></e:Body>"},
        {"exclusive, a prefix list", "<e:Body><x/></e:Body>", pq, true, " p\t#default  ",
         "<e:Body xmlns:e=\"urn:e\" xmlns:p=\"urn:p\"><x></x></e:Body>"},
        {"exclusive, #default in force",
         "<e:Body><x/></e:Body>",
         {{"e", "urn:e"}, {"", "urn:d"}},
         true,
         "#default",
         "<e:Body xmlns=\"urn:d\" xmlns:e=\"urn:e\"><x></x></e:Body>"},
        {"exclusive, long prefixes",
         "<" + q100 + ":Body x" + q100 + ":id=\"1\"><" + q100 + ":x/></" + q100 + ":Body>",
         {{q100, "urn:q"}, {"x" + q100, "urn:x"}},
         true,
         nullptr,
         "<" + q100 + ":Body xmlns:" + q100 + "=\"urn:q\" xmlns:x" + q100 + "=\"urn:x\" x" + q100 + ":id=\"1\"><" +
             q100 + ":x></" + q100 + ":x></" + q100 + ":Body>"},
        {"exclusive, own declaration wins", "<e:Body xmlns:e=\"urn:own\"><e:x/></e:Body>", only_e, true, nullptr,
         "<e:Body xmlns:e=\"urn:own\"><e:x></e:x></e:Body>"},
        {"no outside, exclusive",
         "<a xmlns:b=\"urn:b\"><b:c/></a>",
         {},
         true,
         nullptr,
         "<a><b:c xmlns:b=\"urn:b\"></b:c></a>"},
        {"xml prefix never declared",
         "<a xml:lang=\"en\"/>",
         {{"xml", "http://www.w3.org/XML/1998/namespace"}},
         false,
         nullptr,
         "<a xml:lang=\"en\"></a>"},
    };
    for (const Case &c : cases) {
        Result r = canon_in_context(c.text, c.outside, c.exclusive, c.prefixes);
        EXPECT_EQ(r.errors, 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
    // Without a context the function is Canonical XML 1.0 of the text alone.
    std::vector<unsigned char> text = {'<', 'a', '/', '>'};
    std::string out;
    EXPECT_EQ(XML_CanonicalizeInContext(&out, text.data(), text.size(), nullptr, collect), 0);
    EXPECT_EQ(out, "<a></a>");
}

TEST(XmlCanon, CanonicalizationInContextAllocationFailures) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"e", "urn:e"}, {"m", "urn:m"}, {"", "urn:d"}, {"u", "urn:u"}, {"p", "urn:p"}};
    const std::string body = "<e:Body u:id=\"1\" xmlns:n=\"urn:n\"><m:R><X/><n:Y/></m:R></e:Body>";
    for (bool exclusive : {false, true}) {
        Result whole = canon_in_context(body, env, exclusive, "p");
        ASSERT_EQ(whole.errors, 0);
        ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
            CDictionary in_force;
            for (const auto &d : env)
                if (in_force.Add(d.first.c_str(), d.second.c_str()) != 1)
                    return false;
            dovovi::XMLCanonContext ns = {&in_force, exclusive, "p"};
            std::vector<unsigned char> block(body.begin(), body.end());
            std::string out;
            int errors = XML_CanonicalizeInContext(&out, block.data(), block.size(), &ns, collect);
            return errors == 0 && out == whole.out;
        });
    }
}
