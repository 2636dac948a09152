// A ring of variable-length entries in a named shared-memory area that
// several processes use together.
//
// Layout of the shared area (all fields unsigned 32-bit in the machine's byte
// order, all positions byte offsets from the start of the area, so that every
// process may map it at its own address; offset 0 means "no entry"):
//
//   0                       SharedRingHeader (12 bytes)
//   12                      user header (user_header_size bytes, the
//                           application's own; only DeleteAll touches it)
//   12 + user_header_size   entry area (data_start .. area_size)
//
// Every entry is a 20-byte SharedEntry followed by its data; entry_size
// counts both and is a multiple of 4.  Entries form a doubly linked list in
// order of age and lie in at most two runs without gaps: one run from the
// oldest to the newest entry, or, once the ring wraps around, an upper run
// from the oldest entry to the highest one and a lower run from data_start
// to the newest.  An all-zero area is an empty ring.
//
// The area is written by other processes, so nothing read from it is
// trusted: an offset that points outside the area, into the middle of an
// entry or against the two-run order, a size that does not fit, a link that
// its neighbour does not confirm, or a missing marker ends a walk there (a
// walk also ends at the newest entry the header names), and the changing
// operations first cut the ring back to what checks out when the header's
// two ends do not (checking every link on each change would cost a walk;
// a link broken between two sound ends shortens the forward walks until
// dropping the oldest entries reaches it, and never more).  A damaged area
// never makes this process read or write outside the mapping or loop
// forever; DeleteAll starts it afresh.  A process that dies in the middle of
// a change leaves a ring that checks out up to the entry it was changing
// (an append or a drop of the oldest entry is completed or undone by the
// next change; a Delete or an insertion that moved entries may lose the
// moved ones).  Entries a holder made count as written only once it gives
// the lock back: those of a holder that died holding it are dropped by the
// next one (see SHARED_ENTRY_PENDING).
//
// Entries are seen by their data pointer (20 bytes after the header).  Such a
// pointer is meaningful only while the caller holds the lock, or until the
// next change of the ring: deletions and insertions move entries.  Keep the
// pointer together with the entry's id and check both with IsValidPointer.
//
// The class stands outside the dovovi namespace.
#ifndef DOVOVI_SHAREDRINGBUFFER_H
#define DOVOVI_SHAREDRINGBUFFER_H

#include <stdint.h>

#include "dovovi_export.h"
#include "zelcsock.h"

#define SHARED_ENTRY_MARKER 0xFE5AFC4Bu
// The marker of an entry whose writer has not finished it yet: set when the
// entry is allocated, turned into SHARED_ENTRY_MARKER when its writer gives
// the lock back (the outermost Unlock).  Only the lock holder can meet such
// an entry (it is its own), unless the writer died holding the lock: the
// next holder then drops every entry still so marked before it does
// anything else, so no reader takes a half-written entry.  A value of the
// marker field that older versions of the library never wrote and do not
// take for a live entry (they end the ring in front of it), so the layout
// stays as it was.
#define SHARED_ENTRY_PENDING 0xFE5AFC4Au

// At offset 0 of the shared area.
struct SharedRingHeader {
    uint32_t first_entry;  // oldest entry, 0 when empty
    uint32_t last_entry;   // newest entry, 0 when empty
    uint32_t last_id;      // id of the most recent entry, 0 before the first
};

// In front of every entry's data.
struct SharedEntry {
    uint32_t prev_offset;  // next older entry, 0 for the oldest
    uint32_t next_offset;  // next newer entry, 0 for the newest
    uint32_t entry_size;   // header and data, a multiple of 4
    uint32_t entry_id;     // never 0
    uint32_t marker;       // SHARED_ENTRY_MARKER while live, SHARED_ENTRY_PENDING
                           // until its writer unlocks, 0 once deleted
};

