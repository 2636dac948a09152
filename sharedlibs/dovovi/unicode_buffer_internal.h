// What the IDNA converter needs of a label beyond its public functions.
// Internal to the library.
#ifndef DOVOVI_UNICODE_BUFFER_INTERNAL_H
#define DOVOVI_UNICODE_BUFFER_INTERNAL_H

#include <stdint.h>

#include "unicode_buffer.h"

// Makes room for at least slots further code points in one step (the block
// then has exactly that many free slots, unless it had them already); false,
// the label unchanged, without memory.  For collectors that grow the block
// geometrically: idn_label_append alone grows it by 8 slots at a time.
bool idn_label_reserve(idn_label *label, uint32_t slots);

#endif
