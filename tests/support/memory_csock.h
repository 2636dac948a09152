// A connection without a socket, for the receiver's fuzz target and for
// tests that run a great many exchanges: the platform's socket calls made
// by the library are diverted at link time (the target links with
// tolvnet_use_memory_csock in cmake/TolvnetHelpers.cmake) and, for a
// socket of a MemoryConnection, act on memory; every other socket goes on to
// the platform.
//
//   tolvnet_test::MemoryConnection m;              // the next csock_connect is m's;
//                                                  // made before the client, gone after it
//   client.connect_ex(false, &any_address, 60, nullptr, nullptr, &receiver);
//   m.Connect();                                   // the connected callback
//   client.request_begin_ex(...); client.request_end(nullptr);
//   m.Feed("HTTP/1.1 200 OK\r\n...");              // one receive callback
//   m.PeerClose();                                 // the closed callback
//
// The memory socket keeps the platform's contract as far as the library
// sees it: lines end at LF with an optional CR before it; callbacks that the
// platform runs "from the loop" (the closed callback after csock_close or
// csock_fastclose, an output resume) run when the current callback has
// returned, before Feed, Connect or PeerClose return.  Input is never
// paused: a test feeds what it wants read.  Output is collected whole.
// Nothing here is thread-safe; one MemoryConnection at a time.
#ifndef TOLVNET_TEST_MEMORY_CSOCK_H
#define TOLVNET_TEST_MEMORY_CSOCK_H

#include <stddef.h>

#include <string>

namespace tolvnet_test {

struct MemorySocket;

class MemoryConnection {
  public:
    // Becomes the connection that the next csock_connect makes a socket for.
    MemoryConnection();
    // Runs a closed callback still due, then drops the socket (a socket
    // still open gets no callback).
    ~MemoryConnection();
    MemoryConnection(const MemoryConnection &) = delete;
    MemoryConnection &operator=(const MemoryConnection &) = delete;

    // Runs the connected callback of the socket csock_connect made; false
    // when there is none or its owner did not register it.
    bool Connect();
    // Adds bytes to the input, runs one receive callback (when registered
    // and open) and then what became due.  False when the socket is gone.
    bool Feed(const std::string &bytes) { return Feed(bytes.data(), bytes.size()); }
    bool Feed(const char *bytes, size_t n);
    // The peer ends the stream: the closed callback with reason.
    void PeerClose(int reason = 10);

    // A socket is there and its closed callback has not come.
    bool open() const;
    // The owner closed the socket (csock_close or csock_fastclose).
    bool closed_by_owner() const { return closed_by_owner_; }
    // Input not read yet.
    size_t input_left() const;
    // Everything the client wrote.
    const std::string &output() const { return output_; }
    // Receive callbacks run so far.
    size_t receive_calls() const { return receive_calls_; }

  private:
    friend struct MemorySocket;
    friend struct MemoryCsockAccess;
    void RunDue();

    MemorySocket *sock_ = nullptr;
    std::string output_;
    size_t receive_calls_ = 0;
    bool closed_by_owner_ = false;
};

}  // namespace tolvnet_test

#endif
