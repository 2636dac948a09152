// Helpers shared by the parts of the binding (descriptor tables, parser,
// generator).  Internal to the library.
#ifndef DOVOVI_XMLDATA_INTERNAL_H
#define DOVOVI_XMLDATA_INTERNAL_H

#include "xmldata.h"

namespace dovovi {

// Element names match when their local parts (after the last ':') are
// equal byte for byte; a pattern whose local part begins with '*' matches
// nothing.
bool XML_NameMatches(char const *element, char const *pattern);

// The alternative of a union member whose key is key, or NULL.
XMLUnionMember const *xmldata_union_alternative(XMLStructMember const *member, uint32_t key);

// Deep release of every member of a structure at base (what
// FreeParsedXMLStructComplete does before releasing the block itself); the
// pointer fields released are set to NULL.
void xmldata_release_members(XMLStructMember const *members, char *base);

// Deep release of a linked list of structures from first, item by item.
void xmldata_free_struct_list(XMLStructListDescription const *list_desc, XMLStructDescription *desc, void *first);

// The emptiness tests behind MF_OmitEmpty.  A member is empty when it
// is an MT_BoolInt or MT_UInt holding 0, an MT_Bool holding false, or an
// MT_String or MT_RawString that is NULL or ""; no other type is ever empty.
// A structure is empty when every member is (inline structures are looked
// into); a table without members is empty.
bool XML_MemberIsEmpty(eMemberType type, void const *storage);
bool XML_StructIsEmpty(XMLStructMember const *members, void const *structure);

// --- Member types --------------------------------------------------------
//
// What the binding does with a member of one storage type: one row per
// eMemberType (xmldata_member_types.cpp), used by the parser, the generator
// and the release functions.
struct XmlMemberType {
    // Reads the member's value into the structure at base; the start tag of
    // its element is pushed back (an MF_Wrapped wrapper already read).
    // alternative: the union alternative its name selected.  any_name: a
    // structure's element name is not compared.  NULL: the member's elements
    // are skipped (written only).
    int (*read)(xml_to_data_parser &parser, XMLStructMember const *member, XMLUnionMember const *alternative,
                char *base, bool any_name);
    // Writes the member of the structure at data (MF_NoGenerate and
    // MF_OmitEmpty are the caller's).
    void (*write)(xml_generator &generator, XMLStructMember const *member, char *data);
    // MF_OmitEmpty: whether the storage holds nothing to write.  NULL: never
    // empty.
    bool (*is_empty)(void const *storage);
    // Deep release of what the member owns; pointers set to NULL.  NULL:
    // nothing owned.
    void (*release)(XMLStructMember const *member, char *base);
    // The shallow release of FreeParsedXMLStruct (strings, structure
    // pointers' targets, shallowly); NULL where it leaves the member alone.
    void (*release_shallow)(XMLStructMember const *member, char *base);
};

// The rows, one per eMemberType, and their number: the types 0 to
// kXmlMemberTypeCount - 1.
extern const XmlMemberType kXmlMemberTypeRows[];
extern const uint32_t kXmlMemberTypeCount;
// The row of a type, or NULL for a value that is no eMemberType; in line,
// for the parser asks for it at every member element.
inline XmlMemberType const *xmldata_member_type(uint32_t type) {
    return type < kXmlMemberTypeCount ? &kXmlMemberTypeRows[type] : nullptr;
}

// --- Multi-reference accessors -------------------------------------------
//
// The records of one document's multi-reference targets (elements with an
// id attribute that no member takes) and the references still waiting for
// theirs.  Used by xml_to_data_parser only.

// Where a referenced value goes.
struct XmlRefWaiter {
    enum Kind : uint32_t {
        kMember = 0,  // a member: storage is the structure holding it
        kString = 1,  // a string list item: storage is its char* slot
        kStruct = 2,  // a structure list item: storage is the structure
    };
    uint32_t kind;
    XMLStructMember const *member;      // kMember
    XMLUnionMember const *alternative;  // kMember of a union
    XMLStructDescription *desc;         // kStruct
    char *storage;
};

class XmlMultiRefs {
  public:
    enum State : uint8_t {
        kPending = 0,  // referenced, its element not met yet
        kStoring = 1,  // its element is being recorded
        kStored = 2,   // its element's records are kept
        kDropped = 3,  // its element was met but exceeded the record limit
    };

