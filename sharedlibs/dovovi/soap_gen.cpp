// The XML node writer and its two escaping modes.
#include "soap_gen.h"

#include <stdarg.h>
#include <string.h>

#include "charencoding.h"
#include "charencoding_internal.h"
#include "dovovi_codes_internal.h"
#include "dovovi_alloc.h"
#include "dovovi_misc.h"
#include "soap_gen_internal.h"
#include "zelcsock.h"

namespace dovovi {

namespace {

// How each byte is written: 1 copied, 2 to 6 that many bytes of a reference
// (entity() gives them), 0 the start of a UTF-8 sequence to decode, kBad a
// character XML 1.0 does not allow (the NUL ends the text and never comes).
constexpr unsigned char kBad = 0xFF;

// The three ways of escaping: ISO-8859-1 per byte (text and attributes
// alike), UTF-8 text, UTF-8 attribute values.
enum Mode { kIso, kUtf8Text, kUtf8Attribute };

// XML 1.0 allows of the C0 controls only tab, line feed and carriage return.
constexpr bool forbidden_control(int b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

struct ByteClasses {
    unsigned char len[3][256];
    constexpr ByteClasses() : len() {
        for (int m = 0; m < 3; m++)
            for (int b = 1; b < 256; b++) {
                unsigned char l = 1;
                if (b == '<' || b == '>')
                    l = 4;
                else if (b == '&')
                    l = 5;
                else if (b == '"' || b == '\'')
                    l = 6;
                else if (forbidden_control(b))
                    l = kBad;
                else if (m == kIso)
                    l = (b >= 0x20 && b <= 0x7E) ? 1 : b < 0x10 ? 5 : 6;  // "&#x9;", "&#xe9;"
                else if (b >= 0x80)
                    l = 0;
                else if (b == '\r')
                    l = 5;  // "&#13;"
                else if (m == kUtf8Attribute && b == '\t')
                    l = 4;  // "&#9;"
                else if (m == kUtf8Attribute && b == '\n')
                    l = 5;  // "&#10;"
                else
                    l = 1;
                len[m][b] = l;
            }
    }
};
constexpr ByteClasses kClasses;

const char kHex[] = "0123456789abcdef";

// The reference for a byte whose class is 2 to 6, in out; its length.
inline size_t entity(unsigned char b, Mode mode, char *out) {
    const char *e;
    switch (b) {
    case '<': e = "&lt;"; break;
    case '>': e = "&gt;"; break;
    case '&': e = "&amp;"; break;
    case '"': e = "&quot;"; break;
    case '\'': e = "&apos;"; break;
    default:
        if (mode == kIso) {
            size_t n = 0;
            out[n++] = '&';
            out[n++] = '#';
            out[n++] = 'x';
            if (b >= 0x10)
                out[n++] = kHex[b >> 4];
            out[n++] = kHex[b & 15];
            out[n++] = ';';
            return n;
        }
        e = b == '\r' ? "&#13;" : b == '\t' ? "&#9;" : "&#10;";
    }
    size_t n = strlen(e);
    memcpy(out, e, n);
    return n;
}

// The length of the UTF-8 character at s (n bytes left) when XML 1.0 allows
// it, 0 when not: the decoder of the code point codecs takes overlong forms,
// surrogates and values above U+10FFFF, which no reader accepts.
inline unsigned long allowed_sequence(const unsigned char *s, size_t n) {
    unsigned long used = 0;
    unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(s, n, &used);
    if (used == 0 || !dovovi_charencoding::ShortestForm(cp, used) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF || cp > 0x10FFFF)
        return 0;
    return used;
}

constexpr size_t kForbidden = (size_t)-1;

// Length of the escaped text, or kForbidden; *changed tells whether it
// differs from the input at all.
size_t escaped_length(const unsigned char *s, size_t n, Mode mode, bool *changed) {
    const unsigned char *len = kClasses.len[mode];
    size_t out = 0;
    bool diff = false;
    size_t i = 0;
    while (i < n) {
        unsigned l = len[s[i]];
        if (l == 1) {
            out++;
            i++;
        } else if (l == kBad) {
            return kForbidden;
        } else if (l) {
            out += l;
            diff = true;
            i++;
        } else {
            unsigned long used = allowed_sequence(s + i, n - i);
            if (used == 0)
                return kForbidden;
            out += used;
            i += used;
        }
    }
    *changed = diff;
    return out;
}

// Writes the escaped text (escaped_length bytes, never kForbidden) into out
// and a NUL after it.
void escape_into(const unsigned char *s, size_t n, Mode mode, char *out) {
    const unsigned char *len = kClasses.len[mode];
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        unsigned l = len[b];
        if (l == 1) {
            *out++ = (char)b;
            i++;
        } else if (l) {
            out += entity(b, mode, out);
            i++;
        } else {
            unsigned long used = allowed_sequence(s + i, n - i);
            memcpy(out, s + i, used);
            out += used;
            i += used;
        }
    }
    *out = '\0';
}

char *escape_to_tmpbuf(const char *text, Mode mode) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    bool changed;
    size_t len = escaped_length(s, n, mode, &changed);
    if (len == kForbidden)
        return nullptr;
    char *buf = dovovi_tmpbuf_get(len + 1);
    if (!buf)
        return nullptr;
    escape_into(s, n, mode, buf);
    return buf;
}

// True when ready XML holds no character XML 1.0 forbids (its markup is the
// caller's; '<' and '&' are taken as they are).
bool ready_text_allowed(const unsigned char *s, bool utf8) {
    size_t n = strlen(reinterpret_cast<const char *>(s));
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        if (b < 0x80 || !utf8) {
            if (forbidden_control(b))
                return false;
            i++;
            continue;
        }
        unsigned long used = allowed_sequence(s + i, n - i);
        if (used == 0)
            return false;
        i += used;
    }
    return true;
}

