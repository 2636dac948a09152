// The rate limiter driven step by step: this program puts its own timer
// service in place of the platform's (the two timer functions below), so
// that the tests decide when each timer fires and no test depends on time.
// ratelimiter_loop_test runs the limiter on the real event loop.
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "ratelimiter.h"
#include "zelcsock.h"

using dovovi::CRateLimiter;

namespace {

struct Armed {
    ctimer_cb cb;
    void *user;
    int mode;
    unsigned long interval;
};

// The timers armed now, by slot, and every arming made.
std::map<ctimer **, Armed> g_armed;
std::vector<Armed> g_armings;
uintptr_t g_next_handle = 0x1000;
bool g_refuse_arming = false;
int g_bad_arguments = 0;

// Fires the timer of a slot as the platform does: the slot is empty before
// the callback runs.
void fire(ctimer **slot) {
    auto it = g_armed.find(slot);
    ASSERT_NE(it, g_armed.end()) << "no timer armed in that slot";
    Armed a = it->second;
    ctimer *handle = *slot;
    g_armed.erase(it);
    *slot = nullptr;
    a.cb(handle, a.user);
}

}  // namespace

extern "C" int ctimer_setup_internal(void *owner, ctimer **slot, int a2, int mode, unsigned long interval, int repeat,
                                     ctimer_cb cb, void *user, void *r1, void *r2) {
    if (owner || !slot || a2 != 2 || repeat != 1 || !cb || r1 || r2 || (mode != 0 && mode != 2))
        g_bad_arguments++;
    ctimer_unsetup_internal(slot, a2);
    if (g_refuse_arming)
        return -1;
    *slot = reinterpret_cast<ctimer *>(g_next_handle += 16);
    g_armed[slot] = Armed{cb, user, mode, interval};
    g_armings.push_back(g_armed[slot]);
    return 0;
}

extern "C" int ctimer_unsetup_internal(ctimer **slot, int) {
    if (!slot || !*slot)
        return -1;
    g_armed.erase(slot);
    *slot = nullptr;
    return 0;
}

namespace {

// Counts its Delayed() calls; can take an event or delete itself from there.
class Limiter : public CRateLimiter {
  public:
    void Delayed() override {
        delayed++;
        if (event_in_delayed)
            accepted_in_delayed = !TooManyEvents();
        if (delete_in_delayed)
            delete this;
    }
    int delayed = 0;
    bool event_in_delayed = false;
    bool accepted_in_delayed = false;
    bool delete_in_delayed = false;
};

class RateLimiter : public ::testing::Test {
  protected:
    void SetUp() override {
        g_armed.clear();
        g_armings.clear();
        g_refuse_arming = false;
        g_bad_arguments = 0;
    }
    void TearDown() override {
        EXPECT_EQ(g_bad_arguments, 0) << "a timer was armed with arguments the platform refuses";
    }
    // Counts how many of n events are accepted.
    static int accepted(CRateLimiter &l, int n) {
        int ok = 0;
        for (int i = 0; i < n; i++)
            ok += !l.TooManyEvents();
        return ok;
    }
};

}  // namespace

TEST_F(RateLimiter, StartsSwitchedOffAndNeverRefuses) {
    Limiter l;
    EXPECT_EQ(l.max_events, 0u);
    EXPECT_EQ(l.period, 0u);
    EXPECT_EQ(l.delay, 0u);
    EXPECT_EQ(l.events_left, 0u);
    EXPECT_EQ(l.window_timer, nullptr);
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_EQ(accepted(l, 1000), 1000);
    l.ConfigDelayed(10);
    EXPECT_EQ(accepted(l, 10), 10);
    EXPECT_TRUE(g_armings.empty());
}

TEST_F(RateLimiter, AllowanceWindowAndRefill) {
    Limiter l;
    l.Config(3, 500);
    EXPECT_EQ(l.events_left, 3u);
    EXPECT_FALSE(l.TooManyEvents());
    // The first event of a window arms the window timer, exactly.
    ASSERT_NE(l.window_timer, nullptr);
    ASSERT_EQ(g_armings.size(), 1u);
    EXPECT_EQ(g_armings[0].interval, 500u);
    EXPECT_EQ(g_armings[0].mode, 0);
    EXPECT_FALSE(l.TooManyEvents());
    EXPECT_FALSE(l.TooManyEvents());
    EXPECT_TRUE(l.TooManyEvents());
    EXPECT_TRUE(l.TooManyEvents());
    EXPECT_EQ(g_armings.size(), 1u);  // no delay configured: nothing more armed
    EXPECT_EQ(l.delay_timer, nullptr);

    fire(&l.window_timer);
    EXPECT_EQ(l.events_left, 3u);
    // The next window starts with the next event, not at once.
    EXPECT_EQ(l.window_timer, nullptr);
    EXPECT_EQ(accepted(l, 5), 3);
    EXPECT_NE(l.window_timer, nullptr);
    EXPECT_EQ(g_armings.size(), 2u);
    EXPECT_EQ(l.delayed, 0);
}

TEST_F(RateLimiter, DelayPollsUntilTheWindowHasEndedThenCallsDelayedOnce) {
    Limiter l;
    l.Config(2, 1000);
    l.ConfigDelayed(50);
    EXPECT_EQ(accepted(l, 2), 2);
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_TRUE(l.TooManyEvents());
    // A refused event arms the delay timer, allowed to run a little late.
    ASSERT_NE(l.delay_timer, nullptr);
    EXPECT_EQ(g_armed[&l.delay_timer].interval, 50u);
    EXPECT_EQ(g_armed[&l.delay_timer].mode, 2);

    // The window is still running: the poll comes again, exactly.
    fire(&l.delay_timer);
    EXPECT_EQ(l.delayed, 0);
    ASSERT_NE(l.delay_timer, nullptr);
    EXPECT_EQ(g_armed[&l.delay_timer].interval, 50u);
    EXPECT_EQ(g_armed[&l.delay_timer].mode, 0);
    fire(&l.delay_timer);
    EXPECT_EQ(l.delayed, 0);

    fire(&l.window_timer);
    EXPECT_EQ(l.delayed, 0);  // Delayed follows at the next poll
    fire(&l.delay_timer);
    EXPECT_EQ(l.delayed, 1);
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_EQ(l.window_timer, nullptr);
    EXPECT_TRUE(g_armed.empty());
    EXPECT_EQ(accepted(l, 2), 2);
}

