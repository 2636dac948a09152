// The event loop of the socket library, its resolver and the resolver's
// configuration (hosts table, name servers, query timeouts).
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <signal.h>
#include <errno.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace zelcsock {
namespace {

struct HostEntry {
    std::string name;  // lower case
    csock_sockaddr addr;
};

event_base *g_base = nullptr;
event *g_run_once_timer = nullptr;
evdns_base *g_dns = nullptr;
bool g_custom_config = false;  // a test or daemon configured the resolver
bool g_system_loaded = false;  // the system's files were read
std::vector<HostEntry> g_hosts;
unsigned g_timeout_ms = 5000;
unsigned g_attempts = 3;

void run_once_timeout(evutil_socket_t, short, void *) {}

// The platform prints nothing; libevent's messages are dropped.
void quiet_log(int, const char *) {}

void apply_timeouts() {
    if (!g_dns)
        return;
    char value[32];
    snprintf(value, sizeof value, "%u.%03u", g_timeout_ms / 1000, g_timeout_ms % 1000);
    evdns_base_set_option(g_dns, "timeout:", value);
    snprintf(value, sizeof value, "%u", g_attempts);
    evdns_base_set_option(g_dns, "attempts:", value);
}

std::string lower(const char *s, size_t n) {
    std::string out(s, n);
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

// Reads a hosts file into table; false when it cannot be opened.
bool read_hosts(const char *path, std::vector<HostEntry> &table) {
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char *hash = strchr(line, '#');
        if (hash)
            *hash = '\0';
        char *save = nullptr;
        char *addr = strtok_r(line, " \t\r\n", &save);
        if (!addr)
            continue;
        csock_sockaddr sa;
        memset(&sa, 0, sizeof sa);
        uint8_t a6[16];
        struct in_addr a4;
        if (inet_pton(AF_INET, addr, &a4) == 1)
            csock_sockaddr_set_ipv4(&sa, ntohl(a4.s_addr), 0);
        else if (inet_pton(AF_INET6, addr, a6) == 1)
            csock_sockaddr_set_ipv6(&sa, a6, 0);
        else
            continue;
        for (char *name = strtok_r(nullptr, " \t\r\n", &save); name; name = strtok_r(nullptr, " \t\r\n", &save))
            table.push_back(HostEntry{lower(name, strlen(name)), sa});
    }
    fclose(f);
    return true;
}

void load_system_config() {
    if (g_custom_config || g_system_loaded || !g_dns)
        return;
    g_system_loaded = true;
    evdns_base_resolv_conf_parse(g_dns, DNS_OPTIONS_ALL, "/etc/resolv.conf");
    apply_timeouts();
    std::vector<HostEntry> table;
    if (read_hosts("/etc/hosts", table))
        g_hosts.swap(table);
}

// Switches to the caller's own configuration: the system's files are not
// read from now on, and what was read from them is dropped.
void take_custom_config() {
    if (g_custom_config)
        return;
    g_custom_config = true;
    if (g_system_loaded) {
        g_hosts.clear();
        if (g_dns) {
            evdns_base_clear_nameservers_and_suspend(g_dns);
            evdns_base_search_clear(g_dns);
            evdns_base_resume(g_dns);
        }
    }
}

}  // namespace

event_base *loop_base() {
    if (g_base)
        return g_base;
    event_set_log_callback(quiet_log);
    // A write to a connection the peer closed must fail with EPIPE, not end
    // the process.  A handler the daemon installed is left alone.
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    event_base *base = event_base_new();
    if (!base)
        return nullptr;
    event *timer = evtimer_new(base, run_once_timeout, nullptr);
    if (!timer) {
        event_base_free(base);
        return nullptr;
    }
    g_base = base;
    g_run_once_timer = timer;
    return g_base;
}

evdns_base *loop_dns(bool load_system) {
    if (!g_dns) {
        event_base *base = loop_base();
        if (!base)
            return nullptr;
        // No name servers until configured; the resolver's sockets only
        // keep the loop alive while queries are under way.
        g_dns = evdns_base_new(base, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
        if (!g_dns)
            return nullptr;
        apply_timeouts();
    }
    if (load_system)
        load_system_config();
    return g_dns;
}

unsigned hosts_lookup(const char *name, int family, csock_sockaddr *out, unsigned max) {
    if (!g_custom_config)
        loop_dns(true);  // reads the system's files on first use
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.')
        n--;  // "host." is the same name as "host"
    std::string key = lower(name, n);
    unsigned count = 0;
    for (const HostEntry &e : g_hosts) {
        if (count >= max)
            break;
        if (e.name != key)
            continue;
        if (family != 0 && e.addr.u.sa.sa_family != family)
            continue;
        bool dup = false;
        for (unsigned i = 0; i < count && !dup; i++)
            dup = memcmp(&out[i], &e.addr, sizeof e.addr) == 0;
        if (!dup)
            out[count++] = e.addr;
    }
    return count;
}

void resolver_timeouts(unsigned *timeout_ms, unsigned *attempts) {
    *timeout_ms = g_timeout_ms;
    *attempts = g_attempts;
}

}  // namespace zelcsock

