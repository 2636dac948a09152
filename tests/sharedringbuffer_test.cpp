// The shared ring buffer over a private block: the layout as stored, the
// placement of entries, wrap-around, ids, deletion and insertion with their
// moves, the two choices made for insertion and for a ring emptied by
// appending, damaged areas, and failures of the compaction's heap block.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "heap_ring.h"
#include "zelslab_control.h"

namespace {

using tolvnet_test::HeapRing;

constexpr uint32_t kMarker = SHARED_ENTRY_MARKER;

uint32_t Word(const HeapRing &h, uint32_t offset) {
    uint32_t v;
    memcpy(&v, h.area + offset, 4);
    return v;
}

// Appends an entry of size bytes filled with fill; the data pointer.
char *Append(HeapRing &h, unsigned int size, int fill) {
    char *p = static_cast<char *>(h.ring.AllocSpaceForLast(size));
    if (p)
        memset(p, fill, size);
    return p;
}

uint32_t Offset(HeapRing &h, const void *data) { return (uint32_t)(static_cast<const char *>(data) - h.area) - 20; }

// Ids of the entries from the oldest on, through GetFirst / GetNext.
std::vector<uint32_t> Ids(HeapRing &h) {
    std::vector<uint32_t> ids;
    for (void *p = h.ring.GetFirst(); p && ids.size() < 10000; p = h.ring.GetNext(p))
        ids.push_back(h.ring.GetID(p));
    return ids;
}

// Ids from the newest back, through GetLast / GetPrev, in age order.
std::vector<uint32_t> IdsBackwards(HeapRing &h) {
    std::vector<uint32_t> ids;
    for (void *p = h.ring.GetLast(); p && ids.size() < 10000; p = h.ring.GetPrev(p))
        ids.insert(ids.begin(), h.ring.GetID(p));
    return ids;
}

using Ids_t = std::vector<uint32_t>;

TEST(SharedRingLayout, FreshAreaIsAnEmptyRing) {
    HeapRing h(16, 500);
    EXPECT_EQ(h.ring.data_start, 28u);
    EXPECT_EQ(h.ring.GetFirst(), nullptr);
    EXPECT_EQ(h.ring.GetLast(), nullptr);
    EXPECT_FALSE(h.ring.wrapsAround());
    EXPECT_EQ(h.ring.getAvailableSpace(), 500u - 12 - 16);
    EXPECT_EQ(h.ring.DeleteFirst(), -1);
    EXPECT_EQ(h.ring.GetUserHeader(), h.area + 12);
}

// The area is a format that other processes read: header words at 0, 4, 8,
// entries from data_start with their five header words before the data.
TEST(SharedRingLayout, EntriesAsStoredInTheArea) {
    HeapRing h(8, 400);
    char *a = Append(h, 0, 0);
    char *b = Append(h, 5, 'b');
    char *c = Append(h, 1, 'c');
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a, h.area + 20 + 20);
    EXPECT_EQ(b, h.area + 40 + 20);
    EXPECT_EQ(c, h.area + 68 + 20);
    // Header: oldest, newest, last id.
    EXPECT_EQ(Word(h, 0), 20u);
    EXPECT_EQ(Word(h, 4), 68u);
    EXPECT_EQ(Word(h, 8), 3u);
    struct Expected {
        uint32_t offset, prev, next, size, id;
    } expected[] = {{20, 0, 40, 20, 1}, {40, 20, 68, 28, 2}, {68, 40, 0, 24, 3}};
    for (const Expected &x : expected) {
        SCOPED_TRACE(x.offset);
        EXPECT_EQ(Word(h, x.offset), x.prev);
        EXPECT_EQ(Word(h, x.offset + 4), x.next);
        EXPECT_EQ(Word(h, x.offset + 8), x.size);
        EXPECT_EQ(Word(h, x.offset + 12), x.id);
        // Written in this hold, which has not ended: pending (the live
        // marker follows at the outermost Unlock; the process tests see it).
        EXPECT_EQ(Word(h, x.offset + 16), SHARED_ENTRY_PENDING);
    }
    EXPECT_EQ(h.ring.getAvailableSpace(), 400u - 20 - 72);
    EXPECT_EQ(h.ring.P2O(b), 60u);
    EXPECT_EQ(h.ring.O2P(60), b);
}

