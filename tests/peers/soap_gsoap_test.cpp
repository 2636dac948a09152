// The binding against gSOAP, an rpc/encoded SOAP 1.1 toolkit: a gSOAP
// service (soap_serve over in-memory streams) takes the library's Inform and
// GetParameterValuesResponse and answers, and the library reads every field
// of the answers; what a gSOAP client writes with multi-reference accessors
// (shared strings, a shared structure) parses into the same structures as
// the same data without sharing; the device methods both ways (the
// library's GetParameterNames and TransferComplete served, a gSOAP ACS's
// Download and AddObject read).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stddef.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <string>
#include <vector>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "leak_checked_test.h"
#include "tr069_datetime.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "dovovi_alloc.h"

#ifdef TOLVNET_HAVE_GSOAP
#include "soapH.h"
#include "cwmp.nsmap"
#include "string_sink.h"
#endif

using namespace dovovi;

namespace {

// Runs CWMP messages through a gSOAP peer and the library in one process, with strings in place of
// sockets. serve() hands a request to soap_serve, whose dispatch calls the cwmp__ handlers below;
// they note what they decoded in g_seen and fill a response, which the test then parses with the
// library. client_request() covers the other direction, letting gSOAP write a message that the
// library reads. g_seen is a global that outlives a test, so a test that checks it clears it
// first. Parsed envelopes belong to the caller, and the fixture builds on a leak-checking base, so
// each test frees what it parsed or built.
int parse_envelope(const std::string &xml, cwmp::Envelope **env) {
    std::string copy = xml;
    // The parser reads a private copy, so the caller's text stays intact for the failure messages
    // that print it. The copy is declared before the stream and therefore outlives it.
    BufferInputStream stream(&copy[0], copy.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    xml_to_data_parser parser(&input);
    void *p = nullptr;
    // With a null pointer and false as the third argument the parser supplies the structure
    // itself, and the caller releases it with FreeParsedXMLStructComplete. The last test passes
    // true instead, to fill a structure it already has.
    int rc = parser.ParseStructOptional(&cwmp::envelope_desc, &p, false, false);
    *env = static_cast<cwmp::Envelope *>(p);
    return rc;
}

class Gsoap : public tolvnet_test::LeakCheckedTest {
  protected:
    // GTEST_SKIP returns from SetUp, so without gSOAP the base class's SetUp is not reached and
    // the test body does not run.
    void SetUp() override {
#ifndef TOLVNET_HAVE_GSOAP
        GTEST_SKIP() << "gSOAP is not installed (Debian packages gsoap and libgsoap-dev: soapcpp2, libgsoap++); "
                        "scripts/bootstrap installs them";
#endif
        tolvnet_test::LeakCheckedTest::SetUp();
    }
};

}  // namespace

#ifdef TOLVNET_HAVE_GSOAP

// What the service saw, for the test to check.
static std::vector<std::string> g_seen;

// soap_serve calls this once it has decoded the request. The order of the push_back calls is part
// of the contract: the Inform test builds its expected list in the same order and compares whole
// vectors.
int cwmp__Inform(struct soap *, struct cwmp__DeviceIdStruct *DeviceId, struct EventList Event,
                 unsigned int MaxEnvelopes, time_t CurrentTime, unsigned int RetryCount,
                 struct ParameterValueList ParameterList, struct cwmp__InformResponse *response) {
    // A std::string cannot be built from a null pointer, so absent strings are replaced first. A
    // missing OUI shows as "(null)", which keeps it distinct from an empty one.
    g_seen.push_back(std::string("OUI=") + (DeviceId && DeviceId->OUI ? DeviceId->OUI : "(null)"));
    g_seen.push_back(std::string("Serial=") + (DeviceId && DeviceId->SerialNumber ? DeviceId->SerialNumber : ""));
    for (int i = 0; i < Event.__size; i++)
        g_seen.push_back(std::string("Event=") + (Event.__ptr[i].EventCode ? Event.__ptr[i].EventCode : ""));
    g_seen.push_back("MaxEnvelopes=" + std::to_string(MaxEnvelopes));
    g_seen.push_back("CurrentTime=" + std::to_string((long long)CurrentTime));
    g_seen.push_back("RetryCount=" + std::to_string(RetryCount));
    g_seen.push_back("Parameters=" + std::to_string(ParameterList.__size));
    response->MaxEnvelopes = 1;
    return SOAP_OK;
}

// In CWMP the server's next request travels as the answer to the device's message, so the handler
// for a GetParameterValuesResponse fills a SetParameterValues.
int cwmp__GetParameterValuesResponse(struct soap *soap, struct ParameterValueList ParameterList,
                                     struct cwmp__SetParameterValues *response) {
    // Answers with every received parameter set to one shared new value,
    // the first parameter twice (one structure shared by two items), and
    // the ParameterKey the same string as the value.
    for (int i = 0; i < ParameterList.__size; i++)
        g_seen.push_back(std::string("Name=") + ParameterList.__ptr[i]->Name +
                         " Value=" + (ParameterList.__ptr[i]->Value ? ParameterList.__ptr[i]->Value : ""));
    // Memory from soap_strdup and soap_malloc belongs to the soap context. It stays valid while
    // the response is written and goes away with soap_end in serve(), so nothing is freed here.
    char *value = soap_strdup(soap, "new & shared");
    int n = ParameterList.__size;
    // One slot more than was received, for the repeated item. Parameters A, B and C give four
    // pointers, A B C A, where slots 0 and 3 hold the same address.
    response->ParameterList.__size = n + 1;
    response->ParameterList.__ptr =
        static_cast<cwmp__ParameterValueStruct **>(soap_malloc(soap, sizeof(cwmp__ParameterValueStruct *) * (n + 1)));
    for (int i = 0; i < n; i++) {
        // soap_malloc does not clear the memory, so the fields must be assigned before gSOAP
        // serializes the structure. Name can point into the decoded request, which lives as long
        // as the context.
        auto *p = static_cast<cwmp__ParameterValueStruct *>(soap_malloc(soap, sizeof(cwmp__ParameterValueStruct)));
        p->Name = ParameterList.__ptr[i]->Name;
        p->Value = value;
        response->ParameterList.__ptr[i] = p;
    }
    // The same pointer, not a copy with equal contents: gSOAP detects sharing by address, and only
    // that makes it write a reference. It needs at least one received parameter, since item 0 is
    // the one repeated.
    response->ParameterList.__ptr[n] = response->ParameterList.__ptr[0];
    response->ParameterKey = value;
    return SOAP_OK;
}

// Records each argument in the line format and order of describe_echo(), so that the test can
// compare g_seen directly with a description of what it sent.
int cwmp__Echo(struct soap *soap, struct StringArray Names, int I, unsigned int U, bool B, time_t T,
               struct ParameterValueList Items, struct cwmp__EchoResponse *response) {
    for (int i = 0; i < Names.__size; i++)
        g_seen.push_back(std::string("Names[]=") + Names.__ptr[i]);
    g_seen.push_back("I=" + std::to_string(I));
    g_seen.push_back("U=" + std::to_string(U));
    g_seen.push_back(std::string("B=") + (B ? "true" : "false"));
    g_seen.push_back("T=" + std::to_string((long long)T));
    for (int i = 0; i < Items.__size; i++)
        g_seen.push_back(std::string("Items[]=") + Items.__ptr[i]->Name + "," + Items.__ptr[i]->Value);
    // Copies only the array's pointer and size. The elements remain those of the decoded request,
    // which the context keeps until the response is out.
    response->Names = Names;
    response->I = I;
    response->U = U;
    response->B = B;
    // The time as a peer in a zone two hours east writes it, with a
    // fraction of a second.
    time_t east = T + 2 * 3600;
    struct tm tm;
    // The clock reading is shifted first and then broken down as UTC, which makes the result
    // independent of the TZ the test sets. For 1709303696 (14:34:56Z) this gives 16:34:56, and the
    // +02:00 suffix leads back to the same instant.
    gmtime_r(&east, &tm);
    char text[64];
    // The fraction and the offset are literal text in the format; strftime fills in only the date
    // and the time. The result has 32 characters and fits the buffer.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.250000+02:00", &tm);
    response->T = soap_strdup(soap, text);
    response->Items = Items;
    return SOAP_OK;
}

int cwmp__GetParameterNames(struct soap *soap, char *ParameterPath, bool NextLevel,
                            struct cwmp__GetParameterNamesResponse *response) {
    g_seen.push_back(std::string("ParameterPath=") + (ParameterPath ? ParameterPath : "(null)"));
    g_seen.push_back(std::string("NextLevel=") + (NextLevel ? "true" : "false"));
    static const char *const names[] = {"Device.WiFi.SSID.", "Device.WiFi.SSIDNumberOfEntries"};
    response->ParameterList.__size = 2;
    // This list is an array of structures, unlike ParameterValueList, which is an array of
    // pointers to structures. One allocation therefore holds both entries.
    response->ParameterList.__ptr =
        static_cast<cwmp__ParameterInfoStruct *>(soap_malloc(soap, 2 * sizeof(cwmp__ParameterInfoStruct)));
    for (int i = 0; i < 2; i++) {
        response->ParameterList.__ptr[i].Name = soap_strdup(soap, names[i]);
        // The first entry is writable and the second is not, so the test sees both values of the
        // flag: " w" for SSID. and " r" for SSIDNumberOfEntries.
        response->ParameterList.__ptr[i].Writable = i == 0;
    }
    return SOAP_OK;
}

// The response parameter is unnamed because nothing is set in it; the test checks only that the
// answer is a TransferCompleteResponse.
int cwmp__TransferComplete(struct soap *, char *CommandKey, struct cwmp__FaultStruct FaultStruct, time_t StartTime,
                           time_t CompleteTime, struct cwmp__TransferCompleteResponse *) {
    g_seen.push_back(std::string("CommandKey=") + (CommandKey ? CommandKey : "(null)"));
    g_seen.push_back("FaultCode=" + std::to_string(FaultStruct.FaultCode));
    g_seen.push_back(std::string("FaultString=") + (FaultStruct.FaultString ? FaultStruct.FaultString : "(null)"));
    g_seen.push_back("StartTime=" + std::to_string((long long)StartTime));
    g_seen.push_back("CompleteTime=" + std::to_string((long long)CompleteTime));
    return SOAP_OK;
}

// Written by the client side only.
int cwmp__Download(struct soap *, char *, char *, char *, char *, char *, unsigned int, char *, unsigned int, char *,
                   char *, struct cwmp__DownloadResponse *) {
    // gSOAP's generated dispatch refers to a handler for each declared operation, so this
    // definition has to exist for the program to link. If it were called, the peer would get a
    // fault.
    return SOAP_NO_METHOD;
}
int cwmp__AddObject(struct soap *, char *, char *, struct cwmp__AddObjectResponse *) { return SOAP_NO_METHOD; }

namespace {

// One request through gSOAP's service dispatch over in-memory streams; the
// answer's XML (HTTP header cut off).
std::string serve(const std::string &xml) {
    // Content-Length is the size in bytes, not in characters, which matters for UTF-8 text: gSOAP
    // uses it to know where the body ends.
    std::string request = "POST /acs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                          "SOAPAction: \"\"\r\nContent-Length: " +
                          std::to_string(xml.size()) + "\r\n\r\n" + xml;
    std::istringstream in(request);
    std::ostringstream out;
    // With SOAP_C_UTFSTRING gSOAP keeps char* strings as UTF-8 in both directions. Without it the
    // non-ASCII names the Echo test sends would not come through unchanged.
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(soap, namespaces);
    // Setting the context's streams makes soap_serve read the request from memory and write its
    // answer there, so no socket is opened.
    soap->is = &in;
    soap->os = &out;
    int rc = soap_serve(soap);
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and the context
    // below must be released after a failure too.
    EXPECT_EQ(rc, SOAP_OK) << "gSOAP refused the request:\n" << xml;
    // The order matters: soap_destroy deletes class instances, soap_end frees the remaining
    // managed data, and soap_free releases the context that tracks both. The answer is held by the
    // output stream and is not affected.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    std::string answer = out.str();
    // The first blank line ends the HTTP header, and 4 is the length of the separator. If there is
    // none, the whole output is returned so that the failure message can show it.
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
}

// A gSOAP client's request written into memory.
template <typename Put>
std::string client_request(Put put) {
    // The put callback runs twice over the same data, first to mark and then to write. Both runs
    // must present the same addresses, because gSOAP recognizes shared data by pointer.
    std::ostringstream out;
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(soap, namespaces);
    soap->os = &out;
    soap_begin(soap);
    soap->encodingStyle = "";
    soap_serializeheader(soap);
    // The marking pass has to be complete before any output starts: an element's id is written at
    // its first use, when gSOAP must already know that a later reference to it will follow.
    put(soap, true);  // marks shared data
    EXPECT_EQ(soap_begin_send(soap), SOAP_OK);
    EXPECT_EQ(soap_envelope_begin_out(soap), SOAP_OK);
    soap_putheader(soap);
    soap_body_begin_out(soap);
    put(soap, false);
    soap_body_end_out(soap);
    soap_envelope_end_out(soap);
    EXPECT_EQ(soap_end_send(soap), SOAP_OK);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    // No HTTP request line or header is written on this path, so the text can go straight to the
    // library's parser.
    return out.str();
}

}  // namespace

TEST_F(Gsoap, ServiceAnswersTheLibrarysInformAndEveryAnswerFieldIsRead) {
    g_seen.clear();
    cwmp::Envelope *inform = cwmp::SampleInform(3);
    ASSERT_NE(inform, nullptr);
    std::string answer = serve(cwmp::Generate(inform));
    // A reference into the envelope, not a copy, so the envelope may be freed only after the
    // expected lines have been built from it.
    const cwmp::Inform &sent = inform->body.u.inform;
    std::vector<std::string> expected = {
        std::string("OUI=") + sent.device_id.oui,
        std::string("Serial=") + sent.device_id.serial_number,
    };
    for (const cwmp::EventStruct *e = sent.events; e; e = e->next)
        expected.push_back(std::string("Event=") + e->event_code);
    expected.push_back("MaxEnvelopes=" + std::to_string(sent.max_envelopes));
    expected.push_back("CurrentTime=" + std::to_string(sent.current_time));
    expected.push_back("RetryCount=" + std::to_string(sent.retry_count));
    // The count matches the argument given to SampleInform(3) above. The handler records only the
    // number of parameters, not their contents.
    expected.push_back("Parameters=3");
    EXPECT_EQ(g_seen, expected);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, inform);

