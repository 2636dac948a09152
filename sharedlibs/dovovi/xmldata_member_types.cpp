// The member-type table: for each eMemberType, how the parser reads a
// member, how the generator writes it, whether it counts as empty for
// MF_OmitEmpty, and how its storage is released.  A new member type is one
// row here (and its enumerator).
#include <string.h>

#include "dovovi_alloc.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"

namespace dovovi {

// Gives the member's storage as an lvalue, so readers can fill it and release functions can write
// null back. Nothing checks T: it must be the type the described structure really has at
// m->offset, so the row picked by m->type and the field have to agree.
template <typename T>
static T &at(char *base, XMLStructMember const *m) {
    return *reinterpret_cast<T *>(base + m->offset);
}

// --- Reading ----------------------------------------------------------------

// The readers reach the parser's own checks (a release refused while
// references wait).
struct XmlMemberReader {
    using M = XMLStructMember const *;
    using A = XMLUnionMember const *;

    static int BoolInt(xml_to_data_parser &p, M m, A, char *base, bool) { return p.ParseBoolToInt(&at<int>(base, m)); }
    static int Bool(xml_to_data_parser &p, M m, A, char *base, bool) { return p.ParseBool(&at<bool>(base, m)); }
    static int Int(xml_to_data_parser &p, M m, A, char *base, bool) { return p.ParseInt(&at<int>(base, m)); }
    static int UInt(xml_to_data_parser &p, M m, A, char *base, bool) {
        return p.ParseUnsignedInt(&at<unsigned int>(base, m));
    }
    static int UShort(xml_to_data_parser &p, M m, A, char *base, bool) {
        return p.ParseUnsignedShort(&at<unsigned short>(base, m));
    }
    static int LongLong(xml_to_data_parser &p, M m, A, char *base, bool) {
        return p.ParseLongLong(&at<long long>(base, m));
    }
    static int String(xml_to_data_parser &p, M m, A, char *base, bool) { return p.ParseString(&at<char *>(base, m)); }
    static int DateTime(xml_to_data_parser &p, M m, A, char *base, bool) { return p.ParseDateTime(&at<long>(base, m)); }
    static int Stringlist(xml_to_data_parser &p, M m, A, char *base, bool) {
        return p.ParseStringlist(&at<string_list_elem *>(base, m));
    }
    static int ZelcsockStringlist(xml_to_data_parser &p, M m, A, char *base, bool) {
        return p.ParseZelcsockStringlist(&at<stringlist *>(base, m));
    }
    static int Struct(xml_to_data_parser &p, M m, A, char *base, bool any_name) {
        return p.ParseStructOptional(m->struct_desc, reinterpret_cast<void **>(base + m->offset), true, any_name);
    }
    static int StructPtr(xml_to_data_parser &p, M m, A, char *base, bool) {
        void **ptr = &at<void *>(base, m);
        void *earlier = *ptr;
        int rc = p.ParseStructOptional(m->struct_desc, ptr, false, true);
        // An empty wrapper stores NULL over the earlier structure: release it.
        if (rc == 0 && !*ptr && earlier) {
            if (p.ReleaseBlocked())
                return kXmlHrefReplaced;
            FreeParsedXMLStructComplete(m->struct_desc, earlier);
        }
        return rc;
    }
    static int StructList(xml_to_data_parser &p, M m, A, char *base, bool) {
        void **head = &at<void *>(base, m);
        void *earlier = *head;
        if (earlier && p.ReleaseBlocked())
            return kXmlHrefReplaced;
        int rc = p.ParseStructList(m->struct_desc, m->list_desc, head, nullptr);
        // A repeated list element replaces the earlier list.
        if (rc == 0 && earlier)
            xmldata_free_struct_list(m->list_desc, m->struct_desc, earlier);
        return rc;
    }
    static int Union(xml_to_data_parser &p, M m, A alternative, char *base, bool any_name) {
        uint32_t *discriminator = &at<uint32_t>(base, m);
        char *storage = base + alternative->offset;
        XMLUnionMember const *current = xmldata_union_alternative(m, *discriminator);
        if (current && current != alternative) {
            if (p.ReleaseBlocked())
                return kXmlHrefReplaced;
            // Alternatives may share storage: the one the discriminator
            // names gives up what it holds before another is parsed.
            ClearAlternative(current, base);
        }
        int rc = p.ParseStructOptional(alternative->struct_desc, reinterpret_cast<void **>(storage), true, any_name);
        if (rc == 0) {
            *discriminator = alternative->key;
        } else {
            // The discriminator may name another alternative: what this one
            // collected would be out of reach of the deep release.
            ClearAlternative(alternative, base);
        }
        return rc;
    }
    static int WrittenOnly(xml_to_data_parser &, M, A, char *, bool) { return XMLPARSE_WRITE_ONLY_MEMBER; }

