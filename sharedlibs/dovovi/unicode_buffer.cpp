// Labels of a host name and their ASCII form.
#include "unicode_buffer.h"

#include <string.h>

#include "charencoding.h"
#include "dovovi_alloc.h"
#include "dovoviio_base.h"
#include "dovoviio_internal.h"
#include "unicode_buffer_internal.h"

namespace {

// The longest DNS label is 63 characters; the Punycode of a label follows
// the four characters of "xn--".
const unsigned int kMaxPunycode = 63 - 4;

}  // namespace

bool idn_label_append(idn_label *label, uint32_t codepoint) {
    if (label->room == 0 && !idn_label_reserve(label, 8))
        return false;
    label->codepoints[label->count++] = codepoint;
    label->room--;
    if (codepoint >= 0x80)
        label->non_ascii = true;
    return true;
}

bool idn_label_reserve(idn_label *label, uint32_t slots) {
    if (label->room >= slots)
        return true;
    uint64_t size = (uint64_t)label->count + slots;
    if (size > 0xFFFFFFFFu || size > (uint64_t)SIZE_MAX / sizeof(uint32_t))
        return false;
    uint32_t *bigger = static_cast<uint32_t *>(DV_MALLOC((size_t)size * sizeof(uint32_t)));
    if (!bigger)
        return false;
    if (label->count)
        memcpy(bigger, label->codepoints, (size_t)label->count * sizeof(uint32_t));
    DV_FREE(label->codepoints);
    label->codepoints = bigger;
    label->room = slots;
    return true;
}

void idn_label_reset(idn_label *label) {
    DV_FREE(label->codepoints);
    label->codepoints = nullptr;
    label->count = 0;
    label->room = 0;
    label->non_ascii = false;
}

bool idn_label::add_to_idn_string(dovovi::StringBuffer &out) {
    if (count == 0)
        return true;
    if (codepoints[0] == '-' || codepoints[count - 1] == '-')
        return false;
    if (non_ascii) {
        if (count >= 4 && codepoints[2] == '-' && codepoints[3] == '-')
            return false;
        char encoded[4 + kMaxPunycode];
        memcpy(encoded, "xn--", 4);
        unsigned int len = kMaxPunycode;
        if (punycode_encode(count, codepoints, nullptr, &len, encoded + 4) != punycode_success)
            return false;
        return dovovi::AppendGrowing(out, encoded, 4 + len) == 0;
    }
    char ascii[64];
    // ASCII labels are copied whatever their length, a piece at a time; the
    // output grows geometrically, since the name's length is the input's.
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = count - done < sizeof ascii ? count - done : (uint32_t)sizeof ascii;
        for (uint32_t i = 0; i < n; i++)
            ascii[i] = (char)(codepoints[done + i] & 0x7F);
        if (dovovi::AppendGrowing(out, ascii, n) != 0) {
            for (uint32_t i = 0; i < done; i++)
                out.RemoveLastByte();
            return false;
        }
        done += n;
    }
    return true;
}