    cwmp::Envelope *env = nullptr;
    ASSERT_EQ(parse_envelope(answer, &env), 0) << answer;
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kInformResponse) << answer;
    EXPECT_EQ(env->body.u.inform_response.max_envelopes, 1u);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

TEST_F(Gsoap, ServiceAnswersParameterValuesWithSharedDataThatIsReadWhole) {
    g_seen.clear();
    cwmp::Envelope *gpv = cwmp::SampleGetParameterValuesResponse();
    ASSERT_NE(gpv, nullptr);
    // Both vectors hold copies of the strings, because the envelope they come from is freed before
    // the answer is compared.
    std::vector<std::string> names, expected;
    for (const cwmp::ParameterValueStruct *p = gpv->body.u.get_parameter_values_response.parameters; p; p = p->next) {
        names.push_back(p->name);
        expected.push_back(std::string("Name=") + p->name + " Value=" + p->value);
    }
    std::string answer = serve(cwmp::Generate(gpv));
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, gpv);
    EXPECT_EQ(g_seen, expected);
    // gSOAP shares the value, the key and the first structure by reference.
    EXPECT_NE(answer.find("href=\"#"), std::string::npos) << answer;

    cwmp::Envelope *env = nullptr;
    ASSERT_EQ(parse_envelope(answer, &env), 0) << answer;
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kSetParameterValues) << answer;
    const cwmp::SetParameterValues &spv = env->body.u.set_parameter_values;
    EXPECT_STREQ(spv.parameter_key, "new & shared");
    std::vector<std::string> got;
    // Null fields become "(null)", so a reference the parser failed to resolve shows up as a
    // readable difference in the comparison rather than a crash.
    for (const cwmp::ParameterValueStruct *p = spv.parameters; p; p = p->next)
        got.push_back(std::string(p->name ? p->name : "(null)") + "=" + (p->value ? p->value : "(null)"));
    std::vector<std::string> want;
    for (const std::string &n : names)
        want.push_back(n + "=new & shared");
    // The repeated first structure must come out as a full item of its own at the end of the list.
    // With names A and B the expected list is A, B, A, each with the new value.
    want.push_back(names[0] + "=new & shared");
    EXPECT_EQ(got, want);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

