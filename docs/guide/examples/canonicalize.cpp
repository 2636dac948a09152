// Canonical XML of one element, as a signature check needs it: the
// element's prefix bound to the namespace it had in its document.
#include <stdio.h>
#include <string.h>

#include <string>

#include <dovovi/net_dictionary.h>
#include <dovovi/xmlcanon.h>

static int Put(void *context, unsigned char b) {
    static_cast<std::string *>(context)->push_back((char)b);
    return 0;
}

int main() {
    // A Body cut out of its Envelope: "soap" was declared outside it.
    unsigned char body[] = "<soap:Body b='2'   a=\"1\"><x:v xmlns:x=\"urn:x\">1 &lt; 2</x:v><e/></soap:Body>";
    dovovi::CDictionary inherited;
    if (!inherited.Add("Body", "http://schemas.xmlsoap.org/soap/envelope/"))
        return 1;
    std::string out;
    int errors = XML_Canonicalize(&out, body, strlen(reinterpret_cast<char *>(body)), &inherited, Put);
    if (errors != 0) {  // then the output is no canonical form: discard it
        printf("%d errors\n", errors);
        return 1;
    }
    printf("%s\n", out.c_str());
    return 0;
}
