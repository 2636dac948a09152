// The receiver and its client over a MemoryConnection (memory_csock.h): the
// same exchange as ReceiverLink gives over loopback, without a socket, the
// loop or a wait, so that a fuzz target runs thousands of them a second.
// Targets that use it link with tolvnet_use_memory_csock.
#ifndef TOLVNET_TEST_MEMORY_RECEIVER_H
#define TOLVNET_TEST_MEMORY_RECEIVER_H

#include <stddef.h>

#include <string>
#include <vector>

#include "http_client.h"
#include "http_receiver.h"
#include "memory_csock.h"

namespace tolvnet_test {

class MemoryReceiverLink {
  public:
    // The receiver's client member is set to this link's client.
    explicit MemoryReceiverLink(dovovi::http_receiver *r);
    ~MemoryReceiverLink();
    MemoryReceiverLink(const MemoryReceiverLink &) = delete;
    MemoryReceiverLink &operator=(const MemoryReceiverLink &) = delete;

    // Connects and sends a request with that method; false when a step fails.
    bool Open(dovovi::ehttpmethod method = dovovi::GET, const char *uri = "/");
    // One read of the receiver per piece, cut at the given offsets
    // (ascending).  Pieces after the client closed are not read.
    void FeedCut(const std::string &bytes, const std::vector<size_t> &cuts);
    // The server ends the stream (when the client has not closed already).
    void ClosePeer();

    dovovi::http_receiver *receiver;
    MemoryConnection memory;  // before the client: it outlives it
    dovovi::http_client client;
};

// The event log of one exchange as RunCut (receiver_harness.h) gives it over
// loopback, here over memory.  "" when the exchange could not be run.
std::string RunCutInMemory(const std::string &response, const std::vector<size_t> &cuts, bool binary_default = false,
                           dovovi::ehttpmethod method = dovovi::GET);

}  // namespace tolvnet_test

#endif
