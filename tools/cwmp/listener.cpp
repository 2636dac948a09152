// The connection request listener: a non-blocking socket polled by the
// program's loop, HTTP/1.1 GET with Digest (RFC 2617, qop "auth", MD5).
#include "listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
const long long kClientMs = 10000;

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

ConnectionRequestListener::~ConnectionRequestListener() {
    for (Client &c : clients_)
        close(c.fd);
    if (fd_ >= 0)
        close(fd_);
}

bool ConnectionRequestListener::Open(const std::string &addr, uint16_t port, std::string *error) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
        *error = addr + ": not an IPv4 address";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    socklen_t len = sizeof a;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        *error = addr + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    // A path no one guesses: the ACS learns it from ConnectionRequestURL.
    path_ = "/cr-" + RandomHex(2);
    url_ = "http://" + addr + ":" + std::to_string(ntohs(a.sin_port)) + path_;
    return true;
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

void ConnectionRequestListener::Poll() {
    if (fd_ < 0)
        return;
    for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            break;
        if (clients_.size() >= kMaxClients) {
            close(c);
            continue;
        }
        clients_.push_back({c, std::string(), NowMs() + kClientMs});
    }
    long long now = NowMs();
    for (size_t i = 0; i < clients_.size();) {
        Client &c = clients_[i];
        char buf[2048];
        ssize_t n;
        bool done = false;
        while ((n = recv(c.fd, buf, sizeof buf, 0)) > 0 && c.in.size() <= kMaxHead)
            c.in.append(buf, (size_t)n);
        size_t end = c.in.find("\r\n\r\n");
        std::string reply;
        if (end != std::string::npos && end <= kMaxHead)
            reply = Respond(c.in.substr(0, end + 2));
        else if (c.in.size() > kMaxHead)
            reply = Response("431 Request Header Fields Too Large", "");
        if (!reply.empty()) {
            // A few hundred bytes into an empty socket buffer: one send.
            ssize_t w = send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)w;
            done = true;
        }
        if (done || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || now > c.deadline_ms) {
            close(c.fd);
            clients_.erase(clients_.begin() + (long)i);
            continue;
        }
        i++;
    }
}

}  // namespace tolvnet_cwmp
