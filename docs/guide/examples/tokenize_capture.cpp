// The streaming tokenizer: tokens one by one, and a verbatim copy of one
// element captured on the way.
#include <stdio.h>
#include <string.h>

#include <dovovi/dovoviio_base.h>
#include <dovovi/xmldata.h>
#include <dovovi/dovovi_slab.h>

int main() {
    char text[] =
        "<?xml version=\"1.0\"?>\n"
        "<Envelope><Body  id=\"b1\"><Value>caf&#xE9; &amp; more</Value><!-- note --></Body></Envelope>";
    dovovi::BufferInputStream in(text, strlen(text), true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);  // names and texts as UTF-8
    // Registered before reading: the first Body is copied whole, as written.
    if (!xml.AddExtractTagname("Body", nullptr))
        return 1;
    dovovi::XMLBasicElement *e = nullptr;
    int rc;
    while ((rc = xml.GetNextXMLElement(&e)) == 0) {
        if (e->kind == dovovi::XMLBasicElement::kStartTag)
            printf("start %s [%s]\n", e->name, e->attributes);
        else if (e->kind == dovovi::XMLBasicElement::kEndTag)
            printf("end   %s\n", e->name);
        else if (e->name[0])
            printf("text  \"%s\"\n", e->name);  // references resolved
    }
    if (rc != dovovi::XMLTOK_END) {  // the regular end; anything else is an error
        printf("tokenizer error %d: %s\n", rc, dovovi::xmldata_tokenizer_strerror(rc));
        return 1;
    }
    char *body = xml.GetExtract("Body");  // the caller's now
    printf("captured: %s\n", body ? body : "(nothing)");
    DOVOVI_SLAB_FREE(body);
    return body ? 0 : 1;
}
