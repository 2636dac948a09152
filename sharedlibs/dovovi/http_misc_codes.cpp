// Texts of the URL parsers' result codes.
#include "dovovi_codes_internal.h"
#include "http_misc.h"

namespace {

const dovovi::CodeText kUrlTexts[] = {
    {URL_OK, "parsed"},
    {URL_ERR_NULL, "no URL, or no working copy could be made"},
    {URL_ERR_SCHEME, "not an http://, https:// or ftp:// URL"},
    {URL_ERR_BRACKET, "'[' without a closing ']'"},
    {URL_ERR_PORT_SYNTAX, "':' after the host not followed by a number"},
    {URL_ERR_PORT_RANGE, "port 0 or above 65535"},
    {URL_ERR_EMPTY_HOST, "no host"},
    {URL_ERR_HOST_COPY, "no memory for the host"},
    {URL_ERR_PATH_COPY, "no memory for the path"},
    {URL_ERR_CHARACTER, "a control character or a space in the URL"},
};

}  // namespace

const char *http_url_strerror(int code) { return dovovi::code_text(kUrlTexts, code); }
