// The node writer's escaping functions, for the library's own modules and
// its tests.  Internal to the library.
#ifndef DOVOVI_SOAP_GEN_INTERNAL_H
#define DOVOVI_SOAP_GEN_INTERNAL_H

namespace dovovi {

// The escaped text (text content) in the writer's ISO-8859-1 or UTF-8 mode,
// in a temporary buffer (dovovi_tmpbuf_get, valid until eight further
// temporary buffers are requested; never released by the caller), or NULL
// when none could be had or the text holds a character XML 1.0 does not
// allow.
char *xml_escape_iso8859_1(const char *text);
char *xml_escape_utf8(const char *text);

}  // namespace dovovi

#endif
