// Canonical XML: XML_Canonicalize against libxml2's C14N (xmlC14NExecute)
// on the same text, in one run.
//
//   soap_body_16k/...           a 16 KiB SOAP Body, from the text: libxml2 has
//                               to parse it first (xmlReadMemory), as a
//                               verifier holding the captured text would;
//   soap_body_16k_c14n_only/... libxml2 with the tree already built, its
//                               canonicalization alone (ours still reads
//                               the text);
//   attributes_5000/...         one element with 5000 attributes;
//   declarations_5000/...       one element with 5000 namespace declarations;
//   nested_prefixes_300/...     300 nested elements, each declaring a prefix of
//                               its own and rebinding one above (libxml2's
//                               canonicalization takes time in proportion to
//                               the cube of the depth here, so deeper chains
//                               would only measure that).
// The last three are shapes a hostile peer sends; libxml2 parses and
// canonicalizes them like the Body.  No text uses a construct where the two
// canonical forms differ (the declarations are compared with inclusive C14N,
// which keeps unused ones as ours does), and the program checks that they
// are equal before it measures.  Each benchmark reports the whole process's
// heap per run (heap_counter.h); scripts/bench prints the ratios.
#include <benchmark/benchmark.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "heap_counter.h"
#include "net_dictionary.h"
#include "xmlcanon.h"

