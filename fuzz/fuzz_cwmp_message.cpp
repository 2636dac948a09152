// Arbitrary bytes through cwmp::ParseMessage, as tolvnet-cwmp reads an
// ACS's answer: the message, its value types and its cwmp namespace.  A
// message read is written back in its namespace and read again: that must
// succeed with the same method, namespace and value types.  Everything is
// released: the slab's count of live blocks is the same after each input.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cwmp/cwmp_tables.h"
#include "dovovi_misc.h"
#include "xmldata.h"
#include "zelslab_control.h"

namespace {

struct Sink : dovovi::IStreamer {
    std::string text;
    void out_bytes(char const *data, unsigned long n) override { text.append(data, n); }
};

std::vector<uint32_t> ValueTypes(cwmp::Envelope *env) {
    cwmp::ParameterValueStruct *p = nullptr;
    if (env->body.method == cwmp::kInform)
        p = env->body.u.inform.parameters;
    else if (env->body.method == cwmp::kSetParameterValues)
        p = env->body.u.set_parameter_values.parameters;
    else if (env->body.method == cwmp::kGetParameterValuesResponse)
        p = env->body.u.get_parameter_values_response.parameters;
    std::vector<uint32_t> types;
    for (; p; p = p->next)
        types.push_back(p->value_type);
    return types;
}

bool DatesWritable(const cwmp::Envelope *env) {
    // Date-times outside the calendar years 1900 to 9999 do not survive
    // being written as text.
    auto ok = [](int64_t t) { return t >= -2208988800LL && t <= 253402300799LL; };
    switch (env->body.method) {
    case cwmp::kInform:
        return ok(env->body.u.inform.current_time);
    case cwmp::kDownloadResponse:
        return ok(env->body.u.download_response.start_time) && ok(env->body.u.download_response.complete_time);
    case cwmp::kTransferComplete:
        return ok(env->body.u.transfer_complete.start_time) && ok(env->body.u.transfer_complete.complete_time);
    default:
        return true;
    }
}

size_t LiveBlocks() {
    for (int i = 0; i < 8; i++)
        dovovi_tmpbuf_get(1);
    return slab_live_blocks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t live = LiveBlocks();
    {
        std::vector<char> block(data, data + size);
        cwmp::Envelope *env = nullptr;
        const char *ns = nullptr;
        int rc = cwmp::ParseMessage(block.empty() ? "" : block.data(), block.size(), &env, &ns);
        if (rc != 0 && env)
            abort();  // a failed read hands nothing out
        if (rc == 0) {
            Sink sink;
            dovovi::xml_generator g(&sink, true);
            cwmp::SetupGenerator(g, ns);
            g.GenStructOptional("", &cwmp::envelope_desc, env);
            g.leave_all_nodes();
            if (g.error == 0 && DatesWritable(env)) {
                cwmp::Envelope *again = nullptr;
                const char *ns2 = nullptr;
                if (cwmp::ParseMessage(sink.text.data(), sink.text.size(), &again, &ns2) != 0)
                    abort();  // what we write, we read
                if (again->body.method != env->body.method || ns2 != (ns ? ns : cwmp::kNamespace) ||
                    ValueTypes(again) != ValueTypes(env))
                    abort();
                dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, again);
            }
            dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
        }
    }
    if (LiveBlocks() != live)
        abort();  // leaked
    return 0;
}
