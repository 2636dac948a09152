// The streaming XML tokenizer: a state machine over the characters of the
// unescaper that hands out one start tag, end tag or text at a time.
//
// GetNextXMLElement runs `for (;;) switch (state)` until a state produces a
// token (0) or meets an error (negative).  Transitions:
//
//   kInitial       -> kBetweenMarkup (first call; no element is open)
//   kBetweenMarkup -> kAfterLt        on '<' after white space
//   kAfterLt       -> kTagEnd         start tag read (token), up to its '>' or '/>'
//                  -> kContent        end tag read (token)
//                  -> kBetweenMarkup  comment, PI, declaration or CDATA skipped
//   kTagEnd        -> kContent        on '>', or on '/>' (end-tag token)
//   kContent       -> kAfterLt        text read up to '<' (token)
//
// Whenever no element is open a call starts in kBetweenMarkup.
//
// Characters come one at a time from the unescaper; runs of plain ASCII
// characters are taken in one step when the source is a BufferInputStream
// (XMLUnescaper::ReadRun), which reads exactly the same characters.
#include <limits.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <typeinfo>

#include "dovovi_alloc.h"
#include "xmldata.h"
#include "xmldata_reader_internal.h"

namespace dovovi {

using xmlreader::AppendByte;
using xmlreader::AppendBytes;
using xmlreader::AppendUTF8;
using xmlreader::IsXMLSpace;
using xmlreader::Rewind;

namespace {

constexpr unsigned long kEnd = ~0ul;
// Characters a text may hold before its '<'.
constexpr unsigned long kMaxText = 65535;
// A result that means "go on with the next state".
constexpr int kContinue = 1;

// Bytes that end a run of ordinary characters: 0 and every byte from 0x80
// always do (they need decoding or are dropped), plus the given ones.  The
// table comes first (XMLUnescaper::ReadRun is handed its address); the same
// set follows as a list of the stopping bytes below 0x80 other than 0, for
// the scan of 16 bytes at a time: with `inverse`, every byte stops except
// those of the list (a run of white space).
struct StopTable {
    unsigned char stop[256];
    unsigned char chars[8];
    unsigned char count;
    bool inverse;
};

constexpr void AddStop(StopTable &t, unsigned char c) {
    if (!t.stop[c]) {
        t.stop[c] = 1;
        t.chars[t.count++] = c;
    }
}

constexpr StopTable MakeStops(const char *chars, bool space) {
    StopTable t{};
    t.stop[0] = 1;
    for (int i = 0x80; i < 256; i++)
        t.stop[i] = 1;
    for (const char *c = chars; *c; c++)
        AddStop(t, (unsigned char)*c);
    if (space) {
        AddStop(t, 0x09);
        AddStop(t, 0x0A);
        AddStop(t, 0x0D);
        AddStop(t, 0x20);
    }
    return t;
}

// A run of white space only.
constexpr StopTable MakeSpaceRun() {
    StopTable t{};
    for (int i = 0; i < 256; i++)
        t.stop[i] = 1;
    const unsigned char spaces[] = {0x09, 0x0A, 0x0D, 0x20};
    for (unsigned char c : spaces) {
        t.stop[c] = 0;
        t.chars[t.count++] = c;
    }
    t.inverse = true;
    return t;
}

constexpr StopTable kSpaceRun = MakeSpaceRun();
constexpr StopTable kNameStops = MakeStops("/>", true);
// A CR stops every run of text and attributes: line ends become LF.  Inside
// an attribute value TAB and LF stop too: they become spaces.
constexpr StopTable kAttributeStops = MakeStops("/>'\"\r", false);
constexpr StopTable kAposStops = MakeStops("'\t\n\r", false);
constexpr StopTable kQuotStops = MakeStops("\"\t\n\r", false);
constexpr StopTable kEndTagStops = MakeStops(">", true);
constexpr StopTable kTextStops = MakeStops("<&\r", false);
constexpr StopTable kCommentStops = MakeStops("->", false);
constexpr StopTable kInstructionStops = MakeStops("?>", false);
constexpr StopTable kDeclarationStops = MakeStops("\"'[]<>", false);
constexpr StopTable kCDataStops = MakeStops("]\r", false);

#if defined(__SSE2__)
// The n bytes at p 16 at a time while 16 remain: the position of the first
// stopping byte (*found true), or how far the blocks went (*found false: the
// rest is left to the byte-wise scan).
inline unsigned long ScanBlocks(const StopTable &t, const unsigned char *p, unsigned long n, bool *found) {
    unsigned long i = 0;
    for (; n - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i hit = _mm_setzero_si128();
        for (unsigned k = 0; k < t.count; k++)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8((char)t.chars[k])));
        unsigned mask;
        if (t.inverse) {
            mask = ~(unsigned)_mm_movemask_epi8(hit) & 0xFFFFu;
        } else {
            // 0 stops, and so does every byte with its high bit set.
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
            mask = (unsigned)_mm_movemask_epi8(_mm_or_si128(hit, v));
        }
        if (mask) {
            *found = true;
            return i + (unsigned long)__builtin_ctz(mask);
        }
    }
    *found = false;
    return i;
}
#endif

