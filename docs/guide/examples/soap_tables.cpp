// A SOAP message of your own, from an empty project: plain structures, the
// descriptor tables that tell the binding how they look in XML, then
// writing the message and reading it back.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <dovovi/dovovi_slab.h>
#include <dovovi/dovoviio_base.h>
#include <dovovi/xmldata.h>

using dovovi::XMLStructDescription;
using dovovi::XMLStructListDescription;
using dovovi::XMLStructMember;
using dovovi::XMLUnionMember;

// --- 1. The structures: plain C, strings and lists owned by the structure.
struct Reading {
    Reading *next;  // lists of structures are linked through a member
    char *sensor;
    int32_t value;
};
struct SetTemperature {
    char *room;
    int32_t celsius;
    bool eco;
    Reading *readings;               // <Readings> holding <Reading> items
    dovovi::string_list_elem *tags;  // <Tags> holding <string> items
};
struct SetTemperatureResponse {
    uint32_t status;
};
struct Header {
    char *id;  // <th:ID soap:mustUnderstand="1">
};
enum Method : uint32_t { kNoMethod = 0, kSetTemperature = 1, kSetTemperatureResponse = 2 };
struct Body {
    uint32_t method;  // which alternative of u the Body holds
    union {
        SetTemperature set;
        SetTemperatureResponse response;
    } u;
};
struct Envelope {
    Header *header;  // NULL: no soap:Header
    Body body;
};

// --- 2. The tables: one row per member, ended by a row without a name.
#define ROW(name, type, flags, st, field) \
    {name, dovovi::type, flags, offsetof(st, field), nullptr, nullptr, nullptr, 0}
#define NESTED(name, type, flags, st, field, desc) \
    {name, dovovi::type, flags, offsetof(st, field), &desc, nullptr, nullptr, 0}
#define END {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0}

XMLStructMember reading_members[] = {
    ROW("Sensor", MT_String, 0, Reading, sensor),
    ROW("Value", MT_Int, 0, Reading, value),
    END,
};
XMLStructDescription reading_desc = {sizeof(Reading), "Reading", reading_members};
XMLStructListDescription reading_links = {offsetof(Reading, next), (size_t)-1};  // no back link

XMLStructMember set_members[] = {
    ROW("Room", MT_String, 0, SetTemperature, room),
    ROW("Celsius", MT_Int, 0, SetTemperature, celsius),
    ROW("Eco", MT_Bool, 0, SetTemperature, eco),
    // A wrapped list: <Readings soap-enc:arrayType="th:Reading[n]"><Reading>...
    {"Readings", dovovi::MT_StructList, dovovi::MF_Wrapped, offsetof(SetTemperature, readings), &reading_desc,
     &reading_links, nullptr, 0},
    ROW("Tags", MT_Stringlist, 0, SetTemperature, tags),
    END,
};
XMLStructDescription set_desc = {sizeof(SetTemperature), "th:SetTemperature", set_members};

XMLStructMember response_members[] = {
    ROW("Status", MT_UInt, 0, SetTemperatureResponse, status),
    END,
};
XMLStructDescription response_desc = {sizeof(SetTemperatureResponse), "th:SetTemperatureResponse",
                                      response_members};

// The Body holds one message: a union whose alternatives the element name
// selects.  The union row's own name starts with '*' so it never matches.
XMLUnionMember body_alternatives[] = {
    {kSetTemperature, offsetof(Body, u), &set_desc},
    {kSetTemperatureResponse, offsetof(Body, u), &response_desc},
    {0xFFFFFFFFu, 0, nullptr},
};
XMLStructMember body_members[] = {
    {"*Method", dovovi::MT_Union, 0, offsetof(Body, method), nullptr, nullptr, body_alternatives, 0},
    END,
};
XMLStructDescription body_desc = {sizeof(Body), "", body_members};

XMLStructMember header_members[] = {
    ROW("th:ID", MT_String, dovovi::MF_MustUnderstand, Header, id),
    END,
};
XMLStructDescription header_desc = {sizeof(Header), "", header_members};

