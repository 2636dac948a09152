// An event rate limiter on the platform timers.
//
// CRateLimiter accepts at most max_events events per window of `period`
// and, when a delay is configured, calls Delayed() once events may flow
// again after some were refused (compiled in header_examples.cpp):
//
//     class Sender : public dovovi::CRateLimiter {
//         void Delayed() override { send_what_was_held_back(); }
//     };
//
//     sender.Config(10, 1000);    // 10 events per second
//     sender.ConfigDelayed(100);  // poll every 100 ms once over the limit
//
//         if (sender.TooManyEvents())
//             hold_back();
//         else
//             send();
//
// A window starts with the first event after the allowance was full and
// lasts `period`; when it ends the allowance is full again.  While the
// allowance is used up every event is refused; with a delay set, a refused
// event arms the delay timer, which polls every `delay` until the window has
// ended and then calls Delayed() once.  An accepted event stops the polling.
//
// Intervals are in milliseconds, the unit of the platform timers.  The
// timers run from the caller's event loop (zelcsock_loop.h); every operation
// and Delayed() belong to that loop's thread.  A timer that cannot be armed
// never fires: a window that did not start its timer lasts until the next
// Config.  The limiter allocates nothing itself.
#ifndef DOVOVI_RATELIMITER_H
#define DOVOVI_RATELIMITER_H

#include <stdint.h>

#include "dovovi_export.h"

struct ctimer;  // a platform timer (zelcsock.h)

namespace dovovi {

class DOVOVI_EXPORT CRateLimiter {
  public:
    // Switched off (max_events 0): every event is accepted.
    CRateLimiter();
    // Stops both timers.
    virtual ~CRateLimiter();
    CRateLimiter(const CRateLimiter &) = delete;
    CRateLimiter &operator=(const CRateLimiter &) = delete;

    // Allows max_events events per window of period milliseconds (0 events
    // switches the limiter off).  Stops a running window and fills the
    // allowance.
    void Config(unsigned int max_events, unsigned int period);
    // Polls every delay milliseconds after a refused event and calls
    // Delayed() once the window has ended; 0 turns that off and stops a
    // pending poll.
    void ConfigDelayed(unsigned int delay);

    // Counts one event.  True when it is over the limit (the caller should
    // hold it back); false when it may go ahead.
    bool TooManyEvents();
    // Stops a pending poll; true when one was pending.
    bool ResetPending();

    // The window timer has fired: the allowance is full again (the next
    // window starts with the next event).
    void Timeout();
    // The delay timer has fired: calls Delayed() when no window is running
    // and events may flow, else polls again.
    void DelayTimeout();
    // Called once events may flow again after a refused one.  Does nothing
    // here; subclasses pick up the work they held back.  It may call
    // TooManyEvents(), and it may delete the limiter.
    virtual void Delayed();

    uint32_t max_events;   // events per window; 0: no limit
    uint32_t period;       // length of a window, milliseconds
    uint32_t delay;        // polling interval after a refused event; 0: none
    uint32_t events_left;  // events still allowed in the current window
    ctimer *window_timer;  // set while a window is running
    ctimer *delay_timer;   // set while a poll is pending
};

}  // namespace dovovi

#endif
