// XML data: reading XML (reference decoding, the streaming tokenizer,
// verbatim capture of elements and of a SOAP signature) and the binding
// between described structures and XML.
#ifndef DOVOVI_XMLDATA_H
#define DOVOVI_XMLDATA_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "dovovi_export.h"
#include "dovoviio_base.h"
#include "soap_gen.h"

struct stringlist;

namespace dovovi {

// ===========================================================================
// Reading XML: entity unescaper, tokenizer, element capture
// ===========================================================================

// A character source between the XML tokenizer and the caller's stream.
//
// Characters pass through unchanged.  GetUnescapedCodepoint reads one
// character of character data and resolves a reference that begins with '&'
// ("&lt;", "&#65;", "&#x41;") into the code point it stands for.
//
// Extraction buffers registered with AddExtractBuffer receive the UTF-8 form
// of every character read from the source through the unescaper, before any
// reference is resolved, and lose it again when it is pushed back.  Whole
// characters are appended at once, so a buffer grows without the byte-wise
// limit of StringBuffer; code point 0 is never appended.
//
// The unescaper owns neither the source nor the registered buffers; a buffer
// must be unregistered before it is destroyed while the unescaper is still
// read from.  End of data is 0xFFFFFFFF from GetCharISO8859_1 and the
// all-ones unsigned long from GetCharUnicode and GetUnescapedCodepoint; with
// a NULL source every read reports end of data.
class DOVOVI_EXPORT XMLUnescaper : public IInputStream {
  public:
    // One registration of an extraction buffer; newest first.
    struct ExtractNode {
        ExtractNode *next;
        StringBuffer *buffer;
        // An append to this registration failed (no memory): its buffer
        // misses characters.
        bool failed;
    };

    explicit XMLUnescaper(IInputStream *source);
    // Releases the registrations (not the buffers, not the source).
    ~XMLUnescaper() override;
    XMLUnescaper(const XMLUnescaper &) = delete;
    XMLUnescaper &operator=(const XMLUnescaper &) = delete;

    // The source's next character, appended to every registered buffer.
    unsigned int GetCharISO8859_1() override;
    unsigned long GetCharUnicode() override;
    // Pushes the last character back into the source; when that succeeds,
    // removes its UTF-8 form from every registered buffer.  0, or -1 (no
    // source, nothing to push back).
    int UngetChar() override;

    // One character of character data.  '&' starts a reference: its name
    // runs up to ';' or white space (that character is consumed and not
    // delivered) and resolves to '>' (gt), '<' (lt), '&' (amp), '"' (quot),
    // '\'' (apos), the value of "#x<hex digits>" or "#<decimal digits>" up
    // to U+10FFFF, or ';' for anything else (a sign, an "X", a second "x",
    // text after the digits, a value beyond U+10FFFF).
    // *from_reference tells whether the value came from a reference (an
    // escaped '<' is text, not markup); it is not written when there is no
    // source.  Every character read, the reference's included, reaches the
    // registered buffers as written.
    unsigned long GetUnescapedCodepoint(bool *from_reference);

    // Registers a buffer at the front of the list; a buffer may be
    // registered more than once and then receives every character once per
    // registration.  Without memory nothing is registered.
    void AddExtractBuffer(StringBuffer *buffer);
    // Unregisters the newest registration of the buffer; an unknown buffer
    // changes nothing.
    void RemoveExtractBuffer(StringBuffer *buffer);
    // Whether an append to the newest registration of the buffer has failed
    // for want of memory (its content is then incomplete).
    bool ExtractBufferFailed(const StringBuffer *buffer) const;

    // Made by the tokenizer with new (std::nothrow); memory from the slab
    // allocator.
    static void *operator new(std::size_t size, const std::nothrow_t &) noexcept;
    static void operator delete(void *p, std::size_t size) noexcept;
    static void operator delete(void *p, const std::nothrow_t &) noexcept;

    IInputStream *source;
    ExtractNode *extracts;

  private:
    friend class XMLStreamParserInput;

    // Appends a character to every registration.
    void AppendToExtracts(unsigned long codepoint);
    // Reads the longest run of ordinary single-byte characters, at most max,
    // straight from a BufferInputStream source: bytes below 0x80 that are
    // not 0 and whose entry in stop is 0.  The run reaches the registered
    // buffers; returns its length (0 when the source is another kind of
    // stream) and its start in *run.
    unsigned long ReadRun(const unsigned char *stop, unsigned long max, const char **run);

