// The XML node writer: writes XML element by element to an IStreamer.
//
// Open an element (add_node), add attributes while its start tag is still
// open (add_attribute), add text (add_value), close it (leave_node).  The
// writer keeps the names of the open elements, so closing needs no name.
// It writes no XML declaration and no indentation: every start tag is
// preceded by a line feed, end tags and text are not.  Opening a, then b
// with attribute k="v", text t, closing b, opening and closing e, and
// closing a writes "\n<a>\n<b k=\"v\">t</b>\n<e/></a>".
//
// Text and attribute values are escaped in one of two modes:
// - ISO-8859-1 (utf8 false), per byte: < > & " ' become &lt; &gt; &amp;
//   &quot; &apos;, bytes 0x01-0x1F, 0x7F and 0x80-0xFF become "&#x..;"
//   (lower-case hex, no leading zeros);
// - UTF-8 (utf8 true), per character: the same five special characters; a
//   carriage return as "&#13;" (a reader would turn a raw one into a line
//   feed), and in attribute values also tab and line feed as "&#9;" and
//   "&#10;" (a reader turns raw ones into spaces); every other character
//   XML 1.0 allows is copied unchanged.
// Characters XML 1.0 does not allow, written raw or as a reference, are
// refused in both modes: the control characters U+0001-U+0008, U+000B,
// U+000C, U+000E-U+001F, and in UTF-8 mode also U+FFFE, U+FFFF, surrogates
// (U+D800-U+DFFF), values above U+10FFFF, overlong forms and bytes that
// start no valid sequence.  Such a text or attribute is not written and
// error becomes XMLGEN_FORBIDDEN_CHARACTER; ready XML (add_value with
// escape false) is checked for them too.
// Element names are written exactly as given, never escaped.  Names,
// attribute values and texts have no length limit.
//
// Misuse (text or closing with no open element, an attribute once the start
// tag is closed) sets error to XMLGEN_FAILED (1) and writes nothing; error is
// never cleared by the writer and keeps the first failure.  Running out of
// memory also sets XMLGEN_FAILED: a name that cannot be formatted or a text
// or attribute that cannot be escaped is dropped, and an element whose record
// cannot be kept gets no end tag.  A document with error set is not to be
// sent.
#ifndef DOVOVI_SOAP_GEN_H
#define DOVOVI_SOAP_GEN_H

#include "dovovi_export.h"
#include "dovoviio_base.h"

namespace dovovi {

// The values of xmlgen::error.
enum XMLGenError : int {
    XMLGEN_OK = 0,                   // everything asked for was written
    XMLGEN_FAILED = 1,               // misuse, or memory ran out: something is missing
    XMLGEN_FORBIDDEN_CHARACTER = 2,  // a text or attribute held a character XML 1.0 does not allow
};

// The text of an XMLGenError value ("unknown" for any other).
DOVOVI_EXPORT const char *xmlgen_strerror(int code);

// One open element: its name (a copy kept in the same block as the record),
// the enclosing element, and the namespaces the struct generator declared on
// it (one bit per prefix it knows, 0 for the plain node writer).
struct xmlgen_node {
    char *name;
    xmlgen_node *next;
    unsigned declared;
};

class DOVOVI_EXPORT xmlgen {
  public:
    // out is not owned and must outlive the writer.
    xmlgen(IStreamer *out, bool utf8);
    // Releases the records of elements still open without writing their end
    // tags.
    ~xmlgen();
    xmlgen(const xmlgen &) = delete;
    xmlgen &operator=(const xmlgen &) = delete;

    // Opens an element whose name is formatted printf-style.  A failed
    // formatting writes nothing; a failed record allocation leaves the start
    // tag written but not tracked (its end tag is then never written); both
    // set error.
    void add_node(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Adds ` name="value"` to the innermost start tag, both escaped.
    void add_attribute(const char *name, const char *value);
    // Writes text inside the innermost element: escaped, or as ready XML.
    // An empty text still closes the start tag, so the element gets a
    // separate end tag rather than the short form "/>".
    void add_value(const char *text, bool escape);
    // Closes the innermost element ("/>" when it has no content).
    void leave_node();
    // Closes every open element, innermost first.
    void leave_all_nodes();

    int error;
    IStreamer *out;
    xmlgen_node *nodes;
    bool tag_open;
    bool utf8;

  protected:
    // The struct generator's namespace bookkeeping: the declared bits of all
    // open elements together (kept by leave_node).
    unsigned declared_in_scope;

    // Keeps the first failure.
    void fail(int code) {
        if (error == XMLGEN_OK)
            error = code;
    }

  private:
    void close_start_tag();
    void push_and_write(const char *name);
    // Escapes in the writer's mode (attribute values: tab, line feed and
    // carriage return as references too); false when the escaped text could
    // not be had or holds a forbidden character (error says which; nothing
    // written then).
    bool escape_for(const char *text, bool attribute, const char **escaped, unsigned long *len);
};

}  // namespace dovovi

#endif
