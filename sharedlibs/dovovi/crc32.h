// CRC-32 as used by IEEE 802.3, zlib and gzip (polynomial 0x04C11DB7
// processed bit-reversed, initial value 0xFFFFFFFF, final complement),
// computed incrementally over data given in pieces.
//
// The caller keeps the running value in a variable of its own (compiled in
// header_examples.cpp):
//
//     uint32_t crc;
//     if (!CRC32_Init(&crc))
//         return -1;                     // no table: the result would be 0
//     CRC32_UpdateBytes(&crc, data, n);  // any number of updates
//     CRC32_Final(&crc);                 // crc is now the checksum
//
// Every running value uses one lookup table shared by the whole process: a
// 1024-byte slab block built by the first CRC32_Init and kept until the
// process ends.  While it does not exist the updates leave the running value
// as it is, so that CRC32_Final gives 0; each CRC32_Init tries to build it
// again.
//
// Threads: once one CRC32_Init has returned non-zero, any number of threads
// may run updates on running values of their own at the same time.
#ifndef DOVOVI_CRC32_H
#define DOVOVI_CRC32_H

#include <stdint.h>

#include "dovovi_export.h"

// Sets *crc to 0xFFFFFFFF and builds the shared table if it does not exist
// yet.  Non-zero when the table exists, 0 when it could not be allocated.
DOVOVI_EXPORT int CRC32_Init(uint32_t *crc);

// Folds one byte into the running value.
DOVOVI_EXPORT void CRC32_UpdateByte(uint32_t *crc, unsigned char byte);

// Folds n bytes, in order, into the running value (n = 0 does nothing).
DOVOVI_EXPORT void CRC32_UpdateBytes(uint32_t *crc, const void *data, unsigned long n);

// Complements the running value, which is then the checksum.
DOVOVI_EXPORT void CRC32_Final(uint32_t *crc);

#endif
