// Descriptor tables for a realistic subset of TR-069 (CWMP 1.0) SOAP
// messages: the Envelope with its Header (cwmp:ID, sent with
// soap:mustUnderstand="1") and a Body holding one of Inform,
// InformResponse, GetParameterValues, GetParameterValuesResponse,
// SetParameterValues, SetParameterValuesResponse or a SOAP Fault with a
// cwmp:Fault detail.
//
// The structures are plain C structures; the tables tell
// dovovi::xml_generator how to write them and dovovi::xml_to_data_parser
// how to fill them.  They come as a library of their own beside
// libtolvnet.so: libtolvnet-cwmp.so (pkg-config tolvnet-cwmp; CMake
// find_package(tolvnet) and the target tolvnet::cwmp), with this header
// installed as <dovovi/cwmp/cwmp_tables.h>.
//
// Ownership: every string, list and nested structure reachable from an
// Envelope is a slab block (slab_dstrdup, ...); a whole Envelope is released
// with dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env).
//
// What does not survive a round trip: the parser reads no attributes, so
// ParameterValueStruct::value_type (written as xsi:type) comes back as
// DT_None; GetParameterValues::parameter_names comes back in reverse order
// (string lists are filled from the front).
#ifndef DOVOVI_CWMP_CWMP_TABLES_H
#define DOVOVI_CWMP_CWMP_TABLES_H

#include <stdint.h>

#include <dovovi/xmldata.h>

namespace cwmp {

// The namespace of CWMP 1.0, declared with the prefix "cwmp" on the
// Envelope.
extern const char kNamespace[];

// Identifies the device (Inform).
struct DeviceId {
    char *manufacturer;
    char *oui;
    char *product_class;
    char *serial_number;
};

// One event of an Inform ("0 BOOTSTRAP", "1 BOOT", "6 CONNECTION REQUEST",
// ...), linked into a list.
struct EventStruct {
    EventStruct *next;
    char *event_code;
    char *command_key;
};

// A parameter name and its value, linked into a list.  value_type is the
// xsi:type the value is written with (a dovovi::eDataType value).
struct ParameterValueStruct {
    ParameterValueStruct *next;
    char *name;
    char *value;
    uint32_t value_type;
};

struct Inform {
    DeviceId device_id;
    EventStruct *events;
    uint32_t max_envelopes;
    long current_time;  // seconds since the epoch, written as UTC
    uint32_t retry_count;
    ParameterValueStruct *parameters;
};

struct InformResponse {
    uint32_t max_envelopes;
};

struct GetParameterValues {
    dovovi::string_list_elem *parameter_names;
};

struct GetParameterValuesResponse {
    ParameterValueStruct *parameters;
};

struct SetParameterValues {
    ParameterValueStruct *parameters;
    char *parameter_key;
};

struct SetParameterValuesResponse {
    int status;  // 0: applied, 1: applied after a reboot
};

// One failed parameter of a SetParameterValues, linked into a list.
struct SetParameterValuesFault {
    SetParameterValuesFault *next;
    char *parameter_name;
    uint32_t fault_code;
    char *fault_string;
};

// The cwmp:Fault element of a SOAP Fault's detail.
struct Fault {
    uint32_t fault_code;  // 9000 to 9019 and vendor codes
    char *fault_string;
    SetParameterValuesFault *set_parameter_values_faults;
};

struct FaultDetail {
    Fault *fault;  // NULL: an empty detail
};

struct SoapFault {
    char *faultcode;    // "Client" or "Server"
    char *faultstring;  // "CWMP fault"
    FaultDetail detail;
};

struct Header {
    char *id;  // cwmp:ID, written with soap:mustUnderstand="1"
};

// Which message the Body holds (the discriminator of its union).
enum Method : uint32_t {
    kNoMethod = 0,
    kInform = 1,
    kInformResponse = 2,
    kGetParameterValues = 3,
    kGetParameterValuesResponse = 4,
    kSetParameterValues = 5,
    kSetParameterValuesResponse = 6,
    kFault = 7,
};

struct Body {
    uint32_t method;  // a Method
    union {
        Inform inform;
        InformResponse inform_response;
        GetParameterValues get_parameter_values;
        GetParameterValuesResponse get_parameter_values_response;
        SetParameterValues set_parameter_values;
        SetParameterValuesResponse set_parameter_values_response;
        SoapFault fault;
    } u;
};

struct Envelope {
    Header *header;  // NULL: no soap:Header
    Body body;
};

// The description of a whole message: give it to
// xml_to_data_parser::ParseStructOptional (in_place and any_name false)
// and to xml_generator::GenStructOptional (with the name "").
extern dovovi::XMLStructDescription envelope_desc;

// Descriptions of the parts, for code that builds or walks them.
extern dovovi::XMLStructDescription header_desc;
extern dovovi::XMLStructDescription body_desc;
extern dovovi::XMLStructDescription inform_desc;
extern dovovi::XMLStructDescription event_desc;
extern dovovi::XMLStructDescription parameter_value_desc;
extern dovovi::XMLStructDescription fault_desc;
extern dovovi::XMLStructDescription set_parameter_values_fault_desc;
extern dovovi::XMLStructListDescription event_links;
extern dovovi::XMLStructListDescription parameter_value_links;
extern dovovi::XMLStructListDescription set_parameter_values_fault_links;

// Declares the cwmp namespace on the Envelope of what g generates.
void SetupGenerator(dovovi::xml_generator &g);

}  // namespace cwmp

#endif
