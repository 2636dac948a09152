// Number sets as sorted lists of closed ranges.
//
// Arithmetic on the bounds never wraps: "b follows a directly" is written
// as b - a == 1 where b > a is known, and "b is at most a + 1" is compared
// in 64 bits, so that ranges ending at 4294967295 merge and absorb like any
// others.
#include "numberset.h"

#include <stdlib.h>

#include <new>

#include "numberset_internal.h"

namespace dovovi {

namespace {

NumbersetRangeAlloc g_range_alloc = malloc;
NumbersetRangeFree g_range_free = free;

// True when a range starting at upper_first touches or overlaps one that
// ends at lower_last (upper_first <= lower_last + 1).
inline bool reaches(uint32_t upper_first, uint32_t lower_last) {
    return (uint64_t)upper_first <= (uint64_t)lower_last + 1;
}

}  // namespace

void numberset_set_range_allocator(NumbersetRangeAlloc alloc, NumbersetRangeFree release) {
    g_range_alloc = alloc ? alloc : malloc;
    g_range_free = release ? release : free;
}

CNumberset::~CNumberset() {
    _numberset_range *r = head;
    while (r) {
        _numberset_range *next = r->next;
        g_range_free(r);
        r = next;
    }
}

_numberset_range *CNumberset::find(unsigned int n, _numberset_range *, _numberset_range *from_tail, unsigned int) {
    _numberset_range *r = from_tail;
    while (r && r->first > n)
        r = r->prev;
    return r;
}

_numberset_range *CNumberset::insert(_numberset_range *after, unsigned int first, unsigned int last) {
    _numberset_range *r = static_cast<_numberset_range *>(g_range_alloc(sizeof(_numberset_range)));
    if (!r)
        return nullptr;
    r->first = first;
    r->last = last;
    r->prev = after;
    r->next = after ? after->next : head;
    if (r->next)
        r->next->prev = r;
    else
        tail = r;
    if (after)
        after->next = r;
    else
        head = r;
    count++;
    return r;
}

void CNumberset::remove(_numberset_range *range) {
    if (range->prev)
        range->prev->next = range->next;
    else
        head = range->next;
    if (range->next)
        range->next->prev = range->prev;
    else
        tail = range->prev;
    g_range_free(range);
    count--;
}

bool CNumberset::insert_single(unsigned int n) {
    _numberset_range *r = find(n, head, tail, count);
    if (!r) {
        // n lies below every range (head->first > n) or the set is empty.
        if (head && head->first - n == 1) {
            head->first = n;
            return true;
        }
        return insert(nullptr, n, n) != nullptr;
    }
    if (n <= r->last)
        return false;
    // r->last < n < r->next->first.
    _numberset_range *next = r->next;
    if (n - r->last == 1) {
        r->last = n;
        if (next && next->first - n == 1) {
            r->last = next->last;
            remove(next);
        }
        return true;
    }
    if (next && next->first - n == 1) {
        next->first = n;
        return true;
    }
    return insert(r, n, n) != nullptr;
}

bool CNumberset::insert_range(unsigned int first, unsigned int last) {
    if (first > last)
        return false;
    if (!find(last, head, tail, count)) {
        // Every range starts above last.
        if (head && head->first - last == 1) {
            head->first = first;
            return true;
        }
        return insert(nullptr, first, last) != nullptr;
    }
    _numberset_range *r = find(first, head, tail, count);
    if (!r)
        r = head;  // starts above first and at or below last
    if (r->first == first && r->last == last)
        return false;
    bool changed = false;
    if (first > r->last && first - r->last > 1) {
        // A gap lies between r and the new numbers.  When the next range
        // reaches into them it is stretched down instead of linking a new
        // range, so that a failed allocation can only mean that nothing at
        // all was added.
        _numberset_range *next = r->next;
        if (next && reaches(next->first, last)) {
            next->first = first;  // next->first > first: r is the last range at or below first
            r = next;
        } else {
            r = insert(r, first, last);
            if (!r)
                return false;
        }
        changed = true;
    } else if (r->first > first) {
        r->first = first;
        changed = true;
    }
    // Absorb the ranges above r that the new numbers reach.
    uint32_t top = last;
    while (r->next && reaches(r->next->first, last)) {
        if (r->next->last > top)
            top = r->next->last;
        remove(r->next);
        changed = true;
    }
    if (top > r->last) {
        r->last = top;
        changed = true;
    }
    return changed;
}

bool CNumberset::remove_single(unsigned int n) {
    _numberset_range *r = find(n, head, tail, count);
    if (!r || r->last < n)
        return false;
    if (n == r->first) {
        if (r->last == n)
            remove(r);
        else
            r->first = n + 1;
        return true;
    }
    // r->first < n <= r->last: keep what lies above n as a range of its own.
    if (n < r->last && !insert(r, n + 1, r->last))
        return false;
    r->last = n - 1;
    return true;
}

bool CNumberset::remove_range(unsigned int first, unsigned int last) {
    if (first > last)
        return false;
    _numberset_range *r = find(first, head, tail, count);
    if (!r)
        r = head;
    bool changed = false;
    while (r && r->first <= last) {
        _numberset_range *next = r->next;
        if (r->first < first) {
            if (r->last > last) {
                // The removed numbers lie inside r: split it.  r is then the
                // only range they touch, so a failed split changes nothing.
                if (!insert(r, last + 1, r->last))
                    return false;
                r->last = first - 1;
                changed = true;
            } else if (r->last >= first) {
                r->last = first - 1;
                changed = true;
            }
        } else if (r->last > last) {
            r->first = last + 1;
            changed = true;
        } else {
            remove(r);
            changed = true;
        }
        r = next;
    }
    return changed;
}

bool CNumberset::is_in_numberset(unsigned int n) {
    _numberset_range *r = find(n, head, tail, count);
    return r && r->last >= n;
}

bool CNumberset::get_first_range(unsigned int *first, unsigned int *last) {
    if (!head)
        return false;
    *first = head->first;
    *last = head->last;
    return true;
}

bool CNumberset::get_next_range(unsigned int n, unsigned int *first, unsigned int *last) {
    _numberset_range *r = find(n, head, tail, count);
    if (!r || n > r->last)
        return false;
    if (n < r->last) {
        *first = n + 1;
        *last = r->last;
        return true;
    }
    if (!r->next)
        return false;
    *first = r->next->first;
    *last = r->next->last;
    return true;
}

}  // namespace dovovi

using dovovi::CNumberset;

CNumberset *numberset_create() { return new (std::nothrow) CNumberset(); }

void numberset_free(CNumberset *set) { delete set; }

bool numberset_insert_single(CNumberset *set, unsigned int n) { return set && set->insert_single(n); }

bool numberset_remove_single(CNumberset *set, unsigned int n) { return set && set->remove_single(n); }

bool numberset_insert_range(CNumberset *set, unsigned int first, unsigned int last) {
    return set && set->insert_range(first, last);
}

bool numberset_remove_range(CNumberset *set, unsigned int first, unsigned int last) {
    return set && set->remove_range(first, last);
}

bool numberset_is_in_numberset(CNumberset *set, unsigned int n) { return set && set->is_in_numberset(n); }

bool numberset_get_first_range(CNumberset *set, unsigned int *first, unsigned int *last) {
    return set && set->get_first_range(first, last);
}

bool numberset_get_next_range(CNumberset *set, unsigned int n, unsigned int *first, unsigned int *last) {
    return set && set->get_next_range(n, first, last);
}