// soap:Envelope: the generator declares the SOAP namespaces on it.
XMLStructMember envelope_members[] = {
    NESTED("soap:Header", MT_StructPtr, 0, Envelope, header, header_desc),
    NESTED("soap:Body", MT_Struct, dovovi::MF_AnyName, Envelope, body, body_desc),
    END,
};
XMLStructDescription envelope_desc = {sizeof(Envelope), "soap:Envelope", envelope_members};

// --- 3. Writing: the generator writes into any IStreamer.
struct StringSink : dovovi::IStreamer {
    std::string text;
    void out_bytes(char const *data, unsigned long n) override { text.append(data, n); }
};

int main() {
    // Build a message.  Every string and item belongs to the structure and
    // comes from the slab allocator (DOVOVI_SLAB_STRDUP, never strdup);
    // FreeParsedXMLStructComplete releases all.
    void *p = nullptr;
    if (dovovi::AllocXMLParsedStruct(&envelope_desc, &p) != 0)
        return 1;
    Envelope *env = static_cast<Envelope *>(p);
    if (dovovi::AllocXMLParsedStruct(&header_desc, &p) != 0)
        return 1;
    env->header = static_cast<Header *>(p);
    env->header->id = DOVOVI_SLAB_STRDUP("42");
    env->body.method = kSetTemperature;
    SetTemperature &set = env->body.u.set;
    set.room = DOVOVI_SLAB_STRDUP("Kitchen & hall");  // escaped when written
    set.celsius = 21;
    set.eco = true;
    for (int i = 2; i >= 1; i--) {
        if (dovovi::AllocXMLParsedStruct(&reading_desc, &p) != 0)
            return 1;
        Reading *r = static_cast<Reading *>(p);
        r->sensor = DOVOVI_SLAB_STRDUP(i == 1 ? "window" : "door");
        r->value = 18 + i;
        r->next = set.readings;
        set.readings = r;
    }
    dovovi::XML_AppendListElement(&set.tags, "winter");

    StringSink sink;
    {
        dovovi::xml_generator g(&sink, true);
        // Our own namespace, declared on the Envelope beside the SOAP ones;
        // "th" is also the prefix of the list's arrayType.
        g.SetNamespaces("soap:Envelope", "th", "urn:example:thermostat", nullptr, nullptr, nullptr, nullptr);
        int rc = g.GenStructOptional("", &envelope_desc, env);
        if (rc != dovovi::XMLGEN_OK) {
            // XMLGEN_FORBIDDEN_CHARACTER: a value holds a character XML 1.0
            // does not allow; XMLGEN_FAILED: memory ran out.  Do not send it.
            fprintf(stderr, "not generated: %s\n", dovovi::xmlgen_strerror(rc));
            dovovi::FreeParsedXMLStructComplete(&envelope_desc, env);
            return 1;
        }
    }
    dovovi::FreeParsedXMLStructComplete(&envelope_desc, env);
    printf("%s\n", sink.text.c_str());

    // --- 4. Reading: tokenizer over a stream over the text, parser on top.
    dovovi::BufferInputStream in(&sink.text[0], sink.text.size(), true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    dovovi::xml_to_data_parser parser(&xml);
    void *back = nullptr;
    int rc = parser.ParseStructOptional(&envelope_desc, &back, false, false);
    if (rc != dovovi::XMLPARSE_OK) {
        printf("parse failed: %s (%d)\n", dovovi::xmldata_parser_strerror(rc), rc);
        return 1;
    }
    Envelope *e = static_cast<Envelope *>(back);
    const SetTemperature &s = e->body.u.set;
    printf("ID %s, method %u: room \"%s\", %d degrees, eco %s\n", e->header->id, e->body.method, s.room, s.celsius,
           s.eco ? "on" : "off");
    for (const Reading *r = s.readings; r; r = r->next)
        printf("  reading %s = %d\n", r->sensor, r->value);
    for (const dovovi::string_list_elem *t = s.tags; t; t = t->next)
        printf("  tag %s\n", t->str);
    dovovi::FreeParsedXMLStructComplete(&envelope_desc, e);
    return 0;
}
