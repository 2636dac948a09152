// The far end of a test connection on loopback, driven without threads: a
// listening socket on 127.0.0.1 or ::1 with a free port, and non-blocking
// helpers meant for the conditions of RunLoopUntil (loop_wait.h), so that
// the test's own loop keeps running while the peer waits.
//
//   tolvnet_test::LoopbackListener server(AF_INET);
//   csock_sockaddr to = server.address();
//   ... csock_connect(&to, ...) ...
//   int fd = -1;
//   ASSERT_TRUE(RunLoopUntil([&] { return (fd = server.TryAccept()) >= 0; }));
//   std::string got;
//   ASSERT_TRUE(RunLoopUntil([&] { return ReadSome(fd, &got) && got.size() >= 5; }));
#ifndef TOLVNET_TEST_LOOPBACK_PEER_H
#define TOLVNET_TEST_LOOPBACK_PEER_H

#include <stdint.h>

#include <string>

#include "zelcsock.h"

namespace tolvnet_test {

class LoopbackListener {
  public:
    // family AF_INET (127.0.0.1) or AF_INET6 (::1); ok() tells whether the
    // socket listens.
    explicit LoopbackListener(int family = AF_INET);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // The listening address as a zelcsock address record.
    csock_sockaddr address() const;
    // An accepted connection (non-blocking, owned by the caller: close()
    // it), or -1 when none is waiting.
    int TryAccept();
    // Stops listening (the port then refuses connections).
    void Close();

  private:
    int fd_ = -1;
    int family_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens (bound and closed again).
uint16_t RefusingPort();

// Appends what is waiting on the non-blocking fd to *out.  Returns false
// only on an error other than "nothing yet"; sets *eof when the peer closed.
bool ReadSome(int fd, std::string *out, bool *eof = nullptr);
// Sends all of data on the fd (blocking briefly where needed); false on error.
bool SendAll(int fd, const std::string &data);

// One exchange on a new plain connection to 127.0.0.1:port: sends request
// and returns what comes back until the server closes, each read waiting at
// most timeout_seconds ("" when the connection or the sending fails).
std::string ExchangeOnLoopback(uint16_t port, const std::string &request, int timeout_seconds);

// A plain client connection to to: connected (blocking, which on loopback
// needs no accept by the far end, only room in its queue), then made
// non-blocking for ReadSome and SendAll.  -1 on failure.
int ConnectTo(const csock_sockaddr &to);

// A csock_sockaddr for an IPv4 or IPv6 address literal and a port.
csock_sockaddr AddressOf(const char *literal, uint16_t port);
// 127.0.0.1 (family AF_INET) or ::1 (AF_INET6) with a port.
csock_sockaddr LoopbackAddress(int family, uint16_t port);

// A socket (blocking, close-on-exec) listening on the loopback address of
// family at a free port, which goes into *port; -1 when there is none.
int ListenOnLoopback(int family, int backlog, uint16_t *port);

}  // namespace tolvnet_test

#endif
