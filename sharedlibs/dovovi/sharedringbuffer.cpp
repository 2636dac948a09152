// The shared ring buffer: mapping, lock, walks, allocation, deletion and
// compaction.
//
// Every offset and size read from the area is checked before it is used
// (entryAt, nextOf, prevOf), and every loop over entries follows links that
// must move forward in ring order, so a damaged area can only shorten the
// ring, never lead outside the mapping or round in a circle.  When the
// header's two ends do not check out, the changing operations first bring
// it back in line with the entries that do (repairRing): the ring then ends
// at the first entry that does not.  A header whose ends check out is taken
// as it is, so that a change costs no walk of the ring.
//
// Ring order, which the link checks enforce: while the ring does not wrap,
// each entry's successor starts right where it ends, up to the newest one.
// Once it wraps, the entries from the oldest one upwards follow each other
// the same way until one leads to data_start; from there they follow each
// other up to the newest, which ends at or below the oldest.
#include "sharedringbuffer.h"

#include <assert.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dovovi_alloc.h"

namespace {

constexpr uint32_t kEntryHeader = sizeof(SharedEntry);
constexpr uint32_t kRingHeader = sizeof(SharedRingHeader);

static_assert(sizeof(SharedEntry) == 20, "entry header is 20 bytes");
static_assert(sizeof(SharedRingHeader) == 12, "ring header is 12 bytes");
static_assert((SHARED_ENTRY_MARKER ^ SHARED_ENTRY_PENDING) == 1u, "live and pending differ in bit 0");

// While a compaction moves entries their markers are turned off by
// flipping them with the live marker: a live entry's reads 0 (as a deleted
// one's), a pending entry's 1; neither is taken for an entry, and both
// come back as they were at the new place.
constexpr uint32_t kMovingPending = SHARED_ENTRY_MARKER ^ SHARED_ENTRY_PENDING;
// (An entry a compaction did not have to move keeps its marker.)
inline uint32_t MarkerAfterMove(uint32_t moving) {
    return moving == kMovingPending || moving == SHARED_ENTRY_PENDING ? SHARED_ENTRY_PENDING : SHARED_ENTRY_MARKER;
}

// The user data of an entry (right after its header), or NULL for none.
inline void *DataOf(SharedEntry *e) { return e ? reinterpret_cast<char *>(e) + kEntryHeader : nullptr; }

// The calling thread's id, asked of the kernel once per thread: the lock
// and every operation that may nest in it compare it.  A child made by fork
// starts afresh (its thread has another id than the one it inherited the
// cache from).  Initial-exec: in the shared library a general-dynamic
// thread_local would cost a call per lookup.
__attribute__((tls_model("initial-exec"))) thread_local int32_t t_thread_id = 0;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// Per thread, the rings it used to make entries, each with the number of
// entries its current hold made that are still pending (SHARED_ENTRY_PENDING)
// and whether one of them was an insertion (then they may lie anywhere in
// the ring; otherwise they are the newest ones).  The outermost Unlock
// finishes just those, so a hold that made none (a reader's) touches no
// entry.  A ring keeps its note until it is destroyed, so that the usual
// case (one ring, or the first ring noted) finds it in the first slot.  A
// note with a count belongs to a ring this thread holds.  A thread making
// entries in more rings at once than there are notes finishes the entries
// of one of them early.
struct PendingNote {
    SharedRingBuffer *ring;
    uint32_t count;
    uint32_t last;  // offset of the entry appended last
    bool inserted;
};
constexpr unsigned kPendingNotes = 4;
__attribute__((tls_model("initial-exec"))) thread_local PendingNote t_pending[kPendingNotes];

// The note of ring, or NULL.
PendingNote *NoteOf(const SharedRingBuffer *ring) {
    for (PendingNote &n : t_pending)
        if (n.ring == ring)
            return &n;
    return nullptr;
}

// Empties note n; what it held goes to *count and *inserted.
inline void EmptyNote(PendingNote *n, uint32_t *count, bool *inserted) {
    *count = n->count;
    *inserted = n->inserted;
    n->count = 0;
    n->inserted = false;
}

// A child made by fork holds no lock (its thread is another one), so the
// notes it inherited are not its own either.
void ForgetThreadId() {
    t_thread_id = 0;
    for (PendingNote &n : t_pending)
        n = PendingNote{nullptr, 0, 0, false};
}
void RegisterAtFork() { pthread_atfork(nullptr, nullptr, ForgetThreadId); }

// The first look-up of a thread, out of line so that the usual one is a
// single load.
__attribute__((noinline, cold)) int32_t FetchThreadId() {
    pthread_once(&g_atfork_once, RegisterAtFork);
    t_thread_id = (int32_t)gettid();
    return t_thread_id;
}

inline int32_t CurrentThread() {
    int32_t id = t_thread_id;
    return __builtin_expect(id != 0, 1) ? id : FetchThreadId();
}

// Whether the calling thread holds the ring's lock.
inline bool HeldByCaller(const SharedRingBuffer *ring) {
    return __atomic_load_n(&ring->lock_owner, __ATOMIC_RELAXED) == CurrentThread();
}

// HeldByCaller out of line, for a caller whose first look failed: the
// usual Unlock then needs no stack frame.
__attribute__((noinline, cold)) bool HeldAsked(const SharedRingBuffer *ring) { return HeldByCaller(ring); }

// The same answer without a call, for the operations' first look: the lock
// owner is a thread id (never 0) or -1, and a thread whose id is not cached
// yet has never taken the lock through Lock.  False may still mean held
// (an owner set without Lock, as the tests' heap rings do): the callers then
// ask HeldByCaller.
inline bool SurelyHeldByCaller(const SharedRingBuffer *ring) {
    return __atomic_load_n(&ring->lock_owner, __ATOMIC_RELAXED) == t_thread_id;
}

// The lock for one public operation: taken on construction and released at
// the end of the scope.  Inside a lock the calling thread already holds it
// changes nothing (the caller's lock covers the operation), so operations
// called under the caller's lock, and the library's own calls between them,
// never lock again.
class ScopedLock {
  public:
    explicit ScopedLock(SharedRingBuffer *ring) : ring_(ring), token_(0), held_(true) {
        if (HeldByCaller(ring))
            return;
        token_ = ring->Lock();
        held_ = token_ != 0;
    }
    ~ScopedLock() {
        if (token_ != 0)
            ring_->Unlock(token_);
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;
    // Whether the operation may read the area.
    bool Held() const { return held_; }

  private:
    SharedRingBuffer *ring_;
    unsigned int token_;
    bool held_;
};

// Runs f under a lock of its own (the caller does not hold one) and gives
// its result, or fail when the lock cannot be had.  Out of line, so that the
// operations' usual path under the caller's lock needs no stack frame.
template <typename R, typename F>
__attribute__((noinline)) R RunLocked(SharedRingBuffer *ring, F f, R fail) {
    ScopedLock lock(ring);
    return lock.Held() ? f() : fail;
}

// Runs f straight away when the caller holds the lock (the usual case, a
// walk under the caller's lock), else through RunLocked.
template <typename R, typename F>
__attribute__((always_inline)) inline R UnderLock(SharedRingBuffer *ring, F f, R fail) {
    if (SurelyHeldByCaller(ring))
        return f();
    return RunLocked(ring, f, fail);
}

// Debug builds only (nothing of these is left with NDEBUG): what a geometry
// that checked out promises the code that reads it.  Both ends lie at entry
// positions inside the area, the entries there are the ones g points to,
// live or pending, the newest one's size is g's and it ends inside the area,
// and g says it wraps exactly when the newest entry lies below the oldest.
// An empty geometry has neither end.  (G is SharedRingBuffer::Geometry.)
template <typename G>
inline void AssertGeometry(const SharedRingBuffer *ring, const G &g) {
#ifndef NDEBUG
    if (g.empty) {
        assert(g.first == 0 && g.last == 0 && !g.wrapped);
        assert(!g.oldest && !g.newest);
        return;
    }
    const char *area = static_cast<const char *>(ring->base);
    const uint32_t ends[2] = {g.first, g.last};
    for (uint32_t end : ends) {
        assert(end >= ring->data_start && ((end - ring->data_start) & 3) == 0);
        assert((uint64_t)end + kEntryHeader <= ring->area_size);
    }
    assert(reinterpret_cast<const char *>(g.oldest) == area + g.first);
    assert(reinterpret_cast<const char *>(g.newest) == area + g.last);
    assert((g.oldest->marker | 1u) == SHARED_ENTRY_MARKER && (g.newest->marker | 1u) == SHARED_ENTRY_MARKER);
    assert(g.last_size == g.newest->entry_size && g.last_size >= kEntryHeader);
    assert((uint64_t)g.last + g.last_size <= ring->area_size);
    assert(g.wrapped == (g.last < g.first));
#else
    (void)ring;
    (void)g;
#endif
}

// Besides: the header names g's two ends, and they end the list (the
// oldest entry has no predecessor, the newest no successor).
template <typename G>
inline void AssertLinkedGeometry(const SharedRingBuffer *ring, const G &g) {
    AssertGeometry(ring, g);
#ifndef NDEBUG
    const SharedRingHeader *h = static_cast<const SharedRingHeader *>(ring->base);
    assert(h->first_entry == g.first && h->last_entry == g.last);
    assert(g.empty || (g.oldest->prev_offset == 0 && g.newest->next_offset == 0));
#endif
}

}  // namespace

// The header as it stands, once checked: positions of the oldest and newest
// entry and the size of the newest, and (where checked) the two entries.
struct SharedRingBuffer::Geometry {
    bool empty;
    bool wrapped;
    uint32_t first;
    uint32_t last;
    uint32_t last_size;
    SharedEntry *oldest;
    SharedEntry *newest;
};

SharedRingBuffer::SharedRingBuffer(unsigned int user_header_size_, unsigned int size)
    : lock_owner(-1), lock_depth(0), base(nullptr), mapping(nullptr), user_header_size(user_header_size_),
      area_size(size), data_start(user_header_size_ + kRingHeader) {}

SharedRingBuffer::~SharedRingBuffer() {
    // A lock still held by this thread would stay taken for every other
    // process until this one ends: give it back first.
    // (Given back as by the last Unlock: the entries this hold made count as
    // written.)
    if (mapping && lock_depth != 0 && __atomic_load_n(&lock_owner, __ATOMIC_RELAXED) == CurrentThread()) {
        lock_depth = 0;
        release();
    }
    if (PendingNote *n = NoteOf(this))
        *n = PendingNote{nullptr, 0, 0, false};
    base = nullptr;
    if (mapping)
        cmmap_unmap(mapping);
    mapping = nullptr;
}

bool SharedRingBuffer::init(const char *name) {
    if (mapping)
        return true;
    if (!name || !*name || area_size == 0)
        return false;
    // The area must at least hold the ring header and the user header.
    if (area_size < kRingHeader || user_header_size > area_size - kRingHeader)
        return false;
    mode_t previous = umask(011);
    mapping = cmmap_mapmem(name, area_size);
    umask(previous);
    return mapping != nullptr;
}

unsigned int SharedRingBuffer::Lock() {
    if (!mapping)
        return 0;
    int32_t me = CurrentThread();
    if (__atomic_load_n(&lock_owner, __ATOMIC_RELAXED) == me) {
        if (lock_depth == UINT32_MAX)
            return 0;
        // A nested hold: the outer one mapped the area.
        assert(lock_depth != 0 && base != nullptr);
        return ++lock_depth;
    }
    int holder_died = 0;
    void *p = cmmap_lock_ex(mapping, &holder_died);
    if (!p)
        return 0;
    base = p;
    lock_depth = 1;
    __atomic_store_n(&lock_owner, me, __ATOMIC_RELAXED);
    if (__builtin_expect(holder_died, 0))
        dropUnfinished();
    return 1;
}

// The end of the outermost hold: the entries it made are written.
inline void SharedRingBuffer::release() {
    assert(lock_depth == 0 && base != nullptr);
    PendingNote &n = t_pending[0];
    if (__builtin_expect(n.ring == this, 1)) {
        if (n.count == 1 && !n.inserted && n.last == GetHeader()->last_entry) {
            // The usual hold: one entry appended, still the newest where it
            // was made (a place this hold found inside the area).
            n.count = 0;
            SharedEntry *e = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + n.last);
            if (e->marker == SHARED_ENTRY_PENDING)
                e->marker = SHARED_ENTRY_MARKER;
        } else if (n.count != 0) {
            uint32_t count;
            bool inserted;
            EmptyNote(&n, &count, &inserted);
            finishEntries(count, inserted);
        }
    } else {
        finishPending();
    }
    __atomic_store_n(&lock_owner, -1, __ATOMIC_RELAXED);
    base = nullptr;
    cmmap_unlock(mapping);
}

