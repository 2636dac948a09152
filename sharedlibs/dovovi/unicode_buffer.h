// One label of a host name being collected for its IDNA form.
#ifndef DOVOVI_UNICODE_BUFFER_H
#define DOVOVI_UNICODE_BUFFER_H

#include <stdint.h>

#include "dovovi_export.h"

namespace dovovi {
class StringBuffer;
}

// A label's code points, already case-folded.  A plain record: zero all
// fields to start (no constructor, no destructor); the block belongs to the
// record and is released with idn_label_reset.
struct DOVOVI_EXPORT idn_label {
    uint32_t *codepoints;  // slab block of count + room slots, or NULL
    uint32_t count;        // code points stored
    uint32_t room;         // free slots left in the block
    bool non_ascii;        // some stored code point is 0x80 or above

    // Appends the label's ASCII form to out: nothing for an empty label, the
    // code points as bytes for an ASCII label, else "xn--" and the Punycode
    // of the code points.  Returns false, with out unchanged, for a label
    // that begins or ends with '-', a non-ASCII label with '-' as its third
    // and fourth characters, one whose Punycode is longer than 59 characters
    // (with "xn--" a label may not exceed 63), or when out cannot grow.
    bool add_to_idn_string(dovovi::StringBuffer &out);
};

// Appends one code point, growing the block by 8 slots when it is full, and
// sets non_ascii for values of 0x80 and above.  Returns false (the label
// unchanged) when the block cannot grow.
DOVOVI_EXPORT bool idn_label_append(idn_label *label, uint32_t codepoint);

// Releases the block and zeroes every field.
DOVOVI_EXPORT void idn_label_reset(idn_label *label);

#endif