namespace {

const std::string &body_text() {
    static const std::string text = [] {
        std::string t =
            "<soap:Body xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" Id=\"body\">\n"
            "  <cwmp:GetParameterValuesResponse xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
            "    <ParameterList arrayType=\"cwmp:ParameterValueStruct[many]\">\n";
        for (int i = 0; t.size() < 16 * 1024 - 120; i++) {
            t += "      <ParameterValueStruct>\n        <Name>Device.WiFi.SSID." +
                 std::to_string(i) + ".Name</Name>\n";
            t += "        <Value type='xsd:string' index=\"" + std::to_string(i) +
                 "\">Caf\xC3\xA9 &amp; guest &lt;" + std::to_string(i) +
                 "&gt; \xE2\x82\xAC&#x20AC;</Value><Flag/>\n      </ParameterValueStruct>\n";
        }
        t += "    </ParameterList>\n  </cwmp:GetParameterValuesResponse>\n</soap:Body>";
        return t;
    }();
    return text;
}

std::string attributes_text() {
    std::string t = "<a";
    for (int i = 4999; i >= 0; i--)
        t += " a" + std::to_string((i * 7919) % 5000) + "=\"" + std::to_string(i) + "\"";
    return t + "/>";
}

std::string declarations_text() {
    std::string t = "<a";
    for (int i = 4999; i >= 0; i--)
        t += " xmlns:p" + std::to_string((i * 7919) % 5000) + "=\"urn:example:" +
             std::to_string(i) + "\"";
    return t + "><b xmlns:p17=\"urn:other\">x</b></a>";
}

std::string nested_text() {
    std::string t, tail;
    for (int i = 0; i < 300; i++) {
        std::string p = "p" + std::to_string(i), q = "p" + std::to_string(i / 2);
        t += "<" + p + ":e xmlns:" + p + "=\"urn:" + std::to_string(i % 7) + "\"";
        if (i > 0)
            t += " xmlns:" + q + "=\"urn:" + std::to_string(i % 5) + "\"";
        t += " a=\"" + std::to_string(i) + "\">";
        tail = "</" + p + ":e>" + tail;
    }
    return t + "x" + tail;
}

struct Text {
    const char *name;
    std::string text;
    int mode;  // libxml2's canonicalization
};

const std::vector<Text> &texts() {
    static const std::vector<Text> all = {
        {"soap_body_16k", body_text(), XML_C14N_EXCLUSIVE_1_0},
        {"attributes_5000", attributes_text(), XML_C14N_EXCLUSIVE_1_0},
        {"declarations_5000", declarations_text(), XML_C14N_1_0},
        {"nested_prefixes_300", nested_text(), XML_C14N_1_0},
    };
    return all;
}

// The caller's output function, as a digest would use it: bytes gather in a
// small block that is handed on whenever it fills.
struct Sink {
    std::string *out;
    size_t used;
    unsigned char block[4096];
    void flush() {
        out->append((const char *)block, used);
        used = 0;
    }
};

int append(void *context, unsigned char b) {
    Sink *s = static_cast<Sink *>(context);
    if (s->used == sizeof s->block)
        s->flush();
    s->block[s->used++] = b;
    return 0;
}

bool ours(const std::string &text, std::string *out) {
    Sink sink;
    sink.out = out;
    sink.used = 0;
    int errors =
        XML_Canonicalize(&sink, (unsigned char *)text.data(), text.size(), nullptr, append);
    sink.flush();
    return errors == 0;
}

xmlDocPtr parse(const std::string &text) {
    return xmlReadMemory(text.data(), (int)text.size(), "body.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_HUGE);
}

bool theirs(xmlDocPtr doc, int mode, std::string *out) {
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf)
        return false;
    int n = xmlC14NExecute(doc, nullptr, nullptr, mode, nullptr, 0, buf);
    if (n >= 0 && out)
        out->assign((const char *)xmlOutputBufferGetContent(buf), xmlOutputBufferGetSize(buf));
    xmlOutputBufferClose(buf);
    return n >= 0;
}

// Both sides must produce the same bytes, or the timing means nothing.
bool same_result(const Text &t) {
    static std::map<std::string, bool> known;
    auto it = known.find(t.name);
    if (it != known.end())
        return it->second;
    std::string a, b;
    xmlDocPtr doc = parse(t.text);
    bool ok = doc && ours(t.text, &a) && theirs(doc, t.mode, &b) && a == b;
    if (doc)
        xmlFreeDoc(doc);
    if (!ok)
        fprintf(stderr, "%s: canonical forms differ:\n%.2000s\n----\n%.2000s\n", t.name,
                a.c_str(), b.c_str());
    known[t.name] = ok;
    return ok;
}

void BM_Tolvnet(benchmark::State &state, const Text *t) {
    if (!same_result(*t)) {
        state.SkipWithError("canonical forms differ from libxml2's");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        std::string out;
        if (!ours(t->text, &out)) {
            state.SkipWithError("canonicalization failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t->text.size());
}

void BM_Libxml2FromText(benchmark::State &state, const Text *t) {
    if (!same_result(*t)) {
        state.SkipWithError("canonical forms differ from ours");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        xmlDocPtr doc = parse(t->text);
        std::string out;
        bool ok = doc && theirs(doc, t->mode, &out);
        if (doc)
            xmlFreeDoc(doc);
        if (!ok) {
            state.SkipWithError("libxml2 failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    heap.Report(state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t->text.size());
}

void BM_Libxml2C14nOnly(benchmark::State &state, const Text *t) {
    if (!same_result(*t)) {
        state.SkipWithError("canonical forms differ from ours");
        return;
    }
    xmlDocPtr doc = parse(t->text);
    if (!doc) {
        state.SkipWithError("libxml2 cannot parse the text");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        std::string out;
        if (!theirs(doc, t->mode, &out)) {
            state.SkipWithError("libxml2 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    heap.Report(state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t->text.size());
    xmlFreeDoc(doc);
}

}  // namespace

int main(int argc, char **argv) {
    xmlInitParser();
    for (const Text &t : texts()) {
        printf("%s: %zu bytes\n", t.name, t.text.size());
        std::string name = t.name;
        benchmark::RegisterBenchmark((name + "/tolvnet").c_str(), BM_Tolvnet, &t);
        benchmark::RegisterBenchmark((name + "/libxml2").c_str(), BM_Libxml2FromText, &t);
        if (name == "soap_body_16k") {
            benchmark::RegisterBenchmark((name + "_c14n_only/tolvnet").c_str(), BM_Tolvnet, &t);
            benchmark::RegisterBenchmark((name + "_c14n_only/libxml2").c_str(), BM_Libxml2C14nOnly,
                                         &t);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
