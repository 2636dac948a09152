// The XML canonicalizer: one pass over a UTF-8 buffer, one code point at a
// time, writing the canonical bytes through the caller's function.
//
// The run alternates between two places, with `c` always holding the
// character read last and not yet acted on:
//   top level  no element is open; until the next '<' only tab, line feed
//              and space are written, everything else is dropped;
//   content    inside an element (also after a child element has closed);
//              text up to the next '<' is written with the text escaping.
// A '<' starts a tag: an end tag is written from its own text and closes the
// innermost scope; a start tag collects its declarations and attributes,
// drops superfluous declarations, writes everything sorted and pushes a
// scope (an empty element is closed at once).  Every error is counted; the
// ones that leave the structure unknown stop the run.
#include "xmlcanon.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "charencoding.h"
#include "dovovi_alloc.h"
#include "dovoviio_internal.h"
#include "zelcsock.h"

using dovovi::CDictionary;
using dovovi::CNamespaceStack;
using dovovi::KeyValue;
using dovovi::NamespaceScope;
using dovovi::Parser;
using dovovi::StringBuffer;

namespace dovovi {

int CNamespaceStack::Push(CDictionary &declarations) {
    NamespaceScope *scope = new (std::nothrow) NamespaceScope;
    if (!scope)
        return -1;
    scope->next = top;
    scope->namespaces.head = declarations.head;
    declarations.head = nullptr;
    top = scope;
    return 0;
}

void CNamespaceStack::Pop() {
    NamespaceScope *scope = top;
    if (!scope)
        return;
    top = scope->next;
    delete scope;
}

const char *CNamespaceStack::Lookup(const char *prefix) const {
    for (NamespaceScope *scope = top; scope; scope = scope->next) {
        const char *uri = scope->namespaces.Find(prefix);
        if (uri)
            return uri;
    }
    return nullptr;
}

// ----- the bindings in force ------------------------------------------------

namespace {

// Up to this many records a lookup scans them; beyond, the table is built.
constexpr size_t kScanMax = 16;
constexpr size_t kFirstRecords = 16;
constexpr size_t kFirstSlots = 64;
constexpr size_t kNotFound = ~(size_t)0;

inline uint64_t Rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

inline void SipRound(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
}

// SipHash-2-4 of a string: a keyed hash, so that prefixes that share a slot
// cannot be chosen without knowing the key.
uint64_t SipHash(const uint64_t key[2], const char *text) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t len = strlen(text);
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    uint64_t v3 = 0x7465646279746573ull ^ key[1];
    const unsigned char *end = in + (len & ~(size_t)7);
    for (; in != end; in += 8) {
        uint64_t m = 0;
        for (int i = 7; i >= 0; i--)
            m = (m << 8) | in[i];
        v3 ^= m;
        SipRound(v0, v1, v2, v3);
        SipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = (uint64_t)len << 56;
    for (int i = (int)(len & 7) - 1; i >= 0; i--)
        last |= (uint64_t)in[i] << (8 * i);
    v3 ^= last;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

NamespaceIndex::NamespaceIndex() : records(nullptr), count(0), room(0), slots(nullptr), mask(0), key{0, 0} {}

NamespaceIndex::~NamespaceIndex() {
    DV_FREE(records);
    DV_FREE(slots);
}

bool NamespaceIndex::Reserve(size_t n) {
    // Counts of records and slots stay far from overflowing their sizes.
    const size_t limit = ~(size_t)0 / (4 * sizeof(NamespaceBinding));
    if (n > limit - count)
        return false;
    size_t need = count + n;
    if (need > room) {
        size_t r = room ? room : kFirstRecords;
        while (r < need)
            r *= 2;
        NamespaceBinding *block = static_cast<NamespaceBinding *>(DV_MALLOC(r * sizeof *block));
        if (!block)
            return false;
        if (count)
            memcpy(block, records, count * sizeof *block);
        DV_FREE(records);
        records = block;
        room = r;
    }
    if (need > kScanMax || slots) {
        // At most half of the slots are in use, so probe runs stay short.
        size_t want = slots ? mask + 1 : kFirstSlots;
        while (want < 2 * need)
            want *= 2;
        if ((!slots || want > mask + 1) && !Grow(want))
            return false;
    }
    return true;
}

bool NamespaceIndex::Grow(size_t size) {
    size_t *table = static_cast<size_t *>(DV_CALLOC(size, sizeof(size_t)));
    if (!table)
        return false;
    size_t *old = slots;
    size_t old_size = old ? mask + 1 : 0;
    slots = table;
    mask = size - 1;
    if (!old) {
        // The table starts: a fresh key, and the records made so far.
        key[0] = (uint64_t)utillib_random() << 32 | utillib_random();
        key[1] = (uint64_t)utillib_random() << 32 | utillib_random();
        for (size_t i = 0; i < count; i++) {
            records[i].hash = (size_t)SipHash(key, records[i].prefix);
            Insert(i);
        }
        return true;
    }
    for (size_t s = 0; s < old_size; s++) {
        if (!old[s])
            continue;
        size_t at = records[old[s] - 1].hash & mask;
        while (slots[at])
            at = (at + 1) & mask;
        slots[at] = old[s];
    }
    DV_FREE(old);
    return true;
}

size_t NamespaceIndex::Find(const char *prefix, size_t hash) const {
    for (size_t at = hash & mask; slots[at]; at = (at + 1) & mask) {
        const NamespaceBinding &b = records[slots[at] - 1];
        if (b.hash == hash && strcmp(b.prefix, prefix) == 0)
            return at;
    }
    return kNotFound;
}

// Puts record index in the table, on top of what its prefix had there.
void NamespaceIndex::Insert(size_t index) {
    NamespaceBinding &b = records[index];
    size_t at = b.hash & mask;
    while (slots[at]) {
        const NamespaceBinding &other = records[slots[at] - 1];
        if (other.hash == b.hash && strcmp(other.prefix, b.prefix) == 0)
            break;
        at = (at + 1) & mask;
    }
    b.hidden = slots[at];
    slots[at] = index + 1;
}

// Frees a slot and moves later entries of its probe run back, so that no
// run has a gap (linear probing without tombstones).
void NamespaceIndex::Remove(size_t at) {
    slots[at] = 0;
    for (size_t next = (at + 1) & mask; slots[next]; next = (next + 1) & mask) {
        size_t home = records[slots[next] - 1].hash & mask;
        // The entry may move back to the gap unless its home lies
        // cyclically after the gap and no later than where it is.
        bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
        if (stays)
            continue;
        slots[at] = slots[next];
        slots[next] = 0;
        at = next;
    }
}

void NamespaceIndex::Bind(const char *prefix, const char *uri) {
    NamespaceBinding &b = records[count];
    b.prefix = prefix;
    b.uri = uri;
    b.hash = 0;
    b.hidden = 0;
    if (slots) {
        b.hash = (size_t)SipHash(key, prefix);
        Insert(count);
    }
    count++;
}

void NamespaceIndex::Unbind(size_t n) {
    for (; n > 0 && count > 0; n--) {
        size_t index = --count;
        if (!slots)
            continue;
        const NamespaceBinding &b = records[index];
        // The newest record of a prefix is the one its slot names.
        size_t at = b.hash & mask;
        while (slots[at] != index + 1)
            at = (at + 1) & mask;
        if (b.hidden)
            slots[at] = b.hidden;
        else
            Remove(at);
    }
}

const char *NamespaceIndex::Lookup(const char *prefix) const {
    if (!slots) {
        for (size_t i = count; i-- > 0;)
            if (strcmp(records[i].prefix, prefix) == 0)
                return records[i].uri;
        return nullptr;
    }
    size_t at = Find(prefix, (size_t)SipHash(key, prefix));
    return at == kNotFound ? nullptr : records[slots[at] - 1].uri;
}

Parser::Parser()
    : context(nullptr), input(nullptr), left(0), inherited(nullptr), errors(0), output(nullptr), spare(nullptr),
      outside(nullptr), exclusive(false) {}

// The members release the rest themselves.
Parser::~Parser() {
    while (spare) {
        NamespaceScope *scope = spare;
        spare = scope->next;
        delete scope;
    }
}

}  // namespace dovovi

namespace {

// What reading returns at the end of the input (and for invalid UTF-8).
constexpr unsigned long kEnd = ~0ul;
// A reference holds at most this many characters between '&' and ';'.
constexpr int kReferenceMax = 15;

bool IsTagSpace(unsigned long c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Fail(Parser &p) {
    if (p.errors < INT_MAX)
        p.errors++;
}

// ----- reading --------------------------------------------------------------

// The next code point, or kEnd at the end of the input.  An invalid UTF-8
// sequence ends the input: nothing after it is read.
inline unsigned long Next(Parser &p) {
    if (p.left == 0)
        return kEnd;
    unsigned char b = *p.input;
    if (b < 0x80) {
        p.input++;
        p.left--;
        return b;
    }
    unsigned long used;
    unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(p.input, p.left, &used);
    if (used == 0) {
        p.left = 0;
        return kEnd;
    }
    p.input += used;
    p.left -= used;
    return cp;
}

// A reference after its '&'.  When it is not resolved, its characters are
// the input bytes [text, text + length), followed by ';' when closed.
struct Reference {
    bool resolved;
    unsigned long codepoint;
    bool closed;
    const unsigned char *text;
    unsigned long length;
};

// At most 14 digits fit in a reference, so the value fits in 64 bits
// whatever the width of unsigned long.
bool ParseNumber(const char *digits, int base, uint64_t *value) {
    if (!*digits)
        return false;
    uint64_t v = 0;
    for (const char *d = digits; *d; d++) {
        int n;
        if (*d >= '0' && *d <= '9')
            n = *d - '0';
        else if (base == 16 && *d >= 'a' && *d <= 'f')
            n = *d - 'a' + 10;
        else if (base == 16 && *d >= 'A' && *d <= 'F')
            n = *d - 'A' + 10;
        else
            return false;
        v = v * (uint64_t)base + (uint64_t)n;
    }
    *value = v;
    return true;
}

// Reads the characters after '&' up to ';' (at most kReferenceMax of them)
// and resolves them.  A 16th character that is not ';' is left unread, so it
// is read again as ordinary input; the end of the input is left for the
// caller to meet.
Reference ReadReference(Parser &p) {
    Reference r = {false, 0, false, p.input, 0};
    char name[kReferenceMax + 1];
    int n = 0;
    for (;;) {
        unsigned char *at = p.input;
        unsigned long left = p.left;
        unsigned long c = Next(p);
        if (c == ';') {
            r.closed = true;
            r.length = (unsigned long)(at - r.text);
            break;
        }
        if (c == kEnd || n == kReferenceMax) {
            p.input = at;
            p.left = c == kEnd ? p.left : left;
            r.length = (unsigned long)(at - r.text);
            return r;
        }
        // Only ASCII can be part of a name that resolves.
        name[n++] = c < 0x80 && c != 0 ? (char)c : '\x01';
    }
    name[n] = '\0';
    static const struct {
        const char *name;
        unsigned char value;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"amp", '&'}};
    for (const auto &e : kNamed)
        if (strcmp(name, e.name) == 0) {
            r.resolved = true;
            r.codepoint = e.value;
            return r;
        }
    uint64_t v;
    bool number = name[0] == '#' && (name[1] == 'x' ? ParseNumber(name + 2, 16, &v) : ParseNumber(name + 1, 10, &v));
    // A value whose low 32 bits are all ones is not taken as a character.
    if (number && (v & 0xFFFFFFFFu) != 0xFFFFFFFFu) {
        r.resolved = true;
        // A value beyond unsigned long (only where it has 32 bits) must not
        // be cut to its low bits, which could make it any character at all:
        // it stands for a value above U+10FFFF, as it does on wider machines.
        r.codepoint = v > ULONG_MAX ? 0xFFFFFFFEul : (unsigned long)v;
    }
    return r;
}

// Keeps one character of a name or an attribute value as its UTF-8 form.  A
// character that cannot be kept (a zero character, no memory, the byte-wise
// limit) is an error: the canonical form would silently miss it.
inline void Keep(Parser &p, StringBuffer &b, unsigned long c) {
    int r = c < 0x80 ? b.AddByte((unsigned char)c) : b.AddUTF8(c);
    if (r != 0)
        Fail(p);  // AddByte refuses a zero character
}

// Keeps the characters of an unresolved reference: '&', the collected
// characters and ';' when it was closed.  Such a reference is an error: the
// document is not well-formed, and its text would canonicalize like the
// escaped text a signer may have signed.
void KeepUnresolved(Parser &p, StringBuffer &b, const Reference &r) {
    Fail(p);
    Keep(p, b, '&');
    const unsigned char *s = r.text;
    unsigned long left = r.length;
    while (left > 0) {
        unsigned long used;
        unsigned long c = ConvertSingle_UTF8_ToUnicodeCodepoint(s, left, &used);
        Keep(p, b, c);
        s += used;
        left -= used;
    }
    if (r.closed)
        Keep(p, b, ';');
}

// ----- writing --------------------------------------------------------------

inline void Out(Parser &p, unsigned char b) { p.output(p.context, b); }

void OutLiteral(Parser &p, const char *s) {
    while (*s)
        Out(p, (unsigned char)*s++);
}

void OutCodepoint(Parser &p, unsigned long c) {
    unsigned char bytes[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(c, bytes, 4, '.');
    for (unsigned long i = 0; i < n; i++)
        Out(p, bytes[i]);
}

// The text escaping, per code point.
inline void OutText(Parser &p, unsigned long c) {
    switch (c) {
    case '&': OutLiteral(p, "&amp;"); return;
    case '<': OutLiteral(p, "&lt;"); return;
    case '>': OutLiteral(p, "&gt;"); return;
    case '\r': OutLiteral(p, "&#xD;"); return;
    default:
        if (c < 0x80)
            Out(p, (unsigned char)c);
        else
            OutCodepoint(p, c);
    }
}

// The attribute escaping, per byte of a kept string (which holds UTF-8).
void OutEscaped(Parser &p, const char *s) {
    for (; *s; s++) {
        switch (*s) {
        case '&': OutLiteral(p, "&amp;"); break;
        case '<': OutLiteral(p, "&lt;"); break;
        case '>': OutLiteral(p, "&gt;"); break;
        case '"': OutLiteral(p, "&quot;"); break;
        case '\t': OutLiteral(p, "&#x9;"); break;
        case '\n': OutLiteral(p, "&#xA;"); break;
        case '\r': OutLiteral(p, "&#xD;"); break;
        default: Out(p, (unsigned char)*s);
        }
    }
}

// Bytes of content that are written as they are: ASCII except '<', '&',
// '>' and carriage return.
struct PlainTextTable {
    bool plain[256];
    constexpr PlainTextTable() : plain() {
        for (int b = 0; b < 0x80; b++)
            plain[b] = b != '<' && b != '&' && b != '>' && b != '\r';
    }
};
constexpr PlainTextTable kPlainText;

// Writes a run of plain content bytes straight from the input, the common
// case of text, without decoding them one by one.
inline void CopyPlainText(Parser &p) {
    unsigned char *in = p.input;
    unsigned char *end = in + p.left;
    int (*output)(void *, unsigned char) = p.output;
    void *context = p.context;
    while (in < end && kPlainText.plain[*in])
        output(context, *in++);
    p.left -= (unsigned long)(in - p.input);
    p.input = in;
}

void OutEndTag(Parser &p, const char *name) {
    Out(p, '<');
    Out(p, '/');
    OutEscaped(p, name);
    Out(p, '>');
}

int CompareKeys(KeyValue *a, KeyValue *b) { return strcmp(a->key, b->key); }

// A new entry with copies of key and value, or NULL without memory.
KeyValue *NewEntry(const char *key, const char *value) {
    KeyValue *kv = static_cast<KeyValue *>(DV_MALLOC(sizeof(KeyValue)));
    if (!kv)
        return nullptr;
    kv->key = DV_STRDUP(key);
    kv->value = kv->key ? DV_STRDUP(value) : nullptr;
    if (!kv->value) {
        DV_FREE(kv->key);
        DV_FREE(kv);
        return nullptr;
    }
    kv->next = nullptr;
    return kv;
}

void DeleteEntry(KeyValue *kv) {
    DV_FREE(kv->key);
    DV_FREE(kv->value);
    DV_FREE(kv);
}

// Sorts the attributes or declarations of a start tag by name and drops
// every repeated name but the first one in the text, counting each.  They
// were put in newest first, and the sort keeps that order among equal
// names, so of a run of equal names the last one stays.  (Checking each name
// against the earlier ones as it is read would cost time in proportion to
// the square of their number.)
void SortAndDropRepeats(Parser &p, CDictionary &d) {
    d.Sort(CompareKeys);
    for (KeyValue **link = &d.head; *link;) {
        KeyValue *kv = *link;
        if (kv->next && strcmp(kv->key, kv->next->key) == 0) {
            *link = kv->next;
            DeleteEntry(kv);
            Fail(p);
        } else {
            link = &kv->next;
        }
    }
}

// ----- scopes ---------------------------------------------------------------

size_t Entries(const CDictionary &d) {
    size_t n = 0;
    for (const KeyValue *kv = d.head; kv; kv = kv->next)
        n++;
    return n;
}

// Opens the scope of an element with the declarations it wrote, reusing the
// record of a closed element when there is one, and puts the declarations
// in force.  False without memory; nothing is changed then.
// In the exclusive form, written (the declarations written on the element)
// goes into the scope too and into the index of what is rendered.
bool OpenScope(Parser &p, CDictionary &written) {
    size_t n = Entries(p.namespaces), w = Entries(written);
    if (!p.bindings.Reserve(n) || !p.rendered.Reserve(w))
        return false;
    NamespaceScope *scope = p.spare;
    if (scope) {
        p.spare = scope->next;
        scope->next = p.scopes.top;
        scope->namespaces.head = p.namespaces.head;
        p.namespaces.head = nullptr;
        p.scopes.top = scope;
    } else if (p.scopes.Push(p.namespaces) != 0) {
        return false;
    }
    scope = p.scopes.top;
    scope->rendered.head = written.head;
    written.head = nullptr;
    for (KeyValue *kv = scope->namespaces.head; kv; kv = kv->next)
        p.bindings.Bind(kv->key, kv->value);
    for (KeyValue *kv = scope->rendered.head; kv; kv = kv->next)
        p.rendered.Bind(kv->key, kv->value);
    return true;
}

void CloseScope(Parser &p) {
    NamespaceScope *scope = p.scopes.top;
    if (!scope)
        return;
    p.rendered.Unbind(Entries(scope->rendered));
    scope->rendered.FreeAll();
    p.bindings.Unbind(Entries(scope->namespaces));
    p.scopes.top = scope->next;
    scope->namespaces.FreeAll();
    scope->next = p.spare;
    p.spare = scope;
}

// ----- tags -------------------------------------------------------------------

// Reads one attribute; c is the white space that came before it.  Returns
// the character after the attribute (or the '/', '?' or '>' that showed
// there is none).  Faults inside the attribute are counted and reading goes
// on with the current character.
unsigned long ReadAttribute(Parser &p, unsigned long c) {
    while (IsTagSpace(c))
        c = Next(p);
    if (c == '/' || c == '?' || c == '>')
        return c;
    EmptyKeepingBlock(p.attribute_name);
    while (c != '=') {
        if (c == kEnd) {
            Fail(p);
            return c;
        }
        Keep(p, p.attribute_name, c);
        c = Next(p);
    }
    c = Next(p);
    if (c != '"' && c != '\'') {
        Fail(p);
        return c;
    }
    unsigned long quote = c;
    EmptyKeepingBlock(p.attribute_value);
    for (c = Next(p); c != quote; c = Next(p)) {
        if (c == kEnd) {
            Fail(p);
            return c;
        }
        if (c == '&') {
            Reference r = ReadReference(p);
            if (r.resolved)
                Keep(p, p.attribute_value, r.codepoint);
            else
                KeepUnresolved(p, p.attribute_value, r);
            continue;
        }
        Keep(p, p.attribute_value, c);
    }
    c = Next(p);

    const char *name = p.attribute_name.GetString();
    CDictionary *into = &p.attributes;
    if (strcmp(name, "xmlns") == 0) {
        into = &p.namespaces;
        name = "";
    } else if (strncmp(name, "xmlns:", 6) == 0) {
        into = &p.namespaces;
        name += 6;
    }
    // Repeated names are found once the tag is complete (SortAndDropRepeats).
    KeyValue *kv = NewEntry(name, p.attribute_value.GetString());
    if (kv) {
        kv->next = into->head;
        into->head = kv;
    } else {
        Fail(p);
    }
    if (c == kEnd)
        Fail(p);
    return c;
}

// Reads a start tag from its first character c up to its '>'.  False when
// the run must stop; *empty tells whether it was closed by "/>" (or "?>").
bool ReadStartTag(Parser &p, unsigned long c, bool *empty) {
    p.namespaces.FreeAll();
    p.attributes.FreeAll();
    EmptyKeepingBlock(p.name);
    // The first character belongs to the name even when it is '?', so that
    // an XML declaration reads as an element named "?xml".
    if (c != kEnd && c != '>' && !IsTagSpace(c)) {
        Keep(p, p.name, c);
        c = Next(p);
    }
    while (c != kEnd && c != '/' && c != '?' && c != '>' && !IsTagSpace(c)) {
        Keep(p, p.name, c);
        c = Next(p);
    }
    if (c == kEnd || p.name.Len() == 0) {
        Fail(p);
        return false;
    }
    for (;;) {
        if (IsTagSpace(c)) {
            c = ReadAttribute(p, c);
        } else if (c == '/' || c == '?') {
            if (Next(p) != '>') {
                Fail(p);
                return false;
            }
            *empty = true;
            return true;
        } else if (c == '>') {
            *empty = false;
            return true;
        } else {
            Fail(p);
            return false;
        }
    }
}

// Writes the declarations of a start tag (sorted by prefix).
void WriteDeclarations(Parser &p, const CDictionary &declarations) {
    for (KeyValue *kv = declarations.head; kv; kv = kv->next) {
        OutLiteral(p, " xmlns");
        if (kv->key[0]) {
            Out(p, ':');
            OutEscaped(p, kv->key);
        }
        OutLiteral(p, "=\"");
        OutEscaped(p, kv->value);
        Out(p, '"');
    }
}

// Writes the attributes of a start tag (sorted by name) and its '>'.
void WriteAttributesAndClose(Parser &p) {
    for (KeyValue *kv = p.attributes.head; kv; kv = kv->next) {
        Out(p, ' ');
        OutEscaped(p, kv->key);
        OutLiteral(p, "=\"");
        OutEscaped(p, kv->value);
        Out(p, '"');
    }
    Out(p, '>');
    p.attributes.FreeAll();
}

// Exclusive canonicalization: the prefix (len bytes at prefix) goes into
// *written when its namespace in force (this element's declarations, the
// open elements', then the outside ones) differs from the one the nearest
// written ancestor declared; the default namespace counts as empty where
// nothing declares it.
void ConsiderPrefix(Parser &p, const char *prefix, size_t len, CDictionary *written) {
    char local[64];
    StringBuffer longer;
    const char *key = prefix;
    if (prefix[len] != '\0') {
        if (len < sizeof local) {
            memcpy(local, prefix, len);
            local[len] = '\0';
            key = local;
        } else {
            // (A prefix is part of a name kept byte-wise: never beyond the
            // byte-wise limit, never a zero byte.)
            if (longer.AddString(prefix, len) != 0) {
                Fail(p);
                return;
            }
            key = longer.GetString();
        }
    }
    if (strcmp(key, "xml") == 0 || strcmp(key, "xmlns") == 0 || written->Find(key))
        return;
    const char *uri = p.namespaces.Find(key);
    if (!uri)
        uri = p.bindings.Lookup(key);
    if (!uri && p.outside)
        uri = p.outside->Find(key);
    if (!uri) {
        if (key[0])
            return;  // an unbound prefix: nothing to declare
        uri = "";
    }
    const char *shown = p.rendered.Lookup(key);
    if (!shown && !key[0])
        shown = "";
    if (shown && strcmp(shown, uri) == 0)
        return;
    KeyValue *kv = NewEntry(key, uri);
    if (!kv) {
        Fail(p);
        return;
    }
    kv->next = written->head;
    written->head = kv;
}

// The declarations an element writes in the exclusive form: those of the
// prefixes its name and attributes use, and of the inclusive prefixes.
void ChooseExclusiveDeclarations(Parser &p, const char *name, CDictionary *written) {
    const char *colon = strchr(name, ':');
    ConsiderPrefix(p, name, colon ? (size_t)(colon - name) : 0, written);
    for (const KeyValue *a = p.attributes.head; a; a = a->next)
        if (const char *c = strchr(a->key, ':'))
            ConsiderPrefix(p, a->key, (size_t)(c - a->key), written);
    for (const KeyValue *i = p.inclusive_prefixes.head; i; i = i->next)
        if (i->key[0] == '\0' || p.namespaces.Find(i->key) || p.bindings.Lookup(i->key) ||
            (p.outside && p.outside->Find(i->key)))
            ConsiderPrefix(p, i->key, strlen(i->key), written);
    written->Sort(CompareKeys);
}

// Writes the start tag that has been read and opens its scope (closing it
// again for an empty element).  False when the run must stop.
bool CompleteStartTag(Parser &p, bool empty) {
    char *name = p.name.GetString();
    char *colon = strchr(name, ':');
    const char *local = colon ? colon + 1 : name;

    // Both lists are sorted by name, without repeats (SortAndDropRepeats).

    // The namespace of the first element's prefix, from outside the text,
    // unless the element declares that prefix itself.
    if (!p.scopes.top && p.inherited) {
        const char *uri = p.inherited->Find(local);
        if (colon)
            *colon = '\0';  // name now reads as the prefix
        const char *prefix = colon ? name : "";
        if (uri && (prefix[0] || uri[0])) {
            KeyValue **link = &p.namespaces.head;
            while (*link && strcmp((*link)->key, prefix) < 0)
                link = &(*link)->next;
            if (!*link || strcmp((*link)->key, prefix) != 0) {
                KeyValue *kv = NewEntry(prefix, uri);
                if (kv) {
                    kv->next = *link;
                    *link = kv;
                } else {
                    Fail(p);
                }
            }
        }
        if (colon)
            *colon = ':';
    }

    // Canonical XML 1.0 of an element cut out of its document: the first
    // element declares every namespace in force outside (those it does not
    // declare itself); an empty default namespace is dropped below.
    if (!p.scopes.top && p.outside && !p.exclusive) {
        for (const KeyValue *o = p.outside->head; o; o = o->next) {
            if (strcmp(o->key, "xml") == 0)
                continue;
            KeyValue **link = &p.namespaces.head;
            while (*link && strcmp((*link)->key, o->key) < 0)
                link = &(*link)->next;
            if (*link && strcmp((*link)->key, o->key) == 0)
                continue;
            KeyValue *kv = NewEntry(o->key, o->value);
            if (!kv) {
                Fail(p);
                continue;
            }
            kv->next = *link;
            *link = kv;
        }
    }

    // What the start tag declares: in the exclusive form the prefixes it
    // uses (its own declarations stay in force all the same), otherwise its
    // declarations less those that repeat the binding in force.
    CDictionary written;
    if (p.exclusive) {
        ChooseExclusiveDeclarations(p, name, &written);
    } else {
        for (KeyValue **link = &p.namespaces.head; *link;) {
            KeyValue *kv = *link;
            const char *bound = p.bindings.Lookup(kv->key);
            if (!bound && kv->key[0] == '\0')
                bound = "";  // the default namespace starts out empty
            if (bound && strcmp(bound, kv->value) == 0) {
                *link = kv->next;
                DeleteEntry(kv);
            } else {
                link = &kv->next;
            }
        }
    }

    Out(p, '<');
    OutEscaped(p, name);
    WriteDeclarations(p, p.exclusive ? written : p.namespaces);
    WriteAttributesAndClose(p);

    // Without its scope the element's namespaces would be lost for its
    // children and its end tag would close the wrong element.
    if (!OpenScope(p, written)) {
        Fail(p);
        return false;
    }
    if (empty) {
        OutEndTag(p, name);
        CloseScope(p);
    }
    return true;
}

int Run(Parser &p) {
    bool inside = false;  // content of an open element, else top level
    unsigned long c = Next(p);
    for (;;) {
        if (!inside) {
            // Top level: only tab, line feed and space come through.
            while (c != '<') {
                if (c == kEnd)
                    return 0;
                if (c == '\t' || c == '\n' || c == ' ')
                    Out(p, (unsigned char)c);
                c = Next(p);
            }
        } else {
            // Content, also after a child element: every character counts.
            while (c != '<') {
                if (c == kEnd) {
                    Fail(p);
                    return -1;
                }
                if (c == '&') {
                    Reference r = ReadReference(p);
                    if (r.resolved) {
                        OutText(p, r.codepoint);
                    } else {
                        Fail(p);
                        OutLiteral(p, "&amp;");
                        const unsigned char *s = r.text;
                        unsigned long left = r.length;
                        while (left > 0) {
                            unsigned long used;
                            OutText(p, ConvertSingle_UTF8_ToUnicodeCodepoint(s, left, &used));
                            s += used;
                            left -= used;
                        }
                        if (r.closed)
                            Out(p, ';');
                    }
                } else if (c != '\r') {
                    OutText(p, c);
                }
                CopyPlainText(p);
                c = Next(p);
            }
        }

        // A tag: c is the '<'.
        c = Next(p);
        if (c == kEnd) {
            Fail(p);
            return -1;
        }
        if (c == '/') {
            if (!p.scopes.top) {
                Fail(p);
                return -1;
            }
            EmptyKeepingBlock(p.name);
            for (c = Next(p); c != '>'; c = Next(p)) {
                if (c == kEnd) {
                    Fail(p);
                    return -1;
                }
                Keep(p, p.name, c);
            }
            if (p.name.Len() == 0) {
                Fail(p);
                return -1;
            }
            OutEndTag(p, p.name.GetString());
            CloseScope(p);
        } else {
            bool empty = false;
            bool read = ReadStartTag(p, c, &empty);
            // Repeated names count also when the tag breaks off.
            SortAndDropRepeats(p, p.namespaces);
            SortAndDropRepeats(p, p.attributes);
            if (!read || !CompleteStartTag(p, empty))
                return -1;
        }
        inside = p.scopes.top != nullptr;
        c = Next(p);
    }
}

// Sets up a run; false for arguments that cannot be canonicalized (a NULL
// output, or a NULL text with a length), which count as one error.
bool Begin(Parser &p, void *context, unsigned char *text, unsigned long length, int (*output)(void *, unsigned char)) {
    if (!output || (!text && length))
        return false;
    p.context = context;
    p.input = text;
    p.left = length;
    p.output = output;
    return true;
}

// Runs the canonicalization; elements left open count once (their scopes
// go with the parser).  The number of errors.
int Finish(Parser &p) {
    Run(p);
    if (p.scopes.top)
        Fail(p);
    return p.errors;
}

// The exclusive form's InclusiveNamespaces PrefixList (NULL for none) into
// p.inclusive_prefixes: white-space separated names, "#default" for the
// default namespace ("").
void ReadInclusivePrefixes(Parser &p, const char *s) {
    while (s && *s) {
        while (IsTagSpace((unsigned char)*s))
            s++;
        const char *e = s;
        while (*e && !IsTagSpace((unsigned char)*e))
            e++;
        if (e > s) {
            StringBuffer word;
            for (const char *c = s; c < e; c++)
                word.AddByte((unsigned char)*c);
            const char *key = strcmp(word.GetString() ? word.GetString() : "", "#default") == 0 ? "" : word.GetString();
            if (!key || (size_t)word.Len() != (size_t)(e - s) ||
                (!p.inclusive_prefixes.Find(key) && p.inclusive_prefixes.Add(key, "") != 1))
                Fail(p);
        }
        s = e;
    }
}

}  // namespace

int XML_CanonicalizeInContext(void *context, unsigned char *text, unsigned long length,
                              const dovovi::XMLCanonContext *ns, int (*output)(void *, unsigned char)) {
    Parser p;
    if (!Begin(p, context, text, length, output))
        return 1;
    if (ns) {
        p.outside = ns->outside;
        p.exclusive = ns->exclusive;
        if (ns->exclusive)
            ReadInclusivePrefixes(p, ns->inclusive_prefixes);
    }
    return Finish(p);
}

int XML_Canonicalize(void *context, unsigned char *text, unsigned long length, dovovi::CDictionary *inherited,
                     int (*output)(void *, unsigned char)) {
    Parser p;
    if (!Begin(p, context, text, length, output))
        return 1;
    p.inherited = inherited;
    return Finish(p);
}