TEST_F(Gsoap, ClientRequestsWithMultiReferencesParseAsWithout) {
    // The same Inform twice: once every string its own, once one key shared
    // by OUI, both CommandKeys and a Value, and one parameter structure
    // shared by two items of the list.
    auto inform = [](bool shared) {
        return client_request([shared](struct soap *soap, bool mark) {
            // Separate arrays with equal text have different addresses, so gSOAP sees them as
            // unshared; equal string literals might be merged by the compiler. They are static
            // because the lambda runs once to mark and once to write, and the addresses must
            // agree.
            static char key_a[] = "key-A", key_b[] = "key-A", key_c[] = "key-A", key_d[] = "key-A";
            static char key_e[] = "key-A", key_f[] = "key-A", key_g[] = "key-A";
            static char n1[] = "Device.A", n2[] = "Device.A", n3[] = "Device.A";
            static struct cwmp__DeviceIdStruct dev;
            static struct cwmp__EventStruct ev[2];
            static struct cwmp__ParameterValueStruct pv1, pv2, pv3;
            static struct cwmp__ParameterValueStruct *items[3];
            static struct cwmp__Inform in;
            // The static structures keep their contents between calls, so each field that depends
            // on shared is assigned again on every run, and the second message carries nothing
            // over from the first.
            dev.Manufacturer = (char *)"ACME";
            dev.OUI = shared ? key_a : key_b;
            dev.ProductClass = (char *)"Box";
            dev.SerialNumber = (char *)"SN1";
            ev[0].EventCode = (char *)"1 BOOT";
            ev[0].CommandKey = shared ? key_a : key_c;
            ev[1].EventCode = (char *)"6 CONNECTION REQUEST";
            ev[1].CommandKey = shared ? key_a : key_d;
            pv1.Name = n1;
            pv1.Value = shared ? key_a : key_e;
            pv2.Name = shared ? n1 : n2;
            pv2.Value = shared ? key_a : key_f;
            pv3.Name = n3;
            pv3.Value = key_g;
            items[0] = &pv1;
            items[1] = &pv2;
            // When shared, items 0 and 2 are the same structure; otherwise pv3 holds equal text at
            // other addresses. Either way the list has three items reading Device.A and key-A.
            items[2] = shared ? &pv1 : &pv3;
            in.DeviceId = &dev;
            in.Event.__ptr = ev;
            in.Event.__size = 2;
            in.MaxEnvelopes = 1;
            in.CurrentTime = 1709303696;
            in.RetryCount = 2;
            in.ParameterList.__ptr = items;
            in.ParameterList.__size = 3;
            if (mark)
                soap_serialize_cwmp__Inform(soap, &in);
            else
                soap_put_cwmp__Inform(soap, &in, "cwmp:Inform", "");
        });
    };
    // The two checks below make sure the comparison means something: one message really contains
    // references and the other has none.
    std::string with = inform(true), without = inform(false);
    EXPECT_NE(with.find("href=\"#"), std::string::npos) << with;
    EXPECT_EQ(without.find("href=\"#"), std::string::npos) << without;
    cwmp::Envelope *a = nullptr, *b = nullptr;
    ASSERT_EQ(parse_envelope(with, &a), 0) << with;
    ASSERT_EQ(parse_envelope(without, &b), 0) << without;
    std::vector<std::string> fields = cwmp::Describe(a, false);
    EXPECT_EQ(fields, cwmp::Describe(b, false));
    // And the values are there, not empty strings.
    EXPECT_STREQ(a->body.u.inform.device_id.oui, "key-A");
    ASSERT_NE(a->body.u.inform.events, nullptr);
    EXPECT_STREQ(a->body.u.inform.events->command_key, "key-A");
    EXPECT_EQ(a->body.u.inform.current_time, 1709303696);
    EXPECT_EQ(a->body.u.inform.retry_count, 2u);
    int n = 0;
    for (cwmp::ParameterValueStruct *p = a->body.u.inform.parameters; p; p = p->next, n++) {
        EXPECT_STREQ(p->name, "Device.A");
        EXPECT_STREQ(p->value, "key-A");
    }
    // The count shows that the structure listed twice was expanded at both places instead of being
    // dropped or linked once.
    EXPECT_EQ(n, 3);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, a);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, b);
}