    // The last character read was appended to the buffers (and so is
    // removed from them when it is pushed back).
    bool last_appended_;
    // The source last checked for being a plain BufferInputStream, and the
    // result (NULL when it is another kind of stream).
    IInputStream *checked_source_;
    BufferInputStream *buffer_source_;
};

// One token of XML as handed out by an IXMLParserInput.
struct XMLBasicElement {
    enum : uint32_t {
        kStartTag = 0,
        kEndTag = 1,
        kText = 2,
    };
    // 0 start tag, 1 end tag, 2 character data.
    uint32_t kind;
    // Tags: the name exactly as written, prefix included.  Character data:
    // the text.
    char *name;
    // Start tags: everything between the name and the closing '>' or '/>',
    // raw (quotes, spacing and references as written; the white space that
    // ended the name excluded); "" when there is nothing.  NULL otherwise.
    char *attributes;
};

// Results of IXMLParserInput::UngetLastXMLElement.
enum XMLUngetResult : int {
    XMLUNGET_OK = 0,               // the last token is pushed back
    XMLUNGET_ALREADY_PUSHED = -2,  // a token is pushed back already
    XMLUNGET_NO_TOKEN = -3         // there is no token to push back
};

// A pull source of XML tokens with a push-back of one token.
class DOVOVI_EXPORT IXMLParserInput {
  public:
    virtual ~IXMLParserInput() {}
    // 0 and the next token in *element, or a negative code; -1 is the
    // regular end of the document.  The token belongs to the input and stays
    // valid until the next call that is not answered from the push-back.
    virtual int GetNextXMLElement(XMLBasicElement **element) = 0;
    // Pushes the last token back: XMLUNGET_OK, or XMLUNGET_ALREADY_PUSHED,
    // XMLUNGET_NO_TOKEN.
    virtual int UngetLastXMLElement() = 0;
    // Texts and names as UTF-8 (true) or ISO-8859-1 (false).
    virtual void SetUTF8(bool utf8) = 0;
    // Trim white space around character data.
    virtual void SetSkipWhiteSpace(bool skip) = 0;
    virtual bool GetSkipWhiteSpace() = 0;
};

// One element name registered for verbatim capture (see
// XMLStreamParserInput::AddExtractTagname); owned by the tokenizer.
struct ExtractInfo {
    // Next (older) registration.
    ExtractInfo *next;
    // The local name, without prefix (owned copy).
    char *tagname;
    // The capture (owned), NULL before it starts and after it was taken out.
    StringBuffer *buffer;
    // 0 waiting for the element; n >= 1 capturing with n - 1 elements open
    // inside it; -1 the capture has ended (or could not be made).
    int32_t depth;
    // Registration inside whose running capture this one may start, or
    // NULL for anywhere.
    ExtractInfo *parent;
    // A further element of this name, outside the capture, was met after
    // the capture had started.
    bool repeated;
};

// The open element names of the tokenizer, innermost last, in one block:
// each entry is the name, its NUL and the 32-bit offset of the entry.
struct XMLOpenElements {
    char *data;
    uint32_t len;
    uint32_t room;
    uint32_t depth;
};

// Results of XMLStreamParserInput::GetNextXMLElement as named constants;
// xmldata_tokenizer_strerror gives the text of each.
enum XMLTokenizerResult : int {
    XMLTOK_OK = 0,  // a token
    // End of the document (end of data between top-level items), or the
    // unescaper could not be made.
    XMLTOK_END = -1,
    // A character other than white space or '<' where markup must follow
    // (outside elements), also a CDATA section there.
    XMLTOK_TEXT_OUTSIDE_MARKUP = -2,
    XMLTOK_EOF_AFTER_LT = -3,      // end of data right after '<'
    XMLTOK_END_TAG_NOT_OPEN = -5,  // an end tag while no element is open
    XMLTOK_EOF_IN_END_TAG = -6,    // end of data inside an end tag
    XMLTOK_SPACE_IN_END_TAG = -7,  // white space inside an end tag
    XMLTOK_END_TAG_MISMATCH = -8,  // the end tag does not match the innermost open element
    // End of data inside a start tag name, or inside a comment, processing
    // instruction, declaration or CDATA section.
    XMLTOK_EOF_IN_MARKUP = -10,
    // End of data inside an element's content, or character data longer
    // than 65535 characters.
    XMLTOK_EOF_IN_CONTENT = -12,
    XMLTOK_EMPTY_NAME = -13,         // an empty element name
    XMLTOK_EOF_IN_ATTRIBUTES = -14,  // end of data inside the attributes of a start tag
    XMLTOK_NO_MEMORY = -20,          // no memory
    XMLTOK_TAG_NOT_CLOSED = -22,     // a start tag not closed by '>' or '/>'
    // The document's encoding (declared, or a UTF-16 or UTF-32 byte order)
    // is none the tokenizer reads: UTF-8, ISO-8859-1, US-ASCII.
    XMLTOK_UNSUPPORTED_ENCODING = -31
};

// The text of a tokenizer result ("unknown" for any other value); a static
// string.
DOVOVI_EXPORT const char *xmldata_tokenizer_strerror(int code);

// The streaming XML tokenizer.
//
// Turns a character stream into start tags, end tags and character data.
// It checks that tags nest, skips comments (up to "-->"), processing
// instructions (up to "?>") and declarations (a DOCTYPE with its internal
// subset), takes CDATA sections as character data, resolves references in
// character data, hands attributes over as one raw text and keeps namespace
// prefixes as part of the names.  No tree is kept: memory is the current
// token, the open element names and the text being read.
//
// Records: a start tag closed by '>' is followed by exactly one
// character-data record (empty or not) before whatever follows it, and so is
// every end tag inside an element; "<a/>" gives a start and an end record.
// The text between two tags is one record, whatever comments, instructions
// and CDATA sections stand in it (CDATA content as written, no references
// resolved).  With white-space skipping on (the default) texts are trimmed at
// both ends, however the white space was written; a text may have at most
// 65535 characters before its '<', each reference counting as one.
//
// The document: a UTF-8 byte-order mark at its start is skipped.  An XML
// declaration naming ISO-8859-1 makes a BufferInputStream that reads UTF-8
// be read byte by byte from there on (each byte its code point); UTF-8 and
// US-ASCII are read as they come; any other encoding, and a UTF-16 or
// UTF-32 byte order, give XMLTOK_UNSUPPORTED_ENCODING.  CR LF and CR read
// as LF in texts, CDATA and attribute texts; literal TAB, LF and CR inside
// attribute values read as spaces (their references stay as written).
// Captures stay verbatim.
//
// Results of GetNextXMLElement: XMLTOK_* (above).
// After an error the input stays where the error was met; stop reading.
class DOVOVI_EXPORT XMLStreamParserInput : public IXMLParserInput {
  public:
    // What the tokenizer waits for.
    enum : uint32_t {
        // Between markup: only white space may come before the next '<';
        // also the state whenever no element is open.
        kBetweenMarkup = 0,
        // A start tag was read up to its '>' or '/>' (kept in tag_end_).
        kTagEnd = 1,
        // Element content: character data up to the next '<'.
        kContent = 2,
        // A '<' has just been read.
        kAfterLt = 3,
        // Nothing read yet.
        kInitial = 4,
    };

