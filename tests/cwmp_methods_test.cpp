// The CWMP tables of every device method and of TransferComplete: messages
// as an ACS writes them (other prefixes, each cwmp namespace, a default
// namespace, indentation) read field by field, written back in the shape a
// device sends, and read again to the same text; ParseMessage's value types
// and namespace; allocation failures over reading and writing.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "leak_checked_test.h"
#include "dovovi_slab.h"
#include "xmldata.h"
#include "string_sink.h"

using namespace dovovi;
using namespace cwmp;

namespace {

// An ACS's envelope around body, in namespace 1-<minor>, with the SOAP-ENV
// prefix many ACSs use and the cwmp prefix bound on the Envelope.
std::string AcsEnvelope(int minor, const std::string &body, const std::string &header_extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
           "  xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
           "  xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
           "  xmlns:cwmp=\"urn:dslforum-org:cwmp-1-" +
           std::to_string(minor) +
           "\">\n"
           "  <SOAP-ENV:Header>\n"
           "    <cwmp:ID SOAP-ENV:mustUnderstand=\"1\">acs-7</cwmp:ID>\n" +
           header_extra +
           "  </SOAP-ENV:Header>\n"
           "  <SOAP-ENV:Body>\n" +
           body +
           "\n  </SOAP-ENV:Body>\n"
           "</SOAP-ENV:Envelope>\n";
}

std::vector<std::string> Strings(const string_list_elem *l) {
    std::vector<std::string> v;
    for (; l; l = l->next)
        v.insert(v.begin(), l->str ? l->str : "");  // the parser fills lists from the front
    return v;
}

struct Case {
    const char *name;
    uint32_t method;
    int minor;  // cwmp namespace 1-<minor>
    std::string body;
    // Holds a string list: read back from what the device wrote, the list
    // comes in the other order, so only the first reading is checked.
    bool has_list;
    std::function<void(const Envelope &)> check;
};

const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"GetRPCMethods", kGetRPCMethods, 0, "<cwmp:GetRPCMethods/>", false, [](const Envelope &) {}},
        {"GetRPCMethodsResponse", kGetRPCMethodsResponse, 1,
         "<cwmp:GetRPCMethodsResponse><MethodList SOAP-ENC:arrayType=\"xsd:string[3]\"><string>Inform</string>"
         "<string>GetRPCMethods</string><string>TransferComplete</string></MethodList>"
         "</cwmp:GetRPCMethodsResponse>",
         true,
         [](const Envelope &e) {
             EXPECT_EQ(Strings(e.body.u.get_rpc_methods_response.method_list),
                       (std::vector<std::string>{"Inform", "GetRPCMethods", "TransferComplete"}));
         }},
        {"GetParameterNames", kGetParameterNames, 2,
         "<cwmp:GetParameterNames>\n  <ParameterPath>Device.WiFi.</ParameterPath>\n"
         "  <NextLevel>true</NextLevel>\n</cwmp:GetParameterNames>",
         false,
         [](const Envelope &e) {
             EXPECT_STREQ(e.body.u.get_parameter_names.parameter_path, "Device.WiFi.");
             EXPECT_EQ(e.body.u.get_parameter_names.next_level, 1);
         }},
        {"GetParameterNamesResponse", kGetParameterNamesResponse, 0,
         "<cwmp:GetParameterNamesResponse><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[2]\">"
         "<ParameterInfoStruct><Name>Device.WiFi.SSID.</Name><Writable>1</Writable></ParameterInfoStruct>"
         "<ParameterInfoStruct><Name>Device.WiFi.SSIDNumberOfEntries</Name><Writable>0</Writable>"
         "</ParameterInfoStruct></ParameterList></cwmp:GetParameterNamesResponse>",
         false,
         [](const Envelope &e) {
             const ParameterInfoStruct *p = e.body.u.get_parameter_names_response.parameters;
             ASSERT_NE(p, nullptr);
             EXPECT_STREQ(p->name, "Device.WiFi.SSID.");
             EXPECT_EQ(p->writable, 1);
             ASSERT_NE(p->next, nullptr);
             EXPECT_STREQ(p->next->name, "Device.WiFi.SSIDNumberOfEntries");
             EXPECT_EQ(p->next->writable, 0);
             EXPECT_EQ(p->next->next, nullptr);
         }},
        {"GetParameterAttributes", kGetParameterAttributes, 3,
         "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[2]\">"
         "<string>Device.DeviceInfo.SoftwareVersion</string><string>Device.WiFi.</string></ParameterNames>"
         "</cwmp:GetParameterAttributes>",
         true,
         [](const Envelope &e) {
             EXPECT_EQ(Strings(e.body.u.get_parameter_attributes.parameter_names),
                       (std::vector<std::string>{"Device.DeviceInfo.SoftwareVersion", "Device.WiFi."}));
         }},
        {"GetParameterAttributesResponse", kGetParameterAttributesResponse, 0,
         "<cwmp:GetParameterAttributesResponse><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[1]\">"
         "<ParameterAttributeStruct><Name>Device.DeviceInfo.SoftwareVersion</Name><Notification>2</Notification>"
         "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string></AccessList>"
         "</ParameterAttributeStruct></ParameterList></cwmp:GetParameterAttributesResponse>",
         true,
         [](const Envelope &e) {
             const ParameterAttributeStruct *p = e.body.u.get_parameter_attributes_response.parameters;
             ASSERT_NE(p, nullptr);
             EXPECT_STREQ(p->name, "Device.DeviceInfo.SoftwareVersion");
             EXPECT_EQ(p->notification, 2);
             EXPECT_EQ(Strings(p->access_list), (std::vector<std::string>{"Subscriber"}));
         }},
        {"SetParameterAttributes", kSetParameterAttributes, 4,
         "<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[2]\">"
         "<SetParameterAttributesStruct><Name>Device.WiFi.SSID.1.SSID</Name>"
         "<NotificationChange>true</NotificationChange><Notification>2</Notification>"
         "<AccessListChange>false</AccessListChange><AccessList/></SetParameterAttributesStruct>"
         "<SetParameterAttributesStruct><Name>Device.ManagementServer.</Name>"
         "<NotificationChange>0</NotificationChange><Notification>0</Notification>"
         "<AccessListChange>1</AccessListChange><AccessList><string>Subscriber</string></AccessList>"
         "</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>",
         true,
         [](const Envelope &e) {
             const SetParameterAttributesStruct *p = e.body.u.set_parameter_attributes.parameters;
             ASSERT_NE(p, nullptr);
             EXPECT_STREQ(p->name, "Device.WiFi.SSID.1.SSID");
             EXPECT_EQ(p->notification_change, 1);
             EXPECT_EQ(p->notification, 2);
             EXPECT_EQ(p->access_list_change, 0);
             EXPECT_EQ(p->access_list, nullptr);
             ASSERT_NE(p->next, nullptr);
             EXPECT_EQ(p->next->access_list_change, 1);
             EXPECT_EQ(Strings(p->next->access_list), (std::vector<std::string>{"Subscriber"}));
         }},
        {"SetParameterAttributesResponse", kSetParameterAttributesResponse, 0,
         "<cwmp:SetParameterAttributesResponse></cwmp:SetParameterAttributesResponse>", false, [](const Envelope &) {}},
        {"AddObject", kAddObject, 1,
         "<cwmp:AddObject><ObjectName>Device.WiFi.SSID.</ObjectName><ParameterKey>k-17</ParameterKey>"
         "</cwmp:AddObject>",
         false,
         [](const Envelope &e) {
             EXPECT_STREQ(e.body.u.add_object.object_name, "Device.WiFi.SSID.");
             EXPECT_STREQ(e.body.u.add_object.parameter_key, "k-17");
         }},
        {"AddObjectResponse", kAddObjectResponse, 0,
         "<cwmp:AddObjectResponse><InstanceNumber>3</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>", false,
         [](const Envelope &e) {
             EXPECT_EQ(e.body.u.add_object_response.instance_number, 3u);
             EXPECT_EQ(e.body.u.add_object_response.status, 0);
         }},
        {"DeleteObject", kDeleteObject, 2,
         "<cwmp:DeleteObject><ObjectName>Device.WiFi.SSID.3.</ObjectName><ParameterKey></ParameterKey>"
         "</cwmp:DeleteObject>",
         false,
         [](const Envelope &e) {
             EXPECT_STREQ(e.body.u.delete_object.object_name, "Device.WiFi.SSID.3.");
             EXPECT_STREQ(e.body.u.delete_object.parameter_key, "");
         }},
        {"DeleteObjectResponse", kDeleteObjectResponse, 0,
         "<cwmp:DeleteObjectResponse><Status>1</Status></cwmp:DeleteObjectResponse>", false,
         [](const Envelope &e) { EXPECT_EQ(e.body.u.delete_object_response.status, 1); }},
        {"Reboot", kReboot, 0, "<cwmp:Reboot><CommandKey>reboot &amp; see</CommandKey></cwmp:Reboot>", false,
         [](const Envelope &e) { EXPECT_STREQ(e.body.u.reboot.command_key, "reboot & see"); }},
        {"RebootResponse", kRebootResponse, 0, "<cwmp:RebootResponse/>", false, [](const Envelope &) {}},
        {"Download", kDownload, 2,
         "<cwmp:Download>\n<CommandKey>fw-2</CommandKey>\n<FileType>1 Firmware Upgrade Image</FileType>\n"
         "<URL>http://files.example/fw.bin?a=1&amp;b=2</URL>\n<Username>u</Username>\n<Password>p</Password>\n"
         "<FileSize>1048576</FileSize>\n<TargetFileName>fw.bin</TargetFileName>\n<DelaySeconds>5</DelaySeconds>\n"
         "<SuccessURL></SuccessURL>\n<FailureURL></FailureURL>\n</cwmp:Download>",
         false,
         [](const Envelope &e) {
             const Download &d = e.body.u.download;
             EXPECT_STREQ(d.command_key, "fw-2");
             EXPECT_STREQ(d.file_type, "1 Firmware Upgrade Image");
             EXPECT_STREQ(d.url, "http://files.example/fw.bin?a=1&b=2");
             EXPECT_STREQ(d.username, "u");
             EXPECT_STREQ(d.password, "p");
             EXPECT_EQ(d.file_size, 1048576u);
             EXPECT_STREQ(d.target_file_name, "fw.bin");
             EXPECT_EQ(d.delay_seconds, 5u);
             EXPECT_STREQ(d.success_url, "");
         }},
        {"DownloadResponse", kDownloadResponse, 0,
         "<cwmp:DownloadResponse><Status>0</Status><StartTime>2024-03-01T12:00:00Z</StartTime>"
         "<CompleteTime>2024-03-01T12:00:07Z</CompleteTime></cwmp:DownloadResponse>",
         false,
         [](const Envelope &e) {
             EXPECT_EQ(e.body.u.download_response.status, 0);
             EXPECT_EQ(e.body.u.download_response.start_time, 1709294400L);
             EXPECT_EQ(e.body.u.download_response.complete_time, 1709294407L);
         }},
        {"ScheduleInform", kScheduleInform, 3,
         "<cwmp:ScheduleInform><DelaySeconds>30</DelaySeconds><CommandKey>later</CommandKey></cwmp:ScheduleInform>",
         false,
         [](const Envelope &e) {
             EXPECT_EQ(e.body.u.schedule_inform.delay_seconds, 30u);
             EXPECT_STREQ(e.body.u.schedule_inform.command_key, "later");
         }},
        {"ScheduleInformResponse", kScheduleInformResponse, 0, "<cwmp:ScheduleInformResponse/>", false,
         [](const Envelope &) {}},
        {"FactoryReset", kFactoryReset, 4, "<cwmp:FactoryReset/>", false, [](const Envelope &) {}},
        {"FactoryResetResponse", kFactoryResetResponse, 0, "<cwmp:FactoryResetResponse/>", false,
         [](const Envelope &) {}},
        {"TransferComplete", kTransferComplete, 0,
         "<cwmp:TransferComplete><CommandKey>fw-2</CommandKey><FaultStruct><FaultCode>9010</FaultCode>"
         "<FaultString>Download failure</FaultString></FaultStruct><StartTime>2024-03-01T12:00:00Z</StartTime>"
         "<CompleteTime>2024-03-01T12:00:07Z</CompleteTime></cwmp:TransferComplete>",
         false,
         [](const Envelope &e) {
             const TransferComplete &t = e.body.u.transfer_complete;
             EXPECT_STREQ(t.command_key, "fw-2");
             EXPECT_EQ(t.fault_struct.fault_code, 9010u);
             EXPECT_STREQ(t.fault_struct.fault_string, "Download failure");
             EXPECT_EQ(t.start_time, 1709294400L);
             EXPECT_EQ(t.complete_time, 1709294407L);
         }},
        {"TransferCompleteResponse", kTransferCompleteResponse, 1, "<cwmp:TransferCompleteResponse/>", false,
         [](const Envelope &) {}},
        {"Fault", kFault, 0,
         "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
         "<cwmp:Fault><FaultCode>9003</FaultCode><FaultString>Invalid arguments</FaultString>"
         "<SetParameterValuesFault><ParameterName>Device.WiFi.SSID.1.Enable</ParameterName>"
         "<FaultCode>9006</FaultCode><FaultString>Invalid parameter type</FaultString></SetParameterValuesFault>"
         "<SetParameterValuesFault><ParameterName>Device.DeviceInfo.UpTime</ParameterName>"
         "<FaultCode>9008</FaultCode><FaultString>Attempt to set a non-writable parameter</FaultString>"
         "</SetParameterValuesFault></cwmp:Fault></detail></SOAP-ENV:Fault>",
         false,
         [](const Envelope &e) {
             const SoapFault &f = e.body.u.fault;
             EXPECT_STREQ(f.faultcode, "Client");
             ASSERT_NE(f.detail.fault, nullptr);
             EXPECT_EQ(f.detail.fault->fault_code, 9003u);
             const SetParameterValuesFault *p = f.detail.fault->set_parameter_values_faults;
             ASSERT_NE(p, nullptr);
             EXPECT_STREQ(p->parameter_name, "Device.WiFi.SSID.1.Enable");
             EXPECT_EQ(p->fault_code, 9006u);
             ASSERT_NE(p->next, nullptr);
             EXPECT_EQ(p->next->fault_code, 9008u);
             EXPECT_STREQ(p->next->fault_string, "Attempt to set a non-writable parameter");
         }},
    };
    return cases;
}

