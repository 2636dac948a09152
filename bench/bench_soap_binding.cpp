// The SOAP binding on a CWMP Inform of about 16 KiB.
//
// inform_parse: the document into structures (and released again), against
// the bare tokenizer pass over the same bytes ("tokenizer": what the binding
// adds on top of reading the XML; the binding's parse must stay under 1.4
// times it) and against libxml2 building its tree.
// inform_generate: the structures written as XML, against libxml2's
// xmlTextWriter writing the same document (same elements, attributes,
// namespace declarations and line breaks), both into a reused memory buffer.
//
// Before timing, the results are checked: our parse gives the parameters
// (names and values) and events of the structures the document was made
// from, and so does libxml2's tree (with the values' xsi:types); the bare
// tokenizer sees as many elements as libxml2's tree has; and both generators
// write the same bytes, the fixture's document.  Each side reports the whole process's heap per
// document.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "heap_counter.h"
#include "tr069_datetime.h"
#include "xmldata.h"

using namespace dovovi;

namespace {

struct Fixture {
    cwmp::Envelope *env = nullptr;
    std::string xml;
    Fixture() {
        for (unsigned n = 8;; n += 2) {
            env = cwmp::SampleInform(n);
            xml = cwmp::Generate(env);
            if (xml.size() >= 16 * 1024)
                break;
            FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
        }
        printf("Inform: %zu bytes\n", xml.size());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// --- checks ------------------------------------------------------------------------

// Where two texts first differ, for the error message.
std::string FirstDifference(const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    size_t from = i > 30 ? i - 30 : 0;
    return "at byte " + std::to_string(i) + ": [" + a.substr(from, 60) + "] against [" + b.substr(from, 60) + "]";
}


// A parameter or event as text, for comparing our structures with
// libxml2's tree.
using Items = std::vector<std::string>;

void *ParseOurs(std::string &xml) {
    BufferInputStream stream(&xml[0], xml.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    xml_to_data_parser parser(&input);
    void *env = nullptr;
    if (parser.ParseStructOptional(&cwmp::envelope_desc, &env, false, false) != 0)
        return nullptr;
    return env;
}

// with_types: the xsi:type of each value too (the structures built by the
// sample have it; the parser does not read it back).
Items ItemsOf(const cwmp::Envelope *env, bool with_types) {
    static const char *const types[] = {"", "xsd:string", "xsd:int", "xsd:unsignedInt", "xsd:boolean",
                                        "xsd:dateTime", "xsd:base64"};
    Items items;
    const cwmp::Inform &in = env->body.u.inform;
    for (const cwmp::EventStruct *e = in.events; e; e = e->next)
        items.push_back(std::string("event ") + (e->event_code ? e->event_code : "") + "|" +
                        (e->command_key ? e->command_key : ""));
    for (const cwmp::ParameterValueStruct *p = in.parameters; p; p = p->next)
        items.push_back(std::string("param ") + (p->name ? p->name : "") + "|" + (p->value ? p->value : "") +
                        (with_types ? std::string("|") + (p->value_type <= 6 ? types[p->value_type] : "?") : ""));
    return items;
}

std::string Text(xmlNodePtr n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c ? (const char *)c : "";
    xmlFree(c);
    return s;
}

xmlNodePtr Child(xmlNodePtr n, const char *name) {
    for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && strcmp((const char *)c->name, name) == 0)
            return c;
    return nullptr;
}

// The same items from libxml2's tree (types too when with_types), and its
// number of elements.
void ItemsOfTree(xmlNodePtr n, bool with_types, Items *items, size_t *elements) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        (*elements)++;
        const char *name = (const char *)n->name;
        if (strcmp(name, "EventStruct") == 0) {
            items->push_back("event " + Text(Child(n, "EventCode")) + "|" + Text(Child(n, "CommandKey")));
        } else if (strcmp(name, "ParameterValueStruct") == 0) {
            xmlNodePtr value = Child(n, "Value");
            xmlChar *type = value ? xmlGetProp(value, BAD_CAST "type") : nullptr;
            std::string t = type ? (const char *)type : "";
            xmlFree(type);
            items->push_back("param " + Text(Child(n, "Name")) + "|" + Text(value) + (with_types ? "|" + t : ""));
        }
        ItemsOfTree(n->children, with_types, items, elements);
    }
}

bool ParseChecksOut(std::string *why) {
    std::string xml = fixture().xml;
    cwmp::Envelope *env = static_cast<cwmp::Envelope *>(ParseOurs(xml));
    if (!env) {
        *why = "our parse failed";
        return false;
    }
    Items ours = ItemsOf(env, false);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    xmlDocPtr doc = xmlReadMemory(xml.data(), (int)xml.size(), "inform.xml", "UTF-8", XML_PARSE_NONET);
    if (!doc) {
        *why = "libxml2's parse failed";
        return false;
    }
    Items theirs, theirs_typed;
    size_t elements = 0, again = 0;
    ItemsOfTree(xmlDocGetRootElement(doc), false, &theirs, &elements);
    ItemsOfTree(xmlDocGetRootElement(doc), true, &theirs_typed, &again);
    xmlFreeDoc(doc);
    // The bare tokenizer pass: as many start tags as the tree has elements.
    BufferInputStream stream(&xml[0], xml.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    XMLBasicElement *e;
    size_t starts = 0;
    int rc;
    while ((rc = input.GetNextXMLElement(&e)) == 0)
        starts += e->kind == XMLBasicElement::kStartTag;
    if (ours != ItemsOf(fixture().env, false) || ours.size() < 10)
        *why = "our parse gives other parameters or events than the document holds";
    else if (ours != theirs || theirs_typed != ItemsOf(fixture().env, true))
        *why = "libxml2's tree holds other parameters or events than our parse";
    else if (rc != -1 || starts != elements)
        *why = "the tokenizer sees other elements than libxml2";
    return why->empty();
}

bool ParseChecked(benchmark::State &state) {
    static std::string why;
    static const bool ok = ParseChecksOut(&why);
    if (!ok)
        state.SkipWithError(why.c_str());
    return ok;
}

// --- parse ---------------------------------------------------------------------------

void BM_ParseTolvnet(benchmark::State &state) {
    if (!ParseChecked(state))
        return;
    std::string xml = fixture().xml;
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        void *env = ParseOurs(xml);
        if (!env) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(env);
        FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)xml.size());
}