// The bytes that, after a '<', begin a tag: ASCII but for '!' and '?'.
constexpr StopTable MakeTagStarts() {
    StopTable t{};
    for (int i = 1; i < 0x80; i++)
        t.stop[i] = i != '!' && i != '?';
    return t;
}
constexpr StopTable kTagStarts = MakeTagStarts();

// Encodings the tokenizer reads besides UTF-8, by the names XML documents
// use for them (compared without regard to case).
const char *const kLatin1Names[] = {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO_8859-1:1987", "latin1",
                                    "l1",         "IBM819",    "CP819",      "csISOLatin1",     "iso-ir-100"};
const char *const kReadAsIsNames[] = {"UTF-8", "UTF8",   "US-ASCII", "ASCII",   "ANSI_X3.4-1968", "ISO646-US",
                                      "us",    "IBM367", "cp367",    "csASCII", "iso-ir-6"};

}  // namespace

// ---------------------------------------------------------------------------

XMLStreamParserInput::XMLStreamParserInput(IInputStream *stream)
    : unescaper(new (std::nothrow) XMLUnescaper(stream)), ungot(false), current(nullptr),
      state(kInitial), open_elements{nullptr, 0, 0, 0}, extracts(nullptr), utf8(false),
      skip_white_space(true), record_{0, nullptr, nullptr}, started_(false), declaration_allowed_(true), tag_end_(0),
      latin1_source_(nullptr, 0, false) {}

XMLStreamParserInput::~XMLStreamParserInput() {
    current = nullptr;
    DV_FREE(open_elements.data);
    while (extracts) {
        ExtractInfo *info = extracts;
        extracts = info->next;
        if (info->buffer) {
            if (info->depth >= 1 && unescaper)
                unescaper->RemoveExtractBuffer(info->buffer);
            info->buffer->~StringBuffer();
            DV_FREE(info->buffer);
        }
        DV_FREE(info->tagname);
        DV_FREE(info);
    }
    delete unescaper;
}

void XMLStreamParserInput::SetUTF8(bool on) { utf8 = on; }

void XMLStreamParserInput::SetSkipWhiteSpace(bool skip) { skip_white_space = skip; }

bool XMLStreamParserInput::GetSkipWhiteSpace() { return skip_white_space; }

int XMLStreamParserInput::AddCodepoint(StringBuffer &buffer, unsigned long codepoint) {
    if (utf8)
        return AppendUTF8(buffer, codepoint);
    return AppendByte(buffer, codepoint < 256 ? (unsigned char)codepoint : '.');
}

int XMLStreamParserInput::UngetLastXMLElement() {
    if (ungot)
        return XMLUNGET_ALREADY_PUSHED;
    if (!current)
        return XMLUNGET_NO_TOKEN;
    ungot = true;
    return XMLUNGET_OK;
}

// --- open elements ---------------------------------------------------------

int XMLStreamParserInput::PushOpenElement(const char *name, uint32_t len) {
    XMLOpenElements &s = open_elements;
    uint64_t need = (uint64_t)len + 1 + sizeof(uint32_t);
    if (need > s.room) {
        uint64_t size = (uint64_t)s.len + need;
        size += size / 2 < 256 ? 256 : size / 2;
        if (size > 0xFFFFFFFFu)
            return XMLTOK_NO_MEMORY;
        char *block = static_cast<char *>(DV_MALLOC((size_t)size));
        if (!block)
            return XMLTOK_NO_MEMORY;
        if (s.len)
            memcpy(block, s.data, s.len);
        DV_FREE(s.data);
        s.data = block;
        s.room = (uint32_t)size - s.len;
    }
    uint32_t start = s.len;
    memcpy(s.data + start, name, len);
    s.data[start + len] = '\0';
    memcpy(s.data + start + len + 1, &start, sizeof start);
    s.len += (uint32_t)need;
    s.room -= (uint32_t)need;
    s.depth++;
    return 0;
}

