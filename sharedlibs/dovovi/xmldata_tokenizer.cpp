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
// always do (they need decoding or are dropped), plus the given ones.
struct StopTable {
    unsigned char stop[256];
};

constexpr StopTable MakeStops(const char *chars, bool space) {
    StopTable t{};
    t.stop[0] = 1;
    for (int i = 0x80; i < 256; i++)
        t.stop[i] = 1;
    for (const char *c = chars; *c; c++)
        t.stop[(unsigned char)*c] = 1;
    if (space) {
        t.stop[0x09] = 1;
        t.stop[0x0A] = 1;
        t.stop[0x0D] = 1;
        t.stop[0x20] = 1;
    }
    return t;
}

// A run of white space only.
constexpr StopTable MakeSpaceRun() {
    StopTable t{};
    for (int i = 0; i < 256; i++)
        t.stop[i] = 1;
    t.stop[0x09] = 0;
    t.stop[0x0A] = 0;
    t.stop[0x0D] = 0;
    t.stop[0x20] = 0;
    return t;
}

constexpr StopTable kSpaceRun = MakeSpaceRun();
constexpr StopTable kNameStops = MakeStops("/>", true);
constexpr StopTable kAttributeStops = MakeStops("/>'\"", false);
constexpr StopTable kAposStops = MakeStops("'", false);
constexpr StopTable kQuotStops = MakeStops("\"", false);
constexpr StopTable kEndTagStops = MakeStops(">", true);
constexpr StopTable kTextStops = MakeStops("<&", false);
constexpr StopTable kSkipStops = MakeStops("<>", false);

}  // namespace

// ---------------------------------------------------------------------------

XMLStreamParserInput::XMLStreamParserInput(IInputStream *stream)
    : unescaper(new (std::nothrow) XMLUnescaper(stream)), ungot(false), current(nullptr),
      state(kInitial), open_elements{nullptr, 0, 0, 0}, extracts(nullptr), utf8(false),
      skip_white_space(true), record_{0, nullptr, nullptr} {}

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
        return -2;
    if (!current)
        return -3;
    ungot = true;
    return 0;
}

// --- open elements ---------------------------------------------------------

int XMLStreamParserInput::PushOpenElement(const char *name, uint32_t len) {
    XMLOpenElements &s = open_elements;
    uint64_t need = (uint64_t)len + 1 + sizeof(uint32_t);
    if (need > s.room) {
        uint64_t size = (uint64_t)s.len + need;
        size += size / 2 < 256 ? 256 : size / 2;
        if (size > 0xFFFFFFFFu)
            return -20;
        char *block = static_cast<char *>(DV_MALLOC((size_t)size));
        if (!block)
            return -20;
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

// Appends a character as the tokenizer stores it; code point 0 is dropped.
// 0, or -1 without memory.
inline int Store(StringBuffer &b, unsigned long c, bool utf8) {
    if (c == 0)
        return 0;
    if (utf8)
        return AppendUTF8(b, c);
    return AppendByte(b, c < 256 ? (unsigned char)c : '.');
}

}  // namespace

// After '<' and the first character of the name (pushed back): the name,
// the attribute text, and the '/' or '>' that ends the tag (pushed back).
int XMLStreamParserInput::ReadStartTag() {
    XMLUnescaper *u = unescaper;
    // Captures start with the name as written; in ISO-8859-1 mode the stored
    // name may differ from it, so a UTF-8 copy is kept while captures wait.
    bool keep_utf8_name = extracts && !utf8;
    Rewind(name_);
    if (keep_utf8_name)
        Rewind(capture_name_);
    unsigned long terminator;
    for (;;) {
        const char *run;
        unsigned long n = u->ReadRun(kNameStops.stop, ULONG_MAX, &run);
        if (n && (AppendBytes(name_, run, n) != 0 || (keep_utf8_name && AppendBytes(capture_name_, run, n) != 0)))
            return -20;
        unsigned long c = NextChar();
        if (c == kEnd)
            return -10;
        if (IsXMLSpace(c) || c == '/' || c == '>') {
            terminator = c;
            break;
        }
        if (Store(name_, c, utf8) != 0 || (keep_utf8_name && c != 0 && AppendUTF8(capture_name_, c) != 0))
            return -20;
    }
    if (name_.Len() == 0)
        return -13;
    if (extracts)
        ExtractOpen(keep_utf8_name ? capture_name_.GetString() : name_.GetString(), terminator);

    Rewind(attributes_);
    if (IsXMLSpace(terminator)) {
        unsigned long quote = 0;
        for (;;) {
            const unsigned char *stops = quote == 0      ? kAttributeStops.stop
                                         : quote == '\'' ? kAposStops.stop
                                                         : kQuotStops.stop;
            const char *run;
            unsigned long n = u->ReadRun(stops, ULONG_MAX, &run);
            if (n && AppendBytes(attributes_, run, n) != 0)
                return -20;
            unsigned long c = NextChar();
            if (c == kEnd)
                return -14;
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '/' || c == '>') {
                break;
            }
            if (Store(attributes_, c, utf8) != 0)
                return -20;
        }
    }
    if (PushOpenElement(name_.GetString(), name_.Len()) != 0)
        return -20;
    record_.kind = XMLBasicElement::kStartTag;
    record_.name = name_.GetString();
    record_.attributes = attributes_.GetString();
    // The '/' or '>' is read again in kTagEnd.
    u->XMLUnescaper::UngetChar();
    state = kTagEnd;
    return 0;
}

