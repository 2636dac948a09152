// Texts of the tokenizer's and the struct parser's result codes.
#include "dovovi_codes_internal.h"
#include "xmldata.h"

namespace dovovi {

namespace {

const CodeText kTokenizerTexts[] = {
    {XMLTOK_OK, "a token was read"},
    {XMLTOK_END, "end of the document"},
    {XMLTOK_TEXT_OUTSIDE_MARKUP, "a character other than white space or '<' where markup must follow"},
    {XMLTOK_EOF_AFTER_LT, "end of data right after '<'"},
    {XMLTOK_END_TAG_NOT_OPEN, "an end tag while no element is open"},
    {XMLTOK_EOF_IN_END_TAG, "end of data inside an end tag"},
    {XMLTOK_SPACE_IN_END_TAG, "white space inside an end tag"},
    {XMLTOK_END_TAG_MISMATCH, "the end tag does not match the innermost open element"},
    {XMLTOK_EOF_IN_MARKUP,
     "end of data inside a start tag name, comment, processing instruction, declaration or CDATA section"},
    {XMLTOK_EOF_IN_CONTENT, "end of data inside an element's content, or text longer than 65535 characters"},
    {XMLTOK_EMPTY_NAME, "empty element name"},
    {XMLTOK_EOF_IN_ATTRIBUTES, "end of data inside the attributes of a start tag"},
    {XMLTOK_NO_MEMORY, "no memory"},
    {XMLTOK_TAG_NOT_CLOSED, "a start tag not closed by '>' or '/>'"},
    // The reader's encodings.
    {XMLTOK_UNSUPPORTED_ENCODING,
     "the document's encoding is not one the tokenizer reads (UTF-8, ISO-8859-1, US-ASCII)"},
};

// The parser's own codes; -2, -5, -8 and -10 are tokenizer codes too.
const CodeText kParserTexts[] = {
    {XMLPARSE_OK, "parsed"},
    {XMLPARSE_BAD_DATETIME, "no readable date-time, or the end of the document"},
    {XMLPARSE_NOT_SIMPLE,
     "a simple or list element was expected and another record came, or (tokenizer) text where markup must follow"},
    {XMLPARSE_BAD_NUMBER, "unreadable boolean or number"},
    {XMLPARSE_RANGE_OR_MEMORY, "a number beyond the range of its member type, no memory for a string, "
                               "or (tokenizer) an end tag while no element is open"},
    {XMLPARSE_ELEMENT_IN_SIMPLE,
     "a simple element holds an element, or (tokenizer) the end tag does not match the innermost open element"},
    {XMLPARSE_SIMPLE_NOT_CLOSED,
     "a simple element's text is not followed by its end tag, or a string list is broken or out of memory"},
    {XMLPARSE_WRITE_ONLY_MEMBER,
     "an element of a member that is written only, or (tokenizer) end of data inside a name, comment or section"},
    {XMLPARSE_NO_MEMORY, "no memory for a structure"},
    {XMLPARSE_SECOND_ONCE, "a second element of a member that may occur once"},
    {XMLPARSE_WRAPPER_EXTRA, "a wrapper element holds more than its value element"},
    {XMLPARSE_TEXT_BETWEEN_MEMBERS, "non-empty text between members while white-space skipping is on"},
    {XMLPARSE_UNKNOWN_RECORD, "a record of an unknown kind between members"},
    {XMLPARSE_EOF_IN_STRUCT, "end of data inside a structure"},
    {XMLPARSE_BAD_FIRST_RECORD, "a structure's first record is of an unknown kind"},
    {XMLPARSE_NAME_MISMATCH, "a structure's element name does not match its description"},
};

}  // namespace

const char *xmldata_tokenizer_strerror(int code) { return code_text(kTokenizerTexts, code); }

const char *xmldata_parser_strerror(int code) {
    const char *text = find_code_text(kParserTexts, code);
    return text ? text : code_text(kTokenizerTexts, code);
}

}  // namespace dovovi
