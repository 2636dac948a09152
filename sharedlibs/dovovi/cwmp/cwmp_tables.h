// Descriptor tables of the TR-069 (CWMP) SOAP messages a device exchanges
// with its ACS: the Envelope with its Header (cwmp:ID, sent with
// soap:mustUnderstand="1"; HoldRequests and NoMoreRequests read) and a Body
// holding one message: the device methods GetRPCMethods,
// GetParameterNames, GetParameterValues, SetParameterValues,
// GetParameterAttributes, SetParameterAttributes, AddObject, DeleteObject,
// Reboot, Download, ScheduleInform and FactoryReset with their responses,
// the ACS methods Inform and TransferComplete with theirs, and a SOAP Fault
// with a cwmp:Fault detail (SetParameterValuesFault entries included).
//
// Namespaces: element names are matched without their prefixes, so a
// message in any of the cwmp namespaces urn:dslforum-org:cwmp-1-0 to 1-4 is
// read alike; ParseMessage tells which one the peer used, and
// SetupGenerator(g, ns) answers in it.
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
// What does not survive a round trip: the struct parser reads no
// attributes, so ParameterValueStruct::value_type (written as xsi:type)
// comes back as DT_None (ParseMessage reads it); every string list
// (ParameterNames, MethodList, AccessList) comes back in reverse order
// (string lists are filled from the front).
#ifndef DOVOVI_CWMP_CWMP_TABLES_H
#define DOVOVI_CWMP_CWMP_TABLES_H

#include <stdint.h>

#include <dovovi/xmldata.h>