    // Reads from stream, which it does not own; UTF-8 mode off, white-space
    // skipping on.
    explicit XMLStreamParserInput(IInputStream *stream);
    // Releases tokens, names and registrations with their captures; the
    // caller's stream is not touched.
    ~XMLStreamParserInput() override;
    XMLStreamParserInput(const XMLStreamParserInput &) = delete;
    XMLStreamParserInput &operator=(const XMLStreamParserInput &) = delete;

    int GetNextXMLElement(XMLBasicElement **element) override;
    int UngetLastXMLElement() override;
    void SetUTF8(bool utf8) override;
    void SetSkipWhiteSpace(bool skip) override;
    bool GetSkipWhiteSpace() override;

    // Appends a code point to a buffer as the tokenizer stores it: UTF-8 in
    // UTF-8 mode, otherwise the byte itself below 256 and '.' above.  0, or
    // -1 (code point 0, no memory).
    int AddCodepoint(StringBuffer &buffer, unsigned long codepoint);

    // --- Verbatim capture of elements -----------------------------------
    //
    // Registrations are made before reading starts.  The first element whose
    // local name (the part after the last ':') equals a registered name, and
    // that starts while the registration's parent (if any) is capturing, is
    // copied whole: from its '<' to its final '>', with references
    // unresolved and white space kept.  The copy is UTF-8, equal to the
    // source bytes for a UTF-8 source without invalid sequences or zero
    // bytes.  Later elements of that name are not captured.

    // Registers a local name (without prefix) with an optional parent
    // registration.  The new record, or NULL without memory.
    ExtractInfo *AddExtractTagname(char const *tagname, ExtractInfo *parent);
    // Registers Body; Signature inside Body; SignatureValue and SignedInfo
    // inside Signature; DigestValue inside SignedInfo.  0, or -1 when Body,
    // Signature or SignedInfo could not be registered.
    int EnableSoapSignatureExtraction();
    // Takes out the capture of the newest registration of tagname: a copy
    // that the caller releases with slab_cbcontext_free.  NULL when the name
    // is not registered, nothing was captured, the capture was already taken
    // out, or it lost characters for want of memory.  A capture still running
    // ends here and is returned as far as it got.
    char *GetExtract(char const *tagname);
    // Hands out the four texts a verifier of an enveloped signature in a
    // SOAP body needs (after EnableSoapSignatureExtraction and reading the
    // document): the Body element without its Signature element, the
    // DigestValue's content, the whole SignedInfo element and the
    // SignatureValue's content, each released by the caller with
    // slab_cbcontext_free.  0, or -1 when a part is missing, the document
    // held more than one Body element, or memory ran out; on -1 the four
    // pointers are set to NULL.
    int GetExtractedSoapSignature(unsigned char **body, unsigned char **digest_value, unsigned char **signed_info,
                                  unsigned char **signature_value);
    XMLUnescaper *unescaper;
    bool ungot;
    XMLBasicElement *current;
    uint32_t state;
    XMLOpenElements open_elements;
    ExtractInfo *extracts;
    bool utf8;
    bool skip_white_space;

