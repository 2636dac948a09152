// Our canonical form against libxml2's (xmllint --c14n, inclusive Canonical
// XML 1.0) on small elements.  Where none of the canonicalizer's departures
// applies the two are byte for byte equal; where one applies, ours is
// xmllint's output with exactly the change that the departure describes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_dir.h"
#include "xmlcanon.h"

namespace {

int collect(void *context, unsigned char b) {
    static_cast<std::string *>(context)->push_back((char)b);
    return 0;
}

class XmllintC14n : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(system("xmllint --version >/dev/null 2>&1"), 0) << "xmllint (Debian package libxml2-utils) is needed";
    }
    void TearDown() override { EXPECT_TRUE(dir_.Remove()) << "cannot remove " << dir_.path(); }

    // xmllint's canonical form of the document text; false when it refuses.
    // huge lifts libxml2's limits (nesting beyond 256 levels).
    bool xmllint(const std::string &text, std::string *out, bool huge = false) {
        std::string path = dir_.Write("in.xml", text);
        tolvnet_test::CommandResult r = tolvnet_test::RunCommand(std::string("xmllint ") + (huge ? "--huge " : "") +
                                                                 "--c14n '" + path + "' 2>/dev/null");
        *out = r.out;
        return r.status == 0;
    }

    static int ours(const std::string &text, std::string *out) {
        std::vector<unsigned char> block(text.begin(), text.end());
        out->clear();
        return XML_Canonicalize(out, block.data(), block.size(), nullptr, collect);
    }

    tolvnet_test::TempDir dir_{"tolvnet-c14n"};
};

struct Same {
    const char *what;
    std::string text;
};

TEST_F(XmllintC14n, EqualWhereNoDepartureApplies) {
    const std::vector<Same> cases = {
        {"attribute order", "<a b=\"2\" a=\"1\" c='3'/>"},
        {"empty elements", "<a><b/><c x=\"1\"/></a>"},
        {"namespace declarations sorted, default first",
         "<a xmlns:z=\"urn:z\" xmlns:b=\"urn:b\" xmlns=\"urn:d\"><z:b/></a>"},
        {"superfluous declaration dropped", "<p:a xmlns:p=\"urn:p\"><p:b xmlns:p=\"urn:p\">x</p:b></p:a>"},
        {"rebinding written", "<p:a xmlns:p=\"urn:p\"><p:b xmlns:p=\"urn:q\"/></p:a>"},
        {"default namespace undeclared inside", "<a xmlns=\"urn:d\"><b xmlns=\"\"><c xmlns=\"\"/></b></a>"},
        {"xmlns=\"\" at the top", "<a xmlns=\"\"><b/></a>"},
        {"prefixed attribute after unprefixed ones", "<a xmlns:p=\"urn:p\" p:x=\"1\" b=\"2\" a=\"3\"/>"},
        {"references in content", "<a>1 &lt; 2 &amp;&amp; 3 &gt; 2 &#x20AC;&#65;&#x42; &quot;q&quot; &apos;s</a>"},
        {"carriage return from a reference", "<a>x&#13;y&#xD;</a>"},
        {"quotes and > in content", "<a>\"'> </a>"},
        {"attribute escaping", "<a b=\"&lt;&amp;&quot;'\" c='\"' d=\"&#9;&#10;&#13;\"/>"},
        {"text after child elements", "<a>x<b/>tail<c>y</c>z &amp; more<d/>\n</a>"},
        {"white space between elements", "<a>\n  <b>t</b>\n\t<c/>\n</a>"},
        {"non-ASCII names, values and text",
         "<\xC3\xA9l a\xE2\x82\xAC=\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\">gr\xC3\xBC\xC3\x9F "
         "\xF0\x9F\x98\x80</\xC3\xA9l>"},
        {"a SOAP body", "<soap:Body xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" Id=\"b\">"
                        "<m:Inform xmlns:m=\"urn:dslforum-org:cwmp-1-0\"><Event count=\"1\" kind='x'>"
                        "<Code>1 BOOT</Code></Event><Empty/></m:Inform></soap:Body>"},
    };
    for (const Same &c : cases) {
        std::string theirs, mine;
        ASSERT_TRUE(xmllint(c.text, &theirs)) << c.what << ": xmllint refused it";
        EXPECT_EQ(ours(c.text, &mine), 0) << c.what;
        EXPECT_EQ(mine, theirs) << c.what;
    }
}

