// Number sets: the documented cases, the top of the number range, failed
// allocations, and a long random sequence of every operation checked against
// a plain std::set after each step.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "alloc_failure.h"
#include "numberset.h"
#include "numberset_internal.h"
#include "zelslab.h"
#include "zelslab_control.h"

using dovovi::_numberset_range;
using dovovi::CNumberset;

namespace {

// Tests a set of 32-bit numbers stored as a sorted, doubly linked list of inclusive ranges. The
// helpers read a set in two ways, by its links and by its public walk, and valid() checks the
// structure itself; tests run an operation and then compare all of this with the expected ranges.
// The fixture takes range records from the slab allocator, so that leaks can be counted and
// allocations made to fail. Later tests cover the function interface, a random comparison with
// std::set and the default allocator.
constexpr uint32_t kMax = 4294967295u;

// First and last number of each range, both included. A single number n is {n, n}, and a range can
// end at 4294967295 without needing an end value one higher.
typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;

// The ranges of a set as its list holds them.
Ranges list_of(const CNumberset &s) {
    Ranges out;
    for (const _numberset_range *r = s.head; r; r = r->next)
        out.emplace_back(r->first, r->last);
    return out;
}

// The ranges of a set as the walk with get_first_range/get_next_range
// reports them.
Ranges walk_of(CNumberset &s) {
    Ranges out;
    unsigned int f, l;
    // Each step passes the last number of the range just reported. Since nothing is left of that
    // range above it, the call moves on to the next range.
    for (bool more = s.get_first_range(&f, &l); more; more = s.get_next_range(l, &f, &l)) {
        out.emplace_back(f, l);
        // One entry more than count is let in before stopping, so that a walk which repeats itself
        // gives a list of the wrong length and fails the comparison.
        if (out.size() > s.count + 1)
            break;  // a walk that does not end
    }
    return out;
}

// Ordered, not overlapping, not touching; links, tail and count agree.
::testing::AssertionResult valid(const CNumberset &s) {
    const _numberset_range *prev = nullptr;
    uint32_t n = 0;
    for (const _numberset_range *r = s.head; r; r = r->next) {
        if (r->prev != prev)
            return ::testing::AssertionFailure() << "broken prev link at range " << n;
        if (r->first > r->last)
            return ::testing::AssertionFailure()
                   << "range " << n << " [" << r->first << ", " << r->last << "] is reversed";
        // Two ranges need at least one missing number between them: after [1, 7] the next may
        // start at 9 but not at 8. The sum is done in 64 bits because 4294967295 + 2 would wrap to
        // 1 and let a range after the top one pass.
        if (prev && (uint64_t)r->first < (uint64_t)prev->last + 2)
            return ::testing::AssertionFailure()
                   << "range " << n << " [" << r->first << ", " << r->last << "] overlaps or touches [" << prev->first
                   << ", " << prev->last << "]";
        prev = r;
        // Ends the loop on a list that runs in a circle or is longer than count; the checks after
        // it then report the mismatch.
        if (++n > s.count)
            break;
    }
    // For an empty set prev is still null, so tail has to be null as well.
    if (s.tail != prev)
        return ::testing::AssertionFailure() << "tail is not the last range";
    if (n != s.count)
        return ::testing::AssertionFailure() << "count " << s.count << " but " << n << " ranges";
    return ::testing::AssertionSuccess();
}

// A set made of the given ranges (already in canonical form).
void fill(CNumberset &s, const Ranges &ranges) {
    // The ranges must be ascending with gaps between them, otherwise they would merge and the list
    // check would fail. A failed assertion leaves this helper only, and the calling test goes on.
    for (const auto &r : ranges)
        ASSERT_TRUE(s.insert_range(r.first, r.second));
    ASSERT_EQ(list_of(s), ranges);
}

// Range records from the slab allocator, so that the tests can count them,
// check for leaks and make a chosen one fail.
void *slab_range_alloc(size_t size) { return slab_dmalloc(size, __FILE__, __LINE__); }
// Installed together with slab_range_alloc, so that a record goes back to the allocator it came
// from.
void slab_range_free(void *p) { slab_cbcontext_free(p, __FILE__, __LINE__); }

// Swaps in the slab allocator around each test and compares the number of live blocks before and
// after. Sets that are locals of the test body are destroyed before TearDown, so a block still
// alive there is a leak.
class Numberset : public ::testing::Test {
  protected:
    void SetUp() override {
        dovovi::numberset_set_range_allocator(slab_range_alloc, slab_range_free);
        // Has to come before the baseline is taken, so that temporary buffers do not shift the
        // later count.
        tolvnet_test::SettleTemporaryBuffers();
        live_ = slab_live_blocks();
    }
    void TearDown() override {
        // A test that left early through a fatal assertion may still have a failure armed, which
        // must not carry over into the next test.
        slab_fail_nth(0);
        EXPECT_EQ(slab_live_blocks(), live_) << "range records leaked";
        // A null pair brings back the default allocator. This has to wait until no slab record is
        // left, or a later free would hand it to the wrong allocator.
        dovovi::numberset_set_range_allocator(nullptr, nullptr);
    }
    size_t live_ = 0;
};

}  // namespace