  private:
    // The captures' part of reading: after each start tag name, with the
    // name and the character that ended it, and at each end of an element.
    void ExtractOpen(char const *name, unsigned long terminator);
    void ExtractClose();
    // The unescaper's next character (NextChar) or character of character
    // data (NextTextChar), read in line when it is a plain ASCII byte of a
    // BufferInputStream and nothing is being captured; the same as
    // XMLUnescaper::GetCharUnicode and GetUnescapedCodepoint.
    unsigned long NextChar();
    unsigned long NextTextChar(bool *from_reference);
    int ReadStartTag(unsigned long first);
    int ReadEndTag();
    int ReadEmptyElementEnd();
    int ReadText();
    // Markup other than tags.  SkipComment, SkipInstruction and
    // SkipDeclaration start after "<!--", "<?" and "<!"; ReadCData after
    // "<![CDATA[" appends the section's content to text_.  kContinue, or a
    // negative code.
    int SkipComment();
    int SkipInstruction(StringBuffer *collect);
    int SkipDeclaration();
    int ReadCData(unsigned long *count);
    // After "<!" or "<?" (the '!' or '?' just read): the markup that follows.
    // in_content: inside an element's character data (CDATA is text there).
    int ReadOtherMarkup(unsigned long c, bool in_content, unsigned long *count);
    // After a '<' inside character data: 0 when a tag follows (state
    // kAfterLt), kContinue when a comment, PI or CDATA section was taken
    // into the text, or a negative code.
    int MarkupInText(unsigned long *count);
    // A LF right after a CR is part of the same line end: read it, or leave
    // the next character unread.
    void SwallowLineFeed();
    // The byte-order mark and the encoding of the document, before its
    // first character.
    int StartDocument();
    // The XML declaration's pseudo-attributes (in attributes_): the
    // encoding named there.  0, or XMLTOK_UNSUPPORTED_ENCODING.
    int ApplyDeclaration();
    int PushOpenElement(const char *name, uint32_t len);
    void PopOpenElement();
    const char *InnermostName() const;
    void StartCapture(ExtractInfo *info, const char *name, unsigned long terminator);
    void EndCapture(ExtractInfo *info);

