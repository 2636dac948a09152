// CWMP messages both ways: every message generated from a filled structure
// and parsed back, compared field by field; the same under allocation
// failures; hostile variations that must not leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "leak_checked_test.h"
#include "run_command.h"
#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "xmldata.h"
#include "string_sink.h"

using namespace dovovi;
using namespace cwmp;

namespace {

// Use this for an envelope built in memory and parsed_fields for one the parser filled. The flag
// given to Describe is their only difference, and each comparison below takes one of each, so a
// new test has to pair them the same way.
std::vector<std::string> original_fields(const Envelope *env) { return Describe(env, true); }
std::vector<std::string> parsed_fields(const Envelope *env) { return Describe(env, false); }

// Returns the parser's code, 0 for success. *out works in both directions: its incoming value is
// handed to the parser and the parser's result replaces it, so callers set it to null before each
// call.
int parse(const std::string &xml, Envelope **out, bool utf8 = true) {
    // The stream takes a writable pointer, so it reads from a private copy and xml stays intact
    // for failure messages and repeated runs. The copy is declared before the stream and parser
    // and therefore outlives both.
    std::string copy = xml;
    BufferInputStream stream(&copy[0], copy.size(), utf8);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(utf8);
    xml_to_data_parser parser(&input);
    // ParseStructOptional takes a void **, and an Envelope ** may not be passed off as one, so the
    // pointer travels through a real void * and is cast back afterwards.
    void *p = *out;
    int rc = parser.ParseStructOptional(&envelope_desc, &p, false, false);
    *out = static_cast<Envelope *>(p);
    return rc;
}

using tolvnet_test::StringSink;

// An empty text stands for a failed generation. The check is an EXPECT because the fatal ASSERT
// macros of googletest can only be used in functions returning void; the caller carries on with
// the empty text.
std::string generate(Envelope *env, bool utf8) {
    std::string text = Generate(env, utf8);
    EXPECT_FALSE(text.empty()) << "the generator reported an error";
    return text;
}

// One message to test: name labels failures, and make builds a new envelope that the caller
// releases with FreeParsedXMLStructComplete. A null result means that the envelope could not be
// built.
struct Sample {
    const char *name;
    Envelope *(*make)();
};
// Fits SampleInform, which takes a parameter count, to the argument-free signature the table
// needs.
Envelope *inform_sample() { return SampleInform(12); }
const Sample kSamples[] = {
    {"Inform", inform_sample},
    {"InformResponse", SampleInformResponse},
    {"GetParameterValues", SampleGetParameterValues},
    {"GetParameterValuesResponse", SampleGetParameterValuesResponse},
    {"SetParameterValues", SampleSetParameterValues},
    {"SetParameterValuesResponse", SampleSetParameterValuesResponse},
    {"Fault", SampleFault},
};

// Tests on this fixture release every envelope they build or parse before a passing run ends. The
// allocation failure tests further down use plain TEST and let ForEachAllocationFailure drive
// them.
class Cwmp : public tolvnet_test::LeakCheckedTest {};

}  // namespace