void BM_ParseTokenizer(benchmark::State &state) {
    if (!ParseChecked(state))
        return;
    std::string xml = fixture().xml;
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        BufferInputStream stream(&xml[0], xml.size(), true);
        XMLStreamParserInput input(&stream);
        input.SetUTF8(true);
        XMLBasicElement *e;
        unsigned long records = 0;
        while (input.GetNextXMLElement(&e) == 0)
            records++;
        benchmark::DoNotOptimize(records);
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)xml.size());
}

void BM_ParseLibxml2(benchmark::State &state) {
    if (!ParseChecked(state))
        return;
    const std::string &xml = fixture().xml;
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(xml.data(), (int)xml.size(), "inform.xml", "UTF-8", XML_PARSE_NONET);
        if (!doc) {
            state.SkipWithError("libxml2 parse failed");
            break;
        }
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    heap.Report(state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)xml.size());
}

// --- generate ------------------------------------------------------------------------

struct StringSink : IStreamer {
    std::string text;
    void out_bytes(char const *data, unsigned long n) override { text.append(data, n); }
};

void GenerateOurs(StringSink *sink, cwmp::Envelope *env) {
    sink->text.clear();
    xml_generator g(sink, true);
    cwmp::SetupGenerator(g);
    g.GenStructOptional("", &cwmp::envelope_desc, env);
}

bool GenerateChecked(benchmark::State &state);

void BM_GenerateTolvnet(benchmark::State &state) {
    if (!GenerateChecked(state))
        return;
    cwmp::Envelope *env = fixture().env;
    StringSink sink;
    sink.text.reserve(64 * 1024);
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        GenerateOurs(&sink, env);
        benchmark::DoNotOptimize(sink.text.data());
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sink.text.size());
}

const char kSoap[] = "http://schemas.xmlsoap.org/soap/envelope/";

