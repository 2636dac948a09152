// The shared ring buffer against a reference model: a long random sequence of
// appends, insertions, deletions and walks, each step checked against a
// plain list of the entries in age order with their ids, offsets and data,
// and against the layout rules read straight from the area (at most two
// runs, no gaps, links that agree, the free space the header implies).
//
// The seed is printed; TOLVNET_RING_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "heap_ring.h"

namespace {

using tolvnet_test::HeapRing;

struct ModelEntry {
    uint32_t id;
    uint32_t offset;
    uint32_t size;
    std::vector<uint8_t> data;  // size - 20 bytes, as the test wrote them
};

// The ring as a list, with the placement rules written out plainly.
class Model {
  public:
    Model(uint32_t user_header_size, uint32_t area_size) : data_start(user_header_size + 12), area_size(area_size) {}

    static uint32_t Need(uint64_t size) { return (uint32_t)((size + 20 + 3) & ~(uint64_t)3); }
    bool Fits(uint64_t size) const { return (size + 20 + 3) / 4 * 4 <= area_size - data_start; }

    bool Wrapped() const { return !q.empty() && q.back().offset < q.front().offset; }
    uint32_t End() const { return q.back().offset + q.back().size; }
    uint32_t Available() const {
        if (q.empty())
            return area_size - data_start;
        if (Wrapped())
            return q.front().offset - End();
        return (q.front().offset - data_start) + (area_size - End());
    }
    uint32_t NextId() {
        if (++last_id == 0)
            last_id = 1;
        return last_id;
    }

    // Returns the index of the new entry, or -1.
    int Append(uint64_t size) {
        if (!Fits(size))
            return -1;
        uint32_t need = Need(size);
        for (;;) {
            uint32_t place = 0;
            if (q.empty()) {
                place = data_start;
            } else if (!Wrapped()) {
                if (area_size - End() >= need)
                    place = End();
                else if (q.front().offset - data_start >= need)
                    place = data_start;
            } else if (q.front().offset - End() >= need) {
                place = End();
            }
            if (place) {
                q.push_back(ModelEntry{NextId(), place, need, {}});
                return (int)q.size() - 1;
            }
            q.pop_front();
        }
    }

    void Erase(size_t k) {
        if (k + 1 == q.size()) {
            q.pop_back();
            return;
        }
        uint32_t hole = q[k].offset;
        q.erase(q.begin() + k);
        for (size_t i = k; i < q.size(); i++) {
            uint32_t dest = area_size - hole >= q[i].size ? hole : data_start;
            q[i].offset = dest;
            hole = dest + q[i].size;
        }
    }

    // Returns the index of the new entry, or -1.
    int InsertBefore(size_t k, uint64_t size) {
        if (!Fits(size))
            return -1;
        uint32_t need = Need(size);
        if (Available() < need) {
            uint64_t older = 0;
            for (size_t i = 0; i < k; i++)
                older += q[i].size;
            if (older < need)
                return -1;
            while (Available() < need) {
                q.pop_front();
                k--;
            }
        }
        uint32_t offset = data_start;
        for (size_t i = 0; i < q.size(); i++) {
            if (i == k)
                offset += need;
            q[i].offset = offset;
            offset += q[i].size;
        }
        uint32_t at = k == 0 ? data_start : q[k - 1].offset + q[k - 1].size;
        q.insert(q.begin() + k, ModelEntry{NextId(), at, need, {}});
        return (int)k;
    }