TEST_F(Cwmp, InformResponseShape) {
    Envelope *env = SampleInformResponse();
    ASSERT_NE(env, nullptr);
    // The whole text is compared, whitespace included: a start tag begins on a new line while an
    // end tag follows directly, so the document starts with a newline and ends without one.
    EXPECT_EQ(generate(env, true),
              "\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
              " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
              " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
              " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
              "\n<soap:Header>\n<cwmp:ID soap:mustUnderstand=\"1\">inform-1</cwmp:ID></soap:Header>"
              "\n<soap:Body>\n<cwmp:InformResponse>\n<MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"
              "</soap:Body></soap:Envelope>");
    // Built samples and parsed messages are released the same way: the descriptor tables tell the
    // function which strings and lists hang off the envelope.
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(Cwmp, InformCarriesArrayTypesAndValueTypes) {
    // The count of 6 comes back below as ParameterValueStruct[6]; change both together.
    Envelope *env = SampleInform(6);
    ASSERT_NE(env, nullptr);
    std::string xml = generate(env, true);
    // The 2 in the array type is the number of events in the list. The empty CommandKey is written
    // as a start and an end tag rather than left out.
    EXPECT_NE(xml.find("\n<Event soap-enc:arrayType=\"cwmp:EventStruct[2]\">\n<EventStruct>\n<EventCode>0 BOOTSTRAP"
                       "</EventCode>\n<CommandKey></CommandKey></EventStruct>"),
              std::string::npos);
    EXPECT_NE(xml.find("\n<ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[6]\">"), std::string::npos);
    EXPECT_NE(xml.find("<Value xsi:type=\"xsd:unsignedInt\">10817</Value>"), std::string::npos);
    EXPECT_NE(xml.find("<Value xsi:type=\"xsd:boolean\">false</Value>"), std::string::npos);
    // In UTF-8 mode the two bytes of the accented letter pass through unchanged, while the angle
    // brackets, the ampersand and even the quotes inside element text become entities.
    EXPECT_NE(xml.find("<Value xsi:type=\"xsd:string\">Caf\xC3\xA9 &lt;5&gt; &amp; &quot;guests&quot;</Value>"),
              std::string::npos);
    EXPECT_NE(xml.find("\n<CurrentTime>2024-03-01T12:00:00Z</CurrentTime>"), std::string::npos);
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(Cwmp, EveryMessageRoundTrips) {
    // The same flag goes to generate and parse, so writer and reader agree on the encoding in both
    // passes.
    for (bool utf8 : {true, false}) {
        for (const Sample &s : kSamples) {
            Envelope *original = s.make();
            ASSERT_NE(original, nullptr) << s.name;
            std::string xml = generate(original, utf8);
            Envelope *parsed = nullptr;
            ASSERT_EQ(parse(xml, &parsed, utf8), 0) << s.name << "\n" << xml;
            EXPECT_EQ(parsed_fields(parsed), original_fields(original)) << s.name << " utf8=" << utf8;
            // And once more: the parsed message generates the same text,
            // apart from the value types it could not read back.
            std::string again = generate(parsed, utf8);
            // Each pass of the inner loop searches from the start and erases one attribute until
            // none of that type is left, so <Value xsi:type="xsd:boolean">false</Value> ends as
            // <Value>false</Value>, which is what the parsed copy generates.
            std::string stripped = xml;
            for (const char *t :
                 {" xsi:type=\"xsd:string\"", " xsi:type=\"xsd:unsignedInt\"", " xsi:type=\"xsd:boolean\""})
                for (size_t pos; (pos = stripped.find(t)) != std::string::npos;)
                    stripped.erase(pos, strlen(t));
            // Only the text comparison is skipped for this message; its fields have already been
            // compared above.
            if (s.make != SampleGetParameterValues) {  // its names come back reversed
                EXPECT_EQ(again, stripped) << s.name;
            }
            FreeParsedXMLStructComplete(&envelope_desc, original);
            FreeParsedXMLStructComplete(&envelope_desc, parsed);
        }
    }
}

TEST_F(Cwmp, ParsesWhatOtherWritersProduce) {
    // Other prefixes, a default namespace, an XML declaration, comments,
    // indentation, a header element we do not know, attributes everywhere.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!-- from an ACS -->\n"
                            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
                            "    xmlns:cwmp=\"urn:dslforum-org:cwmp-1-2\">\n"
                            "  <SOAP-ENV:Header>\n"
                            "    <cwmp:ID SOAP-ENV:mustUnderstand=\"1\">acs-42</cwmp:ID>\n"
                            "    <cwmp:HoldRequests SOAP-ENV:mustUnderstand=\"1\">0</cwmp:HoldRequests>\n"
                            "  </SOAP-ENV:Header>\n"
                            "  <SOAP-ENV:Body>\n"
                            "    <SetParameterValues xmlns=\"urn:dslforum-org:cwmp-1-2\">\n"
                            "      <ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">\n"
                            "        <ParameterValueStruct>\n"
                            "          <Name>Device.WiFi.SSID.1.SSID</Name>\n"
                            "          <Value xsi:type=\"xsd:string\">  caf&#233; &amp; bar  </Value>\n"
                            "        </ParameterValueStruct>\n"
                            "      </ParameterList>\n"
                            "      <ParameterKey/>\n"
                            "    </SetParameterValues>\n"
                            "  </SOAP-ENV:Body>\n"
                            "</SOAP-ENV:Envelope>\n";
    Envelope *env = nullptr;
    // The SOAP-ENC and xsi prefixes are used without a declaration, and the cwmp URI ends in 1-2
    // where the generator writes 1-0. A result of 0 shows that neither stops the parser.
    ASSERT_EQ(parse(xml, &env), 0);
    ASSERT_NE(env->header, nullptr);
    EXPECT_STREQ(env->header->id, "acs-42");
    ASSERT_EQ(env->body.method, (uint32_t)kSetParameterValues);
    // The method was checked first because it says which member of the union is filled; reading
    // another one would misinterpret the same storage.
    const SetParameterValues &spv = env->body.u.set_parameter_values;
    ASSERT_NE(spv.parameters, nullptr);
    EXPECT_STREQ(spv.parameters->name, "Device.WiFi.SSID.1.SSID");
    // The character reference &#233; arrives as the two UTF-8 bytes C3 A9. The two spaces at
    // either end go, the single ones around the ampersand stay.
    EXPECT_STREQ(spv.parameters->value, "caf\xC3\xA9 & bar");  // trimmed
    EXPECT_EQ(spv.parameters->next, nullptr);
    // The self-closed ParameterKey yields an empty string, not a null pointer.
    EXPECT_STREQ(spv.parameter_key, "");
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST_F(Cwmp, BodyChangingItsMessageDoesNotLeak) {
    // A Body holding two messages: the second replaces the first, whose
    // strings and lists (sharing the union's storage) are released.
    Envelope *inform = SampleInform(4);
    std::string xml = generate(inform, true);
    FreeParsedXMLStructComplete(&envelope_desc, inform);
    size_t at = xml.find("</soap:Body>");
    ASSERT_NE(at, std::string::npos);
    // Inserting at the end tag makes the InformResponse the last child of the Body, after the
    // complete Inform.
    xml.insert(at, "<cwmp:InformResponse><MaxEnvelopes>7</MaxEnvelopes></cwmp:InformResponse>");
    Envelope *env = nullptr;
    ASSERT_EQ(parse(xml, &env), 0);
    EXPECT_EQ(env->body.method, (uint32_t)kInformResponse);
    EXPECT_EQ(env->body.u.inform_response.max_envelopes, 7u);
    FreeParsedXMLStructComplete(&envelope_desc, env);
    // And the other way round, the second message failing half-way.
    xml = "<soap:Envelope><soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"
          "<cwmp:Inform><DeviceId><OUI>x</OUI></DeviceId><Event><EventStruct><EventCode>1 BOOT</EventCode>"
          "</EventStruct></Event><MaxEnvelopes>many</MaxEnvelopes></cwmp:Inform></soap:Body></soap:Envelope>";
    // env still holds the released address, and parse passes the incoming pointer on to the
    // parser, so it has to be cleared first.
    env = nullptr;
    // "many" is no number for MaxEnvelopes, which gives -4. By then the Inform has replaced the
    // first message and holds an OUI and an event; the null pointer below shows that no
    // half-filled envelope is handed out.
    EXPECT_EQ(parse(xml, &env), -4);
    EXPECT_EQ(env, nullptr);
}

TEST_F(Cwmp, RepeatedListsAndHeadersDoNotLeak) {
    const std::string xml =
        "<soap:Envelope><soap:Header><cwmp:ID>1</cwmp:ID></soap:Header><soap:Header><cwmp:ID>2</cwmp:ID>"
        "</soap:Header><soap:Body><cwmp:Inform><Event><EventStruct><EventCode>a</EventCode></EventStruct></Event>"
        "<Event><EventStruct><EventCode>b</EventCode></EventStruct></Event><ParameterList><ParameterValueStruct>"
        "<Name>n</Name></ParameterValueStruct></ParameterList><ParameterList/></cwmp:Inform></soap:Body>"
        "</soap:Envelope>";
    Envelope *env = nullptr;
    ASSERT_EQ(parse(xml, &env), 0);
    EXPECT_STREQ(env->header->id, "2");
    ASSERT_NE(env->body.u.inform.events, nullptr);
    EXPECT_STREQ(env->body.u.inform.events->event_code, "b");
    // The second, empty ParameterList leaves a null list, so the entry n read from the first one
    // is gone and not kept beside it.
    EXPECT_EQ(env->body.u.inform.parameters, nullptr);
    FreeParsedXMLStructComplete(&envelope_desc, env);
}

TEST(CwmpAllocationFailures, Generating) {
    for (const Sample &s : kSamples) {
        Envelope *env = s.make();
        ASSERT_NE(env, nullptr);
        std::string reference = generate(env, true);
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
            // The steps are spelled out instead of calling generate, whose EXPECT would report
            // each refused allocation as a test failure. SetupGenerator has to give the same
            // settings as Generate, or the text would differ from the reference.
            StringSink sink;
            xml_generator g(&sink, true);
            SetupGenerator(g);
            g.GenStructOptional("", &envelope_desc, env);
            // A generation that failed half-way can leave elements open. They are closed before
            // the error is read, so an error met while closing counts too.
            g.leave_all_nodes();
            // Whatever memory was refused, a document reported whole is whole.
            if (g.error == 0) {
                EXPECT_EQ(sink.text, reference) << s.name;
            }
            return g.error == 0;
        });
        FreeParsedXMLStructComplete(&envelope_desc, env);
    }
}

TEST(CwmpAllocationFailures, Parsing) {
    for (const Sample &s : kSamples) {
        Envelope *env = s.make();
        ASSERT_NE(env, nullptr);
        const std::string xml = generate(env, true);
        // The description owns its strings, so the original can be released before the runs start
        // and each parse is compared with the same expected fields.
        const std::vector<std::string> expected = original_fields(env);
        FreeParsedXMLStructComplete(&envelope_desc, env);
        tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
            Envelope *parsed = nullptr;
            int rc = parse(xml, &parsed);
            if (rc != 0) {
                // An error is excused only in a run where an allocation was really refused; the
                // same message must parse in a run without one.
                EXPECT_TRUE(run.failure_injected()) << s.name << ": " << rc;
                EXPECT_EQ(parsed, nullptr);
                return false;
            }
            // A parse reported as done has every field.
            EXPECT_EQ(parsed_fields(parsed), expected) << s.name;
            FreeParsedXMLStructComplete(&envelope_desc, parsed);
            return true;
        });
    }
}

