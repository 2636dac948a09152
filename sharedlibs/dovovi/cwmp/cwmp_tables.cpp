// Descriptor tables of the CWMP messages declared in cwmp_tables.h.
//
// Patterns used here:
// - a nested structure without an element name of its own (DeviceId,
//   soap:Body, detail) is an MT_Struct row with MF_AnyName: the row's name
//   is the element, and the parser does not compare it again with the
//   nameless description;
// - a list with a wrapper element (Event, ParameterList) is an
//   MT_StructList row with MF_Wrapped; the generator writes the wrapper with
//   soap-enc:arrayType="cwmp:<Item>[n]" from the item description's name;
// - a list without a wrapper (SetParameterValuesFault) is MF_Anonymous and
//   must be the last member: the parser takes every following element up to
//   the enclosing end tag as an item;
// - the Body's message is an MT_Union whose alternatives share storage; the
//   union row's own name begins with '*' so that it never matches an
//   element: the alternatives' names do.
#include "cwmp/cwmp_tables.h"

#include <stddef.h>

using dovovi::XMLStructDescription;
using dovovi::XMLStructListDescription;
using dovovi::XMLStructMember;
using dovovi::XMLUnionMember;

namespace cwmp {

const char kNamespace[] = "urn:dslforum-org:cwmp-1-0";

namespace {

#define CWMP_END                                                                                                       \
    { nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0 }
#define CWMP_FIELD(name, type, flags, st, field)                                                                       \
    { name, dovovi::type, flags, offsetof(st, field), nullptr, nullptr, nullptr, 0 }
#define CWMP_NESTED(name, type, flags, st, field, desc)                                                                \
    { name, dovovi::type, flags, offsetof(st, field), &desc, nullptr, nullptr, 0 }
#define CWMP_LIST(name, flags, st, field, desc, links)                                                                 \
    { name, dovovi::MT_StructList, flags, offsetof(st, field), &desc, &links, nullptr, 0 }

XMLStructMember device_id_members[] = {
    CWMP_FIELD("Manufacturer", MT_String, 0, DeviceId, manufacturer),
    CWMP_FIELD("OUI", MT_String, 0, DeviceId, oui),
    CWMP_FIELD("ProductClass", MT_String, 0, DeviceId, product_class),
    CWMP_FIELD("SerialNumber", MT_String, 0, DeviceId, serial_number),
    CWMP_END,
};
XMLStructDescription device_id_desc = {sizeof(DeviceId), "", device_id_members};

XMLStructMember event_members[] = {
    CWMP_FIELD("EventCode", MT_String, 0, EventStruct, event_code),
    CWMP_FIELD("CommandKey", MT_String, 0, EventStruct, command_key),
    CWMP_END,
};

XMLStructMember parameter_value_members[] = {
    CWMP_FIELD("Name", MT_String, 0, ParameterValueStruct, name),
    {"Value", dovovi::MT_String, dovovi::MF_WithXsiType, offsetof(ParameterValueStruct, value), nullptr, nullptr,
     nullptr, offsetof(ParameterValueStruct, value_type)},
    CWMP_END,
};

XMLStructMember inform_members[] = {
    CWMP_NESTED("DeviceId", MT_Struct, dovovi::MF_AnyName, Inform, device_id, device_id_desc),
    CWMP_LIST("Event", dovovi::MF_Wrapped, Inform, events, event_desc, event_links),
    CWMP_FIELD("MaxEnvelopes", MT_UInt, 0, Inform, max_envelopes),
    CWMP_FIELD("CurrentTime", MT_DateTime, 0, Inform, current_time),
    CWMP_FIELD("RetryCount", MT_UInt, 0, Inform, retry_count),
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, Inform, parameters, parameter_value_desc, parameter_value_links),
    CWMP_END,
};

XMLStructMember inform_response_members[] = {
    CWMP_FIELD("MaxEnvelopes", MT_UInt, 0, InformResponse, max_envelopes),
    CWMP_END,
};
XMLStructDescription inform_response_desc = {sizeof(InformResponse), "cwmp:InformResponse", inform_response_members};

XMLStructMember get_parameter_values_members[] = {
    CWMP_FIELD("ParameterNames", MT_Stringlist, 0, GetParameterValues, parameter_names),
    CWMP_END,
};
XMLStructDescription get_parameter_values_desc = {sizeof(GetParameterValues), "cwmp:GetParameterValues",
                                                  get_parameter_values_members};

XMLStructMember get_parameter_values_response_members[] = {
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, GetParameterValuesResponse, parameters, parameter_value_desc,
              parameter_value_links),
    CWMP_END,
};
XMLStructDescription get_parameter_values_response_desc = {
    sizeof(GetParameterValuesResponse), "cwmp:GetParameterValuesResponse", get_parameter_values_response_members};