// A tree of elements where each declares a few prefixes from a pool, some
// the default namespace, and carries a few attributes; element names use
// the prefixes in force.  Small pools hide and repeat bindings often, large
// ones keep many distinct prefixes in force.
void GrowTree(std::mt19937 &rng, int depth, int pool, std::vector<int> *bound, std::string *out) {
    std::vector<int> declared;
    std::string attributes;
    for (int i = (int)(rng() % 5); i > 0; i--) {
        int n = (int)(rng() % (unsigned)pool);
        bool taken = false;
        for (int d : declared)
            taken |= d == n;
        if (taken)
            continue;
        declared.push_back(n);
        std::string uri = "urn:" + std::to_string(rng() % 3);
        if (n == 0)
            attributes += rng() % 4 ? " xmlns=\"" + uri + "\"" : " xmlns=\"\"";
        else
            attributes += " xmlns:p" + std::to_string(n) + "=\"" + uri + "\"";
    }
    for (int i = (int)(rng() % 4); i > 0; i--)
        attributes += " a" + std::to_string(10 * i + (int)(rng() % 10)) + "=\"" + std::to_string(rng() % 100) + "\"";
    size_t outer = bound->size();
    for (int d : declared)
        if (d != 0)
            bound->push_back(d);
    std::string name =
        bound->empty() || rng() % 3 == 0 ? "e" : "p" + std::to_string((*bound)[rng() % bound->size()]) + ":e";
    *out += "<" + name + attributes + ">";
    if (depth > 0)
        for (int i = 1 + (int)(rng() % 3); i > 0; i--)
            GrowTree(rng, depth - 1 - (int)(rng() % 3), pool, bound, out);
    else
        *out += "t";
    *out += "</" + name + ">";
    bound->resize(outer);
}

// Shapes a hostile peer may send, still well within what xmllint takes:
// thousands of attributes or declarations on one element, a long chain of
// nested declarations, trees with many bindings in force.
TEST_F(XmllintC14n, EqualOnLargeShapes) {
    std::vector<Same> cases;
    std::string many = "<a";
    for (int i = 4999; i >= 0; i--)
        many += " a" + std::to_string((i * 7919) % 5000) + "=\"" + std::to_string(i) + "\"";
    cases.push_back({"5000 attributes", many + "/>"});
    many = "<a";
    for (int i = 4999; i >= 0; i--)
        many += " xmlns:p" + std::to_string((i * 7919) % 5000) + "=\"urn:" + std::to_string(i) + "\"";
    cases.push_back({"5000 declarations", many + "><b xmlns:p17=\"urn:other\"/></a>"});
    std::string chain, tail;
    // (libxml2's canonicalization takes time in proportion to the cube of the
    // depth here: 2000 levels cost it half a minute.)
    for (int i = 0; i < 300; i++) {
        std::string p = "p" + std::to_string(i), q = "p" + std::to_string(i / 2);
        chain += "<" + p + ":e xmlns:" + p + "=\"urn:" + std::to_string(i % 7) + "\"";
        if (i > 0)
            chain += " xmlns:" + q + "=\"urn:" + std::to_string(i % 5) + "\"";
        chain += ">";
        tail = "</" + p + ":e>" + tail;
    }
    cases.push_back({"300 nested elements with distinct prefixes and rebindings", chain + tail});
    for (int pool : {3, 50, 2000}) {
        std::mt19937 rng((unsigned)pool);
        std::vector<int> bound;
        std::string tree;
        GrowTree(rng, 10, pool, &bound, &tree);
        cases.push_back({"a tree of declarations", tree});
    }
    for (const Same &c : cases) {
        std::string theirs, mine;
        ASSERT_TRUE(xmllint(c.text, &theirs, true)) << c.what << ": xmllint refused it";
        EXPECT_EQ(ours(c.text, &mine), 0) << c.what;
        EXPECT_EQ(mine, theirs) << c.what;
    }
}