// After "</": the name up to '>', which must close the innermost element.
int XMLStreamParserInput::ReadEndTag() {
    XMLUnescaper *u = unescaper;
    Rewind(name_);
    for (;;) {
        const char *run;
        unsigned long n = u->ReadRun(kEndTagStops.stop, ULONG_MAX, &run);
        if (n && AppendBytes(name_, run, n) != 0)
            return -20;
        unsigned long c = NextChar();
        if (c == kEnd)
            return -6;
        if (IsXMLSpace(c))
            return -7;
        if (c == '>')
            break;
        if (Store(name_, c, utf8) != 0)
            return -20;
    }
    // The innermost name ends where its offset is stored, after its NUL.
    const char *innermost = InnermostName();
    uint32_t innermost_len = (uint32_t)(open_elements.data + open_elements.len - sizeof(uint32_t) - 1 - innermost);
    if (name_.Len() != innermost_len || memcmp(name_.GetString(), innermost, innermost_len) != 0)
        return -8;
    PopOpenElement();
    record_.kind = XMLBasicElement::kEndTag;
    record_.name = name_.GetString();
    record_.attributes = nullptr;
    if (extracts)
        ExtractClose();
    state = kContent;
    return 0;
}

// The '/' of "/>" has been read: the '>' must follow.
int XMLStreamParserInput::ReadEmptyElementEnd() {
    if (NextChar() != '>')
        return -22;
    const char *name = InnermostName();
    Rewind(name_);
    if (AppendBytes(name_, name, strlen(name)) != 0)
        return -20;
    record_.kind = XMLBasicElement::kEndTag;
    record_.name = name_.GetString();
    record_.attributes = nullptr;
    if (extracts)
        ExtractClose();
    PopOpenElement();
    state = kContent;
    return 0;
}

// Element content up to the next '<' that is markup.
int XMLStreamParserInput::ReadText() {
    XMLUnescaper *u = unescaper;
    StringBuffer &text = text_;
    Rewind(text);
    // Characters read for this text, each resolved reference counting once.
    unsigned long count = 0;
    for (;;) {
        if (count < kMaxText) {
            const char *run;
            unsigned long n = u->ReadRun(kTextStops.stop, kMaxText - count, &run);
            if (n) {
                count += n;
                if (skip_white_space && text.Len() == 0)
                    while (n && IsXMLSpace((unsigned char)*run)) {
                        run++;
                        n--;
                    }
                if (n && AppendBytes(text, run, n) != 0)
                    return -20;
            }
        }
        bool from_reference;
        unsigned long c = NextTextChar(&from_reference);
        if (c == kEnd)
            return -12;
        count++;
        if (!utf8 && c > 0xFF)
            c = '.';
        if (!from_reference) {
            if (c == '<')
                break;
            if (skip_white_space && IsXMLSpace(c) && text.Len() == 0)
                c = 0;  // leading white space is dropped
        }
        if (Store(text, c, utf8) != 0)
            return -20;
        if (count > kMaxText)
            return -12;  // the 65536th character is not the '<' that ends the text
    }
    if (skip_white_space)
        text.StripTrailingWhiteSpace();
    record_.kind = XMLBasicElement::kText;
    record_.name = text.GetString();
    record_.attributes = nullptr;
    state = kAfterLt;
    return 0;
}

// After "<!" or "<?": skips up to the '>' that balances the '<', counting
// every angle bracket on the way.
int XMLStreamParserInput::SkipMarkup() {
    XMLUnescaper *u = unescaper;
    unsigned long depth = 1;
    for (;;) {
        const char *run;
        u->ReadRun(kSkipStops.stop, ULONG_MAX, &run);
        unsigned long c = NextChar();
        if (c == kEnd)
            return -10;
        if (c == '<')
            depth++;
        else if (c == '>' && --depth == 0)
            break;
    }
    state = kBetweenMarkup;
    return kContinue;
}

int XMLStreamParserInput::GetNextXMLElement(XMLBasicElement **element) {
    if (!unescaper || !element)
        return -1;
    if (ungot) {
        ungot = false;
        *element = current;
        return 0;
    }
    current = nullptr;
    if (open_elements.depth == 0)
        state = kBetweenMarkup;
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
                    return open_elements.depth ? -12 : -1;
                if (c == '<')
                    break;
                if (!IsXMLSpace(c))
                    return -2;
            }
            state = kAfterLt;
            r = kContinue;
            break;
        }
        case kAfterLt: {
            unsigned long c = NextChar();
            if (c == kEnd)
                return -3;
            if (c == '/')
                r = open_elements.depth ? ReadEndTag() : -5;
            else if (c == '!' || c == '?')
                r = SkipMarkup();
            else {
                u->XMLUnescaper::UngetChar();
                r = ReadStartTag();
            }
            break;
        }
        case kTagEnd: {
            unsigned long c = NextChar();
            if (c == '>') {
                state = kContent;
                r = kContinue;
            } else if (c == '/') {
                r = ReadEmptyElementEnd();
            } else {
                r = -22;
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