const char *XMLStreamParserInput::InnermostName() const {
    const XMLOpenElements &s = open_elements;
    uint32_t start;
    memcpy(&start, s.data + s.len - sizeof start, sizeof start);
    return s.data + start;
}

void XMLStreamParserInput::PopOpenElement() {
    XMLOpenElements &s = open_elements;
    uint32_t start;
    memcpy(&start, s.data + s.len - sizeof start, sizeof start);
    s.room += s.len - start;
    s.len = start;
    s.depth--;
}

// --- reading ----------------------------------------------------------------

// The unescaper's run reader, in line here: its only callers are the
// tokenizer's loops, which call it for every name, attribute text and text.
inline unsigned long XMLUnescaper::ReadRun(const unsigned char *stop, unsigned long max, const char **run) {
    if (source != checked_source_) {
        checked_source_ = source;
        // Only a plain BufferInputStream: a derived class may read differently.
        buffer_source_ =
            source && typeid(*source) == typeid(BufferInputStream) ? static_cast<BufferInputStream *>(source) : nullptr;
    }
    BufferInputStream *b = buffer_source_;
    if (!b || max == 0)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b->pos);
    unsigned long n = b->left < max ? b->left : max;
    unsigned long i = 0;
    // Bytes below 0x80 read as themselves in both modes of the stream.
#if defined(__SSE2__)
    // Sixteen bytes a step where the platform compares them at once.
    bool found;
    i = ScanBlocks(*reinterpret_cast<const StopTable *>(stop), p, n, &found);
    if (!found)
#endif
    {
        // Four bytes a step while none of them stops (one branch for four
        // lookups), then byte by byte to the stop.
        while (n - i >= 4 && !(stop[p[i]] | stop[p[i + 1]] | stop[p[i + 2]] | stop[p[i + 3]]))
            i += 4;
        while (i < n && !stop[p[i]])
            i++;
    }
    if (i == 0)
        return 0;
    *run = b->pos;
    b->last = b->pos + (i - 1);
    b->pos += i;
    b->left -= i;
    last_appended_ = true;
    for (ExtractNode *node = extracts; node; node = node->next)
        if (!node->failed && xmlreader::AppendBytes(*node->buffer, *run, i) != 0)
            node->failed = true;
    return i;
}

// The unescaper's fast path (ReadAscii, then AppendToExtracts without
// registrations) without a call: most characters the tokenizer reads one at
// a time are the ASCII byte that ended a run.
inline unsigned long XMLStreamParserInput::NextChar() {
    XMLUnescaper *u = unescaper;
    BufferInputStream *b = u->buffer_source_;
    if (b && u->source == u->checked_source_ && !u->extracts && b->left != 0 && (unsigned char)*b->pos < 0x80) {
        b->last = b->pos;
        unsigned long c = (unsigned char)*b->pos++;
        b->left--;
        u->last_appended_ = c != 0;
        return c;
    }
    return u->XMLUnescaper::GetCharUnicode();
}

// The same for character data; '&' (a reference) takes the unescaper's way.
inline unsigned long XMLStreamParserInput::NextTextChar(bool *from_reference) {
    XMLUnescaper *u = unescaper;
    BufferInputStream *b = u->buffer_source_;
    if (b && u->source == u->checked_source_ && !u->extracts && b->left != 0 && (unsigned char)*b->pos < 0x80 &&
        *b->pos != '&') {
        *from_reference = false;
        b->last = b->pos;
        unsigned long c = (unsigned char)*b->pos++;
        b->left--;
        u->last_appended_ = c != 0;
        return c;
    }
    return u->GetUnescapedCodepoint(from_reference);
}

namespace {

// Appends a run of character data; with trimming on, the white space at its
// start is dropped while the text is still empty.  0, or -1 without memory.
inline int AppendTextRun(StringBuffer &text, const char *run, unsigned long n, bool trim) {
    if (trim && text.Len() == 0)
        while (n && IsXMLSpace((unsigned char)*run)) {
            run++;
            n--;
        }
    return n ? AppendBytes(text, run, n) : 0;
}

// Appends a character as the tokenizer stores it; code point 0 is dropped.
// 0, or -1 without memory.
inline int Store(StringBuffer &b, unsigned long c, bool utf8) {
    if (c == 0)
        return 0;
    if (c < 0x80)
        return AppendByte(b, (unsigned char)c);
    if (utf8)
        return AppendUTF8(b, c);
    return AppendByte(b, c < 256 ? (unsigned char)c : '.');
}

}  // namespace

