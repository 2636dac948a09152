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
#include <string.h>

using dovovi::XMLStructDescription;
using dovovi::XMLStructListDescription;
using dovovi::XMLStructMember;
using dovovi::XMLUnionMember;

namespace cwmp {

const char kNamespace[] = "urn:dslforum-org:cwmp-1-0";
const char *const kNamespaces[5] = {kNamespace, "urn:dslforum-org:cwmp-1-1", "urn:dslforum-org:cwmp-1-2",
                                    "urn:dslforum-org:cwmp-1-3", "urn:dslforum-org:cwmp-1-4"};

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

// ---- The device methods added to the first subset, and TransferComplete

XMLStructMember empty_members[] = {
    CWMP_END,
};

#define CWMP_MESSAGE(var, type, element, members) XMLStructDescription var = {sizeof(type), element, members}

CWMP_MESSAGE(get_rpc_methods_desc, GetRPCMethods, "cwmp:GetRPCMethods", empty_members);
XMLStructMember get_rpc_methods_response_members[] = {
    CWMP_FIELD("MethodList", MT_Stringlist, 0, GetRPCMethodsResponse, method_list),
    CWMP_END,
};
CWMP_MESSAGE(get_rpc_methods_response_desc, GetRPCMethodsResponse, "cwmp:GetRPCMethodsResponse",
             get_rpc_methods_response_members);

XMLStructMember get_parameter_names_members[] = {
    CWMP_FIELD("ParameterPath", MT_String, 0, GetParameterNames, parameter_path),
    CWMP_FIELD("NextLevel", MT_BoolInt, 0, GetParameterNames, next_level),
    CWMP_END,
};
CWMP_MESSAGE(get_parameter_names_desc, GetParameterNames, "cwmp:GetParameterNames", get_parameter_names_members);

XMLStructMember parameter_info_members[] = {
    CWMP_FIELD("Name", MT_String, 0, ParameterInfoStruct, name),
    CWMP_FIELD("Writable", MT_BoolInt, 0, ParameterInfoStruct, writable),
    CWMP_END,
};
XMLStructMember get_parameter_names_response_members[] = {
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, GetParameterNamesResponse, parameters, parameter_info_desc,
              parameter_info_links),
    CWMP_END,
};
CWMP_MESSAGE(get_parameter_names_response_desc, GetParameterNamesResponse, "cwmp:GetParameterNamesResponse",
             get_parameter_names_response_members);

XMLStructMember get_parameter_attributes_members[] = {
    CWMP_FIELD("ParameterNames", MT_Stringlist, 0, GetParameterAttributes, parameter_names),
    CWMP_END,
};
CWMP_MESSAGE(get_parameter_attributes_desc, GetParameterAttributes, "cwmp:GetParameterAttributes",
             get_parameter_attributes_members);

XMLStructMember parameter_attribute_members[] = {
    CWMP_FIELD("Name", MT_String, 0, ParameterAttributeStruct, name),
    CWMP_FIELD("Notification", MT_Int, 0, ParameterAttributeStruct, notification),
    CWMP_FIELD("AccessList", MT_Stringlist, 0, ParameterAttributeStruct, access_list),
    CWMP_END,
};
XMLStructMember get_parameter_attributes_response_members[] = {
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, GetParameterAttributesResponse, parameters, parameter_attribute_desc,
              parameter_attribute_links),
    CWMP_END,
};
CWMP_MESSAGE(get_parameter_attributes_response_desc, GetParameterAttributesResponse,
             "cwmp:GetParameterAttributesResponse", get_parameter_attributes_response_members);

