// Texts of the code page converters' results and of the Punycode statuses.
#include "charencoding.h"
#include "dovovi_codes_internal.h"

namespace {

const dovovi::CodeText kCharsetTexts[] = {
    {CHARSET_OK, "converted"},
    {CHARSET_INVALID_UTF8, "invalid UTF-8"},
    {CHARSET_UNREPRESENTABLE, "a character the code page cannot hold"},
};

const dovovi::CodeText kPunycodeTexts[] = {
    {punycode_success, "success"},
    {punycode_bad_input, "a character that is not allowed, or truncated input"},
    {punycode_big_output, "the output does not fit"},
    {punycode_overflow, "a value beyond 32 bits"},
};

}  // namespace

const char *charencoding_strerror(int code) { return dovovi::code_text(kCharsetTexts, code); }

const char *punycode_strerror(int status) { return dovovi::code_text(kPunycodeTexts, status); }