TEST_F(Numberset, NewSetIsEmpty) {
    CNumberset s;
    EXPECT_EQ(s.head, nullptr);
    EXPECT_EQ(s.tail, nullptr);
    EXPECT_EQ(s.count, 0u);
    // Values no empty set could report, to show that a call returning false leaves its outputs
    // alone.
    unsigned int f = 7, l = 7;
    EXPECT_FALSE(s.get_first_range(&f, &l));
    EXPECT_EQ(f, 7u);
    EXPECT_FALSE(s.get_next_range(0, &f, &l));
    EXPECT_FALSE(s.is_in_numberset(0));
    EXPECT_FALSE(s.is_in_numberset(kMax));
    EXPECT_FALSE(s.remove_single(3));
    EXPECT_FALSE(s.remove_range(0, kMax));
    // The search gets its bounds and count from the caller; null head and tail must be accepted
    // and give null.
    EXPECT_EQ(s.find(5, s.head, s.tail, s.count), nullptr);
}

TEST_F(Numberset, SinglesMergeWithTheirNeighbours) {
    CNumberset s;
    EXPECT_TRUE(s.insert_single(5));
    // 6 is still missing between the two, so they stay separate ranges. Inserting 6 touches both
    // and joins [5, 5] and [7, 7] into [5, 7], which lowers count from 2 to 1.
    EXPECT_TRUE(s.insert_single(7));
    EXPECT_EQ(s.count, 2u);
    EXPECT_TRUE(s.insert_single(6));
    EXPECT_EQ(list_of(s), (Ranges{{5, 7}}));
    EXPECT_EQ(s.count, 1u);
    EXPECT_FALSE(s.insert_single(6));
    EXPECT_TRUE(valid(s));
}

