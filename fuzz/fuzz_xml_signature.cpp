// Signature capture over any bytes: the tokenizer with
// EnableSoapSignatureExtraction, then GetExtractedSoapSignature, and the
// captured Body and SignedInfo canonicalized as a signature check does (with
// the namespace of their own prefix from outside); and a second pass with
// plain registrations whose captures, for a UTF-8 document without invalid
// sequences or zero bytes, must be pieces of the document.  With bit 4 of
// the first byte the rest is the pattern of a large document (see
// large_input.h: thousands of attributes, declarations or nested elements,
// where work that grows faster than the input runs into the per-input time
// limit; the flags in fuzz_xml_signature.options allow inputs of 4 MiB,
// keep the limit at 10 s and weigh slow inputs down in the schedule).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "charencoding.h"
#include "large_input.h"
#include "net_dictionary.h"
#include "xmlcanon.h"
#include "xml_fuzz_common.h"
#include "zelslab.h"
#include "zelslab_control.h"

namespace {

// UTF-8 that reads back as the same bytes: no invalid or overlong
// sequence, no value beyond U+10FFFF, no zero byte.
bool CleanUTF8(const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned long used;
        unsigned long c = ConvertSingle_UTF8_ToUnicodeCodepoint(
            reinterpret_cast<const unsigned char *>(p + i), n - i, &used);
        if (used == 0 || c == 0)
            return false;
        unsigned char again[4];
        if (ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(c, again, 4, '.') != used ||
            memcmp(again, p + i, used) != 0)
            return false;
        i += used;
    }
    return true;
}

void Release(unsigned char *s) { slab_cbcontext_free(s, __FILE__, __LINE__); }

int Discard(void *, unsigned char) { return 0; }

// Canonicalizes a captured element with the namespace of its prefix from
// outside, as a signature check would; nothing may leak.
void Canonicalize(const unsigned char *text, const char *local, const char *uri) {
    size_t live = slab_live_blocks();
    {
        dovovi::CDictionary inherited;
        if (inherited.Add(local, uri) != 1)
            abort();
        std::vector<unsigned char> block(text, text + strlen(reinterpret_cast<const char *>(text)));
        if (XML_Canonicalize(nullptr, block.empty() ? nullptr : block.data(), block.size(),
                             &inherited, Discard) < 0)
            abort();
    }
    if (slab_live_blocks() != live)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    bool source_utf8 = control & 1;
    bool utf8 = control & 2;
    bool forwarding = control & 4;
    std::vector<char> block;
    if (control & 0x10) {
        std::string expanded = fuzzlarge::Expand(data + 1, size - 1);
        block.assign(expanded.begin(), expanded.end());
    } else {
        block.assign(data + 1, data + size);
    }
    char *start = block.empty() ? nullptr : block.data();
    std::string doc(block.begin(), block.end());

    {
        dovovi::BufferInputStream plain(start, block.size(), source_utf8);
        xmlfuzz::ForwardingStream fwd(start, block.size(), source_utf8);
        dovovi::XMLStreamParserInput p(forwarding ? static_cast<dovovi::IInputStream *>(&fwd)
                                                  : static_cast<dovovi::IInputStream *>(&plain));
        p.SetUTF8(utf8);
        if (p.EnableSoapSignatureExtraction() != 0)
            abort();
        std::string tokens;
        xmlfuzz::ReadAll(p, block.size(), tokens);
        unsigned char *b, *d, *si, *sv;
        int r = p.GetExtractedSoapSignature(&b, &d, &si, &sv);
        if (r == 0) {
            if (!b || !d || !si || !sv)
                abort();
            // The signed info is a whole element.
            if (si[0] != '<')
                abort();
            Canonicalize(b, "Body", "http://schemas.xmlsoap.org/soap/envelope/");
            Canonicalize(si, "SignedInfo", "http://www.w3.org/2000/09/xmldsig#");
            Release(b);
            Release(d);
            Release(si);
            Release(sv);
        } else if (r != -1 || b || d || si || sv) {
            abort();
        }
        // Everything was taken out or is gone.
        if (p.GetExtractedSoapSignature(&b, &d, &si, &sv) != -1)
            abort();
    }

    {
        dovovi::BufferInputStream in(start, block.size(), source_utf8);
        dovovi::XMLStreamParserInput p(&in);
        p.SetUTF8(utf8);
        static const char *const names[] = {"Body", "a", "b", "Signature"};
        dovovi::ExtractInfo *parent = nullptr;
        for (const char *n : names) {
            dovovi::ExtractInfo *info = p.AddExtractTagname(n, (control & 8) ? parent : nullptr);
            if (!info)
                abort();
            parent = info;
        }
        std::string tokens;
        xmlfuzz::ReadAll(p, block.size(), tokens);
        bool exact = source_utf8 && CleanUTF8(doc.data(), doc.size());
        for (const char *n : names) {
            char *c = p.GetExtract(n);
            if (!c)
                continue;
            if (c[0] != '<')
                abort();
            if (exact && doc.find(c) == std::string::npos)
                abort();
            if (p.GetExtract(n) != nullptr)
                abort();
            slab_cbcontext_free(c, __FILE__, __LINE__);
        }
    }
    return 0;
}