std::string Write(Envelope *env, const char *ns) {
    tolvnet_test::StringSink sink;
    xml_generator g(&sink, true);
    SetupGenerator(g, ns);
    g.GenStructOptional("", &envelope_desc, env);
    g.leave_all_nodes();
    EXPECT_EQ(g.error, 0);
    return sink.text;
}

class CwmpMethods : public tolvnet_test::LeakCheckedTest {};

}  // namespace

TEST_F(CwmpMethods, AcsMessagesReadWrittenAndReadAgain) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        std::string xml = AcsEnvelope(c.minor, c.body);
        Envelope *env = nullptr;
        const char *ns = nullptr;
        ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, &ns), 0) << xml;
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(env->body.method, c.method);
        EXPECT_STREQ(MethodName(env->body.method), c.name);
        ASSERT_NE(env->header, nullptr);
        EXPECT_STREQ(env->header->id, "acs-7");
        EXPECT_EQ(ns, kNamespaces[c.minor]);
        c.check(*env);
        // Written in the peer's namespace, the message reads back to the
        // same fields and, written again, to the same text.
        std::string once = Write(env, ns);
        EXPECT_NE(once.find(std::string("xmlns:cwmp=\"") + kNamespaces[c.minor] + "\""), std::string::npos);
        EXPECT_NE(once.find(std::string("<cwmp:") + c.name), std::string::npos) << once;
        Envelope *again = nullptr;
        ASSERT_EQ(ParseMessage(once.data(), once.size(), &again, nullptr), 0) << once;
        EXPECT_EQ(again->body.method, c.method);
        if (!c.has_list)
            c.check(*again);
        // String lists come back reversed, so the third text is compared
        // with a second written from a message read once more.
        Envelope *third = nullptr;
        std::string twice = Write(again, ns);
        ASSERT_EQ(ParseMessage(twice.data(), twice.size(), &third, nullptr), 0);
        EXPECT_EQ(Write(third, ns), once);
        FreeParsedXMLStructComplete(&envelope_desc, env);
        FreeParsedXMLStructComplete(&envelope_desc, again);
        FreeParsedXMLStructComplete(&envelope_desc, third);
    }
}