// Each row: the set before, the operation, its result, the set after.
TEST_F(Numberset, OperationTable) {
    enum Op { kInsertSingle, kInsertRange, kRemoveSingle, kRemoveRange };
    struct Case {
        const char *what;
        Ranges before;
        Op op;
        // For the single operations b has no meaning and is 0 in the rows.
        uint32_t a, b;
        // An operation gives true if it changed the set: inserting numbers that are all present,
        // removing numbers that are all absent, or a reversed range gives false.
        bool result;
        Ranges after;
    };
    // In "range over several", 3 to 12 touches [1, 2], covers [5, 6] and overlaps [10, 14], so the
    // three become [1, 14], while [20, 30] is out of reach. In "single in a gap of two", 9 stays
    // apart from [1, 7] because 8 is missing but touches [11, 20] no more than that, as 10 is
    // missing too.
    const Case cases[] = {
        {"single below the lowest, touching", {{11, 20}}, kInsertSingle, 10, 0, true, {{10, 20}}},
        {"single in a gap of two", {{1, 7}, {11, 20}}, kInsertSingle, 9, 0, true, {{1, 7}, {9, 9}, {11, 20}}},
        {"single closing a gap", {{1, 7}, {9, 20}}, kInsertSingle, 8, 0, true, {{1, 20}}},
        {"single below the next", {{1, 3}, {9, 20}}, kInsertSingle, 8, 0, true, {{1, 3}, {8, 20}}},
        {"single at the front", {{5, 6}}, kInsertSingle, 0, 0, true, {{0, 0}, {5, 6}}},
        {"single already in", {{5, 6}}, kInsertSingle, 5, 0, false, {{5, 6}}},
        {"range over several", {{1, 2}, {5, 6}, {10, 14}, {20, 30}}, kInsertRange, 3, 12, true, {{1, 14}, {20, 30}}},
        {"range equal to one", {{5, 6}}, kInsertRange, 5, 6, false, {{5, 6}}},
        {"range inside one", {{5, 6}}, kInsertRange, 5, 5, false, {{5, 6}}},
        {"range inside one, upper", {{1, 9}}, kInsertRange, 4, 9, false, {{1, 9}}},
        {"range below all, touching", {{10, 20}}, kInsertRange, 3, 9, true, {{3, 20}}},
        {"range below all, apart", {{10, 20}}, kInsertRange, 3, 8, true, {{3, 8}, {10, 20}}},
        {"range lowering the lowest", {{10, 20}}, kInsertRange, 3, 15, true, {{3, 20}}},
        {"range covering all", {{10, 20}, {30, 40}}, kInsertRange, 0, 100, true, {{0, 100}}},
        {"range in a gap, apart", {{1, 2}, {10, 20}}, kInsertRange, 4, 7, true, {{1, 2}, {4, 7}, {10, 20}}},
        {"range in a gap, touching the next", {{1, 2}, {10, 20}}, kInsertRange, 4, 9, true, {{1, 2}, {4, 20}}},
        {"range in a gap, into the next two",
         {{1, 2}, {10, 20}, {22, 25}, {40, 50}},
         kInsertRange,
         4,
         21,
         true,
         {{1, 2}, {4, 25}, {40, 50}}},
        {"range extending the top", {{1, 2}, {10, 20}}, kInsertRange, 21, 30, true, {{1, 2}, {10, 30}}},
        {"range reversed", {{1, 2}}, kInsertRange, 9, 4, false, {{1, 2}}},
        {"remove from the middle", {{1, 10}}, kRemoveSingle, 5, 0, true, {{1, 4}, {6, 10}}},
        {"remove the only number", {{1, 1}}, kRemoveSingle, 1, 0, true, {}},
        {"remove the lowest", {{1, 10}}, kRemoveSingle, 1, 0, true, {{2, 10}}},
        {"remove the highest", {{1, 10}}, kRemoveSingle, 10, 0, true, {{1, 9}}},
        {"remove one not in", {{1, 10}}, kRemoveSingle, 11, 0, false, {{1, 10}}},
        {"remove one below all", {{1, 10}}, kRemoveSingle, 0, 0, false, {{1, 10}}},
        {"remove range over two", {{1, 4}, {6, 12}}, kRemoveRange, 3, 8, true, {{1, 2}, {9, 12}}},
        {"remove range over three", {{1, 4}, {6, 7}, {9, 12}}, kRemoveRange, 3, 9, true, {{1, 2}, {10, 12}}},
        {"remove range of none", {{1, 4}, {6, 7}, {9, 12}}, kRemoveRange, 20, 30, false, {{1, 4}, {6, 7}, {9, 12}}},
        {"remove range in a gap", {{1, 4}, {9, 12}}, kRemoveRange, 5, 8, false, {{1, 4}, {9, 12}}},
        {"remove range splitting one", {{1, 20}}, kRemoveRange, 5, 8, true, {{1, 4}, {9, 20}}},
        {"remove range below all", {{10, 20}}, kRemoveRange, 0, 12, true, {{13, 20}}},
        {"remove range of all", {{10, 20}, {30, 40}}, kRemoveRange, 0, kMax, true, {}},
        {"remove range reversed", {{1, 20}}, kRemoveRange, 8, 5, false, {{1, 20}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new set for each row, so that no row depends on the one before.
        CNumberset s;
        fill(s, c.before);
        bool result = false;
        switch (c.op) {
        case kInsertSingle: result = s.insert_single(c.a); break;
        case kInsertRange: result = s.insert_range(c.a, c.b); break;
        case kRemoveSingle: result = s.remove_single(c.a); break;
        case kRemoveRange: result = s.remove_range(c.a, c.b); break;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(list_of(s), c.after);
        EXPECT_TRUE(valid(s));
    }
}

TEST_F(Numberset, WalkAndNextRange) {
    CNumberset s;
    fill(s, {{5, 10}, {20, 25}});
    unsigned int f = 0, l = 0;
    ASSERT_TRUE(s.get_first_range(&f, &l));
    EXPECT_EQ(f, 5u);
    EXPECT_EQ(l, 10u);
    // For a number inside a range the answer is the rest of that range above it: after 7 in [5,
    // 10] comes [8, 10]. For the last number, 10, it is the whole next range.
    ASSERT_TRUE(s.get_next_range(7, &f, &l));
    EXPECT_EQ(f, 8u);
    EXPECT_EQ(l, 10u);
    ASSERT_TRUE(s.get_next_range(10, &f, &l));
    EXPECT_EQ(f, 20u);
    EXPECT_EQ(l, 25u);
    // Three ways to get no answer: 25 is the highest number, 15 lies in a gap and 2 lies below
    // all. The last two fail although ranges follow, because the starting number must itself be in
    // the set. The 99 shows that the outputs stay untouched.
    f = l = 99;
    EXPECT_FALSE(s.get_next_range(25, &f, &l));
    EXPECT_FALSE(s.get_next_range(15, &f, &l));
    EXPECT_FALSE(s.get_next_range(2, &f, &l));
    EXPECT_EQ(f, 99u);
    EXPECT_EQ(walk_of(s), (Ranges{{5, 10}, {20, 25}}));
}

TEST_F(Numberset, FindWalksFromTheTop) {
    CNumberset s;
    fill(s, {{5, 10}, {20, 25}, {30, 30}});
    _numberset_range *middle = s.head->next;
    // find returns the range with the highest start not above the number, whether or not the
    // number is inside it.
    EXPECT_EQ(s.find(22, s.head, s.tail, s.count), middle);
    EXPECT_EQ(s.find(27, s.head, s.tail, s.count), middle);  // nearest below
    EXPECT_EQ(s.find(31, s.head, s.tail, s.count), s.tail);
    // No range starts at or below 4, hence null.
    EXPECT_EQ(s.find(4, s.head, s.tail, s.count), nullptr);
    // A range returned by find does not prove membership: 27 leads to [20, 25] too. The number
    // also has to be compared with the range's end, which 25 passes and 26 does not.
    EXPECT_TRUE(s.is_in_numberset(25));
    EXPECT_FALSE(s.is_in_numberset(26));
}

// The top of the number range: nothing wraps to 0, and ranges reaching
// 4294967295 merge, absorb and split like any others.
TEST_F(Numberset, TopOfTheNumberRange) {
    {
        CNumberset s;
        fill(s, {{kMax - 5, kMax - 1}});
        // The new number touches the range from above. As 4294967295 + 1 is 0 in 32 bits, this is
        // where a neighbour check by plain addition would go astray.
        EXPECT_TRUE(s.insert_single(kMax));
        EXPECT_EQ(list_of(s), (Ranges{{kMax - 5, kMax}}));
        EXPECT_FALSE(s.insert_single(kMax));
        EXPECT_FALSE(s.insert_range(kMax - 2, kMax));
        EXPECT_TRUE(s.is_in_numberset(kMax));
    }
    {
        // A range up to the top absorbs every range above its start.
        CNumberset s;
        fill(s, {{10, 20}, {30, 40}, {kMax - 3, kMax - 2}});
        EXPECT_TRUE(s.insert_range(5, kMax));
        EXPECT_EQ(list_of(s), (Ranges{{5, kMax}}));
        EXPECT_TRUE(valid(s));
    }
    {
        CNumberset s;
        fill(s, {{10, 20}, {30, 40}, {50, 60}});
        // 35 lies inside [30, 40], so the start stays at 30 and [50, 60] is absorbed.
        EXPECT_TRUE(s.insert_range(35, kMax));
        EXPECT_EQ(list_of(s), (Ranges{{10, 20}, {30, kMax}}));
        // 21 remains missing, so [10, 20] is kept apart; the next insert brings 21 and joins
        // everything into [10, 4294967295].
        EXPECT_TRUE(s.insert_range(22, kMax));
        EXPECT_EQ(list_of(s), (Ranges{{10, 20}, {22, kMax}}));
        EXPECT_TRUE(s.insert_range(21, kMax));
        EXPECT_EQ(list_of(s), (Ranges{{10, kMax}}));
        EXPECT_TRUE(valid(s));
    }
    {
        // A single range below the top reaching it.
        CNumberset s;
        fill(s, {{kMax - 1, kMax}});
        // Each insert ends directly below the existing start, first at the top minus 2 and then at
        // the top minus 3, so one range grows downwards.
        EXPECT_TRUE(s.insert_single(kMax - 2));
        EXPECT_TRUE(s.insert_range(kMax - 10, kMax - 3));
        EXPECT_EQ(list_of(s), (Ranges{{kMax - 10, kMax}}));
    }
    {
        // The whole number range, and taking numbers out of it.
        CNumberset s;
        // A single range holds all 2^32 numbers, one more than a 32-bit counter of numbers could
        // express.
        EXPECT_TRUE(s.insert_range(0, kMax));
        EXPECT_FALSE(s.insert_range(0, kMax));
        EXPECT_FALSE(s.insert_single(0));
        EXPECT_FALSE(s.insert_single(kMax));
        unsigned int f, l;
        // From the number before the top, one number is left. From the top itself nothing is, and
        // the search must not start again at 0.
        ASSERT_TRUE(s.get_next_range(kMax - 1, &f, &l));
        EXPECT_EQ(f, kMax);
        EXPECT_EQ(l, kMax);
        EXPECT_FALSE(s.get_next_range(kMax, &f, &l));
        EXPECT_TRUE(s.remove_single(kMax));
        EXPECT_TRUE(s.remove_single(0));
        // After both end numbers are gone the set is [1, top - 1]. Taking out five numbers splits
        // it in two, and the inserts that follow put back just what was removed, so the whole
        // range must reappear as one.
        EXPECT_TRUE(s.remove_range(kMax - 9, kMax - 5));
        EXPECT_EQ(list_of(s), (Ranges{{1, kMax - 10}, {kMax - 4, kMax - 1}}));
        EXPECT_TRUE(s.insert_single(kMax));
        EXPECT_TRUE(s.insert_range(kMax - 9, kMax - 5));
        EXPECT_TRUE(s.insert_single(0));
        EXPECT_EQ(list_of(s), (Ranges{{0, kMax}}));
        EXPECT_TRUE(s.remove_range(0, kMax));
        EXPECT_EQ(s.count, 0u);
        EXPECT_TRUE(valid(s));
    }
}

// A failed range allocation adds nothing, reports false and leaves the set
// as it was; operations that need no new range still work.
TEST_F(Numberset, FailedAllocationChangesNothingAndReportsFalse) {
    struct Case {
        const char *what;
        Ranges before;
        // Chooses insert_range with a and b; otherwise insert_single is called with a alone.
        bool range;
        uint32_t a, b;
    };
    // In each row the new numbers touch no existing range, so a new record is unavoidable.
    const Case needing_a_range[] = {
        {"single into an empty set", {}, false, 5, 5},        {"single at the front", {{10, 20}}, false, 5, 5},
        {"single in a gap", {{1, 2}, {10, 20}}, false, 5, 5}, {"single above all", {{1, 2}}, false, kMax, kMax},
        {"range into an empty set", {}, true, 5, 9},          {"range at the front", {{10, 20}}, true, 5, 8},
        {"range in a gap", {{1, 2}, {10, 20}}, true, 4, 7},   {"range above all", {{1, 2}}, true, 9, kMax},
    };
    for (const Case &c : needing_a_range) {
        SCOPED_TRACE(c.what);
        CNumberset s;
        fill(s, c.before);
        // Armed after fill, which needs allocations of its own.
        slab_fail_nth(1);
        bool result = c.range ? s.insert_range(c.a, c.b) : s.insert_single(c.a);
        // Shows that the call did ask for memory. Without this a row that needs no record would
        // prove nothing about failure.
        EXPECT_TRUE(slab_injected_failure_happened());
        slab_fail_nth(0);
        EXPECT_FALSE(result);
        EXPECT_EQ(list_of(s), c.before);
        EXPECT_TRUE(valid(s));
        // Once memory is back the same call succeeds.
        EXPECT_TRUE(c.range ? s.insert_range(c.a, c.b) : s.insert_single(c.a));
    }

    // Merging, stretching and absorbing need no allocation at all.
    CNumberset s;
    fill(s, {{1, 2}, {10, 20}, {30, 40}});
    // The counter must not move through the five inserts. The set goes from [1, 2] [10, 20] [30,
    // 40] to [1, 3], then [9, 20], then [5, 25] with [9, 20] swallowed; 26 to 29 closes the gap to
    // [5, 40], and 4 joins the rest into [1, 40].
    unsigned long calls = slab_allocation_count();
    EXPECT_TRUE(s.insert_single(3));
    EXPECT_TRUE(s.insert_single(9));
    EXPECT_TRUE(s.insert_range(5, 25));  // in a gap, reaching into the next range
    EXPECT_TRUE(s.insert_range(26, 29));
    EXPECT_TRUE(s.insert_single(4));
    EXPECT_EQ(slab_allocation_count(), calls);
    EXPECT_EQ(list_of(s), (Ranges{{1, 40}}));

    // A split that cannot be had keeps every number.
    slab_fail_nth(1);
    // Taking 20 out of [1, 40] would leave two ranges where there was one, so one more record is
    // needed. Without it the removal is refused as a whole instead of losing one of the halves.
    EXPECT_FALSE(s.remove_single(20));
    // Armed again, since the call before has used up the failure.
    slab_fail_nth(1);
    EXPECT_FALSE(s.remove_range(10, 12));
    slab_fail_nth(0);
    EXPECT_EQ(list_of(s), (Ranges{{1, 40}}));
    // Removals at the ends need no allocation.
    slab_fail_nth(1);
    // 0 is not in the set, but the overlap 1 to 3 is enough for true; the start simply moves to 4.
    EXPECT_TRUE(s.remove_range(0, 3));
    EXPECT_TRUE(s.remove_single(40));
    // The armed failure is still waiting, which proves that neither removal allocated.
    EXPECT_FALSE(slab_injected_failure_happened());
    slab_fail_nth(0);
    EXPECT_EQ(list_of(s), (Ranges{{4, 39}}));
}

TEST_F(Numberset, FunctionInterface) {
    CNumberset *s = numberset_create();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(numberset_insert_single(s, 5));
    EXPECT_TRUE(numberset_insert_range(s, 7, 9));
    EXPECT_FALSE(numberset_insert_single(s, 8));
    EXPECT_TRUE(numberset_is_in_numberset(s, 9));
    EXPECT_FALSE(numberset_is_in_numberset(s, 6));
    unsigned int f, l;
    ASSERT_TRUE(numberset_get_first_range(s, &f, &l));
    EXPECT_EQ(f, 5u);
    EXPECT_EQ(l, 5u);
    // l is passed by value as the position and its address as an output in the same call; the
    // position is read before the output is written.
    ASSERT_TRUE(numberset_get_next_range(s, l, &f, &l));
    EXPECT_EQ(f, 7u);
    EXPECT_EQ(l, 9u);
    EXPECT_FALSE(numberset_get_next_range(s, l, &f, &l));
    // Splits [7, 9] into [7, 7] and [9, 9]. Removing 0 to 7 then takes [5, 5] and [7, 7], leaving
    // 9 alone.
    EXPECT_TRUE(numberset_remove_single(s, 8));
    EXPECT_TRUE(numberset_remove_range(s, 0, 7));
    EXPECT_EQ(list_of(*s), (Ranges{{9, 9}}));
    numberset_free(s);
    numberset_free(nullptr);

    // A missing set is refused, not followed.
    EXPECT_FALSE(numberset_insert_single(nullptr, 1));
    EXPECT_FALSE(numberset_insert_range(nullptr, 1, 2));
    EXPECT_FALSE(numberset_remove_single(nullptr, 1));
    EXPECT_FALSE(numberset_remove_range(nullptr, 1, 2));
    EXPECT_FALSE(numberset_is_in_numberset(nullptr, 1));
    EXPECT_FALSE(numberset_get_first_range(nullptr, &f, &l));
    EXPECT_FALSE(numberset_get_next_range(nullptr, 1, &f, &l));
}

// A set made and used through the function interface, failing each
// allocation in turn (the object itself and every range): the failing call
// reports false, the set is as it was before that call, nothing leaks.
TEST_F(Numberset, AllocationFailures) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &run) {
        CNumberset *s = numberset_create();
        // The object itself was the failed allocation, so there is nothing to free.
        if (!s)
            return false;
        struct Step {
            int op;  // 0 insert single, 1 insert range, 2 remove single, 3 remove range
            uint32_t a, b;
            bool result;
        };
        // Each step gives true when memory suffices, so a false can be told apart as the failure.
        // The removals of 250, 210 to 220, 1 to 2 and the top minus 2 each split a range and need
        // a record; 101 and 150 to 199 merge with neighbours and need none.
        const Step steps[] = {
            {0, 100, 0, true}, {0, 102, 0, true},   {1, 200, 300, true},    {0, 101, 0, true},
            {2, 250, 0, true}, {3, 210, 220, true}, {1, 0, 5, true},        {1, kMax - 4, kMax, true},
            {3, 1, 2, true},   {1, 150, 199, true}, {2, kMax - 2, 0, true},
        };
        bool ok = true;
        for (const Step &st : steps) {
            // Taken before each step, because a failed step has to leave exactly this list.
            Ranges before = list_of(*s);
            bool result = false;
            switch (st.op) {
            case 0: result = numberset_insert_single(s, st.a); break;
            case 1: result = numberset_insert_range(s, st.a, st.b); break;
            case 2: result = numberset_remove_single(s, st.a); break;
            case 3: result = numberset_remove_range(s, st.a, st.b); break;
            }
            EXPECT_TRUE(valid(*s));
            // A result other than the listed one is accepted only in a run where a failure was
            // injected. It must then be false with the set unchanged, and the run stops there, as
            // later steps build on this one.
            if (run.failure_injected() && result != st.result) {
                EXPECT_FALSE(result);
                EXPECT_EQ(list_of(*s), before);
                ok = false;
                break;
            }
            EXPECT_EQ(result, st.result);
        }
        // The final list holds only if each step went through. For example [150, 209] comes from
        // 150 to 199 joining the piece 200 to 209 that the removal of 210 to 220 left.
        if (ok) {
            EXPECT_EQ(list_of(*s), (Ranges{{0, 0},
                                           {3, 5},
                                           {100, 102},
                                           {150, 209},
                                           {221, 249},
                                           {251, 300},
                                           {kMax - 4, kMax - 3},
                                           {kMax - 1, kMax}}));
        }
        // Reached on success and after a failed step alike, so that each run gives back its
        // records before the helper counts.
        numberset_free(s);
        return ok;
    });
}

