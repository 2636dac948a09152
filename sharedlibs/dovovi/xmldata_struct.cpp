// Described structures: allocation, shallow and deep release, the emptiness
// tests of the generator, and the string list string_list_elem.
#include <stdio.h>
#include <string.h>

#include "dovovi_alloc.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"

namespace dovovi {

// The block comes zeroed, so pointer members start out null and a structure filled only in part
// can still be handed to the release functions below. On failure *out is null as well.
int AllocXMLParsedStruct(XMLStructDescription *desc, void **out) {
    *out = DV_CALLOC(1, desc->size);
    return *out ? XMLPARSE_OK : XMLPARSE_NO_MEMORY;
}

// Frees the block itself, but of its members only what their row's release_shallow covers;
// whatever other members point to stays allocated and needs another owner.
int FreeParsedXMLStruct(XMLStructDescription *desc, void *data) {
    char *base = static_cast<char *>(data);
    for (XMLStructMember const *m = desc->members; m && m->name; m++) {
        XmlMemberType const *row = xmldata_member_type(m->type);
        if (row && row->release_shallow)
            row->release_shallow(m, base);
    }
    DV_FREE(data);
    return 0;
}

XMLUnionMember const *xmldata_union_alternative(XMLStructMember const *member, uint32_t key) {
    // The key 0xFFFFFFFF ends the table, so it can't be found as an alternative; a null table
    // gives nullptr too.
    for (XMLUnionMember const *alt = member->union_table; alt && alt->key != 0xFFFFFFFFu; alt++)
        if (alt->key == key)
            return alt;
    return nullptr;
}

// Elements are linked through a pointer stored next_offset bytes into each one.
void xmldata_free_struct_list(XMLStructListDescription const *list_desc, XMLStructDescription *desc, void *first) {
    while (first) {
        void **next = reinterpret_cast<void **>(static_cast<char *>(first) + list_desc->next_offset);
        // Read before the element is freed, then cleared in it, so that its deep release can't
        // follow the link into the rest of the list.
        void *following = *next;
        *next = nullptr;
        FreeParsedXMLStructComplete(desc, first);
        first = following;
    }
}

// Releases what the members own but not base, which may lie inside a larger block.
void xmldata_release_members(XMLStructMember const *members, char *base) {
    for (XMLStructMember const *m = members; m && m->name; m++) {
        if (m->type == MT_String) {
            // Most members are strings: their row's release, in line.
            char *&s = *reinterpret_cast<char **>(base + m->offset);
            DV_FREE(s);
            s = nullptr;
            continue;
        }
        XmlMemberType const *row = xmldata_member_type(m->type);
        if (row && row->release)
            row->release(m, base);
    }
}

int FreeParsedXMLStructComplete(XMLStructDescription *desc, void *data) {
    xmldata_release_members(desc->members, static_cast<char *>(data));
    DV_FREE(data);
    return 0;
}

// A type without a row or without a test counts as not empty, which makes the whole structure not
// empty in XML_StructIsEmpty.
bool XML_MemberIsEmpty(eMemberType type, void const *storage) {
    XmlMemberType const *row = xmldata_member_type(type);
    return row && row->is_empty && row->is_empty(storage);
}

bool XML_StructIsEmpty(XMLStructMember const *members, void const *structure) {
    char const *base = static_cast<char const *>(structure);
    for (XMLStructMember const *m = members; m && m->name; m++) {
        // A nested structure is stored in place, so its address is base plus offset, with no
        // pointer to follow.
        bool empty = m->type == MT_Struct ? XML_StructIsEmpty(m->struct_desc->members, base + m->offset)
                                          : XML_MemberIsEmpty((eMemberType)m->type, base + m->offset);
        if (!empty)
            return false;
    }
    return true;
}

namespace {

// Null for a null string as for failed memory; both adders report either as -1 and leave the list
// unchanged.
string_list_elem *NewListElem(char const *s) {
    if (!s)
        return nullptr;
    string_list_elem *e = static_cast<string_list_elem *>(DV_MALLOC(sizeof(string_list_elem)));
    if (!e)
        return nullptr;
    e->next = nullptr;
    e->str = DV_STRDUP(s);
    if (!e->str) {
        DV_FREE(e);
        return nullptr;
    }
    return e;
}

}  // namespace

int XML_AddListElement(string_list_elem **list, char const *s) {
    string_list_elem *e = NewListElem(s);
    if (!e)
        return -1;
    e->next = *list;
    *list = e;
    return 0;
}

// Walking the links rather than the nodes makes an empty list no special case: the loop stops at
// once on *list.
int XML_AppendListElement(string_list_elem **list, char const *s) {
    string_list_elem *e = NewListElem(s);
    if (!e)
        return -1;
    string_list_elem **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

void xmldata_string_list_free(string_list_elem **list) {
    string_list_elem *e = *list;
    while (e) {
        string_list_elem *next = e->next;
        DV_FREE(e->str);
        DV_FREE(e);
        e = next;
    }
    *list = nullptr;
}

// The caller owns the result. "a" and "bc" joined with ", " give a total of 1 + 2 + 2 = 5 and a
// block of 6 bytes.
char *xmldata_string_list_join(string_list_elem const *list, char const *sep) {
    if (!list || !sep)
        return nullptr;
    size_t seplen = strlen(sep);
    size_t total = 0;
    for (string_list_elem const *e = list; e; e = e->next) {
        total += e->str ? strlen(e->str) : 0;
        if (e->next)
            total += seplen;
    }
    // A list holding just one empty string therefore gives nullptr, not "".
    if (total == 0)
        return nullptr;
    char *out = static_cast<char *>(DV_CALLOC(total + 1, 1));
    if (!out)
        return nullptr;
    char *p = out;
    size_t room = total + 1;
    for (string_list_elem const *e = list; e; e = e->next) {
        int n = snprintf(p, room, "%s%s", e->str ? e->str : "", e->next ? sep : "");
        if (n < 0 || (size_t)n >= room)
            break;
        p += n;
        room -= (size_t)n;
    }
    return out;
}

// strtok_r writes into its input, hence the copy. It skips empty tokens: "a,,b" split at "," gives
// "a" and "b", and text of delimiters alone gives nullptr.
string_list_elem *xmldata_string_list_create(char const *text, char const *delimiters) {
    if (!text || !delimiters)
        return nullptr;
    char *copy = DV_STRDUP(text);
    if (!copy)
        return nullptr;
    string_list_elem *list = nullptr;
    // Appended at the tail kept here, not found again from the head for
    // every token.
    string_list_elem **tail = &list;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, delimiters, &save); tok; tok = strtok_r(nullptr, delimiters, &save)) {
        if (XML_AppendListElement(tail, tok) != 0) {
            // Also sets list to null, so a partial list is not returned.
            xmldata_string_list_free(&list);
            break;
        }
        tail = &(*tail)->next;
    }
    DV_FREE(copy);
    return list;
}

}  // namespace dovovi
