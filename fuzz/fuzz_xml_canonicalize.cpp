// Arbitrary bytes through XML_Canonicalize.  The first byte chooses whether
// an inherited dictionary is given (bit 0), whether the text goes through
// XML_CanonicalizeInContext instead with declarations in force outside it
// (bit 1), in the exclusive form (bit 2) with a prefix list (bit 3), and
// whether the rest is the text
// or, with bit 4, the pattern of a large text (see large_input.h: thousands
// of attributes, declarations or nested elements, where work that grows
// faster than the input runs into the per-input time limit; the flags in
// fuzz_xml_canonicalize.options allow inputs of 4 MiB, keep the limit at
// 10 s and weigh slow inputs down in the schedule).  Besides not
// crashing, not reading past the text and not leaking, a run without errors
// must have written valid UTF-8 with as many end tags as start tags, and,
// without a dictionary, its output must canonicalize again without errors
// and, unless a name in it holds an escaped character, unchanged.
// (With one, the declaration made for the first element's prefix may carry
// an '=' from a malformed element name, which no attribute name can hold.)
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "charencoding.h"
#include "large_input.h"
#include "net_dictionary.h"
#include "xmlcanon.h"
#include "zelslab_control.h"

namespace {

int collect(void *context, unsigned char b) {
    static_cast<std::string *>(context)->push_back((char)b);
    return 0;
}

int canonicalize_in_context(const unsigned char *data, size_t size, const dovovi::XMLCanonContext *ns,
                            std::string *out) {
    std::vector<unsigned char> block(data, data + size);
    return XML_CanonicalizeInContext(out, block.empty() ? nullptr : block.data(), block.size(), ns, collect);
}

int canonicalize(const unsigned char *data, size_t size, dovovi::CDictionary *inherited,
                 std::string *out) {
    // A heap copy of exactly the text, so that any read past it is caught.
    std::vector<unsigned char> block(data, data + size);
    return XML_Canonicalize(out, block.empty() ? nullptr : block.data(), block.size(), inherited,
                            collect);
}

void check_output(const std::string &out) {
    size_t starts_and_ends = 0, ends = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(out.data());
    unsigned long left = out.size();
    while (left > 0) {
        unsigned long used;
        unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(s, left, &used);
        if (used == 0 || cp > 0x10FFFF)
            abort();  // not UTF-8
        if (cp == '<') {
            starts_and_ends++;
            if (left > 1 && s[1] == '/')
                ends++;
        }
        s += used;
        left -= used;
    }
    if (starts_and_ends != 2 * ends)
        abort();  // an element without its end tag, or a stray '<'
}

// Whether a tag name or attribute name in our output holds an escaped
// character ('&' outside an attribute value).  Names are written with the
// attribute escaping but read back without resolving references, so only
// output without such names is its own canonical form.
bool NamesEscaped(const std::string &out) {
    bool in_tag = false, in_value = false;
    for (char c : out) {
        if (in_value) {
            in_value = c != '"';
        } else if (in_tag) {
            if (c == '"')
                in_value = true;
            else if (c == '>')
                in_tag = false;
            else if (c == '&')
                return true;
        } else if (c == '<') {
            in_tag = true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    bool with_dictionary = (data[0] & 1) != 0;
    const uint8_t *text = data + 1;
    size_t text_size = size - 1;
    std::string expanded;
    if (data[0] & 0x10) {
        expanded = fuzzlarge::Expand(text, text_size);
        text = reinterpret_cast<const uint8_t *>(expanded.data());
        text_size = expanded.size();
    }
    size_t live = slab_live_blocks();
    if (data[0] & 2) {
        dovovi::CDictionary outside;
        outside.Add("soap", "http://schemas.xmlsoap.org/soap/envelope/");
        outside.Add("", "urn:default");
        outside.Add("a", "");
        outside.Add("b", "urn:b");
        outside.Add("xml", "http://www.w3.org/XML/1998/namespace");
        dovovi::XMLCanonContext ns = {&outside, (data[0] & 4) != 0, (data[0] & 8) ? "b #default  soap x" : nullptr};
        std::string out;
        int errors = canonicalize_in_context(text, text_size, &ns, &out);
        if (errors < 0)
            abort();
        if (errors == 0)
            check_output(out);
    } else {
        dovovi::CDictionary inherited;
        if (with_dictionary) {
            inherited.Add("Body", "http://schemas.xmlsoap.org/soap/envelope/");
            inherited.Add("SignedInfo", "http://www.w3.org/2000/09/xmldsig#");
            inherited.Add("a", "");
            inherited.Add("b", "urn:b");
        }
        std::string out;
        int errors = canonicalize(text, text_size, with_dictionary ? &inherited : nullptr, &out);
        if (errors < 0)
            abort();
        if (errors == 0) {
            check_output(out);
            // A name with escaped characters reads back longer, and past
            // 65536 bytes it cannot be kept: such output is read again only
            // while it is short.
            bool escaped = NamesEscaped(out);
            if (!with_dictionary && (!escaped || out.size() < 60000)) {
                std::string again;
                if (canonicalize(reinterpret_cast<const unsigned char *>(out.data()), out.size(),
                                 nullptr, &again) != 0)
                    abort();  // our own output must read back cleanly
                if (again != out && !escaped)
                    abort();  // and is its own canonical form
            }
        }
    }
    if (slab_live_blocks() != live)
        abort();  // leaked
    return 0;
}