void SharedRingBuffer::Unlock(unsigned int token) {
    if (token == 0)
        return;
    // (A thread whose id is not cached yet is asked for it, out of line.)
    if (__builtin_expect(!SurelyHeldByCaller(this), 0) && !HeldAsked(this))
        return;
    if (token != lock_depth)
        return;
    if (--lock_depth == 0)
        release();
}

// ---------------------------------------------------------------------------
// Pending entries

// Notes that this hold made a pending entry at offset place (appended, or
// inserted).
inline void SharedRingBuffer::notePending(uint32_t place, bool inserted) {
    PendingNote &n = t_pending[0];
    if (__builtin_expect(n.ring == this, 1)) {
        n.count++;
        n.last = place;
        n.inserted |= inserted;
        return;
    }
    notePendingSlow(place, inserted);
}

__attribute__((noinline)) void SharedRingBuffer::notePendingSlow(uint32_t place, bool inserted) {
    PendingNote *n = NoteOf(this);
    if (!n)
        n = NoteOf(nullptr);
    if (!n) {
        // Every note taken: one without pending entries goes, else the
        // entries of the last note are finished now (that ring is held by
        // this thread: a count ends with the hold).
        for (PendingNote &o : t_pending)
            if (o.count == 0)
                n = &o;
        if (!n) {
            n = &t_pending[kPendingNotes - 1];
            uint32_t count;
            bool early;
            EmptyNote(n, &count, &early);
            n->ring->finishEntries(count, early);
        }
        *n = PendingNote{nullptr, 0, 0, false};
    }
    n->ring = this;
    n->count++;
    n->last = place;
    n->inserted |= inserted;
}

