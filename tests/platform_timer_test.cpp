// Timers of the socket library: one shot, in milliseconds, slot emptied
// before the callback, stopping, re-arming, bad arguments, allocation
// failure.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_failure.h"
#include "loop_wait.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::MonotonicMs;
using tolvnet_test::RunLoopFor;
using tolvnet_test::RunLoopUntil;

namespace {

struct Probe {
    ctimer *slot = nullptr;
    int fired = 0;
    bool slot_empty_in_callback = false;
    long long fired_at = 0;
    std::vector<int> *order = nullptr;
    int id = 0;
    int rearm = 0;  // times the callback arms the slot again
};

int on_timer(ctimer *, void *user) {
    Probe *p = static_cast<Probe *>(user);
    p->fired++;
    p->slot_empty_in_callback = p->slot == nullptr;
    p->fired_at = MonotonicMs();
    if (p->order)
        p->order->push_back(p->id);
    if (p->rearm > 0) {
        p->rearm--;
        ctimer_setup_internal(nullptr, &p->slot, CTIMER_KIND, 0, 1, 1, on_timer, p, nullptr, nullptr);
    }
    return 0;
}

int arm(Probe &p, unsigned long ms, int mode = 0) {
    return ctimer_setup_internal(nullptr, &p.slot, CTIMER_KIND, mode, ms, 1, on_timer, &p, nullptr, nullptr);
}

TEST(Timer, FiresOnceAfterItsIntervalInMillisecondsWithTheSlotEmptied) {
    Probe p;
    long long start = MonotonicMs();
    ASSERT_EQ(arm(p, 150), 0);
    EXPECT_NE(p.slot, nullptr);
    ASSERT_TRUE(RunLoopUntil([&] { return p.fired > 0; }));
    EXPECT_GE(p.fired_at - start, 140);  // never early (milliseconds, not seconds or ticks)
    EXPECT_TRUE(p.slot_empty_in_callback);
    EXPECT_EQ(p.slot, nullptr);
    // One shot: a later timer fires and the first has not come again.
    Probe later;
    ASSERT_EQ(arm(later, 50), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return later.fired > 0; }));
    EXPECT_EQ(p.fired, 1);
}

TEST(Timer, FireInOrderOfExpiryWhateverTheOrderOfArming) {
    std::vector<int> order;
    Probe a, b, c;
    a.order = b.order = c.order = &order;
    a.id = 1;
    b.id = 2;
    c.id = 3;
    ASSERT_EQ(arm(c, 300, 2), 0);
    ASSERT_EQ(arm(a, 0), 0);
    ASSERT_EQ(arm(b, 100), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, StoppedTimerNeverFiresAndAnEmptySlotReportsNothingStopped) {
    Probe p, witness;
    ASSERT_EQ(arm(p, 20), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&p.slot, CTIMER_KIND), 0);
    EXPECT_EQ(p.slot, nullptr);
    EXPECT_EQ(ctimer_unsetup_internal(&p.slot, CTIMER_KIND), -1);
    ASSERT_EQ(arm(witness, 200), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return witness.fired > 0; }));
    EXPECT_EQ(p.fired, 0);
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, CTIMER_KIND), -1);
}

TEST(Timer, ArmingAnArmedSlotReplacesTheTimer) {
    Probe p;
    ASSERT_EQ(arm(p, 30), 0);
    ctimer *first = p.slot;
    ASSERT_EQ(arm(p, 250), 0);
    EXPECT_NE(p.slot, nullptr);
    (void)first;
    long long start = MonotonicMs();
    ASSERT_TRUE(RunLoopUntil([&] { return p.fired > 0; }));
    EXPECT_GE(p.fired_at - start, 200);  // the 30 ms timer did not fire
    RunLoopFor(100);
    EXPECT_EQ(p.fired, 1);
}

TEST(Timer, CallbackMayArmItsSlotAgain) {
    Probe p;
    p.rearm = 3;
    ASSERT_EQ(arm(p, 1), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return p.fired == 4; }));
    EXPECT_EQ(p.slot, nullptr);
}

// A timer of interval 0 armed inside a callback of the loop comes in the
// same turn, once that callback has returned; one armed from its own
// callback waits for the next turn (the loop polls in between).
struct Chain {
    Probe outer, zero;
    int zero_fired_in_outer = -1;  // zero.fired seen inside outer's callback
};

int arm_zero_inside(ctimer *, void *user) {
    Chain *c = static_cast<Chain *>(user);
    c->outer.fired++;
    ctimer_setup_internal(nullptr, &c->zero.slot, CTIMER_KIND, 0, 0, 1, on_timer, &c->zero, nullptr, nullptr);
    c->zero_fired_in_outer = c->zero.fired;
    return 0;
}

