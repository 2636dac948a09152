// The XML tokenizer over any bytes.  The first byte picks the modes (source
// UTF-8 or bytes, UTF-8 or ISO-8859-1 storage, white-space skipping); the
// rest is the document.  The document is read twice, in runs straight from a
// BufferInputStream and one character at a time through a forwarding
// stream: both must give the same tokens and the same final code (unless
// the document's bytes decide how it is read: see the end).
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "xml_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    bool source_utf8 = control & 1;
    bool utf8 = control & 2;
    bool skip = !(control & 4);
    // A heap copy of exactly the document, so that a read past it is caught.
    std::vector<char> block(data + 1, data + size);
    char *start = block.empty() ? nullptr : block.data();

    std::string runs, single;
    int r1, r2;
    bool switched;
    {
        dovovi::BufferInputStream in(start, block.size(), source_utf8);
        dovovi::XMLStreamParserInput p(&in);
        p.SetUTF8(utf8);
        p.SetSkipWhiteSpace(skip);
        r1 = xmlfuzz::ReadAll(p, block.size(), runs);
        // A document declared ISO-8859-1 is read on from a stream of the
        // tokenizer's own (each byte its code point).
        switched = p.unescaper && p.unescaper->source != &in;
        // Reading on after the end or an error stays harmless.
        dovovi::XMLBasicElement *e;
        p.GetNextXMLElement(&e);
        p.UngetLastXMLElement();
    }
    {
        xmlfuzz::ForwardingStream in(start, block.size(), source_utf8);
        dovovi::XMLStreamParserInput p(&in);
        p.SetUTF8(utf8);
        p.SetSkipWhiteSpace(skip);
        r2 = xmlfuzz::ReadAll(p, block.size(), single);
    }
    // What only a BufferInputStream's bytes show (a UTF-16 byte order, a
    // declared ISO-8859-1 read byte by byte), a stream of another kind that
    // decodes UTF-8 itself does not: such documents are not compared.
    bool bytes_looked_at = switched || (r1 == -31) != (r2 == -31);
    if (!bytes_looked_at && (r1 != r2 || runs != single))
        abort();
    return 0;
}
