// Whole-process heap for the benchmarks: every malloc, calloc and realloc of
// the program (ours through the slab allocator, which takes its blocks from
// malloc, and the peer's alike) is counted, and so is every block the slab
// allocator hands out again from its caches of released blocks (counted as
// the malloc call it saves, with its bookkeeping); HeapMeter turns the
// counts over the timed loop into figures per iteration.  Include it in exactly one
// file of a benchmark program: it defines the allocation functions.
#ifndef TOLVNET_BENCH_HEAP_COUNTER_H
#define TOLVNET_BENCH_HEAP_COUNTER_H

#include <benchmark/benchmark.h>
#include <stddef.h>

#include <atomic>

#include "zelslab_control.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace bench_heap {
inline std::atomic<unsigned long long> g_bytes{0};
inline std::atomic<unsigned long long> g_calls{0};

// The benchmarks allocate from one thread: a plain load and store keep the
// count without a locked instruction, which would slow every allocation of
// the side that allocates more.
inline void Count(size_t n) {
    g_bytes.store(g_bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    g_calls.store(g_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace bench_heap

extern "C" void *malloc(size_t n) {
    bench_heap::Count(n);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    bench_heap::Count(a * b);
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    bench_heap::Count(n);
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

namespace bench_heap {

// Started right before the timed loop; Report after it sets
//   heap_bytes_per_op   bytes requested from malloc per iteration, blocks
//                       from the slab caches included (whole process: both
//                       sides report it)
//   heap_allocs_per_op  malloc calls per iteration, likewise
//   slab_bytes_per_op   of those, the bytes our code took through the slab
//                       allocator (our side only)
class HeapMeter {
  public:
    HeapMeter()
        : bytes_(g_bytes.load() + slab_cache_hit_bytes()), calls_(g_calls.load() + slab_cache_hits()),
          slab_(slab_allocated_bytes_total()) {}
    void Report(benchmark::State &state, bool ours) const {
        // Read before the counters are stored (which allocates).
        unsigned long long bytes = g_bytes.load() + slab_cache_hit_bytes() - bytes_,
                           calls = g_calls.load() + slab_cache_hits() - calls_;
        unsigned long long slab = slab_allocated_bytes_total() - slab_;
        double n = state.iterations() ? (double)state.iterations() : 1.0;
        state.counters["heap_bytes_per_op"] = (double)bytes / n;
        state.counters["heap_allocs_per_op"] = (double)calls / n;
        if (ours)
            state.counters["slab_bytes_per_op"] = (double)slab / n;
    }

  private:
    unsigned long long bytes_, calls_, slab_;
};

}  // namespace bench_heap

#endif
