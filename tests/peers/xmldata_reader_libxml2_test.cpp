// What the reader makes of XML as toolkits write it, against libxml2's
// xmlTextReader on the same bytes: for every element that holds only
// character data, the text we hand out (tokenizer, and the binding's string
// and string-list members) equals libxml2's content of that element.
// CDATA sections with markup characters in them, comments and processing
// instructions holding '>', a byte-order mark, a declared ISO-8859-1
// document, CR LF and CR line ends, pretty-printed lists and values with
// spaces of their own.
#include <gtest/gtest.h>

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "xmldata.h"

using namespace dovovi;

namespace {

using Leaves = std::vector<std::pair<std::string, std::string>>;

// libxml2's elements without element children, by name, with their content
// (text and CDATA joined, comments and instructions left out), in document
// order.  Empty when libxml2 finds the document not well-formed.
Leaves LibxmlLeaves(const std::string &doc) {
    Leaves leaves;
    xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), (int)doc.size(), "doc.xml", nullptr, XML_PARSE_NONET);
    if (!reader)
        return leaves;
    int r;
    while ((r = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            continue;
        std::string name = (const char *)xmlTextReaderConstName(reader);
        xmlNodePtr node = xmlTextReaderExpand(reader);
        if (!node)
            break;
        bool leaf = true;
        for (xmlNodePtr c = node->children; c; c = c->next)
            leaf = leaf && c->type != XML_ELEMENT_NODE;
        if (!leaf)
            continue;
        xmlChar *content = xmlNodeGetContent(node);
        leaves.push_back({name, content ? (const char *)content : ""});
        xmlFree(content);
    }
    bool ok = r == 0 && xmlTextReaderIsValid(reader) != -1;
    xmlFreeTextReader(reader);
    if (!ok)
        leaves.clear();
    return leaves;
}

// The same from our tokenizer (UTF-8 source and storage): a start tag
// followed by at most one text and its end tag.  *code gets the final
// result (-1 at the regular end).
Leaves OurLeaves(const std::string &doc, bool trim, int *code) {
    std::string bytes = doc;
    BufferInputStream in(&bytes[0], bytes.size(), true);
    XMLStreamParserInput p(&in);
    p.SetUTF8(true);
    p.SetSkipWhiteSpace(trim);
    Leaves leaves;
    std::string open, text;
    bool has_text = false;
    XMLBasicElement *e;
    while ((*code = p.GetNextXMLElement(&e)) == 0) {
        if (e->kind == XMLBasicElement::kStartTag) {
            open = e->name;
            has_text = false;
            text.clear();
        } else if (e->kind == XMLBasicElement::kText) {
            text = e->name;
            has_text = !open.empty();
        } else {
            if (open == e->name)
                leaves.push_back({open, has_text ? text : ""});
            open.clear();
        }
    }
    return leaves;
}

std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r'))
        e--;
    return s.substr(b, e - b);
}

