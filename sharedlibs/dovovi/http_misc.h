// URL and token utilities of the HTTP client: a tokenizer for header values,
// parsers for http, https and ftp URLs, and the percent-escaper of form data.
//
// Ownership: tokens come from the process-wide ring of temporary buffers;
// the caller never releases them, and each stays valid until eight further
// temporary buffers have been taken anywhere in the process (copy what you
// keep).  URL parts and escaped strings are new slab strings that the caller
// releases with slab_cbcontext_free.  Nothing is logged.
#ifndef DOVOVI_HTTP_MISC_H
#define DOVOVI_HTTP_MISC_H

#include "dovovi_export.h"

// Result codes of http_parse_url and ftp_parse_url (there is no -4).
enum {
    URL_OK = 0,
    URL_ERR_NULL = -1,         // no URL, or no working copy could be made
    URL_ERR_SCHEME = -2,       // not "http://" / "https://" (or "ftp://")
    URL_ERR_BRACKET = -3,      // '[' without a closing ']'
    URL_ERR_PORT_SYNTAX = -5,  // ':' after the host not followed by a number
    URL_ERR_PORT_RANGE = -6,   // port 0 or above 65535
    URL_ERR_EMPTY_HOST = -7,   // nothing between "//" and the end of the host
    URL_ERR_HOST_COPY = -8,    // the host copy could not be made
    URL_ERR_PATH_COPY = -9,    // the path copy could not be made (*host is NULL)
    URL_ERR_CHARACTER = -10    // a control character (CR, LF, tab, DEL, ...) or a space in the URL
};

// The text of a URL_* result; a static string, "unknown" for any other value.
DOVOVI_EXPORT const char *http_url_strerror(int code);

// The next token of the text at *cursor.  Tokens are separated by tab,
// space, ',' and ';' outside quotes; '"' and '\'' toggle one shared
// inside-quotes flag and stay in the token.  On success *cursor points at
// the character that ended the token.  NULL when only separators remain or
// no temporary buffer could be had; *cursor is then unchanged.
DOVOVI_EXPORT char *GetToken(char **cursor);

// Splits a token "name=value" into two temporary buffers.  A value that
// starts with '"' runs to the next '"' (or the end); the closing quote and
// what follows are dropped.  1 on success; 0 without '=', with '=' first, or
// when a temporary buffer could not be had.
DOVOVI_EXPORT int SplitToken(const char *token, char **name, char **value);

// Splits an "http://" (port 80) or "https://" (port 443) URL.  A host in
// brackets ("[fe80::1]") is returned without them.  The path begins with
// '/' ("/" when the URL has none); its dot segments ("/a/../b", "/./") are
// removed (http_remove_dot_segments).  A URL holding a control character
// (bytes 0 to 31 and 127) or a space anywhere is refused with
// URL_ERR_CHARACTER: it could not go into a request line as it stands.
// 0 on success, else a URL_ERR_* code;
// *is_https, *port and *path are written only on success, *host only once
// the host has been found (NULL again after URL_ERR_PATH_COPY).
DOVOVI_EXPORT int http_parse_url(const char *url, int *is_https, char **host, unsigned int *port, char **path);

// As http_parse_url for "ftp://" URLs (port 21), without the bracket form;
// the path is "" when nothing follows the host and port, and it is returned
// as written (dot segments kept).
DOVOVI_EXPORT int ftp_parse_url(const char *url, char **host, unsigned int *port, char **path);

// Removes the dot segments of the path of a request target in place, as
// RFC 3986 section 5.2.4 does ("/a/b/../c" is "/a/c", "/a/./b/." is "/a/b/",
// "/.." is "/"); the query and fragment (from the first '?' or '#') are kept
// as they are.  Only whole segments "." and ".." count; "%2e" is no dot.
// A NULL target is left alone.
DOVOVI_EXPORT void http_remove_dot_segments(char *target);

// true when text holds a control character (bytes 1 to 31 and 127); with
// allow_tab a tab is allowed (it may stand inside a header value).  Such a
// text must not go into a request header: a CR or LF would end the line.
DOVOVI_EXPORT bool http_has_control_character(const char *text, bool allow_tab);

// Percent-escapes the characters !#$%&'()*+,/:;=?@[] and space as "%xx"
// (lower-case hexadecimal); with plus_for_space a space becomes '+'.  Every
// other byte is copied unchanged.  A new slab string, or NULL for a NULL
// input or when memory runs out.
DOVOVI_EXPORT char *rfc3986_escape(const char *text, int plus_for_space);

#endif
