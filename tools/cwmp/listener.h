// The connection request listener of tolvnet-cwmp (TR-069 3.2.2): an HTTP
// GET to the device's ConnectionRequestURL, answered after Digest
// authentication with the ConnectionRequestUsername and
// ConnectionRequestPassword of the model, makes the device open a session
// with "6 CONNECTION REQUEST".
//
// The platform's socket library connects only: it has no listening socket
// and takes no foreign descriptor into its loop.  The listener is therefore
// a non-blocking socket that the program's one loop polls at each of its
// turns (every 100 ms at most), beside the ring of value changes; no second
// loop and no thread.
#ifndef TOLVNET_CWMP_LISTENER_H
#define TOLVNET_CWMP_LISTENER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvnet_cwmp {

class ConnectionRequestListener {
  public:
    // credentials() gives the user name and password asked for at the
    // time; requested() is called for each authenticated request.
    ConnectionRequestListener(std::function<void(std::string *, std::string *)> credentials,
                              std::function<void()> requested);
    ~ConnectionRequestListener();
    // Listens on addr:port (IPv4 literal; port 0: a free one); the URL in
    // url().  False with the reason.
    bool Open(const std::string &addr, uint16_t port, std::string *error);
    const std::string &url() const { return url_; }
    // Accepts, reads and answers what is ready; never blocks.
    void Poll();
    // The answer to one request head (up to its empty line), as Poll
    // sends it; SetPath replaces the path Open made (for fuzzing).
    std::string Respond(const std::string &head);
    void SetPath(const std::string &path) { path_ = path; }

  private:
    struct Client {
        int fd;
        std::string in;
        long long deadline_ms;
    };
    bool CheckDigest(const std::string &authorization, const std::string &uri);
    std::string Challenge(bool stale);

    std::function<void(std::string *, std::string *)> credentials_;
    std::function<void()> requested_;
    int fd_ = -1;
    std::string url_, path_;
    std::vector<Client> clients_;
    // Nonces handed out (newest last, a few kept) with the highest nonce
    // count taken for each.
    std::vector<std::pair<std::string, unsigned long>> nonces_;
};

}  // namespace tolvnet_cwmp

#endif
