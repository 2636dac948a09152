// The binding against libxml2: what we generate is well-formed and
// namespace-correct XML with the values we meant, and what libxml2's writer
// and Python's xml.etree write parses into the structures they came from.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "run_command.h"
#include "soap_gen.h"
#include "test_files.h"
#include "tr069_datetime.h"
#include "xmldata.h"
#include "string_sink.h"

using namespace dovovi;
using namespace cwmp;

namespace {

// Prefixes differ between writers (write_with_libxml2 uses SOAP-ENV and c), so the tests compare
// elements and attributes by these URIs.
const char kSoapUri[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kXsiUri[] = "http://www.w3.org/2001/XMLSchema-instance";
const char kXsdUri[] = "http://www.w3.org/2001/XMLSchema";

using tolvnet_test::StringSink;

// A generator error shows as an empty string. The EXPECT records the failure but still returns, so
// a caller goes on with empty text and has to stop at its own parse check.
std::string generate(Envelope *env, bool utf8) {
    std::string text = Generate(env, utf8);
    EXPECT_FALSE(text.empty()) << "the generator reported an error";
    return text;
}

// A document parsed by libxml2, with every error it reported.
struct LibxmlDoc {
    // Owned here and freed by the destructor. Nodes taken from it point into the tree and die with
    // the LibxmlDoc, and a copy of the struct would free the same tree twice.
    xmlDocPtr doc = nullptr;
    bool well_formed = false;
    bool ns_well_formed = false;
    std::string errors;

    // The handler has to be in place before the read, and the flags have to be copied out before
    // the context that holds them is freed.
    explicit LibxmlDoc(const std::string &xml) {
        xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
        // libxml2 keeps this handler as state outside the context, and it holds the address of
        // this object's errors. It is therefore cleared again before the constructor returns; left
        // in place, a later libxml2 error would write into a string that may no longer exist.
        xmlSetStructuredErrorFunc(&errors, [](void *user, xmlErrorPtr e) {
            *static_cast<std::string *>(user) += e->message ? e->message : "?";
        });
        // The encoding given here takes precedence over a declaration in the text, so the bytes
        // are read as UTF-8 whichever mode the generator ran in. Output of the ISO-8859-1 mode can
        // thus pass only if characters above 0x7F are not written as single raw bytes.
        // XML_PARSE_NONET keeps the parser from fetching anything over the network.
        doc = xmlCtxtReadMemory(ctxt, xml.data(), (int)xml.size(), "generated.xml", "UTF-8", XML_PARSE_NONET);
        well_formed = ctxt->wellFormed != 0;
        ns_well_formed = ctxt->nsWellFormed != 0;
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        xmlFreeParserCtxt(ctxt);
    }
    ~LibxmlDoc() { xmlFreeDoc(doc); }
    // Well-formedness alone is not enough: <p:a/> with p undeclared leaves wellFormed set and
    // clears only nsWellFormed. Requiring errors to be empty also turns a mere warning into a
    // failure.
    bool ok() const { return doc && well_formed && ns_well_formed && errors.empty(); }
};

// A null node or a node without a namespace gives "", so a comparison with a URI fails cleanly
// instead of dereferencing null.
std::string ns_of(xmlNodePtr n) { return n && n->ns && n->ns->href ? (const char *)n->ns->href : ""; }

// Looks at direct children and at the local name alone, so ID is found under whatever prefix it
// has; callers check the namespace separately with ns_of. The first match in document order wins.
// A null parent gives null, which lets calls be nested without a check at each step.
xmlNodePtr child(xmlNodePtr parent, const char *local) {
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST local) == 0)
            return c;
    return nullptr;
}

// Same matching as child(), but keeps every match in document order, which the parameter check
// relies on when it walks a linked list alongside. A null parent gives an empty vector.
std::vector<xmlNodePtr> children(xmlNodePtr parent, const char *local) {
    std::vector<xmlNodePtr> v;
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST local) == 0)
            v.push_back(c);
    return v;
}

// libxml2 returns a newly allocated string with the text of the node and all its descendants,
// references already resolved. It is copied and then released with xmlFree; a null result reads as
// "".
std::string content(xmlNodePtr n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c ? (const char *)c : "";
    xmlFree(c);
    return s;
}