// Writes up to three pieces with as few calls of the sink as practical.
void emit(IStreamer *out, const char *a, size_t an, const char *b, size_t bn, const char *c, size_t cn) {
    char local[256];
    if (an + bn + cn <= sizeof local) {
        memcpy(local, a, an);
        memcpy(local + an, b, bn);
        memcpy(local + an + bn, c, cn);
        out->out_bytes(local, an + bn + cn);
        return;
    }
    if (an)
        out->out_bytes(a, an);
    if (bn)
        out->out_bytes(b, bn);
    if (cn)
        out->out_bytes(c, cn);
}

const CodeText kWriterTexts[] = {
    {XMLGEN_OK, "written"},
    {XMLGEN_FAILED, "misuse of the writer, or memory ran out: something is missing"},
    {XMLGEN_FORBIDDEN_CHARACTER, "a text or attribute holds a character XML 1.0 does not allow"},
};

}  // namespace

const char *xmlgen_strerror(int code) { return code_text(kWriterTexts, code); }

char *xml_escape_iso8859_1(const char *text) { return escape_to_tmpbuf(text, kIso); }

char *xml_escape_utf8(const char *text) { return escape_to_tmpbuf(text, kUtf8Text); }

xmlgen::xmlgen(IStreamer *out, bool utf8)
    : error(0), out(out), nodes(nullptr), tag_open(false), utf8(utf8), declared_in_scope(0) {}

xmlgen::~xmlgen() {
    while (nodes) {
        xmlgen_node *n = nodes;
        nodes = n->next;
        DV_FREE(n);
    }
}

void xmlgen::close_start_tag() {
    if (nodes && tag_open) {
        out->out_bytes(">", 1);
        tag_open = false;
    }
}

// Writes the start tag of an element and keeps its name.  The record and
// its copy of the name share one block.
void xmlgen::push_and_write(const char *name) {
    size_t len = strlen(name);
    close_start_tag();
    emit(out, "\n<", 2, name, len, "", 0);
    tag_open = true;
    xmlgen_node *n = static_cast<xmlgen_node *>(DV_MALLOC(sizeof(xmlgen_node) + len + 1));
    if (!n) {
        fail(XMLGEN_FAILED);  // the end tag will be missing
        return;
    }
    n->name = reinterpret_cast<char *>(n + 1);
    memcpy(n->name, name, len + 1);
    n->next = nodes;
    n->declared = 0;
    nodes = n;
}

void xmlgen::add_node(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        // The common case of a name passed as an argument: no formatting.
        push_and_write(va_arg(ap, const char *));
        va_end(ap);
        return;
    }
    char *name = nullptr;
    cstr_vasprintf(&name, fmt, ap);
    va_end(ap);
    if (!name) {
        fail(XMLGEN_FAILED);
        return;
    }
    push_and_write(name);
    DV_FREE(name);
}

bool xmlgen::escape_for(const char *text, bool attribute, const char **escaped, unsigned long *len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    Mode mode = !utf8 ? kIso : attribute ? kUtf8Attribute : kUtf8Text;
    bool changed;
    size_t elen = escaped_length(s, n, mode, &changed);
    if (elen == kForbidden) {
        fail(XMLGEN_FORBIDDEN_CHARACTER);
        return false;
    }
    if (!changed) {
        // Nothing to escape: the text itself is its escaped form.
        *escaped = text;
        *len = n;
        return true;
    }
    char *buf = dovovi_tmpbuf_get(elen + 1);
    if (!buf) {
        fail(XMLGEN_FAILED);
        return false;
    }
    escape_into(s, n, mode, buf);
    *escaped = buf;
    *len = elen;
    return true;
}

void xmlgen::add_attribute(const char *name, const char *value) {
    if (!nodes || !tag_open) {
        fail(XMLGEN_FAILED);
        return;
    }
    const char *ename, *evalue;
    unsigned long nlen, vlen;
    if (!escape_for(name, true, &ename, &nlen) || !escape_for(value, true, &evalue, &vlen))
        return;
    emit(out, " ", 1, ename, nlen, "=\"", 2);
    emit(out, evalue, vlen, "\"", 1, "", 0);
}

void xmlgen::add_value(const char *text, bool escape) {
    if (!nodes) {
        fail(XMLGEN_FAILED);
        return;
    }
    close_start_tag();
    if (!escape) {
        if (!ready_text_allowed(reinterpret_cast<const unsigned char *>(text), utf8)) {
            fail(XMLGEN_FORBIDDEN_CHARACTER);
            return;
        }
        out->out_string(text);
        return;
    }
    const char *etext;
    unsigned long len;
    if (!escape_for(text, false, &etext, &len))
        return;
    if (len)
        out->out_bytes(etext, len);
}

void xmlgen::leave_node() {
    if (!nodes) {
        fail(XMLGEN_FAILED);
        return;
    }
    xmlgen_node *n = nodes;
    nodes = n->next;
    if (n->declared) {
        declared_in_scope = 0;
        for (xmlgen_node const *o = nodes; o; o = o->next)
            declared_in_scope |= o->declared;
    }
    if (tag_open) {
        out->out_bytes("/>", 2);
        tag_open = false;
    } else {
        emit(out, "</", 2, n->name, strlen(n->name), ">", 1);
    }
    DV_FREE(n);
}

void xmlgen::leave_all_nodes() {
    while (nodes)
        leave_node();
}

}  // namespace dovovi
