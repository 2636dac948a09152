// Helpers shared by the files of the XML reader (unescaper, tokenizer,
// element capture).  Internal to the library.
#ifndef DOVOVI_XMLDATA_READER_INTERNAL_H
#define DOVOVI_XMLDATA_READER_INTERNAL_H

#include <stddef.h>

#include "dovoviio_base.h"
#include "dovoviio_internal.h"

namespace dovovi {
namespace xmlreader {

// White space of XML: TAB, LF, CR, SPACE.
inline bool IsXMLSpace(unsigned long c) { return c == 0x20 || c == 0x0A || c == 0x0D || c == 0x09; }

// Appends n bytes to a StringBuffer without its byte-wise limit, growing
// by a quarter of its length (at least 80 bytes) so that a long capture is
// not copied over and over (AppendGrowing).  0, or -1 without memory
// (nothing appended then).
inline int AppendBytes(StringBuffer &b, const char *s, size_t n) { return AppendGrowing(b, s, n); }

// Appends one byte the same way; zero is refused (-1).
inline int AppendByte(StringBuffer &b, unsigned char c) {
    if (b.data && b.room > 1 && c != 0) {
        *b.cursor++ = (char)c;
        b.room--;
        return 0;
    }
    if (c == 0)
        return -1;
    return AppendBytes(b, (const char *)&c, 1);
}

// Appends the UTF-8 form of a code point in one step (values above 0x10FFFF
// become '.'); code point 0 is refused (-1).
__attribute__((visibility("hidden"))) int AppendUTF8(StringBuffer &b, unsigned long codepoint);

// Empties a buffer but keeps its block for the next use.
inline void Rewind(StringBuffer &b) {
    if (b.data) {
        b.room += (uint32_t)(b.cursor - b.data);
        b.cursor = b.data;
    }
}

}  // namespace xmlreader
}  // namespace dovovi

#endif