    uint32_t data_start;
    uint32_t area_size;
    uint32_t last_id = 0;
    std::deque<ModelEntry> q;
};

// The layout rules, read from the area alone.
void CheckLayout(HeapRing &h, uint32_t data_start, uint32_t area_size, std::vector<uint32_t> *offsets) {
    const SharedRingHeader *hdr = h.header();
    offsets->clear();
    if (hdr->first_entry == 0) {
        EXPECT_EQ(hdr->last_entry, 0u);
        EXPECT_EQ(h.ring.getAvailableSpace(), area_size - data_start);
        return;
    }
    uint32_t offset = hdr->first_entry;
    uint32_t prev = 0;
    int breaks = 0;
    for (size_t n = 0; n <= area_size / 20; n++) {
        ASSERT_GE(offset, data_start);
        ASSERT_LE(offset + 20, area_size);
        const SharedEntry *e = h.entry_at(offset);
        // Every entry was made in the heap ring's one hold: still pending.
        ASSERT_EQ(e->marker, SHARED_ENTRY_PENDING);
        ASSERT_EQ(e->prev_offset, prev);
        ASSERT_EQ(e->entry_size % 4, 0u);
        ASSERT_LE(offset + e->entry_size, area_size);
        offsets->push_back(offset);
        if (e->next_offset == 0)
            break;
        if (e->next_offset != offset + e->entry_size) {
            // The only break allowed: from the top of the upper run back to
            // data_start.
            ASSERT_EQ(e->next_offset, data_start);
            breaks++;
        }
        prev = offset;
        offset = e->next_offset;
    }
    ASSERT_EQ(offset, hdr->last_entry) << "the list does not end at the newest entry";
    ASSERT_LE(breaks, 1);
    uint32_t end = hdr->last_entry + h.entry_at(hdr->last_entry)->entry_size;
    uint32_t used = 0;
    for (uint32_t o : *offsets)
        used += h.entry_at(o)->entry_size;
    if (breaks == 1) {
        ASSERT_LT(hdr->last_entry, hdr->first_entry);
        ASSERT_LE(end, hdr->first_entry);
        EXPECT_EQ(h.ring.getAvailableSpace(), hdr->first_entry - end);
    } else {
        ASSERT_LE(hdr->first_entry, hdr->last_entry);
        EXPECT_EQ(h.ring.getAvailableSpace(), area_size - data_start - used);
    }
}

void CheckAgainstModel(HeapRing &h, const Model &m) {
    std::vector<uint32_t> offsets;
    CheckLayout(h, m.data_start, m.area_size, &offsets);
    if (testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(offsets.size(), m.q.size());
    EXPECT_EQ(h.header()->last_id, m.last_id);
    EXPECT_EQ(h.ring.wrapsAround(), m.Wrapped());
    EXPECT_EQ(h.ring.getAvailableSpace(), m.Available());
    // Forwards and backwards through the walking operations.
    void *p = h.ring.GetFirst();
    for (size_t i = 0; i < m.q.size(); i++) {
        const ModelEntry &me = m.q[i];
        ASSERT_EQ(p, h.area + me.offset + 20) << "entry " << i << " of " << m.q.size();
        SharedEntry *e = h.ring.GetEntryWithID(p, me.id);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->entry_size, me.size);
        ASSERT_EQ(h.ring.GetID(p), me.id);
        if (!me.data.empty()) {
            ASSERT_EQ(0, memcmp(p, me.data.data(), me.data.size())) << "data of entry id " << me.id;
        }
        p = h.ring.GetNext(p);
    }
    EXPECT_EQ(p, nullptr);
    p = h.ring.GetLast();
    for (size_t i = m.q.size(); i-- > 0;) {
        ASSERT_EQ(p, h.area + m.q[i].offset + 20);
        p = h.ring.GetPrev(p);
    }
    EXPECT_EQ(p, nullptr);
}

struct Remembered {
    void *data;
    uint32_t id;
};

// Right after an operation, before the new entry's data is written: an old
// data pointer passes IsValidPointer with its id exactly when that entry is
// still live at the same place.
void CheckOldPointers(HeapRing &h, const Model &m, const std::vector<Remembered> &old) {
    for (const Remembered &r : old) {
        bool expected = false;
        for (const ModelEntry &me : m.q)
            if (me.id == r.id && h.area + me.offset + 20 == r.data)
                expected = true;
        ASSERT_EQ(h.ring.IsValidPointer(r.data, r.id), expected) << "old pointer of id " << r.id;
    }
}

std::string Describe(const Model &m) {
    std::string s;
    char buf[64];
    for (const ModelEntry &me : m.q) {
        snprintf(buf, sizeof buf, " [%u @%u +%u]", me.id, me.offset, me.size);
        s += buf;
    }
    return s.empty() ? " empty" : s;
}

void Fill(std::mt19937 &rng, ModelEntry *me, void *data) {
    me->data.resize(me->size - 20);
    for (uint8_t &b : me->data)
        b = (uint8_t)rng();
    if (!me->data.empty())
        memcpy(data, me->data.data(), me->data.size());
}

struct Config {
    uint32_t user_header_size;
    uint32_t area_size;
    uint32_t small_max;  // typical data sizes 0..small_max
    int steps;
};

void RunModel(const Config &cfg, uint32_t seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", area " << cfg.area_size << ", user header "
                                    << cfg.user_header_size);
    HeapRing h(cfg.user_header_size, cfg.area_size);
    Model m(cfg.user_header_size, cfg.area_size);
    std::mt19937 rng(seed);
    uint32_t entry_area = cfg.area_size - m.data_start;
    std::vector<Remembered> old;
    for (int step = 0; step < cfg.steps; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        old.clear();
        for (const ModelEntry &me : m.q)
            old.push_back(Remembered{h.area + me.offset + 20, me.id});
        unsigned op = rng() % 100;
        uint64_t size;
        unsigned r = rng() % 100;
        if (r < 80)
            size = rng() % (cfg.small_max + 1);
        else if (r < 97)
            size = rng() % (entry_area / 2);
        else if (r < 99)
            size = entry_area - 20 + rng() % 8;  // around the largest entry
        else
            size = 0xFFFFFFF0u + rng() % 16;  // overflows
        int made = -1;
        void *data = nullptr;
        std::string before_state = Describe(m);
        SCOPED_TRACE(testing::Message() << "op " << op << ", size " << size << ", ring before: " << before_state);
        if (op < 40) {
            data = h.ring.AllocSpace((unsigned)size, nullptr);
            made = m.Append(size);
        } else if (op < 60 && !m.q.empty()) {
            size_t k = rng() % m.q.size();
            void *before = h.area + m.q[k].offset + 20;
            data = h.ring.AllocSpace((unsigned)size, before);
            made = m.InsertBefore(k, size);
        } else if (op < 82 && !m.q.empty()) {
            size_t k = rng() % m.q.size();
            h.ring.Delete(h.area + m.q[k].offset + 20);
            m.Erase(k);
        } else if (op < 92) {
            int rc = h.ring.DeleteFirst();
            EXPECT_EQ(rc, m.q.empty() ? -1 : 0);
            if (!m.q.empty())
                m.q.pop_front();
        } else if (op < 96 && !old.empty()) {
            // A pointer that is not an entry's data changes nothing.
            const Remembered &r2 = old[rng() % old.size()];
            if (rng() % 2)
                h.ring.Delete(static_cast<char *>(r2.data) + 4);  // not an entry start
            else
                h.ring.Delete(h.area + 12);  // the user header
        } else if (op < 97) {
            h.ring.DeleteAll();
            m.q.clear();
            m.last_id = 0;
        } else if (op < 98) {
            // Ids close to the end of their range, to cross 0xFFFFFFFF.
            uint32_t id = 0xFFFFFFFFu - rng() % 4;
            h.header()->last_id = id;
            m.last_id = id;
        }
        if (op < 60 && (op < 40 || !old.empty())) {
            ASSERT_EQ(data != nullptr, made >= 0) << "size " << size;
        }
        CheckOldPointers(h, m, old);
        if (made >= 0) {
            ModelEntry &me = m.q[made];
            ASSERT_EQ(data, h.area + me.offset + 20);
            Fill(rng, &me, data);
        }
        CheckAgainstModel(h, m);
        if (testing::Test::HasFailure())
            return;
    }
}

uint32_t Seed() {
    const char *s = getenv("TOLVNET_RING_SEED");
    uint32_t seed = s ? (uint32_t)strtoul(s, nullptr, 0) : 20240611u;
    printf("shared ring model seed: %u (TOLVNET_RING_SEED)\n", seed);
    return seed;
}

TEST(SharedRingModel, RandomOperationsMatchTheModel) {
    const Config configs[] = {
        {0, 256, 24, 6000},    // a handful of entries: wraps and drops all the time
        {8, 1000, 40, 6000},   // user header
        {4, 4096, 120, 3000},  // longer ring, longer walks
        {0, 84, 4, 3000},      // room for three 24-byte entries only
    };
    uint32_t seed = Seed();
    for (size_t i = 0; i < sizeof configs / sizeof configs[0]; i++) {
        RunModel(configs[i], seed + (uint32_t)i);
        if (HasFailure())
            return;
    }
}

}  // namespace
