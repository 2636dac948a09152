// Sample CWMP messages.
#include "cwmp/cwmp_samples.h"

#include <stdio.h>

#include <algorithm>

#include <zelslab.h>

using dovovi::string_list_elem;

namespace cwmp {

namespace {

struct Builder {
    bool failed = false;

    char *str(const char *s) {
        char *p = slab_dstrdup(s, __FILE__, __LINE__);
        if (!p)
            failed = true;
        return p;
    }

    void *alloc(dovovi::XMLStructDescription *desc) {
        void *p = nullptr;
        if (dovovi::AllocXMLParsedStruct(desc, &p) != 0)
            failed = true;
        return p;
    }

    Envelope *envelope(Method method, const char *id) {
        Envelope *env = static_cast<Envelope *>(alloc(&envelope_desc));
        if (!env)
            return nullptr;
        env->body.method = method;
        env->header = static_cast<Header *>(alloc(&header_desc));
        if (env->header)
            env->header->id = str(id);
        return env;
    }

    // Appends a parameter to the list whose last next pointer is *tail.
    ParameterValueStruct **parameter(ParameterValueStruct **tail, const char *name, const char *value,
                                     dovovi::eDataType type) {
        ParameterValueStruct *p = static_cast<ParameterValueStruct *>(alloc(&parameter_value_desc));
        if (!p)
            return tail;
        p->name = str(name);
        p->value = str(value);
        p->value_type = type;
        *tail = p;
        return &p->next;
    }

    ParameterValueStruct *parameters(unsigned n) {
        ParameterValueStruct *first = nullptr;
        ParameterValueStruct **tail = &first;
        static const char *const kinds[] = {"SoftwareVersion", "HardwareVersion", "ProvisioningCode",
                                            "UpTime", "Enable", "SSID"};
        for (unsigned i = 0; i < n && !failed; i++) {
            char name[128], value[128];
            dovovi::eDataType type = dovovi::DT_String;
            switch (i % 6) {
            case 3:
                snprintf(value, sizeof value, "%u", 3600u * i + 17u);
                type = dovovi::DT_UnsignedInt;
                break;
            case 4:
                snprintf(value, sizeof value, "%s", i % 4 ? "true" : "false");
                type = dovovi::DT_Boolean;
                break;
            case 5:
                snprintf(value, sizeof value, "Caf\xC3\xA9 <%u> & \"guests\"", i);
                break;
            default:
                snprintf(value, sizeof value, "V%u.%u-build%u", i / 6 + 1, i % 6, 1000 + i);
            }
            snprintf(name, sizeof name, "InternetGatewayDevice.Services.Item.%u.%s", i + 1, kinds[i % 6]);
            tail = parameter(tail, name, value, type);
        }
        return first;
    }

