// Byte order helpers shared by the library's sources.
#ifndef DOVOVI_BYTES_INTERNAL_H
#define DOVOVI_BYTES_INTERNAL_H

#include <stdint.h>

namespace dovovi {

// The 32-bit value stored little-endian at p (four bytes), on any host.
inline uint32_t load_le32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace dovovi

#endif