namespace {

// The request and its answer as structures of our own.
struct EchoItem {
    EchoItem *next;
    char *name;
    char *value;
};
struct Echo {
    string_list_elem *names;
    int32_t i;
    uint32_t u;
    bool b;
    long t;
    EchoItem *items;
};
// Request and answer sit side by side in one structure, so a single set of tables serves for
// generating the first and for parsing the second into the same object.
struct EchoEnvelope {
    struct {
        Echo echo;
        Echo answer;
    } body;
};

// A row records where a field lies through offsetof, which lets the table-driven code reach it
// without knowing the type. Each table must finish with END, whose null name marks the end.
#define ROW(name, type, flags, st, f, desc, links)                                                                     \
    { name, type, flags, offsetof(st, f), desc, links, nullptr, 0 }
#define END                                                                                                            \
    { nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0 }
XMLStructMember echo_item_members[] = {
    ROW("Name", MT_String, 0, EchoItem, name, nullptr, nullptr),
    ROW("Value", MT_String, 0, EchoItem, value, nullptr, nullptr),
    END,
};
XMLStructDescription echo_item_desc = {sizeof(EchoItem), "ParameterValueStruct", echo_item_members};
XMLStructListDescription echo_item_links = {offsetof(EchoItem, next), (size_t)-1};
// Written with the time in local time (with its offset); read back as any
// date-time.
XMLStructMember echo_members[] = {
    ROW("Names", MT_Stringlist, 0, Echo, names, nullptr, nullptr),
    ROW("I", MT_Int, 0, Echo, i, nullptr, nullptr),
    ROW("U", MT_UInt, 0, Echo, u, nullptr, nullptr),
    ROW("B", MT_Bool, 0, Echo, b, nullptr, nullptr),
    ROW("T", MT_DateTimeLocal, 0, Echo, t, nullptr, nullptr),
    ROW("Items", MT_StructList, MF_Wrapped, Echo, items, &echo_item_desc, &echo_item_links),
    END,
};
XMLStructDescription echo_desc = {sizeof(Echo), "", echo_members};
XMLStructDescription echo_answer_desc = {sizeof(Echo), "", echo_members};
// The offsets count from the start of EchoEnvelope. They equal the offsets within body only
// because body is the first member, at offset 0, so nothing may be placed before it.
XMLStructMember echo_body_members[] = {
    {"cwmp:Echo", MT_Struct, MF_AnyName | MF_OmitEmpty, offsetof(EchoEnvelope, body.echo), &echo_desc, nullptr, nullptr,
     0},
    {"cwmp:EchoResponse", MT_Struct, MF_AnyName | MF_NoGenerate, offsetof(EchoEnvelope, body.answer), &echo_answer_desc,
     nullptr, nullptr, 0},
    END,
};
XMLStructDescription echo_body_desc = {sizeof(EchoEnvelope::body), "", echo_body_members};
XMLStructMember echo_envelope_members[] = {
    {"soap:Body", MT_Struct, MF_AnyName, offsetof(EchoEnvelope, body), &echo_body_desc, nullptr, nullptr, 0},
    END,
};
XMLStructDescription echo_envelope_desc = {sizeof(EchoEnvelope), "soap:Envelope", echo_envelope_members};

// Produces the same lines as the cwmp__Echo handler. With reverse_names only the Names lines are
// turned round, so a list held as c, b, a is described as a, b, c; the items keep their order.
std::vector<std::string> describe_echo(const Echo &e, bool reverse_names) {
    std::vector<std::string> out, names;
    for (const string_list_elem *n = e.names; n; n = n->next)
        names.push_back(std::string("Names[]=") + n->str);
    if (reverse_names)
        std::reverse(names.begin(), names.end());
    out = names;
    out.push_back("I=" + std::to_string(e.i));
    out.push_back("U=" + std::to_string(e.u));
    out.push_back(std::string("B=") + (e.b ? "true" : "false"));
    out.push_back("T=" + std::to_string(e.t));
    for (const EchoItem *i = e.items; i; i = i->next)
        out.push_back(std::string("Items[]=") + i->name + "," + i->value);
    return out;
}

using tolvnet_test::StringSink;

// TZ for the time of a test.
struct ScopedTimeZone {
    std::string old;
    bool had;
    explicit ScopedTimeZone(const char *tz) {
        // The value is copied into old before setenv runs, since the pointer from getenv may not
        // survive a change to the environment. had tells an unset TZ from an empty one, so the
        // destructor can restore either.
        const char *o = getenv("TZ");
        had = o != nullptr;
        if (o)
            old = o;
        setenv("TZ", tz, 1);
        // The C library takes up a changed TZ reliably only through tzset, so it is called after
        // setting the variable and again after restoring it.
        tzset();
    }
    ~ScopedTimeZone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

// The library's GetParameterNames and TransferComplete as gSOAP's service
// reads them, and its answers as the tables read them.
TEST_F(Gsoap, ServiceTakesGetParameterNamesAndTransferComplete) {
    g_seen.clear();
    void *p = nullptr;
    ASSERT_EQ(AllocXMLParsedStruct(&cwmp::envelope_desc, &p), 0);
    cwmp::Envelope *gpn = static_cast<cwmp::Envelope *>(p);
    // method says which arm of the union body.u is in use, so it has to agree with the member
    // filled in below.
    gpn->body.method = cwmp::kGetParameterNames;
    // The string is allocated, not a literal, because FreeParsedXMLStructComplete releases it
    // together with the envelope.
    gpn->body.u.get_parameter_names.parameter_path = DV_STRDUP("Device.WiFi.");
    gpn->body.u.get_parameter_names.next_level = 1;
    std::string answer = serve(cwmp::Generate(gpn));
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, gpn);
    cwmp::Envelope *env = nullptr;
    ASSERT_EQ(cwmp::ParseMessage(answer.data(), answer.size(), &env, nullptr), 0) << answer;
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kGetParameterNamesResponse) << answer;
    std::vector<std::string> got;
    for (const cwmp::ParameterInfoStruct *i = env->body.u.get_parameter_names_response.parameters; i; i = i->next)
        got.push_back(std::string(i->name ? i->name : "(null)") + (i->writable ? " w" : " r"));
    EXPECT_EQ(got, (std::vector<std::string>{"Device.WiFi.SSID. w", "Device.WiFi.SSIDNumberOfEntries r"}));
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);

    ASSERT_EQ(AllocXMLParsedStruct(&cwmp::envelope_desc, &p), 0);
    cwmp::Envelope *tc = static_cast<cwmp::Envelope *>(p);
    tc->body.method = cwmp::kTransferComplete;
    tc->body.u.transfer_complete.command_key = DV_STRDUP("fw & 2");
    tc->body.u.transfer_complete.fault_struct.fault_code = 9010;
    tc->body.u.transfer_complete.fault_struct.fault_string = DV_STRDUP("the file has 100 bytes, not 4096");
    tc->body.u.transfer_complete.start_time = 1709294400L;
    tc->body.u.transfer_complete.complete_time = 1709294407L;
    answer = serve(cwmp::Generate(tc));
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, tc);
    // g_seen is not cleared between the two requests, so the list holds the lines of both
    // handlers, GetParameterNames first.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"ParameterPath=Device.WiFi.", "NextLevel=true", "CommandKey=fw & 2",
                                                "FaultCode=9010", "FaultString=the file has 100 bytes, not 4096",
                                                "StartTime=1709294400", "CompleteTime=1709294407"}));
    ASSERT_EQ(cwmp::ParseMessage(answer.data(), answer.size(), &env, nullptr), 0) << answer;
    EXPECT_EQ(env->body.method, (uint32_t)cwmp::kTransferCompleteResponse) << answer;
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

