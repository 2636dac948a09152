// One-shot timers on the loop.  A timer's record is a slab block, or for a
// timer of interval 0 one of a fixed set of records kept here (a slab block
// once they are all in use); the caller's handle slot points at it while it
// is armed.
//
// A timer of interval 0 needs no libevent event: it waits in a list that the
// socket library's due work runs once the sockets' own due callbacks are
// done, still in the loop's turn that armed it (the HTTP exchange brings
// its completion this way without a further turn of the loop per request).
// One armed from inside such a timer's callback waits for the next turn
// instead, so that a callback that keeps arming itself cannot keep the loop
// from polling.
#include "zelcsock_internal.h"

#include <event2/event.h>

using namespace zelcsock;

struct ctimer {
    event *ev;      // NULL for a timer of interval 0 that waits in the list
    ctimer **slot;  // the caller's handle slot
    ctimer_cb cb;
    void *user;
    ctimer *prev, *next;  // the list of timers of interval 0; the free records
    bool listed;
    bool kept;  // one of the records kept here, not a slab block
};

namespace {

// Records for timers of interval 0, which come and go once per HTTP
// exchange: no allocation for them while fewer than this many wait.
constexpr size_t kKeptRecords = 64;
ctimer g_kept[kKeptRecords];
ctimer *g_free = nullptr;
bool g_kept_ready = false;

ctimer *take_record(bool immediate) {
    if (immediate) {
        if (!g_kept_ready) {
            for (size_t i = kKeptRecords; i-- > 0;) {
                g_kept[i].next = g_free;
                g_free = &g_kept[i];
            }
            g_kept_ready = true;
        }
        if (g_free) {
            ctimer *t = g_free;
            g_free = t->next;
            *t = ctimer();
            t->kept = true;
            return t;
        }
    }
    return static_cast<ctimer *>(ZC_CALLOC(1, sizeof(ctimer)));
}

void give_back(ctimer *t) {
    if (!t->kept) {
        ZC_FREE(t);
        return;
    }
    *t = ctimer();
    t->next = g_free;
    g_free = t;
}

ctimer *g_first = nullptr, *g_last = nullptr;
bool g_in_immediate = false;  // the callback of a listed timer runs

void unlist(ctimer *t) {
    if (!t->listed)
        return;
    t->listed = false;
    (t->prev ? t->prev->next : g_first) = t->next;
    (t->next ? t->next->prev : g_last) = t->prev;
    t->prev = t->next = nullptr;
}

void release(ctimer *t) {
    unlist(t);
    if (t->ev)
        event_free(t->ev);
    give_back(t);
}

// The slot is empty before the callback runs, so that the callback may arm
// the slot again and the owner can tell that the timer is over.
void fire(ctimer *t) {
    if (*t->slot == t)
        *t->slot = nullptr;
    t->cb(t, t->user);
    release(t);
}

void timer_fired(evutil_socket_t, short, void *arg) { fire(static_cast<ctimer *>(arg)); }

}  // namespace

namespace zelcsock {

bool timer_run_immediate() {
    ctimer *t = g_first;
    if (!t)
        return false;
    unlist(t);
    bool outer = g_in_immediate;
    g_in_immediate = true;
    fire(t);
    g_in_immediate = outer;
    return true;
}

bool timer_immediate_waiting() { return g_first != nullptr; }

void timer_loop_shutdown() {
    while (g_first)
        unlist(g_first);  // the records stay with their slots
}

}  // namespace zelcsock

extern "C" {

int ctimer_setup_internal(void *owner, ctimer **slot, int a2, int mode, unsigned long interval, int repeat,
                          ctimer_cb cb, void *user, void *r1, void *r2) {
    (void)owner;
    (void)r1;
    (void)r2;
    if (!slot || !cb || a2 != CTIMER_KIND || repeat != 1 || (mode != 0 && mode != 2))
        return -1;
    ctimer_unsetup_internal(slot, a2);
    event_base *base = loop_base();
    if (!base)
        return -1;
    bool immediate = interval == 0 && !g_in_immediate;
    ctimer *t = take_record(immediate);
    if (!t)
        return -1;
    t->slot = slot;
    t->cb = cb;
    t->user = user;
    if (immediate) {
        if (!sock_wake_due()) {
            give_back(t);
            return -1;
        }
        t->listed = true;
        t->prev = g_last;
        (g_last ? g_last->next : g_first) = t;
        g_last = t;
        *slot = t;
        return 0;
    }
    t->ev = evtimer_new(base, timer_fired, t);
    if (!t->ev) {
        give_back(t);
        return -1;
    }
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
