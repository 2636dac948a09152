// A CWMP (TR-069) session's first exchange, both ways: the device writes
// its Inform from a plain structure, the server's InformResponse is parsed
// back into one.  The descriptor tables live in examples/cwmp/ and are
// shared with the tests.
#include <stdio.h>
#include <string.h>

#include <dovovi/xmldata.h>
#include <zelslab.h>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"

namespace {

// The XML writer's byte sink: here simply standard output.
class StdoutSink : public dovovi::IStreamer {
  public:
    void out_bytes(char const *data, unsigned long n) override { fwrite(data, 1, n, stdout); }
};

// Parses a whole CWMP message; NULL when it is not one.
cwmp::Envelope *ParseMessage(char *text, unsigned long size, int *rc) {
    dovovi::BufferInputStream stream(text, size, true);
    dovovi::XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    dovovi::xml_to_data_parser parser(&input);
    void *env = nullptr;
    *rc = parser.ParseStructOptional(&cwmp::envelope_desc, &env, false, false);
    return static_cast<cwmp::Envelope *>(env);
}

}  // namespace

int main() {
    // 1. The device's Inform, generated from a filled structure.
    cwmp::Envelope *inform = cwmp::SampleInform(4);
    if (!inform)
        return 1;
    StdoutSink out;
    dovovi::xml_generator gen(&out, true);
    cwmp::SetupGenerator(gen);
    printf("Inform as sent:");
    gen.GenStructOptional("", &cwmp::envelope_desc, inform);
    printf("\n\n");
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, inform);
    if (gen.error)
        return 1;

    // 2. The server's answer, parsed into a structure.
    char answer[] =
        "<?xml version=\"1.0\"?>\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
        "                   xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
        "  <SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">inform-1</cwmp:ID></SOAP-ENV:Header>\n"
        "  <SOAP-ENV:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse></SOAP-ENV:Body>\n"
        "</SOAP-ENV:Envelope>\n";
    int rc;
    cwmp::Envelope *response = ParseMessage(answer, strlen(answer), &rc);
    if (rc != 0 || !response) {
        printf("the answer is not a CWMP message (%d: %s)\n", rc, dovovi::xmldata_parser_strerror(rc));
        return 1;
    }
    if (response->body.method == cwmp::kInformResponse)
        printf("InformResponse for ID %s: MaxEnvelopes %u\n", response->header ? response->header->id : "(none)",
               response->body.u.inform_response.max_envelopes);
    else
        printf("unexpected message %u\n", response->body.method);
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, response);
    return 0;
}