// Each case names the departure and gives the change that turns xmllint's
// output into ours: `from` (in xmllint's output) becomes `to`.
struct Departure {
    const char *departure;
    std::string text;
    std::string from;
    std::string to;
};

TEST_F(XmllintC14n, DiffersExactlyAsEachDepartureSays) {
    const std::vector<Departure> cases = {
        {"'>' in an attribute value is written as &gt;", "<a b=\"x>y\"/>", "\"x>y\"", "\"x&gt;y\""},
        {"attribute values are not normalised: a literal tab", "<a b=\"x\ty\"/>", "\"x y\"", "\"x&#x9;y\""},
        {"attribute values are not normalised: a literal line feed", "<a b=\"x\ny\"/>", "\"x y\"", "\"x&#xA;y\""},
        {"attribute values are not normalised: a literal carriage return", "<a b=\"x\ry\"/>", "\"x y\"", "\"x&#xD;y\""},
        {"a literal carriage return in content is dropped, not made a line feed", "<a>x\r\ny\rz</a>", "x\ny\nz",
         "x\nyz"},
        {"attributes sorted by the name as written, not by namespace first", "<a xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"/>",
         " y=\"2\" p:x=\"1\"", " p:x=\"1\" y=\"2\""},
        {"attributes sorted by the name as written, not by namespace URI",
         "<a xmlns:a=\"urn:z\" xmlns:b=\"urn:a\" a:x=\"1\" b:x=\"2\"/>", " b:x=\"2\" a:x=\"1\"",
         " a:x=\"1\" b:x=\"2\""},
        {"an XML declaration reads as an empty element", "<?xml version=\"1.0\"?><a/>", "<a>",
         "<?xml version=\"1.0\"></?xml><a>"},
        {"white space around the outermost element is written", "\n <a/>\t\n", "<a></a>", "\n <a></a>\t\n"},
        {"an end tag is written from its own text", "<a></a >", "</a>", "</a >"},
    };
    for (const Departure &c : cases) {
        std::string theirs, mine;
        ASSERT_TRUE(xmllint(c.text, &theirs)) << c.departure << ": xmllint refused it";
        EXPECT_EQ(ours(c.text, &mine), 0) << c.departure;
        size_t at = theirs.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.departure << ": xmllint wrote " << theirs;
        ASSERT_EQ(theirs.find(c.from, at + 1), std::string::npos) << c.departure;
        std::string expected = theirs;
        expected.replace(at, c.from.size(), c.to);
        EXPECT_EQ(mine, expected) << c.departure;
        EXPECT_NE(mine, theirs) << c.departure;
    }
}

// Comments, processing instructions and CDATA sections are not recognised:
// the canonicalizer reports errors instead of a form that differs silently
// (a processing instruction reads as an empty element).
TEST_F(XmllintC14n, UnrecognisedConstructsAreErrorsOrVisible) {
    struct Construct {
        const char *what;
        std::string text;
        bool error;
    };
    const std::vector<Construct> cases = {
        {"comment", "<a>x<!-- note -->y</a>", true},
        {"CDATA section", "<a><![CDATA[x<y]]></a>", true},
        {"processing instruction", "<a><?pi?></a>", false},
    };
    for (const Construct &c : cases) {
        std::string theirs, mine;
        ASSERT_TRUE(xmllint(c.text, &theirs)) << c.what;
        int errors = ours(c.text, &mine);
        EXPECT_EQ(errors != 0, c.error) << c.what;
        EXPECT_NE(mine, theirs) << c.what;
    }
}

}  // namespace
