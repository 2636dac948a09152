// Tokenizing TR-069 SOAP documents of about 1 KiB, 16 KiB and 60 KiB: our
// XMLStreamParserInput against expat, libxml2's xmlTextReader and libxml2's
// SAX2 interface,
// each doing the same work (struct Work): every tag name, a start tag's
// attributes and the trimmed character data are copied into std::strings of
// the caller's, on all four sides alike.
//
//   soap/tolvnet/<size>   BufferInputStream (UTF-8) + XMLStreamParserInput,
//                         UTF-8 storage, white-space trimming on; the loop
//                         copies each token's name, attributes or text
//   soap/expat/<size>     XML_Parse with start, end and character handlers
//                         that copy the same (text collected up to the next
//                         tag, then trimmed)
//   soap/libxml2/<size>   xmlReaderForMemory + xmlTextReaderRead, copying
//                         the same from the reader's nodes
//   soap/libxml2-sax2/<size>  xmlSAXUserParseMemory with SAX2 start, end and
//                         character handlers only (no tree), copying the
//                         same (qualified names, namespace declarations and
//                         attributes as pairs, text collected and trimmed)
//
// Before measuring, the program checks that all four produce the same
// tokens (names, attribute texts, texts) in the same order and copy the same
// number of bytes.  Each side reports the whole process's heap per document.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dovoviio_base.h"
#include "heap_counter.h"
#include "xmldata.h"

namespace {

// A GetParameterValuesResponse of about the given size.
std::string SoapDocument(size_t size) {
    static const char *const params[][3] = {
        {"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "xsd:string", "4.2.1-r17 (build 2291)"},
        {"InternetGatewayDevice.DeviceInfo.UpTime", "xsd:unsignedInt", "1839201"},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "xsd:string", "HomeNet-5G"},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Enable", "xsd:boolean", "true"},
        {"InternetGatewayDevice.ManagementServer.URL", "xsd:string", "https://acs.example.net:7547/cwmp?id=42&amp;x=1"},
        {"InternetGatewayDevice.Time.CurrentLocalTime", "xsd:dateTime", "2024-06-11T10:42:17+02:00"},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
         "xsd:string", "198.51.100.23"},
        {"InternetGatewayDevice.LANDevice.1.Hosts.Host.3.HostName", "xsd:string", "Kj\xC3\xB8kken-TV"},
    };
    std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
        "  <soap:Header>\n    <cwmp:ID soap:mustUnderstand=\"1\">c0ffee-0042</cwmp:ID>\n  </soap:Header>\n"
        "  <soap:Body>\n    <cwmp:GetParameterValuesResponse>\n"
        "      <ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[]\">\n";
    std::string tail = "      </ParameterList>\n    </cwmp:GetParameterValuesResponse>\n  </soap:Body>\n"
                       "</soap:Envelope>\n";
    std::string items;
    for (size_t i = 0;; i++) {
        const char *const *p = params[i % 8];
        std::string item = std::string("        <ParameterValueStruct>\n          <Name>") + p[0] +
                           "</Name>\n          <Value xsi:type=\"" + p[1] + "\">" + p[2] +
                           "</Value>\n        </ParameterValueStruct>\n";
        if (i > 0 && head.size() + items.size() + item.size() + tail.size() > size)
            break;
        items += item;
    }
    return head + items + tail;
}

const std::string &Document(int64_t size) {
    static const std::string k1 = SoapDocument(1024), k16 = SoapDocument(16 * 1024),
                             k60 = SoapDocument(60 * 1024);
    return size <= 1024 ? k1 : size <= 16 * 1024 ? k16 : k60;
}

// --- the work all four do -------------------------------------------------------

// What the caller of each tokenizer does with every token, identically on
// all four sides: the tag name goes into a std::string, a start tag's
// attributes into another (as name="value" pairs separated by one space,
// the way the documents write them), character data with the white space
// around it trimmed into a third; white-space-only text is no token.  The
// total of the bytes copied is the result of a run; for the check, every
// token is also recorded.
struct Work {
    std::string name, attributes, text;
    std::vector<std::string> *tokens = nullptr;
    size_t bytes = 0;