void write_libxml2(xmlTextWriterPtr w, const cwmp::Envelope *env) {
    // Our generator starts every element on a line of its own: the same
    // line break goes before each start tag here.
    auto start = [&](const char *name) {
        xmlTextWriterWriteRaw(w, BAD_CAST "\n");
        xmlTextWriterStartElement(w, BAD_CAST name);
    };
    auto elem = [&](const char *name, const char *value) {
        xmlTextWriterWriteRaw(w, BAD_CAST "\n");
        xmlTextWriterWriteElement(w, BAD_CAST name, BAD_CAST value);
    };
    auto number = [&](const char *name, unsigned v) {
        char text[40];
        snprintf(text, sizeof text, "%u", v);
        elem(name, text);
    };
    const cwmp::Inform &in = env->body.u.inform;
    start("soap:Envelope");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:soap", BAD_CAST kSoap);
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:soap-enc", BAD_CAST "http://schemas.xmlsoap.org/soap/encoding/");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:xsi", BAD_CAST "http://www.w3.org/2001/XMLSchema-instance");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:xsd", BAD_CAST "http://www.w3.org/2001/XMLSchema");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:cwmp", BAD_CAST cwmp::kNamespace);
    start("soap:Header");
    start("cwmp:ID");
    xmlTextWriterWriteAttribute(w, BAD_CAST "soap:mustUnderstand", BAD_CAST "1");
    xmlTextWriterWriteString(w, BAD_CAST env->header->id);
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    start("soap:Body");
    start("cwmp:Inform");
    start("DeviceId");
    elem("Manufacturer", in.device_id.manufacturer);
    elem("OUI", in.device_id.oui);
    elem("ProductClass", in.device_id.product_class);
    elem("SerialNumber", in.device_id.serial_number);
    xmlTextWriterEndElement(w);
    unsigned count = 0;
    for (const cwmp::EventStruct *e = in.events; e; e = e->next)
        count++;
    char type[128];
    snprintf(type, sizeof type, "cwmp:EventStruct[%u]", count);
    start("Event");
    xmlTextWriterWriteAttribute(w, BAD_CAST "soap-enc:arrayType", BAD_CAST type);
    for (const cwmp::EventStruct *e = in.events; e; e = e->next) {
        start("EventStruct");
        elem("EventCode", e->event_code);
        elem("CommandKey", e->command_key);
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndElement(w);
    number("MaxEnvelopes", in.max_envelopes);
    elem("CurrentTime", tr069_datetime_to_string(in.current_time));
    number("RetryCount", in.retry_count);
    count = 0;
    for (const cwmp::ParameterValueStruct *p = in.parameters; p; p = p->next)
        count++;
    snprintf(type, sizeof type, "cwmp:ParameterValueStruct[%u]", count);
    start("ParameterList");
    xmlTextWriterWriteAttribute(w, BAD_CAST "soap-enc:arrayType", BAD_CAST type);
    static const char *const types[] = {nullptr, "xsd:string", "xsd:int", "xsd:unsignedInt", "xsd:boolean",
                                        "xsd:dateTime", "xsd:base64"};
    for (const cwmp::ParameterValueStruct *p = in.parameters; p; p = p->next) {
        start("ParameterValueStruct");
        elem("Name", p->name);
        start("Value");
        if (p->value_type >= 1 && p->value_type <= 6)
            xmlTextWriterWriteAttribute(w, BAD_CAST "xsi:type", BAD_CAST types[p->value_type]);
        xmlTextWriterWriteString(w, BAD_CAST p->value);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    xmlTextWriterFlush(w);
}

std::string GenerateLibxml2(const cwmp::Envelope *env) {
    xmlBufferPtr buf = xmlBufferCreateSize(64 * 1024);
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
    write_libxml2(w, env);
    xmlFreeTextWriter(w);
    std::string text((const char *)buf->content, buf->use);
    xmlBufferFree(buf);
    return text;
}

// Both generators write the same bytes (and ours the fixture's document).
bool GenerateChecked(benchmark::State &state) {
    static std::string why;
    static const bool ok = [] {
        StringSink sink;
        GenerateOurs(&sink, fixture().env);
        std::string theirs = GenerateLibxml2(fixture().env);
        if (sink.text != fixture().xml)
            why = "our generator does not write the fixture's document";
        else if (sink.text != theirs)
            why = "the generators differ " + FirstDifference(sink.text, theirs);
        return why.empty();
    }();
    if (!ok)
        state.SkipWithError(why.c_str());
    return ok;
}

void BM_GenerateLibxml2(benchmark::State &state) {
    if (!GenerateChecked(state))
        return;
    cwmp::Envelope *env = fixture().env;
    xmlBufferPtr buf = xmlBufferCreateSize(64 * 1024);
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        xmlBufferEmpty(buf);
        xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
        write_libxml2(w, env);
        xmlFreeTextWriter(w);  // flushes into buf
        benchmark::DoNotOptimize(buf->content);
    }
    heap.Report(state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf->use);
    xmlBufferFree(buf);
}

}  // namespace

BENCHMARK(BM_ParseTolvnet)->Name("inform_parse/tolvnet");
BENCHMARK(BM_ParseTokenizer)->Name("inform_parse/tokenizer");
BENCHMARK(BM_ParseLibxml2)->Name("inform_parse/libxml2");
BENCHMARK(BM_GenerateTolvnet)->Name("inform_generate/tolvnet");
BENCHMARK(BM_GenerateLibxml2)->Name("inform_generate/libxml2");

BENCHMARK_MAIN();