TEST(SharedRingLayout, EntrySizesRoundUpToFourBytes) {
    struct {
        unsigned int size;
        uint32_t entry_size;
    } cases[] = {{0, 20}, {1, 24}, {2, 24}, {3, 24}, {4, 24}, {5, 28}, {8, 28}, {9, 32}, {100, 120}};
    for (const auto &c : cases) {
        HeapRing h(0, 300);
        char *p = Append(h, c.size, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(h.ring.GetEntry(p)->entry_size, c.entry_size) << "size " << c.size;
    }
}

// Three 24-byte entries fill the entry area; a fourth drops the oldest and
// takes its place at data_start.
TEST(SharedRingLayout, FourthEntryWrapsAroundIntoTheOldestPlace) {
    HeapRing h(0, 12 + 3 * 24);
    char *e1 = Append(h, 4, 1);
    char *e2 = Append(h, 4, 2);
    char *e3 = Append(h, 4, 3);
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(h.ring.getAvailableSpace(), 0u);
    char *e4 = Append(h, 4, 4);
    ASSERT_EQ(e4, e1);
    EXPECT_TRUE(h.ring.wrapsAround());
    EXPECT_EQ(h.ring.GetFirst(), e2);
    EXPECT_EQ(h.ring.GetLast(), e4);
    EXPECT_EQ(h.ring.GetID(e4), 4u);
    EXPECT_EQ(h.ring.GetNext(e3), e4);
    EXPECT_EQ(h.ring.GetPrev(e4), e3);
    EXPECT_EQ(Ids(h), (Ids_t{2, 3, 4}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{2, 3, 4}));
    EXPECT_EQ(h.ring.getAvailableSpace(), 0u);
    // And on: each append drops exactly one entry.
    ASSERT_EQ(Append(h, 4, 5), e2);
    EXPECT_EQ(Ids(h), (Ids_t{3, 4, 5}));
}

TEST(SharedRingLayout, IdAfterTheLastValueIsOne) {
    HeapRing h(0, 200);
    h.header()->last_id = 0xFFFFFFFEu;
    char *a = Append(h, 4, 1);
    char *b = Append(h, 4, 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(h.ring.GetID(a), 0xFFFFFFFFu);
    EXPECT_EQ(h.ring.GetID(b), 1u);
    EXPECT_EQ(h.header()->last_id, 1u);
    // Insertions count on the same way.
    h.header()->last_id = 0xFFFFFFFFu;
    char *c = static_cast<char *>(h.ring.AllocSpace(4, b));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(h.ring.GetID(c), 1u);
}

TEST(SharedRingLayout, GetEntryAcceptsOnlyLiveEntryData) {
    HeapRing h(8, 200);
    char *a = Append(h, 8, 1);
    char *b = Append(h, 8, 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(h.ring.GetEntry(a), reinterpret_cast<SharedEntry *>(a - 20));
    EXPECT_EQ(h.ring.GetEntryWithID(a, 1), reinterpret_cast<SharedEntry *>(a - 20));
    EXPECT_EQ(h.ring.GetEntryWithID(a, 2), nullptr);
    char outside[64];
    const struct {
        const char *what;
        void *data;
    } rejected[] = {
        {"user header", h.area + 12},      {"ring header", h.area + 4},
        {"inside an entry's data", a + 4}, {"misaligned", a + 1},
        {"past the area", h.area + 200},   {"far past the area", h.area + 100000},
        {"another block", outside + 32},   {"null", nullptr},
    };
    for (const auto &r : rejected)
        EXPECT_EQ(h.ring.GetEntry(r.data), nullptr) << r.what;
    // A header whose size does not fit the area is no entry.
    h.entry_at(Offset(h, b))->entry_size = 1000;
    EXPECT_EQ(h.ring.GetEntry(b), nullptr);
    h.entry_at(Offset(h, b))->entry_size = 30;
    EXPECT_EQ(h.ring.GetEntry(b), nullptr);
    h.entry_at(Offset(h, b))->entry_size = 28;
    EXPECT_NE(h.ring.GetEntry(b), nullptr);
    h.ring.Delete(b);
    EXPECT_EQ(h.ring.GetEntry(b), nullptr);
}

TEST(SharedRingLayout, IsValidPointerFollowsDeletionAndId) {
    HeapRing h(0, 200);
    char *a = Append(h, 8, 1);
    char *b = Append(h, 8, 2);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(h.ring.IsValidPointer(a, 1));
    EXPECT_FALSE(h.ring.IsValidPointer(a, 2));
    EXPECT_TRUE(h.ring.IsValidPointer(b, 2));
    h.ring.Delete(b);
    EXPECT_FALSE(h.ring.IsValidPointer(b, 2));
    // Deleting the oldest moves the next one into its place: the pointer
    // is live, but for another id.
    char *c = Append(h, 8, 3);
    h.ring.Delete(a);
    EXPECT_FALSE(h.ring.IsValidPointer(a, 1));
    EXPECT_TRUE(h.ring.IsValidPointer(a, 3));
    EXPECT_FALSE(h.ring.IsValidPointer(c, 3));
}

TEST(SharedRingLayout, RecalculateOffsetsLinksARunFromDataStart) {
    HeapRing h(4, 300);
    // Three entries laid down by hand, without links.
    uint32_t offsets[] = {16, 40, 68};
    uint32_t sizes[] = {24, 28, 20};
    for (int i = 0; i < 3; i++) {
        SharedEntry *e = h.entry_at(offsets[i]);
        *e = SharedEntry{77, 77, sizes[i], (uint32_t)(10 + i), kMarker};
    }
    h.ring.recalculateOffsets(68);
    EXPECT_EQ(h.header()->first_entry, 16u);
    EXPECT_EQ(h.header()->last_entry, 68u);
    EXPECT_EQ(Ids(h), (Ids_t{10, 11, 12}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{10, 11, 12}));
    // Up to the middle one: that one becomes the newest.
    h.ring.recalculateOffsets(40);
    EXPECT_EQ(h.header()->last_entry, 40u);
    EXPECT_EQ(h.entry_at(40)->next_offset, 0u);
    EXPECT_EQ(Ids(h), (Ids_t{10, 11}));
}

TEST(SharedRingDelete, NewestIsUnlinkedOnly) {
    HeapRing h(0, 300);
    char *a = Append(h, 8, 'a');
    char *b = Append(h, 8, 'b');
    char *c = Append(h, 8, 'c');
    h.ring.Delete(c);
    EXPECT_EQ(Ids(h), (Ids_t{1, 2}));
    EXPECT_EQ(h.ring.GetLast(), b);
    EXPECT_EQ(h.ring.GetFirst(), a);
    EXPECT_EQ(h.entry_at(Offset(h, c))->marker, 0u);
    EXPECT_FALSE(h.ring.IsValidPointer(c, 3));
    h.ring.Delete(b);
    h.ring.Delete(a);
    EXPECT_EQ(h.header()->first_entry, 0u);
    EXPECT_EQ(h.header()->last_entry, 0u);
    EXPECT_EQ(h.ring.getAvailableSpace(), 300u - 12);
}

TEST(SharedRingDelete, OldestOfAStraightRingMovesTheOthersDown) {
    HeapRing h(0, 300);
    char *a = Append(h, 8, 'a');
    char *b = Append(h, 12, 'b');
    char *c = Append(h, 4, 'c');
    ASSERT_TRUE(a && b && c);
    h.ring.Delete(a);
    // b and c moved down by a's 28 bytes, with their ids and data.
    EXPECT_EQ(h.ring.GetFirst(), a);
    EXPECT_EQ(h.ring.GetID(a), 2u);
    EXPECT_EQ(a[0], 'b');
    EXPECT_EQ(a[11], 'b');
    char *c_now = static_cast<char *>(h.ring.GetNext(a));
    EXPECT_EQ(c_now, c - 28);
    EXPECT_EQ(h.ring.GetID(c_now), 3u);
    EXPECT_EQ(c_now[3], 'c');
    EXPECT_FALSE(h.ring.IsValidPointer(a, 1));
    EXPECT_FALSE(h.ring.IsValidPointer(b, 2));
    EXPECT_FALSE(h.ring.IsValidPointer(c, 3));
    EXPECT_EQ(h.header()->first_entry, 12u);
    EXPECT_EQ(h.header()->last_entry, 12u + 32);
    EXPECT_EQ(h.ring.getAvailableSpace(), 300u - 12 - 32 - 24);
}

// In a wrapped ring, entries of the lower run move up into the gap at the
// top as long as they fit there; the first that does not goes to data_start.
TEST(SharedRingDelete, WrappedRingClosesTheGapAcrossTheTop) {
    HeapRing h(0, 12 + 4 * 28);
    char *e1 = Append(h, 8, 1);
    Append(h, 8, 2);
    Append(h, 8, 3);
    Append(h, 8, 4);
    char *e5 = Append(h, 8, 5);  // drops 1, at data_start
    char *e6 = Append(h, 8, 6);  // drops 2
    ASSERT_EQ(e5, e1);
    ASSERT_TRUE(h.ring.wrapsAround());
    EXPECT_EQ(Ids(h), (Ids_t{3, 4, 5, 6}));
    // Delete 3 (oldest, upper run): 4 moves down, 5 fits behind it at the
    // top, 6 no longer does and moves to data_start.
    void *e3 = h.ring.GetFirst();
    h.ring.Delete(e3);
    EXPECT_EQ(Ids(h), (Ids_t{4, 5, 6}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{4, 5, 6}));
    EXPECT_TRUE(h.ring.wrapsAround());
    EXPECT_EQ(h.header()->first_entry, 12u + 56);
    EXPECT_EQ(h.header()->last_entry, 12u);
    EXPECT_EQ(h.ring.getAvailableSpace(), 56u - 28);
    EXPECT_FALSE(h.ring.IsValidPointer(e6, 6));
    for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
        EXPECT_EQ(*static_cast<char *>(p), (char)h.ring.GetID(p));
}

TEST(SharedRingDelete, FirstAndAllAndId) {
    HeapRing h(8, 200);
    memset(h.ring.GetUserHeader(), 0x5A, 8);
    char *a = Append(h, 8, 1);
    Append(h, 8, 2);
    EXPECT_EQ(h.ring.DeleteFirst(), 0);
    EXPECT_EQ(Ids(h), (Ids_t{2}));
    // Dropping the oldest moves nothing.
    EXPECT_EQ(h.header()->first_entry, Offset(h, a) + 28);
    EXPECT_EQ(h.ring.GetID(a), 0u);
    EXPECT_EQ(h.ring.DeleteFirst(), 0);
    EXPECT_EQ(h.header()->last_entry, 0u);
    EXPECT_EQ(h.ring.DeleteFirst(), -1);
    Append(h, 8, 3);
    h.ring.DeleteAll();
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(h.area[i], 0) << "byte " << i;
    char *b = Append(h, 8, 4);
    EXPECT_EQ(h.ring.GetID(b), 1u);
}

// A hold set up without Lock (a heap ring is held from the start), used from
// a thread that has not yet had its id looked up: the walks, GetID and
// DeleteFirst still run under that hold and take no lock of their own.
TEST(SharedRingDelete, HoldSetUpWithoutLockInAFreshThread) {
    Ids_t forwards, backwards, after;
    int dropped = -2;
    unsigned int depth = 0;
    std::thread t([&] {
        HeapRing h(0, 212);
        for (int i = 1; i <= 3; i++)
            Append(h, 8, i);
        forwards = Ids(h);
        backwards = IdsBackwards(h);
        dropped = h.ring.DeleteFirst();
        after = Ids(h);
        depth = h.ring.lock_depth;
    });
    t.join();
    EXPECT_EQ(forwards, (Ids_t{1, 2, 3}));
    EXPECT_EQ(backwards, (Ids_t{1, 2, 3}));
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(after, (Ids_t{2, 3}));
    EXPECT_EQ(depth, 1u);
}

// Before the newest entry of a wrapped ring: the ring is compacted to one run
// from data_start and the new entry sits before the newest.
TEST(SharedRingInsert, BeforeTheNewestOfAWrappedRingCompacts) {
    HeapRing h(4, 16 + 5 * 24);
    for (int i = 1; i <= 7; i++)
        ASSERT_NE(Append(h, 4, i), nullptr);
    ASSERT_EQ(h.ring.DeleteFirst(), 0);  // room for the insertion
    ASSERT_TRUE(h.ring.wrapsAround());
    EXPECT_EQ(Ids(h), (Ids_t{4, 5, 6, 7}));
    void *last = h.ring.GetLast();
    char *fresh = static_cast<char *>(h.ring.AllocSpace(4, last));
    ASSERT_NE(fresh, nullptr);
    memset(fresh, 8, 4);
    EXPECT_FALSE(h.ring.wrapsAround());
    EXPECT_EQ(h.header()->first_entry, h.ring.data_start);
    EXPECT_EQ(Ids(h), (Ids_t{4, 5, 6, 8, 7}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{4, 5, 6, 8, 7}));
    EXPECT_EQ(h.ring.GetNext(fresh), h.ring.GetLast());
    for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
        EXPECT_EQ(*static_cast<char *>(p), (char)h.ring.GetID(p));
    EXPECT_EQ(h.ring.getAvailableSpace(), 0u);
}

TEST(SharedRingInsert, BeforeTheOldestNeedsFreeSpace) {
    HeapRing h(0, 12 + 3 * 24);
    Append(h, 4, 1);
    Append(h, 4, 2);
    Append(h, 4, 3);
    // Full: nothing older than the oldest can make room, and nothing goes.
    EXPECT_EQ(h.ring.AllocSpace(4, h.ring.GetFirst()), nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{1, 2, 3}));
    // With room it works, and the new entry is the oldest.
    h.ring.Delete(h.ring.GetLast());
    char *p = static_cast<char *>(h.ring.AllocSpace(4, h.ring.GetFirst()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, h.ring.GetFirst());
    EXPECT_EQ(Ids(h), (Ids_t{4, 1, 2}));
}

TEST(SharedRingInsert, DropsOnlyOlderEntriesAndOnlyAsManyAsNeeded) {
    HeapRing h(0, 12 + 6 * 24);
    for (int i = 1; i <= 6; i++)
        Append(h, 4, i);
    void *e4 = h.ring.GetNext(h.ring.GetNext(h.ring.GetNext(h.ring.GetFirst())));
    ASSERT_EQ(h.ring.GetID(e4), 4u);
    // 48 bytes before 4: entries 1 and 2 go, 3 stays.
    char *p = static_cast<char *>(h.ring.AllocSpace(28, e4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{3, 7, 4, 5, 6}));
    // Before 3 nothing can be dropped: the ring stays as it is.
    EXPECT_EQ(h.ring.AllocSpace(4, h.ring.GetFirst()), nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{3, 7, 4, 5, 6}));
    // More than all older entries give (124 bytes against 120): refused,
    // nothing dropped.
    EXPECT_EQ(h.ring.AllocSpace(101, h.ring.GetLast()), nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{3, 7, 4, 5, 6}));
}

// A request larger than the entry area can never succeed: it is refused
// before anything is dropped for it.
TEST(SharedRingAppend, TooLargeRequestDropsNothing) {
    HeapRing h(0, 212);
    Append(h, 40, 1);
    Append(h, 40, 2);
    const unsigned int sizes[] = {181, 200, 1000, 0xFFFFFFEDu, 0xFFFFFFFFu};
    for (unsigned int size : sizes) {
        EXPECT_EQ(h.ring.AllocSpaceForLast(size), nullptr) << size;
        EXPECT_EQ(h.ring.AllocSpace(size, h.ring.GetLast()), nullptr) << size;
        EXPECT_EQ(Ids(h), (Ids_t{1, 2})) << size;
    }
    // The largest entry that fits the entry area takes all of it.
    char *p = Append(h, 180, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{3}));
    EXPECT_EQ(h.ring.getAvailableSpace(), 0u);
}

