// The XML-to-struct parser: pulls tokens from an IXMLParserInput and fills
// described structures, top-down in one pass with a push-back of one token.
//
// Every parse function reads the tokens it needs and pushes back the first
// one that is not its own, so that its caller sees it.  A structure's
// member loop looks each start tag up in the member table and hands the
// element (pushed back) to the reader of the member's type (its row of the
// member-type table, xmldata_member_types.cpp).
//
// On input a peer controls, nothing may leak: a structure abandoned
// half-built is released entirely (strings, lists, nested structures), a
// repeated list or structure element releases the one it replaces, and a
// union that changes its alternative releases the old alternative first.
//
// Multi-reference accessors: an element with href="#id" leaves a waiting
// reference (or, when the element with that id was met before, reads its
// records at once); an element with an id that no member takes is recorded
// and read into every reference waiting for it.  Reading recorded records
// swaps the parser's input for an XmlRecordedInput for the time of one
// value, so that every member type is read by its usual reader.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dovovi_alloc.h"
#include "tr069_datetime.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"

namespace dovovi {

namespace {

constexpr uint32_t kStart = XMLBasicElement::kStartTag;
constexpr uint32_t kEnd = XMLBasicElement::kEndTag;
constexpr uint32_t kText = XMLBasicElement::kText;

inline char const *LocalPart(char const *name) {
    char const *colon = strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Whether a member of this type (and this alternative, for unions) has a
// reader.  Elements of members without one are skipped with their content:
// raw strings are written only, unknown types are ignored, and a union row
// found by its own name names no alternative.
bool HasReader(XMLStructMember const *m, XMLUnionMember const *alternative) {
    XmlMemberType const *row = xmldata_member_type(m->type);
    return row && row->read && (m->type != MT_Union || alternative != nullptr);
}

// Whether a text is empty or white space only: what stands between the
// elements of a structure or list when white-space trimming is off (the
// indentation of a pretty-printed document), never a value there.
inline bool IsBlank(char const *text) {
    for (; *text; text++)
        if (*text != ' ' && *text != '\n' && *text != '\t' && *text != '\r')
            return false;
    return true;
}

// The next record that is not text (texts are passed over): 0, or the
// input's failure.
int NextNonText(IXMLParserInput *input, XMLBasicElement **e) {
    int rc;
    do {
        if ((rc = input->GetNextXMLElement(e)) != 0)
            return rc;
    } while ((*e)->kind == kText);
    return 0;
}

}  // namespace

bool XML_NameMatches(char const *element, char const *pattern) {
    char const *p = LocalPart(pattern);
    if (*p == '*')
        return false;
    return strcmp(LocalPart(element), p) == 0;
}

namespace {

// XML_NameMatches for one element against many patterns: the element's
// local part (no ':' in it) is found once, and a pattern matches when it
// ends with it right after a ':' or is exactly it.
struct LocalName {
    char const *text;
    size_t len;
    bool star;
    // The part after the last ':' and its length, in one pass.
    explicit LocalName(char const *element) : text(element), len(0), star(false) {
        char const *p = element;
        for (; *p; p++)
            if (*p == ':')
                text = p + 1;
        len = (size_t)(p - text);
        star = text[0] == '*';
    }
    // The name against the parts of the pattern that follow its start and
    // each ':', left to right, each compared until it differs: the part
    // that equals text and ends the pattern is the pattern's local part
    // (text holds no ':').  Table names mostly differ in their first bytes,
    // and no length is measured.
    bool Matches(char const *pattern) const {
        if (star)
            return false;  // the pattern's local part would begin with '*'
        for (char const *p = pattern;;) {
            size_t i = 0;
            while (i < len && p[i] == text[i])
                i++;
            if (i == len && p[i] == '\0')
                return true;
            p += i;
            while (*p && *p != ':')
                p++;
            if (!*p)
                return false;
            p++;
        }
    }
};

}  // namespace

namespace {

// The rest of a simple element after its start tag: an end tag, or one
// text and an end tag.  take() receives the text ("" for an empty element)
// while it is valid.
template <typename Take>
int ReadSimpleContent(IXMLParserInput *input, Take take) {
    XMLBasicElement *e;
    int rc;
    if ((rc = input->GetNextXMLElement(&e)) != 0)
        return rc;
    if (e->kind == kEnd) {
        take("");
        return 0;
    }
    if (e->kind != kText)
        return XMLPARSE_ELEMENT_IN_SIMPLE;  // an element inside a simple element
    take(e->name);
    if ((rc = input->GetNextXMLElement(&e)) != 0)
        return rc;
    return e->kind == kEnd ? XMLPARSE_OK : XMLPARSE_SIMPLE_NOT_CLOSED;
}

// A string member's new value from a simple element read with read(take):
// stored (the previous string released) once the text was taken, the
// target unchanged when the element is absent.
template <typename Read>
int StoreString(char **target, Read read) {
    char *copy = nullptr;
    bool taken = false;
    int rc = read([&](char const *text) {
        copy = DV_STRDUP(text);
        taken = true;
    });
    if (!taken)
        return rc;  // target unchanged
    if (*target)
        DV_FREE(*target);
    if (rc != 0) {
        DV_FREE(copy);
        *target = nullptr;
        return rc;
    }
    *target = copy;
    return copy ? XMLPARSE_OK : XMLPARSE_RANGE_OR_MEMORY;
}

}  // namespace

// Reads a simple element: a start tag (any name) followed by an end tag, or
// by one text and an end tag.  Blank texts before the start tag are passed
// over (with trimming off they are the indentation between elements); the
// text inside is the value as it stands.  take() receives the text ("" for an empty
// element) while it is valid; the caller keeps what it needs and stores it
// only when the whole element was read (result 0).
template <typename Take>
int xml_to_data_parser::ReadSimple(Take take) {
    XMLBasicElement *e;
    int rc;
    for (;;) {
        if ((rc = input->GetNextXMLElement(&e)) != 0)
            return rc;
        if (e->kind != kText || !IsBlank(e->name))
            break;
    }
    if (e->kind != kStart) {
        input->UngetLastXMLElement();
        return XMLPARSE_NOT_SIMPLE;  // absent here
    }
    return ReadSimpleContent(input, take);
}

int xml_to_data_parser::ParseString(char **target) {
    return StoreString(target, [this](auto take) { return ReadSimple(take); });
}

namespace {

// An integer read the way sscanf's "%d", "%u" and "%lld" read one (leading
// white space, an optional sign, decimal digits, whatever follows them
// ignored), but exactly: 0 and the value when it lies in [min, max]; -4
// when no digit comes; -5 beyond the range (a minus before anything but
// zero where min is 0), never a wrapped value.
int ScanInteger(char const *text, long long min, unsigned long long max, long long *value) {
    char const *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return XMLPARSE_BAD_NUMBER;
    // The largest magnitude the range admits on this side.
    unsigned long long limit = !negative ? max : min == 0 ? 0 : (unsigned long long)(-(min + 1)) + 1;
    unsigned long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        if (magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10))
            return XMLPARSE_OUT_OF_RANGE;
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? (magnitude == 0 ? 0 : -(long long)(magnitude - 1) - 1) : (long long)magnitude;
    return 0;
}

// The end of a numeric reader: ReadSimple's failure, ScanInteger's, else
// the value stored.
template <typename T>
int StoreScanned(int rc, int scanned, long long value, T *target) {
    if (rc != 0)
        return rc;
    if (scanned != 0)
        return scanned;
    *target = (T)value;
    return 0;
}

// What BoolValue gives for a text that is no boolean.
constexpr int kNoBool = -1;

// 0 or 1 for the texts of a boolean, else kNoBool.
int BoolValue(char const *text) {
    if (strcmp(text, "0") == 0 || strcmp(text, "false") == 0)
        return 0;
    if (strcmp(text, "1") == 0 || strcmp(text, "true") == 0)
        return 1;
    return kNoBool;
}

}  // namespace

int xml_to_data_parser::ParseBoolToInt(int *target) {
    int v = kNoBool;
    int rc = ReadSimple([&](char const *text) { v = BoolValue(text); });
    if (rc != 0)
        return rc;
    if (v == kNoBool)
        return XMLPARSE_BAD_NUMBER;
    *target = v;
    return 0;
}

int xml_to_data_parser::ParseBool(bool *target) {
    int v = 0;
    int rc = ParseBoolToInt(&v);
    if (rc == 0)
        *target = v != 0;
    return rc;
}

int xml_to_data_parser::ParseInt(int *target) {
    long long v = 0;
    int n = XMLPARSE_BAD_NUMBER;
    int rc = ReadSimple([&](char const *text) { n = ScanInteger(text, INT32_MIN, INT32_MAX, &v); });
    return StoreScanned(rc, n, v, target);
}

int xml_to_data_parser::ParseUnsignedInt(unsigned int *target) {
    long long v = 0;
    int n = XMLPARSE_BAD_NUMBER;
    int rc = ReadSimple([&](char const *text) { n = ScanInteger(text, 0, UINT32_MAX, &v); });
    return StoreScanned(rc, n, v, target);
}

int xml_to_data_parser::ParseUnsignedShort(unsigned short *target) {
    long long v = 0;
    int n = XMLPARSE_BAD_NUMBER;
    int rc = ReadSimple([&](char const *text) { n = ScanInteger(text, 0, UINT16_MAX, &v); });
    return StoreScanned(rc, n, v, target);
}

int xml_to_data_parser::ParseLongLong(long long *target) {
    long long v = 0;
    int n = XMLPARSE_BAD_NUMBER;
    int rc = ReadSimple([&](char const *text) { n = ScanInteger(text, INT64_MIN, INT64_MAX, &v); });
    return StoreScanned(rc, n, v, target);
}

int xml_to_data_parser::ParseDateTime(long *target) {
    time_t t = -1;
    int rc = ReadSimple([&](char const *text) { t = from_tr069_datetime_string(text); });
    if (rc != 0)
        return rc;
    if (t == -1)
        return XMLPARSE_BAD_DATETIME;
    *target = (long)t;
    return 0;
}

// The list's start tag, one ParseString item after another and the list's
// end tag.  store takes each string (false: it could not keep it and has
// released it).  Only the end tag (ParseString found no item: -2) ends the
// list well; an item that failed otherwise (no memory for its copy, an
// element or stray text inside it, a tokenizer error) or a string that could
// not be stored fails the list with -9 after release, rather than leaving it
// silently short or the input misread.
template <typename Store, typename Release>
int xml_to_data_parser::ReadStringItems(Store store, Release release) {
    XMLBasicElement *e;
    int rc = input->GetNextXMLElement(&e);
    if (rc != 0)
        return rc;
    if (e->kind != kStart)
        return XMLPARSE_NOT_SIMPLE;
    for (;;) {
        // An item with href="#id" gets an empty string now and its value
        // when the reference is resolved.
        bool href = false;
        uint32_t entry = 0;
        if (nesting_ > 0) {
            do {
                if ((rc = input->GetNextXMLElement(&e)) != 0)
                    break;
            } while (e->kind == kText && IsBlank(e->name));
            if (rc != 0)
                break;
            if (e->kind == kStart && (rc = ReadHref(e->attributes, &href, &entry)) != 0) {
                release();
                return rc;
            }
            if (!href)
                input->UngetLastXMLElement();
        }
        char *s = nullptr;
        rc = href ? SkipElement() : ParseString(&s);
        if (rc == 0 && href && !(s = DV_STRDUP("")))
            rc = XMLPARSE_SIMPLE_NOT_CLOSED;
        if (rc != 0) {
            DV_FREE(s);
            if (href) {
                release();
                return rc;
            }
            break;
        }
        char **slot = store(s);
        if (!slot) {
            release();
            return XMLPARSE_SIMPLE_NOT_CLOSED;
        }
        if (href) {
            XmlRefWaiter w = {XmlRefWaiter::kString, nullptr, nullptr, nullptr, reinterpret_cast<char *>(slot)};
            if ((rc = Resolve(entry, w)) != 0) {
                release();
                return rc;
            }
        }
    }
    if (rc == XMLPARSE_NOT_SIMPLE && input->GetNextXMLElement(&e) == 0 && e->kind == kEnd)
        return 0;
    release();
    return XMLPARSE_SIMPLE_NOT_CLOSED;
}

int xml_to_data_parser::ParseStringlist(string_list_elem **target) {
    return ReadStringItems(
        [target](char *s) -> char ** {
            string_list_elem *elem = static_cast<string_list_elem *>(DV_MALLOC(sizeof(string_list_elem)));
            if (!elem) {
                DV_FREE(s);
                return nullptr;
            }
            elem->str = s;
            elem->next = *target;
            *target = elem;
            return &elem->str;
        },
        [target] { xmldata_string_list_free(target); });
}

int xml_to_data_parser::ParseZelcsockStringlist(stringlist **target) {
    // Each item goes in at a tail kept here: the platform's append walks the
    // list from the pointer it is given, which from the head would cost a
    // walk of the whole list per item.
    stringlist **tail = target;
    while (*tail)
        tail = &(*tail)->next;
    return ReadStringItems(
        [&tail](char *s) -> char ** {
            int appended = stringlist_append_string(tail, s);
            DV_FREE(s);
            if (appended != 0)
                return nullptr;
            char **slot = &(*tail)->str;
            tail = &(*tail)->next;
            return slot;
        },
        [target] { stringlist_free(target); });
}

int xml_to_data_parser::SkipElement() {
    unsigned long depth = 1;
    while (depth > 0) {
        XMLBasicElement *e;
        int rc = input->GetNextXMLElement(&e);
        if (rc != 0)
            return rc == XMLTOK_END ? XMLPARSE_EOF_IN_STRUCT : rc;
        if (e->kind == kStart)
            depth++;
        else if (e->kind == kEnd)
            depth--;
    }
    return 0;
}

xml_to_data_parser::~xml_to_data_parser() { XmlMultiRefs::Destroy(refs_); }

// Whether a release of earlier storage must be refused: a waiting reference
// may point into it.
bool xml_to_data_parser::ReleaseBlocked() const { return refs_ && refs_->waiting() > 0; }

// The href of a start tag: *found, and the entry of its id.  0, or the
// failure (an href not of the form "#id", a limit, no memory).
int xml_to_data_parser::ReadHref(char const *attributes, bool *found, uint32_t *entry) {
    char const *href;
    size_t len;
    *found = false;
    // Most start tags have no attributes: no call then.
    if (!attributes || *attributes == '\0' || !xmldata_find_attribute(attributes, "href", &href, &len))
        return 0;
    *found = true;
    if (len < 2 || href[0] != '#')
        return kXmlHrefUnresolved;
    if (!refs_ && !(refs_ = XmlMultiRefs::Create()))
        return XMLPARSE_NO_MEMORY;
    return refs_->Find(href + 1, len - 1, entry);
}

// A reference to entry for waiter: read at once from the records, or left
// waiting for the element.
int xml_to_data_parser::Resolve(uint32_t entry, XmlRefWaiter const &waiter) {
    switch (refs_->state(entry)) {
    case XmlMultiRefs::kStored: return Replay(entry, waiter);
    case XmlMultiRefs::kDropped: return kXmlHrefLimit;
    case XmlMultiRefs::kStoring: return kXmlHrefCycle;  // not reached: records are not read while kept
    default: return refs_->AddWaiter(entry, waiter);
    }
}

// Reads the entry's records into the waiter's storage with the reader of
// its kind.
int xml_to_data_parser::Replay(uint32_t entry, XmlRefWaiter const &waiter) {
    if (refs_->replaying(entry))
        return kXmlHrefCycle;
    if (replay_depth_ >= kXmlMaxHrefDepth || !refs_->ChargeReplay(entry))
        return kXmlHrefLimit;
    XmlRecordedInput records(refs_->records(entry), refs_->records_end(entry), input);
    IXMLParserInput *outer = input;
    input = &records;
    replay_depth_++;
    refs_->set_replaying(entry, true);
    int rc;
    switch (waiter.kind) {
    case XmlRefWaiter::kMember: {
        XMLBasicElement *e;
        if ((rc = input->GetNextXMLElement(&e)) != 0)
            break;
        stringlist *once_names = nullptr;
        rc = ParseMember(waiter.member, waiter.alternative, waiter.storage, &once_names, e->attributes, true);
        stringlist_free(&once_names);
        break;
    }
    case XmlRefWaiter::kString: rc = ParseString(reinterpret_cast<char **>(waiter.storage)); break;
    default: rc = ParseStructOptional(waiter.desc, reinterpret_cast<void **>(waiter.storage), true, true); break;
    }
    refs_->set_replaying(entry, false);
    replay_depth_--;
    input = outer;
    return rc;
}

// Records the element whose start tag was just read (its id given) and
// fills the references waiting for it.
int xml_to_data_parser::RecordTarget(XMLBasicElement *start, char const *id, size_t id_len) {
    if (!refs_ && !(refs_ = XmlMultiRefs::Create()))
        return XMLPARSE_NO_MEMORY;
    uint32_t entry;
    int rc = refs_->Find(id, id_len, &entry);
    if (rc != 0)
        return rc;
    if (refs_->state(entry) != XmlMultiRefs::kPending)
        return kXmlIdDuplicate;
    refs_->BeginRecords(entry);
    if ((rc = refs_->AppendRecord(entry, kStart, start->name, start->attributes)) != 0)
        return rc;
    unsigned long depth = 1;
    while (depth > 0) {
        XMLBasicElement *e;
        if ((rc = input->GetNextXMLElement(&e)) != 0)
            return rc == XMLTOK_END ? XMLPARSE_EOF_IN_STRUCT : rc;
        if (e->kind == kStart)
            depth++;
        else if (e->kind == kEnd)
            depth--;
        if ((rc = refs_->AppendRecord(entry, e->kind, e->name, e->attributes)) != 0)
            return rc;
    }
    refs_->EndRecords(entry);
    XmlRefWaiter waiter;
    while (refs_->TakeWaiter(entry, &waiter)) {
        if ((rc = Resolve(entry, waiter)) != 0)
            return rc;
    }
    return 0;
}

// The end of an outermost structure or list: a reference still waiting
// fails it, and the records of the document are let go.
int xml_to_data_parser::EndOuter(int rc) {
    if (nesting_ == 0 && refs_) {
        if (rc == 0 && refs_->waiting() > 0)
            rc = kXmlHrefUnresolved;
        XmlMultiRefs::Destroy(refs_);
        refs_ = nullptr;
    }
    return rc;
}

int xml_to_data_parser::ParseStructOptional(XMLStructDescription *desc, void **out, bool in_place, bool any_name) {
    bool started;
    return ParseStructInner(desc, out, in_place, any_name, &started);
}

int xml_to_data_parser::ParseStructInner(XMLStructDescription *desc, void **out, bool in_place, bool any_name,
                                         bool *started) {
    *started = false;
    // Set by ParseMemberValue for the start tag read next, and for that one
    // only.
    bool href_read = href_read_;
    href_read_ = false;
    XMLBasicElement *e;
    int rc;
    if ((rc = NextNonText(input, &e)) != 0)
        return rc;
    if (e->kind == kEnd) {
        // Absent: the enclosing element ends here.
        input->UngetLastXMLElement();
        if (!in_place)
            *out = nullptr;
        return 0;
    }
    *started = true;
    if (e->kind != kStart)
        return XMLPARSE_BAD_FIRST_RECORD;
    if (!any_name && !XML_NameMatches(e->name, desc->name))
        return XMLPARSE_NAME_MISMATCH;

    bool href = false;
    uint32_t entry = 0;
    if (!href_read && (rc = ReadHref(e->attributes, &href, &entry)) != 0)
        return rc;

    void *fresh = nullptr;
    char *base;
    if (in_place) {
        base = reinterpret_cast<char *>(out);
    } else {
        if ((rc = AllocXMLParsedStruct(desc, &fresh)) != 0)
            return rc;
        base = static_cast<char *>(fresh);
    }

    nesting_++;
    if (href) {
        // The structure's members come from the element the href names.
        XmlRefWaiter w = {XmlRefWaiter::kStruct, nullptr, nullptr, desc, base};
        if ((rc = SkipElement()) == 0)
            rc = Resolve(entry, w);
    } else {
        rc = ReadMembers(desc, base);
    }
    nesting_--;
    if (rc == 0 && !in_place && *out && ReleaseBlocked())
        rc = kXmlHrefReplaced;
    rc = EndOuter(rc);

    if (rc != 0) {
        if (!in_place)
            FreeParsedXMLStructComplete(desc, fresh);
        return rc;
    }
    if (!in_place) {
        if (*out)
            FreeParsedXMLStructComplete(desc, *out);
        *out = fresh;
    }
    return 0;
}

namespace {

// The row of a structure's member table that an element names: the first
// row of that name, else the first union row with an alternative of that
// name (*alternative).  NULL when no row takes the element.
XMLStructMember const *FindMember(XMLStructDescription const *desc, char const *name,
                                  XMLUnionMember const **alternative) {
    LocalName local(name);
    *alternative = nullptr;
    for (XMLStructMember const *m = desc->members; m && m->name; m++)
        if (local.Matches(m->name))
            return m;
    for (XMLStructMember const *m = desc->members; m && m->name; m++) {
        if (m->type != MT_Union)
            continue;
        for (XMLUnionMember const *alt = m->union_table; alt && alt->key != 0xFFFFFFFFu; alt++) {
            if (local.Matches(alt->struct_desc->name)) {
                *alternative = alt;
                return m;
            }
        }
    }
    return nullptr;
}

}  // namespace

// A structure's records after its start tag, each member element read into
// the structure at base, up to the structure's end tag: 0 there, or the
// failure.
int xml_to_data_parser::ReadMembers(XMLStructDescription *desc, char *base) {
    stringlist *once_names = nullptr;
    int rc;
    for (;;) {
        XMLBasicElement *e;
        if ((rc = input->GetNextXMLElement(&e)) != 0) {
            if (rc == XMLTOK_END)
                rc = XMLPARSE_EOF_IN_STRUCT;
            break;
        }
        if (e->kind == kText) {
            if (e->name[0] != '\0' && input->GetSkipWhiteSpace()) {
                rc = XMLPARSE_TEXT_BETWEEN_MEMBERS;
                break;
            }
            continue;
        }
        if (e->kind == kEnd)
            break;  // complete, rc is 0
        if (e->kind != kStart) {
            rc = XMLPARSE_UNKNOWN_RECORD;
            break;
        }
        if ((rc = ReadMemberElement(desc, base, e, &once_names)) != 0)
            break;
    }
    if (once_names)
        stringlist_free(&once_names);
    return rc;
}

// One element among a structure's members, its start tag e just read: the
// value of its member row, or the value of references (an element with an
// id that no row takes), or skipped with its content.
int xml_to_data_parser::ReadMemberElement(XMLStructDescription *desc, char *base, XMLBasicElement *e,
                                          stringlist **once_names) {
    XMLUnionMember const *alternative;
    XMLStructMember const *member = FindMember(desc, e->name, &alternative);
    if (!member) {
        // Only the document's own elements are recorded, not records being
        // read back.
        char const *id;
        size_t id_len;
        if (replay_depth_ == 0 && xmldata_find_attribute(e->attributes, "id", &id, &id_len))
            return RecordTarget(e, id, id_len);
    }
    if (!member || !HasReader(member, alternative))
        return SkipElement();
    return ParseMember(member, alternative, base, once_names, e->attributes, false);
}

// ParseMember and ParseMemberValue run for every member element: in line
// in the member loop (and in Replay), not called.
inline int xml_to_data_parser::ParseMember(XMLStructMember const *m, XMLUnionMember const *alternative, char *base,
                                           stringlist **once_names, char const *attributes, bool any_name) {
    bool once = m->type == MT_Struct && (m->flags & MF_Once) != 0;
    if (once && stringlist_in(*once_names, m->name))
        return XMLPARSE_SECOND_ONCE;
    bool href = false;
    uint32_t entry = 0;
    int rc = attributes && *attributes ? ReadHref(attributes, &href, &entry) : 0;
    if (rc == 0 && href) {
        // The value comes from the element the href names, read as this
        // member's element (whatever its name).
        XmlRefWaiter w = {XmlRefWaiter::kMember, m, alternative, nullptr, base};
        if ((rc = SkipElement()) == 0)
            rc = Resolve(entry, w);
    } else if (rc == 0) {
        rc = ParseMemberValue(m, alternative, base, any_name);
    }
    // Without its name in the list a second occurrence would pass
    // unnoticed: no memory for it fails the parse.
    if (rc == 0 && once && stringlist_prepend_string(once_names, m->name) != 0)
        rc = XMLPARSE_NO_MEMORY;
    return rc;
}

// The member's value, its start tag (or its wrapper's) just read.  any_name:
// a structure or union alternative is taken whatever its element's name (a
// recorded element read back for a reference).
inline int xml_to_data_parser::ParseMemberValue(XMLStructMember const *m, XMLUnionMember const *alternative, char *base,
                                                bool any_name) {
    XMLBasicElement *e;
    int rc;
    bool wrapped = (m->flags & MF_Wrapped) != 0;
    if (wrapped) {
        // The start tag just read is the wrapper; the value's element follows.
        if ((rc = NextNonText(input, &e)) != 0)
            return rc;
    }
    if (!wrapped && m->type == MT_String) {
        // Most members are strings: read on from the start tag just read,
        // as ParseString would after taking it back.
        return StoreString(reinterpret_cast<char **>(base + m->offset),
                           [this](auto take) { return ReadSimpleContent(input, take); });
    }
    input->UngetLastXMLElement();

    // ParseMember found no href on the start tag pushed back (unless it was
    // a wrapper's): a structure reading it need not look again.
    href_read_ = !wrapped;
    rc = xmldata_member_type(m->type)->read(*this, m, alternative, base, any_name || (m->flags & MF_AnyName) != 0);
    href_read_ = false;
    if (rc != 0)
        return rc;

    if (wrapped) {
        // Only white space may follow the value before the wrapper ends.  A
        // failed read is met again by the member loop.
        if (NextNonText(input, &e) != 0)
            return 0;
        if (e->kind != kEnd)
            return XMLPARSE_WRAPPER_EXTRA;
    }
    return 0;
}

int xml_to_data_parser::ParseStructList(XMLStructDescription *desc, XMLStructListDescription *list_desc, void **head,
                                        void **tail) {
    char *first = nullptr, *last = nullptr;
    nesting_++;
    for (;;) {
        void *item = nullptr;
        bool started;
        int rc = ParseStructInner(desc, &item, false, true, &started);
        // The end of the data before another item, or the enclosing end tag,
        // ends the list.  (A -1 from inside an item, such as an unreadable
        // date-time, is a failure like any other.)
        if ((rc == XMLTOK_END && !started) || (rc == 0 && !item))
            break;
        if (rc != 0) {
            nesting_--;
            EndOuter(rc);
            xmldata_free_struct_list(list_desc, desc, first);
            if (tail)
                *tail = nullptr;
            return rc;
        }
        char *it = static_cast<char *>(item);
        if (last) {
            *reinterpret_cast<char **>(last + list_desc->next_offset) = it;
            if (list_desc->prev_offset != (size_t)-1)
                *reinterpret_cast<char **>(it + list_desc->prev_offset) = last;
        } else {
            first = it;
        }
        last = it;
    }
    nesting_--;
    if (int rc = EndOuter(0)) {
        xmldata_free_struct_list(list_desc, desc, first);
        if (tail)
            *tail = nullptr;
        return rc;
    }
    *head = first;
    if (tail)
        *tail = last;
    return 0;
}

}  // namespace dovovi
