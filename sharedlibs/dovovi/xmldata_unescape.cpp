// The entity unescaper: characters pass through from the source, references
// in character data are resolved, and registered buffers receive a verbatim
// UTF-8 copy of everything read.
#include <string.h>

#include "charencoding.h"
#include "dovovi_alloc.h"
#include "dovoviio_internal.h"
#include "xmldata.h"
#include "xmldata_reader_internal.h"

namespace dovovi {

namespace {

constexpr unsigned long kEnd = ~0ul;
constexpr unsigned int kEndIso = 0xFFFFFFFFu;
// The last code point of Unicode; a reference beyond it is not resolved.
constexpr unsigned long kMaxCodepoint = 0x10FFFF;

// Reference names are short; a longer one moves to a StringBuffer.
constexpr size_t kShortName = 64;

// Resolves the name of a reference (without '&' and terminator).
unsigned long ResolveReference(const char *name) {
    static const struct {
        const char *name;
        unsigned long value;
    } kNamed[] = {{"gt", '>'}, {"lt", '<'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto &n : kNamed)
        if (strcmp(name, n.name) == 0)
            return n.value;
    if (name[0] == '#') {
        // "#x" and hexadecimal digits, or "#" and decimal digits, nothing
        // else (no sign, no second "x", no trailing text), naming a code
        // point of Unicode.
        const char *p = name + 1;
        unsigned base = 10;
        if (*p == 'x') {
            base = 16;
            p++;
        }
        if (*p == '\0')
            return ';';
        unsigned long value = 0;
        for (; *p; p++) {
            unsigned digit;
            if (*p >= '0' && *p <= '9')
                digit = (unsigned)(*p - '0');
            else if (base == 16 && *p >= 'a' && *p <= 'f')
                digit = (unsigned)(*p - 'a' + 10);
            else if (base == 16 && *p >= 'A' && *p <= 'F')
                digit = (unsigned)(*p - 'A' + 10);
            else
                return ';';
            value = value * base + digit;
            if (value > kMaxCodepoint)
                return ';';
        }
        return value;
    }
    return ';';
}

}  // namespace

namespace xmlreader {

int AppendUTF8(StringBuffer &b, unsigned long codepoint) {
    if (codepoint < 0x80)
        return AppendByte(b, (unsigned char)codepoint);
    unsigned char bytes[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(codepoint, bytes, 4, '.');
    return AppendBytes(b, (const char *)bytes, n);
}

}  // namespace xmlreader

void *XMLUnescaper::operator new(std::size_t size, const std::nothrow_t &) noexcept { return DV_MALLOC(size); }

void XMLUnescaper::operator delete(void *p, std::size_t) noexcept { DV_FREE(p); }

void XMLUnescaper::operator delete(void *p, const std::nothrow_t &) noexcept { DV_FREE(p); }

XMLUnescaper::XMLUnescaper(IInputStream *source)
    : source(source), extracts(nullptr), last_appended_(false), checked_source_(nullptr), buffer_source_(nullptr) {}

XMLUnescaper::~XMLUnescaper() {
    while (extracts) {
        ExtractNode *next = extracts->next;
        DV_FREE(extracts);
        extracts = next;
    }
}

// Called for every character read: inline here (its only callers are in
// this file), so that reading without registrations costs a store and a test.
inline void XMLUnescaper::AppendToExtracts(unsigned long codepoint) {
    // Code point 0 has no place in a NUL-terminated copy.
    last_appended_ = codepoint != 0;
    if (__builtin_expect(!extracts || codepoint == 0, 1))
        return;
    unsigned char bytes[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(codepoint, bytes, 4, '.');
    for (ExtractNode *node = extracts; node; node = node->next)
        if (!node->failed && xmlreader::AppendBytes(*node->buffer, (const char *)bytes, n) != 0)
            node->failed = true;
}

unsigned int XMLUnescaper::GetCharISO8859_1() {
    if (!source)
        return kEndIso;
    unsigned int c = source->GetCharISO8859_1();
    if (c == kEndIso) {
        last_appended_ = false;
        return c;
    }
    AppendToExtracts(c);
    return c;
}

namespace {

// The next character of a plain BufferInputStream when it is a byte below
// 0x80, read as BufferInputStream::GetCharUnicode reads it (such a byte is
// its own character in both of the stream's modes); false otherwise.
inline bool ReadAscii(BufferInputStream *b, unsigned long *c) {
    if (!b || b->left == 0 || (unsigned char)*b->pos >= 0x80)
        return false;
    b->last = b->pos;
    *c = (unsigned char)*b->pos++;
    b->left--;
    return true;
}

}  // namespace

unsigned long XMLUnescaper::GetCharUnicode() {
    if (!source)
        return kEnd;
    unsigned long c;
    if (!ReadAscii(source == checked_source_ ? buffer_source_ : nullptr, &c))
        c = source->GetCharUnicode();
    if (c == kEnd) {
        last_appended_ = false;
        return c;
    }
    AppendToExtracts(c);
    return c;
}

int XMLUnescaper::UngetChar() {
    if (!source)
        return -1;
    // The buffers give the character back only when the source took it back:
    // otherwise they would lose a character the source still counts as read.
    if (source->UngetChar() != 0)
        return -1;
    if (last_appended_)
        for (ExtractNode *node = extracts; node; node = node->next)
            node->buffer->RemoveLastUTF8();
    last_appended_ = false;
    return 0;
}

unsigned long XMLUnescaper::GetUnescapedCodepoint(bool *from_reference) {
    if (!source)
        return kEnd;
    bool dummy;
    if (!from_reference)
        from_reference = &dummy;
    *from_reference = false;
    unsigned long c;
    if (!ReadAscii(source == checked_source_ ? buffer_source_ : nullptr, &c))
        c = source->GetCharUnicode();
    if (c == kEnd) {
        last_appended_ = false;
        return kEnd;
    }
    AppendToExtracts(c);
    if (c != '&')
        return c;

    *from_reference = true;
    // A short name of ASCII bytes with its ';' or white space in a plain
    // BufferInputStream: taken in one step, as the loop below would take it.
    if (BufferInputStream *b = source == checked_source_ ? buffer_source_ : nullptr) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(b->pos);
        unsigned long limit = b->left < kShortName ? b->left : kShortName;
        for (unsigned long i = 0; i < limit && p[i] != 0 && p[i] < 0x80; i++) {
            unsigned char t = p[i];
            if (t != ';' && t != 0x09 && t != 0x0A && t != 0x0D && t != 0x20)
                continue;
            char name[kShortName];
            memcpy(name, p, i);
            name[i] = '\0';
            b->last = b->pos + i;
            b->pos += i + 1;
            b->left -= i + 1;
            last_appended_ = true;
            for (ExtractNode *node = extracts; node; node = node->next)
                if (!node->failed && xmlreader::AppendBytes(*node->buffer, (const char *)p, i + 1) != 0)
                    node->failed = true;
            return ResolveReference(name);
        }
    }
    // The name is collected as its low bytes; a zero byte is dropped.  Short
    // names stay on the stack; a long one continues in a StringBuffer, with
    // that builder's limits.
    char short_name[kShortName];
    size_t short_len = 0;
    StringBuffer long_name;
    bool is_long = false;
    for (;;) {
        c = source->GetCharUnicode();
        if (c == kEnd) {
            last_appended_ = false;
            break;
        }
        AppendToExtracts(c);
        if (c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == ';')
            break;
        unsigned char byte = (unsigned char)(c & 0xFF);
        if (byte == 0)
            continue;
        if (!is_long && short_len < kShortName - 1) {
            short_name[short_len++] = (char)byte;
            continue;
        }
        if (!is_long) {
            is_long = true;
            for (size_t i = 0; i < short_len; i++)
                long_name.AddByte((unsigned char)short_name[i]);
        }
        long_name.AddByte(byte);
    }
    if (is_long)
        return ResolveReference(long_name.GetString());
    short_name[short_len] = '\0';
    return ResolveReference(short_name);
}

void XMLUnescaper::AddExtractBuffer(StringBuffer *buffer) {
    ExtractNode *node = static_cast<ExtractNode *>(DV_CALLOC(1, sizeof(ExtractNode)));
    if (!node)
        return;
    node->buffer = buffer;
    node->failed = false;
    node->next = extracts;
    extracts = node;
}

void XMLUnescaper::RemoveExtractBuffer(StringBuffer *buffer) {
    for (ExtractNode **link = &extracts; *link; link = &(*link)->next) {
        if ((*link)->buffer == buffer) {
            ExtractNode *node = *link;
            *link = node->next;
            DV_FREE(node);
            return;
        }
    }
}

bool XMLUnescaper::ExtractBufferFailed(const StringBuffer *buffer) const {
    for (const ExtractNode *node = extracts; node; node = node->next)
        if (node->buffer == buffer)
            return node->failed;
    return false;
}

}  // namespace dovovi
