/*
 * zelslab_control.h - controls of the slab allocator for tests and tools.
 *
 * Not part of what the library uses: these let a test count the blocks that
 * are alive, count allocations, and make a chosen allocation fail.
 */
#ifndef ZELSLAB_CONTROL_H
#define ZELSLAB_CONTROL_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks handed out and not yet released, in this process. */
size_t slab_live_blocks(void);
/* Bytes held by the live blocks (as requested, without bookkeeping). */
size_t slab_live_bytes(void);
/* Allocation calls made since the process started, failed ones included. */
unsigned long slab_allocation_count(void);
/* Bytes requested by all successful allocations since the process started. */
unsigned long long slab_allocated_bytes_total(void);
/*
 * Allocations served from the allocator's caches of released blocks (no
 * call to malloc), and the bytes they took there, bookkeeping included (what
 * malloc would have been asked for): a count of the process's heap use that
 * counts malloc calls adds these.
 */
unsigned long slab_cache_hits(void);
unsigned long long slab_cache_hit_bytes(void);

/*
 * Makes the n-th allocation call from now fail (1: the next one); 0 turns
 * the injection off.  Only one failure is injected: the calls after it
 * succeed again.
 */
void slab_fail_nth(unsigned long n);
/* Non-zero once the failure set with slab_fail_nth() has been injected. */
int slab_injected_failure_happened(void);

/*
 * Writes one line per live block ("file:line size") to out; returns the
 * number of blocks listed.  Useful when a test finds a leak.
 */
size_t slab_dump_live(FILE *out);

#ifdef __cplusplus
}
#endif

#endif /* ZELSLAB_CONTROL_H */
