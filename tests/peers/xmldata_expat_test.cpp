// The tokenizer against expat: for a corpus of documents, the start tags,
// end tags and texts we hand out agree with what expat reports, once the
// tokenizer's documented ways are applied to expat's events:
//   - attributes come as one raw text (here parsed and decoded for the
//     comparison);
//   - comments and processing instructions are skipped, and CDATA content
//     is character data: the text between two tags is one text whatever
//     stands in it;
//   - a text record follows every start tag and every end tag inside an
//     element, empty or not (empty ones are left out of the comparison);
//   - with white-space skipping on, texts are trimmed.
// Documents that expat rejects, and the few it accepts that the tokenizer
// refuses, are listed with what the tokenizer does instead.
#include <expat.h>
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "charencoding.h"
#include "xml_tokens.h"
#include "xmldata.h"

using namespace dovovi;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && IsSpace(s[a]))
        a++;
    while (b > a && IsSpace(s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

std::string UTF8(unsigned long c) {
    unsigned char b[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(c, b, 4, '.');
    return std::string(reinterpret_cast<char *>(b), n);
}

// Attribute value as an XML processor reports it: literal white space
// becomes a space, then references are resolved.
std::string DecodeAttributeValue(const std::string &raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c == '&') {
            size_t semi = raw.find(';', i);
            std::string name = raw.substr(i + 1, semi - i - 1);
            if (name == "lt")
                out += '<';
            else if (name == "gt")
                out += '>';
            else if (name == "amp")
                out += '&';
            else if (name == "quot")
                out += '"';
            else if (name == "apos")
                out += '\'';
            else if (name.size() > 1 && name[1] == 'x')
                out += UTF8(strtoul(name.c_str() + 2, nullptr, 16));
            else
                out += UTF8(strtoul(name.c_str() + 1, nullptr, 10));
            i = semi;
        } else {
            out += c;
        }
    }
    return out;
}

// The tokenizer's raw attribute text as name="value" pairs in order.
std::string ParseRawAttributes(const std::string &raw) {
    std::string out;
    size_t i = 0;
    for (;;) {
        while (i < raw.size() && IsSpace(raw[i]))
            i++;
        if (i >= raw.size())
            break;
        size_t name_start = i;
        while (i < raw.size() && raw[i] != '=' && !IsSpace(raw[i]))
            i++;
        std::string name = raw.substr(name_start, i - name_start);
        while (i < raw.size() && (IsSpace(raw[i]) || raw[i] == '='))
            i++;
        if (i >= raw.size())
            return out + "<unparsed>";
        char quote = raw[i++];
        size_t end = raw.find(quote, i);
        if (end == std::string::npos)
            return out + "<unparsed>";
        out += " " + name + "=\"" + DecodeAttributeValue(raw.substr(i, end - i)) + "\"";
        i = end + 1;
    }
    return out;
}

// What the tokenizer hands out, in the comparable form.
struct Outcome {
    std::vector<std::string> tokens;
    int code = -1;
};

Outcome OurTokens(const std::string &doc, bool skip) {
    std::string bytes = doc;
    BufferInputStream in(&bytes[0], bytes.size(), true);
    XMLStreamParserInput p(&in);
    p.SetUTF8(true);
    p.SetSkipWhiteSpace(skip);
    Outcome o;
    XMLBasicElement *e;
    while ((o.code = p.GetNextXMLElement(&e)) == 0) {
        if (e->kind == 0)
            o.tokens.push_back("S(" + std::string(e->name) + ParseRawAttributes(e->attributes) + ")");
        else if (e->kind == 1)
            o.tokens.push_back("E(" + std::string(e->name) + ")");
        else if (e->name[0])
            o.tokens.push_back("T(" + std::string(e->name) + ")");
    }
    return o;
}

// expat's events turned into the tokens the tokenizer should hand out.
struct ExpatRun {
    bool skip;
    std::vector<std::string> tokens;
    // The character data since the last tag: text runs and CDATA content
    // (comments and instructions in between leave it one text).
    std::string text;
    int depth = 0;

    void Flush() {
        std::string t = skip ? Trim(text) : text;
        if (depth > 0 && !t.empty())
            tokens.push_back("T(" + t + ")");
        text.clear();
    }

    static void XMLCALL Start(void *self, const XML_Char *name, const XML_Char **atts) {
        ExpatRun *r = static_cast<ExpatRun *>(self);
        r->Flush();
        std::string s = "S(" + std::string(name);
        for (int i = 0; atts[i]; i += 2)
            s += " " + std::string(atts[i]) + "=\"" + atts[i + 1] + "\"";
        r->tokens.push_back(s + ")");
        r->depth++;
    }
    static void XMLCALL End(void *self, const XML_Char *name) {
        ExpatRun *r = static_cast<ExpatRun *>(self);
        r->Flush();
        r->tokens.push_back("E(" + std::string(name) + ")");
        r->depth--;
    }
    static void XMLCALL Characters(void *self, const XML_Char *s, int len) {
        static_cast<ExpatRun *>(self)->text.append(s, len);
    }
};

// expat's verdict and the expected tokens; false when expat rejects.
bool ExpatTokens(const std::string &doc, bool skip, ExpatRun &run) {
    run.skip = skip;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &run);
    XML_SetElementHandler(parser, ExpatRun::Start, ExpatRun::End);
    XML_SetCharacterDataHandler(parser, ExpatRun::Characters);
    bool ok = XML_Parse(parser, doc.data(), (int)doc.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

void Compare(const std::string &doc, const std::string &what, bool with_skipping = true) {
    for (bool skip : {true, false}) {
        if (skip && !with_skipping)
            continue;
        ExpatRun run;
        ASSERT_TRUE(ExpatTokens(doc, skip, run)) << "expat rejects " << what;
        Outcome ours = OurTokens(doc, skip);
        EXPECT_EQ(ours.code, -1) << what << " skip=" << skip;
        EXPECT_EQ(ours.tokens, run.tokens) << what << " skip=" << skip;
    }
}

// --- a generated corpus ------------------------------------------------------

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string Document() {
        std::string d;
        if (Chance(2))
            d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (Chance(3))
            d += "<!-- generated -->\n";
        if (Chance(4))
            d += "<!DOCTYPE root [<!ELEMENT root ANY>]>\n";
        d += Element(0);
        if (Chance(3))
            d += "\n<?trailer x?>\n";
        return d;
    }

  private:
    bool Chance(int n) { return rng_() % n == 0; }
    int Pick(int n) { return (int)(rng_() % n); }

    std::string Name() {
        static const char *const prefixes[] = {"", "", "soap:", "cwmp:", "ds:", "x-1.y:"};
        static const char *const locals[] = {"Envelope", "Body",   "Inform", "Name", "Value", "ParameterValueStruct",
                                             "a",        "_b.c-d", "Größe",  "数据"};
        return std::string(prefixes[Pick(6)]) + locals[Pick(10)];
    }

    std::string Text() {
        static const char *const pieces[] = {
            "InternetGatewayDevice.DeviceInfo.",
            "1 &lt; 2",
            "&amp;",
            "&#x20AC;",
            "&#233;",
            "Ærø",
            " ",
            "\n  ",
            "\t",
            "quote \" and '",
            "a > b",
            "&quot;&apos;",
            "€",
            "😀",
            "x",
        };
        std::string t;
        int n = Pick(6);
        for (int i = 0; i < n; i++)
            t += pieces[Pick(15)];
        if (Chance(40))
            t += std::string(20000 + Pick(20000), 'L');
        return t;
    }

    std::string Attributes() {
        std::string a;
        int n = Pick(4);
        for (int i = 0; i < n; i++) {
            char q = Chance(2) ? '"' : '\'';
            std::string value = Chance(2) ? "v&amp;&lt;&#x41;" : "http://x/y?z=1";
            if (Chance(3))
                value += "\t\nw";
            a += std::string(Chance(2) ? " " : "\n  ") + "at" + std::to_string(i) + (Chance(2) ? "=" : " = ") + q +
                 value + q;
        }
        if (Chance(3))
            a += " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"";
        if (Chance(4))
            a += " ";
        return a;
    }

    std::string Element(int depth) {
        std::string name = Name();
        std::string e = "<" + name + Attributes();
        if (Chance(5))
            return e + "/>";
        e += ">";
        int children = depth > 6 ? 0 : Pick(5);
        e += Text();
        for (int i = 0; i < children; i++) {
            int kind = Pick(10);
            if (kind == 0)
                e += "<!-- note <x> -->" + (Chance(8) ? Text() : std::string(Chance(2) ? "\n " : ""));
            else if (kind == 1)
                e += "<?pi data?>";
            else if (kind == 2)
                e += "<![CDATA[raw & text]]>";
            else
                e += Element(depth + 1) + Text();
        }
        return e + "</" + name + ">";
    }

    std::mt19937 rng_;
};

}  // namespace