// Download and AddObject as a gSOAP client writes them, one string shared
// by several fields (multi-reference accessors), read field by field.
TEST_F(Gsoap, ClientsDownloadAndAddObjectRead) {
    std::string download = client_request([](struct soap *soap, bool mark) {
        // One array serves as Username, TargetFileName and SuccessURL, which makes gSOAP write
        // references. The three checks on "fw.bin" below show that each was resolved.
        static char shared[] = "fw.bin";
        static struct cwmp__Download d;
        d.CommandKey = (char *)"key <1>";
        d.FileType = (char *)"1 Firmware Upgrade Image";
        d.URL = (char *)"http://files.example/fw.bin?a=1&b=2";
        d.Username = shared;
        d.Password = (char *)"";
        d.FileSize = 4096;
        d.TargetFileName = shared;
        d.DelaySeconds = 7;
        d.SuccessURL = shared;
        d.FailureURL = nullptr;
        if (mark)
            soap_serialize_cwmp__Download(soap, &d);
        else
            soap_put_cwmp__Download(soap, &d, "cwmp:Download", "");
    });
    EXPECT_NE(download.find("href=\"#"), std::string::npos) << download;
    cwmp::Envelope *env = nullptr;
    const char *ns = nullptr;
    ASSERT_EQ(cwmp::ParseMessage(download.data(), download.size(), &env, &ns), 0) << download;
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kDownload) << download;
    // Both sides are character pointers, so this compares addresses: ParseMessage must hand back
    // the library's own constant, not merely equal text.
    EXPECT_EQ(ns, cwmp::kNamespace);
    const cwmp::Download &d = env->body.u.download;
    EXPECT_STREQ(d.command_key, "key <1>");
    EXPECT_STREQ(d.file_type, "1 Firmware Upgrade Image");
    EXPECT_STREQ(d.url, "http://files.example/fw.bin?a=1&b=2");
    EXPECT_STREQ(d.username, "fw.bin");
    EXPECT_STREQ(d.target_file_name, "fw.bin");
    EXPECT_STREQ(d.success_url, "fw.bin");
    EXPECT_EQ(d.file_size, 4096u);
    EXPECT_EQ(d.delay_seconds, 7u);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);

    std::string add = client_request([](struct soap *soap, bool mark) {
        static struct cwmp__AddObject a;
        a.ObjectName = (char *)"Device.WiFi.SSID.";
        a.ParameterKey = (char *)"k-\xC3\xA9";
        if (mark)
            soap_serialize_cwmp__AddObject(soap, &a);
        else
            soap_put_cwmp__AddObject(soap, &a, "cwmp:AddObject", "");
    });
    ASSERT_EQ(cwmp::ParseMessage(add.data(), add.size(), &env, nullptr), 0) << add;
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kAddObject) << add;
    EXPECT_STREQ(env->body.u.add_object.object_name, "Device.WiFi.SSID.");
    EXPECT_STREQ(env->body.u.add_object.parameter_key, "k-\xC3\xA9");
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