// A structure for the binding's side: the root r holds a string V and a
// string list Names (any other element is skipped).
struct Root {
    char *v;
    string_list_elem *names;
};
XMLStructMember root_members[] = {
    {"V", MT_String, 0, offsetof(Root, v), nullptr, nullptr, nullptr, 0},
    {"Names", MT_Stringlist, 0, offsetof(Root, names), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription root_desc = {sizeof(Root), "r", root_members};

struct Bound {
    int rc = 0;
    std::string v;
    bool has_v = false;
    std::vector<std::string> names;  // in document order
};

Bound OurBinding(const std::string &doc, bool trim) {
    std::string bytes = doc;
    BufferInputStream in(&bytes[0], bytes.size(), true);
    XMLStreamParserInput p(&in);
    p.SetUTF8(true);
    p.SetSkipWhiteSpace(trim);
    xml_to_data_parser parser(&p);
    void *out = nullptr;
    Bound b;
    b.rc = parser.ParseStructOptional(&root_desc, &out, false, false);
    if (b.rc != 0 || !out)
        return b;
    Root *r = static_cast<Root *>(out);
    if (r->v) {
        b.v = r->v;
        b.has_v = true;
    }
    for (string_list_elem *n = r->names; n; n = n->next)
        b.names.insert(b.names.begin(), n->str);  // stored last item first
    FreeParsedXMLStructComplete(&root_desc, out);
    return b;
}

struct Case {
    const char *what;
    std::string doc;
};

const Case kCases[] = {
    {"CDATA with '<', '>' and ']]' inside", "<r><V><![CDATA[a<b>c]]d]>]]></V></r>"},
    {"CDATA holding a reference and markup", "<r><V><![CDATA[&amp; <x/> <!-- c -->]]></V></r>"},
    {"CDATA joined with the text around it", "<r><V>x &lt; <![CDATA[y < z]]> w</V></r>"},
    {"the CDATA-only value of a CWMP Inform", "<r><Manufacturer><![CDATA[abc]]></Manufacturer><V>v</V></r>"},
    {"a comment holding '>' before the root", "<!-- generated by acs > v2 -->\n<r><V>v</V></r>"},
    {"a comment holding '- >' before the root", "<!-- x - > y -->\n<r><V>v</V></r>"},
    {"an instruction holding '>' before the root", "<?acs a > b?>\n<r><V>v</V></r>"},
    {"comments and instructions between elements", "<r><!-- a > b --><V>v</V><?acs c > d?><W>w</W></r>"},
    {"a comment before the text of a value", "<r><V><!-- c -->abc</V></r>"},
    {"comments and instructions inside a value", "<r><V>ab<!-- c > d -->cd<?pi e > f?>ef</V></r>"},
    {"a DOCTYPE with an internal subset",
     "<!DOCTYPE r [<!ELEMENT r ANY><!-- ] > --><!ATTLIST r x CDATA 'a>]'>]>\n<r><V>v</V></r>"},
    {"a UTF-8 byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><V>caf\xC3\xA9</V></r>"},
    {"a byte-order mark without a declaration", "\xEF\xBB\xBF<r><V>v</V></r>"},
    {"ISO-8859-1 with bytes above 0x7F",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><V>Caf\xE9 na\xEFve \xA9\xFF</V><W>\xC3\xA9</W></r>"},
    {"CR LF line ends", "<?xml version=\"1.0\"?>\r\n<r>\r\n  <V>line 1\r\nline 2\r\n</V>\r\n  <W>x</W>\r\n</r>\r\n"},
    // (libxml2 2.9 keeps CR and CR LF inside CDATA as they are, against
    // XML 1.0 section 2.11; expat reads LF there as we do, which
    // peers/xmldata_expat_test.cpp compares.)
    {"CR line ends", "<r>\r  <V>line 1\rline 2\r\r</V>\r  <W>c\rd</W>\r</r>"},
    {"a pretty-printed string list",
     "<r>\n  <Names soap-enc:arrayType=\"xsd:string[3]\" xmlns:soap-enc=\"urn:e\">\n"
     "    <string>InternetGatewayDevice.DeviceInfo.</string>\n"
     "    <string>InternetGatewayDevice.ManagementServer.URL</string>\n"
     "    <string>InternetGatewayDevice.Time.</string>\n  </Names>\n  <V>v</V>\n</r>\n"},
    {"a pretty-printed list with tabs and CR LF",
     "<r>\r\n\t<Names>\r\n\t\t<string>A</string>\r\n\t\t<string> B </string>\r\n\t</Names>\r\n</r>"},
    // Values keep their own spaces (with trimming off) in a pretty-printed
    // document, lists included.
    {"values with leading and trailing spaces",
     "<r>\n  <V>  two spaces  </V>\n  <Names>\n    <string> one </string>\n    <string>\ttab\t</string>\n"
     "  </Names>\n</r>"},
    {"values of white space only", "<r>\n  <V>   </V>\n  <Names>\n    <string> </string>\n  </Names>\n</r>"},
};

}  // namespace

TEST(XMLReaderVersusLibxml2, TokenizerTextsEqualLibxml2Contents) {
    for (const Case &c : kCases) {
        Leaves want = LibxmlLeaves(c.doc);
        ASSERT_FALSE(want.empty()) << "libxml2 refuses " << c.what;
        int code;
        Leaves got = OurLeaves(c.doc, false, &code);
        EXPECT_EQ(code, -1) << c.what;
        EXPECT_EQ(got, want) << c.what;
        // With trimming on, the same texts without the white space around.
        Leaves trimmed = want;
        for (auto &l : trimmed)
            l.second = Trim(l.second);
        EXPECT_EQ(OurLeaves(c.doc, true, &code), trimmed) << c.what << " (trimmed)";
        EXPECT_EQ(code, -1) << c.what << " (trimmed)";
    }
}

TEST(XMLReaderVersusLibxml2, BindingValuesEqualLibxml2Contents) {
    for (const Case &c : kCases) {
        Leaves leaves = LibxmlLeaves(c.doc);
        ASSERT_FALSE(leaves.empty()) << "libxml2 refuses " << c.what;
        std::string v;
        bool has_v = false;
        std::vector<std::string> names;
        for (const auto &l : leaves) {
            if (l.first == "V") {
                v = l.second;
                has_v = true;
            } else if (l.first == "string") {
                names.push_back(l.second);
            }
        }
        for (bool trim : {false, true}) {
            Bound b = OurBinding(c.doc, trim);
            EXPECT_EQ(b.rc, 0) << c.what << " trim=" << trim;
            if (b.rc != 0)
                continue;
            EXPECT_EQ(b.has_v, has_v) << c.what;
            EXPECT_EQ(b.v, trim ? Trim(v) : v) << c.what << " trim=" << trim;
            std::vector<std::string> want = names;
            if (trim)
                for (auto &n : want)
                    n = Trim(n);
            EXPECT_EQ(b.names, want) << c.what << " trim=" << trim;
        }
    }
}
