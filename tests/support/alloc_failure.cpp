#include "alloc_failure.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "dovovi_misc.h"
#include "zelcsock_loop.h"
#include "zelslab_control.h"

namespace tolvnet_test {

bool AllocRun::failure_injected() const { return fail_at != 0 && slab_injected_failure_happened(); }

size_t LiveBlocks() { return slab_live_blocks(); }

std::string LiveBlockListing() {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    if (!f)
        return "";
    slab_dump_live(f);
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

void SettleTemporaryBuffers() {
    for (int i = 0; i < 8; i++)
        dovovi_tmpbuf_get(1);
}

AllocFailureOptions LoopSettledOptions() {
    AllocFailureOptions o;
    o.settle = [] {
        for (int i = 0; i < 5; i++)
            csock_loop_run_once(1);
        SettleTemporaryBuffers();
    };
    return o;
}

namespace {

void settle(const AllocFailureOptions &options) {
    if (options.settle)
        options.settle();
    else
        SettleTemporaryBuffers();
}

}  // namespace

void ForEachAllocationFailure(const std::function<bool(const AllocRun &)> &scenario,
                              const AllocFailureOptions &options) {
    settle(options);
    size_t live_before = slab_live_blocks();
    unsigned long calls_before = slab_allocation_count();
    bool ok = scenario(AllocRun{0});
    unsigned long allocations = slab_allocation_count() - calls_before;
    settle(options);
    ASSERT_TRUE(ok) << "the scenario fails without any injected failure";
    ASSERT_EQ(slab_live_blocks(), live_before) << "the clean run leaks";
    ASSERT_GT(allocations, 0u) << "the scenario allocates nothing";

    unsigned long runs = allocations < options.max_runs ? allocations : options.max_runs;
    for (unsigned long n = 1; n <= runs; n++) {
        settle(options);
        size_t live = slab_live_blocks();
        slab_fail_nth(n);
        bool result = scenario(AllocRun{n});
        bool injected = slab_injected_failure_happened();
        slab_fail_nth(0);
        settle(options);
        size_t after = slab_live_blocks();
        if (after != live) {
            ADD_FAILURE() << "failing allocation " << n << " of " << allocations << " leaks " << (long)(after - live)
                          << " block(s); live blocks:";
            slab_dump_live(stderr);
            return;
        }
        if (injected && options.expect_reported_failure && result) {
            ADD_FAILURE() << "failing allocation " << n << " of " << allocations << " was not reported";
            return;
        }
    }
}

}  // namespace tolvnet_test