// When dropping the oldest entries empties the ring, the entry is placed in
// the empty area at once instead of failing.
TEST(SharedRingAppend, EmptiedRingTakesTheEntryAtOnce) {
    HeapRing h(0, 12 + 100);
    Append(h, 40, 1);  // 60 bytes at 12
    Append(h, 10, 2);  // 32 bytes at 72
    // 80 bytes: neither after the newest nor before the oldest; dropping
    // both empties the ring, then it fits.
    char *p = Append(h, 60, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, h.area + 12 + 20);
    EXPECT_EQ(Ids(h), (Ids_t{3}));
    EXPECT_EQ(h.header()->last_id, 3u);
}

// The compaction of an insertion leaves no live header behind: neither at
// the old places above the compacted run nor inside the new entry's data.
TEST(SharedRingInsert, OldPointersOfMovedEntriesNoLongerPass) {
    struct Kept {
        void *data;
        uint32_t id;
    };
    {
        // Straight ring away from data_start: every entry moves down.
        HeapRing h(0, 12 + 10 * 24);
        for (int i = 1; i <= 8; i++)
            Append(h, 4, i);
        for (int i = 0; i < 4; i++)
            h.ring.DeleteFirst();
        std::vector<Kept> kept;
        for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
            kept.push_back(Kept{p, h.ring.GetID(p)});
        ASSERT_EQ(kept.size(), 4u);
        ASSERT_NE(h.ring.AllocSpace(4, kept[2].data), nullptr);
        for (const Kept &k : kept) {
            EXPECT_FALSE(h.ring.IsValidPointer(k.data, k.id)) << "id " << k.id;
            EXPECT_EQ(h.ring.GetEntryWithID(k.data, k.id), nullptr) << "id " << k.id;
        }
    }
    {
        // One run at data_start; a large entry before the oldest moves the
        // others up, over their old headers, which end up in its data.
        HeapRing h(0, 12 + 10 * 24);
        for (int i = 1; i <= 4; i++)
            Append(h, 4, i);
        std::vector<Kept> kept;
        for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
            kept.push_back(Kept{p, h.ring.GetID(p)});
        void *fresh = h.ring.AllocSpace(3 * 24 - 20, kept[0].data);
        ASSERT_EQ(fresh, kept[0].data);
        for (size_t i = 1; i < kept.size(); i++) {
            EXPECT_FALSE(h.ring.IsValidPointer(kept[i].data, kept[i].id)) << "id " << kept[i].id;
        }
        EXPECT_EQ(Ids(h), (Ids_t{5, 1, 2, 3, 4}));
    }
    {
        // Wrapped ring: upper run down to data_start, lower run behind it.
        HeapRing h(0, 12 + 10 * 24);
        for (int i = 1; i <= 13; i++)
            Append(h, 4, i);
        h.ring.DeleteFirst();
        h.ring.DeleteFirst();
        ASSERT_TRUE(h.ring.wrapsAround());
        std::vector<Kept> kept;
        for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
            kept.push_back(Kept{p, h.ring.GetID(p)});
        ASSERT_NE(h.ring.AllocSpace(4, kept[6].data), nullptr);
        EXPECT_FALSE(h.ring.wrapsAround());
        size_t still = 0;
        for (const Kept &k : kept) {
            // An entry that did not move keeps its pointer; none of the
            // others passes at its old place.
            bool live = h.ring.IsValidPointer(k.data, k.id);
            bool found_there = false;
            for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p))
                if (p == k.data && h.ring.GetID(p) == k.id)
                    found_there = true;
            EXPECT_EQ(live, found_there) << "id " << k.id;
            still += live;
        }
        EXPECT_LT(still, kept.size());
    }
}

