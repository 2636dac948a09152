// Character encodings: single code points between UTF-8, UCS-2 and UTF-16.
//
// The codecs hold no state, allocate nothing and report every problem as a
// zero result.  Code points are unsigned long; the encoders accept 0 to
// 0x10FFFF, the UTF-8 decoder produces values up to 0x1FFFFF.
#ifndef DOVOVI_CHARENCODING_H
#define DOVOVI_CHARENCODING_H

#include "dovovi_export.h"

// Writes the UTF-8 form of codepoint into out (size bytes) and returns the
// number of bytes written (1 to 4), or 0 when they do not fit (nothing is
// written then).  A value above 0x10FFFF is replaced by fallback, which must
// itself be at most 0x10FFFF.  Code point 0 writes a zero byte.
DOVOVI_EXPORT unsigned long ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(unsigned long codepoint,
                                                                              unsigned char *out, unsigned long size,
                                                                              unsigned long fallback);

// Decodes one UTF-8 character from in (avail bytes).  Returns the code point
// and sets *consumed to its length; for input that holds no complete, valid
// character returns 0 with *consumed 0.  Overlong forms, surrogates and values
// up to 0x1FFFFF are accepted.
DOVOVI_EXPORT unsigned long ConvertSingle_UTF8_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                                  unsigned long *consumed);

// The 16-bit value of the first two bytes (low byte first, or high byte
// first); *consumed 2, or 0 and *consumed 0 with fewer than two bytes.
DOVOVI_EXPORT unsigned long ConvertSingle_UCS2LE_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                                    unsigned long *consumed);
DOVOVI_EXPORT unsigned long ConvertSingle_UCS2BE_ToUnicodeCodepoint(const unsigned char *in, unsigned long avail,
                                                                    unsigned long *consumed);

// UTF-16LE form of codepoint: 2 bytes up to 0xFFFF, a surrogate pair (4
// bytes) up to 0x10FFFF; 0 when it does not fit or the value is larger.
DOVOVI_EXPORT unsigned long ConvertSingleUnicodeCodepointTo_UTF16LE(unsigned long codepoint, unsigned char *out,
                                                                    unsigned long size);

// Characters of a NUL-terminated UTF-8 string; every byte that does not
// start a valid character counts as one.
DOVOVI_EXPORT unsigned int NumberOfUTF8Chars(const char *s);

// ---------------------------------------------------------------------------
// String transcoders
//
// Whole strings into UTF-8 (a new string) and out of UTF-8 into a one-byte
// code page (in the caller's storage).  Input pointers must not be NULL.

// ISO-8859-1 text up to its NUL, as a new UTF-8 string.
//
// The to-UTF-8 converters return a new NUL-terminated string that the caller
// releases with slab_cbcontext_free.  The output is sized in a first pass
// over the input and written into one block of exactly that size, so the
// cost is linear in the input.  When the block cannot be had the result is a
// fresh empty string (NULL only if that fails too).
DOVOVI_EXPORT char *ConvertStringFromISO8859_1ToUTF8_WithAlloc(const char *text);

// UCS-2 data of len bytes (a trailing odd byte is ignored) as a new UTF-8
// string, units read low byte first (LE) or high byte first (BE).  Each
// 16-bit unit is one code point: surrogate halves are not paired and each
// becomes its own three-byte sequence; a unit 0 ends the resulting text.
DOVOVI_EXPORT char *ConvertLenStringFromUCS2LEToUTF8_WithAlloc(const unsigned char *data, unsigned long len);
DOVOVI_EXPORT char *ConvertLenStringFromUCS2BEToUTF8_WithAlloc(const unsigned char *data, unsigned long len);
// As above with the byte order taken from a leading byte order mark (FE FF
// big-endian, FF FE little-endian; the mark is skipped), or else guessed from
// the byte pairs: more pairs (00, x) than (x, 00) mean big-endian, anything
// else little-endian.  Fewer than two bytes give an empty string.
DOVOVI_EXPORT char *ConvertLenStringFromUCS2ToUTF8_WithAlloc(const unsigned char *data, unsigned long len);