    // Releases what a union alternative holds and zeroes its storage.
    static void ClearAlternative(XMLUnionMember const *alternative, char *base) {
        char *storage = base + alternative->offset;
        // Release comes before zeroing, because the pointers are needed to find what to free. The
        // zeroing then matters to the next alternative in the same bytes: ParseString frees a
        // non-null target and the string lists extend what they find, so leftover bytes would be
        // taken for pointers.
        xmldata_release_members(alternative->struct_desc->members, storage);
        memset(storage, 0, alternative->struct_desc->size);
    }
};

namespace {

using R = XmlMemberReader;
using M = XMLStructMember const *;

// --- Writing ----------------------------------------------------------------

bool anonymous(M m) { return (m->flags & MF_Anonymous) != 0; }

void WriteBoolInt(xml_generator &g, M m, char *data) { g.GenBoolFromInt(m->name, at<int>(data, m)); }
void WriteBool(xml_generator &g, M m, char *data) { g.GenBool(m->name, at<bool>(data, m)); }
void WriteInt(xml_generator &g, M m, char *data) { g.GenInt(m->name, at<int>(data, m)); }
void WriteUInt(xml_generator &g, M m, char *data) { g.GenUint(m->name, at<unsigned int>(data, m)); }
void WriteUShort(xml_generator &g, M m, char *data) { g.GenUint(m->name, at<unsigned short>(data, m)); }
void WriteLongLong(xml_generator &g, M m, char *data) { g.GenLongLong(m->name, at<long long>(data, m)); }
// The flags are tried in order: MF_WithXsiType wins over MF_MustUnderstand, and MF_Anonymous has
// an effect only when neither is set. For MF_WithXsiType, type_offset must locate a 32-bit
// eDataType value in the same structure as the string.
void WriteText(xml_generator &g, M m, char *data, bool escape) {
    char const *value = at<char *>(data, m);
    if (m->flags & MF_WithXsiType)
        g.GenStringWithType(m->name, value, (eDataType) * reinterpret_cast<uint32_t *>(data + m->type_offset), escape);
    else if (m->flags & MF_MustUnderstand)
        g.GenStringMustUnderstand(m->name, value, escape);
    else
        g.GenString(anonymous(m) ? nullptr : m->name, value, escape);
}
void WriteString(xml_generator &g, M m, char *data) { WriteText(g, m, data, true); }
void WriteRawString(xml_generator &g, M m, char *data) { WriteText(g, m, data, false); }
void WriteDateTime(xml_generator &g, M m, char *data) { g.GenDateTime(m->name, at<long>(data, m)); }
void WriteDateTimeLocal(xml_generator &g, M m, char *data) { g.GenDateTimeLocaltime(m->name, at<long>(data, m)); }
void WriteStringlist(xml_generator &g, M m, char *data) { g.GenStringlist(m->name, at<string_list_elem *>(data, m)); }
void WriteZelcsockStringlist(xml_generator &g, M m, char *data) {
    g.GenZelcsockStringlist(m->name, at<stringlist *>(data, m));
}
// The embedded structure is passed by address, so the generator gets a non-null pointer here;
// WriteStructPtr passes the stored pointer, which may be null.
void WriteStruct(xml_generator &g, M m, char *data) {
    g.GenStructOptional(anonymous(m) ? "" : m->name, m->struct_desc, data + m->offset);
}
void WriteStructPtr(xml_generator &g, M m, char *data) {
    g.GenStructOptional(anonymous(m) ? "" : m->name, m->struct_desc, at<void *>(data, m));
}
void WriteStructList(xml_generator &g, M m, char *data) {
    g.GenStructList(anonymous(m) ? "" : m->name, m->struct_desc, m->list_desc, at<void *>(data, m));
}
// The element name is left empty and only the alternative's description and storage are passed on.
// A discriminator that names no alternative writes nothing.
void WriteUnion(xml_generator &g, M m, char *data) {
    XMLUnionMember const *alt = xmldata_union_alternative(m, at<uint32_t>(data, m));
    if (alt)
        g.GenStructOptional("", alt->struct_desc, data + alt->offset);
}
// The storage is the same string_list_elem pointer as for MT_Stringlist, which is why both rows
// share ReleaseStringlist.
void WriteStringMultiple(xml_generator &g, M m, char *data) {
    g.GenStringMultiple(m->name, at<string_list_elem *>(data, m));
}
void WriteZelcsockStringMultiple(xml_generator &g, M m, char *data) {
    g.GenZelcsockStringMultiple(m->name, at<stringlist *>(data, m));
}

// --- Emptiness (MF_OmitEmpty) -------------------------------------------------

bool EmptyU32(void const *storage) { return *static_cast<uint32_t const *>(storage) == 0; }
bool EmptyBool(void const *storage) { return !*static_cast<bool const *>(storage); }
// A null pointer and "" both count as empty, so a string read from an empty element, stored as "",
// is treated like one that was absent.
bool EmptyString(void const *storage) {
    char const *s = *static_cast<char *const *>(storage);
    return !s || !*s;
}

// --- Release --------------------------------------------------------------------

void ReleaseString(M m, char *base) {
    char *&s = at<char *>(base, m);
    DV_FREE(s);
    s = nullptr;
}
void ReleaseStringlist(M m, char *base) { xmldata_string_list_free(&at<string_list_elem *>(base, m)); }
void ReleaseZelcsockStringlist(M m, char *base) { stringlist_free(&at<stringlist *>(base, m)); }
// Only the members are released: the bytes of an embedded structure belong to the enclosing one
// and must not be freed on their own.
void ReleaseStruct(M m, char *base) { xmldata_release_members(m->struct_desc->members, base + m->offset); }
void ReleaseStructPtr(M m, char *base) {
    void *&target = at<void *>(base, m);
    if (target)
        FreeParsedXMLStructComplete(m->struct_desc, target);
    target = nullptr;
}
void ReleaseStructList(M m, char *base) {
    void *&head = at<void *>(base, m);
    xmldata_free_struct_list(m->list_desc, m->struct_desc, head);
    head = nullptr;
}
// Releases only the alternative the discriminator names. Anything held by another one would be
// missed, so the reader has to keep discriminator and contents in step.
void ReleaseUnion(M m, char *base) {
    XMLUnionMember const *alt = xmldata_union_alternative(m, at<uint32_t>(base, m));
    if (alt)
        xmldata_release_members(alt->struct_desc->members, base + alt->offset);
}

// The shallow release of FreeParsedXMLStruct: strings, and the targets of
// structure pointers (again shallow); the pointers are left as they are.
void ShallowString(M m, char *base) { DV_FREE(at<char *>(base, m)); }
void ShallowStructPtr(M m, char *base) {
    void *target = at<void *>(base, m);
    if (target)
        FreeParsedXMLStruct(m->struct_desc, target);
}

}  // namespace

// The columns are reader, writer, emptiness test, deep release and shallow release. Rows stand in
// the order of the enumerators, so a new type needs its row at the matching place. A null reader
// makes the parser skip the element with its content, and types that own no memory have null in
// both release columns.
const XmlMemberType kXmlMemberTypeRows[] = {
    /* MT_BoolInt */ {R::BoolInt, WriteBoolInt, EmptyU32, nullptr, nullptr},
    /* MT_Bool */ {R::Bool, WriteBool, EmptyBool, nullptr, nullptr},
    /* MT_Int */ {R::Int, WriteInt, nullptr, nullptr, nullptr},
    /* MT_UInt */ {R::UInt, WriteUInt, EmptyU32, nullptr, nullptr},
    /* MT_UShort */ {R::UShort, WriteUShort, nullptr, nullptr, nullptr},
    /* MT_LongLong */ {R::LongLong, WriteLongLong, nullptr, nullptr, nullptr},
    /* MT_String */ {R::String, WriteString, EmptyString, ReleaseString, ShallowString},
    /* MT_RawString */ {nullptr, WriteRawString, EmptyString, ReleaseString, ShallowString},
    /* MT_DateTime */ {R::DateTime, WriteDateTime, nullptr, nullptr, nullptr},
    /* MT_DateTimeLocal */ {R::DateTime, WriteDateTimeLocal, nullptr, nullptr, nullptr},
    /* MT_Stringlist */ {R::Stringlist, WriteStringlist, nullptr, ReleaseStringlist, nullptr},
    /* MT_ZelcsockStringlist */
    {R::ZelcsockStringlist, WriteZelcsockStringlist, nullptr, ReleaseZelcsockStringlist, nullptr},
    /* MT_Struct */ {R::Struct, WriteStruct, nullptr, ReleaseStruct, nullptr},
    /* MT_StructPtr */ {R::StructPtr, WriteStructPtr, nullptr, ReleaseStructPtr, ShallowStructPtr},
    /* MT_StructList */ {R::StructList, WriteStructList, nullptr, ReleaseStructList, nullptr},
    /* MT_Union */ {R::Union, WriteUnion, nullptr, ReleaseUnion, nullptr},
    /* MT_StringMultiple */ {R::WrittenOnly, WriteStringMultiple, nullptr, ReleaseStringlist, nullptr},
    /* MT_ZelcsockStringMultiple */
    {R::WrittenOnly, WriteZelcsockStringMultiple, nullptr, ReleaseZelcsockStringlist, nullptr},
};
// Checks the number of rows, not their order, and relies on MT_ZelcsockStringMultiple being the
// last enumerator; a type added after it must take its place here.
static_assert(sizeof kXmlMemberTypeRows / sizeof kXmlMemberTypeRows[0] == MT_ZelcsockStringMultiple + 1,
              "one row per eMemberType");

const uint32_t kXmlMemberTypeCount = sizeof kXmlMemberTypeRows / sizeof kXmlMemberTypeRows[0];

}  // namespace dovovi
