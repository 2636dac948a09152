// The connection request listener of tolvnet-cwmp (TR-069 3.2.2): an HTTP
// GET to the device's ConnectionRequestURL, answered after Digest
// authentication with the ConnectionRequestUsername and
// ConnectionRequestPassword of the model, makes the device open a session
// with "6 CONNECTION REQUEST".
//
// The listening socket and its connections are the platform's sockets
// (csock_listen): they live in the program's one loop and cost nothing
// while no request comes; no second loop and no thread.
#ifndef TOLVNET_CWMP_LISTENER_H
#define TOLVNET_CWMP_LISTENER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zelcsock.h>

namespace tolvnet_cwmp {

class ConnectionRequestListener {
  public:
    // credentials() gives the user name and password asked for at the
    // time; requested() is called for each authenticated request.
    ConnectionRequestListener(std::function<void(std::string *, std::string *)> credentials,
                              std::function<void()> requested);
    ~ConnectionRequestListener();
    ConnectionRequestListener(const ConnectionRequestListener &) = delete;
    ConnectionRequestListener &operator=(const ConnectionRequestListener &) = delete;
    // Listens on addr:port (IPv4 or IPv6 literal; port 0: a free one); the
    // URL in url().  Requests are taken from the loop from then on.  False
    // with the reason.
    bool Open(const std::string &addr, uint16_t port, std::string *error);
    const std::string &url() const { return url_; }
    // Stops listening and drops the connections under way (their closed
    // callbacks follow from the loop; Idle() once they came).
    void Close();
    bool Idle() const { return clients_.empty(); }
    // The answer to one request head (up to its empty line), as a
    // connection gets it; SetPath replaces the path Open made (for fuzzing).
    std::string Respond(const std::string &head);
    void SetPath(const std::string &path) { path_ = path; }

  private:
    struct Client {
        ConnectionRequestListener *owner;  // nullptr once the listener is gone
        csock *sock;
        std::string in;
        long long deadline_ms;
    };
    static int OnAccept(csock_listener *listener, csock *sock, void *user);
    static void OnTrouble(csock_listener *listener, int reason, void *user);
    static int OnReceive(csock *sock, void *user);
    static int OnTimeout(csock *sock, void *user);
    static int OnClosed(csock *sock, void *user);
    void Answer(Client *c, const std::string &reply);
    bool CheckDigest(const std::string &authorization, const std::string &uri);
    std::string Challenge(bool stale);

    std::function<void(std::string *, std::string *)> credentials_;
    std::function<void()> requested_;
    csock_listener *listener_ = nullptr;
    std::string url_, path_;
    std::vector<Client *> clients_;
    // Nonces handed out (newest last, a few kept) with the highest nonce
    // count taken for each.
    std::vector<std::pair<std::string, unsigned long>> nonces_;
};

}  // namespace tolvnet_cwmp

#endif
