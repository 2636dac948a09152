// Allocation inside the library.  Every block comes from the platform slab
// allocator and is tagged with the calling source file and line; the build
// maps __FILE__ to the path below the top of the tree
// ("sharedlibs/dovovi/<module>.cpp").  Internal to the library and its
// tests: not installed (callers use dovovi_slab.h).
#ifndef DOVOVI_ALLOC_H
#define DOVOVI_ALLOC_H

#include <stddef.h>

#include "dovovi_slab.h"
#include "zelslab.h"

#define DV_MALLOC(size) slab_dmalloc((size), __FILE__, __LINE__)
#define DV_CALLOC(count, size) slab_dcalloc((count), (size), __FILE__, __LINE__)
#define DV_STRDUP(s) slab_dstrdup((s), __FILE__, __LINE__)
#define DV_STRNDUP(s, n) slab_dstrndup((s), (n), __FILE__, __LINE__)
#define DV_FREE(p) slab_cbcontext_free((p), __FILE__, __LINE__)
// Releases a field the caller filled: the release is tagged with the field's
// name beside the file, so that the allocator's refusal of a block it did
// not make (a caller's strdup) names the field.
#define DV_FREE_FIELD(field) slab_cbcontext_free((field), __FILE__ " (field " #field ")", __LINE__)

namespace dovovi {

// Releases a slab block when it goes out of scope, unless release() handed
// it on.  The release is tagged with the file and line where the guard was
// made (or last reset), not with this header's.
template <typename T>
class SlabGuard {
  public:
    explicit SlabGuard(T *p = nullptr, const char *file = __builtin_FILE(), int line = __builtin_LINE())
        : p_(p), file_(file), line_(line) {}
    ~SlabGuard() { slab_cbcontext_free(p_, file_, line_); }
    SlabGuard(const SlabGuard &) = delete;
    SlabGuard &operator=(const SlabGuard &) = delete;
    T *get() const { return p_; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        slab_cbcontext_free(p_, file, line);
        p_ = p;
        file_ = file;
        line_ = line;
    }

  private:
    T *p_;
    const char *file_;
    int line_;
};

}  // namespace dovovi

#endif
