// The event rate limiter: a window timer that refills the allowance and a
// delay timer that polls until events may flow again.
#include "ratelimiter.h"

#include "zelcsock.h"

namespace dovovi {

namespace {

// Arguments the platform timers take from every caller.
constexpr int kTimerOnce = 1;
// Mode 2 lets the first poll after a refused event run a little late.
constexpr int kModeExact = 0;
constexpr int kModeLenient = 2;

int WindowFired(ctimer *, void *user) {
    static_cast<CRateLimiter *>(user)->Timeout();
    return 0;
}

int DelayFired(ctimer *, void *user) {
    static_cast<CRateLimiter *>(user)->DelayTimeout();
    return 0;
}

void Arm(ctimer **slot, int mode, unsigned int interval, ctimer_cb cb, void *user) {
    // A timer that cannot be armed never fires; there is no one to tell.
    (void)ctimer_setup_internal(nullptr, slot, CTIMER_KIND, mode, interval, kTimerOnce, cb, user, nullptr, nullptr);
}

}  // namespace

CRateLimiter::CRateLimiter()
    : max_events(0), period(0), delay(0), events_left(0), window_timer(nullptr), delay_timer(nullptr) {}

CRateLimiter::~CRateLimiter() {
    ctimer_unsetup_internal(&window_timer, CTIMER_KIND);
    ctimer_unsetup_internal(&delay_timer, CTIMER_KIND);
}

void CRateLimiter::Config(unsigned int new_max_events, unsigned int new_period) {
    ctimer_unsetup_internal(&window_timer, CTIMER_KIND);
    max_events = new_max_events;
    period = new_period;
    events_left = new_max_events;
}

void CRateLimiter::ConfigDelayed(unsigned int new_delay) {
    delay = new_delay;
    if (new_delay == 0)
        ctimer_unsetup_internal(&delay_timer, CTIMER_KIND);
}

bool CRateLimiter::TooManyEvents() {
    if (max_events == 0)
        return false;
    if (events_left != 0) {
        if (events_left == max_events)
            Arm(&window_timer, kModeExact, period, WindowFired, this);
        ctimer_unsetup_internal(&delay_timer, CTIMER_KIND);
        events_left--;
        return false;
    }
    if (delay != 0)
        Arm(&delay_timer, kModeLenient, delay, DelayFired, this);
    return true;
}

bool CRateLimiter::ResetPending() { return ctimer_unsetup_internal(&delay_timer, CTIMER_KIND) == 0; }

void CRateLimiter::Timeout() { events_left = max_events; }

void CRateLimiter::DelayTimeout() {
    // Events may flow when no window is running and allowance is left, or
    // when the limiter has been switched off since the event was refused.
    if (!window_timer && (events_left != 0 || max_events == 0)) {
        Delayed();
        return;
    }
    if (delay != 0)
        Arm(&delay_timer, kModeExact, delay, DelayFired, this);
}

void CRateLimiter::Delayed() {}

}  // namespace dovovi
