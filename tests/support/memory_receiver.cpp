#include "memory_receiver.h"

#include "receiver_harness.h"
#include "loopback_peer.h"

namespace tolvnet_test {

MemoryReceiverLink::MemoryReceiverLink(dovovi::http_receiver *r) : receiver(r) {
    if (r)
        r->client = &client;
}

MemoryReceiverLink::~MemoryReceiverLink() { client.abort_any_connection(); }

bool MemoryReceiverLink::Open(dovovi::ehttpmethod method, const char *uri) {
    // The address is never used: the memory connection answers.
    csock_sockaddr to = LoopbackAddress(AF_INET, 9);
    if (client.connect_ex(false, &to, 60, nullptr, nullptr, receiver) != 0)
        return false;
    if (!memory.Connect())
        return false;
    if (client.request_begin_ex(method, "test.invalid", uri) != 0)
        return false;
    return client.request_end(nullptr) == 0 && !memory.output().empty();
}

void MemoryReceiverLink::FeedCut(const std::string &bytes, const std::vector<size_t> &cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size())
            continue;
        if (!memory.Feed(bytes.data() + from, cut - from))
            return;
        from = cut;
    }
    memory.Feed(bytes.data() + from, bytes.size() - from);
}

void MemoryReceiverLink::ClosePeer() { memory.PeerClose(); }

std::string RunCutInMemory(const std::string &response, const std::vector<size_t> &cuts, bool binary_default,
                           dovovi::ehttpmethod method) {
    dovovi::http_receiver r;
    RecordingStream out(&r);
    r.output = &out;
    r.binary_default = binary_default;
    std::string log;
    {
        MemoryReceiverLink link(&r);
        if (!link.Open(method))
            return "";
        link.FeedCut(response, cuts);
        link.ClosePeer();
        log = out.Log();
    }
    return log;
}

}  // namespace tolvnet_test
