// A program outside the tree: reads a CWMP InformResponse with the installed
// tables of libtolvnet-cwmp and prints what it found.
#include <stdio.h>
#include <string.h>

#include <dovovi/cwmp/cwmp_tables.h>
#include <dovovi/dovoviio_base.h>
#include <dovovi/xmldata.h>

// Parses a fixed CWMP envelope with the installed headers and library, and exits with 0 only if
// the method, MaxEnvelopes and the header ID come back as written. The text passes through a
// buffer stream and an XML input to the parser, which builds the structure described by the
// envelope table.
static const char kMessage[] =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">42</cwmp:ID></soap:Header>"
    "<soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse></soap:Body>"
    "</soap:Envelope>";

int main() {
    char text[sizeof kMessage];
    memcpy(text, kMessage, sizeof kMessage);
    // The terminating zero is not part of the document, hence the 1 taken off.
    dovovi::BufferInputStream in(text, sizeof kMessage - 1, true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    dovovi::xml_to_data_parser parser(&xml);
    void *p = nullptr;
    int rc = parser.ParseStructOptional(&cwmp::envelope_desc, &p, false, false);
    cwmp::Envelope *env = static_cast<cwmp::Envelope *>(p);
    bool ok = rc == 0 && env && env->body.method == cwmp::kInformResponse &&
              env->body.u.inform_response.max_envelopes == 1 && env->header && env->header->id &&
              strcmp(env->header->id, "42") == 0;
    printf("%s\n", ok ? "InformResponse 42, MaxEnvelopes 1" : "not parsed");
    // Released even when the checks failed, and after them, because they read the structure.
    if (env)
        dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    return ok ? 0 : 1;
}
