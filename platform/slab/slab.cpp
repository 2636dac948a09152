// The slab allocator stand-in: blocks come from malloc with a small header
// that records the size and the caller's file and line, and links the block
// into a list of live blocks so that tests can count and list them.
//
// Like a slab allocator, it keeps released small blocks in caches by size
// (16-byte steps up to 256 bytes, at most kCacheBytes, 64 KiB, in all) and hands
// them out again before asking malloc: a program that parses one document
// after another reuses the blocks of the last one.  The bookkeeping is
// guarded by one lock, which is not taken while the process has a single
// thread (nothing can run beside the caller then).
#include "zelslab.h"
#include "zelslab_control.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_ASAN 1
#endif
#endif
#ifdef SLAB_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define SLAB_KNOWS_SINGLE_THREAD 1
#endif
#endif

namespace {

constexpr unsigned kLiveMagic = 0x5A1AB10Cu;
constexpr unsigned kFreedMagic = 0xDEADB10Cu;

// The header keeps the user block 16-byte aligned on 64-bit targets.
struct alignas(16) BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;  // also the link of a cache
    const char *file;
    size_t size;
    int line;
    unsigned magic;
};

// Caches of released blocks: class k (1 to kClasses) holds blocks with room
// for k * kClassStep bytes, which serve every request of more than
// (k - 1) * kClassStep bytes up to that.  Under AddressSanitizer nothing is
// kept, so that every release reaches it and a block used after its release
// is found.
constexpr size_t kClassStep = 16;
constexpr size_t kClasses = 16;
#ifdef SLAB_ASAN
constexpr size_t kCacheBytes = 0;
#else
constexpr size_t kCacheBytes = 64 * 1024;
#endif

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
BlockHeader *g_live = nullptr;
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
unsigned long long g_total_bytes = 0;
BlockHeader *g_cache[kClasses + 1] = {};
size_t g_cached_bytes = 0;
std::atomic<unsigned long> g_cache_hits[kClasses + 1] = {};
std::atomic<unsigned long> g_alloc_calls{0};
std::atomic<unsigned long> g_fail_at{0};  // absolute call number that fails, 0: none
std::atomic<int> g_failure_happened{0};

// Holds g_lock for its scope, unless the process has one thread: then no
// other thread exists that could take it, and none can start before this
// scope ends (only this thread could start one).
class BookkeepingLock {
  public:
    BookkeepingLock() : locked_(!single_threaded()) {
        if (locked_)
            pthread_mutex_lock(&g_lock);
    }
    ~BookkeepingLock() {
        if (locked_)
            pthread_mutex_unlock(&g_lock);
    }
    BookkeepingLock(const BookkeepingLock &) = delete;
    BookkeepingLock &operator=(const BookkeepingLock &) = delete;

  private:
    static bool single_threaded() {
#ifdef SLAB_KNOWS_SINGLE_THREAD
        return __libc_single_threaded != 0;
#else
        return false;
#endif
    }
    bool locked_;
};

// Counts the call and tells whether this one is the injected failure; the
// caller holds the bookkeeping lock, so the count needs no locked
// instruction of its own.
bool next_call_fails_locked() {
    unsigned long call = g_alloc_calls.load(std::memory_order_relaxed) + 1;
    g_alloc_calls.store(call, std::memory_order_relaxed);
    unsigned long fail_at = g_fail_at.load(std::memory_order_relaxed);
    if (fail_at != 0 && call == fail_at) {
        g_fail_at.store(0);
        g_failure_happened.store(1);
        return true;
    }
    return false;
}

bool next_call_fails() {
    BookkeepingLock lock;
    return next_call_fails_locked();
}

// The cache class of a request (0: too large for the caches) and the room
// of its blocks.
inline size_t class_of(size_t size) {
    return size <= kClasses * kClassStep ? ((size + kClassStep - 1) / kClassStep) | (size == 0) : 0;
}
inline size_t room_of(size_t size) {
    size_t k = class_of(size);
    return k ? k * kClassStep : size;
}
// What a block of class k takes: its room and its header.
inline size_t cost_of(size_t k) { return sizeof(BlockHeader) + k * kClassStep; }

