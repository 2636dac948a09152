// Shared by the XML fuzz targets: a stream that forwards every call to a
// BufferInputStream, so that the tokenizer reads it one character at a time
// through the interface instead of in runs (the one the tokenizer tests use,
// from tests/support), and a token printer.
#ifndef TOLVNET_FUZZ_XML_COMMON_H
#define TOLVNET_FUZZ_XML_COMMON_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "../tests/support/xml_tokens.h"
#include "dovoviio_base.h"
#include "xmldata.h"

namespace xmlfuzz {

using tolvnet_test::ForwardingStream;

inline bool KnownCode(int r) {
    switch (r) {
    case -1: case -2: case -3: case -5: case -6: case -7: case -8:
    case -10: case -12: case -13: case -14: case -20: case -22: case -31:
        return true;
    default:
        return false;
    }
}

// Reads all tokens into out (kind, then the strings); aborts on a token that
// breaks the record rules.  Returns the final code.
inline int ReadAll(dovovi::XMLStreamParserInput &p, size_t input_size, std::string &out) {
    dovovi::XMLBasicElement *e;
    int r;
    size_t tokens = 0;
    while ((r = p.GetNextXMLElement(&e)) == 0) {
        // Every token consumes at least one character.
        if (++tokens > input_size + 1)
            abort();
        if (e->kind > 2 || !e->name)
            abort();
        if ((e->kind == 0) != (e->attributes != nullptr))
            abort();
        if (e->kind != 2 && e->name[0] == '\0')
            abort();
        out += char('0' + e->kind);
        out += e->name;
        out += '\x01';
        if (e->attributes) {
            out += e->attributes;
            out += '\x01';
        }
    }
    if (!KnownCode(r))
        abort();
    return r;
}

}  // namespace xmlfuzz

#endif