// After '<' and the first character of the name (c): the name, the
// attribute text, and the '/' or '>' that ends the tag (kept in tag_end_).
int XMLStreamParserInput::ReadStartTag(unsigned long c) {
    XMLUnescaper *u = unescaper;
    // Captures start with the name as written; in ISO-8859-1 mode the stored
    // name may differ from it, so a UTF-8 copy is kept while captures wait.
    bool keep_utf8_name = extracts && !utf8;
    Rewind(name_);
    if (keep_utf8_name)
        Rewind(capture_name_);
    unsigned long terminator;
    for (;;) {
        if (c == kEnd)
            return XMLTOK_EOF_IN_MARKUP;
        if (IsXMLSpace(c) || c == '/' || c == '>') {
            terminator = c;
            break;
        }
        if (Store(name_, c, utf8) != 0 || (keep_utf8_name && c != 0 && AppendUTF8(capture_name_, c) != 0))
            return XMLTOK_NO_MEMORY;
        const char *run;
        unsigned long n = u->ReadRun(kNameStops.stop, ULONG_MAX, &run);
        if (n && (AppendBytes(name_, run, n) != 0 || (keep_utf8_name && AppendBytes(capture_name_, run, n) != 0)))
            return XMLTOK_NO_MEMORY;
        c = NextChar();
    }
    if (name_.Len() == 0)
        return XMLTOK_EMPTY_NAME;
    if (extracts)
        ExtractOpen(keep_utf8_name ? capture_name_.GetString() : name_.GetString(), terminator);
    if (terminator == '\r')
        SwallowLineFeed();  // one line end (after ExtractOpen: a capture keeps it)

    Rewind(attributes_);
    unsigned long tag_end = terminator;
    if (IsXMLSpace(terminator)) {
        unsigned long quote = 0;
        for (;;) {
            const unsigned char *stops = quote == 0      ? kAttributeStops.stop
                                         : quote == '\'' ? kAposStops.stop
                                                         : kQuotStops.stop;
            const char *run;
            unsigned long n = u->ReadRun(stops, ULONG_MAX, &run);
            if (n && AppendBytes(attributes_, run, n) != 0)
                return XMLTOK_NO_MEMORY;
            unsigned long c = NextChar();
            if (c == kEnd)
                return XMLTOK_EOF_IN_ATTRIBUTES;
            if (quote) {
                if (c == quote) {
                    quote = 0;
                } else if (c == '\r' || c == '\n' || c == '\t') {
                    // Literal white space in a value is a space (its
                    // references stay as written).
                    if (c == '\r')
                        SwallowLineFeed();
                    c = ' ';
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '/' || c == '>') {
                tag_end = c;
                break;
            } else if (c == '\r') {
                SwallowLineFeed();
                c = '\n';
            }
            if (Store(attributes_, c, utf8) != 0)
                return XMLTOK_NO_MEMORY;
        }
    }
    if (PushOpenElement(name_.GetString(), name_.Len()) != 0)
        return XMLTOK_NO_MEMORY;
    record_.kind = XMLBasicElement::kStartTag;
    record_.name = name_.GetString();
    record_.attributes = attributes_.GetString();
    // The '/' or '>' is looked at in kTagEnd.
    tag_end_ = tag_end;
    state = kTagEnd;
    return 0;
}

// After "</": the name up to '>', which must close the innermost element.
int XMLStreamParserInput::ReadEndTag() {
    XMLUnescaper *u = unescaper;
    // The name is compared where it stands when it comes as one run (the
    // common case); otherwise it is collected in name_.
    const char *whole = nullptr;
    unsigned long whole_len = 0;
    bool collected = false;
    Rewind(name_);
    for (;;) {
        const char *run;
        unsigned long n = u->ReadRun(kEndTagStops.stop, ULONG_MAX, &run);
        if (n) {
            if (!collected && !whole) {
                whole = run;
                whole_len = n;
            } else if (AppendBytes(name_, run, n) != 0) {
                return XMLTOK_NO_MEMORY;
            }
        }
        unsigned long c = NextChar();
        if (c == kEnd)
            return XMLTOK_EOF_IN_END_TAG;
        if (IsXMLSpace(c))
            return XMLTOK_SPACE_IN_END_TAG;
        if (c == '>')
            break;
        if (!collected) {
            collected = true;
            if (whole_len && AppendBytes(name_, whole, whole_len) != 0)
                return XMLTOK_NO_MEMORY;
        }
        if (Store(name_, c, utf8) != 0)
            return XMLTOK_NO_MEMORY;
    }
    const char *name = collected ? name_.GetString() : whole;
    uint32_t len = collected ? name_.Len() : (uint32_t)whole_len;
    // The innermost name ends where its offset is stored, after its NUL.
    const char *innermost = InnermostName();
    uint32_t innermost_len = (uint32_t)(open_elements.data + open_elements.len - sizeof(uint32_t) - 1 - innermost);
    if (len != innermost_len || (len && memcmp(name, innermost, len) != 0))
        return XMLTOK_END_TAG_MISMATCH;
    PopOpenElement();
    // The record names the popped entry: it stays in the block, untouched
    // until a start tag is read in a later call.
    record_.kind = XMLBasicElement::kEndTag;
    record_.name = const_cast<char *>(innermost);
    record_.attributes = nullptr;
    if (extracts)
        ExtractClose();
    state = kContent;
    return 0;
}

// The '/' of "/>" has been read: the '>' must follow.
int XMLStreamParserInput::ReadEmptyElementEnd() {
    if (NextChar() != '>')
        return XMLTOK_TAG_NOT_CLOSED;
    // The record names the entry popped below (see ReadEndTag).
    record_.kind = XMLBasicElement::kEndTag;
    record_.name = const_cast<char *>(InnermostName());
    record_.attributes = nullptr;
    if (extracts)
        ExtractClose();
    PopOpenElement();
    state = kContent;
    return 0;
}

__attribute__((noinline)) void XMLStreamParserInput::SwallowLineFeed() {
    XMLUnescaper *u = unescaper;
    BufferInputStream *b = u->buffer_source_;
    if (b && u->source == u->checked_source_) {
        // Looked at without reading: a capture loses nothing.
        if (b->left != 0 && *b->pos == '\n')
            NextChar();
        return;
    }
    unsigned long c = NextChar();
    if (c != '\n' && c != kEnd)
        u->XMLUnescaper::UngetChar();
}

// Element content up to the next '<' that is a tag.  Comments and
// processing instructions on the way are skipped and CDATA sections are
// taken as they are written, so the text around them is one text.
int XMLStreamParserInput::ReadText() {
    XMLUnescaper *u = unescaper;
    StringBuffer &text = text_;
    Rewind(text);
    // Characters of this text, each resolved reference counting once.
    unsigned long count = 0;
    for (;;) {
        if (count < kMaxText) {
            const char *run;
            unsigned long n = u->ReadRun(kTextStops.stop, kMaxText - count, &run);
            if (n) {
                count += n;
                if (AppendTextRun(text, run, n, skip_white_space) != 0)
                    return XMLTOK_NO_MEMORY;
            }
        }
        // The common end, the '<' of a tag, seen in line and taken as
        // NextTextChar would take it.
        BufferInputStream *b = u->buffer_source_;
        if (b && u->source == u->checked_source_ && !u->extracts && b->left >= 2 && b->pos[0] == '<' &&
            kTagStarts.stop[(unsigned char)b->pos[1]]) {
            b->last = b->pos++;
            b->left--;
            u->last_appended_ = true;
            break;
        }
        bool from_reference;
        unsigned long c = NextTextChar(&from_reference);
        if (c == kEnd)
            return XMLTOK_EOF_IN_CONTENT;
        if (!from_reference) {
            if (c == '<') {
                // (A copy is handed over: the count itself stays in a
                // register.)
                unsigned long markup_count = count;
                int r = MarkupInText(&markup_count);
                count = markup_count;
                if (r == kContinue)
                    continue;
                if (r != 0)
                    return r;
                break;
            }
            if (c == '\r') {
                SwallowLineFeed();
                c = '\n';
            }
        }
        count++;
        if (!utf8 && c > 0xFF)
            c = '.';
        if (skip_white_space && IsXMLSpace(c) && text.Len() == 0)
            c = 0;  // leading white space is dropped, however it was written
        if (Store(text, c, utf8) != 0)
            return XMLTOK_NO_MEMORY;
        if (count > kMaxText)
            return XMLTOK_EOF_IN_CONTENT;  // the 65536th character is not the '<' that ends the text
    }
    if (skip_white_space)
        text.StripTrailingWhiteSpace();
    record_.kind = XMLBasicElement::kText;
    record_.name = text.GetString();
    record_.attributes = nullptr;
    state = kAfterLt;
    return 0;
}

__attribute__((noinline)) int XMLStreamParserInput::MarkupInText(unsigned long *count) {
    XMLUnescaper *u = unescaper;
    BufferInputStream *b = u->buffer_source_;
    unsigned long c;
    if (b && u->source == u->checked_source_ && (b->left == 0 || (unsigned char)*b->pos < 0x80)) {
        // The common case, a tag, is seen without reading on (a byte from
        // 0x80 on is decoded below: as a bad sequence it reads as '?').
        if (b->left == 0 || (*b->pos != '!' && *b->pos != '?'))
            return 0;
        c = NextChar();
    } else {
        c = NextChar();
        if (c != '!' && c != '?') {
            if (c != kEnd)
                u->XMLUnescaper::UngetChar();
            return 0;
        }
    }
    return ReadOtherMarkup(c, true, count);
}

__attribute__((noinline, cold)) int XMLStreamParserInput::ReadOtherMarkup(unsigned long c, bool in_content,
                                                                          unsigned long *count) {
    XMLUnescaper *u = unescaper;
    if (c == '?') {
        // The XML declaration: "<?xml" and white space, first in the
        // document.
        // (No element has been opened while open_elements has no block.)
        if (!in_content && declaration_allowed_ && !open_elements.data) {
            declaration_allowed_ = false;
            Rewind(attributes_);
            int r = SkipInstruction(&attributes_);
            if (r != kContinue)
                return r;
            const char *d = attributes_.GetString();
            if (strncmp(d, "xml", 3) == 0 && IsXMLSpace((unsigned char)d[3]) && (r = ApplyDeclaration()) != 0)
                return r;
            return kContinue;
        }
        return SkipInstruction(nullptr);
    }
    c = NextChar();
    if (c == kEnd)
        return XMLTOK_EOF_IN_MARKUP;
    if (c == '-') {
        c = NextChar();
        if (c == '-')
            return SkipComment();
        if (c == kEnd)
            return XMLTOK_EOF_IN_MARKUP;
    } else if (c == '[') {
        static const char kCData[] = "CDATA[";
        for (int i = 0; kCData[i]; i++) {
            c = NextChar();
            if (c == kEnd)
                return XMLTOK_EOF_IN_MARKUP;
            if (c != (unsigned char)kCData[i])
                break;
            if (kCData[i + 1] == '\0') {
                if (!in_content)
                    return XMLTOK_TEXT_OUTSIDE_MARKUP;  // character data outside the elements
                return ReadCData(count);
            }
        }
    }
    // A declaration (or something else after "<!"): the character that
    // decided it is read again as part of it.
    u->XMLUnescaper::UngetChar();
    return SkipDeclaration();
}

// After "<!--": up to "-->".
__attribute__((noinline, cold)) int XMLStreamParserInput::SkipComment() {
    XMLUnescaper *u = unescaper;
    unsigned long dashes = 0;
    for (;;) {
        const char *run;
        if (u->ReadRun(kCommentStops.stop, ULONG_MAX, &run))
            dashes = 0;
        unsigned long c = NextChar();
        if (c == kEnd)
            return XMLTOK_EOF_IN_MARKUP;
        if (c == '-')
            dashes++;
        else if (c == '>' && dashes >= 2)
            return kContinue;
        else
            dashes = 0;
    }
}

// After "<?": up to "?>".  collect (if given) receives the instruction's
// text, target included, as far as 4096 bytes.
__attribute__((noinline, cold)) int XMLStreamParserInput::SkipInstruction(StringBuffer *collect) {
    XMLUnescaper *u = unescaper;
    bool question = false;
    for (;;) {
        const char *run;
        unsigned long n = u->ReadRun(kInstructionStops.stop, ULONG_MAX, &run);
        if (n) {
            question = false;
            if (collect && collect->Len() + n <= 4096 && AppendBytes(*collect, run, n) != 0)
                return XMLTOK_NO_MEMORY;
        }
        unsigned long c = NextChar();
        if (c == kEnd)
            return XMLTOK_EOF_IN_MARKUP;
        if (c == '>' && question) {
            if (collect)
                collect->RemoveLastByte();  // the '?'
            return kContinue;
        }
        question = c == '?';
        if (collect && collect->Len() < 4096 && Store(*collect, c, true) != 0)
            return XMLTOK_NO_MEMORY;
    }
}

// After "<!": a declaration up to its '>', quoted literals and an internal
// subset in brackets (with the comments and instructions in it) included.
__attribute__((noinline, cold)) int XMLStreamParserInput::SkipDeclaration() {
    XMLUnescaper *u = unescaper;
    unsigned long quote = 0;
    unsigned long subset = 0;
    for (;;) {
        const char *run;
        u->ReadRun(kDeclarationStops.stop, ULONG_MAX, &run);
        unsigned long c = NextChar();
        if (c == kEnd)
            return XMLTOK_EOF_IN_MARKUP;
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            subset++;
        } else if (c == ']') {
            if (subset)
                subset--;
        } else if (c == '>') {
            if (subset == 0)
                return kContinue;
        } else if (c == '<' && subset) {
            // Markup declarations, comments and instructions in the subset.
            c = NextChar();
            if (c == kEnd)
                return XMLTOK_EOF_IN_MARKUP;
            int r = kContinue;
            if (c == '?') {
                r = SkipInstruction(nullptr);
            } else if (c == '!') {
                c = NextChar();
                if (c == kEnd)
                    return XMLTOK_EOF_IN_MARKUP;
                if (c == '-') {
                    c = NextChar();
                    if (c == kEnd)
                        return XMLTOK_EOF_IN_MARKUP;
                    if (c == '-')
                        r = SkipComment();
                    else
                        u->XMLUnescaper::UngetChar();
                } else {
                    u->XMLUnescaper::UngetChar();
                }
            } else {
                u->XMLUnescaper::UngetChar();
            }
            if (r != kContinue)
                return r;
        }
    }
}