// One object per process and area.  Fields are owned by the object: callers
// read them at most.  Keep user_header_size a multiple of 4 so that entry
// headers are aligned.
class DOVOVI_EXPORT SharedRingBuffer {
  public:
    // Stores the sizes; maps nothing yet.
    SharedRingBuffer(unsigned int user_header_size, unsigned int size);
    // Unmaps the area (its contents stay for the other processes).
    ~SharedRingBuffer();
    SharedRingBuffer(const SharedRingBuffer &) = delete;
    SharedRingBuffer &operator=(const SharedRingBuffer &) = delete;

    // Maps the named area once, with the file-creation mask 011 for the
    // duration of the call.  False for a null or empty name, for size 0, for
    // an area too small to hold the 12-byte header and the user header, or
    // when the platform cannot map it.  Once mapped, every further call
    // returns true and keeps the first mapping, whatever name it gives.
    bool init(const char *name);

    // Takes the cross-process lock (recursive for the thread holding it) and
    // returns the nesting depth, which is the token for the matching Unlock;
    // 0 when nothing is mapped or the lock cannot be had.
    unsigned int Lock();
    // Releases one level; ignored unless token is the current depth and the
    // caller holds the lock.  Locks nest and are released in reverse order.
    void Unlock(unsigned int token);

    // Everything below reads the area and needs the lock.  The walks,
    // IsValidPointer, Delete, DeleteFirst, DeleteAll and GetID take it
    // themselves (nesting inside the caller's); the others expect the caller
    // to hold it.

    // Offset and pointer conversions against the current mapping.
    void *O2P(unsigned int offset) { return static_cast<char *>(base) + offset; }
    const void *O2P(unsigned int offset) const { return static_cast<const char *>(base) + offset; }
    unsigned int P2O(void *p) { return (unsigned int)(uintptr_t)(static_cast<char *>(p) - static_cast<char *>(base)); }
    SharedRingHeader *GetHeader() { return static_cast<SharedRingHeader *>(base); }
    const SharedRingHeader *GetHeader() const { return static_cast<const SharedRingHeader *>(base); }
    void *GetUserHeader() { return static_cast<char *>(base) + 12; }

    // The live entry whose data starts at data, or NULL: the header must lie
    // in the entry area at an entry position, carry the live marker (or the
    // pending one: an entry of the caller's own hold counts as live to it)
    // and have a size that fits the area.
    SharedEntry *GetEntry(void *data);
    // As GetEntry, and the entry's id must be id.
    SharedEntry *GetEntryWithID(void *data, unsigned int id);
    // Under the lock: whether data is still the live entry with this id.
    bool IsValidPointer(void *data, unsigned int id);

    // Under the lock: data pointers of the oldest and newest entry, and of
    // the next newer and next older entry of the one at data.  NULL for an
    // empty ring, at either end, for a pointer that is not a live entry, for
    // a link that does not check out, or when the lock cannot be had.
    void *GetFirst();
    void *GetLast();
    void *GetNext(void *data);
    void *GetPrev(void *data);

    // Whether the newest entry lies below the oldest one.
    bool wrapsAround() const;
    // Free bytes in the entry area: the gap between the newest and the
    // oldest entry when wrapped, else the room before the oldest plus the
    // room after the newest (of the ring as far as it checks out).
    unsigned int getAvailableSpace() const;
    // Allocation: the caller holds the lock around the call and the filling
    // of the data (which is not initialised), so that no other process sees
    // a half-written entry.  The new entry is pending (SHARED_ENTRY_PENDING)
    // until the caller's outermost Unlock; if the caller dies before, the
    // next holder drops it.  Entries take size + 20 bytes rounded up to a
    // multiple of 4 and get the next id (after 0xFFFFFFFF comes 1).