namespace cwmp {

// The namespace of CWMP 1.0, declared with the prefix "cwmp" on the
// Envelope.
extern const char kNamespace[];
// The cwmp namespaces read: urn:dslforum-org:cwmp-1-0 to 1-4, in that order.
extern const char *const kNamespaces[5];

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

// ---- Device methods (the ACS asks, the device answers)

// No arguments.  (The members of argument-less messages only give the
// structures a size; they are never read or written.)
struct GetRPCMethods {
    uint32_t unused;
};

struct GetRPCMethodsResponse {
    dovovi::string_list_elem *method_list;  // "string" items
};

struct GetParameterNames {
    char *parameter_path;  // a full name, a partial path ending in '.', or ""
    int next_level;        // 1: only the next level below the path
};

// A name and whether it is writable, linked into a list.
struct ParameterInfoStruct {
    ParameterInfoStruct *next;
    char *name;
    int writable;
};

struct GetParameterNamesResponse {
    ParameterInfoStruct *parameters;
};

struct GetParameterAttributes {
    dovovi::string_list_elem *parameter_names;
};

// A parameter's notification (0 off, 1 passive, 2 active) and access list.
struct ParameterAttributeStruct {
    ParameterAttributeStruct *next;
    char *name;
    int notification;
    dovovi::string_list_elem *access_list;
};

struct GetParameterAttributesResponse {
    ParameterAttributeStruct *parameters;
};

struct SetParameterAttributesStruct {
    SetParameterAttributesStruct *next;
    char *name;
    int notification_change;  // 1: set notification
    int notification;
    int access_list_change;  // 1: set access_list
    dovovi::string_list_elem *access_list;
};

struct SetParameterAttributes {
    SetParameterAttributesStruct *parameters;
};

struct Empty {
    uint32_t unused;
};

struct AddObject {
    char *object_name;  // a table path ending in '.'
    char *parameter_key;
};

struct AddObjectResponse {
    uint32_t instance_number;
    int status;  // 0: created, 1: created, applied after a reboot
};

struct DeleteObject {
    char *object_name;  // an instance path ending in '.'
    char *parameter_key;
};

struct DeleteObjectResponse {
    int status;
};

struct Reboot {
    char *command_key;
};

// (The two numbers come last so that the structure is no larger than the
// Inform, the largest message of the Body before the device methods.)
struct Download {
    char *command_key;
    char *file_type;  // "1 Firmware Upgrade Image", "3 Vendor Configuration File", ...
    char *url;
    char *username;
    char *password;
    char *target_file_name;
    char *success_url;
    char *failure_url;
    uint32_t file_size;
    uint32_t delay_seconds;
};

struct DownloadResponse {
    int status;          // 0: done, 1: not yet done (a TransferComplete follows)
    long start_time;     // -1 (written as the unknown time) with status 1
    long complete_time;  // likewise
};

struct ScheduleInform {
    uint32_t delay_seconds;
    char *command_key;
};

// ---- ACS method TransferComplete (the device asks)

struct FaultStruct {
    uint32_t fault_code;  // 0: no fault
    char *fault_string;
};

struct TransferComplete {
    char *command_key;
    FaultStruct fault_struct;
    long start_time;
    long complete_time;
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
    // ACS to device: 1 while the ACS wants no requests from the device (the
    // empty POST stays the device's only message); written only when 1.
    int hold_requests;
    // Device to ACS (CWMP 1.0): no further requests from the ACS wanted;
    // written only when 1.
    int no_more_requests;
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
    kGetRPCMethods = 8,
    kGetRPCMethodsResponse = 9,
    kGetParameterNames = 10,
    kGetParameterNamesResponse = 11,
    kGetParameterAttributes = 12,
    kGetParameterAttributesResponse = 13,
    kSetParameterAttributes = 14,
    kSetParameterAttributesResponse = 15,
    kAddObject = 16,
    kAddObjectResponse = 17,
    kDeleteObject = 18,
    kDeleteObjectResponse = 19,
    kReboot = 20,
    kRebootResponse = 21,
    kDownload = 22,
    kDownloadResponse = 23,
    kScheduleInform = 24,
    kScheduleInformResponse = 25,
    kFactoryReset = 26,
    kFactoryResetResponse = 27,
    kTransferComplete = 28,
    kTransferCompleteResponse = 29,
    kMethodCount = 30,
};

// The element name of a message without its prefix ("GetParameterNames"),
// or NULL for kNoMethod and unknown values.
const char *MethodName(uint32_t method);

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
        GetRPCMethods get_rpc_methods;
        GetRPCMethodsResponse get_rpc_methods_response;
        GetParameterNames get_parameter_names;
        GetParameterNamesResponse get_parameter_names_response;
        GetParameterAttributes get_parameter_attributes;
        GetParameterAttributesResponse get_parameter_attributes_response;
        SetParameterAttributes set_parameter_attributes;
        AddObject add_object;
        AddObjectResponse add_object_response;
        DeleteObject delete_object;
        DeleteObjectResponse delete_object_response;
        Reboot reboot;
        Download download;
        DownloadResponse download_response;
        ScheduleInform schedule_inform;
        TransferComplete transfer_complete;
        Empty empty;  // the responses without content, FactoryReset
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
extern dovovi::XMLStructDescription parameter_info_desc;
extern dovovi::XMLStructDescription parameter_attribute_desc;
extern dovovi::XMLStructDescription set_parameter_attributes_struct_desc;
extern dovovi::XMLStructListDescription event_links;
extern dovovi::XMLStructListDescription parameter_value_links;
extern dovovi::XMLStructListDescription set_parameter_values_fault_links;
extern dovovi::XMLStructListDescription parameter_info_links;
extern dovovi::XMLStructListDescription parameter_attribute_links;
extern dovovi::XMLStructListDescription set_parameter_attributes_struct_links;

// Declares the cwmp namespace on the Envelope of what g generates: ns (one
// of kNamespaces, e.g. the one ParseMessage found; NULL: kNamespace).  The
// text must outlive the generation.
void SetupGenerator(dovovi::xml_generator &g, const char *ns = nullptr);

// Results of ParseMessage beyond the struct parser's own (xmldata.h).
enum : int {
    kCwmpNotEnvelope = -1100,  // no Envelope, or nothing but white space
};

// Reads a whole message of n bytes (UTF-8) into a new Envelope (*out,
// released by the caller), like xml_to_data_parser::ParseStructOptional on
// envelope_desc, and then reads what the struct parser leaves: the xsi:type
// of each ParameterValueStruct's Value (into value_type: xsd:string,
// xsd:int, xsd:unsignedInt, xsd:boolean, xsd:dateTime, xsd:base64, whatever
// the prefix; DT_None when absent or another type) and the cwmp namespace
// the document declares (*ns, when ns is given: one of kNamespaces, or NULL
// when it declares none of them).  0, a parser or tokenizer result, or
// kCwmpNotEnvelope; on failure *out is NULL.
int ParseMessage(const char *text, size_t n, Envelope **out, const char **ns);

}  // namespace cwmp

#endif