// ---------------------------------------------------------------------------
// Damaged areas: whatever the area holds, walks end, every pointer handed out
// lies in the area, and the ring can be used again.

// Walks both ways and checks that everything handed out is an entry inside
// the area.  Returns the number of entries seen forwards.
size_t CheckedWalk(HeapRing &h) {
    size_t limit = h.ring.area_size / 20 + 2;
    size_t n = 0;
    for (void *p = h.ring.GetFirst(); p; p = h.ring.GetNext(p)) {
        EXPECT_LE(++n, limit) << "the walk does not end";
        if (n > limit)
            break;
        SharedEntry *e = h.ring.GetEntry(p);
        EXPECT_NE(e, nullptr);
        if (!e)
            break;
        EXPECT_GE(static_cast<char *>(p), h.area + h.ring.data_start + 20);
        EXPECT_LE(static_cast<char *>(p) - 20 + e->entry_size, h.area + h.ring.area_size);
    }
    size_t back = 0;
    for (void *p = h.ring.GetLast(); p; p = h.ring.GetPrev(p)) {
        EXPECT_LE(++back, limit) << "the backward walk does not end";
        if (back > limit)
            break;
    }
    return n;
}

struct Damage {
    const char *what;
    std::function<void(HeapRing &)> apply;
    size_t entries_seen;  // forwards walk right after the damage
};