XMLStructMember set_parameter_attributes_struct_members[] = {
    CWMP_FIELD("Name", MT_String, 0, SetParameterAttributesStruct, name),
    CWMP_FIELD("NotificationChange", MT_BoolInt, 0, SetParameterAttributesStruct, notification_change),
    CWMP_FIELD("Notification", MT_Int, 0, SetParameterAttributesStruct, notification),
    CWMP_FIELD("AccessListChange", MT_BoolInt, 0, SetParameterAttributesStruct, access_list_change),
    CWMP_FIELD("AccessList", MT_Stringlist, 0, SetParameterAttributesStruct, access_list),
    CWMP_END,
};
XMLStructMember set_parameter_attributes_members[] = {
    CWMP_LIST("ParameterList", dovovi::MF_Wrapped, SetParameterAttributes, parameters,
              set_parameter_attributes_struct_desc, set_parameter_attributes_struct_links),
    CWMP_END,
};
CWMP_MESSAGE(set_parameter_attributes_desc, SetParameterAttributes, "cwmp:SetParameterAttributes",
             set_parameter_attributes_members);
CWMP_MESSAGE(set_parameter_attributes_response_desc, Empty, "cwmp:SetParameterAttributesResponse", empty_members);

XMLStructMember add_object_members[] = {
    CWMP_FIELD("ObjectName", MT_String, 0, AddObject, object_name),
    CWMP_FIELD("ParameterKey", MT_String, 0, AddObject, parameter_key),
    CWMP_END,
};
CWMP_MESSAGE(add_object_desc, AddObject, "cwmp:AddObject", add_object_members);
XMLStructMember add_object_response_members[] = {
    CWMP_FIELD("InstanceNumber", MT_UInt, 0, AddObjectResponse, instance_number),
    CWMP_FIELD("Status", MT_Int, 0, AddObjectResponse, status),
    CWMP_END,
};
CWMP_MESSAGE(add_object_response_desc, AddObjectResponse, "cwmp:AddObjectResponse", add_object_response_members);

XMLStructMember delete_object_members[] = {
    CWMP_FIELD("ObjectName", MT_String, 0, DeleteObject, object_name),
    CWMP_FIELD("ParameterKey", MT_String, 0, DeleteObject, parameter_key),
    CWMP_END,
};
CWMP_MESSAGE(delete_object_desc, DeleteObject, "cwmp:DeleteObject", delete_object_members);
XMLStructMember delete_object_response_members[] = {
    CWMP_FIELD("Status", MT_Int, 0, DeleteObjectResponse, status),
    CWMP_END,
};
CWMP_MESSAGE(delete_object_response_desc, DeleteObjectResponse, "cwmp:DeleteObjectResponse",
             delete_object_response_members);

XMLStructMember reboot_members[] = {
    CWMP_FIELD("CommandKey", MT_String, 0, Reboot, command_key),
    CWMP_END,
};
CWMP_MESSAGE(reboot_desc, Reboot, "cwmp:Reboot", reboot_members);
CWMP_MESSAGE(reboot_response_desc, Empty, "cwmp:RebootResponse", empty_members);

XMLStructMember download_members[] = {
    CWMP_FIELD("CommandKey", MT_String, 0, Download, command_key),
    CWMP_FIELD("FileType", MT_String, 0, Download, file_type),
    CWMP_FIELD("URL", MT_String, 0, Download, url),
    CWMP_FIELD("Username", MT_String, 0, Download, username),
    CWMP_FIELD("Password", MT_String, 0, Download, password),
    CWMP_FIELD("FileSize", MT_UInt, 0, Download, file_size),
    CWMP_FIELD("TargetFileName", MT_String, 0, Download, target_file_name),
    CWMP_FIELD("DelaySeconds", MT_UInt, 0, Download, delay_seconds),
    CWMP_FIELD("SuccessURL", MT_String, 0, Download, success_url),
    CWMP_FIELD("FailureURL", MT_String, 0, Download, failure_url),
    CWMP_END,
};
CWMP_MESSAGE(download_desc, Download, "cwmp:Download", download_members);
XMLStructMember download_response_members[] = {
    CWMP_FIELD("Status", MT_Int, 0, DownloadResponse, status),
    CWMP_FIELD("StartTime", MT_DateTime, 0, DownloadResponse, start_time),
    CWMP_FIELD("CompleteTime", MT_DateTime, 0, DownloadResponse, complete_time),
    CWMP_END,
};
CWMP_MESSAGE(download_response_desc, DownloadResponse, "cwmp:DownloadResponse", download_response_members);