    Envelope *done(Envelope *env) {
        if (failed && env) {
            dovovi::FreeParsedXMLStructComplete(&envelope_desc, env);
            return nullptr;
        }
        return env;
    }
};

}  // namespace

Envelope *SampleInform(unsigned parameters) {
    Builder b;
    Envelope *env = b.envelope(kInform, "inform-1");
    if (!env)
        return nullptr;
    Inform &in = env->body.u.inform;
    in.device_id.manufacturer = b.str("Tolvnet Devices & Co");
    in.device_id.oui = b.str("00D09E");
    in.device_id.product_class = b.str("HG-2000");
    in.device_id.serial_number = b.str("SN0123456789");
    EventStruct *boot = static_cast<EventStruct *>(b.alloc(&event_desc));
    EventStruct *bootstrap = static_cast<EventStruct *>(b.alloc(&event_desc));
    in.events = bootstrap;
    if (bootstrap) {
        bootstrap->event_code = b.str("0 BOOTSTRAP");
        bootstrap->command_key = b.str("");
        bootstrap->next = boot;
    } else if (boot) {
        dovovi::FreeParsedXMLStructComplete(&event_desc, boot);
        boot = nullptr;
    }
    if (boot) {
        boot->event_code = b.str("1 BOOT");
        boot->command_key = b.str("");
    }
    in.max_envelopes = 1;
    in.current_time = 1709294400;  // 2024-03-01T12:00:00Z
    in.retry_count = 0;
    in.parameters = b.parameters(parameters);
    return b.done(env);
}

Envelope *SampleInformResponse() {
    Builder b;
    Envelope *env = b.envelope(kInformResponse, "inform-1");
    if (env)
        env->body.u.inform_response.max_envelopes = 1;
    return b.done(env);
}

Envelope *SampleGetParameterValues() {
    Builder b;
    Envelope *env = b.envelope(kGetParameterValues, "gpv-7");
    if (!env)
        return nullptr;
    string_list_elem **names = &env->body.u.get_parameter_values.parameter_names;
    for (const char *n : {"InternetGatewayDevice.DeviceInfo.", "InternetGatewayDevice.ManagementServer.URL",
                          "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"})
        if (dovovi::XML_AppendListElement(names, n) != 0)
            b.failed = true;
    return b.done(env);
}

Envelope *SampleGetParameterValuesResponse() {
    Builder b;
    Envelope *env = b.envelope(kGetParameterValuesResponse, "gpv-7");
    if (env)
        env->body.u.get_parameter_values_response.parameters = b.parameters(6);
    return b.done(env);
}

Envelope *SampleSetParameterValues() {
    Builder b;
    Envelope *env = b.envelope(kSetParameterValues, "spv-8");
    if (!env)
        return nullptr;
    SetParameterValues &spv = env->body.u.set_parameter_values;
    ParameterValueStruct **tail = &spv.parameters;
    tail = b.parameter(tail, "InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "3600",
                       dovovi::DT_UnsignedInt);
    tail = b.parameter(tail, "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "Home <5GHz>",
                       dovovi::DT_String);
    b.parameter(tail, "InternetGatewayDevice.ManagementServer.PeriodicInformEnable", "true", dovovi::DT_Boolean);
    spv.parameter_key = b.str("key-2024-03");
    return b.done(env);
}

Envelope *SampleSetParameterValuesResponse() {
    Builder b;
    Envelope *env = b.envelope(kSetParameterValuesResponse, "spv-8");
    if (env)
        env->body.u.set_parameter_values_response.status = 1;
    return b.done(env);
}

Envelope *SampleFault() {
    Builder b;
    Envelope *env = b.envelope(kFault, "spv-8");
    if (!env)
        return nullptr;
    SoapFault &f = env->body.u.fault;
    f.faultcode = b.str("Client");
    f.faultstring = b.str("CWMP fault");
    Fault *cf = static_cast<Fault *>(b.alloc(&fault_desc));
    f.detail.fault = cf;
    if (!cf)
        return b.done(env);
    cf->fault_code = 9003;
    cf->fault_string = b.str("Invalid arguments");
    SetParameterValuesFault **tail = &cf->set_parameter_values_faults;
    const char *names[] = {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID",
                           "InternetGatewayDevice.ManagementServer.PeriodicInformEnable"};
    const unsigned codes[] = {9007, 9008};
    const char *texts[] = {"Invalid parameter value", "Attempt to set a non-writable parameter"};
    for (int i = 0; i < 2; i++) {
        SetParameterValuesFault *s = static_cast<SetParameterValuesFault *>(b.alloc(&set_parameter_values_fault_desc));
        if (!s)
            break;
        s->parameter_name = b.str(names[i]);
        s->fault_code = codes[i];
        s->fault_string = b.str(texts[i]);
        *tail = s;
        tail = &s->next;
    }
    return b.done(env);
}

namespace {

std::string quoted(const char *s) { return s ? std::string("\"") + s + "\"" : std::string("(null)"); }

// A readable dump of everything the parser can fill, so that two messages
// compare field by field with a useful difference on failure.  value_type
// is left out: the parser reads no attributes, so it cannot restore it.
struct Dump {
    bool reverse_names;  // string lists come back from the parser reversed
    std::vector<std::string> lines;

    void add(const std::string &k, const std::string &v) { lines.push_back(k + " = " + v); }

    void parameters(const std::string &k, const ParameterValueStruct *p) {
        int i = 0;
        for (; p; p = p->next, i++) {
            std::string n = k + "[" + std::to_string(i) + "]";
            add(n + ".Name", quoted(p->name));
            add(n + ".Value", quoted(p->value));
        }
        add(k + ".count", std::to_string(i));
    }

