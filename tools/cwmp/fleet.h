// Fleet mode of tolvnet-cwmp: many devices in one process and one event
// loop, for load tests of an ACS.
#ifndef TOLVNET_CWMP_FLEET_H
#define TOLVNET_CWMP_FLEET_H

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <dovovi/ratelimiter.h>

#include "agent.h"

namespace tolvnet_cwmp {

// Set by SIGTERM and SIGINT: the loops end.
extern volatile sig_atomic_t g_stop_requested;

// The sessions start at the rate asked for: a tick every 5 ms starts those
// that are due since the start, and the library's rate limiter holds them
// to at most the rate in any window of a second.
class Fleet : public dovovi::CRateLimiter {
  public:
    Fleet(const Options &options, std::shared_ptr<const Model> model);
    ~Fleet();
    // Makes the devices, runs their sessions at the rate asked for, prints
    // the progress line and the summary.  The exit code: 0 when every
    // session completed.
    int Run();
    // Called by a device at the end of each session.
    void SessionEnded(Device *device, bool ok, int cause);

  private:
    static int Tick(ctimer *t, void *arg);
    void Progress(bool last);

    const Options &opt_;
    std::shared_ptr<const Model> model_;
    std::vector<Device *> devices_;
    size_t started_ = 0;
    size_t completed_ = 0;
    size_t failed_ = 0;
    size_t failed_by_cause_[kFailCauses] = {};
    std::vector<unsigned> latencies_ms_;
    long long start_ms_ = 0;
    long long last_progress_ms_ = 0;
    ctimer *timer_ = nullptr;
};

}  // namespace tolvnet_cwmp

#endif
