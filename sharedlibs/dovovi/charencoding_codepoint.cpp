// Single code point codecs.
#include "charencoding.h"

#include <string.h>

unsigned long ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(unsigned long cp, unsigned char *out,
                                                                unsigned long size, unsigned long fallback) {
    if (cp > 0x10FFFF)
        cp = fallback > 0x10FFFF ? '.' : fallback;
    if (cp <= 0x7F) {
        if (size < 1)
            return 0;
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp <= 0x7FF) {
        if (size < 2)
            return 0;
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        if (size < 3)
            return 0;
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    if (size < 4)
        return 0;
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

static inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

unsigned long ConvertSingle_UTF8_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                    unsigned long *consumed) {
    *consumed = 0;
    if (avail == 0)
        return 0;
    unsigned char b = in[0];
    if (b < 0x80) {
        *consumed = 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        if (avail < 2 || !IsContinuation(in[1]))
            return 0;
        *consumed = 2;
        return ((unsigned long)(b & 0x1F) << 6) | (in[1] & 0x3F);
    }
    if ((b & 0xF0) == 0xE0) {
        if (avail < 3 || !IsContinuation(in[1]) || !IsContinuation(in[2]))
            return 0;
        *consumed = 3;
        return ((unsigned long)(b & 0x0F) << 12) | ((unsigned long)(in[1] & 0x3F) << 6) | (in[2] & 0x3F);
    }
    if ((b & 0xF8) == 0xF0) {
        if (avail < 4 || !IsContinuation(in[1]) || !IsContinuation(in[2]) || !IsContinuation(in[3]))
            return 0;
        *consumed = 4;
        return ((unsigned long)(b & 0x07) << 18) | ((unsigned long)(in[1] & 0x3F) << 12) |
               ((unsigned long)(in[2] & 0x3F) << 6) | (in[3] & 0x3F);
    }
    return 0;
}

unsigned long ConvertSingle_UCS2LE_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                      unsigned long *consumed) {
    if (avail < 2) {
        *consumed = 0;
        return 0;
    }
    *consumed = 2;
    return (unsigned long)in[0] | ((unsigned long)in[1] << 8);
}

unsigned long ConvertSingle_UCS2BE_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                      unsigned long *consumed) {
    if (avail < 2) {
        *consumed = 0;
        return 0;
    }
    *consumed = 2;
    return ((unsigned long)in[0] << 8) | (unsigned long)in[1];
}

unsigned long ConvertSingleUnicodeCodepointTo_UTF16LE(unsigned long cp, unsigned char *out, unsigned long size) {
    if (cp <= 0xFFFF) {
        if (size < 2)
            return 0;
        out[0] = (unsigned char)(cp & 0xFF);
        out[1] = (unsigned char)(cp >> 8);
        return 2;
    }
    if (cp > 0x10FFFF || size < 4)
        return 0;
    unsigned long v = cp - 0x10000;
    unsigned long hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
    out[0] = (unsigned char)(hi & 0xFF);
    out[1] = (unsigned char)(hi >> 8);
    out[2] = (unsigned char)(lo & 0xFF);
    out[3] = (unsigned char)(lo >> 8);
    return 4;
}

unsigned int NumberOfUTF8Chars(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    unsigned long left = strlen(s);
    unsigned int count = 0;
    while (left > 0) {
        unsigned long used;
        ConvertSingle_UTF8_ToUnicodeCodepoint(p, left, &used);
        if (used == 0)
            used = 1;
        p += used;
        left -= used;
        count++;
    }
    return count;
}