TEST(XMLTokenizerVersusExpat, HandWrittenDocuments) {
    const char *const docs[] = {
        "<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n <soap:Header>\n  <cwmp:ID soap:mustUnderstand=\"1\">42</cwmp:ID>\n"
        " </soap:Header>\n <soap:Body>\n  <cwmp:GetParameterValuesResponse>\n   <ParameterList "
        "soap:arrayType=\"cwmp:ParameterValueStruct[1]\">\n    <ParameterValueStruct>\n"
        "     <Name>InternetGatewayDevice.DeviceInfo.SoftwareVersion</Name>\n     <Value "
        "xsi:type=\"xsd:string\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">1.2 &lt;beta&gt;</Value>\n"
        "    </ParameterValueStruct>\n   </ParameterList>\n  </cwmp:GetParameterValuesResponse>\n </soap:Body>\n"
        "</soap:Envelope>\n",
        "<a xmlns='urn:1'><b:c xmlns:b='urn:2'><b:d b:e='&#x3C;&#60;'/></b:c></a>",
        "<r>text &amp; more<!-- comment -->\n</r>",
        "<r><![CDATA[<not a tag>]]></r>",
        "<r>a<![CDATA[b]]>\n  <x/>c</r>",
        "<r><?target data?><x/></r>",
        "<r>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 &#x1F600;</r>",
        "<r a=\"&quot;'\" b='\"&apos;'/>",
        "<!DOCTYPE r [\n<!ELEMENT r (#PCDATA)>\n<!ATTLIST r x CDATA #IMPLIED>\n]>\n<r x='1'>y</r>",
        "<r>]]&gt;</r>",
        "<r>a > b</r>",
        // Markup holding what older tokenizers counted or stopped at.
        "<!-- generated by acs > v2 --><?acs a > b?>\n<r><!-- < --><![CDATA[<]]></r>",
        "<r>x<!--c-->y<?p ?>z</r>",
        "<r><![CDATA[x]]>y</r>",
        "<r>\n  <![CDATA[ a ]] > ]]]]>\n</r>",
        "<!DOCTYPE r [<!ENTITY e \"a>b]\"><!-- ] ' > --><?p ] > ?>]>\n<r/>",
        // Line ends: CR LF and CR read as LF, in text and in attribute values.
        "<r a='1\r\n2'>x\r\ny\rz<![CDATA[\r\n]]></r>",
        "<r><![CDATA[c\rd\r]]></r>",
        "\xEF\xBB\xBF<r>after a byte-order mark</r>",
    };
    for (const char *d : docs)
        Compare(d, d);
    // Trimming takes white space off both ends however it was written.
    Compare("<r>&#9;&#10;tab and line&#32;</r>", "references to white space");
    Compare("<r> <![CDATA[ cdata ]]> </r>", "white space in CDATA");
}

