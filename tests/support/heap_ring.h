// A SharedRingBuffer over a private heap block of exactly the area's size,
// held as if the calling thread had locked it.  Tests and fuzz targets use
// it to drive the ring without shared memory: every access outside the area
// then shows under AddressSanitizer.  The object's own lock must not be
// released to depth 0 (there is no mapping behind it).
#ifndef TOLVNET_TEST_HEAP_RING_H
#define TOLVNET_TEST_HEAP_RING_H

#include <stdlib.h>
#include <unistd.h>

#include "sharedringbuffer.h"

namespace tolvnet_test {

class HeapRing {
  public:
    HeapRing(unsigned int user_header_size, unsigned int area_size)
        : ring(user_header_size, area_size), area(static_cast<char *>(calloc(area_size ? area_size : 1, 1))) {
        ring.base = area;
        // Never handed to the platform: the depth stays at 1 or above.
        ring.mapping = reinterpret_cast<cmmap *>(&fake_mapping_);
        ring.lock_owner = (int32_t)gettid();
        ring.lock_depth = 1;
    }
    ~HeapRing() {
        ring.mapping = nullptr;
        ring.base = nullptr;
        ring.lock_depth = 0;
        ring.lock_owner = -1;
        free(area);
    }
    HeapRing(const HeapRing &) = delete;
    HeapRing &operator=(const HeapRing &) = delete;

    SharedRingHeader *header() { return ring.GetHeader(); }
    SharedEntry *entry_at(unsigned int offset) { return reinterpret_cast<SharedEntry *>(area + offset); }

    SharedRingBuffer ring;
    char *area;

  private:
    int fake_mapping_ = 0;
};

}  // namespace tolvnet_test

#endif