// release() for a ring whose note is not in the first slot.
__attribute__((noinline)) void SharedRingBuffer::finishPending() {
    PendingNote *n = NoteOf(this);
    if (n && n->count != 0) {
        uint32_t count;
        bool inserted;
        EmptyNote(n, &count, &inserted);
        finishEntries(count, inserted);
    }
}

// Turns the count pending entries of this hold into live ones: the
// newest ones when the hold only appended, all of them after an insertion.
// Every pending entry of the ring is this hold's: the earlier holders'
// were finished or, for one that died, dropped.
void SharedRingBuffer::finishEntries(uint32_t count, bool inserted) {
    if (!base)
        return;
    const SharedRingHeader *h = GetHeader();
    if (!inserted) {
        uint32_t offset = h->last_entry;
        for (; count > 0; count--) {
            SharedEntry *e = entryAt(offset);
            if (!e || e->marker != SHARED_ENTRY_PENDING)
                return;
            e->marker = SHARED_ENTRY_MARKER;
            if (offset == h->first_entry)
                return;
            offset = e->prev_offset;
        }
        return;
    }
    uint32_t offset = h->first_entry;
    for (uint32_t steps = maxEntries(); steps > 0; steps--) {
        SharedEntry *e = entryAt(offset);
        if (!e)
            return;
        if (e->marker == SHARED_ENTRY_PENDING)
            e->marker = SHARED_ENTRY_MARKER;
        if (offset == h->last_entry)
            return;
        offset = e->next_offset;
    }
}

// The holder before this one died holding the lock: entries it had not
// finished are dropped (the newest by relinking, any others as Delete drops
// them), and the header is brought back in line with the entries first.
void SharedRingBuffer::dropUnfinished() {
    Geometry g;
    for (uint32_t steps = maxEntries(); steps > 0; steps--) {
        if (!repairRing(&g) || g.empty || g.newest->marker != SHARED_ENTRY_PENDING)
            break;
        Delete(DataOf(g.newest));
    }
    for (uint32_t rounds = maxEntries(); rounds > 0; rounds--) {
        if (!repairRing(&g) || g.empty)
            return;
        SharedEntry *found = nullptr;
        uint32_t offset = g.first;
        SharedEntry *e = g.oldest;
        for (uint32_t steps = maxEntries(); e && steps > 0; steps--) {
            if (e->marker == SHARED_ENTRY_PENDING) {
                found = e;
                break;
            }
            if (offset == g.last)
                break;
            SharedEntry *n = nextOf(g, offset, e);
            offset = n ? e->next_offset : 0;
            e = n;
        }
        if (!found)
            return;
        Delete(DataOf(found));
    }
}