TEST(SharedRingDamage, WalksEndAtWhatDoesNotCheckOut) {
    // Five 28-byte entries at 12, 40, 68, 96, 124 in a 12 + 200 byte area.
    const Damage cases[] = {
        {"oldest offset outside the area", [](HeapRing &h) { h.header()->first_entry = 0xFFFFFFF0u; }, 0},
        {"oldest offset in the ring header", [](HeapRing &h) { h.header()->first_entry = 4; }, 0},
        {"newest offset outside the area", [](HeapRing &h) { h.header()->last_entry = 5000; }, 5},
        {"newest offset into an entry's middle", [](HeapRing &h) { h.header()->last_entry = 76; }, 3},
        {"next into an entry's middle", [](HeapRing &h) { h.entry_at(40)->next_offset = 72; }, 2},
        {"next past the area", [](HeapRing &h) { h.entry_at(68)->next_offset = 0x7FFFFFFC; }, 3},
        {"next back to the oldest", [](HeapRing &h) { h.entry_at(124)->next_offset = 12; }, 5},
        {"cycle in the middle",
         [](HeapRing &h) {
             h.entry_at(96)->next_offset = 40;
             h.entry_at(40)->prev_offset = 96;
         },
         1},
        {"next to itself", [](HeapRing &h) { h.entry_at(68)->next_offset = 68; }, 3},
        {"size zero", [](HeapRing &h) { h.entry_at(40)->entry_size = 0; }, 1},
        {"size past the area", [](HeapRing &h) { h.entry_at(96)->entry_size = 0xFFFFFFF0u; }, 3},
        {"size not a multiple of 4", [](HeapRing &h) { h.entry_at(12)->entry_size = 27; }, 0},
        {"marker cleared", [](HeapRing &h) { h.entry_at(68)->marker = 0; }, 2},
        {"back link wrong", [](HeapRing &h) { h.entry_at(96)->prev_offset = 40; }, 3},
        {"newest before the oldest, overlapping",
         [](HeapRing &h) {
             h.header()->first_entry = 68;
             h.entry_at(68)->prev_offset = 0;
             h.header()->last_entry = 40;
         },
         3},
        {"both ends at one middle entry",
         [](HeapRing &h) {
             h.header()->first_entry = 68;
             h.header()->last_entry = 68;
         },
         1},
        {"all ones", [](HeapRing &h) { memset(h.area, 0xFF, 212); }, 0},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        HeapRing h(0, 212);
        for (int i = 1; i <= 5; i++)
            ASSERT_NE(Append(h, 8, i), nullptr);
        d.apply(h);
        size_t seen = CheckedWalk(h);
        EXPECT_EQ(seen, d.entries_seen);
        // Every changing operation keeps to the area and ends.
        EXPECT_LE(h.ring.getAvailableSpace(), 212u - 12);
        char *p = Append(h, 8, 6);
        if (p)
            CheckedWalk(h);
        void *first = h.ring.GetFirst();
        if (first) {
            void *q = h.ring.AllocSpace(8, h.ring.GetLast());
            if (q)
                memset(q, 7, 8);
        }
        CheckedWalk(h);
        h.ring.Delete(h.ring.GetFirst());
        h.ring.Delete(h.area + 40 + 20);
        CheckedWalk(h);
        for (int i = 0; i < 20; i++)
            h.ring.DeleteFirst();
        EXPECT_EQ(h.ring.GetFirst(), nullptr);
        // DeleteAll starts afresh.
        h.ring.DeleteAll();
        EXPECT_EQ(CheckedWalk(h), 0u);
        ASSERT_NE(Append(h, 8, 1), nullptr);
        EXPECT_EQ(Ids(h), (Ids_t{1}));
    }
}

