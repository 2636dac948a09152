// Arbitrary bytes through the struct parser with the CWMP descriptor tables,
// in the configuration a device uses (UTF-8, white-space skipping on) and
// with skipping off and in ISO-8859-1.  A parse that succeeds is written out
// again and parsed back: the second parse must succeed and give the same
// fields.  Everything is released: the slab's count of live blocks is the
// same after each input as before it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "dovovi_misc.h"
#include "xmldata.h"
#include "zelslab_control.h"

using namespace dovovi;

namespace {

int parse(std::vector<char> &block, bool utf8, bool skip, cwmp::Envelope **out) {
    BufferInputStream stream(block.empty() ? nullptr : block.data(), block.size(), utf8);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(utf8);
    input.SetSkipWhiteSpace(skip);
    xml_to_data_parser parser(&input);
    void *p = nullptr;
    int rc = parser.ParseStructOptional(&cwmp::envelope_desc, &p, false, false);
    *out = static_cast<cwmp::Envelope *>(p);
    if (rc != 0 && p)
        abort();  // a failed parse hands nothing out
    return rc;
}

// Date-times far outside the calendar years 1900 to 9999 do not survive
// being written as text; everything else does.
bool dates_writable(const cwmp::Envelope *env) {
    if (env->body.method != cwmp::kInform)
        return true;
    int64_t t = env->body.u.inform.current_time;  // time_t: 32 or 64 bits
    return t >= -2208988800LL && t <= 253402300799LL;
}

// The slab keeps every live block reachable, so a leak sanitizer never sees
// a block that was lost: the live blocks are counted instead.  The
// generator's temporary buffers stay allocated in their ring between calls;
// filling every slot with a fresh block makes the count comparable.
size_t live_blocks() {
    for (int i = 0; i < 8; i++)
        dovovi_tmpbuf_get(1);
    return slab_live_blocks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t live = live_blocks();
    std::vector<char> block(data, data + size);
    cwmp::Envelope *env = nullptr;
    if (parse(block, true, true, &env) == 0) {
        int generated = XMLGEN_OK;
        std::string xml = cwmp::Generate(env, true, &generated);
        // The reader takes control characters in a text that XML does not
        // allow; the generator refuses to write them (and nothing else).
        if (generated != XMLGEN_FORBIDDEN_CHARACTER) {
            std::vector<char> again(xml.begin(), xml.end());
            cwmp::Envelope *env2 = nullptr;
            if (parse(again, true, true, &env2) != 0)
                abort();  // what we write, we read
            if (dates_writable(env) && cwmp::Describe(env, false) != cwmp::Describe(env2, true))
                abort();  // and get the same fields
            FreeParsedXMLStructComplete(&cwmp::envelope_desc, env2);
        }
        FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    }
    for (int mode = 0; mode < 2; mode++) {
        std::vector<char> copy(data, data + size);
        if (parse(copy, mode == 1, mode == 0, &env) == 0)
            FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    }
    if (live_blocks() != live)
        abort();  // leaked
    return 0;
}