    // The token handed out last; its strings live in the buffers below.
    XMLBasicElement record_;
    // Tag name, attribute text and character data of the current token.
    StringBuffer name_;
    StringBuffer attributes_;
    StringBuffer text_;
    // The tag name in UTF-8, kept while captures are registered and the
    // tokenizer stores ISO-8859-1, so that a capture starts exactly as
    // written.
    StringBuffer capture_name_;
    // Nothing has been read yet (the byte-order mark may come); the XML
    // declaration may still come (nothing but a byte-order mark was read).
    bool started_;
    bool declaration_allowed_;
    // The '/' or '>' that ended the last start tag (state kTagEnd).
    unsigned long tag_end_;
    // The rest of a BufferInputStream read as UTF-8 whose document declares
    // ISO-8859-1: the same bytes, each its own code point.
    BufferInputStream latin1_source_;
};

// ===========================================================================
// Binding: descriptor tables, string lists, XML-to-struct parser,
// struct-to-XML generator
// ===========================================================================
//
// A program describes each of its plain structures once, in static tables:
// an XMLStructDescription names the structure's element and size and points
// to a table of XMLStructMember rows, one per field (element name, storage
// type, byte offset, flags).  Nested structures, lists of structures and
// unions refer to further descriptions.  xml_to_data_parser fills structures
// from XML by these tables, xml_generator writes them as SOAP 1.1 XML.
//
// Ownership: a structure the parser hands out, and everything its members
// point to, belong to the caller, who releases them with
// FreeParsedXMLStructComplete.  All memory comes from the slab allocator.

struct XMLStructMember;
struct XMLUnionMember;
struct XMLStructListDescription;

// One described structure.
struct XMLStructDescription {
    uint32_t size;             // bytes of the structure
    char const *name;          // its element name (prefix allowed), "" for none
    XMLStructMember *members;  // ended by a row whose name is NULL
};

// One member row.
struct XMLStructMember {
    char const *name;                     // element name; the prefix is ignored when parsing.
                                          // A local part beginning with '*' never matches.
                                          // NULL ends the table.
    uint32_t type;                        // an eMemberType value
    uint32_t flags;                       // MF_* bits
    size_t offset;                        // byte offset of the member's storage
    XMLStructDescription *struct_desc;    // MT_Struct, MT_StructPtr, MT_StructList
    XMLStructListDescription *list_desc;  // MT_StructList
    XMLUnionMember *union_table;          // MT_Union
    size_t type_offset;                   // MF_WithXsiType: offset of a 32-bit eDataType field
};

// One alternative of an MT_Union member.  The union member's own storage is
// a 32-bit discriminator holding the key of the alternative present.
struct XMLUnionMember {
    uint32_t key;                       // 0xFFFFFFFF ends the table
    size_t offset;                      // storage of the alternative, from the start of the
                                        // structure that holds the union member
    XMLStructDescription *struct_desc;  // its name selects it when parsing
};

// Link layout of the items of a list of structures.
struct XMLStructListDescription {
    size_t next_offset;  // pointer to the next item inside each item
    size_t prev_offset;  // pointer to the previous item, or (size_t)-1
};

// Storage types of members (storage at the member's offset).
enum eMemberType : uint32_t {
    MT_BoolInt = 0,                  // int, 0 or 1
    MT_Bool = 1,                     // bool
    MT_Int = 2,                      // int32_t
    MT_UInt = 3,                     // uint32_t
    MT_UShort = 4,                   // uint16_t
    MT_LongLong = 5,                 // int64_t
    MT_String = 6,                   // char*, owned, or NULL
    MT_RawString = 7,                // char*, owned, already XML (written only)
    MT_DateTime = 8,                 // time_t, written as UTC
    MT_DateTimeLocal = 9,            // time_t, written as local time
    MT_Stringlist = 10,              // string_list_elem*, owned
    MT_ZelcsockStringlist = 11,      // stringlist*, owned
    MT_Struct = 12,                  // nested structure stored inline
    MT_StructPtr = 13,               // pointer to an owned structure, or NULL
    MT_StructList = 14,              // first item of an owned list, or NULL
    MT_Union = 15,                   // uint32_t discriminator
    MT_StringMultiple = 16,          // string_list_elem*, one element each (written only)
    MT_ZelcsockStringMultiple = 17,  // stringlist*, one element each (written only)
};

// Member flags.
enum {
    MF_NoGenerate = 0x01,      // never written (still parsed)
    MF_Wrapped = 0x02,         // the element only wraps the value's element
    MF_Anonymous = 0x04,       // written without an element of its own name
    MF_WithXsiType = 0x08,     // string written with xsi:type from type_offset
    MF_MustUnderstand = 0x10,  // string written with soap:mustUnderstand="1"
    MF_AnyName = 0x20,         // MT_Struct, MT_Union: nested name not compared
    MF_OmitEmpty = 0x40,       // not written when empty
    MF_Once = 0x80,            // MT_Struct: a second occurrence is an error
};

// The xsi:type of a string member written with MF_WithXsiType.
enum eDataType : uint32_t {
    DT_None = 0,
    DT_String = 1,       // xsd:string
    DT_Int = 2,          // xsd:int
    DT_UnsignedInt = 3,  // xsd:unsignedInt
    DT_Boolean = 4,      // xsd:boolean
    DT_DateTime = 5,     // xsd:dateTime
    DT_Base64 = 6,       // xsd:base64
};

// A singly linked list of owned strings; NULL is the empty list.
struct string_list_elem {
    string_list_elem *next;
    char *str;
};

// Allocates a zero-filled structure of desc->size bytes into *out: 0, or -19
// (and NULL stored) when memory runs out.
DOVOVI_EXPORT int AllocXMLParsedStruct(XMLStructDescription *desc, void **out);
// Shallow release: the MT_String and MT_RawString strings, MT_StructPtr
// targets (again shallow), then the structure.  Lists are left alone.
// data must not be NULL.  Returns 0.
DOVOVI_EXPORT int FreeParsedXMLStruct(XMLStructDescription *desc, void *data);
// Deep release of every member (strings, both kinds of string lists, inline
// structures, structure pointers, lists of structures, the alternative the
// discriminator of a union names), then the structure.  data must not be
// NULL.  Returns 0.
DOVOVI_EXPORT int FreeParsedXMLStructComplete(XMLStructDescription *desc, void *data);

// Puts a copy of s at the front of the list: 0, or -1 (list unchanged) for
// a NULL s or no memory.
DOVOVI_EXPORT int XML_AddListElement(string_list_elem **list, char const *s);
// Appends a copy of s at the end of the list; -1 as above.
DOVOVI_EXPORT int XML_AppendListElement(string_list_elem **list, char const *s);
// Releases every element and string; *list ends NULL.
DOVOVI_EXPORT void xmldata_string_list_free(string_list_elem **list);
// A new string of all strings with sep between them (released with
// slab_cbcontext_free), or NULL for a NULL list or separator, an empty
// result or no memory.
DOVOVI_EXPORT char *xmldata_string_list_join(string_list_elem const *list, char const *sep);
// Splits text at any of the delimiter characters into a new list (runs of
// delimiters count as one; no empty elements).  NULL for NULL arguments, a
// text without any token, or no memory.
DOVOVI_EXPORT string_list_elem *xmldata_string_list_create(char const *text, char const *delimiters);

class IXMLParserInput;
class XmlMultiRefs;
struct XmlRefWaiter;

// Results of multi-reference accessors (see xml_to_data_parser).
enum : int {
    // An href whose element never came later in the document (also an
    // href not of the form "#id").
    kXmlHrefUnresolved = -981,
    // A second element with an id already met.
    kXmlIdDuplicate = -982,
    // An href met while the element it names is being read into a value.
    kXmlHrefCycle = -983,
    // One of the limits below was passed by a referenced value.
    kXmlHrefLimit = -984,
    // A repeated element would release storage that a waiting reference
    // is to fill.
    kXmlHrefReplaced = -985,
};

// Limits of multi-reference accessors, per document.
enum : uint32_t {
    // Distinct ids (referenced or met).
    kXmlMaxMultiRefIds = 4096,
    // References waiting at one time for their element.
    kXmlMaxPendingHrefs = 4096,
    // Bytes of recorded id elements and of ids; an element past it is
    // dropped (an error only when it is referenced).
    kXmlMaxMultiRefBytes = 4u << 20,
    // References followed inside one another's values.
    kXmlMaxHrefDepth = 32,
};
// Bytes of recorded elements read back into values, in total.
constexpr uint64_t kXmlMaxReplayBytes = 8u << 20;

// Results of the struct parser (xml_to_data_parser) as named constants;
// xmldata_parser_strerror gives the text of each.  A parser result may also
// be a tokenizer result (XMLTOK_*) passed on; the codes -2, -5, -8 and -10
// have a meaning in both, and their text names both.
enum XMLParserResult : int {
    XMLPARSE_OK = 0,             // parsed
    XMLPARSE_BAD_DATETIME = -1,  // ParseDateTime: no readable date-time (also XMLTOK_END)
    XMLPARSE_NOT_SIMPLE = -2,    // a simple or list element was expected, another record came
    XMLPARSE_BAD_NUMBER = -4,    // unreadable boolean or number
    // A number beyond the range of its member type (a minus before an
    // unsigned one included); ParseString out of memory.
    XMLPARSE_RANGE_OR_MEMORY = -5,
    XMLPARSE_OUT_OF_RANGE = -5,       // the same code, named for numbers
    XMLPARSE_ELEMENT_IN_SIMPLE = -8,  // a simple element holds an element
    // A simple element's text is not followed by its end tag; a string list
    // not closed properly or out of memory.
    XMLPARSE_SIMPLE_NOT_CLOSED = -9,
    // An element of an MT_StringMultiple or MT_ZelcsockStringMultiple member
    // (these are written only).
    XMLPARSE_WRITE_ONLY_MEMBER = -10,
    XMLPARSE_NO_MEMORY = -19,     // no memory for a structure
    XMLPARSE_SECOND_ONCE = -980,  // a second element of an MF_Once member
    // -981 .. -985: multi-reference accessors (kXmlHref*, kXmlIdDuplicate above).
    XMLPARSE_WRAPPER_EXTRA = -992,         // a wrapper element (MF_Wrapped) holds more than its value element
    XMLPARSE_TEXT_BETWEEN_MEMBERS = -994,  // non-empty text between members while white-space skipping is on
    XMLPARSE_UNKNOWN_RECORD = -995,        // a record of an unknown kind between members
    XMLPARSE_EOF_IN_STRUCT = -996,         // end of data inside a structure
    XMLPARSE_BAD_FIRST_RECORD = -997,      // a structure's first record is of an unknown kind
    XMLPARSE_NAME_MISMATCH = -998          // a structure's element name does not match its description
};

// The text of a parser result, of a tokenizer result passed on, or
// "unknown"; a static string.
DOVOVI_EXPORT const char *xmldata_parser_strerror(int code);

// Fills structures from the records of an IXMLParserInput, in one pass with
// a push-back of one record.  Element names are matched without their
// prefixes; every member is optional (absent members keep their value),
// elements without a member are skipped with their content, and a repeated
// element is parsed again (the later value replaces the earlier, which is
// released).  A whole document is read with ParseStructOptional on the
// description of its outermost element, in_place and any_name false.
//
// Results: XMLPARSE_* (above), or a tokenizer code (XMLTOK_*; XMLTOK_END
// also at the end of data) passed on.
// After a failure the caller abandons the document: the input stays where
// the failure was met.
//
// Multi-reference accessors (SOAP 1.1 encoding): inside a structure, a
// member element, a string list item or a structure list item with an
// attribute href="#id" (its content ignored) takes its value from the
// element whose id attribute is "id".  That element is one no member
// takes, found in any structure's member loop of the document (usually a
// child of soap:Body after the message), before or after the reference;
// it is read as if it were the referring element, whatever its name, once
// for every reference.  Elements with an id are recorded when met
// (kXmlMaxMultiRefBytes); references to elements still to come wait
// (kXmlMaxPendingHrefs) and are filled when their element is met.  The
// outermost structure fails with kXmlHrefUnresolved when a reference is
// still waiting at its end.  An id on an element a member takes is not a
// target.  Without href attributes nothing of this takes effect.
//
// Memory: whatever a failed parse built is released entirely (strings,
// lists, nested structures), except in storage the caller passed with
// in_place true, which the caller releases.  A member element met twice
// replaces the earlier value and releases it; a union that receives another
// alternative releases the one its discriminator named first (alternatives
// may share storage).  Pointers the parser may replace (*out of a
// structure parsed with in_place false, the members of a structure filled
// in place) must hold NULL or blocks of this library.  Elements of members
// without a reader (MT_RawString, unknown types, a union row met by its own
// name) are skipped with their content.
class DOVOVI_EXPORT xml_to_data_parser {
  public:
    // input is not owned.
    explicit xml_to_data_parser(IXMLParserInput *input)
        : input(input), refs_(nullptr), nesting_(0), replay_depth_(0), href_read_(false) {}
    ~xml_to_data_parser();
    xml_to_data_parser(const xml_to_data_parser &) = delete;
    xml_to_data_parser &operator=(const xml_to_data_parser &) = delete;

