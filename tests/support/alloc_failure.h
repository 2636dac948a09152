// Allocation-failure runs: a scenario is run once to count its allocations,
// then once more for each of them with exactly that allocation failing.
// Every run must leave the number of live slab blocks where it found it.
#ifndef TOLVNET_TEST_ALLOC_FAILURE_H
#define TOLVNET_TEST_ALLOC_FAILURE_H

#include <functional>
#include <string>

namespace tolvnet_test {

struct AllocRun {
    // 0 for the clean run, else the allocation (counted from the start of
    // the scenario, 1 = first) that is made to fail.
    unsigned long fail_at;
    // Whether the allocator has refused the allocation so far in this run.
    bool failure_injected() const;
};

struct AllocFailureOptions {
    // On failing runs the scenario must report failure (return false) once
    // the injected failure has happened.  Set false for scenarios that
    // absorb some failures by design and check the outcome themselves.
    bool expect_reported_failure = true;
    // Called before each run and after it, outside the measured window,
    // to bring process-wide caches to a steady state.  The default fills the
    // ring of temporary buffers.
    std::function<void()> settle;
    // Upper bound of failing runs (allocations past it are not failed).
    unsigned long max_runs = 100000;
};

// The scenario returns true when it completed successfully and false when it
// reported a failure.  The clean run must succeed and allocate at least once.
// Fails the current test (gtest) on a leak, a crash-free but wrong result, or
// a clean run that fails.
void ForEachAllocationFailure(const std::function<bool(const AllocRun &)> &scenario,
                              const AllocFailureOptions &options = AllocFailureOptions());

// Options for runs of whole connections: before and after each run the
// event loop delivers what is due (closed callbacks of sockets let go
// release their cells and the platform's records), then the ring of
// temporary buffers is filled.
AllocFailureOptions LoopSettledOptions();

// Live slab blocks now (a shortcut for leak checks in ordinary tests).
size_t LiveBlocks();

// The allocator's listing of the live slab blocks ("file:line size" a
// line, slab_dump_live) as text.
std::string LiveBlockListing();

// Fills the ring of temporary buffers so that the live-block count no longer
// moves when temporary strings are taken.
void SettleTemporaryBuffers();

}  // namespace tolvnet_test

#endif