// After an oldest entry that does not check out, the ring is empty: the next
// append starts it again at data_start.
TEST(SharedRingDamage, AppendAfterABrokenOldestStartsAfresh) {
    HeapRing h(0, 212);
    for (int i = 1; i <= 3; i++)
        Append(h, 8, i);
    h.entry_at(12)->marker = 0;
    char *p = Append(h, 8, 4);
    ASSERT_EQ(p, h.area + 12 + 20);
    EXPECT_EQ(Ids(h), (Ids_t{4}));
    EXPECT_EQ(h.header()->first_entry, 12u);
    EXPECT_EQ(h.header()->last_entry, 12u);
}

// A holder that died between linking a new entry and updating the header
// leaves the newest entry's successor set: the walks end at the newest entry
// the header names, and the next change takes the linked entry as the newest.
TEST(SharedRingDamage, AppendCutShortAfterLinkingIsCompleted) {
    HeapRing h(0, 212);
    Append(h, 8, 1);
    char *second = Append(h, 8, 2);
    char *third = Append(h, 8, 3);
    // Back to the state between linking the third and setting last_entry.
    h.header()->last_entry = 40;
    EXPECT_EQ(Ids(h), (Ids_t{1, 2}));
    EXPECT_EQ(h.ring.GetLast(), second);
    char *fourth = Append(h, 8, 4);
    EXPECT_EQ(fourth, third + 28);
    EXPECT_EQ(Ids(h), (Ids_t{1, 2, 3, 4}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{1, 2, 3, 4}));
    EXPECT_EQ(h.header()->last_entry, 96u);
}