namespace {

// The ranges of a plain set of numbers.
Ranges ranges_of(const std::set<uint32_t> &model) {
    Ranges out;
    auto it = model.begin();
    if (it == model.end())
        return out;
    uint32_t first = *it, last = *it;
    for (++it; it != model.end(); ++it) {
        // A std::set runs in ascending order without duplicates, so the difference is at least 1
        // and cannot wrap. Anything above 1 ends the current range: 1, 2, 5 gives [1, 2] and [5,
        // 5].
        if (*it - last != 1) {
            out.emplace_back(first, last);
            first = *it;
        }
        last = *it;
    }
    // The last range is still open when the loop ends.
    out.emplace_back(first, last);
    return out;
}

// An unset or empty variable gives the fallback. Base 0 lets the value be written in decimal, in
// hex with 0x or in octal with a leading 0.
uint32_t seed_from_environment(uint32_t fallback) {
    const char *s = getenv("TOLVNET_NUMBERSET_SEED");
    return s && *s ? (uint32_t)strtoul(s, nullptr, 0) : fallback;
}

}  // namespace

// A long random sequence of every operation on numbers near 0, near the
// middle and near 4294967295, mostly through the members and sometimes
// through the function interface, with an allocation failing now and then.
// After each step the result, the list, the walk and the number of range
// records must match a plain std::set.  Set TOLVNET_NUMBERSET_SEED to replay
// another sequence.
TEST_F(Numberset, RandomModel) {
    const uint32_t seed = seed_from_environment(20240611u);
    printf("number set model: seed %u (TOLVNET_NUMBERSET_SEED=%u replays it)\n", seed, seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must not be 0.
    auto below = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    // A number in one of three windows of 320 numbers.
    auto number = [&]() -> uint32_t {
        // Windows this narrow make operations hit the same numbers often enough to merge, split
        // and repeat. The middle one has 2147483648 in it, where a signed comparison would change
        // its mind.
        switch (below(3)) {
        case 0: return below(320);
        case 1: return 2147483488u + below(320);
        default: return kMax - below(320);
        }
    };
    // The end is cut off at the top instead of wrapping: from the top minus 3 with a length of 10,
    // the range ends at the top.
    auto range = [&](uint32_t *first, uint32_t *last) {
        *first = number();
        // One range in four may reach up to 79 numbers beyond its start, the others at most 11, so
        // that both short and wide ones occur.
        uint32_t len = below(4) == 0 ? below(80) : below(12);
        *last = kMax - *first < len ? kMax : *first + len;
    };

    CNumberset s;
    std::set<uint32_t> model;
    const int kSteps = 20000;
    for (int step = 0; step < kSteps; step++) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        const int op = (int)below(8);
        const bool via_functions = below(4) == 0;
        const bool fail_next = below(10) == 0;
        Ranges before = list_of(s);
        if (fail_next)
            slab_fail_nth(1);
        uint32_t first = 0, last = 0;
        bool result = false, expected = false;
        switch (op) {
        case 0: {  // insert_single
            first = number();
            // Worked out from the model before the call, independently of the set's answer.
            expected = !model.count(first);
            result = via_functions ? numberset_insert_single(&s, first) : s.insert_single(first);
            // The model follows the actual result, so an insert refused for lack of memory leaves
            // both sides unchanged. A wrong result does not slip through, as it is compared with
            // expected below.
            if (result)
                model.insert(first);
            break;
        }
        case 1:
        case 2: {  // insert_range
            range(&first, &last);
            // Counts in 64 bits: when last is 4294967295, a 32-bit counter would wrap to 0 and the
            // loop would not end. It stops at the first number that is missing, since one is
            // enough for a change.
            for (uint64_t n = first; n <= last && !expected; n++)
                expected = !model.count((uint32_t)n);
            result = via_functions ? numberset_insert_range(&s, first, last) : s.insert_range(first, last);
            if (result)
                for (uint64_t n = first; n <= last; n++)
                    model.insert((uint32_t)n);
            break;
        }
        case 3: {  // remove_single
            if (below(2) || model.empty()) {
                first = number();
            } else {  // mostly numbers that are in the set
                // Takes the nearest member at or above a random number, or the smallest member if
                // there is none. The branch above has ruled out an empty model.
                auto it = model.lower_bound(number());
                first = it == model.end() ? *model.begin() : *it;
            }
            expected = model.count(first) != 0;
            result = via_functions ? numberset_remove_single(&s, first) : s.remove_single(first);
            if (result)
                model.erase(first);
            break;
        }
        case 4: {  // remove_range
            range(&first, &last);
            auto it = model.lower_bound(first);
            // There is something to remove exactly when the first member not below first is also
            // not above last.
            expected = it != model.end() && *it <= last;
            result = via_functions ? numberset_remove_range(&s, first, last) : s.remove_range(first, last);
            if (result)
                model.erase(model.lower_bound(first), model.upper_bound(last));
            break;
        }
        case 5: {  // is_in_numberset
            first = number();
            expected = model.count(first) != 0;
            result = via_functions ? numberset_is_in_numberset(&s, first) : s.is_in_numberset(first);
            break;
        }
        case 6: {  // get_next_range from any number
            first = number();
            unsigned int f = 1, l = 0;
            result = via_functions ? numberset_get_next_range(&s, first, &f, &l) : s.get_next_range(first, &f, &l);
            Ranges r = ranges_of(model);
            expected = false;
            // The same rule stated on the model: inside a range but not at its end, the answer is
            // first + 1 up to the end; at the end, it is the whole next range if there is one; a
            // number in no range leaves expected false.
            for (size_t i = 0; i < r.size(); i++) {
                if (first < r[i].first || first > r[i].second)
                    continue;
                if (first < r[i].second) {
                    expected = true;
                    EXPECT_EQ(f, first + 1);
                    EXPECT_EQ(l, r[i].second);
                } else if (i + 1 < r.size()) {
                    expected = true;
                    EXPECT_EQ(f, r[i + 1].first);
                    EXPECT_EQ(l, r[i + 1].second);
                }
            }
            break;
        }
        default: {  // remove_range over a wide stretch now and then, to thin the set out
            if (below(8) == 0) {
                first = number();
                // Halfway from first to the top, computed without overflow. From 100 this gives
                // 2147483697, which clears the low window above 100 and about two thirds of the
                // middle one.
                last = first + (kMax - first) / 2;
                auto it = model.lower_bound(first);
                expected = it != model.end() && *it <= last;
                result = s.remove_range(first, last);
                if (result)
                    model.erase(model.lower_bound(first), model.upper_bound(last));
            } else {
                first = number();
                expected = model.count(first) != 0;
                result = s.is_in_numberset(first);
            }
            break;
        }
        }
        // Arming alone is not enough: an operation that needed no record passes the failure by and
        // is then judged like any other step.
        const bool failed = fail_next && slab_injected_failure_happened();
        slab_fail_nth(0);
        if (failed) {
            // The operation needed a range and did not get it.
            ASSERT_FALSE(result) << "op " << op << " [" << first << ", " << last << "]";
            ASSERT_EQ(list_of(s), before) << "op " << op << " [" << first << ", " << last << "]";
        } else {
            ASSERT_EQ(result, expected) << "op " << op << " [" << first << ", " << last << "]";
        }
        ASSERT_TRUE(valid(s)) << "op " << op << " [" << first << ", " << last << "]";
        Ranges expected_ranges = ranges_of(model);
        ASSERT_EQ(list_of(s), expected_ranges) << "op " << op << " [" << first << ", " << last << "]";
        // The walk is compared as well as the list, because it finds its way by searching for
        // numbers instead of just following the links.
        ASSERT_EQ(walk_of(s), expected_ranges);
        // One record for each range: a higher number would be a leaked record, found at the very
        // step that lost it.
        ASSERT_EQ(slab_live_blocks(), live_ + s.count) << "range records and ranges differ";
    }
    printf("number set model: %d steps, %u ranges and %zu numbers at the end\n", kSteps, s.count, model.size());
}

// Without a test allocator the ranges come from the system's malloc, not
// from the slab allocator; only the object of numberset_create is a slab
// block.
TEST(NumbersetAllocator, RangesComeFromMalloc) {
    // A plain TEST without the fixture, so the slab allocator is not installed for ranges here.
    tolvnet_test::SettleTemporaryBuffers();
    size_t live = slab_live_blocks();
    {
        CNumberset s;
        // Even numbers do not touch each other, so each stays a range of its own. The 500 records
        // must not show in the slab count.
        for (uint32_t n = 0; n < 1000; n += 2)
            ASSERT_TRUE(s.insert_single(n));
        EXPECT_EQ(s.count, 500u);
        EXPECT_EQ(slab_live_blocks(), live);
    }
    CNumberset *s = numberset_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(slab_live_blocks(), live + 1);
    EXPECT_TRUE(numberset_insert_range(s, 10, 20));
    EXPECT_TRUE(numberset_insert_range(s, 30, 40));
    // Two ranges later the count is still one higher than at the start, which is the set object
    // alone.
    EXPECT_EQ(slab_live_blocks(), live + 1);
    numberset_free(s);
    EXPECT_EQ(slab_live_blocks(), live);
}
