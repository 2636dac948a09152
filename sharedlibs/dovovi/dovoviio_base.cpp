// Byte string builder and character streams.
#include "dovoviio_base.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "charencoding.h"
#include "dovovi_alloc.h"
#include "dovoviio_internal.h"

namespace dovovi {

namespace {
// A string built byte by byte stops growing once it holds more than this.
constexpr uint32_t kByteWiseLimit = 65536;
// Slack added by every growth step.
constexpr uint32_t kSlack = 80;
// Slack of the output stream's block.
constexpr unsigned long kOutputSlack = 128;
char g_empty_string[1] = {'\0'};
}  // namespace

StringBuffer::~StringBuffer() { DV_FREE(data); }

void StringBuffer::Clear() {
    DV_FREE(data);
    data = nullptr;
    cursor = nullptr;
    room = 0;
}

int StringBuffer::AddByteSlow(unsigned char b) {
    if (b == 0)
        return -1;
    if (data && room > 1) {
        *cursor++ = (char)b;
        room--;
        return 0;
    }
    uint32_t len = Len();
    if (data && len > kByteWiseLimit)
        return -1;
    char *block = static_cast<char *>(DV_MALLOC((size_t)len + kSlack));
    if (!block)
        return -1;
    if (len)
        memcpy(block, data, len);
    DV_FREE(data);
    data = block;
    cursor = block + len;
    room = kSlack;
    *cursor++ = (char)b;
    room--;
    return 0;
}

int StringBuffer::AddUTF8(unsigned long codepoint) {
    unsigned char bytes[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(codepoint, bytes, 4, '.');
    for (unsigned long i = 0; i < n; i++)
        if (AddByte(bytes[i]) != 0)
            return -1;
    return 0;
}

int StringBuffer::AddString(const char *s, unsigned long n) {
    if (n == 0)
        return 0;
    // Sizes are 32-bit: a block that cannot be described is refused.
    if (n > 0xFFFFFFFFul - kSlack - Len())
        return -1;
    uint32_t n32 = (uint32_t)n;
    if (data && room >= n32 + 1) {
        memcpy(cursor, s, n32);
        cursor += n32;
        room -= n32;
        return 0;
    }
    uint32_t len = Len();
    char *block = static_cast<char *>(DV_MALLOC((size_t)len + n32 + kSlack));
    if (!block)
        return -1;
    if (len)
        memcpy(block, data, len);
    // s may lie inside the old block: copy it before that block goes.
    memcpy(block + len, s, n32);
    DV_FREE(data);
    data = block;
    cursor = block + len + n32;
    room = kSlack;
    return 0;
}

int StringBuffer::AddString(const char *s) { return AddString(s, strlen(s)); }

void EmptyKeepingBlock(StringBuffer &b) {
    if (b.data) {
        b.room += (uint32_t)(b.cursor - b.data);
        b.cursor = b.data;
    }
}

int AppendGrowing(StringBuffer &b, const char *s, size_t n) {
    if (n == 0)
        return 0;
    if (b.data && b.room > n) {
        memcpy(b.cursor, s, n);
        b.cursor += n;
        b.room -= (uint32_t)n;
        return 0;
    }
    size_t len = b.Len();
    size_t slack = len / 4 < kSlack ? kSlack : len / 4;
    // Lengths and room are 32-bit.
    if (n > 0xFFFFFFFFu || len + n + kSlack > 0xFFFFFFFFu)
        return -1;
    if (len + n + slack > 0xFFFFFFFFu)
        slack = 0xFFFFFFFFu - len - n;
    char *block = static_cast<char *>(DV_MALLOC(len + n + slack));
    if (!block)
        return -1;
    if (len)
        memcpy(block, b.data, len);
    // s may lie inside the old block: copy it before that block goes.
    memcpy(block + len, s, n);
    DV_FREE(b.data);
    b.data = block;
    b.cursor = block + len + n;
    b.room = (uint32_t)slack;
    return 0;
}

void StringBuffer::RemoveLastByte() {
    if (data && cursor > data) {
        cursor--;
        room++;
    }
}

void StringBuffer::RemoveLastUTF8() {
    while (data && cursor > data) {
        unsigned char removed = (unsigned char)*--cursor;
        room++;
        if ((removed & 0xC0) != 0x80)
            break;
    }
}

void StringBuffer::StripTrailingWhiteSpace() {
    while (data && cursor > data) {
        char c = cursor[-1];
        if (c != 0x09 && c != 0x0A && c != 0x0D && c != 0x20)
            break;
        cursor--;
        room++;
    }
}

char *StringBuffer::GetString() {
    if (!data) {
        g_empty_string[0] = '\0';  // the caller may have written into it
        return g_empty_string;
    }
    *cursor = '\0';
    return data;
}

char *StringBuffer::StealString() {
    if (!data) {
        char *block = static_cast<char *>(DV_MALLOC(kSlack));
        if (!block)
            return nullptr;
        data = block;
        cursor = block;
        room = kSlack;
    }
    *cursor = '\0';
    char *result = data;
    data = nullptr;
    return result;
}

// ---------------------------------------------------------------------------

unsigned long BufferInputStream::GetCharUnicode() {
    if (left == 0)
        return ~0ul;
    last = pos;
    if (!utf8) {
        unsigned char b = (unsigned char)*pos++;
        left--;
        return b;
    }
    unsigned long used;
    unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(reinterpret_cast<unsigned char *>(pos), left, &used);
    if (used == 0) {
        pos++;
        left--;
        return '?';
    }
    pos += used;
    left -= used;
    return cp;
}

unsigned int BufferInputStream::GetCharISO8859_1() {
    if (left == 0)
        return 0xFFFFFFFFu;
    unsigned long cp = GetCharUnicode();
    if (utf8 && cp >= 256)
        return '?';
    return (unsigned int)cp;
}

int BufferInputStream::UngetChar() {
    if (!last || pos == start)
        return -1;
    left += (unsigned long)(pos - last);
    pos = last;
    last = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------

BufferOutputStream::~BufferOutputStream() { DV_FREE(buffer); }

void BufferOutputStream::Start(bool discard) {
    DV_FREE(buffer);
    buffer = nullptr;
    cursor = nullptr;
    room = 0;
    failed = never_discard ? false : discard;
}

void BufferOutputStream::Line(char *text) {
    Binary(reinterpret_cast<unsigned char *>(text), strlen(text));
    if (add_newline) {
        unsigned char lf = 0x0A;
        Binary(&lf, 1);
    }
}

void BufferOutputStream::Binary(unsigned char *bytes, unsigned long n) {
    if (n == 0 || failed)
        return;
    unsigned long used = buffer ? (unsigned long)(cursor - buffer) : 0;
    if (max_size != 0 && (n > max_size || used > max_size - n)) {
        failed = true;
        return;
    }
    if (!buffer || n > room) {
        if (n > ~0ul - used - kOutputSlack) {
            failed = true;
            return;
        }
        // The first block holds the write and 128 bytes of slack.  At each
        // growth the room for data (the block less that slack) at least
        // doubles, to no less than 256 bytes, unless the write needs more;
        // no more than the size limit allows.  Collecting a large
        // output then copies each byte a bounded number of times, and a long
        // output made of equal writes is held in blocks of a power of two
        // times the write plus the slack, like the blocks of a std::string.
        unsigned long size = used + n + kOutputSlack;
        unsigned long doubled = 0;
        if (buffer) {
            unsigned long old_room = used + room - kOutputSlack;
            doubled = old_room <= (~0ul - kOutputSlack) / 2 ? 2 * old_room + kOutputSlack : ~0ul;
            if (doubled < 256 + kOutputSlack)
                doubled = 256 + kOutputSlack;
        }
        if (max_size != 0 && doubled > max_size)
            doubled = max_size;
        if (doubled > size)
            size = doubled;
        unsigned char *block = static_cast<unsigned char *>(DV_MALLOC(size));
        if (!block) {
            failed = true;
            return;
        }
        if (used)
            memcpy(block, buffer, used);
        DV_FREE(buffer);
        buffer = block;
        cursor = block + used;
        room = size - used;
    }
    memcpy(cursor, bytes, n);
    cursor += n;
    room -= n;
}

void BufferOutputStream::End() {
    unsigned long used = buffer ? (unsigned long)(cursor - buffer) : 0;
    if (owner)
        owner->StreamEnd(failed, used ? buffer : nullptr, used);
    DV_FREE(buffer);
    buffer = nullptr;
    cursor = nullptr;
    room = 0;
}

// ---------------------------------------------------------------------------

void IStreamer::out_string(char const *s) { out_bytes(s, strlen(s)); }

void IStreamer::format(char const *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    out_string(text);
}

}  // namespace dovovi