    // AllocSpaceForLast when before is NULL, else AllocSpaceInbetween.
    void *AllocSpace(unsigned int size, void *before);
    // A new newest entry; drops as many of the oldest entries as it takes
    // to make room (when that empties the ring, the entry goes into the
    // empty area).  NULL, with nothing dropped, when the entry is larger
    // than the whole entry area.
    void *AllocSpaceForLast(unsigned int size);
    // A new entry just before the live entry at before, after compacting
    // the ring; may drop entries older than before.  The data pointers of
    // before and of every newer entry change.  NULL when the entries older
    // than before do not make enough room (nothing is dropped), when before
    // is not an entry of the ring, or when the temporary block for the
    // compaction cannot be had.
    void *AllocSpaceInbetween(void *before, unsigned int size);
    // Deletes the live entry at data; newer entries move down to close the
    // gap (keeping their ids, changing their data pointers).
    void Delete(void *data);
    // Drops the oldest entry: 0, or -1 for an empty ring or no lock.
    int DeleteFirst();
    // Zeroes the whole area: header, user header and entries.
    void DeleteAll();
    // Id of the live entry at data; 0 for none or no lock.
    unsigned int GetID(void *data);

    // The steps of an insertion, in the order AllocSpaceInbetween takes them,
    // and the relinking after a compaction: public for callers that compose
    // a change of their own, under their lock.  Most callers need none of
    // them.

    // Makes need bytes free for an insertion in front of before by dropping
    // entries older than it; false (nothing dropped) when they do not add
    // up to need.
    bool makeSpace(unsigned int need, void *before);
    // Moves all entries into one run from data_start and returns the new
    // offset of the entry at offset target; 0, with nothing changed, when the
    // temporary block cannot be had or target is not an entry of the ring.
    // Headers left behind at old places lose their marker.
    unsigned int makeContiguous(unsigned int target);
    // Moves from and every newer entry up by shift bytes (the ring must be
    // one run, and the moved run must still fit the area; otherwise nothing
    // happens).  Headers left behind at old places lose their marker.  The
    // first moved entry keeps its link to its unmoved predecessor, for
    // linkEntry.
    void moveEntries(SharedEntry *from, unsigned long shift);
    // Turns the space at entry into a new live entry of size bytes, linked
    // before the entry that follows it.
    void linkEntry(SharedEntry *entry, unsigned int size);

    // Relinks the entries that lie without gaps from data_start up to the
    // one at offset last, and makes them the ring.  Stops early at anything
    // that is not a live entry; the last one linked becomes the newest.
    void recalculateOffsets(unsigned int last);

    // The object's state, as the operations keep it: read it at most.
    int32_t lock_owner;   // thread id holding the lock, -1 when unlocked
    uint32_t lock_depth;  // nesting depth of the owner
    void *base;           // start of the area while locked, else NULL
    cmmap *mapping;       // NULL until init succeeds
    uint32_t user_header_size;
    uint32_t area_size;
    uint32_t data_start;  // user_header_size + 12

  private:
    // Header positions and sizes as read from the area (see the .cpp).
    struct Geometry;

    uint32_t maxEntries() const;
    SharedEntry *entryAt(uint32_t offset) const;
    SharedEntry *entryOfData(void *data) const;
    void headerGeometry(Geometry *g) const;
    void *neighbourOf(void *data, bool newer);
    bool inRingOrder(const Geometry &g, uint32_t a, uint32_t a_size, uint32_t b) const;
    SharedEntry *nextOf(const Geometry &g, uint32_t offset, const SharedEntry *e) const;
    SharedEntry *prevOf(const Geometry &g, uint32_t offset, const SharedEntry *e) const;
    bool readGeometry(Geometry *g) const;
    bool currentGeometry(Geometry *g) const;
    bool repairRing(Geometry *g);
    bool walkRing(Geometry *g, uint32_t target, bool *target_found, uint32_t *upper_end);
    void relinkRun(uint32_t last, bool revive);
    void clearMarkers(uint32_t from, uint64_t end);
    void dropOldest(Geometry *g);
    uint32_t nextId();
    uint32_t placeFor(const Geometry &g, uint32_t need) const;
    void *linkNewest(const Geometry &g, uint32_t place, uint32_t need);
    void *allocDropping(uint32_t need);
    int deleteFirstRepaired();
    void notePending(uint32_t place, bool inserted);
    void notePendingSlow(uint32_t place, bool inserted);
    void finishPending();
    void finishEntries(uint32_t count, bool inserted);
    void dropUnfinished();
    void release();
};

#endif