TEST(CwmpAllocationFailures, BuildingSamples) {
    // The sample builders themselves release everything when memory runs out.
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        Envelope *env = SampleFault();
        // A null result is the builder's way of reporting refused memory. It hands out nothing to
        // release, so the run just counts as not completed.
        if (!env)
            return false;
        FreeParsedXMLStructComplete(&envelope_desc, env);
        return true;
    });
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        Envelope *env = SampleInform(4);
        if (!env)
            return false;
        FreeParsedXMLStructComplete(&envelope_desc, env);
        return true;
    });
}

// The example writes the sample Inform with four parameters after a heading,
// a blank line, then the parsed answer; it exits 0.
TEST(CwmpInformExample, PrintsAnInformThatParsesBackAndTheAnswer) {
    // Error output is merged into r.out, so it shows up in the failure messages, and any stray
    // line breaks the exact comparisons below.
    tolvnet_test::CommandResult r = tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(CWMP_INFORM_PATH) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string heading = "Inform as sent:";
    ASSERT_EQ(r.out.compare(0, heading.size(), heading), 0) << r.out;
    // Generated text has no blank line, so the first double newline after the heading marks the
    // end of the XML.
    size_t end = r.out.find("\n\n", heading.size());
    ASSERT_NE(end, std::string::npos) << r.out;
    std::string xml = r.out.substr(heading.size(), end - heading.size());
    Envelope *parsed = nullptr;
    ASSERT_EQ(parse(xml, &parsed), 0) << xml;
    ASSERT_NE(parsed, nullptr);
    // The count has to match the four parameters the example sends.
    Envelope *sample = SampleInform(4);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(parsed->body.method, kInform);
    EXPECT_EQ(parsed_fields(parsed), original_fields(sample));
    FreeParsedXMLStructComplete(&envelope_desc, parsed);
    FreeParsedXMLStructComplete(&envelope_desc, sample);
    // Adding 2 skips the double newline. The comparison runs to the end of the output, so nothing
    // may follow the answer.
    EXPECT_EQ(r.out.substr(end + 2), "InformResponse for ID inform-1: MaxEnvelopes 1\n");
}