// After "<![CDATA[": the content up to "]]>", appended to text_ as written
// (no references, no markup; line ends as LF).  Trimming treats it as any
// other part of the text.
__attribute__((noinline, cold)) int XMLStreamParserInput::ReadCData(unsigned long *count) {
    XMLUnescaper *u = unescaper;
    StringBuffer &text = text_;
    unsigned long brackets = 0;  // ']' read and not yet appended
    for (;;) {
        unsigned long c = 0;
        const char *run = nullptr;
        unsigned long n = 0;
        // After "]]" the next character may end the section: not in a run.
        if (brackets < 2 && *count + brackets < kMaxText)
            n = u->ReadRun(kCDataStops.stop, kMaxText - *count - brackets, &run);
        if (!n) {
            c = NextChar();
            if (c == kEnd)
                return XMLTOK_EOF_IN_MARKUP;
            if (c == ']') {
                if (*count + ++brackets > kMaxText)
                    return XMLTOK_EOF_IN_CONTENT;
                continue;
            }
            if (c == '>' && brackets >= 2) {
                brackets -= 2;
                n = 0;
                c = kEnd;  // the end of the section
            }
        }
        for (; brackets; brackets--) {
            (*count)++;
            if (AppendByte(text, ']') != 0)
                return XMLTOK_NO_MEMORY;
        }
        if (n) {
            *count += n;
            if (AppendTextRun(text, run, n, skip_white_space) != 0)
                return XMLTOK_NO_MEMORY;
            continue;
        }
        if (c == kEnd)
            break;
        if (c == '\r') {
            SwallowLineFeed();
            c = '\n';
        }
        (*count)++;
        if (!utf8 && c > 0xFF)
            c = '.';
        if (skip_white_space && IsXMLSpace(c) && text.Len() == 0)
            c = 0;
        if (Store(text, c, utf8) != 0)
            return XMLTOK_NO_MEMORY;
        if (*count > kMaxText)
            return XMLTOK_EOF_IN_CONTENT;
    }
    return kContinue;
}