// A holder that died between dropping the oldest entry and clearing the new
// oldest's back link: the next change finishes the job.
TEST(SharedRingDamage, DropCutShortIsCompleted) {
    HeapRing h(0, 212);
    for (int i = 1; i <= 3; i++)
        Append(h, 8, i);
    h.header()->first_entry = 40;  // entry at 40 still links back to 12
    EXPECT_EQ(Ids(h), (Ids_t{2, 3}));
    EXPECT_EQ(h.ring.DeleteFirst(), 0);
    EXPECT_EQ(Ids(h), (Ids_t{3}));
    EXPECT_EQ(h.entry_at(68)->prev_offset, 0u);
}

// An insertion checks the whole ring first: behind a broken link the ring
// ends, and an entry behind it cannot be inserted before.
TEST(SharedRingDamage, InsertionCutsTheRingAtABrokenLink) {
    HeapRing h(0, 212);
    for (int i = 1; i <= 5; i++)
        Append(h, 8, i);
    char *fourth = h.area + 96 + 20;
    h.entry_at(68)->next_offset = 72;
    EXPECT_EQ(h.ring.AllocSpace(8, fourth), nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{1, 2, 3}));
    EXPECT_EQ(IdsBackwards(h), (Ids_t{1, 2, 3}));
    void *p = h.ring.AllocSpace(8, h.ring.GetLast());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Ids(h), (Ids_t{1, 2, 6, 3}));
}

