#include "receiver_harness.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loop_wait.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

namespace tolvnet_test {

void RecordingStream::Start(bool discard) {
    events.push_back(discard ? "S1" : "S0");
    content.clear();
}

void RecordingStream::Line(char *text) {
    events.push_back(std::string("L:") + text);
    content += text;
    content += '\n';
    bytes_total += strlen(text) + 1;
}

void RecordingStream::Binary(unsigned char *data, unsigned long n) {
    std::string bytes(reinterpret_cast<char *>(data), n);
    if (!keep_blocks && !events.empty() && events.back().compare(0, 2, "B:") == 0)
        events.back() += bytes;
    else
        events.push_back("B:" + bytes);
    content += bytes;
    bytes_total += n;
}

void RecordingStream::End() {
    EndRecord e;
    if (receiver) {
        e.status = receiver->GetHttpStatusCode();
        e.complete = receiver->GotCompleteContent();
        e.connection_close = receiver->IsConnectionClosed();
        e.gzip_failed = receiver->gzip_failed;
        e.failure_code = receiver->failure_code;
        if (receiver->GetLocationHeader())
            e.location = receiver->GetLocationHeader();
        for (stringlist *l = receiver->GetLinkHeaderList(); l; l = l->next)
            e.links.push_back(l->str);
    }
    e.content = content;
    ends.push_back(e);
    events.push_back("E" + std::to_string(e.status) + (e.complete ? "+" : "-"));
    if (on_end)
        on_end();
}

std::string RecordingStream::Log() const {
    std::string s;
    for (const std::string &e : events) {
        if (!s.empty())
            s += '|';
        s += e;
    }
    return s;
}

void GatedReceiver::connected() {
    connected_count++;
    if (inner)
        inner->connected();
}

void GatedReceiver::receive() {
    if (!gated && inner)
        inner->receive();
}

void GatedReceiver::disconnected(int reason) {
    disconnected_count++;
    last_reason = reason;
    if (inner)
        inner->disconnected(reason);
    if (on_disconnected)
        on_disconnected(reason);
}

ReceiverLink::ReceiverLink(dovovi::http_receiver *r) : receiver(r), gate(r) {
    if (r)
        r->client = &client;
}

ReceiverLink::~ReceiverLink() {
    client.abort_any_connection();
    if (fd >= 0)
        close(fd);
    // Let the platform deliver what is still due for the dropped socket.
    RunLoopFor(1);
}

bool ReceiverLink::Open(dovovi::ehttpmethod method, const char *uri) {
    if (!listener.ok())
        return false;
    if (fd >= 0) {
        close(fd);  // a new connection replaces the old one
        fd = -1;
    }
    server_input.clear();
    server_parsed = 0;
    csock_sockaddr to = listener.address();
    int connected_before = gate.connected_count;
    if (client.connect_ex(false, &to, 60, nullptr, nullptr, &gate) != 0)
        return false;
    if (!RunLoopUntil([&] {
            return (fd < 0 ? (fd = listener.TryAccept()) : fd) >= 0 && gate.connected_count > connected_before;
        }))
        return false;
    if (client.request_begin_ex(method, "test.invalid", uri) != 0)
        return false;
    if (client.request_end(nullptr) != 0)
        return false;
    return !ReadRequest().empty();
}

std::string ReceiverLink::ReadRequest(unsigned bound_ms) {
    std::string request;
    RunLoopUntil(
        [&] {
            ReadSome(fd, &server_input);
            size_t head_end = server_input.find("\r\n\r\n", server_parsed);
            if (head_end == std::string::npos)
                return false;
            size_t body = 0;
            std::string head = server_input.substr(server_parsed, head_end - server_parsed);
            for (size_t pos = 0; pos < head.size();) {
                size_t eol = head.find("\r\n", pos);
                if (eol == std::string::npos)
                    eol = head.size();
                std::string line = head.substr(pos, eol - pos);
                if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                    body = strtoul(line.c_str() + 15, nullptr, 10);
                pos = eol + 2;
            }
            size_t end = head_end + 4 + body;
            if (server_input.size() < end)
                return false;
            request = server_input.substr(server_parsed, end - server_parsed);
            server_parsed = end;
            return true;
        },
        bound_ms);
    return request;
}

static bool SendWithLoop(int fd, const std::string &bytes) {
    size_t done = 0;
    long long start = MonotonicMs();
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (MonotonicMs() - start > kLoopBoundMs)
            return false;
        csock_loop_run_once(10);
    }
    return true;
}

bool ReceiverLink::Feed(const std::string &bytes) {
    if (fd < 0)
        return false;
    csock *s = client.GetCsock();
    if (!s)
        return true;  // the client has left the connection: nothing more is read
    size_t before = csock_input_bytes_left(s);
    if (!SendWithLoop(fd, bytes))
        return false;
    if (!gate.gated)
        return true;
    if (!RunLoopUntil([&] { return client.GetCsock() != s || csock_input_bytes_left(s) >= before + bytes.size(); }))
        return false;
    Read();
    return true;
}

bool ReceiverLink::FeedCut(const std::string &bytes, const std::vector<size_t> &cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size())
            continue;
        if (!Feed(bytes.substr(from, cut - from)))
            return false;
        from = cut;
    }
    return Feed(bytes.substr(from));
}

void ReceiverLink::Read() {
    if (client.GetCsock() && receiver)
        receiver->receive();
}

bool ReceiverLink::ClosePeer() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    return WaitDisconnected();
}

bool ReceiverLink::WaitClientClosed() {
    return RunLoopUntil([&] {
        bool eof = false;
        ReadSome(fd, &server_input, &eof);
        return eof;
    });
}

bool ReceiverLink::WaitDisconnected() {
    int before = gate.disconnected_count;
    if (client.IsDisconnected() && before > 0)
        return true;
    return RunLoopUntil([&] { return gate.disconnected_count > before || client.IsDisconnected(); });
}

std::string Chunked(const std::string &data, size_t piece) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = data.size() - at < piece ? data.size() - at : piece;
        char size[24];
        snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + data.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string RunCut(const std::string &response, const std::vector<size_t> &cuts, bool binary_default,
                   dovovi::ehttpmethod method) {
    dovovi::http_receiver r;
    RecordingStream out(&r);
    r.output = &out;
    r.binary_default = binary_default;
    std::string log;
    {
        ReceiverLink link(&r);
        if (!link.Open(method))
            return "";
        if (!link.FeedCut(response, cuts))
            return "";
        if (!link.client.IsDisconnected() && !link.ClosePeer())
            return "";
        log = out.Log();
    }
    return log;
}

}  // namespace tolvnet_test