    void envelope(const Envelope *env) {
        if (!env) {
            add("envelope", "(null)");
            return;
        }
        add("Header", env->header ? "present" : "(null)");
        if (env->header)
            add("Header.ID", quoted(env->header->id));
        const Body &b = env->body;
        add("method", std::to_string(b.method));
        switch (b.method) {
        case kInform: {
            const Inform &in = b.u.inform;
            add("DeviceId.Manufacturer", quoted(in.device_id.manufacturer));
            add("DeviceId.OUI", quoted(in.device_id.oui));
            add("DeviceId.ProductClass", quoted(in.device_id.product_class));
            add("DeviceId.SerialNumber", quoted(in.device_id.serial_number));
            int i = 0;
            for (const EventStruct *e = in.events; e; e = e->next, i++) {
                add("Event[" + std::to_string(i) + "].EventCode", quoted(e->event_code));
                add("Event[" + std::to_string(i) + "].CommandKey", quoted(e->command_key));
            }
            add("Event.count", std::to_string(i));
            add("MaxEnvelopes", std::to_string(in.max_envelopes));
            add("CurrentTime", std::to_string(in.current_time));
            add("RetryCount", std::to_string(in.retry_count));
            parameters("ParameterList", in.parameters);
            break;
        }
        case kInformResponse:
            add("MaxEnvelopes", std::to_string(b.u.inform_response.max_envelopes));
            break;
        case kGetParameterValues: {
            // Compared as a set of names in document order: the parser
            // fills string lists from the front.
            std::vector<std::string> names;
            for (const string_list_elem *e = b.u.get_parameter_values.parameter_names; e; e = e->next)
                names.push_back(e->str);
            if (reverse_names)
                std::reverse(names.begin(), names.end());
            for (size_t i = 0; i < names.size(); i++)
                add("ParameterNames[" + std::to_string(i) + "]", quoted(names[i].c_str()));
            add("ParameterNames.count", std::to_string(names.size()));
            break;
        }
        case kGetParameterValuesResponse:
            parameters("ParameterList", b.u.get_parameter_values_response.parameters);
            break;
        case kSetParameterValues:
            parameters("ParameterList", b.u.set_parameter_values.parameters);
            add("ParameterKey", quoted(b.u.set_parameter_values.parameter_key));
            break;
        case kSetParameterValuesResponse:
            add("Status", std::to_string(b.u.set_parameter_values_response.status));
            break;
        case kFault: {
            const SoapFault &f = b.u.fault;
            add("faultcode", quoted(f.faultcode));
            add("faultstring", quoted(f.faultstring));
            const Fault *cf = f.detail.fault;
            add("detail.Fault", cf ? "present" : "(null)");
            if (!cf)
                break;
            add("Fault.FaultCode", std::to_string(cf->fault_code));
            add("Fault.FaultString", quoted(cf->fault_string));
            int i = 0;
            for (const SetParameterValuesFault *s = cf->set_parameter_values_faults; s; s = s->next, i++) {
                std::string n = "SetParameterValuesFault[" + std::to_string(i) + "]";
                add(n + ".ParameterName", quoted(s->parameter_name));
                add(n + ".FaultCode", std::to_string(s->fault_code));
                add(n + ".FaultString", quoted(s->fault_string));
            }
            add("SetParameterValuesFault.count", std::to_string(i));
            break;
        }
        }
    }
};


}  // namespace

std::vector<std::string> Describe(const Envelope *env, bool reverse_names) {
    Dump d{reverse_names, {}};
    d.envelope(env);
    return d.lines;
}

namespace {

struct StringSink : dovovi::IStreamer {
    std::string *text;
    explicit StringSink(std::string *t) : text(t) {}
    void out_bytes(char const *data, unsigned long n) override { text->append(data, n); }
};

}  // namespace

std::string Generate(Envelope *env, bool utf8, int *error) {
    std::string text;
    StringSink sink(&text);
    dovovi::xml_generator g(&sink, utf8);
    SetupGenerator(g);
    g.GenStructOptional("", &envelope_desc, env);
    if (error)
        *error = g.error;
    // A document with something missing is not to be sent.
    return g.error ? std::string() : text;
}

}  // namespace cwmp