    XmlMultiRefs();
    ~XmlMultiRefs();
    XmlMultiRefs(const XmlMultiRefs &) = delete;
    XmlMultiRefs &operator=(const XmlMultiRefs &) = delete;
    static XmlMultiRefs *Create();
    static void Destroy(XmlMultiRefs *refs);

    // The entry of an id (created as kPending when new).  0, -19 (no
    // memory) or kXmlHrefLimit (too many ids or id bytes).
    int Find(char const *id, size_t len, uint32_t *entry);
    State state(uint32_t entry) const { return entries_[entry].state; }
    bool replaying(uint32_t entry) const { return entries_[entry].replaying; }
    void set_replaying(uint32_t entry, bool on) { entries_[entry].replaying = on; }

    // A reference waiting for the entry's element: 0, -19, kXmlHrefLimit.
    int AddWaiter(uint32_t entry, XmlRefWaiter const &waiter);
    // Takes the entry's oldest waiting reference: false when none is left.
    bool TakeWaiter(uint32_t entry, XmlRefWaiter *waiter);
    // References still waiting, over all entries.
    uint32_t waiting() const { return waiting_; }

    // Recording of an entry's element, record by record (kind, name,
    // attributes of start tags).  Past kXmlMaxMultiRefBytes the entry is
    // dropped and further records are ignored.  Append: 0 or -19.
    void BeginRecords(uint32_t entry);
    int AppendRecord(uint32_t entry, uint32_t kind, char const *name, char const *attributes);
    void EndRecords(uint32_t entry);
    // The entry's records.
    char *records(uint32_t entry) { return bytes_ + entries_[entry].rec_off; }
    char *records_end(uint32_t entry) { return bytes_ + entries_[entry].rec_off + entries_[entry].rec_len; }
    // Counts a replay of the entry's records against kXmlMaxReplayBytes:
    // false when the budget is spent.
    bool ChargeReplay(uint32_t entry);

  private:
    struct Entry {
        uint32_t id_off, id_len;
        uint32_t rec_off, rec_len;
        uint32_t first_waiter, last_waiter;  // indexes + 1, 0 for none
        State state;
        bool replaying;
    };
    struct Waiter {
        XmlRefWaiter w;
        uint32_t next;  // index + 1, 0 for none
    };
    int Reserve(char **block, uint32_t *room, uint32_t used, uint32_t need, size_t elem);
    int Rehash(uint32_t slots);
    uint32_t Hash(char const *id, size_t len) const;

    Entry *entries_;
    uint32_t entry_count_, entry_room_;
    Waiter *waiters_;
    uint32_t waiter_count_, waiter_room_, free_waiter_;  // free list: index + 1
    uint32_t waiting_;
    uint32_t *slots_;  // open addressing: entry index + 1, 0 empty
    uint32_t slot_count_;
    char *ids_;
    uint32_t ids_len_, ids_room_;
    char *bytes_;
    uint32_t bytes_len_, bytes_room_;
    uint64_t replayed_;
};

// Hands out recorded records as tokens (the skip setting is the outer
// input's); -1 after the last.
class XmlRecordedInput : public IXMLParserInput {
  public:
    XmlRecordedInput(char *begin, char *end, IXMLParserInput *outer)
        : pos_(begin), end_(end), outer_(outer), ungot_(false), has_last_(false) {}
    int GetNextXMLElement(XMLBasicElement **element) override;
    int UngetLastXMLElement() override;
    void SetUTF8(bool) override {}
    void SetSkipWhiteSpace(bool) override {}
    bool GetSkipWhiteSpace() override { return outer_->GetSkipWhiteSpace(); }

  private:
    char *pos_;
    char *end_;
    IXMLParserInput *outer_;
    bool ungot_;
    bool has_last_;
    XMLBasicElement record_;
};

// The raw value of the unprefixed attribute name in a start tag's attribute
// text (between its quotes, references unresolved): true and the value's
// start and length, or false when absent or the text is malformed before it.
bool xmldata_find_attribute(char const *attributes, char const *name, char const **value, size_t *len);

}  // namespace dovovi

#endif
