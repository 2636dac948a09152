// Arbitrary bytes through the XML node writer as a text, an attribute value
// and ready XML, in both modes (the first byte chooses the mode and where the
// bytes go).  What the writer accepts must be XML 1.0 characters only: valid
// UTF-8 in UTF-8 mode without surrogates, U+FFFE or U+FFFF; no control
// character but tab and line feed in text, none at all raw in an attribute
// value (they are references there), and no raw carriage return in escaped
// text (ready XML is written as it is).
// What it refuses sets XMLGEN_FORBIDDEN_CHARACTER and writes nothing of it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "charencoding.h"
#include "dovovi_misc.h"
#include "soap_gen.h"
#include "zelslab_control.h"

namespace {

struct Sink : dovovi::IStreamer {
    std::string text;
    void out_bytes(char const *data, unsigned long n) override { text.append(data, n); }
};

// The bytes written between prefix and suffix are allowed XML characters;
// raw tab and line feed only where tabs_allowed, a raw carriage return only
// in ready XML (which is the caller's and is not escaped).
// In ISO-8859-1 mode escaped text holds no byte from 0x7F on (they are
// references); ready XML keeps its bytes.
void check(const std::string &s, bool utf8, bool tabs_allowed, bool escaped) {
    const bool cr_allowed = !escaped;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    unsigned long left = s.size();
    while (left > 0) {
        unsigned long used = 1, cp = p[0];
        if (utf8 && cp >= 0x80) {
            cp = ConvertSingle_UTF8_ToUnicodeCodepoint(p, left, &used);
            unsigned long shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (used == 0 || used != shortest || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF ||
                cp > 0x10FFFF)
                abort();
        } else if (!utf8 && escaped && cp >= 0x7F) {
            abort();  // ISO-8859-1 mode writes these as references
        }
        if (cp < 0x20 && !(tabs_allowed && (cp == '\t' || cp == '\n')) && !(cr_allowed && cp == '\r'))
            abort();
        p += used;
        left -= used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    bool utf8 = (data[0] & 1) != 0;
    int where = (data[0] >> 1) % 3;  // 0 text, 1 attribute value, 2 ready XML
    // The text ends at its first zero byte, as the writer reads it.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();
    // The ring of temporary buffers the escaping uses is made once and kept:
    // fill it before counting the blocks.
    for (int i = 0; i < 8; i++)
        dovovi_tmpbuf_get(1);
    size_t live = slab_live_blocks();
    {
        Sink sink;
        dovovi::xmlgen w(&sink, utf8);
        w.add_node("e");
        if (where == 1)
            w.add_attribute("a", text.c_str());
        else
            w.add_value(text.c_str(), where == 0);
        w.leave_node();
        const std::string open = where == 1 ? "\n<e a=\"" : "\n<e>";
        const std::string close = where == 1 ? "\"/>" : "</e>";
        if (w.error == dovovi::XMLGEN_FORBIDDEN_CHARACTER) {
            if (sink.text != "\n<e/>" && sink.text != "\n<e></e>")
                abort();  // something of the refused text was written
        } else if (w.error == dovovi::XMLGEN_OK) {
            if (sink.text.size() < open.size() + close.size() || sink.text.compare(0, open.size(), open) != 0 ||
                sink.text.compare(sink.text.size() - close.size(), close.size(), close) != 0) {
                if (!(text.empty() && sink.text == "\n<e></e>"))
                    abort();
            } else {
                std::string inner = sink.text.substr(open.size(), sink.text.size() - open.size() - close.size());
                if (where == 2 && inner != text)
                    abort();  // ready XML is written as it is
                check(inner, utf8, where != 1, where != 2);
            }
        } else if (w.error != dovovi::XMLGEN_FAILED) {
            abort();
        }
    }
    if (slab_live_blocks() != live)
        abort();
    return 0;
}
