// Number sets: sets of unsigned 32-bit numbers (0 to 4294967295) kept as a
// sorted list of closed ranges, for large, mostly contiguous groups such as
// sequence numbers or identifiers that were seen, acknowledged or are in use.
//
// A set is a doubly linked list of ranges, lowest first.  The ranges never
// overlap and never touch: between two neighbours at least one number is
// missing, because every operation that adds numbers merges with the
// neighbours.  Each range costs one record from the system's malloc, so a
// long run of consecutive numbers costs as little as a single number.
//
// Every lookup walks from the highest range downwards: additions and queries
// at or near the top of the set (numbers that mostly grow) take constant
// time; lookups far below the top walk over the ranges above them.
//
// Allocation failure: adding numbers that need a range of their own, and
// removing numbers from the middle of a range (which splits it), need one
// record.  When it cannot be had the operation changes nothing and returns
// false; the set stays as it was.
//
// Ranges are given as (first, last) with first <= last; an operation given
// first > last changes nothing and returns false.
//
// The set owns its ranges and has no lock: callers serialise access to one
// set.  It is offered as the class CNumberset and as the plain functions
// numberset_* around a set made by numberset_create.
#ifndef DOVOVI_NUMBERSET_H
#define DOVOVI_NUMBERSET_H

#include <stdint.h>

#include "dovovi_slab.h"
#include "dovovi_export.h"

namespace dovovi {

// One range [first, last] of a set (first <= last), owned by the set.
struct _numberset_range {
    _numberset_range *prev;  // the next lower range, or NULL
    _numberset_range *next;  // the next higher range, or NULL
    uint32_t first;
    uint32_t last;
};

class DOVOVI_EXPORT CNumberset {
  public:
    DOVOVI_SLAB_OPERATORS

    // An empty set.
    CNumberset() : head(nullptr), tail(nullptr), count(0) {}
    // Frees every range.
    ~CNumberset();
    CNumberset(const CNumberset &) = delete;
    CNumberset &operator=(const CNumberset &) = delete;

    // Adds n.  True when the set changed; false when n was already in it or
    // no memory could be had for it.
    bool insert_single(unsigned int n);
    // Adds every number from first to last.  True when the set changed;
    // false when all of them were in it already, when first > last, or when
    // no memory could be had (nothing was added then).
    bool insert_range(unsigned int first, unsigned int last);
    // Removes n.  True when n was in the set and is gone; false when it was
    // not in it, or when taking it out of the middle of a range needed memory
    // that could not be had (n stays in the set then).
    bool remove_single(unsigned int n);
    // Removes every number from first to last.  True when any of them was in
    // the set and they are all gone; false when none was, when first > last,
    // or when splitting the one range that holds them needed memory that
    // could not be had (the set is unchanged then).
    bool remove_range(unsigned int first, unsigned int last);
    // True when n is in the set.
    bool is_in_numberset(unsigned int n);

    // A walk over the ranges: get_first_range gives the lowest range, and
    // get_next_range with the last number just returned gives the next one:
    //
    //     for (bool more = s.get_first_range(&f, &l); more;
    //          more = s.get_next_range(l, &f, &l)) ...
    //
    // get_first_range: false for an empty set (nothing stored).
    bool get_first_range(unsigned int *first, unsigned int *last);
    // For n in the set: below the top of its range, [n + 1, top of the range];
    // at the top of its range, the next range.  False (nothing stored) when n
    // is not in the set or its range is the highest.
    bool get_next_range(unsigned int n, unsigned int *first, unsigned int *last);

    // The list itself, for callers that walk or inspect it.  Only the range
    // tail is used (the walk goes from there downwards); pass the set's head,
    // tail and count.  Returns the range holding n or the nearest range below
    // it; NULL when n lies below every range or the set is empty.
    _numberset_range *find(unsigned int n, _numberset_range *from_head, _numberset_range *from_tail,
                           unsigned int range_count);
    // Links a new range [first, last] directly after `after` (at the front
    // when after is NULL) and returns it; NULL, with nothing changed, when no
    // memory could be had.  The caller keeps the invariants.
    _numberset_range *insert(_numberset_range *after, unsigned int first, unsigned int last);
    // Unlinks and frees one range of this set.
    void remove(_numberset_range *range);

    _numberset_range *head;  // lowest range, NULL when empty
    _numberset_range *tail;  // highest range, NULL when empty
    uint32_t count;          // number of ranges
};

}  // namespace dovovi

// The same as plain functions.  numberset_create makes an empty set (NULL
// when memory is short); numberset_free destroys it (NULL is ignored).  The
// others return what the member of the same name returns, and false for a
// NULL set.
DOVOVI_EXPORT dovovi::CNumberset *numberset_create();
DOVOVI_EXPORT void numberset_free(dovovi::CNumberset *set);
DOVOVI_EXPORT bool numberset_insert_single(dovovi::CNumberset *set, unsigned int n);
DOVOVI_EXPORT bool numberset_remove_single(dovovi::CNumberset *set, unsigned int n);
DOVOVI_EXPORT bool numberset_insert_range(dovovi::CNumberset *set, unsigned int first, unsigned int last);
DOVOVI_EXPORT bool numberset_remove_range(dovovi::CNumberset *set, unsigned int first, unsigned int last);
DOVOVI_EXPORT bool numberset_is_in_numberset(dovovi::CNumberset *set, unsigned int n);
DOVOVI_EXPORT bool numberset_get_first_range(dovovi::CNumberset *set, unsigned int *first, unsigned int *last);
DOVOVI_EXPORT bool numberset_get_next_range(dovovi::CNumberset *set, unsigned int n, unsigned int *first,
                                            unsigned int *last);

#endif