TEST_F(Gsoap, SimpleValuesListsAndDateTimesBothWays) {
    // Our side writes the time with an offset (a zone one hour west); gSOAP
    // answers with a fraction of a second and +02:00.
    ScopedTimeZone zone("UTC+1");
    g_seen.clear();
    // calloc leaves the answer part and all pointers null, so the parser later fills empty fields.
    // The block itself is returned with free at the end, separately from what its members point
    // to.
    EchoEnvelope *env = static_cast<EchoEnvelope *>(calloc(1, sizeof(EchoEnvelope)));
    Echo &e = env->body.echo;
    XML_AppendListElement(&e.names, "Device.");
    XML_AppendListElement(&e.names, "caf\xC3\xA9 & <b>");
    XML_AppendListElement(&e.names, "");
    // The smallest 32-bit int, written as a difference because 2147483648 does not fit an int
    // literal. With the largest unsigned value below it, the test covers the limits of both
    // integer types.
    e.i = -2147483647 - 1;
    e.u = 4294967295u;
    e.b = true;
    e.t = 1709303696;  // 2024-03-01T14:34:56Z
    // Tail pointer for building the list in order: the first item goes into e.items, later ones
    // into last->next. The middle item gets an empty value, to show that it comes back empty and
    // not missing.
    EchoItem *last = nullptr;
    for (int n = 0; n < 3; n++) {
        EchoItem *item = static_cast<EchoItem *>(slab_dcalloc(1, sizeof(EchoItem), __FILE__, __LINE__));
        item->name = slab_dstrdup(("Device.P." + std::to_string(n)).c_str(), __FILE__, __LINE__);
        item->value = slab_dstrdup(n == 1 ? "" : "v & w", __FILE__, __LINE__);
        (last ? last->next : e.items) = item;
        last = item;
    }
    StringSink sink;
    xml_generator g(&sink, true);
    g.SetNamespaces("soap:Envelope", "cwmp", cwmp::kNamespace, nullptr, nullptr, nullptr, nullptr);
    g.GenStructOptional("", &echo_envelope_desc, env);
    g.leave_all_nodes();
    ASSERT_EQ(g.error, 0);
    // In a POSIX TZ string the sign counts hours west of Greenwich, so "UTC+1" is one hour behind:
    // 14:34:56Z is written as 13:34:56-01:00.
    ASSERT_NE(sink.text.find("2024-03-01T13:34:56-01:00"), std::string::npos) << sink.text;
    // Described before the answer is parsed, because parsing writes into the same env.
    const std::vector<std::string> sent = describe_echo(e, false);
    std::string answer = serve(sink.text);
    EXPECT_EQ(g_seen, sent) << sink.text;
    ASSERT_NE(answer.find("2024-03-01T16:34:56.250000+02:00"), std::string::npos) << answer;

    std::string copy = answer;
    BufferInputStream stream(&copy[0], copy.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    xml_to_data_parser parser(&input);
    // For parsing in place the argument is the address of the structure itself, cast to void**,
    // and not the address of a pointer to it; the third argument, true, goes with this form.
    void *in_place = env;
    ASSERT_EQ(parser.ParseStructOptional(&echo_envelope_desc, reinterpret_cast<void **>(in_place), true, false), 0)
        << answer;
    // Names come back in reverse order (string lists are filled from the
    // front); everything else as it was sent, the time to the second.
    EXPECT_EQ(describe_echo(env->body.answer, true), sent) << answer;
    // Releases the strings and lists held by both the request and the answer but not env itself,
    // so it must come before the free.
    xmldata_release_members(echo_envelope_members, reinterpret_cast<char *>(env));
    free(env);
}

#else

// Keeps one test under the fixture when gSOAP is absent, so the run reports a skip with its reason
// instead of showing nothing.
TEST_F(Gsoap, ServiceAnswersTheLibrarysInformAndEveryAnswerFieldIsRead) {}

#endif
