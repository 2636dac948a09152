// Runs the XML tokenizer over a document and writes its tokens as short
// strings: "S(name|attributes)", "E(name)", "T(text)", then the final code.
#ifndef TOLVNET_TEST_XML_TOKENS_H
#define TOLVNET_TEST_XML_TOKENS_H

#include <string>
#include <vector>

#include "dovoviio_base.h"
#include "xmldata.h"

namespace tolvnet_test {

// An IInputStream that hands on every call to a BufferInputStream: the
// tokenizer then reads it character by character through the interface
// only, never in runs.
class ForwardingStream : public dovovi::IInputStream {
  public:
    ForwardingStream(char *block, unsigned long size, bool utf8) : inner(block, size, utf8) {}
    unsigned int GetCharISO8859_1() override { return inner.GetCharISO8859_1(); }
    unsigned long GetCharUnicode() override { return inner.GetCharUnicode(); }
    int UngetChar() override { return inner.UngetChar(); }
    dovovi::BufferInputStream inner;
};

struct TokenizeOptions {
    bool source_utf8 = true;  // the bytes are UTF-8 (else one byte a character)
    bool utf8 = false;        // the tokenizer stores UTF-8 (else ISO-8859-1)
    bool skip_white_space = true;
    bool forwarding = false;  // read through a ForwardingStream
    unsigned long max_tokens = 100000;
};

struct Tokens {
    std::vector<std::string> tokens;
    int code = 0;  // the result that ended the reading
};

inline std::string Describe(const dovovi::XMLBasicElement &e) {
    switch (e.kind) {
    case 0: return "S(" + std::string(e.name) + "|" + std::string(e.attributes) + ")";
    case 1: return "E(" + std::string(e.name) + ")";
    case 2: return "T(" + std::string(e.name) + ")";
    default: return "?" + std::to_string(e.kind);
    }
}

inline Tokens ReadTokens(dovovi::XMLStreamParserInput &p, unsigned long max_tokens = 100000) {
    Tokens t;
    dovovi::XMLBasicElement *e = nullptr;
    while ((t.code = p.GetNextXMLElement(&e)) == 0 && t.tokens.size() < max_tokens)
        t.tokens.push_back(Describe(*e));
    return t;
}

inline Tokens Tokenize(const std::string &doc, const TokenizeOptions &o = TokenizeOptions()) {
    std::string bytes = doc;
    char *start = bytes.empty() ? nullptr : &bytes[0];
    dovovi::BufferInputStream plain(start, bytes.size(), o.source_utf8);
    ForwardingStream forwarding(start, bytes.size(), o.source_utf8);
    dovovi::IInputStream *in =
        o.forwarding ? static_cast<dovovi::IInputStream *>(&forwarding) : static_cast<dovovi::IInputStream *>(&plain);
    dovovi::XMLStreamParserInput p(in);
    p.SetUTF8(o.utf8);
    p.SetSkipWhiteSpace(o.skip_white_space);
    return ReadTokens(p, o.max_tokens);
}

}  // namespace tolvnet_test

#endif