XMLStructMember schedule_inform_members[] = {
    CWMP_FIELD("DelaySeconds", MT_UInt, 0, ScheduleInform, delay_seconds),
    CWMP_FIELD("CommandKey", MT_String, 0, ScheduleInform, command_key),
    CWMP_END,
};
CWMP_MESSAGE(schedule_inform_desc, ScheduleInform, "cwmp:ScheduleInform", schedule_inform_members);
CWMP_MESSAGE(schedule_inform_response_desc, Empty, "cwmp:ScheduleInformResponse", empty_members);
CWMP_MESSAGE(factory_reset_desc, Empty, "cwmp:FactoryReset", empty_members);
CWMP_MESSAGE(factory_reset_response_desc, Empty, "cwmp:FactoryResetResponse", empty_members);

XMLStructMember fault_struct_members[] = {
    CWMP_FIELD("FaultCode", MT_UInt, 0, FaultStruct, fault_code),
    CWMP_FIELD("FaultString", MT_String, 0, FaultStruct, fault_string),
    CWMP_END,
};
XMLStructDescription fault_struct_desc = {sizeof(FaultStruct), "", fault_struct_members};
XMLStructMember transfer_complete_members[] = {
    CWMP_FIELD("CommandKey", MT_String, 0, TransferComplete, command_key),
    CWMP_NESTED("FaultStruct", MT_Struct, dovovi::MF_AnyName, TransferComplete, fault_struct, fault_struct_desc),
    CWMP_FIELD("StartTime", MT_DateTime, 0, TransferComplete, start_time),
    CWMP_FIELD("CompleteTime", MT_DateTime, 0, TransferComplete, complete_time),
    CWMP_END,
};
CWMP_MESSAGE(transfer_complete_desc, TransferComplete, "cwmp:TransferComplete", transfer_complete_members);
CWMP_MESSAGE(transfer_complete_response_desc, Empty, "cwmp:TransferCompleteResponse", empty_members);

XMLUnionMember body_alternatives[] = {
    {kInform, offsetof(Body, u), &inform_desc},
    {kInformResponse, offsetof(Body, u), &inform_response_desc},
    {kGetParameterValues, offsetof(Body, u), &get_parameter_values_desc},
    {kGetParameterValuesResponse, offsetof(Body, u), &get_parameter_values_response_desc},
    {kSetParameterValues, offsetof(Body, u), &set_parameter_values_desc},
    {kSetParameterValuesResponse, offsetof(Body, u), &set_parameter_values_response_desc},
    {kFault, offsetof(Body, u), &soap_fault_desc},
    {kGetRPCMethods, offsetof(Body, u), &get_rpc_methods_desc},
    {kGetRPCMethodsResponse, offsetof(Body, u), &get_rpc_methods_response_desc},
    {kGetParameterNames, offsetof(Body, u), &get_parameter_names_desc},
    {kGetParameterNamesResponse, offsetof(Body, u), &get_parameter_names_response_desc},
    {kGetParameterAttributes, offsetof(Body, u), &get_parameter_attributes_desc},
    {kGetParameterAttributesResponse, offsetof(Body, u), &get_parameter_attributes_response_desc},
    {kSetParameterAttributes, offsetof(Body, u), &set_parameter_attributes_desc},
    {kSetParameterAttributesResponse, offsetof(Body, u), &set_parameter_attributes_response_desc},
    {kAddObject, offsetof(Body, u), &add_object_desc},
    {kAddObjectResponse, offsetof(Body, u), &add_object_response_desc},
    {kDeleteObject, offsetof(Body, u), &delete_object_desc},
    {kDeleteObjectResponse, offsetof(Body, u), &delete_object_response_desc},
    {kReboot, offsetof(Body, u), &reboot_desc},
    {kRebootResponse, offsetof(Body, u), &reboot_response_desc},
    {kDownload, offsetof(Body, u), &download_desc},
    {kDownloadResponse, offsetof(Body, u), &download_response_desc},
    {kScheduleInform, offsetof(Body, u), &schedule_inform_desc},
    {kScheduleInformResponse, offsetof(Body, u), &schedule_inform_response_desc},
    {kFactoryReset, offsetof(Body, u), &factory_reset_desc},
    {kFactoryResetResponse, offsetof(Body, u), &factory_reset_response_desc},
    {kTransferComplete, offsetof(Body, u), &transfer_complete_desc},
    {kTransferCompleteResponse, offsetof(Body, u), &transfer_complete_response_desc},
    {0xFFFFFFFFu, 0, nullptr},
};

