// One-shot timers on the loop.  A timer's record is a slab block; the
// caller's handle slot points at it while it is armed.
#include "zelcsock_internal.h"

#include <event2/event.h>

using namespace zelcsock;

struct ctimer {
    event *ev;
    ctimer **slot;  // the caller's handle slot
    ctimer_cb cb;
    void *user;
};

static void release(ctimer *t) {
    event_free(t->ev);
    ZC_FREE(t);
}

static void timer_fired(evutil_socket_t, short, void *arg) {
    ctimer *t = static_cast<ctimer *>(arg);
    // The slot is empty before the callback runs, so that the callback may
    // arm the slot again and the owner can tell that the timer is over.
    if (*t->slot == t)
        *t->slot = nullptr;
    t->cb(t, t->user);
    release(t);
}

extern "C" {

int ctimer_setup_internal(void *owner, ctimer **slot, int a2, int mode, unsigned long interval, int repeat,
                          ctimer_cb cb, void *user, void *r1, void *r2) {
    (void)owner;
    (void)r1;
    (void)r2;
    if (!slot || !cb || a2 != 2 || repeat != 1 || (mode != 0 && mode != 2))
        return -1;
    ctimer_unsetup_internal(slot, a2);
    event_base *base = loop_base();
    if (!base)
        return -1;
    ctimer *t = static_cast<ctimer *>(ZC_MALLOC(sizeof(ctimer)));
    if (!t)
        return -1;
    t->ev = evtimer_new(base, timer_fired, t);
    if (!t->ev) {
        ZC_FREE(t);
        return -1;
    }
    t->slot = slot;
    t->cb = cb;
    t->user = user;
    struct timeval tv;
    tv.tv_sec = (time_t)(interval / 1000);
    tv.tv_usec = (suseconds_t)(interval % 1000) * 1000;
    if (evtimer_add(t->ev, &tv) != 0) {
        release(t);
        return -1;
    }
    *slot = t;
    return 0;
}

int ctimer_unsetup_internal(ctimer **slot, int a2) {
    (void)a2;
    if (!slot || !*slot)
        return -1;
    ctimer *t = *slot;
    *slot = nullptr;
    release(t);
    return 0;
}

}  // extern "C"