// ---------------------------------------------------------------------------
// Checks

// Upper bound of the number of entries the area can hold: every loop over
// entries stops there at the latest.
inline uint32_t SharedRingBuffer::maxEntries() const {
    if (area_size <= data_start)
        return 1;
    return (area_size - data_start) / kEntryHeader + 1;
}

// The live entry at offset, or NULL: the header lies in the entry area at an
// entry position (entries start at data_start and are multiples of 4 long),
// carries the marker, and the whole entry fits the area.  Only under the
// lock (base is set).
inline __attribute__((always_inline)) SharedEntry *SharedRingBuffer::entryAt(uint32_t offset) const {
    // Below data_start, rel wraps round and rel + data_start lies above
    // every 32-bit area size: one comparison checks both ends.
    uint32_t rel = offset - data_start;
    if ((uint64_t)rel + data_start + kEntryHeader > area_size || (rel & 3) != 0)
        return nullptr;
    SharedEntry *e = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + offset);
    // Live or pending (the two values differ in the lowest bit only).
    if ((e->marker | 1u) != SHARED_ENTRY_MARKER)
        return nullptr;
    // offset + 20 <= area_size, so the room after the header does not wrap,
    // and a size below 20 wraps round above it: one comparison for both.
    uint32_t size = e->entry_size;
    if (size - kEntryHeader > area_size - offset - kEntryHeader || (size & 3) != 0)
        return nullptr;
    return e;
}

// Whether the entry at b (any entry) comes right after the entry at a, of
// size a_size, in ring order for the geometry g: b follows a without a gap
// inside the run of a, or a tops the upper run and b starts the lower one;
// neither lies outside the ring's ends.
inline bool SharedRingBuffer::inRingOrder(const Geometry &g, uint32_t a, uint32_t a_size, uint32_t b) const {
    bool follows = (uint64_t)a + a_size == b;
    if (!g.wrapped)
        return follows && a >= g.first && b <= g.last;
    if (a >= g.first)  // upper run: on upwards, or over to the lower run
        return follows || b == data_start;
    return follows && b <= g.last;  // lower run: on upwards up to the newest
}

// The successor of the entry e at offset, if its link checks out: it is a
// live entry, it links back, and it follows e in ring order for the
// geometry g.
inline SharedEntry *SharedRingBuffer::nextOf(const Geometry &g, uint32_t offset, const SharedEntry *e) const {
    uint32_t next = e->next_offset;
    if (next == 0 || g.empty || !inRingOrder(g, offset, e->entry_size, next))
        return nullptr;
    SharedEntry *n = entryAt(next);
    return n && n->prev_offset == offset ? n : nullptr;
}

// The predecessor of the entry e at offset, checked the same way.
inline SharedEntry *SharedRingBuffer::prevOf(const Geometry &g, uint32_t offset, const SharedEntry *e) const {
    uint32_t prev = e->prev_offset;
    if (prev == 0 || g.empty)
        return nullptr;
    SharedEntry *p = entryAt(prev);
    if (!p || p->next_offset != offset || !inRingOrder(g, prev, p->entry_size, offset))
        return nullptr;
    return p;
}

// The header checked on its own: both ends empty, or both live entries that
// end the list, laid out as one run or as two.  g is set only on success.
inline bool SharedRingBuffer::readGeometry(Geometry *g) const {
    // (init refuses sizes whose headers do not fit the area, and entryAt
    // finds no entry in such an area.)
    const SharedRingHeader *h = GetHeader();
    if (!h)
        return false;
    uint32_t first = h->first_entry;
    uint32_t last = h->last_entry;
    if ((first | last) == 0) {
        *g = Geometry{true, false, 0, 0, 0, nullptr, nullptr};
        AssertLinkedGeometry(this, *g);
        return true;
    }
    SharedEntry *f = entryAt(first);
    if (!f || f->prev_offset != 0)
        return false;
    SharedEntry *l = f;
    if (last != first) {
        l = entryAt(last);
        if (!l || l->next_offset != 0)
            return false;
        // The newest entry ends at or below the oldest (wrapped), or the
        // oldest one ends at or below the newest.
        if (last < first ? (uint64_t)last + l->entry_size > first : (uint64_t)first + f->entry_size > last)
            return false;
    } else if (f->next_offset != 0) {
        return false;
    }
    *g = Geometry{false, last < first, first, last, l->entry_size, f, l};
    AssertLinkedGeometry(this, *g);
    return true;
}

// The geometry of the ring as far as it checks out, read only: the header
// when it is consistent, else the entries from the oldest one on, up to the
// first link that does not hold (an oldest entry that is not live leaves an
// empty ring).
bool SharedRingBuffer::currentGeometry(Geometry *g) const {
    if (readGeometry(g))
        return true;
    *g = Geometry{true, false, 0, 0, 0, nullptr, nullptr};
    if (!base || area_size < data_start || data_start < kRingHeader)
        return false;
    uint32_t first = GetHeader()->first_entry;
    SharedEntry *cur = entryAt(first);
    if (!cur)
        return true;
    uint32_t offset = first;
    bool crossed = false;
    for (uint32_t steps = maxEntries(); steps > 0; steps--) {
        uint32_t next = cur->next_offset;
        if (next == 0)
            break;
        SharedEntry *n = entryAt(next);
        if (!n || n->prev_offset != offset)
            break;
        uint64_t end = (uint64_t)offset + cur->entry_size;
        if (next == end) {
            // Within a run; below the oldest entry the run must stay below it.
            if (crossed && end + n->entry_size > first)
                break;
        } else if (!crossed && next == data_start && data_start < first &&
                   (uint64_t)data_start + n->entry_size <= first) {
            crossed = true;
        } else {
            break;
        }
        cur = n;
        offset = next;
    }
    *g = Geometry{false, offset < first, first, offset, cur->entry_size, entryAt(first), cur};
    AssertGeometry(this, *g);
    return true;
}