    void Start() {
        bytes += name.size() + attributes.size();
        if (tokens)
            tokens->push_back("<" + name + " " + attributes);
    }
    void End() {
        bytes += name.size();
        if (tokens)
            tokens->push_back("</" + name);
    }
    // Text already trimmed and not empty.
    void Text() {
        bytes += text.size();
        if (tokens)
            tokens->push_back("T" + text);
    }
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Character data as the peers deliver it, trimmed into w.text; false when
// nothing but white space is left.
inline bool TrimInto(Work &w, const char *s, size_t n) {
    size_t b = 0, e = n;
    while (b < e && IsSpace(s[b]))
        b++;
    while (e > b && IsSpace(s[e - 1]))
        e--;
    if (b == e)
        return false;
    w.text.assign(s + b, e - b);
    return true;
}

// --- ours ---------------------------------------------------------------------

bool Ours(const std::string &doc, std::vector<std::string> *tokens, size_t *bytes) {
    dovovi::BufferInputStream in(const_cast<char *>(doc.data()), doc.size(), true);
    dovovi::XMLStreamParserInput p(&in);
    p.SetUTF8(true);  // white space around text is trimmed by default
    Work w;
    w.tokens = tokens;
    dovovi::XMLBasicElement *e;
    int r;
    while ((r = p.GetNextXMLElement(&e)) == 0) {
        if (e->kind == dovovi::XMLBasicElement::kStartTag) {
            w.name.assign(e->name);
            w.attributes.assign(e->attributes);
            w.Start();
        } else if (e->kind == dovovi::XMLBasicElement::kEndTag) {
            w.name.assign(e->name);
            w.End();
        } else if (e->name[0]) {  // trimmed already; white space alone leaves it empty
            w.text.assign(e->name);
            w.Text();
        }
    }
    *bytes = w.bytes;
    return r == -1;
}

// --- expat ----------------------------------------------------------------------

// Character data arrives in pieces (a reference is a piece of its own): it
// is collected until the next tag, then trimmed.
struct ExpatSink {
    Work w;
    std::string pending;
};

void FlushText(ExpatSink *s) {
    if (!s->pending.empty() && TrimInto(s->w, s->pending.data(), s->pending.size()))
        s->w.Text();
    s->pending.clear();
}

void XMLCALL ExpatStart(void *data, const XML_Char *name, const XML_Char **atts) {
    ExpatSink *s = static_cast<ExpatSink *>(data);
    FlushText(s);
    s->w.name.assign(name);
    s->w.attributes.clear();
    for (int i = 0; atts[i]; i += 2) {
        if (i)
            s->w.attributes += ' ';
        s->w.attributes += atts[i];
        s->w.attributes += "=\"";
        s->w.attributes += atts[i + 1];
        s->w.attributes += '"';
    }
    s->w.Start();
}

void XMLCALL ExpatEnd(void *data, const XML_Char *name) {
    ExpatSink *s = static_cast<ExpatSink *>(data);
    FlushText(s);
    s->w.name.assign(name);
    s->w.End();
}

void XMLCALL ExpatText(void *data, const XML_Char *text, int len) {
    static_cast<ExpatSink *>(data)->pending.append(text, len);
}

bool Expat(const std::string &doc, std::vector<std::string> *tokens, size_t *bytes) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        return false;
    ExpatSink sink;
    sink.w.tokens = tokens;
    XML_SetUserData(parser, &sink);
    XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
    XML_SetCharacterDataHandler(parser, ExpatText);
    bool ok = XML_Parse(parser, doc.data(), (int)doc.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    *bytes = sink.w.bytes;
    return ok;
}

// --- libxml2 --------------------------------------------------------------------

bool Libxml2(const std::string &doc, std::vector<std::string> *tokens, size_t *bytes) {
    xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), (int)doc.size(), nullptr, "UTF-8", XML_PARSE_NONET);
    if (!reader)
        return false;
    Work w;
    w.tokens = tokens;
    int r;
    while ((r = xmlTextReaderRead(reader)) == 1) {
        int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT) {
            w.name.assign((const char *)xmlTextReaderConstName(reader));
            bool empty = xmlTextReaderIsEmptyElement(reader);
            w.attributes.clear();
            for (bool first = true; xmlTextReaderMoveToNextAttribute(reader) == 1; first = false) {
                if (!first)
                    w.attributes += ' ';
                w.attributes += (const char *)xmlTextReaderConstName(reader);
                w.attributes += "=\"";
                w.attributes += (const char *)xmlTextReaderConstValue(reader);
                w.attributes += '"';
            }
            w.Start();
            if (empty)
                w.End();
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            w.name.assign((const char *)xmlTextReaderConstName(reader));
            w.End();
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                   type == XML_READER_TYPE_WHITESPACE) {
            const char *v = (const char *)xmlTextReaderConstValue(reader);
            if (v && TrimInto(w, v, strlen(v)))
                w.Text();
        }
    }
    xmlFreeTextReader(reader);
    *bytes = w.bytes;
    return r == 0;
}

// --- libxml2's SAX2 interface ------------------------------------------------------

// startElementNs, endElementNs and characters handlers (nothing else, so no
// tree is built) doing the same copies: the qualified name, the namespace
// declarations and attributes as name="value" pairs (the documents declare
// namespaces only where no other attribute stands), text collected up to
// the next tag and trimmed.
struct SaxSink {
    Work w;
    std::string pending;
};

void FlushSaxText(SaxSink *s) {
    if (!s->pending.empty() && TrimInto(s->w, s->pending.data(), s->pending.size()))
        s->w.Text();
    s->pending.clear();
}

void QualifiedName(std::string &out, const xmlChar *prefix, const xmlChar *local) {
    out.clear();
    if (prefix) {
        out += (const char *)prefix;
        out += ':';
    }
    out += (const char *)local;
}

