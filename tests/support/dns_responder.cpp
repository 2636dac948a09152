#include "dns_responder.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvnet_test {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

}  // namespace

DnsResponder::DnsResponder() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

std::string DnsResponder::server() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsResponder::AddAddress(const std::string &name, const std::string &literal) {
    std::lock_guard<std::mutex> g(lock_);
    Entry &e = table_[lower(name)];
    uint8_t buf[16];
    if (inet_pton(AF_INET, literal.c_str(), buf) == 1)
        e.a.emplace_back(buf, buf + 4);
    else if (inet_pton(AF_INET6, literal.c_str(), buf) == 1)
        e.aaaa.emplace_back(buf, buf + 16);
}

void DnsResponder::SetNxdomain(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    table_[lower(name)].nxdomain = true;
}

void DnsResponder::SetSilent(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    table_[lower(name)].silent = true;
}

void DnsResponder::SetUnknownNxdomain(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    unknown_nxdomain_ = on;
}

int DnsResponder::QueriesFor(const std::string &name) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = asked_.find(lower(name));
    return it == asked_.end() ? 0 : it->second;
}

void DnsResponder::Serve() {
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t q[1500];
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd_, q, sizeof q, 0, (struct sockaddr *)&from, &fromlen);
        if (n <= 0)
            continue;
        queries_++;
        bool drop = false;
        std::vector<uint8_t> reply = Answer(q, (size_t)n, &drop);
        if (!drop && !reply.empty())
            sendto(fd_, reply.data(), reply.size(), 0, (struct sockaddr *)&from, fromlen);
    }
}

std::vector<uint8_t> DnsResponder::Answer(const uint8_t *q, size_t n, bool *drop) {
    if (n < 12 || (q[2] & 0x80))
        return {};
    // The question: labels, then type and class.
    size_t at = 12;
    std::string name;
    while (at < n && q[at] != 0) {
        size_t len = q[at];
        if (len > 63 || at + 1 + len > n)
            return {};
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char *>(q + at + 1), len);
        at += 1 + len;
    }
    if (at + 5 > n)
        return {};
    at++;
    uint16_t qtype = (uint16_t)(q[at] << 8 | q[at + 1]);
    size_t question_end = at + 4;

    std::lock_guard<std::mutex> g(lock_);
    std::string key = lower(name);
    asked_[key]++;
    auto it = table_.find(key);
    int rcode = 0;
    const std::vector<std::vector<uint8_t>> *records = nullptr;
    if (it != table_.end()) {
        if (it->second.silent) {
            *drop = true;
            return {};
        }
        if (it->second.nxdomain)
            rcode = 3;
        else if (qtype == 1)
            records = &it->second.a;
        else if (qtype == 28)
            records = &it->second.aaaa;
    } else if (unknown_nxdomain_) {
        rcode = 3;
    }
    std::vector<uint8_t> r(q, q + question_end);
    r[2] = (uint8_t)(0x80 | (q[2] & 0x01));  // QR, RD copied
    r[3] = (uint8_t)(0x80 | rcode);          // RA, rcode
    r[4] = 0;
    r[5] = 1;
    size_t count = records ? records->size() : 0;
    r[6] = (uint8_t)(count >> 8);
    r[7] = (uint8_t)count;
    r[8] = r[9] = r[10] = r[11] = 0;
    for (size_t i = 0; i < count; i++) {
        const std::vector<uint8_t> &rd = (*records)[i];
        const uint8_t rr[] = {0xC0, 0x0C, (uint8_t)(qtype >> 8),     (uint8_t)qtype,    0, 1, 0, 0,
                              0,    60,   (uint8_t)(rd.size() >> 8), (uint8_t)rd.size()};
        r.insert(r.end(), rr, rr + sizeof rr);
        r.insert(r.end(), rd.begin(), rd.end());
    }
    return r;
}

HostsFile::HostsFile(const std::vector<std::string> &lines) : dir_("tolvnet-hosts") {
    if (!dir_.ok())
        return;
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    path_ = dir_.Write("hosts", text);
}

}  // namespace tolvnet_test
