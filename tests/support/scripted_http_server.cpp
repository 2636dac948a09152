#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvnet_test {

namespace {

bool iequals(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Parses the header block (request line, fields) of r.head.
void parse_head(RecordedRequest &r) {
    size_t eol = r.head.find("\r\n");
    r.request_line = r.head.substr(0, eol);
    size_t sp1 = r.request_line.find(' ');
    r.method = r.request_line.substr(0, sp1);
    if (sp1 != std::string::npos) {
        size_t sp2 = r.request_line.find(' ', sp1 + 1);
        r.target = r.request_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    size_t pos = eol == std::string::npos ? r.head.size() : eol + 2;
    while (pos < r.head.size()) {
        size_t end = r.head.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        std::string line = r.head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                v++;
            r.headers.emplace_back(line.substr(0, colon), line.substr(v));
        } else {
            r.headers.emplace_back(line, "");
        }
        pos = end + 2;
    }
}

// Tries to take a chunked body from in[pos...].  Returns the number of
// bytes it takes, 0 when it is not complete yet, or npos when the framing
// is broken (then all that is there is taken).
size_t take_chunked(const std::string &in, size_t pos, RecordedRequest &r) {
    size_t start = pos;
    std::string body;
    std::vector<std::string> size_lines;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        std::string line = in.substr(pos, eol - pos);
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(line.c_str(), &end, 16);
        if (line.empty() || end == line.c_str() || errno != 0)
            return std::string::npos;
        size_lines.push_back(line);
        pos = eol + 2;
        if (n == 0) {
            // Trailer fields up to the empty line.
            for (;;) {
                size_t t = in.find("\r\n", pos);
                if (t == std::string::npos)
                    return 0;
                bool empty = t == pos;
                pos = t + 2;
                if (empty)
                    break;
            }
            r.body = body;
            r.chunk_size_lines = size_lines;
            r.body_raw = in.substr(start, pos - start);
            return pos - start;
        }
        if (in.size() < pos + n + 2)
            return 0;
        body.append(in, pos, n);
        if (in.compare(pos + n, 2, "\r\n") != 0)
            return std::string::npos;
        pos += n + 2;
    }
}

}  // namespace

std::string RecordedRequest::Header(const std::string &name) const {
    for (const auto &h : headers)
        if (iequals(h.first, name))
            return h.second;
    return "";
}

size_t RecordedRequest::Count(const std::string &name) const {
    size_t n = 0;
    for (const auto &h : headers)
        if (iequals(h.first, name))
            n++;
    return n;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
    std::vector<std::string> names;
    for (const auto &h : headers)
        names.push_back(h.first);
    return names;
}

ScriptedHttpServer::ScriptedHttpServer() : ScriptedHttpServer(Options()) {}

ScriptedHttpServer::ScriptedHttpServer(const Options &options) : receive_buffer_(options.receive_buffer) {
    int family = options.ipv6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer_ > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (options.ipv6) {
        sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                               : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    set_nonblocking(fd);
    listen_fd_ = fd;
    thread_ = std::thread([this] { Run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable())
        thread_.join();
    for (auto &c : conns_)
        if (c->fd >= 0)
            close(c->fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wake_[0] >= 0)
        close(wake_[0]);
    if (wake_[1] >= 0)
        close(wake_[1]);
}

void ScriptedHttpServer::Wake() {
    if (wake_[1] >= 0) {
        char b = 1;
        ssize_t r = write(wake_[1], &b, 1);
        (void)r;
    }
}

void ScriptedHttpServer::Reply(const std::string &response, After after) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(Step{Step::kReply, response, after, nullptr});
}

void ScriptedHttpServer::Respond(Responder respond) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(Step{Step::kRespond, "", After::kKeepOpen, std::move(respond)});
}

void ScriptedHttpServer::CloseWithoutReply() {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(Step{Step::kCloseOnly, "", After::kClose, nullptr});
}

void ScriptedHttpServer::Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(Step{Step::kHold, "", After::kKeepOpen, nullptr});
}

bool ScriptedHttpServer::Send(size_t connection, const std::string &bytes) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (connection >= conns_.size() || conns_[connection]->closed)
            return false;
        conns_[connection]->pending_out += bytes;
    }
    Wake();
    return true;
}

void ScriptedHttpServer::Close(size_t connection) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (connection >= conns_.size())
            return;
        conns_[connection]->close_after_send = true;
    }
    Wake();
}

void ScriptedHttpServer::PauseReading(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        paused_ = paused;
    }
    Wake();
}