// Writes the geometry that checks out back into the header, so that the
// changing operations start from a consistent ring, and gives it.  False
// when the area cannot be used at all.
inline bool SharedRingBuffer::repairRing(Geometry *g) {
    if (__builtin_expect(readGeometry(g), 1))
        return true;
    if (!currentGeometry(g))
        return false;
    SharedRingHeader *h = GetHeader();
    if (g->empty) {
        h->first_entry = 0;
        h->last_entry = 0;
        AssertLinkedGeometry(this, *g);
        return true;
    }
    g->oldest->prev_offset = 0;
    g->newest->next_offset = 0;
    h->first_entry = g->first;
    h->last_entry = g->last;
    AssertLinkedGeometry(this, *g);
    return true;
}

// ---------------------------------------------------------------------------
// Conversions and walks

inline SharedEntry *SharedRingBuffer::entryOfData(void *data) const {
    if (!base || !data)
        return nullptr;
    uintptr_t d = (uintptr_t)data;
    uintptr_t b = (uintptr_t)base;
    if (d < b || d - b < (uint64_t)data_start + kEntryHeader || d - b - kEntryHeader > area_size)
        return nullptr;
    return entryAt((uint32_t)(d - b - kEntryHeader));
}

SharedEntry *SharedRingBuffer::GetEntry(void *data) { return entryOfData(data); }

SharedEntry *SharedRingBuffer::GetEntryWithID(void *data, unsigned int id) {
    SharedEntry *e = GetEntry(data);
    return e && e->entry_id == id ? e : nullptr;
}

bool SharedRingBuffer::IsValidPointer(void *data, unsigned int id) {
    ScopedLock lock(this);
    return lock.Held() && GetEntryWithID(data, id) != nullptr;
}

// The walks follow the header's two ends as they stand: whatever values
// they hold, the link checks keep each step inside the area and every walk
// finite, so a step needs no more than the entry it starts from and the one
// it leads to.
inline void SharedRingBuffer::headerGeometry(Geometry *g) const {
    const SharedRingHeader *h = GetHeader();
    uint32_t first = h->first_entry;
    uint32_t last = h->last_entry;
    *g = Geometry{first == 0 && last == 0, last < first, first, last, 0, nullptr, nullptr};
}

// Each walking step is written once as a lambda, run through UnderLock.
void *SharedRingBuffer::GetFirst() {
    auto first = [this] { return DataOf(entryAt(GetHeader()->first_entry)); };
    return UnderLock(this, first, (void *)nullptr);
}

void *SharedRingBuffer::GetLast() {
    auto last = [this] { return DataOf(entryAt(GetHeader()->last_entry)); };
    return UnderLock(this, last, (void *)nullptr);
}

// The data of the next newer (newer) or the next older entry of the live
// entry at data, or NULL at that end of the ring, for a pointer that is not a
// live entry, or for a link that does not check out.
inline void *SharedRingBuffer::neighbourOf(void *data, bool newer) {
    SharedEntry *e = entryOfData(data);
    if (!e)
        return nullptr;
    Geometry g;
    headerGeometry(&g);
    uint32_t offset = P2O(e);
    if (offset == (newer ? g.last : g.first))
        return nullptr;
    return DataOf(newer ? nextOf(g, offset, e) : prevOf(g, offset, e));
}

void *SharedRingBuffer::GetNext(void *data) {
    auto next = [this, data] { return neighbourOf(data, true); };
    return UnderLock(this, next, (void *)nullptr);
}

void *SharedRingBuffer::GetPrev(void *data) {
    auto prev = [this, data] { return neighbourOf(data, false); };
    return UnderLock(this, prev, (void *)nullptr);
}

bool SharedRingBuffer::wrapsAround() const {
    const SharedRingHeader *h = GetHeader();
    return h && h->last_entry < h->first_entry;
}

unsigned int SharedRingBuffer::getAvailableSpace() const {
    Geometry g;
    if (!currentGeometry(&g))
        return 0;
    if (g.empty)
        return area_size > data_start ? area_size - data_start : 0;
    uint32_t end = g.last + g.last_size;
    if (g.wrapped)
        return g.first - end;
    return (g.first - data_start) + (area_size - end);
}

// Links the entries that follow each other from data_start up to last.
// revive sets the live marker on each (after a compaction cleared them);
// otherwise the walk stops at the first entry that is not live.
void SharedRingBuffer::relinkRun(uint32_t last, bool revive) {
    SharedRingHeader *h = GetHeader();
    if (!h || area_size < data_start || data_start < kRingHeader)
        return;
    uint32_t prev = 0;
    uint64_t offset = data_start;
    for (uint32_t steps = maxEntries(); steps > 0 && offset <= last; steps--) {
        if (offset + kEntryHeader > area_size)
            break;
        SharedEntry *e = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + offset);
        uint32_t size = e->entry_size;
        if (size < kEntryHeader || (size & 3) != 0 || offset + size > area_size)
            break;
        if (revive)
            e->marker = MarkerAfterMove(e->marker);
        else if ((e->marker | 1u) != SHARED_ENTRY_MARKER)
            break;
        e->prev_offset = prev;
        e->next_offset = (uint32_t)(offset + size);
        prev = (uint32_t)offset;
        offset += size;
    }
    if (prev == 0) {
        h->first_entry = 0;
        h->last_entry = 0;
        return;
    }
    reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + prev)->next_offset = 0;
    h->first_entry = data_start;
    h->last_entry = prev;
}