    // A simple element's text: the previous string in *target is released
    // and a copy stored ("" for an empty element).
    int ParseString(char **target);
    // "0"/"false" give 0, "1"/"true" give 1; other text -4.
    int ParseBoolToInt(int *target);
    int ParseBool(bool *target);
    // Decimal integers read as sscanf's "%d", "%u", "%lld" find them
    // (leading blanks and a sign are accepted, text after the digits is
    // ignored, no digit: -4), but exactly: a value beyond the type's range,
    // or a minus before a non-zero unsigned value, is -5 and nothing is
    // stored.
    int ParseInt(int *target);
    int ParseUnsignedInt(unsigned int *target);
    // 0 to 65535.
    int ParseUnsignedShort(unsigned short *target);
    int ParseLongLong(long long *target);
    // A CWMP dateTime (from_tr069_datetime_string); -1 when unreadable.
    int ParseDateTime(long *target);
    // An element of simple elements (any names).  The strings are put at
    // the front of *target one by one, so they end up in reverse document
    // order in front of what the list held.  On failure the whole list is
    // released (*target NULL).
    int ParseStringlist(string_list_elem **target);
    // The same into a platform string list, in document order (appended).
    int ParseZelcsockStringlist(stringlist **target);
    // One structure.  in_place: out is the structure's own storage, filled
    // directly; otherwise out points to a structure pointer and a new
    // structure is allocated (on success the structure *out held before is
    // released and replaced; on failure *out is unchanged and the
    // half-built structure is released entirely).  any_name: the element's
    // name is not compared with desc->name.  An end tag in place of the
    // structure means absent: 0, and *out set to NULL unless in_place.
    int ParseStructOptional(XMLStructDescription *desc, void **out, bool in_place, bool any_name);
    // Structures until the enclosing end tag (every start tag is an item,
    // whatever its name) or the end of the data, linked in document order.
    // On success the list replaces the list *head held (which is not
    // released here: a structure's member loop releases the list a repeated
    // element replaces), and *tail (if given) gets the last item; on failure
    // *head is unchanged, *tail is NULL and the items read are released.
    // An item that fails inside (even with -1, an unreadable date-time)
    // fails the list.
    int ParseStructList(XMLStructDescription *desc, XMLStructListDescription *list_desc, void **head, void **tail);

