// Host names and e-mail addresses into their IDNA (ASCII) form.
#include <string.h>

#include "charencoding.h"
#include "charencoding_internal.h"
#include "dovovi_alloc.h"
#include "dovoviio_base.h"
#include "dovoviio_internal.h"
#include "unicode_buffer.h"
#include "unicode_buffer_internal.h"

namespace {

bool IsLabelSeparator(unsigned long cp) { return cp == 0x2E || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

bool HasNonAsciiByte(const char *s) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p & 0x80)
            return true;
    return false;
}

// Releases the label's block on every way out.
struct LabelGuard {
    idn_label label = {nullptr, 0, 0, false};
    ~LabelGuard() { idn_label_reset(&label); }
};

}  // namespace

char *ConvertStringFromUTF8ToIDNA_WithAlloc(const char *name) {
    if (!HasNonAsciiByte(name))
        return DV_STRDUP(name);

    dovovi::StringBuffer out;
    LabelGuard guard;
    idn_label &label = guard.label;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    unsigned long left = strlen(name);
    while (left > 0) {
        unsigned long used;
        unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(p, left, &used);
        // Only well-formed UTF-8 makes a name: an overlong '.' or '-' must
        // not turn into a separator or hyphen, and surrogates or values
        // beyond Unicode are no characters.
        if (used == 0 || !dovovi_charencoding::ShortestForm(cp, used) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF)
            return nullptr;
        p += used;
        left -= used;
        if (IsLabelSeparator(cp)) {
            if (!label.add_to_idn_string(out) || dovovi::AppendGrowing(out, ".", 1) != 0)
                return nullptr;
            idn_label_reset(&label);
            continue;
        }
        // A character that cannot be stored fails the name: leaving it out
        // would name another host.  A long label's block doubles rather than
        // growing 8 slots at a time.
        if (label.room == 0 && label.count >= 8 && !idn_label_reserve(&label, label.count))
            return nullptr;
        if (!idn_label_append(&label, (uint32_t)Unicode_Simple_Lowercase(cp)))
            return nullptr;
    }
    if (!label.add_to_idn_string(out))
        return nullptr;
    return out.StealString();
}

char *ConvertEmailAddrFromUTF8ToIDNA_WithAlloc(const char *address) {
    const char *at = strchr(address, '@');
    if (!at)
        return nullptr;
    char *domain = ConvertStringFromUTF8ToIDNA_WithAlloc(at + 1);
    if (!domain)
        return nullptr;
    size_t local_len = (size_t)(at - address);
    size_t domain_len = strlen(domain);
    char *result = static_cast<char *>(DV_MALLOC(local_len + 1 + domain_len + 1));
    if (result) {
        memcpy(result, address, local_len);
        result[local_len] = '@';
        memcpy(result + local_len + 1, domain, domain_len + 1);
    }
    DV_FREE(domain);
    return result;
}