void SharedRingBuffer::recalculateOffsets(unsigned int last) { relinkRun(last, false); }

// ---------------------------------------------------------------------------
// Allocation

inline uint32_t SharedRingBuffer::nextId() {
    SharedRingHeader *h = GetHeader();
    uint32_t id = h->last_id + 1;
    if (id == 0)
        id = 1;
    // Stored before the entry is linked: a holder that dies half way skips
    // an id rather than handing it out twice.
    h->last_id = id;
    return id;
}

// Bytes an entry of size data bytes takes, or 0 when it cannot fit the entry
// area at all.
static uint32_t EntryNeed(uint64_t size, uint32_t area_size, uint32_t data_start) {
    uint64_t need = (size + kEntryHeader + 3) & ~(uint64_t)3;
    if (area_size < data_start || need > area_size - data_start)
        return 0;
    return (uint32_t)need;
}

// Drops the oldest entry of a non-empty ring and updates g.  A successor
// that does not check out ends the ring there, so the ring is then empty.
inline void SharedRingBuffer::dropOldest(Geometry *g) {
    SharedRingHeader *h = GetHeader();
    SharedEntry *f = g->oldest;
    SharedEntry *n = g->first == g->last ? nullptr : nextOf(*g, g->first, f);
    if (n) {
        uint32_t next = f->next_offset;
        h->first_entry = next;
        n->prev_offset = 0;
        // Past the top of the upper run the ring no longer wraps.
        if (next < g->first)
            g->wrapped = false;
        g->first = next;
        g->oldest = n;
    } else {
        h->first_entry = 0;
        h->last_entry = 0;
        *g = Geometry{true, false, 0, 0, 0, nullptr, nullptr};
    }
    f->marker = 0;
    AssertLinkedGeometry(this, *g);
}

void *SharedRingBuffer::AllocSpace(unsigned int size, void *before) {
    return before ? AllocSpaceInbetween(before, size) : AllocSpaceForLast(size);
}

// Where an entry of need bytes goes after the newest one without dropping
// any, or 0 (g checked).
inline uint32_t SharedRingBuffer::placeFor(const Geometry &g, uint32_t need) const {
    if (g.empty)
        return data_start;
    uint32_t end = g.last + g.last_size;
    if (!g.wrapped) {
        if (area_size - end >= need)
            return end;
        if (g.first - data_start >= need)
            return data_start;
        return 0;
    }
    return g.first - end >= need ? end : 0;
}

// Makes the space at place the new newest entry of the ring g.
inline void *SharedRingBuffer::linkNewest(const Geometry &g, uint32_t place, uint32_t need) {
    AssertLinkedGeometry(this, g);
    // placeFor's promise: an entry position inside the area, and in front of
    // the oldest entry (when the new one goes below it) it stops there.
    assert(place >= data_start && ((place - data_start) & 3) == 0 && (uint64_t)place + need <= area_size);
    assert(g.empty || (!g.wrapped && place > g.first) || (uint64_t)place + need <= g.first);
    SharedRingHeader *h = GetHeader();
    SharedEntry *e = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + place);
    e->prev_offset = g.empty ? 0 : g.last;
    e->next_offset = 0;
    e->entry_size = need;
    e->entry_id = nextId();
    e->marker = SHARED_ENTRY_PENDING;
    notePending(place, false);
    if (g.empty)
        h->first_entry = place;
    else
        g.newest->next_offset = place;
    h->last_entry = place;
    return DataOf(e);
}

void *SharedRingBuffer::AllocSpaceForLast(unsigned int size) {
    if (!base)
        return nullptr;
    // A request larger than the whole entry area fails at once, before any
    // entry is dropped for it.
    uint32_t need = EntryNeed(size, area_size, data_start);
    if (need == 0)
        return nullptr;
    // The usual case, a sound header and room after the newest entry, stays
    // here; the rest starts over out of line (nothing has changed yet).
    Geometry g;
    if (__builtin_expect(readGeometry(&g), 1)) {
        uint32_t place = placeFor(g, need);
        if (__builtin_expect(place != 0, 1))
            return linkNewest(g, place, need);
    }
    return allocDropping(need);
}

// AllocSpaceForLast when the header needs repair or the oldest entries have
// to go.
void *SharedRingBuffer::allocDropping(uint32_t need) {
    Geometry g;
    if (!repairRing(&g))
        return nullptr;
    // Each round either places the entry or drops one entry; once the ring
    // is empty the entry fits.
    for (uint32_t rounds = maxEntries() + 1; rounds > 0; rounds--) {
        uint32_t place = placeFor(g, need);
        if (place != 0)
            return linkNewest(g, place, need);
        if (g.empty)
            return nullptr;
        dropOldest(&g);
    }
    return nullptr;
}

