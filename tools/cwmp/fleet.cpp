// Fleet mode: N devices, each with its own model copy on write, state and
// session, on the one event loop of the process.
#include "fleet.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <zelcsock_loop.h>

namespace tolvnet_cwmp {

volatile sig_atomic_t g_stop_requested = 0;

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
long StatusKiB(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long v = 0;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            v = atol(line + n + 1);
    fclose(f);
    return v;
}

double CpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

Fleet::Fleet(const Options &options, std::shared_ptr<const Model> model) : opt_(options), model_(std::move(model)) {}

Fleet::~Fleet() {
    if (timer_)
        ctimer_unsetup_internal(&timer_, CTIMER_KIND);
    for (Device *d : devices_)
        delete d;
}

void Fleet::SessionEnded(Device *device, bool ok, int cause) {
    if (ok) {
        completed_++;
        latencies_ms_.push_back((unsigned)(NowMs() - device->session_start_ms));
    } else {
        failed_++;
        failed_by_cause_[cause < kFailCauses ? cause : 0]++;
    }
}

int Fleet::Tick(ctimer *, void *arg) {
    Fleet *f = static_cast<Fleet *>(arg);
    size_t n = f->devices_.size();
    size_t due = n;
    if (f->opt_.rate > 0)
        due = std::min(n, (size_t)((double)(NowMs() - f->start_ms_) * f->opt_.rate / 1000.0) + 1);
    while (f->started_ < due && !f->TooManyEvents())
        f->devices_[f->started_++]->BeginSession();
    if (f->started_ < n)
        ctimer_setup_internal(nullptr, &f->timer_, CTIMER_KIND, 0, 5, 1, Tick, f, nullptr, nullptr);
    return 0;
}

void Fleet::Progress(bool last) {
    double s = (double)(NowMs() - start_ms_) / 1000.0;
    fprintf(stderr, "\r%.1f s: %zu started, %zu completed, %zu failed of %zu devices%s", s, started_, completed_,
            failed_, devices_.size(), last ? "\n" : "");
    fflush(stderr);
}

int Fleet::Run() {
    // One descriptor per device in session.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (!opt_.state_dir.empty() && mkdir(opt_.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "tolvnet-cwmp: %s: %s\n", opt_.state_dir.c_str(), strerror(errno));
        return 1;
    }
    long rss0 = StatusKiB("VmRSS");
    std::string prefix = opt_.serial.empty() ? "TV" : opt_.serial;
    devices_.reserve(opt_.devices);
    for (unsigned i = 0; i < opt_.devices; i++) {
        char serial[64];
        snprintf(serial, sizeof serial, "%s%06u", prefix.c_str(), i + 1);
        std::string dir = opt_.state_dir.empty() ? std::string() : opt_.state_dir + "/" + serial;
        Device *d = new (std::nothrow) Device(opt_, model_, serial, dir, this);
        std::string error;
        if (!d || !d->Start(&error)) {
            fprintf(stderr, "tolvnet-cwmp: device %s: %s\n", serial, d ? error.c_str() : "no memory");
            delete d;
            return 1;
        }
        devices_.push_back(d);
    }
    long rss_idle = StatusKiB("VmRSS");
    double cpu0 = CpuSeconds();
    start_ms_ = last_progress_ms_ = NowMs();
    if (opt_.rate >= 1)
        Config((unsigned)(opt_.rate + 0.5), 1000);
    else if (opt_.rate > 0)
        Config(1, (unsigned)(1000 / opt_.rate + 0.5));
    Tick(nullptr, this);
    size_t n = devices_.size();
    for (;;) {
        bool all = true;
        for (size_t i = 0; all && i < started_; i++)
            all = devices_[i]->Finished();
        if ((all && started_ == n) || g_stop_requested)
            break;
        csock_loop_run_once(100);
        if (NowMs() - last_progress_ms_ >= 1000) {
            last_progress_ms_ = NowMs();
            Progress(false);
        }
    }
    double seconds = (double)(NowMs() - start_ms_) / 1000.0;
    double cpu = CpuSeconds() - cpu0;
    Progress(true);
    std::sort(latencies_ms_.begin(), latencies_ms_.end());
    auto pct = [&](double p) {
        if (latencies_ms_.empty())
            return 0u;
        size_t i = (size_t)(p / 100.0 * (double)(latencies_ms_.size() - 1) + 0.5);
        return latencies_ms_[i];
    };
    size_t sessions = completed_ + failed_;
    printf("devices: %zu, sessions completed: %zu, failed: %zu\n", n, completed_, failed_);
    for (int c = 1; c < kFailCauses; c++)
        if (failed_by_cause_[c])
            printf("  failed (%s): %zu\n", FailCauseName(c), failed_by_cause_[c]);
    printf("time: %.2f s, %.0f sessions/s\n", seconds, seconds > 0 ? (double)sessions / seconds : 0.0);
    printf("latency ms: p50 %u, p90 %u, p99 %u, max %u\n", pct(50), pct(90), pct(99), pct(100));
    printf("cpu per session: %.1f us\n", sessions ? cpu * 1e6 / (double)sessions : 0.0);
    long hwm = StatusKiB("VmHWM");
    printf("memory per device: %.2f KiB idle, %.2f KiB at the peak\n", n ? (double)(rss_idle - rss0) / (double)n : 0.0,
           n ? (double)(hwm - rss0) / (double)n : 0.0);
    return failed_ == 0 && completed_ == n && !g_stop_requested ? 0 : 1;
}

}  // namespace tolvnet_cwmp