TEST_F(RateLimiter, RefusedEventsKeepOnePollAndAnAcceptedEventStopsIt) {
    Limiter l;
    l.Config(1, 100);
    l.ConfigDelayed(10);
    EXPECT_FALSE(l.TooManyEvents());
    EXPECT_TRUE(l.TooManyEvents());
    EXPECT_TRUE(l.TooManyEvents());
    EXPECT_EQ(g_armed.size(), 2u);  // the window and one poll
    fire(&l.window_timer);
    EXPECT_FALSE(l.TooManyEvents());
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_EQ(g_armed.count(&l.delay_timer), 0u);
    EXPECT_EQ(l.delayed, 0);
}

TEST_F(RateLimiter, ConfigDelayedZeroStopsThePollAndRefusedEventsArmNothing) {
    Limiter l;
    l.Config(1, 100);
    l.ConfigDelayed(10);
    accepted(l, 2);
    ASSERT_NE(l.delay_timer, nullptr);
    l.ConfigDelayed(0);
    EXPECT_EQ(l.delay_timer, nullptr);
    size_t armings = g_armings.size();
    EXPECT_EQ(accepted(l, 3), 0);
    EXPECT_EQ(g_armings.size(), armings);
    EXPECT_EQ(l.delay_timer, nullptr);
}

TEST_F(RateLimiter, ResetPendingReportsWhetherAPollWasStopped) {
    Limiter l;
    l.Config(1, 100);
    l.ConfigDelayed(10);
    EXPECT_FALSE(l.ResetPending());
    accepted(l, 2);
    EXPECT_TRUE(l.ResetPending());
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_FALSE(l.ResetPending());
    EXPECT_NE(l.window_timer, nullptr);  // the window goes on
}

TEST_F(RateLimiter, ConfigRestartsWithTheNewValues) {
    Limiter l;
    l.Config(2, 100);
    EXPECT_EQ(accepted(l, 3), 2);
    ASSERT_NE(l.window_timer, nullptr);
    l.Config(4, 300);
    EXPECT_EQ(l.window_timer, nullptr);
    EXPECT_EQ(l.events_left, 4u);
    EXPECT_EQ(accepted(l, 5), 4);
    ASSERT_NE(l.window_timer, nullptr);
    EXPECT_EQ(g_armed[&l.window_timer].interval, 300u);
    // Switched off while limited: every event goes through.
    l.Config(0, 0);
    EXPECT_EQ(l.window_timer, nullptr);
    EXPECT_EQ(accepted(l, 10), 10);
}

// Switched off while a poll is pending, the limiter lets events flow: the
// next poll calls Delayed() and stops instead of polling for ever.
TEST_F(RateLimiter, SwitchedOffWhilePollingCallsDelayedAndStopsPolling) {
    Limiter l;
    l.Config(1, 100);
    l.ConfigDelayed(10);
    accepted(l, 2);
    ASSERT_NE(l.delay_timer, nullptr);
    l.Config(0, 0);
    fire(&l.delay_timer);
    EXPECT_EQ(l.delayed, 1);
    EXPECT_EQ(l.delay_timer, nullptr);
    EXPECT_TRUE(g_armed.empty());
}

TEST_F(RateLimiter, DestructorStopsBothTimers) {
    {
        Limiter l;
        l.Config(1, 100);
        l.ConfigDelayed(10);
        accepted(l, 2);
        EXPECT_EQ(g_armed.size(), 2u);
    }
    EXPECT_TRUE(g_armed.empty());
}

// A window whose timer could not be armed lasts until the next Config.
TEST_F(RateLimiter, WindowTimerThatCannotBeArmedHoldsTheLimitUntilConfig) {
    Limiter l;
    l.Config(2, 100);
    g_refuse_arming = true;
    EXPECT_EQ(accepted(l, 10), 2);
    EXPECT_EQ(l.window_timer, nullptr);
    g_refuse_arming = false;
    EXPECT_EQ(accepted(l, 10), 0);
    l.Config(2, 100);
    EXPECT_EQ(accepted(l, 10), 2);
}

TEST_F(RateLimiter, DelayedMayTakeAnEventOrDeleteTheLimiter) {
    {
        Limiter l;
        l.Config(1, 100);
        l.ConfigDelayed(10);
        l.event_in_delayed = true;
        accepted(l, 2);
        fire(&l.window_timer);
        fire(&l.delay_timer);
        EXPECT_EQ(l.delayed, 1);
        EXPECT_TRUE(l.accepted_in_delayed);
        EXPECT_NE(l.window_timer, nullptr);  // that event started a window
        EXPECT_EQ(l.events_left, 0u);
    }
    EXPECT_TRUE(g_armed.empty());

    Limiter *l = new Limiter;
    l->Config(1, 100);
    l->ConfigDelayed(10);
    l->delete_in_delayed = true;
    accepted(*l, 2);
    fire(&l->window_timer);
    fire(&l->delay_timer);  // deletes l (AddressSanitizer sees any use after)
    EXPECT_TRUE(g_armed.empty());
}