namespace {

bool SameName(const char *a, size_t n, const char *b) {
    if (strlen(b) != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

template <size_t N>
bool NameIn(const char *name, size_t n, const char *const (&names)[N]) {
    for (const char *candidate : names)
        if (SameName(name, n, candidate))
            return true;
    return false;
}

// The value of the pseudo-attribute "encoding" in the text of an XML
// declaration; false when there is none.
bool FindEncoding(const char *d, const char **value, size_t *len) {
    for (const char *p = d; (p = strstr(p, "encoding")) != nullptr; p += 8) {
        if (p == d || !IsXMLSpace((unsigned char)p[-1]))
            continue;
        const char *q = p + 8;
        while (IsXMLSpace((unsigned char)*q))
            q++;
        if (*q != '=')
            continue;
        q++;
        while (IsXMLSpace((unsigned char)*q))
            q++;
        if (*q != '"' && *q != '\'')
            return false;
        const char *end = strchr(q + 1, *q);
        if (!end)
            return false;
        *value = q + 1;
        *len = (size_t)(end - q - 1);
        return true;
    }
    return false;
}

}  // namespace

__attribute__((noinline, cold)) int XMLStreamParserInput::ApplyDeclaration() {
    const char *name;
    size_t len;
    if (!FindEncoding(attributes_.GetString(), &name, &len) || NameIn(name, len, kReadAsIsNames))
        return 0;
    if (!NameIn(name, len, kLatin1Names))
        return XMLTOK_UNSUPPORTED_ENCODING;
    // Bytes of a stream read as UTF-8 would be misread: the rest of its
    // bytes are read by a stream of our own, each byte its own code point
    // (what ISO-8859-1 is).  A byte stream reads them so already; a stream
    // of another kind decodes as it does.
    XMLUnescaper *u = unescaper;
    IInputStream *source = u->source;
    if (source && source != &latin1_source_ && typeid(*source) == typeid(BufferInputStream)) {
        BufferInputStream *b = static_cast<BufferInputStream *>(source);
        if (b->utf8) {
            latin1_source_.start = b->pos;
            latin1_source_.pos = b->pos;
            latin1_source_.left = b->left;
            latin1_source_.last = nullptr;
            b->pos += b->left;
            b->left = 0;
            u->source = &latin1_source_;
        }
    }
    return 0;
}

__attribute__((noinline)) int XMLStreamParserInput::StartDocument() {
    XMLUnescaper *u = unescaper;
    IInputStream *source = u->source;
    if (source && typeid(*source) == typeid(BufferInputStream)) {
        // UTF-16 and UTF-32: a byte-order mark, or a zero byte in the first
        // two (what '<' or white space gives in them).
        const BufferInputStream *b = static_cast<const BufferInputStream *>(source);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(b->pos);
        if (b->left >= 2 &&
            ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE) || p[0] == 0 || p[1] == 0))
            return XMLTOK_UNSUPPORTED_ENCODING;
    }
    unsigned long c = NextChar();
    if (c == 0xFEFF) {
        c = NextChar();  // a UTF-8 byte-order mark read as UTF-8
    } else if (c == 0xEF) {
        // The same read as bytes.
        if (NextChar() != 0xBB || NextChar() != 0xBF)
            return XMLTOK_TEXT_OUTSIDE_MARKUP;
        c = NextChar();
    } else if (c == 0xFE || c == 0xFF || c == 0) {
        return XMLTOK_UNSUPPORTED_ENCODING;
    }
    // The XML declaration can only be the very first markup.
    declaration_allowed_ = c == '<';
    if (c != kEnd)
        u->XMLUnescaper::UngetChar();
    return 0;
}