    IXMLParserInput *input;

  private:
    friend struct XmlMemberReader;
    int ParseStructInner(XMLStructDescription *desc, void **out, bool in_place, bool any_name, bool *started);
    int ReadMembers(XMLStructDescription *desc, char *base);
    int ReadMemberElement(XMLStructDescription *desc, char *base, XMLBasicElement *e, stringlist **once_names);
    int ParseMember(XMLStructMember const *member, XMLUnionMember const *alternative, char *base,
                    stringlist **once_names, char const *attributes, bool any_name);
    int ParseMemberValue(XMLStructMember const *member, XMLUnionMember const *alternative, char *base, bool any_name);
    // Multi-reference accessors.
    int ReadHref(char const *attributes, bool *found, uint32_t *entry);
    int Resolve(uint32_t entry, XmlRefWaiter const &waiter);
    int Replay(uint32_t entry, XmlRefWaiter const &waiter);
    int RecordTarget(XMLBasicElement *start, char const *id, size_t id_len);
    bool ReleaseBlocked() const;
    int EndOuter(int rc);
    template <typename Convert>
    int ReadSimple(Convert convert);
    template <typename Store, typename Release>
    int ReadStringItems(Store store, Release release);
    int SkipElement();

    XmlMultiRefs *refs_;
    uint32_t nesting_;
    uint32_t replay_depth_;
    // The start tag pushed back for a member's reader has been looked at for
    // href already (ParseMember): the structure that takes it does not
    // scan its attributes again.
    bool href_read_;
};

// Writes a plain structure as SOAP XML through the node writer.  An element
// named "soap:Envelope" gets the four SOAP 1.1 namespace declarations
// (soap, soap-enc, xsi, xsd); up to three further namespaces can be declared
// on the element named ns_element.  Wherever the generator itself uses one
// of these seven prefixes (in an element name, soap:mustUnderstand,
// xsi:type and its xsd: value, soap-enc:arrayType and the prefix of its
// type) and no open element declares it, it declares it on that element, so
// that a document whose root is not the Envelope is namespace-well-formed
// too.  Other prefixes in the tables' names are the caller's to declare.
// Missing values, NULL pointers and union keys without a row write nothing
// for that member; misuse of the node writer and memory running out (a
// temporary buffer or a record refused, so that something is missing) show
// in error as XMLGEN_FAILED, a text holding a character XML 1.0 does not
// allow (soap_gen.h) as XMLGEN_FORBIDDEN_CHARACTER.
// Every writer takes a name: NULL or "" means no element of its own (the
// value goes into the element open at the time).  Every writer returns
// error as it stands after the call: 0 while everything was written.
class DOVOVI_EXPORT xml_generator : public xmlgen {
  public:
    xml_generator(IStreamer *out, bool utf8)
        : xmlgen(out, utf8), ns_element(nullptr), ns_prefix1(nullptr), ns_uri1(nullptr), ns_prefix2(nullptr),
          ns_uri2(nullptr), ns_prefix3(nullptr), ns_uri3(nullptr), known_slots_(0x0F) {}