TEST(XMLTokenizerVersusExpat, GeneratedDocuments) {
    Generator g(20240611);
    for (int i = 0; i < 300; i++) {
        std::string doc = g.Document();
        Compare(doc, "generated document " + std::to_string(i) + ":\n" + doc.substr(0, 2000));
        if (HasFatalFailure())
            return;
    }
}

TEST(XMLTokenizerVersusExpat, DocumentsExpatRejects) {
    // What the tokenizer does with documents that are not well-formed XML:
    // a negative code, or (0) it reads them, because attributes are not
    // checked, several top-level elements are allowed, references are not
    // checked, a comment may hold "--", declarations are not checked, and
    // bad UTF-8 reads as '?'.
    struct Case {
        const char *what;
        std::string doc;
        int ours;
    } cases[] = {
        {"unclosed element", "<a><b></b>", -12},
        {"mismatched end tag", "<a><b></a>", -8},
        {"end tag at top level", "</a>", -5},
        {"text at top level", "x<a/>", -2},
        {"space after <", "< a/>", -13},
        {"end inside a tag", "<a", -10},
        {"end inside attributes", "<a b='1", -14},
        {"end inside a comment", "<a><!-- x", -10},
        {"'/' not followed by '>'", "<a/ >", -22},
        {"empty document", "", -1},
        {"unquoted attribute", "<a x=1/>", 0},
        {"'<' in an attribute", "<a x='<'/>", 0},
        {"duplicate attribute", "<a x='1' x='2'/>", 0},
        {"two top-level elements", "<a/><b/>", 0},
        {"undefined entity", "<a>&nbsp;</a>", 0},
        {"reference to zero", "<a>&#0;</a>", 0},
        {"reference beyond Unicode", "<a>&#x110000;</a>", 0},
        {"bare ampersand", "<a>a & b</a>", 0},
        {"double hyphen in a comment", "<a><!-- a -- b --></a>", 0},
        {"XML declaration later on", "<a/><?xml version='1.0'?>", 0},
        {"invalid UTF-8", "<a>\xFF</a>", 0},
        {"name starting with a digit", "<1a/>", 0},
        {"DOCTYPE after the root", "<a>x</a><!DOCTYPE a>", 0},
    };
    for (const Case &c : cases) {
        ExpatRun run;
        EXPECT_FALSE(ExpatTokens(c.doc, true, run)) << "expat accepts " << c.what;
        Outcome ours = OurTokens(c.doc, true);
        if (c.ours == 0)
            EXPECT_EQ(ours.code, -1) << c.what;
        else
            EXPECT_EQ(ours.code, c.ours) << c.what;
    }
}

TEST(XMLTokenizerVersusExpat, DocumentsOnlyExpatAccepts) {
    // Well-formed XML that the tokenizer refuses by design.
    struct Case {
        const char *what;
        std::string doc;
        int ours;
    } cases[] = {
        {"white space before '>' of an end tag", "<a></a >", -7},
        {"text of 65536 characters", "<a>" + std::string(65536, 'x') + "</a>", -12},
    };
    for (const Case &c : cases) {
        ExpatRun run;
        EXPECT_TRUE(ExpatTokens(c.doc, true, run)) << "expat rejects " << c.what;
        EXPECT_EQ(OurTokens(c.doc, true).code, c.ours) << c.what;
    }
}