XMLStructMember body_members[] = {
    {"*Method", dovovi::MT_Union, 0, offsetof(Body, method), nullptr, nullptr, body_alternatives, 0},
    CWMP_END,
};

XMLStructMember header_members[] = {
    CWMP_FIELD("cwmp:ID", MT_String, dovovi::MF_MustUnderstand, Header, id),
    CWMP_FIELD("cwmp:HoldRequests", MT_BoolInt, dovovi::MF_OmitEmpty, Header, hold_requests),
    CWMP_FIELD("cwmp:NoMoreRequests", MT_BoolInt, dovovi::MF_OmitEmpty, Header, no_more_requests),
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
XMLStructDescription parameter_info_desc = {sizeof(ParameterInfoStruct), "ParameterInfoStruct", parameter_info_members};
XMLStructDescription parameter_attribute_desc = {sizeof(ParameterAttributeStruct), "ParameterAttributeStruct",
                                                 parameter_attribute_members};
XMLStructDescription set_parameter_attributes_struct_desc = {
    sizeof(SetParameterAttributesStruct), "SetParameterAttributesStruct", set_parameter_attributes_struct_members};
XMLStructListDescription parameter_info_links = {offsetof(ParameterInfoStruct, next), (size_t)-1};
XMLStructListDescription parameter_attribute_links = {offsetof(ParameterAttributeStruct, next), (size_t)-1};
XMLStructListDescription set_parameter_attributes_struct_links = {offsetof(SetParameterAttributesStruct, next),
                                                                  (size_t)-1};

void SetupGenerator(dovovi::xml_generator &g, const char *ns) {
    g.SetNamespaces("soap:Envelope", "cwmp", ns ? ns : kNamespace, nullptr, nullptr, nullptr, nullptr);
}

const char *MethodName(uint32_t method) {
    for (const XMLUnionMember *a = body_alternatives; a->struct_desc; a++)
        if (a->key == method) {
            const char *colon = strchr(a->struct_desc->name, ':');
            return colon ? colon + 1 : a->struct_desc->name;
        }
    return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char *SkipSpace(const char *p) {
    while (IsSpace(*p))
        p++;
    return p;
}

// The local name of the qualified name [begin, end): after its last ':'.
const char *LocalPart(const char *begin, const char *end) {
    const char *local = begin;
    for (const char *q = begin; q < end; q++)
        if (*q == ':')
            local = q + 1;
    return local;
}

// The next attribute of a raw attribute text: its local name (after the
// last ':') and its value between quotes, without references resolved
// (none of the values looked for needs one).  False at the end.
bool NextAttribute(const char **at, const char **name, size_t *name_len, const char **value, size_t *value_len) {
    const char *p = SkipSpace(*at);
    const char *start = p;
    while (*p && *p != '=' && !IsSpace(*p))
        p++;
    if (p == start)
        return false;
    *name = LocalPart(start, p);
    *name_len = (size_t)(p - *name);
    p = SkipSpace(p);
    if (*p != '=')
        return false;
    p = SkipSpace(p + 1);
    char quote = *p;
    if (quote != '"' && quote != '\'')
        return false;
    const char *v = ++p;
    while (*p && *p != quote)
        p++;
    if (!*p)
        return false;
    *value = v;
    *value_len = (size_t)(p - v);
    *at = p + 1;
    return true;
}

bool LocalNameIs(const char *name, const char *want) { return strcmp(LocalPart(name, name + strlen(name)), want) == 0; }

uint32_t ValueType(const char *v, size_t n) {
    const char *local = LocalPart(v, v + n);
    size_t len = n - (size_t)(local - v);
    static const struct {
        const char *name;
        dovovi::eDataType type;
    } kTypes[] = {{"string", dovovi::DT_String},           {"int", dovovi::DT_Int},
                  {"unsignedInt", dovovi::DT_UnsignedInt}, {"boolean", dovovi::DT_Boolean},
                  {"dateTime", dovovi::DT_DateTime},       {"base64", dovovi::DT_Base64}};
    for (const auto &t : kTypes)
        if (strlen(t.name) == len && memcmp(t.name, local, len) == 0)
            return t.type;
    return dovovi::DT_None;
}

ParameterValueStruct *ParameterValues(Envelope *env) {
    switch (env->body.method) {
    case kInform: return env->body.u.inform.parameters;
    case kGetParameterValuesResponse: return env->body.u.get_parameter_values_response.parameters;
    case kSetParameterValues: return env->body.u.set_parameter_values.parameters;
    default: return nullptr;
    }
}

// The second reading: the attributes the struct parser leaves.  0 at the
// end of the document; a tokenizer failure (the document parsed whole once,
// so only memory running out) is passed on.
int ReadAttributes(const char *text, size_t n, Envelope *env, const char **ns) {
    dovovi::BufferInputStream in(const_cast<char *>(text), n, true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    ParameterValueStruct *first = ParameterValues(env);
    ParameterValueStruct *next = first;
    bool in_struct = false;
    bool any = false;
    dovovi::XMLBasicElement *e;
    int rc;
    while ((rc = xml.GetNextXMLElement(&e)) == 0) {
        any = true;
        if (e->kind == dovovi::XMLBasicElement::kEndTag) {
            if (LocalNameIs(e->name, "ParameterValueStruct"))
                in_struct = false;
            continue;
        }
        if (e->kind != dovovi::XMLBasicElement::kStartTag)
            continue;
        const char *attrs = e->attributes ? e->attributes : "";
        const char *name, *value;
        size_t name_len, value_len;
        if (LocalNameIs(e->name, "ParameterList")) {
            next = first;  // a repeated list replaced the earlier one
        } else if (LocalNameIs(e->name, "ParameterValueStruct")) {
            in_struct = true;
        } else if (in_struct && next && LocalNameIs(e->name, "Value")) {
            next->value_type = dovovi::DT_None;
            for (const char *at = attrs; NextAttribute(&at, &name, &name_len, &value, &value_len);)
                if (name_len == 4 && memcmp(name, "type", 4) == 0)
                    next->value_type = ValueType(value, value_len);
            next = next->next;
        }
        if (ns && !*ns)
            for (const char *at = attrs; NextAttribute(&at, &name, &name_len, &value, &value_len);)
                for (const char *known : kNamespaces)
                    if (strlen(known) == value_len && memcmp(known, value, value_len) == 0)
                        *ns = known;
    }
    // The end before any token: the tokenizer's unescaper could not be made.
    if (rc == dovovi::XMLTOK_END)
        return any ? 0 : dovovi::XMLTOK_NO_MEMORY;
    return rc;
}

}  // namespace

int ParseMessage(const char *text, size_t n, Envelope **out, const char **ns) {
    *out = nullptr;
    if (ns)
        *ns = nullptr;
    dovovi::BufferInputStream in(const_cast<char *>(text), n, true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    dovovi::xml_to_data_parser parser(&xml);
    void *env = nullptr;
    int rc = parser.ParseStructOptional(&envelope_desc, &env, false, false);
    if (rc == dovovi::XMLTOK_END && !env)
        return kCwmpNotEnvelope;
    if (rc != 0) {
        if (env)
            dovovi::FreeParsedXMLStructComplete(&envelope_desc, env);
        return rc;
    }
    if (!env)
        return kCwmpNotEnvelope;
    rc = ReadAttributes(text, n, static_cast<Envelope *>(env), ns);
    if (rc != 0) {
        dovovi::FreeParsedXMLStructComplete(&envelope_desc, env);
        if (ns)
            *ns = nullptr;
        return rc;
    }
    *out = static_cast<Envelope *>(env);
    return 0;
}

}  // namespace cwmp