XMLStructMember set_parameter_values_members[] = {
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, SetParameterValues, parameters, parameter_value_desc,
              parameter_value_links),
    CWMP_FIELD("ParameterKey", MT_String, 0, SetParameterValues, parameter_key),
    CWMP_END,
};
XMLStructDescription set_parameter_values_desc = {sizeof(SetParameterValues), "cwmp:SetParameterValues",
                                                  set_parameter_values_members};

XMLStructMember set_parameter_values_response_members[] = {
    CWMP_FIELD("Status", MT_Int, 0, SetParameterValuesResponse, status),
    CWMP_END,
};
XMLStructDescription set_parameter_values_response_desc = {
    sizeof(SetParameterValuesResponse), "cwmp:SetParameterValuesResponse", set_parameter_values_response_members};

XMLStructMember set_parameter_values_fault_members[] = {
    CWMP_FIELD("ParameterName", MT_String, 0, SetParameterValuesFault, parameter_name),
    CWMP_FIELD("FaultCode", MT_UInt, 0, SetParameterValuesFault, fault_code),
    CWMP_FIELD("FaultString", MT_String, 0, SetParameterValuesFault, fault_string),
    CWMP_END,
};

XMLStructMember fault_members[] = {
    CWMP_FIELD("FaultCode", MT_UInt, 0, Fault, fault_code),
    CWMP_FIELD("FaultString", MT_String, 0, Fault, fault_string),
    CWMP_LIST("SetParameterValuesFault", dovovi::MF_Anonymous, Fault, set_parameter_values_faults,
              set_parameter_values_fault_desc, set_parameter_values_fault_links),
    CWMP_END,
};

XMLStructMember fault_detail_members[] = {
    CWMP_NESTED("cwmp:Fault", MT_StructPtr, dovovi::MF_Anonymous, FaultDetail, fault, fault_desc),
    CWMP_END,
};
XMLStructDescription fault_detail_desc = {sizeof(FaultDetail), "", fault_detail_members};

XMLStructMember soap_fault_members[] = {
    CWMP_FIELD("faultcode", MT_String, 0, SoapFault, faultcode),
    CWMP_FIELD("faultstring", MT_String, 0, SoapFault, faultstring),
    CWMP_NESTED("detail", MT_Struct, dovovi::MF_AnyName, SoapFault, detail, fault_detail_desc),
    CWMP_END,
};
XMLStructDescription soap_fault_desc = {sizeof(SoapFault), "soap:Fault", soap_fault_members};

XMLUnionMember body_alternatives[] = {
    {kInform, offsetof(Body, u), &inform_desc},
    {kInformResponse, offsetof(Body, u), &inform_response_desc},
    {kGetParameterValues, offsetof(Body, u), &get_parameter_values_desc},
    {kGetParameterValuesResponse, offsetof(Body, u), &get_parameter_values_response_desc},
    {kSetParameterValues, offsetof(Body, u), &set_parameter_values_desc},
    {kSetParameterValuesResponse, offsetof(Body, u), &set_parameter_values_response_desc},
    {kFault, offsetof(Body, u), &soap_fault_desc},
    {0xFFFFFFFFu, 0, nullptr},
};

XMLStructMember body_members[] = {
    {"*Method", dovovi::MT_Union, 0, offsetof(Body, method), nullptr, nullptr, body_alternatives, 0},
    CWMP_END,
};

XMLStructMember header_members[] = {
    CWMP_FIELD("cwmp:ID", MT_String, dovovi::MF_MustUnderstand, Header, id),
    CWMP_END,
};

XMLStructMember envelope_members[] = {
    CWMP_NESTED("soap:Header", MT_StructPtr, 0, Envelope, header, header_desc),
    CWMP_NESTED("soap:Body", MT_Struct, dovovi::MF_AnyName, Envelope, body, body_desc),
    CWMP_END,
};

}  // namespace

XMLStructDescription event_desc = {sizeof(EventStruct), "EventStruct", event_members};
XMLStructDescription parameter_value_desc = {sizeof(ParameterValueStruct), "ParameterValueStruct",
                                             parameter_value_members};
XMLStructDescription set_parameter_values_fault_desc = {sizeof(SetParameterValuesFault), "SetParameterValuesFault",
                                                        set_parameter_values_fault_members};
XMLStructDescription fault_desc = {sizeof(Fault), "cwmp:Fault", fault_members};
XMLStructDescription inform_desc = {sizeof(Inform), "cwmp:Inform", inform_members};
XMLStructDescription header_desc = {sizeof(Header), "", header_members};
XMLStructDescription body_desc = {sizeof(Body), "", body_members};
XMLStructDescription envelope_desc = {sizeof(Envelope), "soap:Envelope", envelope_members};

XMLStructListDescription event_links = {offsetof(EventStruct, next), (size_t)-1};
XMLStructListDescription parameter_value_links = {offsetof(ParameterValueStruct, next), (size_t)-1};
XMLStructListDescription set_parameter_values_fault_links = {offsetof(SetParameterValuesFault, next), (size_t)-1};

void SetupGenerator(dovovi::xml_generator &g) {
    g.SetNamespaces("soap:Envelope", "cwmp", kNamespace, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace cwmp