TEST(Timer, IntervalZeroFromACallbackComesInTheSameTurnAfterIt) {
    Chain c;
    ASSERT_EQ(
        ctimer_setup_internal(nullptr, &c.outer.slot, CTIMER_KIND, 0, 1, 1, arm_zero_inside, &c, nullptr, nullptr), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return c.outer.fired > 0; }));
    EXPECT_EQ(c.zero_fired_in_outer, 0);  // not inside the arming callback
    EXPECT_EQ(c.zero.fired, 1);           // but before the turn ended
    EXPECT_EQ(c.zero.slot, nullptr);
}

TEST(Timer, IntervalZeroReArmedFromItsOwnCallbackWaitsForTheNextTurn) {
    // The timer arms a 0 ms timer again from inside its callback.
    struct Again {
        static int cb(ctimer *, void *user) {
            Probe *p = static_cast<Probe *>(user);
            p->fired++;
            if (p->fired < 3)
                ctimer_setup_internal(nullptr, &p->slot, CTIMER_KIND, 0, 0, 1, cb, p, nullptr, nullptr);
            return 0;
        }
    };
    Probe self;
    ASSERT_EQ(ctimer_setup_internal(nullptr, &self.slot, CTIMER_KIND, 0, 0, 1, Again::cb, &self, nullptr, nullptr), 0);
    EXPECT_EQ(self.fired, 0);  // never inside the arming call
    ASSERT_EQ(csock_loop_run_once(1000), 0);
    EXPECT_EQ(self.fired, 1);  // the re-armed one is left for the next turn
    EXPECT_NE(self.slot, nullptr);
    ASSERT_TRUE(RunLoopUntil([&] { return self.fired == 3; }));
    EXPECT_EQ(self.slot, nullptr);
    // Stopped before its turn, a timer of interval 0 never comes.
    Probe stopped;
    ASSERT_EQ(arm(stopped, 0), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&stopped.slot, CTIMER_KIND), 0);
    RunLoopFor(20);
    EXPECT_EQ(stopped.fired, 0);
}

// Many timers of interval 0 at once: all come, once each, whether their
// records are among the few kept ones or slab blocks, and none is left.
TEST(Timer, ManyTimersOfIntervalZeroAtOnceAllComeAndLeaveNothing) {
    size_t live = tolvnet_test::LiveBlocks();
    std::vector<Probe> probes(300);
    for (Probe &p : probes)
        ASSERT_EQ(arm(p, 0), 0);
    EXPECT_GT(tolvnet_test::LiveBlocks(), live);  // more than the kept records
    ASSERT_EQ(ctimer_unsetup_internal(&probes[7].slot, CTIMER_KIND), 0);
    ASSERT_EQ(ctimer_unsetup_internal(&probes[200].slot, CTIMER_KIND), 0);
    ASSERT_EQ(csock_loop_run_once(1000), 0);
    for (size_t i = 0; i < probes.size(); i++) {
        EXPECT_EQ(probes[i].fired, i == 7 || i == 200 ? 0 : 1) << i;
        EXPECT_EQ(probes[i].slot, nullptr) << i;
    }
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(Timer, RefusesArgumentsOutsideTheFixedOnes) {
    Probe p;
    struct Case {
        int a2, mode, repeat;
    } cases[] = {{1, 0, 1}, {2, 1, 1}, {2, 3, 1}, {2, 0, 0}, {2, 0, 2}};
    for (const Case &c : cases) {
        EXPECT_EQ(ctimer_setup_internal(nullptr, &p.slot, c.a2, c.mode, 10, c.repeat, on_timer, &p, nullptr, nullptr),
                  -1);
        EXPECT_EQ(p.slot, nullptr);
    }
    EXPECT_EQ(ctimer_setup_internal(nullptr, &p.slot, CTIMER_KIND, 0, 10, 1, nullptr, &p, nullptr, nullptr), -1);
    EXPECT_EQ(ctimer_setup_internal(nullptr, nullptr, CTIMER_KIND, 0, 10, 1, on_timer, &p, nullptr, nullptr), -1);
}

TEST(Timer, AllocationFailureLeavesTheSlotEmptyAndLeaksNothing) {
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {};
    tolvnet_test::ForEachAllocationFailure(
        [](const tolvnet_test::AllocRun &) {
            Probe p, zero;
            if (arm(p, 1) != 0)
                return p.slot == nullptr ? false : true;  // reported, with the slot empty
            if (arm(zero, 0) != 0) {
                ctimer_unsetup_internal(&p.slot, CTIMER_KIND);
                return zero.slot == nullptr ? false : true;
            }
            return RunLoopUntil([&] { return p.fired > 0 && zero.fired > 0; }) && p.slot == nullptr &&
                   zero.slot == nullptr;
        },
        options);
}

}  // namespace