TEST_F(CwmpMethods, DefaultNamespaceAndNoPrefix) {
    // Some ACSs bind the cwmp namespace as the default one on the message.
    std::string xml = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header>"
                      "<ID xmlns=\"urn:dslforum-org:cwmp-1-4\">x</ID></Header><Body>"
                      "<AddObject xmlns=\"urn:dslforum-org:cwmp-1-4\"><ObjectName>Device.WiFi.SSID.</ObjectName>"
                      "</AddObject></Body></Envelope>";
    Envelope *env = nullptr;
    const char *ns = nullptr;
    ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, &ns), 0);
    EXPECT_EQ(env->body.method, (uint32_t)kAddObject);
    EXPECT_STREQ(env->body.u.add_object.object_name, "Device.WiFi.SSID.");
    EXPECT_EQ(ns, kNamespaces[4]);
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(CwmpMethods, HeaderFlagsReadAndWrittenOnlyWhenSet) {
    std::string xml = AcsEnvelope(0, "<cwmp:GetRPCMethods/>",
                                  "<cwmp:HoldRequests SOAP-ENV:mustUnderstand=\"1\">1</cwmp:HoldRequests>"
                                  "<cwmp:NoMoreRequests>true</cwmp:NoMoreRequests>");
    Envelope *env = nullptr;
    ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, nullptr), 0);
    EXPECT_EQ(env->header->hold_requests, 1);
    EXPECT_EQ(env->header->no_more_requests, 1);
    EXPECT_NE(Write(env, nullptr).find("<cwmp:HoldRequests>true</cwmp:HoldRequests>"), std::string::npos);
    env->header->hold_requests = 0;
    env->header->no_more_requests = 0;
    std::string plain = Write(env, nullptr);
    EXPECT_EQ(plain.find("HoldRequests"), std::string::npos);
    EXPECT_EQ(plain.find("NoMoreRequests"), std::string::npos);
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(CwmpMethods, ResponsesAsTheDeviceWritesThem) {
    void *p = nullptr;
    ASSERT_EQ(AllocXMLParsedStruct(&envelope_desc, &p), 0);
    Envelope *env = static_cast<Envelope *>(p);
    env->body.method = kTransferComplete;
    TransferComplete &t = env->body.u.transfer_complete;
    t.command_key = DOVOVI_SLAB_STRDUP("fw-2");
    t.fault_struct.fault_string = DOVOVI_SLAB_STRDUP("");
    t.start_time = 1709294400L;
    t.complete_time = 1709294407L;
    EXPECT_EQ(Write(env, kNamespaces[2]),
              "\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
              " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
              " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
              " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-2\">"
              "\n<soap:Body>\n<cwmp:TransferComplete>\n<CommandKey>fw-2</CommandKey>\n<FaultStruct>\n"
              "<FaultCode>0</FaultCode>\n<FaultString></FaultString></FaultStruct>\n"
              "<StartTime>2024-03-01T12:00:00Z</StartTime>\n<CompleteTime>2024-03-01T12:00:07Z</CompleteTime>"
              "</cwmp:TransferComplete></soap:Body></soap:Envelope>");
    FreeParsedXMLStructComplete(&envelope_desc, env);

    ASSERT_EQ(AllocXMLParsedStruct(&envelope_desc, &p), 0);
    env = static_cast<Envelope *>(p);
    env->body.method = kGetParameterNamesResponse;
    ParameterInfoStruct **tail = &env->body.u.get_parameter_names_response.parameters;
    for (const char *n : {"Device.WiFi.SSID.1.", "Device.WiFi.SSID.1.SSID"}) {
        ASSERT_EQ(AllocXMLParsedStruct(&parameter_info_desc, &p), 0);
        ParameterInfoStruct *i = static_cast<ParameterInfoStruct *>(p);
        i->name = DOVOVI_SLAB_STRDUP(n);
        i->writable = 1;
        *tail = i;
        tail = &i->next;
    }
    std::string text = Write(env, nullptr);
    EXPECT_NE(text.find("<cwmp:GetParameterNamesResponse>\n<ParameterList"
                        " soap-enc:arrayType=\"cwmp:ParameterInfoStruct[2]\">\n<ParameterInfoStruct>\n"
                        "<Name>Device.WiFi.SSID.1.</Name>\n<Writable>true</Writable></ParameterInfoStruct>"),
              std::string::npos)
        << text;
    FreeParsedXMLStructComplete(&envelope_desc, env);

    ASSERT_EQ(AllocXMLParsedStruct(&envelope_desc, &p), 0);
    env = static_cast<Envelope *>(p);
    env->body.method = kRebootResponse;
    text = Write(env, nullptr);
    EXPECT_NE(text.find("<soap:Body>\n<cwmp:RebootResponse/></soap:Body>"), std::string::npos) << text;
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(CwmpMethods, ValueTypesReadFromTheAttributes) {
    std::string xml = AcsEnvelope(
        0, "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[4]\">"
           "<ParameterValueStruct><Name>a</Name><Value xsi:type=\"xsd:string\">x</Value></ParameterValueStruct>"
           "<ParameterValueStruct><Name>b</Name><Value xmlns:x=\"urn:x\" xsi:type='xs:unsignedInt'>1</Value>"
           "</ParameterValueStruct>"
           "<ParameterValueStruct><Name>c</Name><Value>2</Value></ParameterValueStruct>"
           "<ParameterValueStruct><Name>d</Name><Value  xsi:type = \"boolean\" >true</Value>"
           "</ParameterValueStruct>"
           "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>");
    Envelope *env = nullptr;
    ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, nullptr), 0);
    std::vector<uint32_t> types;
    for (ParameterValueStruct *v = env->body.u.set_parameter_values.parameters; v; v = v->next)
        types.push_back(v->value_type);
    EXPECT_EQ(types, (std::vector<uint32_t>{DT_String, DT_UnsignedInt, DT_None, DT_Boolean}));
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(CwmpMethods, WhatIsNoMessage) {
    const struct {
        const char *xml;
        int rc;
    } cases[] = {
        {"", kCwmpNotEnvelope},
        {"  \n ", kCwmpNotEnvelope},
        {"<html><body>login</body></html>", XMLPARSE_NAME_MISMATCH},
        {"<soap:Envelope><soap:Body><cwmp:AddObject><ObjectName>x", XMLTOK_EOF_IN_CONTENT},
        {"<soap:Envelope><soap:Body><cwmp:Download><FileSize>big</FileSize></cwmp:Download></soap:Body>"
         "</soap:Envelope>",
         XMLPARSE_BAD_NUMBER},
    };
    for (const auto &c : cases) {
        Envelope *env = reinterpret_cast<Envelope *>(1);
        EXPECT_EQ(ParseMessage(c.xml, strlen(c.xml), &env, nullptr), c.rc) << c.xml;
        EXPECT_EQ(env, nullptr);
    }
    // An unknown method reads as no method: the device answers it with
    // Fault 9000.
    std::string xml = AcsEnvelope(0, "<cwmp:Upload><CommandKey>u</CommandKey></cwmp:Upload>");
    Envelope *env = nullptr;
    ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, nullptr), 0);
    EXPECT_EQ(env->body.method, (uint32_t)kNoMethod);
    EXPECT_EQ(MethodName(kNoMethod), nullptr);
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

