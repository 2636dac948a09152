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

inline bool has_name(char const *name) { return name && *name; }

// Both kinds of string list (string_list_elem, the platform's stringlist)
// link their strings through str and next.

// The strings as "string" elements, wrapped (when name is given) in an
// element whose soap-enc:arrayType gives their number.
template <typename Item>
void gen_string_array(xml_generator &g, char const *name, Item *list) {
    bool named = has_name(name);
    if (named) {
        unsigned count = 0;
        for (Item *e = list; e; e = e->next)
            count++;
        char type[40];
        snprintf(type, sizeof type, "xsd:string[%u]", count);
        g.add_node("%s", name);
        g.add_attribute("soap-enc:arrayType", type);
    }
    for (Item *e = list; e; e = e->next)
        g.GenString("string", e->str, true);
    if (named)
        g.leave_node();
}

// Each string as an element of its own named name.
template <typename Item>
void gen_string_elements(xml_generator &g, char const *name, Item *list) {
    for (Item *e = list; e; e = e->next)
        g.GenString(name, e->str, true);
}

char const *xsi_type_name(uint32_t type) {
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
}

int xml_generator::GenString(char const *name, char const *value, bool escape) {
    if (!value)
        return 0;
    bool named = has_name(name);
    if (named)
        add_node("%s", name);
    add_value(value, escape);
    if (named)
        leave_node();
    return 0;
}

int xml_generator::GenStringMustUnderstand(char const *name, char const *value, bool escape) {
    if (!value)
        return 0;
    bool named = has_name(name);
    if (named)
        add_node("%s", name);
    add_attribute("soap:mustUnderstand", "1");
    add_value(value, escape);
    if (named)
        leave_node();
    return 0;
}

int xml_generator::GenStringWithType(char const *name, char const *value, eDataType type, bool escape) {
    if (!value)
        return 0;
    bool named = has_name(name);
    if (named) {
        add_node("%s", name);
        if (char const *t = xsi_type_name(type))
            add_attribute("xsi:type", t);
    }
    add_value(value, escape);
    if (named)
        leave_node();
    return 0;
}

int xml_generator::GenStringlist(char const *name, string_list_elem *list) {
    gen_string_array(*this, name, list);
    return 0;
}

int xml_generator::GenStringMultiple(char const *name, string_list_elem *list) {
    gen_string_elements(*this, name, list);
    return 0;
}

int xml_generator::GenZelcsockStringlist(char const *name, stringlist *list) {
    gen_string_array(*this, name, list);
    return 0;
}

int xml_generator::GenZelcsockStringMultiple(char const *name, stringlist *list) {
    gen_string_elements(*this, name, list);
    return 0;
}

int xml_generator::GenDateTime(char const *name, long t) {
    char const *text = t == -1 ? "0001-01-01T00:00:00Z" : tr069_datetime_to_string((time_t)t);
    if (!text)
        error = 1;  // no temporary buffer for the text
    return GenString(name, text, true);
}

int xml_generator::GenDateTimeLocaltime(char const *name, long t) {
    char const *text = tr069_datetime_to_localtime_string((time_t)t);
    if (!text)
        error = 1;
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

void xml_generator::DeclareNamespace(char const *prefix, char const *uri) {
    size_t n = strlen(prefix) + 7;
    char *attr = dovovi_tmpbuf_get(n);
    if (!attr) {
        error = 1;
        return;
    }
    snprintf(attr, n, "xmlns:%s", prefix);
    add_attribute(attr, uri);
}

int xml_generator::GenStructOptional(char const *name, XMLStructDescription *desc, void *data) {
    if (!data)
        return 0;
    bool wrapped = has_name(name);
    bool own = has_name(desc->name);
    if (wrapped)
        add_node("%s", name);
    if (own) {
        add_node("%s", desc->name);
        if (strcmp(desc->name, kSoapEnvelope) == 0) {
            add_attribute("xmlns:soap", "http://schemas.xmlsoap.org/soap/envelope/");
            add_attribute("xmlns:soap-enc", "http://schemas.xmlsoap.org/soap/encoding/");
            add_attribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
            add_attribute("xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
        }
        if (ns_element && strcmp(ns_element, desc->name) == 0 && ns_prefix1 && ns_uri1) {
            DeclareNamespace(ns_prefix1, ns_uri1);
            if (ns_prefix2 && ns_uri2)
                DeclareNamespace(ns_prefix2, ns_uri2);
            if (ns_prefix3 && ns_uri3)
                DeclareNamespace(ns_prefix3, ns_uri3);
        }
    }
    GenMembers(desc->members, static_cast<char *>(data));
    if (own)
        leave_node();
    if (wrapped)
        leave_node();
    return 0;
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
    bool named = has_name(name);
    if (named) {
        add_node("%s", name);
        if (has_name(desc->name)) {
            unsigned count = 0;
            for (char *item = static_cast<char *>(first); item;
                 item = *reinterpret_cast<char **>(item + list_desc->next_offset))
                count++;
            char type[128];
            snprintf(type, sizeof type, "%s%s%s[%u]", ns_prefix1 ? ns_prefix1 : "", ns_prefix1 ? ":" : "", desc->name,
                     count);
            add_attribute("soap-enc:arrayType", type);
        }
    }
    for (char *item = static_cast<char *>(first); item;
         item = *reinterpret_cast<char **>(item + list_desc->next_offset))
        GenStructOptional("", desc, item);
    if (named)
        leave_node();
    return 0;
}

}  // namespace dovovi
