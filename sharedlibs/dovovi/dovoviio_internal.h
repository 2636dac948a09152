// Helpers of the byte string builder for the library's own modules.
// Internal to the library.
#ifndef DOVOVI_DOVOVIIO_INTERNAL_H
#define DOVOVI_DOVOVIIO_INTERNAL_H

#include <stddef.h>

#include "dovoviio_base.h"

namespace dovovi {

// Appends n bytes (zero bytes included) to a StringBuffer without its
// byte-wise limit, for texts whose length the input sets.  When they do not
// fit, the block grows by a quarter of its length (at least 80 bytes), so
// that a long text is not copied over and over.  0, or -1 without memory or
// beyond the 32-bit sizes (nothing appended then).
__attribute__((visibility("hidden"))) int AppendGrowing(StringBuffer &b, const char *s, size_t n);

// Empties a StringBuffer but keeps its block for the next text (the bytes
// are not cleared: the next append writes over them and ends them).
__attribute__((visibility("hidden"))) void EmptyKeepingBlock(StringBuffer &b);

}  // namespace dovovi

#endif
