// The struct-to-XML generator: walks descriptor tables and writes SOAP XML
// through the node writer.
#include <stdio.h>
#include <string.h>

#include "dovovi_misc.h"
#include "tr069_datetime.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"

namespace dovovi {

namespace {

const char kSoapEnvelope[] = "soap:Envelope";

// The four SOAP 1.1 namespaces, in the order the Envelope declares them;
// their indexes are the first four bits of xmlgen_node::declared, the three
// namespaces of SetNamespaces the next three.
struct StandardNamespace {
    const char *prefix;
    const char *uri;
};
const StandardNamespace kStandard[] = {
    {"soap", "http://schemas.xmlsoap.org/soap/envelope/"},
    {"soap-enc", "http://schemas.xmlsoap.org/soap/encoding/"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsd", "http://www.w3.org/2001/XMLSchema"},
};
constexpr int kStandardCount = 4;
constexpr int kSlots = kStandardCount + 3;

inline bool HasName(char const *name) { return name && *name; }

// Both kinds of string list (string_list_elem, the platform's stringlist)
// link their strings through str and next.

// The strings as "string" elements, wrapped (when name is given) in an
// element whose soap-enc:arrayType gives their number.
template <typename Item>
void GenStringArray(xml_generator &g, char const *name, Item *list) {
    bool named = HasName(name);
    if (named) {
        unsigned count = 0;
        for (Item *e = list; e; e = e->next)
            count++;
        char type[40];
        snprintf(type, sizeof type, "xsd:string[%u]", count);
        g.OpenElement(name);
        g.AddQualifiedAttribute("soap-enc:arrayType", type);
    }
    for (Item *e = list; e; e = e->next)
        g.GenString("string", e->str, true);
    if (named)
        g.leave_node();
}

// Each string as an element of its own named name.
template <typename Item>
void GenStringElements(xml_generator &g, char const *name, Item *list) {
    for (Item *e = list; e; e = e->next)
        g.GenString(name, e->str, true);
}

char const *XsiTypeName(uint32_t type) {
    switch (type) {
    case DT_String: return "xsd:string";
    case DT_Int: return "xsd:int";
    case DT_UnsignedInt: return "xsd:unsignedInt";
    case DT_Boolean: return "xsd:boolean";
    case DT_DateTime: return "xsd:dateTime";
    case DT_Base64: return "xsd:base64";
    default: return nullptr;
    }
}

}  // namespace

void xml_generator::SetNamespaces(char const *element, char const *prefix1, char const *uri1, char const *prefix2,
                                  char const *uri2, char const *prefix3, char const *uri3) {
    ns_element = element;
    ns_prefix1 = prefix1;
    ns_uri1 = uri1;
    ns_prefix2 = prefix2;
    ns_uri2 = uri2;
    ns_prefix3 = prefix3;
    ns_uri3 = uri3;
    known_slots_ = (1u << kStandardCount) - 1;
    for (int slot = kStandardCount; slot < kSlots; slot++)
        if (char const *prefix = SlotPrefix(slot))
            known_slots_ |= 1u << SlotOf(prefix, strlen(prefix));
}

int xml_generator::GenString(char const *name, char const *value, bool escape) {
    if (!value)
        return error;
    bool named = HasName(name);
    if (named)
        OpenElement(name);
    add_value(value, escape);
    if (named)
        leave_node();
    return error;
}

int xml_generator::GenStringMustUnderstand(char const *name, char const *value, bool escape) {
    if (!value)
        return error;
    bool named = HasName(name);
    if (named)
        OpenElement(name);
    AddQualifiedAttribute("soap:mustUnderstand", "1");
    add_value(value, escape);
    if (named)
        leave_node();
    return error;
}

int xml_generator::GenStringWithType(char const *name, char const *value, eDataType type, bool escape) {
    if (!value)
        return error;
    bool named = HasName(name);
    if (named) {
        OpenElement(name);
        if (char const *t = XsiTypeName(type))
            AddQualifiedAttribute("xsi:type", t);
    }
    add_value(value, escape);
    if (named)
        leave_node();
    return error;
}

int xml_generator::GenStringlist(char const *name, string_list_elem *list) {
    GenStringArray(*this, name, list);
    return error;
}

int xml_generator::GenStringMultiple(char const *name, string_list_elem *list) {
    GenStringElements(*this, name, list);
    return error;
}

int xml_generator::GenZelcsockStringlist(char const *name, stringlist *list) {
    GenStringArray(*this, name, list);
    return error;
}

int xml_generator::GenZelcsockStringMultiple(char const *name, stringlist *list) {
    GenStringElements(*this, name, list);
    return error;
}

int xml_generator::GenDateTime(char const *name, long t) {
    char const *text = t == -1 ? "0001-01-01T00:00:00Z" : tr069_datetime_to_string((time_t)t);
    if (!text)
        fail(XMLGEN_FAILED);  // no temporary buffer for the text
    return GenString(name, text, true);
}

int xml_generator::GenDateTimeLocaltime(char const *name, long t) {
    char const *text = tr069_datetime_to_localtime_string((time_t)t);
    if (!text)
        fail(XMLGEN_FAILED);
    return GenString(name, text, true);
}

int xml_generator::GenBoolFromInt(char const *name, int v) { return GenString(name, v ? "true" : "false", true); }

int xml_generator::GenBool(char const *name, bool v) { return GenString(name, v ? "true" : "false", true); }

int xml_generator::GenInt(char const *name, int v) {
    char text[40];
    snprintf(text, sizeof text, "%d", v);
    return GenString(name, text, true);
}

int xml_generator::GenUint(char const *name, unsigned int v) {
    char text[40];
    snprintf(text, sizeof text, "%u", v);
    return GenString(name, text, true);
}

int xml_generator::GenLongLong(char const *name, long long v) {
    char text[40];
    snprintf(text, sizeof text, "%lld", v);
    return GenString(name, text, true);
}

bool xml_generator::DeclareNamespace(char const *prefix, char const *uri) {
    size_t n = strlen(prefix) + 7;
    char local[64];
    char *attr = n <= sizeof local ? local : dovovi_tmpbuf_get(n);
    if (!attr) {
        fail(XMLGEN_FAILED);
        return false;
    }
    snprintf(attr, n, "xmlns:%s", prefix);
    add_attribute(attr, uri);
    return true;
}

char const *xml_generator::SlotPrefix(int slot) const {
    switch (slot) {
    case 0:
    case 1:
    case 2:
    case 3: return kStandard[slot].prefix;
    case 4: return ns_prefix1 && ns_uri1 ? ns_prefix1 : nullptr;
    case 5: return ns_prefix2 && ns_uri2 ? ns_prefix2 : nullptr;
    default: return ns_prefix3 && ns_uri3 ? ns_prefix3 : nullptr;
    }
}

char const *xml_generator::SlotUri(int slot) const {
    switch (slot) {
    case 0:
    case 1:
    case 2:
    case 3: return kStandard[slot].uri;
    case 4: return ns_uri1;
    case 5: return ns_uri2;
    default: return ns_uri3;
    }
}

int xml_generator::SlotOf(char const *prefix, size_t len) const {
    for (int slot = 0; slot < kSlots; slot++) {
        char const *known = SlotPrefix(slot);
        if (known && known[0] == prefix[0] && strncmp(known, prefix, len) == 0 && known[len] == '\0')
            return slot;
    }
    return -1;
}

void xml_generator::MarkDeclared(int slot) {
    if (!nodes)
        return;
    nodes->declared |= 1u << slot;
    declared_in_scope |= 1u << slot;
}

void xml_generator::DeclarePrefixOf(char const *qname) {
    if ((declared_in_scope & known_slots_) == known_slots_)
        return;  // the common case: the Envelope declared them all
    char const *colon = strchr(qname, ':');
    if (!colon || colon == qname || !nodes || !tag_open)
        return;
    int slot = SlotOf(qname, (size_t)(colon - qname));
    // Not a prefix the generator knows (the caller declares it), or one an
    // open element declares.
    if (slot < 0 || (declared_in_scope & (1u << slot)))
        return;
    if (DeclareNamespace(SlotPrefix(slot), SlotUri(slot)))
        MarkDeclared(slot);
}

void xml_generator::OpenElement(char const *name) {
    add_node("%s", name);
    DeclarePrefixOf(name);
}

void xml_generator::AddQualifiedAttribute(char const *name, char const *value) {
    DeclarePrefixOf(name);
    // An array type or xsi:type names a type by its qualified name.
    DeclarePrefixOf(value);
    add_attribute(name, value);
}

int xml_generator::GenStructOptional(char const *name, XMLStructDescription *desc, void *data) {
    if (!data)
        return error;
    bool wrapped = HasName(name);
    bool own = HasName(desc->name);
    if (wrapped)
        OpenElement(name);
    if (own) {
        add_node("%s", desc->name);
        if (strcmp(desc->name, kSoapEnvelope) == 0) {
            for (int slot = 0; slot < kStandardCount; slot++)
                if (DeclareNamespace(kStandard[slot].prefix, kStandard[slot].uri))
                    MarkDeclared(slot);
        }
        if (ns_element && strcmp(ns_element, desc->name) == 0 && ns_prefix1 && ns_uri1) {
            for (int slot = kStandardCount; slot < kSlots; slot++) {
                char const *prefix = SlotPrefix(slot);
                if (!prefix)
                    continue;
                // A prefix is marked by its first slot; one declared on
                // this element already is not declared twice.
                int first = SlotOf(prefix, strlen(prefix));
                if (nodes && (nodes->declared & (1u << first)))
                    continue;
                if (DeclareNamespace(prefix, SlotUri(slot)))
                    MarkDeclared(first);
            }
        }
        DeclarePrefixOf(desc->name);
    }
    GenMembers(desc->members, static_cast<char *>(data));
    if (own)
        leave_node();
    if (wrapped)
        leave_node();
    return error;
}

void xml_generator::GenMembers(XMLStructMember const *members, char *data) {
    for (XMLStructMember const *m = members; m && m->name; m++) {
        if (m->flags & MF_NoGenerate)
            continue;
        char *field = data + m->offset;
        if (m->flags & MF_OmitEmpty) {
            bool empty = m->type == MT_Struct ? XML_StructIsEmpty(m->struct_desc->members, field)
                                              : XML_MemberIsEmpty((eMemberType)m->type, field);
            if (empty)
                continue;
        }
        // Unknown types are never written.
        if (XmlMemberType const *row = xmldata_member_type(m->type))
            row->write(*this, m, data);
    }
}

int xml_generator::GenStructList(char const *name, XMLStructDescription *desc, XMLStructListDescription *list_desc,
                                 void *first) {
    bool named = HasName(name);
    if (named) {
        OpenElement(name);
        if (HasName(desc->name)) {
            unsigned count = 0;
            for (char *item = static_cast<char *>(first); item;
                 item = *reinterpret_cast<char **>(item + list_desc->next_offset))
                count++;
            // An item name with a prefix of its own keeps it; another takes
            // the first namespace's prefix when there is one.
            bool prefixed = strchr(desc->name, ':') || !ns_prefix1;
            char type[128];
            snprintf(type, sizeof type, "%s%s%s[%u]", prefixed ? "" : ns_prefix1, prefixed ? "" : ":", desc->name,
                     count);
            AddQualifiedAttribute("soap-enc:arrayType", type);
        }
    }
    for (char *item = static_cast<char *>(first); item;
         item = *reinterpret_cast<char **>(item + list_desc->next_offset))
        GenStructOptional("", desc, item);
    if (named)
        leave_node();
    return error;
}

}  // namespace dovovi