using namespace zelcsock;

extern "C" {

int csock_loop_init(void) { return loop_dns(false) ? 0 : -1; }

int csock_loop_run(void) {
    event_base *base = loop_base();
    if (!base)
        return -1;
    return event_base_dispatch(base) < 0 ? -1 : 0;
}

int csock_loop_run_once(unsigned int timeout_ms) {
    event_base *base = loop_base();
    if (!base)
        return -1;
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    evtimer_add(g_run_once_timer, &tv);
    int rc = event_base_loop(base, EVLOOP_ONCE);
    evtimer_del(g_run_once_timer);
    return rc < 0 ? -1 : 0;
}

void csock_loop_stop(void) {
    if (g_base)
        event_base_loopbreak(g_base);
}

void csock_loop_shutdown(void) {
    sock_loop_shutdown();
    timer_loop_shutdown();
    if (g_dns) {
        evdns_base_free(g_dns, 0);
        g_dns = nullptr;
    }
    if (g_run_once_timer) {
        event_free(g_run_once_timer);
        g_run_once_timer = nullptr;
    }
    if (g_base) {
        event_base_free(g_base);
        g_base = nullptr;
    }
    g_system_loaded = false;
    if (!g_custom_config)
        g_hosts.clear();
}

int csock_loop_set_hosts_file(const char *path) {
    take_custom_config();
    std::vector<HostEntry> table;
    bool ok = true;
    if (path)
        ok = read_hosts(path, table);
    g_hosts.swap(table);
    return ok ? 0 : -1;
}

int csock_loop_set_nameservers(const char *servers) {
    take_custom_config();
    evdns_base *dns = loop_dns(false);
    if (!dns)
        return -1;
    // Parse the whole list first, so that a bad entry leaves no servers.
    std::vector<std::pair<struct sockaddr_storage, int>> parsed;
    const char *p = servers ? servers : "";
    bool ok = true;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        while (n > 0 && isspace((unsigned char)*p)) {
            p++;
            n--;
        }
        while (n > 0 && isspace((unsigned char)p[n - 1]))
            n--;
        if (n > 0) {
            std::string entry(p, n);
            struct sockaddr_storage ss;
            int len = (int)sizeof ss;
            memset(&ss, 0, sizeof ss);
            if (evutil_parse_sockaddr_port(entry.c_str(), (struct sockaddr *)&ss, &len) != 0) {
                ok = false;
                break;
            }
            if (ss.ss_family == AF_INET) {
                struct sockaddr_in *in = (struct sockaddr_in *)&ss;
                if (in->sin_port == 0)
                    in->sin_port = htons(53);
            } else if (ss.ss_family == AF_INET6) {
                struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
                if (in6->sin6_port == 0)
                    in6->sin6_port = htons(53);
            } else {
                ok = false;
                break;
            }
            parsed.emplace_back(ss, len);
        }
        if (!end)
            break;
        p = end + 1;
    }
    dns_fail_all_pending();
    evdns_base_clear_nameservers_and_suspend(dns);
    if (ok)
        for (auto &server : parsed)
            if (evdns_base_nameserver_sockaddr_add(dns, (struct sockaddr *)&server.first, (ev_socklen_t)server.second,
                                                   0) != 0)
                ok = false;
    if (!ok)
        evdns_base_clear_nameservers_and_suspend(dns);
    evdns_base_resume(dns);
    return ok ? 0 : -1;
}

int csock_loop_set_resolver_timeout(unsigned int timeout_ms, unsigned int attempts) {
    if (timeout_ms < 10 || attempts < 1 || attempts > 255 || timeout_ms > 3600000)
        return -1;
    g_timeout_ms = timeout_ms;
    g_attempts = attempts;
    apply_timeouts();
    return 0;
}

}  // extern "C"
