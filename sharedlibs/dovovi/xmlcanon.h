// The XML canonicalizer: turns one element given as UTF-8 text into
// canonical XML, so that a digest or a signature can be computed or checked
// over it (for example over the Body and the SignedInfo element captured
// from a signed SOAP message).
//
// The form is Canonical XML 1.0 without comments, in a simplified reading:
//   - start tags with namespace declarations and then attributes, each
//     group sorted by name (strcmp, so the default namespace comes first);
//     a declaration that repeats the binding already written on an
//     enclosing element is dropped;
//   - empty elements written as a start tag and an end tag;
//   - references resolved and special characters escaped one fixed way:
//       content:    & < > as &amp; &lt; &gt;, a carriage return from a
//                   reference as &#xD; (a literal one is dropped);
//       attributes: & < > " as &amp; &lt; &gt; &quot;, tab, line feed and
//                   carriage return as &#x9; &#xA; &#xD;
//     (names, prefixes and namespace URIs are escaped like attributes);
//   - every character of the element's content is covered, text after a
//     child element included.
// Where this departs from W3C Canonical XML 1.0:
//   - attributes are sorted by their name as written (prefix included),
//     not by namespace URI and local name;
//   - '>' in attribute values is written as &gt;, and attribute values are
//     not normalised (a literal tab, line feed or carriage return comes out
//     as its character reference); a literal carriage return in content is
//     dropped rather than turned into a line feed;
//   - XML_Canonicalize knows of the namespaces declared outside the text
//     only the one bound to the first element's own prefix, through the
//     caller's dictionary; XML_CanonicalizeInContext takes every declaration
//     in force outside and gives Canonical XML 1.0 or Exclusive XML
//     Canonicalization 1.0 (with its InclusiveNamespaces prefix list) of an
//     element cut out of its document, as a signer that saw the whole
//     document computed it;
//   - comments, processing instructions, CDATA sections and a document type
//     declaration are not recognised: a '<' always starts a start or end
//     tag (an XML declaration reads as an empty element named "?xml"), and
//     a comment or CDATA section leaves an element open, which is an error;
//   - end tags are written from their own text, not compared with the start
//     tag they close; white space around the outermost element is written.
#ifndef DOVOVI_XMLCANON_H
#define DOVOVI_XMLCANON_H

#include <stddef.h>
#include <stdint.h>

#include "dovovi_slab.h"
#include "dovovi_export.h"
#include "dovoviio_base.h"
#include "net_dictionary.h"

namespace dovovi {

// The namespace declarations written on one open element (prefix to URI,
// the empty prefix standing for the default namespace).
struct NamespaceScope {
    NamespaceScope *next;  // the scope of the enclosing element
    CDictionary namespaces;
    // Exclusive canonicalization: the declarations written on the element
    // (namespaces then holds every declaration it made, written or not).
    CDictionary rendered;
    DOVOVI_SLAB_OPERATORS
};

// The scopes of the open elements, innermost on top.
class DOVOVI_EXPORT CNamespaceStack {
  public:
    CNamespaceStack() : top(nullptr) {}
    ~CNamespaceStack() {
        while (top)
            Pop();
    }
    CNamespaceStack(const CNamespaceStack &) = delete;
    CNamespaceStack &operator=(const CNamespaceStack &) = delete;

    // Pushes a scope and moves the entries of declarations into it (the
    // dictionary is left empty).  0, or -1 when the scope record cannot be
    // allocated (declarations are then left as they were).
    int Push(CDictionary &declarations);
    // Releases the top scope with its declarations; nothing when empty.
    void Pop();
    // The URI the prefix is bound to by the innermost scope that declares
    // it, or NULL when none does.
    const char *Lookup(const char *prefix) const;

    NamespaceScope *top;
};

// One namespace declaration of an open element as the canonicalizer keeps
// it in force: the strings are those of the element's scope, which outlives
// the record.
struct NamespaceBinding {
    const char *prefix;
    const char *uri;
    size_t hash;    // of prefix, once the index has its table
    size_t hidden;  // the record of the same prefix this one hides, plus 1; 0: none
};

// The bindings in force while elements are open, so that a declaration is
// checked against the one in force in constant time rather than by walking
// every open scope.  The records form a stack in the order they were made,
// an element's on top while it is open; beyond a handful of them a hash
// table (open addressing, keyed with a random key per run so that input
// cannot be made to collide) maps each bound prefix to its innermost record,
// and each record remembers the one it hides, to be restored when it goes.
// A Parser keeps two (bindings, rendered); the index also serves on its own
// wherever prefixes are bound and unbound element by element.
class DOVOVI_EXPORT NamespaceIndex {
  public:
    NamespaceIndex();
    ~NamespaceIndex();
    NamespaceIndex(const NamespaceIndex &) = delete;
    NamespaceIndex &operator=(const NamespaceIndex &) = delete;

    // Makes room for n more bindings, so that as many Bind calls cannot
    // fail.  False without memory; nothing is changed then.
    bool Reserve(size_t n);
    // Binds prefix to uri in a new innermost record (room reserved before);
    // both strings must live until the record is undone.
    void Bind(const char *prefix, const char *uri);
    // Undoes the n newest records, restoring what they hid.
    void Unbind(size_t n);
    // The URI of the innermost binding of prefix, or NULL when unbound.
    const char *Lookup(const char *prefix) const;

