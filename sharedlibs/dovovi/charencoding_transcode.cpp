// String transcoders: ISO-8859-1 and UCS-2 into new UTF-8 strings, and UTF-8
// into ISO-8859-1, code page 437 and Windows-1252 in the caller's storage.
#include <stdint.h>
#include <string.h>

#include "charencoding.h"
#include "charencoding_internal.h"
#include "dovovi_alloc.h"

namespace {

// ---------------------------------------------------------------------------
// Building a UTF-8 string

// The output is sized in a first pass over the input and written into one
// block of exactly that size in the second, so that the cost stays linear in
// the input whatever share of it needs more than one byte.  The bytes are
// those ConvertSingleUnicodeCodepointTo_UTF8_WithFallback gives for each
// code point (surrogate values each become their own three-byte sequence);
// UCS-2 units never exceed U+FFFF, so the codec's longer forms and its
// fallback are never needed here.

// Writes the UTF-8 form of a code point below U+10000 at o; its length.
inline unsigned long PutUtf8(unsigned char *o, unsigned long cp) {
    if (cp < 0x80) {
        o[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (unsigned char)(0xC0 | (cp >> 6));
        o[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    o[0] = (unsigned char)(0xE0 | (cp >> 12));
    o[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
}

// The block for size output bytes and the NUL, or NULL.
inline unsigned char *OutputBlock(unsigned long long size) {
    if (size >= (unsigned long long)SIZE_MAX)
        return nullptr;
    return static_cast<unsigned char *>(DV_MALLOC((size_t)size + 1));
}

// Converts the units of UCS-2 data; big_endian picks the byte order (the
// units are read as ConvertSingle_UCS2LE/BE_ToUnicodeCodepoint read them).
// A copy of the empty string when the block cannot be had.
template <bool big_endian>
char *Ucs2ToUtf8(const unsigned char *data, unsigned long len) {
    const unsigned long n = len / 2;
    // One 16-bit load a unit, swapped when the data's order is not the
    // machine's.
    auto unit = [data](unsigned long i) -> uint32_t {
        uint16_t v;
        memcpy(&v, data + 2 * i, 2);
        if (big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__))
            v = __builtin_bswap16(v);
        return v;
    };
    // n bytes, and one more for each unit from U+0080 and from U+0800 on;
    // counted in blocks so that the counter stays 32-bit.
    unsigned long long size = n;
    for (unsigned long i = 0; i < n;) {
        unsigned long block = n - i < 65536 ? n - i : 65536;
        uint32_t extra = 0;
        for (unsigned long k = 0; k < block; k++) {
            uint32_t u = unit(i + k);
            extra += (u > 0x7F) + (u > 0x7FF);
        }
        size += extra;
        i += block;
    }
    unsigned char *out = OutputBlock(size);
    if (!out)
        return DV_STRDUP("");
    unsigned char *o = out;
    for (unsigned long i = 0; i < n; i++)
        o += PutUtf8(o, unit(i));
    *o = 0;
    return reinterpret_cast<char *>(out);
}

// ---------------------------------------------------------------------------
// UTF-8 into a one-byte code page

// A code point and the byte that stands for it.
struct CodePageEntry {
    uint16_t cp;
    uint8_t byte;
};

// IBM code page 437: the character at 0x7F and the upper half, sorted by code
// point for the binary search.
constexpr CodePageEntry kCp437[] = {
    {0x00A0, 0xFF}, {0x00A1, 0xAD}, {0x00A2, 0x9B}, {0x00A3, 0x9C}, {0x00A5, 0x9D}, {0x00AA, 0xA6}, {0x00AB, 0xAE},
    {0x00AC, 0xAA}, {0x00B0, 0xF8}, {0x00B1, 0xF1}, {0x00B2, 0xFD}, {0x00B5, 0xE6}, {0x00B7, 0xFA}, {0x00BA, 0xA7},
    {0x00BB, 0xAF}, {0x00BC, 0xAC}, {0x00BD, 0xAB}, {0x00BF, 0xA8}, {0x00C4, 0x8E}, {0x00C5, 0x8F}, {0x00C6, 0x92},
    {0x00C7, 0x80}, {0x00C9, 0x90}, {0x00D1, 0xA5}, {0x00D6, 0x99}, {0x00DC, 0x9A}, {0x00DF, 0xE1}, {0x00E0, 0x85},
    {0x00E1, 0xA0}, {0x00E2, 0x83}, {0x00E4, 0x84}, {0x00E5, 0x86}, {0x00E6, 0x91}, {0x00E7, 0x87}, {0x00E8, 0x8A},
    {0x00E9, 0x82}, {0x00EA, 0x88}, {0x00EB, 0x89}, {0x00EC, 0x8D}, {0x00ED, 0xA1}, {0x00EE, 0x8C}, {0x00EF, 0x8B},
    {0x00F1, 0xA4}, {0x00F2, 0x95}, {0x00F3, 0xA2}, {0x00F4, 0x93}, {0x00F6, 0x94}, {0x00F7, 0xF6}, {0x00F9, 0x97},
    {0x00FA, 0xA3}, {0x00FB, 0x96}, {0x00FC, 0x81}, {0x00FF, 0x98}, {0x0192, 0x9F}, {0x0393, 0xE2}, {0x0398, 0xE9},
    {0x03A3, 0xE4}, {0x03A6, 0xE8}, {0x03A9, 0xEA}, {0x03B1, 0xE0}, {0x03B4, 0xEB}, {0x03B5, 0xEE}, {0x03C0, 0xE3},
    {0x03C3, 0xE5}, {0x03C4, 0xE7}, {0x03C6, 0xED}, {0x207F, 0xFC}, {0x20A7, 0x9E}, {0x2219, 0xF9}, {0x221A, 0xFB},
    {0x221E, 0xEC}, {0x2229, 0xEF}, {0x2248, 0xF7}, {0x2261, 0xF0}, {0x2264, 0xF3}, {0x2265, 0xF2}, {0x2302, 0x7F},
    {0x2310, 0xA9}, {0x2320, 0xF4}, {0x2321, 0xF5}, {0x2500, 0xC4}, {0x2502, 0xB3}, {0x250C, 0xDA}, {0x2510, 0xBF},
    {0x2514, 0xC0}, {0x2518, 0xD9}, {0x251C, 0xC3}, {0x2524, 0xB4}, {0x252C, 0xC2}, {0x2534, 0xC1}, {0x253C, 0xC5},
    {0x2550, 0xCD}, {0x2551, 0xBA}, {0x2552, 0xD5}, {0x2553, 0xD6}, {0x2554, 0xC9}, {0x2555, 0xB8}, {0x2556, 0xB7},
    {0x2557, 0xBB}, {0x2558, 0xD4}, {0x2559, 0xD3}, {0x255A, 0xC8}, {0x255B, 0xBE}, {0x255C, 0xBD}, {0x255D, 0xBC},
    {0x255E, 0xC6}, {0x255F, 0xC7}, {0x2560, 0xCC}, {0x2561, 0xB5}, {0x2562, 0xB6}, {0x2563, 0xB9}, {0x2564, 0xD1},
    {0x2565, 0xD2}, {0x2566, 0xCB}, {0x2567, 0xCF}, {0x2568, 0xD0}, {0x2569, 0xCA}, {0x256A, 0xD8}, {0x256B, 0xD7},
    {0x256C, 0xCE}, {0x2580, 0xDF}, {0x2584, 0xDC}, {0x2588, 0xDB}, {0x258C, 0xDD}, {0x2590, 0xDE}, {0x2591, 0xB0},
    {0x2592, 0xB1}, {0x2593, 0xB2}, {0x25A0, 0xFE},
};

// Windows-1252 at 0x80 to 0x9F (0x81, 0x8D, 0x8F, 0x90 and 0x9D are
// unassigned), sorted by code point.
constexpr CodePageEntry kWindows1252[] = {
    {0x0152, 0x8C}, {0x0153, 0x9C}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x017D, 0x8E}, {0x017E, 0x9E},
    {0x0192, 0x83}, {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2018, 0x91}, {0x2019, 0x92},
    {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86}, {0x2021, 0x87}, {0x2022, 0x95},
    {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B}, {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
};

// A code page's characters at or above U+0080 as direct lookups: the 256
// code points of each Unicode page (cp >> 8) that holds any of them, 0 for
// no byte (no entry maps to 0).  Built at compile time from the sorted list.
template <unsigned Pages>
struct PageTable {
    unsigned count;
    uint16_t page[Pages];
    uint8_t byte[Pages][256];

    constexpr int Slot(unsigned long p) const {
        for (unsigned i = 0; i < count; i++)
            if (page[i] == p)
                return (int)i;
        return -1;
    }
    // The byte for cp, or -1.
    int Map(unsigned long cp) const {
        int slot = Slot(cp >> 8);
        if (slot < 0)
            return -1;
        uint8_t b = byte[slot][cp & 0xFF];
        return b ? b : -1;
    }
};

template <unsigned Pages, unsigned N>
constexpr PageTable<Pages> BuildPageTable(const CodePageEntry (&entries)[N]) {
    PageTable<Pages> t{};
    for (unsigned i = 0; i < N; i++) {
        int slot = t.Slot(entries[i].cp >> 8);
        if (slot < 0) {
            // Out of bounds, and so no constant, when Pages is too small.
            t.page[t.count] = (uint16_t)(entries[i].cp >> 8);
            slot = (int)t.count++;
        }
        t.byte[slot][entries[i].cp & 0xFF] = entries[i].byte;
    }
    return t;
}

// Code page 437 spreads over the pages 00, 01, 03, 20, 22, 23 and 25;
// Windows-1252 over 01, 02, 20 and 21.
constexpr PageTable<7> kCp437Pages = BuildPageTable<7>(kCp437);
constexpr PageTable<4> kWindows1252Pages = BuildPageTable<4>(kWindows1252);

// The byte for a code point at or above 0x80, or -1 when it has none.
int MapIso8859_1(unsigned long cp) { return cp <= 0xFF ? (int)cp : -1; }
int MapCp437(unsigned long cp) { return kCp437Pages.Map(cp); }
int MapWindows1252(unsigned long cp) {
    if (cp >= 0xA0 && cp <= 0xFF)
        return (int)cp;
    return kWindows1252Pages.Map(cp);
}

// Decodes one character as ConvertSingle_UTF8_ToUnicodeCodepoint does and
// refuses overlong forms: *used is 0 for no valid character.  Two- and
// three-byte sequences, the bulk of non-ASCII text, are decoded here.
inline unsigned long DecodeShortest(const unsigned char *in, unsigned long avail, unsigned long *used) {
    unsigned char b = in[0];
    if ((b & 0xE0) == 0xC0) {
        *used = avail >= 2 && (in[1] & 0xC0) == 0x80 && b >= 0xC2 ? 2 : 0;
        return ((unsigned long)(b & 0x1F) << 6) | (in[1] & 0x3F);
    }
    if ((b & 0xF0) == 0xE0) {
        if (avail < 3 || (in[1] & 0xC0) != 0x80 || (in[2] & 0xC0) != 0x80) {
            *used = 0;
            return 0;
        }
        unsigned long cp = ((unsigned long)(b & 0x0F) << 12) | ((unsigned long)(in[1] & 0x3F) << 6) | (in[2] & 0x3F);
        *used = cp >= 0x800 ? 3 : 0;
        return cp;
    }
    unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(in, avail, used);
    if (*used != 0 && !dovovi_charencoding::ShortestForm(cp, *used))
        *used = 0;
    return cp;
}

// Converts in place.  Bytes below 0x80 are their own character in all three
// code pages, except that code page 437 keeps 0x7F for U+2302 (ascii_7f is
// false there, and DEL takes the fallback).
template <int (*Map)(unsigned long), bool ascii_7f>
int ConvertInPlace(char *text, unsigned char fallback) {
    unsigned char *in = reinterpret_cast<unsigned char *>(text);
    unsigned char *out = in;
    unsigned char *end = in + strlen(text);
    while (in < end) {
        unsigned char b = *in;
        if (b < 0x80 && (ascii_7f || b != 0x7F)) {
            *out++ = b;
            in++;
            continue;
        }
        unsigned long used;
        unsigned long cp = DecodeShortest(in, (unsigned long)(end - in), &used);
        if (used == 0)
            return -1;
        int mapped = cp < 0x80 ? -1 : Map(cp);  // only DEL reaches here below 0x80
        if (mapped < 0) {
            if (fallback == 0)
                return -2;
            mapped = fallback;
        }
        *out++ = (unsigned char)mapped;
        in += used;
    }
    *out = 0;
    return 0;
}

}  // namespace

char *ConvertStringFromISO8859_1ToUTF8_WithAlloc(const char *text) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    const unsigned long n = strlen(text);
    // Every byte from 0x80 on takes two bytes: count them eight at a time
    // (the high bits moved down to one per byte and summed by a multiply;
    // a popcount is a library call where the target has no instruction).
    unsigned long high = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, in + i, 8);
        high += (unsigned long)((((word & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; i++)
        high += in[i] >> 7;
    unsigned char *out = OutputBlock((unsigned long long)n + high);
    if (!out)
        return DV_STRDUP("");
    unsigned char *o = out;
    i = 0;
    while (i < n) {
        // A run of ASCII is copied as it stands.
        unsigned long run = 0;
        while (i + run + 8 <= n) {
            uint64_t word;
            memcpy(&word, in + i + run, 8);
            if (word & 0x8080808080808080ull)
                break;
            run += 8;
        }
        while (i + run < n && in[i + run] < 0x80)
            run++;
        memcpy(o, in + i, run);
        o += run;
        i += run;
        // Then the bytes from 0x80 on, two output bytes each.
        while (i < n && in[i] >= 0x80) {
            unsigned char c = in[i++];
            o[0] = (unsigned char)(0xC0 | (c >> 6));
            o[1] = (unsigned char)(0x80 | (c & 0x3F));
            o += 2;
        }
    }
    *o = 0;
    return reinterpret_cast<char *>(out);
}

char *ConvertLenStringFromUCS2LEToUTF8_WithAlloc(const unsigned char *data, unsigned long len) {
    return Ucs2ToUtf8<false>(data, len);
}

char *ConvertLenStringFromUCS2BEToUTF8_WithAlloc(const unsigned char *data, unsigned long len) {
    return Ucs2ToUtf8<true>(data, len);
}

char *ConvertLenStringFromUCS2ToUTF8_WithAlloc(const unsigned char *data, unsigned long len) {
    if (len < 2)
        return DV_STRDUP("");
    if (data[0] == 0xFE && data[1] == 0xFF)
        return ConvertLenStringFromUCS2BEToUTF8_WithAlloc(data + 2, len - 2);
    if (data[0] == 0xFF && data[1] == 0xFE)
        return ConvertLenStringFromUCS2LEToUTF8_WithAlloc(data + 2, len - 2);
    // No mark: text is mostly characters below U+0100, whose high byte is 0.
    long score = 0;
    for (unsigned long i = 0; i + 1 < len; i += 2) {
        bool first_zero = data[i] == 0, second_zero = data[i + 1] == 0;
        if (first_zero && !second_zero)
            score++;
        else if (!first_zero && second_zero)
            score--;
    }
    return score > 0 ? ConvertLenStringFromUCS2BEToUTF8_WithAlloc(data, len)
                     : ConvertLenStringFromUCS2LEToUTF8_WithAlloc(data, len);
}

int ConvertStringFromUTF8ToISO8859_1_With_Fallback(char *text, unsigned char fallback) {
    return ConvertInPlace<MapIso8859_1, true>(text, fallback);
}

int ConvertStringFromUTF8ToCP437_With_Fallback(char *text, unsigned char fallback) {
    return ConvertInPlace<MapCp437, false>(text, fallback);
}

int ConvertStringFromUTF8ToWindows1252_With_Fallback(char *text, char fallback) {
    return ConvertInPlace<MapWindows1252, true>(text, (unsigned char)fallback);
}