// Rewrite a writable NUL-terminated UTF-8 string in place into one byte per
// character of ISO-8859-1, IBM code page 437 or Windows-1252.
//
// fallback is the byte written for a character the code page cannot hold;
// 0 means none.  Results: 0 when the whole string was converted and
// terminated; -1 at the first invalid UTF-8 sequence (overlong forms
// included); -2 at the first character that cannot be represented while
// fallback is 0.  After -1 or -2 the text is partly converted and not
// terminated where the conversion stopped.  Nothing is allocated.
//
// ISO-8859-1 holds U+0000 to U+00FF.  Code page 437 holds U+0001 to U+007E
// as themselves, U+2302 at 0x7F and its upper half at 0x80 to 0xFF (U+007F
// and the symbols it shows for the control bytes are not held: control
// characters pass through as themselves).  Windows-1252 holds U+0000 to
// U+007F, U+00A0 to U+00FF and its 27 characters at 0x80 to 0x9F; it never
// produces the unassigned bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
enum {
    CHARSET_OK = 0,               // the whole string was converted and terminated
    CHARSET_INVALID_UTF8 = -1,    // an invalid UTF-8 sequence (overlong forms included)
    CHARSET_UNREPRESENTABLE = -2  // a character the code page cannot hold, and no fallback
};
// The text of a CHARSET_* result; a static string, "unknown" for any other
// value.
DOVOVI_EXPORT const char *charencoding_strerror(int code);

DOVOVI_EXPORT int ConvertStringFromUTF8ToISO8859_1_With_Fallback(char *text, unsigned char fallback);
DOVOVI_EXPORT int ConvertStringFromUTF8ToCP437_With_Fallback(char *text, unsigned char fallback);
DOVOVI_EXPORT int ConvertStringFromUTF8ToWindows1252_With_Fallback(char *text, char fallback);

// ---------------------------------------------------------------------------
// Internationalised domain names, Punycode and simple lowercase mapping

// A UTF-8 host name in its ASCII form: every label that holds a non-ASCII
// character becomes "xn--" and the Punycode of its case-folded code points.
// The separators U+002E, U+3002, U+FF0E and U+FF61 all become '.'; empty
// labels stay.  A name of pure ASCII is returned as an exact copy (neither
// folded nor checked).  Otherwise every label is folded with
// Unicode_Simple_Lowercase (no further normalisation).
//
// Returns a new string that the caller releases with slab_cbcontext_free,
// or NULL for invalid UTF-8 (overlong forms, surrogates and values above
// 0x10FFFF included), a label that begins or ends with '-', a non-ASCII
// label with '-' as its third and fourth characters, a label whose ASCII
// form would be longer than 63 characters, or lack of memory.
DOVOVI_EXPORT char *ConvertStringFromUTF8ToIDNA_WithAlloc(const char *name);

// The e-mail address with the domain after its first '@' converted as by
// ConvertStringFromUTF8ToIDNA_WithAlloc; the local part is kept as it is.
// A new string (released with slab_cbcontext_free), or NULL when there is no
// '@', the domain cannot be converted or memory is short.
DOVOVI_EXPORT char *ConvertEmailAddrFromUTF8ToIDNA_WithAlloc(const char *address);

// Status results of the Punycode functions.
enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,   // a character that is not allowed, or truncated input
    punycode_big_output = 2,  // the output does not fit
    punycode_overflow = 3     // a value beyond 32 bits
};

// The text of a Punycode status; a static string, "unknown" for any other
// value.
DOVOVI_EXPORT const char *punycode_strerror(int status);

// Punycode (RFC 3492) of input_length code points.  *output_length holds the
// room of output on entry and the number of characters written on success
// (no NUL is written).  case_flags, when not NULL, gives for each code point
// whether it is to be shown in upper case (basic letters are written in that
// case, the last digit of a delta likewise); without it basic code points
// are copied unchanged and digits are lower case.
DOVOVI_EXPORT punycode_status punycode_encode(unsigned int input_length, const unsigned int input[],
                                              const unsigned char case_flags[], unsigned int *output_length,
                                              char output[]);

// The code points of a Punycode string of input_length characters (no NUL
// needed).  *output_length holds the room of output (in code points) on entry
// and the number written on success.  case_flags, when not NULL, has room for
// as many entries as output and receives for each code point whether it was
// written in upper case.  Decoded values are not checked against the range
// of Unicode.
DOVOVI_EXPORT punycode_status punycode_decode(unsigned int input_length, const char input[],
                                              unsigned int *output_length, unsigned int output[],
                                              unsigned char case_flags[]);

// The simple lowercase mapping of Unicode 6.0.0 (A-Z below U+00C0, a table
// above it); a code point without one is returned unchanged.
DOVOVI_EXPORT unsigned long Unicode_Simple_Lowercase(unsigned long codepoint);

#endif