// ---------------------------------------------------------------------------
// The compaction of a wrapped ring copies its lower run through a heap
// block: when that block cannot be had, the insertion fails and the ring is
// as it was.

TEST(SharedRingAllocationFailure, WrappedInsertion) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        HeapRing h(4, 16 + 10 * 28);
        for (int i = 1; i <= 13; i++)
            Append(h, 8, i);
        h.ring.DeleteFirst();
        h.ring.DeleteFirst();
        EXPECT_TRUE(h.ring.wrapsAround());
        std::vector<uint32_t> before = Ids(h);
        std::vector<char> area_before(h.area, h.area + h.ring.area_size);
        void *target = h.ring.GetLast();
        void *p = h.ring.AllocSpace(8, target);
        if (!p) {
            // Nothing changed: not a byte of the area.
            EXPECT_EQ(0, memcmp(area_before.data(), h.area, h.ring.area_size));
            EXPECT_EQ(Ids(h), before);
            return false;
        }
        memset(p, 0, 8);
        std::vector<uint32_t> after = before;
        after.insert(after.end() - 1, 14);
        EXPECT_EQ(Ids(h), after);
        EXPECT_FALSE(h.ring.wrapsAround());
        return true;
    });
}

TEST(SharedRingAllocationFailure, SeveralInsertionsInARow) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        HeapRing h(0, 12 + 12 * 24);
        bool ok = true;
        for (int round = 0; round < 4; round++) {
            for (int i = 0; i < 7; i++)
                Append(h, 4, i);
            h.ring.DeleteFirst();
            h.ring.DeleteFirst();
            void *mid = h.ring.GetNext(h.ring.GetNext(h.ring.GetFirst()));
            void *p = h.ring.AllocSpace(4, mid);
            if (!p)
                ok = false;
            CheckedWalk(h);
        }
        return ok;
    });
}

// ---------------------------------------------------------------------------
// Without a mapping everything fails softly.

TEST(SharedRingUnmapped, EverythingFailsSoftly) {
    SharedRingBuffer ring(0, 4096);
    EXPECT_EQ(ring.Lock(), 0u);
    ring.Unlock(1);
    EXPECT_EQ(ring.GetFirst(), nullptr);
    EXPECT_EQ(ring.GetLast(), nullptr);
    char buf[64] = {};
    EXPECT_EQ(ring.GetNext(buf + 20), nullptr);
    EXPECT_EQ(ring.GetPrev(buf + 20), nullptr);
    EXPECT_FALSE(ring.IsValidPointer(buf + 20, 1));
    EXPECT_EQ(ring.GetEntry(buf + 20), nullptr);
    EXPECT_EQ(ring.AllocSpace(8, nullptr), nullptr);
    EXPECT_EQ(ring.AllocSpaceInbetween(buf + 20, 8), nullptr);
    EXPECT_EQ(ring.DeleteFirst(), -1);
    EXPECT_EQ(ring.GetID(buf + 20), 0u);
    ring.Delete(buf + 20);
    ring.DeleteAll();
    EXPECT_EQ(ring.base, nullptr);
    EXPECT_EQ(ring.lock_owner, -1);
}

}  // namespace
