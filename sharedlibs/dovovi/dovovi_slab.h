// Slab memory for callers: the strings and blocks that the library releases
// itself must come from the platform's slab allocator (zelslab.h).
//
// The fields of http_client that the caller fills and the client releases
// (user_agent, username, password, and the strings of extra_headers) hold
// slab strings; so does every string the library hands over for the caller
// to release.  A string from strdup() or malloc() in such a field ends the
// process when the library releases it: the slab allocator refuses it and
// says on standard error which block, released where (for the client's
// fields, which field), and why.  (Compiled in header_examples.cpp:)
//
//   x.client.user_agent = DOVOVI_SLAB_STRDUP("agent/1.0");
//
//   DOVOVI_SLAB_FREE(text);  // a string the library handed over
//
// Every macro tags the block with the caller's source file and line, which
// the allocator's leak listings show.  The results are NULL when memory
// runs out; DOVOVI_SLAB_FREE(NULL) does nothing.
#ifndef DOVOVI_SLAB_H
#define DOVOVI_SLAB_H

#include <stddef.h>
#include <new>

#include "zelslab.h"

// A slab copy of the NUL-terminated string s, or NULL.
#define DOVOVI_SLAB_STRDUP(s) slab_dstrdup((s), __FILE__, __LINE__)
// A slab copy of at most n bytes of s and a NUL, or NULL.
#define DOVOVI_SLAB_STRNDUP(s, n) slab_dstrndup((s), (n), __FILE__, __LINE__)
// A slab block of size bytes (zero-filled for DOVOVI_SLAB_CALLOC), or NULL.
#define DOVOVI_SLAB_MALLOC(size) slab_dmalloc((size), __FILE__, __LINE__)
#define DOVOVI_SLAB_CALLOC(count, size) slab_dcalloc((count), (size), __FILE__, __LINE__)
// Releases a slab block (any of the above, or a string the library handed
// over); NULL does nothing.
#define DOVOVI_SLAB_FREE(p) slab_cbcontext_free((p), __FILE__, __LINE__)

// Class-specific allocation of the library's classes made with new: the
// non-throwing form of new takes its memory from the slab allocator, and the
// (sized) delete gives it back.  Write `new (std::nothrow) T(...)` and test
// for NULL.
#define DOVOVI_SLAB_OPERATORS                                                                                          \
    static void *operator new(std::size_t size, const std::nothrow_t &) noexcept {                                     \
        return slab_dmalloc(size, __FILE__, __LINE__);                                                                 \
    }                                                                                                                  \
    static void operator delete(void *p, std::size_t) noexcept { slab_cbcontext_free(p, __FILE__, __LINE__); }         \
    static void operator delete(void *p, const std::nothrow_t &) noexcept {                                            \
        slab_cbcontext_free(p, __FILE__, __LINE__);                                                                    \
    }

#endif