void SaxStart(void *data, const xmlChar *local, const xmlChar *prefix, const xmlChar *, int nb_namespaces,
              const xmlChar **namespaces, int nb_attributes, int, const xmlChar **attributes) {
    SaxSink *s = static_cast<SaxSink *>(data);
    FlushSaxText(s);
    QualifiedName(s->w.name, prefix, local);
    std::string &a = s->w.attributes;
    a.clear();
    for (int i = 0; i < nb_namespaces; i++) {
        if (!a.empty())
            a += ' ';
        a += namespaces[2 * i] ? "xmlns:" : "xmlns";
        if (namespaces[2 * i])
            a += (const char *)namespaces[2 * i];
        a += "=\"";
        a += (const char *)namespaces[2 * i + 1];
        a += '"';
    }
    for (int i = 0; i < nb_attributes; i++) {
        const xmlChar *const *at = attributes + 5 * i;  // local, prefix, URI, value, end
        if (!a.empty())
            a += ' ';
        if (at[1]) {
            a += (const char *)at[1];
            a += ':';
        }
        a += (const char *)at[0];
        a += "=\"";
        a.append((const char *)at[3], (size_t)(at[4] - at[3]));
        a += '"';
    }
    s->w.Start();
}

void SaxEnd(void *data, const xmlChar *local, const xmlChar *prefix, const xmlChar *) {
    SaxSink *s = static_cast<SaxSink *>(data);
    FlushSaxText(s);
    QualifiedName(s->w.name, prefix, local);
    s->w.End();
}

void SaxText(void *data, const xmlChar *text, int len) {
    static_cast<SaxSink *>(data)->pending.append((const char *)text, (size_t)len);
}

bool Libxml2Sax(const std::string &doc, std::vector<std::string> *tokens, size_t *bytes) {
    xmlSAXHandler h;
    memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = SaxStart;
    h.endElementNs = SaxEnd;
    h.characters = SaxText;
    h.cdataBlock = SaxText;
    SaxSink sink;
    sink.w.tokens = tokens;
    bool ok = xmlSAXUserParseMemory(&h, &sink, doc.data(), (int)doc.size()) == 0;
    *bytes = sink.w.bytes;
    return ok;
}

// --- checks and runs --------------------------------------------------------------

bool SameTokens() {
    static const bool same = [] {
        for (int64_t size : {1024, 16 * 1024, 60 * 1024}) {
            std::vector<std::string> a, b, c, d;
            size_t na = 0, nb = 0, nc = 0, nd = 0;
            if (!Ours(Document(size), &a, &na) || !Expat(Document(size), &b, &nb) ||
                !Libxml2(Document(size), &c, &nc) || !Libxml2Sax(Document(size), &d, &nd) || a != b || a != c ||
                a != d || a.empty() || na != nb || na != nc || na != nd) {
                fprintf(stderr, "the tokenizers disagree on the %lld-byte document\n", (long long)size);
                for (size_t i = 0; i < a.size() && i < b.size() && i < c.size() && i < d.size(); i++)
                    if (a[i] != b[i] || a[i] != c[i] || a[i] != d[i]) {
                        fprintf(stderr, "  token %zu: ours [%s] expat [%s] libxml2 [%s] sax2 [%s]\n", i, a[i].c_str(),
                                b[i].c_str(), c[i].c_str(), d[i].c_str());
                        break;
                    }
                return false;
            }
        }
        return true;
    }();
    return same;
}

using Tokenizer = bool (*)(const std::string &, std::vector<std::string> *, size_t *);

void Run(benchmark::State &state, Tokenizer tokenize) {
    const std::string &doc = Document(state.range(0));
    if (!SameTokens()) {
        state.SkipWithError("the tokenizers disagree");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        size_t bytes;
        if (!tokenize(doc, nullptr, &bytes)) {
            state.SkipWithError("tokenizing failed");
            return;
        }
        benchmark::DoNotOptimize(bytes);
    }
    heap.Report(state, tokenize == Ours);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void BM_Tolvnet(benchmark::State &state) { Run(state, Ours); }
void BM_Expat(benchmark::State &state) { Run(state, Expat); }
void BM_Libxml2(benchmark::State &state) { Run(state, Libxml2); }
void BM_Libxml2Sax(benchmark::State &state) { Run(state, Libxml2Sax); }

}  // namespace

BENCHMARK(BM_Tolvnet)->Name("soap/tolvnet")->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024);
BENCHMARK(BM_Expat)->Name("soap/expat")->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024);
BENCHMARK(BM_Libxml2)->Name("soap/libxml2")->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024);
BENCHMARK(BM_Libxml2Sax)->Name("soap/libxml2-sax2")->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024);

int main(int argc, char **argv) {
    xmlInitParser();
    printf("SOAP documents: %zu, %zu and %zu bytes\n", Document(1024).size(), Document(16 * 1024).size(),
           Document(60 * 1024).size());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