bool SharedRingBuffer::makeSpace(unsigned int need, void *before) {
    SharedEntry *target = GetEntry(before);
    Geometry g;
    if (!target || !repairRing(&g))
        return false;
    if (getAvailableSpace() >= need)
        return true;
    if (g.empty)
        return false;
    uint32_t target_offset = P2O(target);
    // Room the entries older than before would give.
    uint64_t older = 0;
    uint32_t offset = g.first;
    SharedEntry *e = entryAt(offset);
    for (uint32_t steps = maxEntries(); e && offset != target_offset; steps--) {
        if (steps == 0)
            return false;
        older += e->entry_size;
        SharedEntry *n = nextOf(g, offset, e);
        offset = n ? e->next_offset : 0;
        e = n;
    }
    if (!e || older < need)
        return false;
    // Drops the oldest entries under the caller's lock (no DeleteFirst, which
    // would take it again).
    for (uint32_t steps = maxEntries(); steps > 0; steps--) {
        if (getAvailableSpace() >= need)
            return true;
        if (!readGeometry(&g) || g.empty || g.first == target_offset)
            return false;
        dropOldest(&g);
    }
    return getAvailableSpace() >= need;
}

// Walks the whole ring from the oldest entry.  A link that does not check out
// ends the ring there (the header is set accordingly).  Gives the top of the
// upper run (or of the only run) and whether the entry at target is in the
// ring.
bool SharedRingBuffer::walkRing(Geometry *g, uint32_t target, bool *target_found, uint32_t *upper_end) {
    *target_found = false;
    if (!repairRing(g))
        return false;
    *upper_end = 0;
    if (g->empty)
        return true;
    uint32_t offset = g->first;
    SharedEntry *e = entryAt(offset);
    bool crossed = false;
    for (uint32_t steps = maxEntries(); e; steps--) {
        if (steps == 0)
            return false;
        if (offset == target)
            *target_found = true;
        if (!crossed)
            *upper_end = offset + e->entry_size;
        if (offset == g->last)
            return true;
        SharedEntry *n = nextOf(*g, offset, e);
        if (!n) {
            // The ring ends here.
            e->next_offset = 0;
            GetHeader()->last_entry = offset;
            return readGeometry(g);
        }
        uint32_t next = e->next_offset;
        if (next < offset)
            crossed = true;
        offset = next;
        e = n;
    }
    return false;
}

unsigned int SharedRingBuffer::makeContiguous(unsigned int target) {
    if (!base)
        return 0;
    Geometry g;
    bool found = false;
    uint32_t upper_end = 0;
    if (!walkRing(&g, target, &found, &upper_end) || !found)
        return 0;
    char *area = static_cast<char *>(base);
    uint32_t end = g.last + g.last_size;
    uint32_t new_target;
    uint32_t new_last;
    if (!g.wrapped) {
        uint32_t down = g.first - data_start;
        new_target = target - down;
        new_last = g.last - down;
        if (down != 0) {
            clearMarkers(g.first, end);
            memmove(area + data_start, area + g.first, end - g.first);
        }
    } else {
        uint32_t upper = upper_end - g.first;
        uint32_t lower = end - data_start;
        char *copy = static_cast<char *>(DV_MALLOC(lower));
        if (!copy)
            return 0;
        clearMarkers(g.first, upper_end);
        clearMarkers(data_start, end);
        memcpy(copy, area + data_start, lower);
        memmove(area + data_start, area + g.first, upper);
        memcpy(area + data_start + upper, copy, lower);
        DV_FREE(copy);
        new_target = target <= g.last ? target + upper : data_start + target - g.first;
        new_last = data_start + upper + lower - g.last_size;
    }
    relinkRun(new_last, true);
    return new_target;
}

// Clears the marker of every entry of the run from offset from to offset
// end, stepping by entry sizes over a run that has been checked.
void SharedRingBuffer::clearMarkers(uint32_t from, uint64_t end) {
    uint64_t offset = from;
    for (uint32_t steps = maxEntries(); steps > 0 && offset < end && offset + kEntryHeader <= area_size; steps--) {
        SharedEntry *e = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + offset);
        uint32_t size = e->entry_size;
        e->marker ^= SHARED_ENTRY_MARKER;
        if (size < kEntryHeader)
            break;
        offset += size;
    }
}

void SharedRingBuffer::moveEntries(SharedEntry *from, unsigned long shift) {
    if (!base || !from || shift == 0 || (shift & 3) != 0)
        return;
    Geometry g;
    if (!readGeometry(&g) || g.empty || g.wrapped)
        return;
    uint32_t start = P2O(from);
    if (entryAt(start) != from || start < g.first || start > g.last)
        return;
    uint64_t end = (uint64_t)g.last + g.last_size;
    if (end + shift > area_size)
        return;
    // The entries from start must follow each other up to the newest.
    uint64_t offset = start;
    for (uint32_t steps = maxEntries(); offset != g.last; steps--) {
        SharedEntry *e = entryAt((uint32_t)offset);
        if (!e || steps == 0)
            return;
        offset += e->entry_size;
        if (offset > g.last)
            return;
    }
    char *area = static_cast<char *>(base);
    clearMarkers(start, end);
    memmove(area + start + shift, area + start, end - start);
    // Relink the moved entries.  The first keeps its link to the entry in
    // front, which did not move; linkEntry sets it to the new entry.
    offset = start + shift;
    for (uint32_t steps = maxEntries(); steps > 0 && offset <= g.last + shift; steps--) {
        SharedEntry *e = reinterpret_cast<SharedEntry *>(area + offset);
        e->marker = MarkerAfterMove(e->marker);
        if (offset != start + shift && e->prev_offset != 0)
            e->prev_offset += (uint32_t)shift;
        if (e->next_offset != 0)
            e->next_offset += (uint32_t)shift;
        offset += e->entry_size;
    }
    GetHeader()->last_entry = g.last + (uint32_t)shift;
}

