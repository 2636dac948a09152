// Internal to the library and its tests: a look at the shared CRC-32 table.
#ifndef DOVOVI_CRC32_INTERNAL_H
#define DOVOVI_CRC32_INTERNAL_H

#include <stdint.h>

// The shared table (256 entries), or NULL while it does not exist.
const uint32_t *crc32_shared_table();

// Releases the shared table so that the next CRC32_Init builds it again.
// For tests only: no update may be running.
void crc32_discard_shared_table();

// Lets the bulk update use carry-less multiplication where the processor
// has it (the default) or keeps it to the portable lanes, so that tests can
// check both.  Returns whether carry-less multiplication is now in use.
bool crc32_use_carryless_multiplication(bool allowed);

// Lets carry-less multiplication use its 512-bit form where the processor
// has it (the default) or keeps it to 128-bit blocks.  Returns whether the
// 512-bit form is now in use (never while carry-less multiplication is off).
bool crc32_use_wide_carryless_multiplication(bool allowed);

#endif