// The bytes of an ISO-8859-1 text as UTF-8: what a document written in
// ISO-8859-1 mode means.
std::string latin1_to_utf8(const std::string &s) {
    std::string out;
    // The loop variable has to be unsigned: as a signed char, 0xE9 would be negative, compare
    // below 0x80 and be copied through unconverted.
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            // Two bytes are enough, since ISO-8859-1 ends at 0xFF. For 0xE9 the top two bits are
            // 3, giving 0xC0 | 3 = 0xC3, and the low six are 0x29, giving 0x80 | 0x29 = 0xA9: the
            // UTF-8 form of é.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Returns the parser's code, 0 for success, and stores the parsed envelope in *out. The caller
// frees that envelope with FreeParsedXMLStructComplete.
int parse_ours(const std::string &xml, Envelope **out) {
    // The stream takes a pointer to writable bytes, so it gets a private copy. The copy is
    // declared before the stream, the input and the parser and so outlives all three.
    std::string copy = xml;
    BufferInputStream stream(&copy[0], copy.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    xml_to_data_parser parser(&input);
    void *p = nullptr;
    int rc = parser.ParseStructOptional(&envelope_desc, &p, false, false);
    *out = static_cast<Envelope *>(p);
    return rc;
}

// SampleInform takes an argument, while kSamples holds pointers to functions without any; this
// wrapper fits the one to the other.
Envelope *inform_sample() { return SampleInform(12); }
// Makers rather than ready envelopes: each make() call hands out an envelope that the loop using
// it frees, so the next mode starts with a new one.
struct Sample {
    const char *name;
    Envelope *(*make)();
} const kSamples[] = {
    {"Inform", inform_sample},
    {"InformResponse", SampleInformResponse},
    {"GetParameterValues", SampleGetParameterValues},
    {"GetParameterValuesResponse", SampleGetParameterValuesResponse},
    {"SetParameterValues", SampleSetParameterValues},
    {"SetParameterValuesResponse", SampleSetParameterValuesResponse},
    {"Fault", SampleFault},
};

}  // namespace

// Each sample is generated in both modes, read back by libxml2 and compared with the structure it
// came from. The envelope is freed only at the end of the round because the header ID and the
// parameter list are read from it until then.
TEST(BindingLibxml2, GeneratedMessagesAreNamespaceCorrect) {
    for (bool utf8 : {true, false}) {
        for (const Sample &s : kSamples) {
            Envelope *env = s.make();
            ASSERT_NE(env, nullptr);
            std::string xml = generate(env, utf8);
            LibxmlDoc d(xml);
            ASSERT_TRUE(d.ok()) << s.name << " utf8=" << utf8 << ": " << d.errors << "\n" << xml;
            xmlNodePtr root = xmlDocGetRootElement(d.doc);
            EXPECT_STREQ((const char *)root->name, "Envelope");
            EXPECT_EQ(ns_of(root), kSoapUri);
            xmlNodePtr header = child(root, "Header");
            xmlNodePtr id = child(header, "ID");
            ASSERT_NE(id, nullptr) << s.name;
            EXPECT_EQ(ns_of(id), kNamespace);
            EXPECT_EQ(content(id), env->header->id);
            // The attribute is looked up by namespace URI, so its prefix does not matter. The
            // result is an allocated copy, hence the xmlFree.
            xmlChar *mu = xmlGetNsProp(id, BAD_CAST "mustUnderstand", BAD_CAST kSoapUri);
            EXPECT_STREQ((const char *)mu, "1");
            xmlFree(mu);
            xmlNodePtr body = child(root, "Body");
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(ns_of(body), kSoapUri);
            // Takes the first element and steps over any text nodes before it; the method element
            // is the Body's first.
            xmlNodePtr message = xmlFirstElementChild(body);
            ASSERT_NE(message, nullptr);
            // A fault is an element of SOAP itself, while every other message element belongs to
            // the CWMP namespace.
            EXPECT_EQ(ns_of(message), env->body.method == kFault ? kSoapUri : kNamespace) << s.name;

            // Parameter values: the text libxml2 reads is the value we had,
            // and the xsi:type's prefix is declared as XML Schema.
            ParameterValueStruct *params = nullptr;
            // Only the union member that method selects may be read. For the other messages params
            // stays null, and the checks below then demand that the document holds no
            // ParameterValueStruct either.
            if (env->body.method == kInform)
                params = env->body.u.inform.parameters;
            else if (env->body.method == kGetParameterValuesResponse)
                params = env->body.u.get_parameter_values_response.parameters;
            else if (env->body.method == kSetParameterValues)
                params = env->body.u.set_parameter_values.parameters;
            std::vector<xmlNodePtr> pvs = children(child(message, "ParameterList"), "ParameterValueStruct");
            for (xmlNodePtr pv : pvs) {
                ASSERT_NE(params, nullptr) << s.name;
                // In ISO-8859-1 mode each byte of the sample stands for one character. The bytes
                // C3 A9, one é in UTF-8 mode, are then two characters, and libxml2 should hand
                // back C3 83 C2 A9.
                EXPECT_EQ(content(child(pv, "Name")), utf8 ? params->name : latin1_to_utf8(params->name));
                xmlNodePtr value = child(pv, "Value");
                EXPECT_EQ(content(value), utf8 ? params->value : latin1_to_utf8(params->value));
                xmlChar *type = xmlGetNsProp(value, BAD_CAST "type", BAD_CAST kXsiUri);
                ASSERT_NE(type, nullptr);
                std::string t = (const char *)type;
                xmlFree(type);
                // The prefix here stands inside an attribute value, where the parser's namespace
                // checks do not look. It is therefore resolved by hand: xmlSearchNs walks up from
                // the Value element to find what xsd is bound to there.
                ASSERT_EQ(t.compare(0, 4, "xsd:"), 0) << t;
                xmlNsPtr xsd = xmlSearchNs(d.doc, value, BAD_CAST "xsd");
                ASSERT_NE(xsd, nullptr);
                EXPECT_STREQ((const char *)xsd->href, kXsdUri);
                params = params->next;
            }
            // List and document advance together. A surplus element fails the null check at the
            // top of the loop; a missing one leaves params pointing at an unwritten entry here.
            EXPECT_EQ(params, nullptr) << s.name;
            FreeParsedXMLStructComplete(&envelope_desc, env);
        }
    }
}

TEST(BindingLibxml2, EscapingAgreesWithLibxml2) {
    // Every byte 0x01-0xFF through both modes: libxml2 reads back the text
    // we wrote (the ISO-8859-1 bytes as their characters; in UTF-8 mode the
    // valid sequences unchanged).  Control characters other than TAB, LF
    // and CR cannot appear in XML 1.0 at all, so they are left out.
    std::string iso;
    // This gives 224 bytes, of which the 128 from 0x80 up become two bytes each in the expected
    // text. The counter is an int because a char could not hold the end value 0x100.
    for (int b = 0x20; b < 0x100; b++)
        iso += (char)b;
    iso += "\t\n\r";
    // Holds sequences of two, three and four bytes beside the markup characters and white space.
    std::string utf8_text = "plain <&>\"' caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \t\n\r";
    struct Case {
        std::string text;
        bool utf8;
        std::string expected;
    } cases[] = {
        {iso, false, latin1_to_utf8(iso)},
        // A CR is written as a reference: raw, it would read as LF (the
        // end-of-line handling of XML 1.0, section 2.11).
        {utf8_text, true, utf8_text},
    };
    for (const Case &c : cases) {
        StringSink sink;
        xmlgen w(&sink, c.utf8);
        w.add_node("root");
        // The same text goes through the attribute path and the content path, since the two have
        // different characters to escape. The attribute is part of the start tag, so it is added
        // after add_node and before add_value; leave_node then closes the root.
        w.add_attribute("a", c.text.c_str());
        w.add_value(c.text.c_str(), true);
        w.leave_node();
        LibxmlDoc d(sink.text);
        ASSERT_TRUE(d.ok()) << d.errors;
        xmlNodePtr root = xmlDocGetRootElement(d.doc);
        EXPECT_EQ(content(root), c.expected);
        xmlChar *a = xmlGetProp(root, BAD_CAST "a");
        // Attribute values are normalised by every XML reader (TAB, LF and
        // CR written raw become blanks): both modes write them as
        // references, so they arrive as they were.
        EXPECT_EQ(std::string((const char *)a), c.expected);
        xmlFree(a);
    }
}

// One quote and one < sit far apart in the 5000-byte attribute, and the content has three
// characters to escape in every 39 bytes. The loop stops at 5252 repeats, 204828 bytes, far below
// the ten million that libxml2 allows a text node by default.
TEST(BindingLibxml2, LongValuesArriveWhole) {
    std::string attr(5000, 'a');
    attr[100] = '"';
    attr[4000] = '<';
    std::string text;
    while (text.size() < 200 * 1024)
        text += "long text & more <escaped> characters, ";
    StringSink sink;
    xmlgen w(&sink, true);
    w.add_node("root");
    w.add_attribute("big", attr.c_str());
    w.add_value(text.c_str(), true);
    w.leave_node();
    LibxmlDoc d(sink.text);
    ASSERT_TRUE(d.ok()) << d.errors;
    xmlNodePtr root = xmlDocGetRootElement(d.doc);
    xmlChar *a = xmlGetProp(root, BAD_CAST "big");
    EXPECT_EQ(std::string((const char *)a), attr);
    xmlFree(a);
    EXPECT_EQ(content(root), text);
}

namespace {

// Writes an Envelope with libxml2's xmlTextWriter the way another CWMP
// implementation might: an XML declaration, indentation, the prefix
// SOAP-ENV, the cwmp namespace declared on the Body's message.
std::string write_with_libxml2(const Envelope *env) {
    // The writer appends to this buffer but does not own it, so the two are freed separately, the
    // writer first.
    xmlBufferPtr buf = xmlBufferCreate();
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
    xmlTextWriterSetIndent(w, 1);
    xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
    xmlTextWriterStartElementNS(w, BAD_CAST "SOAP-ENV", BAD_CAST "Envelope", BAD_CAST kSoapUri);
    // xsi and xsd are declared by hand as plain attributes, because xsi:type and its xsd: value
    // are also written further down as plain strings that the writer does not tie to a namespace.
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:xsi", BAD_CAST kXsiUri);
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:xsd", BAD_CAST kXsdUri);
    if (env->header) {
        // A null URI uses the prefix without declaring it again: the declaration on the Envelope
        // is still in force. Passing the URI, as for c:ID below, writes an xmlns attribute on that
        // element.
        xmlTextWriterStartElementNS(w, BAD_CAST "SOAP-ENV", BAD_CAST "Header", nullptr);
        xmlTextWriterStartElementNS(w, BAD_CAST "c", BAD_CAST "ID", BAD_CAST kNamespace);
        xmlTextWriterWriteAttributeNS(w, BAD_CAST "SOAP-ENV", BAD_CAST "mustUnderstand", nullptr, BAD_CAST "1");
        xmlTextWriterWriteString(w, BAD_CAST env->header->id);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterStartElementNS(w, BAD_CAST "SOAP-ENV", BAD_CAST "Body", nullptr);
    // Shared by Inform and SetParameterValues. The elements have no prefix and no default
    // namespace is in force, so they are in no namespace. An empty list still writes an empty
    // ParameterList, and no array type is given, so nothing in the document announces the item
    // count.
    auto params = [&](const ParameterValueStruct *p) {
        xmlTextWriterStartElement(w, BAD_CAST "ParameterList");
        for (; p; p = p->next) {
            xmlTextWriterStartElement(w, BAD_CAST "ParameterValueStruct");
            xmlTextWriterWriteElement(w, BAD_CAST "Name", BAD_CAST p->name);
            xmlTextWriterStartElement(w, BAD_CAST "Value");
            xmlTextWriterWriteAttribute(w, BAD_CAST "xsi:type", BAD_CAST "xsd:string");
            xmlTextWriterWriteString(w, BAD_CAST p->value);
            xmlTextWriterEndElement(w);
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndElement(w);
    };
    const Body &b = env->body;
    // The cases match the makers listed in ParsesWhatLibxml2Writes; another maker there needs a
    // case here. The default branch records a failure and still returns an envelope, with an empty
    // Body.
    switch (b.method) {
    case kInform: {
        const Inform &in = b.u.inform;
        // c is declared once more because its earlier declaration on the ID element ended with
        // that element.
        xmlTextWriterStartElementNS(w, BAD_CAST "c", BAD_CAST "Inform", BAD_CAST kNamespace);
        xmlTextWriterStartElement(w, BAD_CAST "DeviceId");
        xmlTextWriterWriteElement(w, BAD_CAST "Manufacturer", BAD_CAST in.device_id.manufacturer);
        xmlTextWriterWriteElement(w, BAD_CAST "OUI", BAD_CAST in.device_id.oui);
        xmlTextWriterWriteElement(w, BAD_CAST "ProductClass", BAD_CAST in.device_id.product_class);
        xmlTextWriterWriteElement(w, BAD_CAST "SerialNumber", BAD_CAST in.device_id.serial_number);
        xmlTextWriterEndElement(w);
        xmlTextWriterStartElement(w, BAD_CAST "Event");
        for (const EventStruct *e = in.events; e; e = e->next) {
            xmlTextWriterStartElement(w, BAD_CAST "EventStruct");
            xmlTextWriterWriteElement(w, BAD_CAST "EventCode", BAD_CAST e->event_code);
            xmlTextWriterWriteElement(w, BAD_CAST "CommandKey", BAD_CAST e->command_key);
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndElement(w);
        xmlTextWriterWriteFormatElement(w, BAD_CAST "MaxEnvelopes", "%u", in.max_envelopes);
        xmlTextWriterWriteElement(w, BAD_CAST "CurrentTime", BAD_CAST tr069_datetime_to_string(in.current_time));
        xmlTextWriterWriteFormatElement(w, BAD_CAST "RetryCount", "%u", in.retry_count);
        params(in.parameters);
        xmlTextWriterEndElement(w);
        break;
    }
    case kSetParameterValues:
        xmlTextWriterStartElementNS(w, BAD_CAST "c", BAD_CAST "SetParameterValues", BAD_CAST kNamespace);
        params(b.u.set_parameter_values.parameters);
        xmlTextWriterWriteElement(w, BAD_CAST "ParameterKey", BAD_CAST b.u.set_parameter_values.parameter_key);
        xmlTextWriterEndElement(w);
        break;
    case kSetParameterValuesResponse:
        xmlTextWriterStartElementNS(w, BAD_CAST "c", BAD_CAST "SetParameterValuesResponse", BAD_CAST kNamespace);
        xmlTextWriterWriteFormatElement(w, BAD_CAST "Status", "%d", b.u.set_parameter_values_response.status);
        xmlTextWriterEndElement(w);
        break;
    default: ADD_FAILURE() << "no writer for method " << b.method;
    }
    // Ends every element still open, which is how Body and Envelope get their end tags.
    xmlTextWriterEndDocument(w);
    // Freeing the writer flushes what it still holds, so the buffer is read only after this.
    xmlFreeTextWriter(w);
    std::string out((const char *)buf->content, buf->use);
    xmlBufferFree(buf);
    return out;
}

}  // namespace

TEST(BindingLibxml2, ParsesWhatLibxml2Writes) {
    Envelope *(*makers[])() = {inform_sample, SampleSetParameterValues, SampleSetParameterValuesResponse};
    for (auto make : makers) {
        Envelope *env = make();
        ASSERT_NE(env, nullptr);
        std::string xml = write_with_libxml2(env);
        Envelope *parsed = nullptr;
        ASSERT_EQ(parse_ours(xml, &parsed), 0) << xml;
        // Both envelopes are turned into lists of text lines, so the comparison is by content and
        // not by pointers, and a mismatch shows the line that differs.
        EXPECT_EQ(Describe(parsed, false), Describe(env, true)) << xml;
        FreeParsedXMLStructComplete(&envelope_desc, env);
        FreeParsedXMLStructComplete(&envelope_desc, parsed);
    }
}

TEST(BindingLibxml2, ParsesWhatPythonEtreeWrote) {
    // Samples written by tests/peers/data/make_cwmp_samples.py.
    const std::string dir = tolvnet_test::SourcePath("tests/peers/data/");
    {
        std::string xml = tolvnet_test::ReadFile(dir + "cwmp_gpv_response_etree.xml");
        ASSERT_FALSE(xml.empty());
        ASSERT_TRUE(LibxmlDoc(xml).ok());
        Envelope *env = nullptr;
        ASSERT_EQ(parse_ours(xml, &env), 0);
        // The expected values are in decoded form: <beta> & more stands in the file as references.
        // Describe puts quotes around a value without escaping it, so a value that itself ends in
        // a quote shows two at the end.
        EXPECT_EQ(Describe(env, false),
                  (std::vector<std::string>{
                      "Header = present",
                      "Header.ID = \"acs-gpv-1\"",
                      "method = 4",
                      "ParameterList[0].Name = \"InternetGatewayDevice.DeviceInfo.SoftwareVersion\"",
                      "ParameterList[0].Value = \"4.2.1 <beta> & more\"",
                      "ParameterList[1].Name = \"InternetGatewayDevice.DeviceInfo.UpTime\"",
                      "ParameterList[1].Value = \"86400\"",
                      "ParameterList[2].Name = \"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID\"",
                      "ParameterList[2].Value = \"Caf\xC3\xA9 \xE2\x82\xAC \"quoted\"\"",
                      "ParameterList.count = 3",
                  }));
        FreeParsedXMLStructComplete(&envelope_desc, env);
    }
    {
        std::string xml = tolvnet_test::ReadFile(dir + "cwmp_fault_etree.xml");
        ASSERT_FALSE(xml.empty());
        Envelope *env = nullptr;
        ASSERT_EQ(parse_ours(xml, &env), 0);
        // The fault is checked at three levels: SOAP's faultcode and faultstring, the CWMP fault
        // 9003 in the detail, and one entry for each rejected parameter, in document order.
        EXPECT_EQ(Describe(env, false),
                  (std::vector<std::string>{
                      "Header = present",
                      "Header.ID = \"acs-fault-2\"",
                      "method = 7",
                      "faultcode = \"Client\"",
                      "faultstring = \"CWMP fault\"",
                      "detail.Fault = present",
                      "Fault.FaultCode = 9003",
                      "Fault.FaultString = \"Invalid arguments\"",
                      "SetParameterValuesFault[0].ParameterName = \"InternetGatewayDevice.X.1.A\"",
                      "SetParameterValuesFault[0].FaultCode = 9007",
                      "SetParameterValuesFault[0].FaultString = \"Invalid parameter value\"",
                      "SetParameterValuesFault[1].ParameterName = \"InternetGatewayDevice.X.1.B\"",
                      "SetParameterValuesFault[1].FaultCode = 9008",
                      "SetParameterValuesFault[1].FaultString = \"Attempt to set a non-writable parameter\"",
                      "SetParameterValuesFault.count = 2",
                  }));
        FreeParsedXMLStructComplete(&envelope_desc, env);
    }
}

namespace {

// A representative table of what the generator writes: every CWMP sample in
// both modes, and documents whose root is not the SOAP Envelope (string and
// structure lists with their array types, prefixed item names, xsi:type,
// mustUnderstand, values with every kind of white space and special
// character, a struct list inside a namespaced element).
struct Generated {
    // More than a label: one test decides on the encoding by finding "ISO-8859-1" in it, and
    // another picks two entries by their exact text. Changing the wording means changing those
    // tests too.
    std::string what;
    std::string xml;
};

struct Item {
    Item *next;
    char *name;
};
// The generator reaches these fields through the offsets in the members table below. type goes
// with typed: the Typed row gives its offset in the last column. The string pointers refer to
// local arrays, and names is the one list that is allocated and has to be freed.
struct Doc {
    char *text;
    char *raw;
    char *typed;
    uint32_t type;
    char *must;
    string_list_elem *names;
    Item *items;
    Item *prefixed_items;
    int number;
};

std::vector<Generated> GeneratedTable() {
    std::vector<Generated> out;
    for (const Sample &s : kSamples)
        for (bool utf8 : {true, false}) {
            Envelope *env = s.make();
            EXPECT_NE(env, nullptr);
            // The ASSERT macros need a function returning void, so a null sample is recorded by
            // EXPECT_NE and skipped by hand.
            if (!env)
                continue;
            out.push_back({std::string(s.name) + (utf8 ? " (UTF-8)" : " (ISO-8859-1)"), generate(env, utf8)});
            FreeParsedXMLStructComplete(&envelope_desc, env);
        }

    // Member tables carry no count; a row with a null name marks the end and has to stay last.
    static XMLStructMember item_members[] = {
        {"Name", MT_String, 0, offsetof(Item, name), nullptr, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    static XMLStructDescription item_desc = {sizeof(Item), "Interface", item_members};
    // Shares the members of item_desc and differs only in the item name, so the same list can be
    // written with plain and with prefixed items.
    static XMLStructDescription prefixed_item_desc = {sizeof(Item), "d:Interface", item_members};
    static XMLStructListDescription links = {offsetof(Item, next), (size_t)-1};
    static XMLStructMember members[] = {
        {"Text", MT_String, 0, offsetof(Doc, text), nullptr, nullptr, nullptr, 0},
        {"Raw", MT_RawString, 0, offsetof(Doc, raw), nullptr, nullptr, nullptr, 0},
        {"Typed", MT_String, MF_WithXsiType, offsetof(Doc, typed), nullptr, nullptr, nullptr, offsetof(Doc, type)},
        {"soap:ID", MT_String, MF_MustUnderstand, offsetof(Doc, must), nullptr, nullptr, nullptr, 0},
        {"Names", MT_Stringlist, 0, offsetof(Doc, names), nullptr, nullptr, nullptr, 0},
        {"Interfaces", MT_StructList, 0, offsetof(Doc, items), &item_desc, &links, nullptr, 0},
        {"d:Interfaces", MT_StructList, 0, offsetof(Doc, prefixed_items), &prefixed_item_desc, &links, nullptr, 0},
        {"Number", MT_Int, 0, offsetof(Doc, number), nullptr, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    static XMLStructDescription plain_root = {sizeof(Doc), "Report", members};
    static XMLStructDescription prefixed_root = {sizeof(Doc), "d:Report", members};
    // The Body has no data of its own. Its one member sits at offset 0, so the Report inside it is
    // read from the same Doc address that is passed for the Body.
    static XMLStructMember body_members[] = {
        {"d:Report", MT_Struct, 0, 0, &plain_root, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    static XMLStructDescription body_root = {sizeof(Doc), "soap:Body", body_members};

    char text[] = "a<b>&\"' \t\n\r\n end \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The lone byte E9 is é in ISO-8859-1 but not valid UTF-8, which is why each mode has its own
    // text.
    char latin[] = "caf\xE9 \t\r\n";
    char raw[] = "<x y=\"1\">r</x>";
    char typed[] = "42";
    char must[] = "7";
    // i2 comes first because i1 points to it. The bytes of raw serve twice, as the raw string
    // member and as the ordinary string name of the first item.
    Item i2 = {nullptr, text}, i1 = {&i2, raw};
    // Positional, so it has to follow the field order of Doc. Both list members start at i1: the
    // same two items are written under two different parents.
    Doc doc = {text, raw, typed, DT_Int, must, nullptr, &i1, &i1, -5};
    XML_AppendListElement(&doc.names, "n1");
    XML_AppendListElement(&doc.names, "n&2");
    // ns_element is the name, as written, of the element that is to declare the prefix d; the four
    // rows move that declaration between the root and inner elements.
    struct Root {
        const char *what;
        XMLStructDescription *desc;
        const char *ns_element;
    } roots[] = {
        {"plain root, d on the root", &plain_root, "Report"},
        {"prefixed root declaring d", &prefixed_root, "d:Report"},
        {"soap:Body as the root, d on an inner element", &body_root, "d:Report"},
        {"plain root, d declared on an inner list only", &plain_root, "d:Interfaces"},
    };
    for (const Root &r : roots)
        for (bool utf8 : {true, false}) {
            StringSink sink;
            xml_generator g(&sink, utf8);
            g.SetNamespaces(r.ns_element, "d", "urn:example:d", nullptr, nullptr, nullptr, nullptr);
            doc.text = utf8 ? text : latin;
            // i2 keeps its own pointer, so it has to be switched along with doc.text; otherwise
            // one mode would get the other's bytes. The first item's name is plain ASCII and suits
            // both.
            i2.name = doc.text;
            int rc = g.GenStructOptional("", r.desc, &doc);
            EXPECT_EQ(rc, XMLGEN_OK) << r.what;
            EXPECT_EQ(g.error, XMLGEN_OK) << r.what;
            out.push_back({std::string(r.what) + (utf8 ? " (UTF-8)" : " (ISO-8859-1)"), sink.text});
        }
    xmldata_string_list_free(&doc.names);

    // The node writer alone: attribute values with white space.
    StringSink sink;
    xmlgen w(&sink, true);
    w.add_node("a");
    w.add_attribute("k", "x\ty\nz\r<&\"'");
    w.add_value("t\r", true);
    w.leave_node();
    out.push_back({"node writer, white space in an attribute", sink.text});
    return out;
}

}  // namespace

// Everything the table generates is namespace-well-formed for xmllint, for
// libxml2 with its namespace checks and, where it is installed, for lxml.
TEST(BindingLibxml2, EveryGeneratedDocumentIsNamespaceWellFormed) {
    // lxml is optional: if the import fails, its check is left out with a note. xmllint is not
    // optional; without it the command fails and so does the test.
    bool have_lxml = tolvnet_test::RunCommand("/usr/bin/python3 -c 'import lxml.etree' 2>&1").status == 0;
    if (!have_lxml)
        fprintf(stderr, "note: python3-lxml is not installed; lxml is not asked\n");
    for (const Generated &g : GeneratedTable()) {
        SCOPED_TRACE(g.what + ":\n" + g.xml);
        // A declaration tells the readers the encoding of an ISO-8859-1 document.
        bool iso = g.what.find("ISO-8859-1") != std::string::npos;
        std::string doc = (iso ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" : "") + g.xml;
        tolvnet_test::CommandResult r = tolvnet_test::RunCommand("xmllint --noout - 2>&1", doc);
        EXPECT_EQ(r.status, 0) << r.out;
        // xmllint can print a namespace error and still exit with 0. Its error output is merged
        // into r.out, so demanding silence catches that too.
        EXPECT_EQ(r.out, "");
        // LibxmlDoc tells libxml2 to read UTF-8, which would override the ISO-8859-1 declaration
        // just put in front, so those documents are left to the other readers.
        if (!iso) {
            LibxmlDoc d(doc);
            EXPECT_TRUE(d.ok()) << d.errors;
        }
        if (have_lxml) {
            // The document is passed on as bytes, because lxml refuses a decoded string that
            // carries an encoding declaration. A parse error ends Python with a nonzero status.
            r = tolvnet_test::RunCommand("/usr/bin/python3 -c 'import sys; from lxml import etree; "
                                         "etree.fromstring(sys.stdin.buffer.read())' 2>&1",
                                         doc);
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
}

// What the table writes means what was given: a CR and the white space of
// attribute values arrive as they were, the prefixed item name keeps its one
// prefix, and the array types' prefixes resolve.
TEST(BindingLibxml2, GeneratedValuesAndArrayTypesResolve) {
    // plain and writer point into this vector, so it has to stay alive and unchanged until the end
    // of the test.
    std::vector<Generated> table = GeneratedTable();
    const Generated *plain = nullptr, *writer = nullptr;
    for (const Generated &g : table) {
        if (g.what == "plain root, d on the root (UTF-8)")
            plain = &g;
        if (g.what == "node writer, white space in an attribute")
            writer = &g;
    }
    ASSERT_TRUE(plain && writer);
    LibxmlDoc d(plain->xml);
    ASSERT_TRUE(d.ok()) << d.errors;
    xmlNodePtr root = xmlDocGetRootElement(d.doc);
    // Shows that each CR went out as a reference: written raw, the CR LF in the middle would
    // arrive as a single LF.
    EXPECT_EQ(content(child(root, "Text")), "a<b>&\"' \t\n\r\n end \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    struct ArrayType {
        const char *element, *type, *uri;
    } types[] = {
        {"Names", "xsd:string[2]", kXsdUri},
        {"Interfaces", "d:Interface[2]", "urn:example:d"},
    };
    for (const ArrayType &t : types) {
        // Interfaces and d:Interfaces share a local name, so this takes whichever comes first in
        // the document.
        xmlNodePtr list = child(root, t.element);
        ASSERT_NE(list, nullptr) << t.element;
        xmlChar *v = xmlGetNsProp(list, BAD_CAST "arrayType", BAD_CAST "http://schemas.xmlsoap.org/soap/encoding/");
        ASSERT_NE(v, nullptr) << t.element;
        // The number in brackets is the length of the list: n1 and n&2 for Names, i1 and i2 for
        // Interfaces.
        EXPECT_STREQ((const char *)v, t.type);
        // Takes the part before the colon, "d" from "d:Interface[2]"; every type in the table
        // above therefore needs a prefix. Like xsi:type, it is a name inside a value and has to be
        // looked up by hand from the list element.
        std::string prefix(t.type, strchr(t.type, ':'));
        xmlNsPtr ns = xmlSearchNs(d.doc, list, BAD_CAST prefix.c_str());
        ASSERT_NE(ns, nullptr) << prefix;
        EXPECT_STREQ((const char *)ns->href, t.uri);
        xmlFree(v);
    }
    EXPECT_EQ(children(child(root, "Interfaces"), "Interface").size(), 2u);
    xmlNodePtr id = child(root, "ID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(ns_of(id), kSoapUri);

    LibxmlDoc w(writer->xml);
    ASSERT_TRUE(w.ok()) << w.errors;
    xmlNodePtr a = xmlDocGetRootElement(w.doc);
    xmlChar *k = xmlGetProp(a, BAD_CAST "k");
    // Written raw, the tab, line feed and carriage return would each have come back as a blank, "x
    // y z ".
    EXPECT_STREQ((const char *)k, "x\ty\nz\r<&\"'");
    xmlFree(k);
    EXPECT_EQ(content(a), "t\r");
}

TEST(BindingLibxml2, XmllintAcceptsAGeneratedInform) {
    Envelope *env = SampleInform(40);
    ASSERT_NE(env, nullptr);
    std::string xml = generate(env, true);
    // The text is a separate string by now, so the envelope can go before xmllint reads the
    // document from its standard input.
    FreeParsedXMLStructComplete(&envelope_desc, env);
    tolvnet_test::CommandResult r = tolvnet_test::RunCommand("xmllint --noout - 2>&1", xml);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}