size_t ScriptedHttpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
}

size_t ScriptedHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

RecordedRequest ScriptedHttpServer::GetRequest(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < requests_.size() ? requests_[i] : RecordedRequest();
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::string ScriptedHttpServer::ReceivedBytes(size_t connection) const {
    std::lock_guard<std::mutex> lock(mu_);
    return connection < conns_.size() ? conns_[connection]->received : std::string();
}

size_t ScriptedHttpServer::TotalBytesReceived() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &c : conns_)
        n += c->received.size();
    return n;
}

bool ScriptedHttpServer::PeerClosed(size_t connection) const {
    std::lock_guard<std::mutex> lock(mu_);
    return connection < conns_.size() && conns_[connection]->peer_closed;
}

void ScriptedHttpServer::CloseConn(Conn &c) {
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.closed = true;
}

void ScriptedHttpServer::FlushOutput(Conn &c) {
    while (c.fd >= 0 && !c.pending_out.empty()) {
        ssize_t n = send(c.fd, c.pending_out.data(), c.pending_out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.pending_out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        c.pending_out.clear();  // the peer is gone
        break;
    }
    if (c.fd >= 0 && c.pending_out.empty() && c.close_after_send)
        CloseConn(c);
}

void ScriptedHttpServer::ParseRequests(size_t index) {
    Conn &c = *conns_[index];
    for (;;) {
        size_t head_end = c.received.find("\r\n\r\n", c.parsed);
        if (head_end == std::string::npos)
            return;
        RecordedRequest r;
        r.connection = index;
        r.head = c.received.substr(c.parsed, head_end + 4 - c.parsed);
        parse_head(r);
        size_t body_start = head_end + 4;
        size_t taken = 0;
        std::string te = r.Header("Transfer-Encoding");
        if (strcasestr(te.c_str(), "chunked") && !iequals(r.method, "CONNECT")) {
            r.chunked = true;
            taken = take_chunked(c.received, body_start, r);
            if (taken == 0)
                return;
            if (taken == std::string::npos) {
                r.malformed = true;
                taken = c.received.size() - body_start;
                r.body_raw = c.received.substr(body_start);
            }
        } else if (r.Count("Content-Length") > 0 && !iequals(r.method, "CONNECT")) {
            unsigned long long n = strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
            if (c.received.size() - body_start < n)
                return;
            taken = (size_t)n;
            r.body_raw = c.received.substr(body_start, taken);
            r.body = r.body_raw;
        }
        r.raw = c.received.substr(c.parsed, body_start + taken - c.parsed);
        c.parsed = body_start + taken;
        requests_.push_back(r);

        if (script_.empty())
            continue;
        Step step = script_.front();
        script_.pop_front();
        if (step.kind == Step::kReply)
            c.pending_out += step.response;
        if (step.kind == Step::kRespond)
            c.pending_out += step.respond(requests_.back(), &step.after);
        if (step.after == After::kClose)
            c.close_after_send = true;
    }
}

void ScriptedHttpServer::Run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                return;
            fds.push_back(pollfd{wake_[0], POLLIN, 0});
            fds.push_back(pollfd{listen_fd_, POLLIN, 0});
            for (auto &c : conns_) {
                short events = 0;
                if (!paused_ && !c->peer_closed)
                    events |= POLLIN;
                if (!c->pending_out.empty())
                    events |= POLLOUT;
                fds.push_back(pollfd{c->fd, events, 0});
            }
        }
        // The bound only keeps the thread responsive if a wake-up is lost.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (receive_buffer_ > 0)
                    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                conns_.push_back(std::move(c));
            }
        }
        // Connections accepted in this pass have no entry in fds yet.
        size_t polled = fds.size() - 2;
        for (size_t i = 0; i < conns_.size(); i++) {
            Conn &c = *conns_[i];
            if (c.fd < 0)
                continue;
            short revents = i < polled ? fds[i + 2].revents : 0;
            if (!paused_ && (revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[16384];
                for (;;) {
                    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.received.append(buf, (size_t)n);
                        if (receive_buffer_ > 0)
                            break;  // a small reader takes one piece per pass
                        continue;
                    }
                    if (n == 0)
                        c.peer_closed = true;
                    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        c.peer_closed = true;
                    break;
                }
                ParseRequests(i);
            }
            FlushOutput(c);
            if (c.peer_closed && c.pending_out.empty() && c.fd >= 0)
                CloseConn(c);
        }
    }
}

}  // namespace tolvnet_test