    // Stores the pointers (not copies: they must outlive the generation).
    // ns_prefix1 is also the prefix of the array types of structure lists.
    // Set the namespaces through this call (not the fields directly), so
    // that the generator knows which prefixes it may have to declare.
    void SetNamespaces(char const *element, char const *prefix1, char const *uri1, char const *prefix2,
                       char const *uri2, char const *prefix3, char const *uri3);

    // value NULL writes nothing; escape false writes it as ready XML.
    int GenString(char const *name, char const *value, bool escape);
    // With soap:mustUnderstand="1" (on the enclosing start tag when no name
    // is given).
    int GenStringMustUnderstand(char const *name, char const *value, bool escape);
    // With xsi:type for types 1 to 6 when a name is given.
    int GenStringWithType(char const *name, char const *value, eDataType type, bool escape);
    // An element with soap-enc:arrayType="xsd:string[n]" holding one
    // "string" element per list element.
    int GenStringlist(char const *name, string_list_elem *list);
    // One element per list element, no wrapper.
    int GenStringMultiple(char const *name, string_list_elem *list);
    int GenZelcsockStringlist(char const *name, stringlist *list);
    int GenZelcsockStringMultiple(char const *name, stringlist *list);
    // UTC text; -1 writes "0001-01-01T00:00:00Z".
    int GenDateTime(char const *name, long t);
    // Local time with offset.
    int GenDateTimeLocaltime(char const *name, long t);
    int GenBoolFromInt(char const *name, int v);
    int GenBool(char const *name, bool v);
    int GenInt(char const *name, int v);
    int GenUint(char const *name, unsigned int v);
    int GenLongLong(char const *name, long long v);
    // The structure at data (NULL writes nothing), inside an element name
    // when one is given.
    int GenStructOptional(char const *name, XMLStructDescription *desc, void *data);
    // The list from first; with a name, a wrapper element carrying
    // soap-enc:arrayType "prefix1:ItemName[n]" ("ItemName[n]" when the item
    // name has a prefix of its own or there is no prefix1).
    int GenStructList(char const *name, XMLStructDescription *desc, XMLStructListDescription *list_desc, void *first);

    // Elements and attributes of the caller's own among generated ones,
    // with the namespace declarations they need (the node writer's add_node
    // and add_attribute declare nothing).  A prefix the generator knows (the
    // SOAP ones and those of SetNamespaces) is declared on the innermost
    // start tag unless an open element declares it already.
    // An element whose name may have a prefix.
    void OpenElement(char const *name);
    // An attribute whose name may have a prefix; so may its value, as a
    // qualified type name does ("xsd:string").
    void AddQualifiedAttribute(char const *name, char const *value);

    char const *ns_element;
    char const *ns_prefix1;
    char const *ns_uri1;
    char const *ns_prefix2;
    char const *ns_uri2;
    char const *ns_prefix3;
    char const *ns_uri3;

  private:
    void GenMembers(XMLStructMember const *members, char *data);
    bool DeclareNamespace(char const *prefix, char const *uri);
    // Namespaces the generator knows a URI for: slots 0-3 the SOAP 1.1
    // ones, 4-6 those of SetNamespaces (NULL prefix when not set).
    char const *SlotPrefix(int slot) const;
    char const *SlotUri(int slot) const;
    // The first slot whose prefix is the len bytes at prefix, or -1; a
    // prefix is marked declared by that slot.
    int SlotOf(char const *prefix, size_t len) const;
    void MarkDeclared(int slot);
    // The first slots of the prefixes known (SetNamespaces keeps it): while
    // open elements declare all of them, no name needs a look.
    unsigned known_slots_;
    // Declares the prefix of a qualified name on the element just opened
    // when the generator knows its URI and no open element declares it.
    void DeclarePrefixOf(char const *qname);
};

}  // namespace dovovi

#endif
