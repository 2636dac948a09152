// The records behind multi-reference accessors: ids met or referenced, the
// references still waiting for their element, and the recorded elements
// that are read back into values (XmlRecordedInput).
//
// Every table grows by doubling and is bounded by the kXmlMax* limits, so a
// hostile document can make it neither large nor slow: ids are found by
// hashing, and an entry's waiting references are a list of their own.
#include <new>
#include <string.h>

#include "dovovi_alloc.h"
#include "xmldata.h"
#include "xmldata_internal.h"

namespace dovovi {

// Links and slots hold an index plus one, so 0 means none in slots_, free_waiter_ and the waiter
// lists. Zeroed memory is therefore a valid empty table or entry, which Find and Rehash rely on.
XmlMultiRefs::XmlMultiRefs()
    : entries_(nullptr), entry_count_(0), entry_room_(0), waiters_(nullptr), waiter_count_(0), waiter_room_(0),
      free_waiter_(0), waiting_(0), slots_(nullptr), slot_count_(0), ids_(nullptr), ids_len_(0), ids_room_(0),
      bytes_(nullptr), bytes_len_(0), bytes_room_(0), replayed_(0) {}

// The waiters' storage pointers lead into structures owned by the parser's caller or the parse
// under way, so only the tables are freed.
XmlMultiRefs::~XmlMultiRefs() {
    DV_FREE(entries_);
    DV_FREE(waiters_);
    DV_FREE(slots_);
    DV_FREE(ids_);
    DV_FREE(bytes_);
}

// The object is built in a DV_MALLOC block, so it must end in Destroy, which runs the destructor
// and then DV_FREE; a plain delete would not match.
XmlMultiRefs *XmlMultiRefs::Create() {
    void *block = DV_MALLOC(sizeof(XmlMultiRefs));
    return block ? new (block) XmlMultiRefs() : nullptr;
}

void XmlMultiRefs::Destroy(XmlMultiRefs *refs) {
    if (!refs)
        return;
    refs->~XmlMultiRefs();
    DV_FREE(refs);
}

// Makes room for need elements of elem bytes in *block (used of them in
// use), doubling: 0 or XMLPARSE_NO_MEMORY (the block unchanged).
int XmlMultiRefs::Reserve(char **block, uint32_t *room, uint32_t used, uint32_t need, size_t elem) {
    if (need <= *room)
        return 0;
    uint32_t grown = *room ? *room : 16;
    while (grown < need)
        grown *= 2;
    char *fresh = static_cast<char *>(DV_MALLOC((size_t)grown * elem));
    if (!fresh)
        return XMLPARSE_NO_MEMORY;
    if (*block)
        memcpy(fresh, *block, (size_t)used * elem);
    DV_FREE(*block);
    *block = fresh;
    *room = grown;
    return 0;
}

uint32_t XmlMultiRefs::Hash(char const *id, size_t len) const {
    uint32_t h = 2166136261u;  // FNV-1a
    // The cast to unsigned char gives the same hash whether char is signed or not; the
    // multiplication wraps at 32 bits on purpose.
    for (size_t i = 0; i < len; i++)
        h = (h ^ (unsigned char)id[i]) * 16777619u;
    return h;
}

int XmlMultiRefs::Rehash(uint32_t count) {
    uint32_t *fresh = static_cast<uint32_t *>(DV_CALLOC(count, sizeof(uint32_t)));
    if (!fresh)
        return XMLPARSE_NO_MEMORY;
    for (uint32_t i = 0; i < entry_count_; i++) {
        uint32_t s = Hash(ids_ + entries_[i].id_off, entries_[i].id_len) & (count - 1);
        while (fresh[s])
            s = (s + 1) & (count - 1);
        fresh[s] = i + 1;
    }
    DV_FREE(slots_);
    slots_ = fresh;
    slot_count_ = count;
    return 0;
}

// Looks the id up and adds it as kPending if unknown, so it makes no difference whether the href
// or the element comes first. The limits apply only to new ids. At most half the slots are used:
// with 64, the 33rd id gives 33 * 2 = 66 and doubles them to 128. That leaves free slots, on which
// the probing loops end.
int XmlMultiRefs::Find(char const *id, size_t len, uint32_t *entry) {
    if (slot_count_) {
        uint32_t s = Hash(id, len) & (slot_count_ - 1);
        while (slots_[s]) {
            Entry const &e = entries_[slots_[s] - 1];
            if (e.id_len == len && memcmp(ids_ + e.id_off, id, len) == 0) {
                *entry = slots_[s] - 1;
                return 0;
            }
            s = (s + 1) & (slot_count_ - 1);
        }
    }
    // Ids and recorded bytes share one budget, kXmlMaxMultiRefBytes.
    if (entry_count_ >= kXmlMaxMultiRefIds || len > kXmlMaxMultiRefBytes - ids_len_ - bytes_len_)
        return kXmlHrefLimit;
    int rc;
    if ((rc = Reserve(&ids_, &ids_room_, ids_len_, ids_len_ + (uint32_t)len + 1, 1)) != 0 ||
        (rc = Reserve(reinterpret_cast<char **>(&entries_), &entry_room_, entry_count_, entry_count_ + 1,
                      sizeof(Entry))) != 0)
        return rc;
    // At most half of the slots in use.
    if ((entry_count_ + 1) * 2 > slot_count_ && (rc = Rehash(slot_count_ ? slot_count_ * 2 : 64)) != 0)
        return rc;
    // Taken only now, because Reserve may have moved the entries. All allocations are done by this
    // point, so a failure above leaves no half-made entry.
    Entry &e = entries_[entry_count_];
    memset(&e, 0, sizeof e);
    e.id_off = ids_len_;
    e.id_len = (uint32_t)len;
    e.state = kPending;
    memcpy(ids_ + ids_len_, id, len);
    ids_[ids_len_ + len] = '\0';
    ids_len_ += (uint32_t)len + 1;
    // Hashed against the current mask, since Rehash may have changed slot_count_ after the search.
    uint32_t s = Hash(id, len) & (slot_count_ - 1);
    while (slots_[s])
        s = (s + 1) & (slot_count_ - 1);
    slots_[s] = entry_count_ + 1;
    *entry = entry_count_++;
    return 0;
}

int XmlMultiRefs::AddWaiter(uint32_t entry, XmlRefWaiter const &waiter) {
    // The limit counts references waiting on all ids together, not per id.
    if (waiting_ >= kXmlMaxPendingHrefs)
        return kXmlHrefLimit;
    uint32_t index;
    if (free_waiter_) {
        index = free_waiter_ - 1;
        free_waiter_ = waiters_[index].next;
    } else {
        int rc = Reserve(reinterpret_cast<char **>(&waiters_), &waiter_room_, waiter_count_, waiter_count_ + 1,
                         sizeof(Waiter));
        if (rc != 0)
            return rc;
        index = waiter_count_++;
    }
    waiters_[index].w = waiter;
    waiters_[index].next = 0;
    Entry &e = entries_[entry];
    // Joining at the tail makes TakeWaiter hand references out in the order they were met.
    if (e.last_waiter)
        waiters_[e.last_waiter - 1].next = index + 1;
    else
        e.first_waiter = index + 1;
    e.last_waiter = index + 1;
    waiting_++;
    return 0;
}

// The waiter is copied out before its place goes on the free list. The caller may thus add new
// waiters while it resolves this one, even into the same place.
bool XmlMultiRefs::TakeWaiter(uint32_t entry, XmlRefWaiter *waiter) {
    Entry &e = entries_[entry];
    if (!e.first_waiter)
        return false;
    uint32_t index = e.first_waiter - 1;
    *waiter = waiters_[index].w;
    e.first_waiter = waiters_[index].next;
    if (!e.first_waiter)
        e.last_waiter = 0;
    waiters_[index].next = free_waiter_;
    free_waiter_ = index + 1;
    waiting_--;
    return true;
}

// An entry's records are one contiguous run from rec_off, so no other entry may append until this
// one is finished; RecordTarget reads its whole element in between.
void XmlMultiRefs::BeginRecords(uint32_t entry) {
    entries_[entry].state = kStoring;
    entries_[entry].rec_off = bytes_len_;
    entries_[entry].rec_len = 0;
}

int XmlMultiRefs::AppendRecord(uint32_t entry, uint32_t kind, char const *name, char const *attributes) {
    Entry &e = entries_[entry];
    if (e.state != kStoring)
        return 0;  // dropped: the rest is not kept
    size_t name_len = strlen(name);
    size_t attr_len = kind == XMLBasicElement::kStartTag ? strlen(attributes ? attributes : "") + 1 : 0;
    // A record is the kind byte, the name or text with its NUL and, for start tags only, the
    // attributes with theirs. A start tag "a" without attributes takes 1 + 1 + 1 + 1 = 4 bytes,
    // the text "hi" 1 + 2 + 1 = 4.
    size_t need = 1 + name_len + 1 + attr_len;
    if (need > kXmlMaxMultiRefBytes - ids_len_ - bytes_len_) {
        // Past the limit: the entry gives up its records.
        bytes_len_ = e.rec_off;
        // Returning 0 lets the parse go on: the loss matters only if a reference names this id,
        // which Resolve then answers with kXmlHrefLimit.
        e.rec_len = 0;
        e.state = kDropped;
        return 0;
    }
    int rc = Reserve(&bytes_, &bytes_room_, bytes_len_, bytes_len_ + (uint32_t)need, 1);
    if (rc != 0)
        return rc;
    char *p = bytes_ + bytes_len_;
    *p++ = (char)kind;
    memcpy(p, name, name_len + 1);
    p += name_len + 1;
    if (attr_len)
        memcpy(p, attributes ? attributes : "", attr_len);
    bytes_len_ += (uint32_t)need;
    e.rec_len += (uint32_t)need;
    return 0;
}

// A dropped entry stays dropped, so its missing records are not mistaken for an empty stored
// element.
void XmlMultiRefs::EndRecords(uint32_t entry) {
    if (entries_[entry].state == kStoring)
        entries_[entry].state = kStored;
}

// Charges each reading of the records against one total for the document: 100 bytes read for three
// references cost 300. This bounds the work when recorded elements refer to others many times
// over.
bool XmlMultiRefs::ChargeReplay(uint32_t entry) {
    uint64_t len = entries_[entry].rec_len;
    if (len > kXmlMaxReplayBytes - replayed_)
        return false;
    replayed_ += len;
    return true;
}

int XmlRecordedInput::GetNextXMLElement(XMLBasicElement **element) {
    if (ungot_) {
        ungot_ = false;
        *element = &record_;
        return 0;
    }
    if (pos_ >= end_)
        return XMLTOK_END;
    record_.kind = (unsigned char)*pos_++;
    record_.name = pos_;
    pos_ += strlen(pos_) + 1;
    record_.attributes = nullptr;
    if (record_.kind == XMLBasicElement::kStartTag) {
        record_.attributes = pos_;
        pos_ += strlen(pos_) + 1;
    }
    has_last_ = true;
    *element = &record_;
    return 0;
}

int XmlRecordedInput::UngetLastXMLElement() {
    if (ungot_)
        return XMLUNGET_ALREADY_PUSHED;
    if (!has_last_)
        return XMLUNGET_NO_TOKEN;
    ungot_ = true;
    return XMLUNGET_OK;
}

namespace {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool xmldata_find_attribute(char const *attributes, char const *name, char const **value, size_t *len) {
    // Most elements have no attributes: nothing to measure then.
    if (!attributes || *attributes == '\0')
        return false;
    // An attribute of that name holds it as written: without it there is
    // nothing to walk.  Its first byte is looked for with strchr, which
    // passes over the text much faster than the walk below (and than
    // strstr on texts as short as attributes are).
    char const *at = strchr(attributes, name[0]);
    if (!at)
        return false;
    size_t want = strlen(name);
    while (at && strncmp(at, name, want) != 0)
        at = strchr(at + 1, name[0]);
    if (!at)
        return false;
    char const *p = attributes;
    for (;;) {
        while (IsSpace(*p))
            p++;
        if (*p == '\0' || *p == '/')
            return false;
        char const *n = p;
        while (*p && *p != '=' && !IsSpace(*p))
            p++;
        size_t n_len = (size_t)(p - n);
        while (IsSpace(*p))
            p++;
        if (*p != '=')
            return false;
        p++;
        while (IsSpace(*p))
            p++;
        char quote = *p;
        if (quote != '"' && quote != '\'')
            return false;
        char const *v = ++p;
        while (*p && *p != quote)
            p++;
        if (*p != quote)
            return false;
        if (n_len == want && memcmp(n, name, want) == 0) {
            *value = v;
            *len = (size_t)(p - v);
            return true;
        }
        p++;
    }
}

}  // namespace dovovi