int XMLStreamParserInput::GetNextXMLElement(XMLBasicElement **element) {
    if (!unescaper || !element)
        return XMLTOK_END;
    if (ungot) {
        ungot = false;
        *element = current;
        return 0;
    }
    current = nullptr;
    if (open_elements.depth == 0) {
        if (!started_) {
            started_ = true;
            if (int r = StartDocument())
                return r;
        }
        state = kBetweenMarkup;
    }
    XMLUnescaper *u = unescaper;
    for (;;) {
        int r;
        switch (state) {
        case kBetweenMarkup: {
            for (;;) {
                const char *run;
                u->ReadRun(kSpaceRun.stop, ULONG_MAX, &run);
                unsigned long c = NextChar();
                if (c == kEnd)
                    // Inside an element (after a comment in its content) the
                    // document is cut short; between top-level items it ends.
                    return open_elements.depth ? XMLTOK_EOF_IN_CONTENT : XMLTOK_END;
                if (c == '<')
                    break;
                if (!IsXMLSpace(c))
                    return XMLTOK_TEXT_OUTSIDE_MARKUP;
            }
            state = kAfterLt;
            r = kContinue;
            break;
        }
        case kAfterLt: {
            unsigned long c = NextChar();
            if (c == kEnd)
                return XMLTOK_EOF_AFTER_LT;
            if (c == '!' || c == '?') {
                // Only between top-level items: inside elements character
                // data takes these (MarkupInText).
                unsigned long count = 0;
                r = ReadOtherMarkup(c, false, &count);
                declaration_allowed_ = false;
                if (r == kContinue)
                    state = kBetweenMarkup;
                break;
            }
            if (c == '/')
                r = open_elements.depth ? ReadEndTag() : XMLTOK_END_TAG_NOT_OPEN;
            else
                r = ReadStartTag(c);
            break;
        }
        case kTagEnd: {
            // The '/' or '>' that ended the start tag, read already.
            unsigned long c = tag_end_;
            if (c == '>') {
                state = kContent;
                r = kContinue;
            } else if (c == '/') {
                r = ReadEmptyElementEnd();
            } else {
                r = XMLTOK_TAG_NOT_CLOSED;
            }
            break;
        }
        case kContent: r = ReadText(); break;
        default:  // kInitial, or a state set from outside
            state = kBetweenMarkup;
            r = kContinue;
            break;
        }
        if (r == kContinue)
            continue;
        if (r == 0) {
            current = &record_;
            *element = current;
        }
        return r;
    }
}

}  // namespace dovovi
