// A small DNS responder on loopback for resolver tests, and a hosts-file
// helper, so that no test sends a query to the machine's name server.
//
//   tolvnet_test::DnsResponder dns;                 // UDP on 127.0.0.1, free port
//   dns.AddAddress("svc.test", "127.0.0.1");        // A record
//   dns.AddAddress("svc.test", "::1");              // AAAA record
//   dns.SetNxdomain("gone.test");                   // answers NXDOMAIN
//   dns.SetSilent("slow.test");                     // never answers
//   csock_loop_set_nameservers(dns.server().c_str());
//
//   tolvnet_test::HostsFile hosts({"127.0.0.1 db.test", "::1 db6.test"});
//   csock_loop_set_hosts_file(hosts.path().c_str());
//
// The responder runs on a thread of its own until it is destroyed.  Names
// are compared without regard to case and the question is echoed as it was
// asked (the resolver checks the case of its randomised questions).  A name
// with no records and no mode answers NOERROR with no answer (no data), or
// NXDOMAIN when SetUnknownNxdomain(true) was called.
#ifndef TOLVNET_TEST_DNS_RESPONDER_H
#define TOLVNET_TEST_DNS_RESPONDER_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace tolvnet_test {

class DnsResponder {
  public:
    DnsResponder();
    ~DnsResponder();
    DnsResponder(const DnsResponder &) = delete;
    DnsResponder &operator=(const DnsResponder &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // "127.0.0.1:port", as csock_loop_set_nameservers() takes it.
    std::string server() const;

    // Adds an A (IPv4 literal) or AAAA (IPv6 literal) record for name.
    void AddAddress(const std::string &name, const std::string &literal);
    void SetNxdomain(const std::string &name);
    void SetSilent(const std::string &name);
    void SetUnknownNxdomain(bool on);

    // Queries received so far, and those for one name (any type).
    int queries() const { return queries_.load(); }
    int QueriesFor(const std::string &name) const;

  private:
    struct Entry {
        std::vector<std::vector<uint8_t>> a, aaaa;
        bool nxdomain = false, silent = false;
    };
    void Serve();
    std::vector<uint8_t> Answer(const uint8_t *q, size_t n, bool *drop);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    mutable std::mutex lock_;
    std::map<std::string, Entry> table_;
    std::map<std::string, int> asked_;
    bool unknown_nxdomain_ = false;
    std::thread thread_;
};

// A hosts file in a temporary folder, removed on destruction; path() is
// empty when the folder could not be made.
class HostsFile {
  public:
    explicit HostsFile(const std::vector<std::string> &lines);
    const std::string &path() const { return path_; }

  private:
    TempDir dir_;
    std::string path_;
};

}  // namespace tolvnet_test

#endif