    NamespaceBinding *records;
    size_t count;   // records in use
    size_t room;    // records allocated
    size_t *slots;  // the table: record index plus 1, 0 for a free slot; NULL until needed
    size_t mask;    // slots in the table minus 1 (a power of two)
    uint64_t key[2];

  private:
    size_t Find(const char *prefix, size_t hash) const;
    void Insert(size_t index);
    void Remove(size_t slot);
    bool Grow(size_t slots_wanted);
};

// The state of one canonicalization; it lives on the stack of one
// XML_Canonicalize call.
class DOVOVI_EXPORT Parser {
  public:
    Parser();
    // Releases name, namespaces and attributes (and the scratch strings,
    // the spare scope records and the scopes still open).
    ~Parser();
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    void *context;           // handed to output with every byte
    unsigned char *input;    // next unread byte
    unsigned long left;      // bytes not yet read
    CDictionary *inherited;  // the caller's dictionary, or NULL
    CNamespaceStack scopes;  // the open elements
    int errors;              // errors met so far
    StringBuffer name;       // the tag name being read
    // Declarations and other attributes of the start tag being read, newest
    // first; a repeated name stays in them until the tag is complete, when
    // both are sorted by name and the repeats dropped.
    CDictionary namespaces;
    CDictionary attributes;
    int (*output)(void *, unsigned char);

    // Scratch strings of the attribute being read, kept across attributes
    // so that their storage is reused.
    StringBuffer attribute_name;
    StringBuffer attribute_value;
    // Scope records of closed elements, kept for the next elements.
    NamespaceScope *spare;
    // The declarations of the open elements, by prefix.
    NamespaceIndex bindings;
    // XML_CanonicalizeInContext: the declarations in force outside the text
    // (or NULL), the exclusive form, its inclusive prefixes ("" for the
    // default namespace), and what the open elements wrote.
    CDictionary *outside;
    bool exclusive;
    CDictionary inclusive_prefixes;
    NamespaceIndex rendered;
};

// How XML_CanonicalizeInContext sees the text's surroundings.
struct XMLCanonContext {
    // The namespace declarations in force where the text stood in its
    // document, outside it: prefix to URI, "" for the default namespace
    // (the innermost declaration of each prefix); NULL for none.
    CDictionary *outside;
    // false: Canonical XML 1.0 (the first element declares every namespace
    // in force, outside ones included); true: Exclusive XML
    // Canonicalization 1.0 (each element declares the prefixes it uses, of
    // its name and its attributes, where no written ancestor declared them
    // alike).
    bool exclusive;
    // Exclusive form only: the InclusiveNamespaces PrefixList, prefixes
    // separated by white space, "#default" for the default namespace,
    // handled as Canonical XML 1.0 does; NULL or "" for none.
    const char *inclusive_prefixes;
};

}  // namespace dovovi

// Canonicalizes the element in text (length bytes of UTF-8; the text need not
// be NUL-terminated and is never read past length) and passes every output
// byte, in order, to output together with context; output's result is
// ignored.
//
// inherited, when not NULL, supplies the namespace declared outside the text
// for its first element: it maps that element's local name (for example
// "Body" or "SignedInfo") to the URI its prefix is bound to in the document
// the text was taken from.  The canonical start tag then declares it (unless
// the element declares the same prefix itself).  The caller keeps ownership.
//
// Returns the number of errors met, 0 meaning success.  Output already passed
// on is not withdrawn when an error occurs: callers discard what they
// received unless the result is 0.  Errors that stop the run: end of input
// after '<', in a tag name, in content or between child elements; an end tag
// with no open element or without '>'; an empty tag name; '/' or '?' in a
// start tag not followed by '>'; an unexpected character in a start tag
// (for example an attribute directly after the previous value's quote); no
// memory for an element's scope.  Errors counted while the run goes on: a
// broken attribute (end of input in it, no quote after '='), a duplicate
// attribute or namespace declaration, an unresolved reference ('&' not
// starting one of &lt; &gt; &amp; &quot; &apos; &#N; &#xH;; it is written as
// its text, the '&' escaped), and a character of a name or attribute value
// that cannot be kept (a zero character, no memory, or a string past the
// byte-wise limit of StringBuffer).  Elements left open at the end add one
// error.  Invalid UTF-8 reads as the end of the input.  A NULL output, or a
// NULL text with a non-zero length, is one error and nothing is written.
DOVOVI_EXPORT int XML_Canonicalize(void *context, unsigned char *text, unsigned long length,
                                   dovovi::CDictionary *inherited, int (*output)(void *, unsigned char));

// The same for an element cut out of its document, with the namespaces in
// force around it as ns says (NULL: none, Canonical XML 1.0), so that the
// output equals what a signer that saw the whole document computed: the
// first element of the text declares the outside namespaces it needs (all of
// them in Canonical XML 1.0, those it uses in the exclusive form), and in
// the exclusive form every element declares the prefixes it uses, not the
// others it declares.  Results as XML_Canonicalize.
DOVOVI_EXPORT int XML_CanonicalizeInContext(void *context, unsigned char *text, unsigned long length,
                                            const dovovi::XMLCanonContext *ns, int (*output)(void *, unsigned char));

#endif
