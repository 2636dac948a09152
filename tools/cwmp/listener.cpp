// The connection request listener: a listening socket of the platform in the
// program's loop, HTTP/1.1 GET with Digest (RFC 2617, qop "auth", MD5).
#include "listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <dovovi/http_misc.h>
#include <zelcsock.h>
#include <zelhmac.h>

namespace tolvnet_cwmp {

namespace {

const char kRealm[] = "tolvnet-cwmp";
const size_t kMaxHead = 8192;
const size_t kMaxClients = 16;
const size_t kNoncesKept = 8;
const long long kClientMs = 10000;  // a request's head comes within this
const int kQuietSeconds = 10;       // and no silence this long

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string RandomHex(size_t words) {
    std::string s;
    char buf[9];
    for (size_t i = 0; i < words; i++) {
        snprintf(buf, sizeof buf, "%08x", (unsigned)utillib_random());
        s += buf;
    }
    return s;
}

std::string Response(const char *status, const std::string &extra) {
    return std::string("HTTP/1.1 ") + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

bool SameText(const std::string &a, const std::string &b) {
    // Compared in full whatever differs, so that the time says nothing.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

ConnectionRequestListener::ConnectionRequestListener(std::function<void(std::string *, std::string *)> credentials,
                                                     std::function<void()> requested)
    : credentials_(std::move(credentials)), requested_(std::move(requested)) {}

ConnectionRequestListener::~ConnectionRequestListener() { Close(); }

bool ConnectionRequestListener::Open(const std::string &given, uint16_t port, std::string *error) {
    std::string addr = given;
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);  // [::1] as in a URL
    csock_sockaddr a;
    memset(&a, 0, sizeof a);
    struct in_addr a4;
    uint8_t a6[16];
    bool v6 = false;
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        csock_sockaddr_set_ipv4(&a, ntohl(a4.s_addr), port);
    } else if (inet_pton(AF_INET6, addr.c_str(), a6) == 1) {
        csock_sockaddr_set_ipv6(&a, a6, port);
        v6 = true;
    } else {
        *error = addr + ": not an IPv4 or IPv6 address";
        return false;
    }
    listener_ = csock_listen(&a, 16, OnAccept, OnTrouble, this);
    if (!listener_ || csock_listen_address(listener_, &a) != 0) {
        *error = addr + ":" + std::to_string(port) + ": " + strerror(errno);
        Close();
        return false;
    }
    uint16_t bound = ntohs(v6 ? a.u.in6.sin6_port : a.u.in4.sin_port);
    // A path no one guesses: the ACS learns it from ConnectionRequestURL.
    path_ = "/cr-" + RandomHex(2);
    url_ = "http://" + (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(bound) + path_;
    return true;
}

void ConnectionRequestListener::Close() {
    csock_listen_close(listener_);
    listener_ = nullptr;
    for (Client *c : clients_) {
        c->owner = nullptr;  // the closed callback releases it
        csock_fastclose(c->sock);
    }
    clients_.clear();
}

int ConnectionRequestListener::OnAccept(csock_listener *, csock *sock, void *user) {
    ConnectionRequestListener *self = static_cast<ConnectionRequestListener *>(user);
    if (self->clients_.size() >= kMaxClients)
        return -1;  // closed by the platform
    Client *c = new (std::nothrow) Client{self, sock, std::string(), NowMs() + kClientMs};
    if (!c)
        return -1;
    if (csock_connection(sock, OnReceive, OnClosed, c) != 0) {
        delete c;
        return -1;
    }
    self->clients_.push_back(c);
    csock_setinputtimeout(sock, kQuietSeconds, OnTimeout);
    return 0;
}

void ConnectionRequestListener::OnTrouble(csock_listener *, int reason, void *) {
    // Accepting pauses for a moment and goes on by itself.
    fprintf(stderr, "tolvnet-cwmp: connection requests: %s\n", csock_reason_strerror(reason));
}

int ConnectionRequestListener::OnReceive(csock *sock, void *user) {
    Client *c = static_cast<Client *>(user);
    if (!c->owner)
        return -1;
    char buf[2048];
    size_t n;
    while (c->in.size() <= kMaxHead && (n = csock_getdata(sock, buf, sizeof buf)) > 0)
        c->in.append(buf, n);
    size_t end = c->in.find("\r\n\r\n");
    if (end != std::string::npos && end <= kMaxHead)
        c->owner->Answer(c, c->owner->Respond(c->in.substr(0, end + 2)));
    else if (c->in.size() > kMaxHead)
        c->owner->Answer(c, Response("431 Request Header Fields Too Large", ""));
    else if (NowMs() > c->deadline_ms)
        csock_fastclose(sock);  // a head that trickles in
    return 0;
}

int ConnectionRequestListener::OnTimeout(csock *sock, void *) {
    csock_fastclose(sock);
    return 0;
}

int ConnectionRequestListener::OnClosed(csock *, void *user) {
    Client *c = static_cast<Client *>(user);
    if (c->owner) {
        std::vector<Client *> &v = c->owner->clients_;
        v.erase(std::remove(v.begin(), v.end(), c), v.end());
    }
    delete c;
    return 0;
}

void ConnectionRequestListener::Answer(Client *c, const std::string &reply) {
    // The answer, then an orderly close once it has left (the closed
    // callback releases the client).
    if (csock_bwrite(c->sock, reply.data(), reply.size()) != (int)reply.size()) {
        csock_fastclose(c->sock);
        return;
    }
    csock_close(c->sock, 0);
}

std::string ConnectionRequestListener::Challenge(bool stale) {
    std::string nonce = RandomHex(4);
    nonces_.emplace_back(nonce, 0);
    if (nonces_.size() > kNoncesKept)
        nonces_.erase(nonces_.begin());
    return Response("401 Unauthorized", std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", nonce=\"" +
                                            nonce + "\", qop=\"auth\", algorithm=MD5" + (stale ? ", stale=true" : "") +
                                            "\r\n");
}

bool ConnectionRequestListener::CheckDigest(const std::string &authorization, const std::string &uri) {
    if (authorization.size() < 7 || strncasecmp(authorization.c_str(), "Digest ", 7) != 0)
        return false;
    std::map<std::string, std::string> p;
    std::string rest = authorization.substr(7);
    char *cursor = &rest[0];
    for (char *token; (token = GetToken(&cursor)) != nullptr;) {
        char *name, *value;
        if (SplitToken(token, &name, &value))
            p[name] = value;
    }
    std::string user, password;
    credentials_(&user, &password);
    if (user.empty() || p["username"] != user || p["realm"] != kRealm || p["uri"] != uri || p["qop"] != "auth" ||
        (p.count("algorithm") && strcasecmp(p["algorithm"].c_str(), "MD5") != 0))
        return false;
    auto n = std::find_if(nonces_.begin(), nonces_.end(),
                          [&](const std::pair<std::string, unsigned long> &e) { return e.first == p["nonce"]; });
    if (n == nonces_.end())
        return false;
    char *end = nullptr;
    unsigned long nc = strtoul(p["nc"].c_str(), &end, 16);
    if (p["nc"].empty() || *end || nc <= n->second)
        return false;  // a nonce count not above the last one: a replay
    HASHHEX ha1, response;
    DigestCalcHA1("MD5", user.c_str(), kRealm, password.c_str(), p["nonce"].c_str(), p["cnonce"].c_str(), ha1);
    DigestCalcResponse(ha1, p["nonce"].c_str(), p["nc"].c_str(), p["cnonce"].c_str(), "auth", "GET", uri.c_str(),
                       nullptr, response);
    if (!SameText(response, p["response"]))
        return false;
    n->second = nc;
    return true;
}

std::string ConnectionRequestListener::Respond(const std::string &head) {
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return Response("400 Bad Request", "");
    std::string method = line.substr(0, sp1), uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET")
        return Response("405 Method Not Allowed", "Allow: GET\r\n");
    if (uri != path_)
        return Response("404 Not Found", "");
    std::string authorization;
    for (size_t at = eol; at != std::string::npos && at + 2 < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (h.size() > 14 && strncasecmp(h.c_str(), "Authorization:", 14) == 0) {
            size_t v = h.find_first_not_of(" \t", 14);
            authorization = v == std::string::npos ? "" : h.substr(v);
        }
        at = next;
    }
    if (!CheckDigest(authorization, uri))
        return Challenge(false);
    requested_();
    return Response("200 OK", "");
}

}  // namespace tolvnet_cwmp