// A cached block for a request of size bytes, or NULL; the lock is held.
BlockHeader *take_cached_locked(size_t size) {
    size_t k = class_of(size);
    BlockHeader *h = g_cache[k];  // class 0 never holds a block
    if (!h)
        return nullptr;
    g_cache[k] = h->next;
    g_cached_bytes -= cost_of(k);
    g_cache_hits[k].store(g_cache_hits[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return h;
}

// Keeps a released block for a later request of its class; false when its
// class has no cache or the caches are full (the block goes back to malloc).
// The lock is held.
bool keep_cached_locked(BlockHeader *h) {
    size_t k = class_of(h->size);
    if (k == 0 || g_cached_bytes + cost_of(k) > kCacheBytes)
        return false;
    h->next = g_cache[k];
    g_cache[k] = h;
    g_cached_bytes += cost_of(k);
    return true;
}

// A block from malloc with room for a request of size bytes (its class's
// room, so that it can serve the class again), or NULL.
__attribute__((noinline)) BlockHeader *fresh_block(size_t size, bool zero) {
    size_t room = room_of(size);
    return static_cast<BlockHeader *>(zero ? calloc(1, sizeof(BlockHeader) + room)
                                           : malloc(sizeof(BlockHeader) + room));
}

void link_live_locked(BlockHeader *h, size_t size, const char *file, int line) {
    h->file = file;
    h->line = line;
    h->size = size;
    h->magic = kLiveMagic;
    h->prev = nullptr;
    h->next = g_live;
    if (g_live)
        g_live->prev = h;
    g_live = h;
    g_live_blocks++;
    g_live_bytes += size;
    g_total_bytes += size;
}

void unlink_live_locked(BlockHeader *h) {
    if (h->prev)
        h->prev->next = h->next;
    else
        g_live = h->next;
    if (h->next)
        h->next->prev = h->prev;
    g_live_blocks--;
    g_live_bytes -= h->size;
    h->magic = kFreedMagic;
}

inline void *allocate(size_t size, bool zero, const char *file, int line) {
    BookkeepingLock lock;
    if (next_call_fails_locked() || size > (size_t)-1 - sizeof(BlockHeader) - kClassStep)
        return nullptr;
    BlockHeader *h = take_cached_locked(size);
    if (h) {
        if (zero)
            memset(h + 1, 0, size);
    } else if (!(h = fresh_block(size, zero))) {
        return nullptr;
    }
    link_live_locked(h, size, file, line);
    return h + 1;
}

// Whether the header in front of block may be read at all: under
// AddressSanitizer the bytes in front of a block from malloc (or of a
// released block) are poisoned, and reading them would end the process
// before the refusal below could say why.
bool header_readable(const BlockHeader *h) {
#ifdef SLAB_ASAN
    return __asan_region_is_poisoned(const_cast<BlockHeader *>(h), sizeof *h) == nullptr;
#else
    (void)h;
    return true;
#endif
}

// A release of something that is not a live slab block: says which block,
// where it was released and why it is refused, then ends the process.
[[noreturn]] void refuse_release(const void *block, const BlockHeader *h, bool readable, const char *file, int line) {
    const char *why = readable && h->magic == kFreedMagic
                          ? "was released before (a second release)"
                          : "was not allocated by the slab allocator (a block from malloc or strdup "
                            "where a slab block belongs: use slab_dstrdup or DOVOVI_SLAB_STRDUP)";
    fprintf(stderr, "slab_cbcontext_free: block %p released at %s:%d %s\n", block, file ? file : "?", line, why);
    fflush(stderr);
    abort();
}

}  // namespace

extern "C" {

void *slab_dmalloc(size_t size, const char *file, int line) { return allocate(size, false, file, line); }

void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
    if (size != 0 && count > (size_t)-1 / size) {
        next_call_fails();  // still one allocation call
        return nullptr;
    }
    return allocate(count * size, true, file, line);
}

char *slab_dstrdup(const char *s, const char *file, int line) {
    if (!s) {
        next_call_fails();
        return nullptr;
    }
    size_t n = strlen(s);
    char *p = static_cast<char *>(allocate(n + 1, false, file, line));
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

char *slab_dstrndup(const char *s, size_t n, const char *file, int line) {
    if (!s) {
        next_call_fails();
        return nullptr;
    }
    size_t len = strnlen(s, n);
    char *p = static_cast<char *>(allocate(len + 1, false, file, line));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

void slab_cbcontext_free(void *block, const char *file, int line) {
    if (!block)
        return;
    BlockHeader *h = static_cast<BlockHeader *>(block) - 1;
    bool readable = header_readable(h);
    if (!readable || h->magic != kLiveMagic)
        refuse_release(block, h, readable, file, line);
    {
        BookkeepingLock lock;
        unlink_live_locked(h);
        if (keep_cached_locked(h))
            return;
    }
    free(h);
}

size_t slab_live_blocks(void) {
    BookkeepingLock lock;
    return g_live_blocks;
}

size_t slab_live_bytes(void) {
    BookkeepingLock lock;
    return g_live_bytes;
}

unsigned long slab_allocation_count(void) { return g_alloc_calls.load(); }

unsigned long long slab_allocated_bytes_total(void) {
    BookkeepingLock lock;
    return g_total_bytes;
}

unsigned long slab_cache_hits(void) {
    unsigned long n = 0;
    for (size_t k = 1; k <= kClasses; k++)
        n += g_cache_hits[k].load();
    return n;
}

unsigned long long slab_cache_hit_bytes(void) {
    unsigned long long n = 0;
    for (size_t k = 1; k <= kClasses; k++)
        n += (unsigned long long)g_cache_hits[k].load() * cost_of(k);
    return n;
}

void slab_fail_nth(unsigned long n) {
    g_failure_happened.store(0);
    g_fail_at.store(n == 0 ? 0 : g_alloc_calls.load() + n);
}

int slab_injected_failure_happened(void) { return g_failure_happened.load(); }

size_t slab_dump_live(FILE *out) {
    size_t n = 0;
    BookkeepingLock lock;
    for (BlockHeader *h = g_live; h; h = h->next, n++)
        fprintf(out, "%s:%d %zu\n", h->file ? h->file : "?", h->line, h->size);
    return n;
}

}  // extern "C"