void SharedRingBuffer::linkEntry(SharedEntry *entry, unsigned int size) {
    if (!base || !entry || size < kEntryHeader || (size & 3) != 0)
        return;
    uint32_t o = P2O(entry);
    if (o < data_start || ((o - data_start) & 3) != 0 || (uint64_t)o + size + kEntryHeader > area_size)
        return;
    SharedEntry *follower = entryAt(o + size);
    if (!follower)
        return;
    SharedRingHeader *h = GetHeader();
    uint32_t pred = o == h->first_entry ? 0 : follower->prev_offset;
    SharedEntry *p = pred ? entryAt(pred) : nullptr;
    if (pred && !p)
        return;
    entry->prev_offset = pred;
    entry->next_offset = o + size;
    entry->entry_size = size;
    entry->entry_id = nextId();
    entry->marker = SHARED_ENTRY_PENDING;
    notePending(o, true);
    if (p)
        p->next_offset = o;
    follower->prev_offset = o;
}

void *SharedRingBuffer::AllocSpaceInbetween(void *before, unsigned int size) {
    if (!base || !GetEntry(before))
        return nullptr;
    uint32_t need = EntryNeed(size, area_size, data_start);
    if (need == 0 || !makeSpace(need, before))
        return nullptr;
    // makeSpace may have dropped entries in front; before's entry stays.
    SharedEntry *b = GetEntry(before);
    if (!b)
        return nullptr;
    uint32_t t = makeContiguous(P2O(b));
    if (t == 0)
        return nullptr;
    Geometry g;
    if (!readGeometry(&g) || g.empty || (uint64_t)g.last + g.last_size + need > area_size)
        return nullptr;
    SharedEntry *at = entryAt(t);
    if (!at)
        return nullptr;
    moveEntries(at, need);
    if (GetHeader()->last_entry != g.last + need)
        return nullptr;  // nothing was moved
    SharedEntry *fresh = reinterpret_cast<SharedEntry *>(static_cast<char *>(base) + t);
    linkEntry(fresh, need);
    if (fresh->marker != SHARED_ENTRY_PENDING || fresh->entry_size != need)
        return nullptr;
    return DataOf(fresh);
}

// ---------------------------------------------------------------------------
// Deletion

void SharedRingBuffer::Delete(void *data) {
    ScopedLock lock(this);
    if (!lock.Held())
        return;
    SharedEntry *e = GetEntry(data);
    Geometry g;
    if (!e || !repairRing(&g) || g.empty)
        return;
    SharedRingHeader *h = GetHeader();
    char *area = static_cast<char *>(base);
    uint32_t o = P2O(e);
    // Only an entry whose neighbours confirm it belongs to the ring is
    // unlinked; any other just loses its marker.
    SharedEntry *p = o == g.first ? nullptr : prevOf(g, o, e);
    SharedEntry *n = o == g.last ? nullptr : nextOf(g, o, e);
    bool member = (o == g.first || p) && (o == g.last || n);
    if (!member) {
        e->marker = 0;
        return;
    }
    uint32_t prev = p ? e->prev_offset : 0;
    if (o == g.last) {
        // The newest entry: relinking is enough.
        h->last_entry = prev;
        if (p)
            p->next_offset = 0;
        else
            h->first_entry = 0;
        e->marker = 0;
        return;
    }
    // Newer entries move down, one after the other, into the gap.
    e->marker = 0;
    uint32_t hole = o;
    uint32_t m_offset = e->next_offset;
    SharedEntry *m = n;
    for (uint32_t steps = maxEntries(); m && steps > 0; steps--) {
        uint32_t size = m->entry_size;
        SharedEntry *after = m_offset == g.last ? nullptr : nextOf(g, m_offset, m);
        uint32_t after_offset = after ? m->next_offset : 0;
        uint32_t dest = area_size - hole >= size ? hole : data_start;
        SharedEntry *moved = m;
        if (dest != m_offset) {
            uint32_t mark = m->marker;  // live or pending, as it stays
            m->marker = 0;
            memmove(area + dest, area + m_offset, size);
            moved = reinterpret_cast<SharedEntry *>(area + dest);
            moved->marker = mark;
        }
        moved->prev_offset = prev;
        if (prev)
            reinterpret_cast<SharedEntry *>(area + prev)->next_offset = dest;
        else
            h->first_entry = dest;
        if (after) {
            after->prev_offset = dest;
        } else {
            // The newest entry, or the last one whose link checked out.
            moved->next_offset = 0;
            h->last_entry = dest;
        }
        hole = dest + size;
        prev = dest;
        m_offset = after_offset;
        m = after ? entryAt(after_offset) : nullptr;
        if (after && !m) {
            moved->next_offset = 0;
            h->last_entry = dest;
        }
    }
}

int SharedRingBuffer::DeleteFirst() {
    // A header that needs repair is handled out of line, so that the
    // geometry of the usual case stays in registers.
    auto drop = [this] {
        Geometry g;
        if (__builtin_expect(!readGeometry(&g), 0))
            return deleteFirstRepaired();
        if (g.empty)
            return -1;
        dropOldest(&g);
        return 0;
    };
    return UnderLock(this, drop, -1);
}

// DeleteFirst after bringing the header back in line with the entries.
int SharedRingBuffer::deleteFirstRepaired() {
    Geometry g;
    if (!repairRing(&g) || g.empty)
        return -1;
    dropOldest(&g);
    return 0;
}

void SharedRingBuffer::DeleteAll() {
    ScopedLock lock(this);
    if (lock.Held())
        memset(base, 0, area_size);
}

unsigned int SharedRingBuffer::GetID(void *data) {
    ScopedLock lock(this);
    SharedEntry *e = lock.Held() ? GetEntry(data) : nullptr;
    return e ? e->entry_id : 0;
}