// Whether the tokenizer reads a UTF-8 byte order mark before the first tag
// and delivers a CDATA section as text: both are changes landing beside
// this one; until they are merged the test below is skipped.
bool TokenizerReadsBomAndCdata() {
    char doc[] = "\xEF\xBB\xBF<a><![CDATA[x<y]]></a>";
    BufferInputStream in(doc, sizeof doc - 1, true);
    XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    XMLBasicElement *e;
    if (xml.GetNextXMLElement(&e) != 0 || e->kind != XMLBasicElement::kStartTag)
        return false;
    return xml.GetNextXMLElement(&e) == 0 && e->kind == XMLBasicElement::kText && strcmp(e->name, "x<y") == 0;
}

TEST_F(CwmpMethods, CdataAndByteOrderMarkInAcsAnswers) {
    if (!TokenizerReadsBomAndCdata())
        GTEST_SKIP() << "the tokenizer does not yet read a byte order mark and CDATA sections as text";
    std::string xml = "\xEF\xBB\xBF" + AcsEnvelope(0, "<cwmp:AddObject><ObjectName><![CDATA[Device.WiFi.SSID.]]>"
                                                      "</ObjectName><ParameterKey><![CDATA[a&b]]></ParameterKey>"
                                                      "</cwmp:AddObject>");
    Envelope *env = nullptr;
    ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, nullptr), 0);
    EXPECT_STREQ(env->body.u.add_object.object_name, "Device.WiFi.SSID.");
    EXPECT_STREQ(env->body.u.add_object.parameter_key, "a&b");
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST(CwmpMethodsAllocationFailures, Writing) {
    for (const Case &c : Cases()) {
        const std::string xml = AcsEnvelope(c.minor, c.body);
        Envelope *env = nullptr;
        const char *ns = nullptr;
        ASSERT_EQ(ParseMessage(xml.data(), xml.size(), &env, &ns), 0) << c.name;
        const std::string reference = Write(env, ns);
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
            tolvnet_test::StringSink sink;
            xml_generator g(&sink, true);
            SetupGenerator(g, ns);
            g.GenStructOptional("", &envelope_desc, env);
            g.leave_all_nodes();
            // A message reported whole is whole.
            if (g.error == 0) {
                EXPECT_EQ(sink.text, reference) << c.name;
            }
            return g.error == 0;
        });
        FreeParsedXMLStructComplete(&envelope_desc, env);
    }
}

TEST(CwmpMethodsAllocationFailures, Reading) {
    for (const Case &c : Cases()) {
        const std::string xml = AcsEnvelope(c.minor, c.body);
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
            Envelope *env = nullptr;
            int rc = ParseMessage(xml.data(), xml.size(), &env, nullptr);
            if (rc != 0) {
                EXPECT_TRUE(run.failure_injected()) << c.name << ": " << rc;
                EXPECT_EQ(env, nullptr);
                return false;
            }
            EXPECT_EQ(env->body.method, c.method) << c.name;
            FreeParsedXMLStructComplete(&envelope_desc, env);
            return true;
        });
    }
}
