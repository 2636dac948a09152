// The slab allocator stand-in: blocks come from malloc with a small header
// that records the size and the caller's file and line, and links the block
// into a list of live blocks so that tests can count and list them.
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

namespace {

constexpr unsigned kLiveMagic = 0x5A1AB10Cu;
constexpr unsigned kFreedMagic = 0xDEADB10Cu;

// The header keeps the user block 16-byte aligned on 64-bit targets.
struct alignas(16) BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;
    const char *file;
    size_t size;
    int line;
    unsigned magic;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
BlockHeader *g_live = nullptr;
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
unsigned long long g_total_bytes = 0;
std::atomic<unsigned long> g_alloc_calls{0};
std::atomic<unsigned long> g_fail_at{0};  // absolute call number that fails, 0: none
std::atomic<int> g_failure_happened{0};

// Counts the call and tells whether this one is the injected failure; the
// caller holds g_lock, so the count needs no locked instruction of its own
// (an allocation takes the lock once).
bool next_call_fails_locked() {
    unsigned long call = g_alloc_calls.load(std::memory_order_relaxed) + 1;
    g_alloc_calls.store(call, std::memory_order_relaxed);
    unsigned long fail_at = g_fail_at.load();
    if (fail_at != 0 && call == fail_at) {
        g_fail_at.store(0);
        g_failure_happened.store(1);
        return true;
    }
    return false;
}

bool next_call_fails() {
    pthread_mutex_lock(&g_lock);
    bool fails = next_call_fails_locked();
    pthread_mutex_unlock(&g_lock);
    return fails;
}

void *allocate(size_t size, bool zero, const char *file, int line) {
    pthread_mutex_lock(&g_lock);
    if (next_call_fails_locked() || size > (size_t)-1 - sizeof(BlockHeader)) {
        pthread_mutex_unlock(&g_lock);
        return nullptr;
    }
    BlockHeader *h =
        static_cast<BlockHeader *>(zero ? calloc(1, sizeof(BlockHeader) + size) : malloc(sizeof(BlockHeader) + size));
    if (!h) {
        pthread_mutex_unlock(&g_lock);
        return nullptr;
    }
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
    pthread_mutex_unlock(&g_lock);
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
    pthread_mutex_lock(&g_lock);
    if (h->prev)
        h->prev->next = h->next;
    else
        g_live = h->next;
    if (h->next)
        h->next->prev = h->prev;
    g_live_blocks--;
    g_live_bytes -= h->size;
    pthread_mutex_unlock(&g_lock);
    h->magic = kFreedMagic;
    free(h);
}

size_t slab_live_blocks(void) {
    pthread_mutex_lock(&g_lock);
    size_t n = g_live_blocks;
    pthread_mutex_unlock(&g_lock);
    return n;
}

size_t slab_live_bytes(void) {
    pthread_mutex_lock(&g_lock);
    size_t n = g_live_bytes;
    pthread_mutex_unlock(&g_lock);
    return n;
}

unsigned long slab_allocation_count(void) { return g_alloc_calls.load(); }

unsigned long long slab_allocated_bytes_total(void) {
    pthread_mutex_lock(&g_lock);
    unsigned long long n = g_total_bytes;
    pthread_mutex_unlock(&g_lock);
    return n;
}

void slab_fail_nth(unsigned long n) {
    g_failure_happened.store(0);
    g_fail_at.store(n == 0 ? 0 : g_alloc_calls.load() + n);
}

int slab_injected_failure_happened(void) { return g_failure_happened.load(); }

size_t slab_dump_live(FILE *out) {
    size_t n = 0;
    pthread_mutex_lock(&g_lock);
    for (BlockHeader *h = g_live; h; h = h->next, n++)
        fprintf(out, "%s:%d %zu\n", h->file ? h->file : "?", h->line, h->size);
    pthread_mutex_unlock(&g_lock);
    return n;
}

}  // extern "C"
