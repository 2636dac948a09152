// tolvnet-cwmp: a CWMP (TR-069) device agent on libtolvnet, one event loop
// and no threads, for one device or a fleet of them in one process.
#ifndef TOLVNET_CWMP_AGENT_H
#define TOLVNET_CWMP_AGENT_H

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dovovi/cwmp/cwmp_tables.h>
#include <dovovi/dovoviio_base.h>
#include <dovovi/http_exchange.h>
#include <zelcsock.h>

#include "model.h"

namespace tolvnet_cwmp {

struct Options {
    std::string acs;
    std::string user, password;
    std::string cacert, cert, key;
    bool insecure = false;
    std::string model_file;
    std::string state_dir;
    bool once = false;
    unsigned retries = 0;      // with --once: failed attempts retried
    double retry_scale = 1.0;  // the back-off's waits multiplied by this
    unsigned sessions = 0;     // without --once: exit after this many completed (0: never)
    std::string serial;        // --serial; fleet: the prefix
    unsigned devices = 0;      // 0: one device (not fleet mode)
    double rate = 0;           // fleet: sessions started per second (0: all at once)
    std::string listen;        // connection requests: ADDR:PORT, or "" for none
    std::string ring = "tolvnet-cwmp";
    unsigned timeout = 30;
    bool quiet = false;
};

// What outlives the process, in the state folder.
struct Event {
    std::string code, key;
};
struct PendingDownload {
    bool pending = false;
    std::string key, file_type, url, user, password, target;
    uint32_t size = 0;
};
struct PendingTransfer {
    bool pending = false;
    std::string key;
    uint32_t fault = 0;
    std::string fault_string;
    long start = 0, complete = 0;
};
struct State {
    bool bootstrapped = false;
    std::vector<Event> events;
    std::set<std::string> changed;  // parameters whose value changed (passive or active)
    std::string parameter_key;
    std::string reboot_key;  // a Reboot asked for (with reboot_pending)
    bool reboot_pending = false;
    bool factory_reset_pending = false;
    PendingDownload download;
    PendingTransfer transfer;
    long schedule_due = 0;  // a ScheduleInform's time, 0 none
    std::string schedule_key;

    void AddEvent(const std::string &code, const std::string &key = "");
    bool HasEvent(const std::string &code) const;
};

// Why a session failed (the fleet's summary counts them).
enum FailCause {
    kFailNone = 0,
    kFailConnect,
    kFailAuth,
    kFailTimeout,
    kFailHttpStatus,
    kFailNotCwmp,
    kFailProtocol,
    kFailIo,
    kFailCauses
};
const char *FailCauseName(int cause);

// Milliseconds of the monotonic clock (session times, waits, timers).
long long NowMs();

class Fleet;

class Device : public dovovi::IBufferOutputStreamOwner {
  public:
    Device(const Options &options, std::shared_ptr<const Model> model, const std::string &serial,
           const std::string &state_dir, Fleet *fleet);
    ~Device() override;

    // Reads the state (events, values, pending actions) and adds "1 BOOT".
    bool Start(std::string *error);
    // Opens a session now (when none runs).
    void BeginSession();
    // Opens one for an active notification taken between sessions (not
    // while a failed session waits for its retry).
    void BeginSessionIfEvents();
    bool InSession() const { return in_session_; }
    bool Finished() const { return finished_; }
    int ExitCode() const { return exit_code_; }
    // Takes the value changes other processes reported through the ring.
    void TakeValueChanges(const std::string &name, const std::string &value);
    void SaveState();
    // Connection requests: the URL the listener took (a change of it is a
    // value change of ConnectionRequestURL), the credentials asked for, and
    // a request that came.
    void SetConnectionRequestUrl(const std::string &url);
    void ConnectionRequestCredentials(std::string *user, std::string *password) const;
    void ConnectionRequested();

    void StreamEnd(bool failed, unsigned char *data, unsigned long n) override;

    // Fleet figures.
    long long session_start_ms = 0;
    int last_cause = kFailNone;

  private:
    enum Step { kIdle, kSendingInform, kSendingRequest, kSendingOwn, kDownloading };
    void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Post(const std::string &body);
    void PostNext();
    static void ExchangeDone(dovovi::http_exchange *x, int outcome, void *arg);
    void OnAnswer(unsigned status, const unsigned char *data, unsigned long n);
    void Handle(cwmp::Envelope *env);
    void Answer(cwmp::Envelope *reply);
    void Fault(const char *id, uint32_t code, const char *text, cwmp::SetParameterValuesFault *list);
    void SessionEnded(bool ok, int cause, const std::string &why);
    void AfterSession();
    void StartDownload();
    static void DownloadDone(dovovi::http_exchange *x, int outcome, void *arg);
    void ScheduleRetry();
    void ArmPeriodic();
    static int TimerFired(ctimer *t, void *arg);
    std::string MakeInform();

    // Methods.
    cwmp::Envelope *Reply(uint32_t method, const char *id);
    void DoGetParameterValues(cwmp::Envelope *env, const char *id);
    void DoSetParameterValues(cwmp::Envelope *env, const char *id);
    void DoGetParameterNames(cwmp::Envelope *env, const char *id);
    void DoGetParameterAttributes(cwmp::Envelope *env, const char *id);
    void DoSetParameterAttributes(cwmp::Envelope *env, const char *id);
    void DoAddObject(cwmp::Envelope *env, const char *id);
    void DoDeleteObject(cwmp::Envelope *env, const char *id);
    void DoDownload(cwmp::Envelope *env, const char *id);
    std::string ValueOf(const Param &p) const;
    void SetParameterKey(const char *key);

    const Options &opt_;
    DeviceModel model_;
    std::string serial_;
    std::string state_dir_;
    Fleet *fleet_;
    State state_;

    // The stream comes first: the exchange delivers into it.
    dovovi::BufferOutputStream stream_;
    dovovi::http_exchange exchange_;
    zelssl_params tls_ = {};
    std::string url_;  // the ACS URL of this session (a redirect changes it)
    Step step_ = kIdle;
    std::string body_;  // the request in flight
    std::string next_;  // the next request, once this exchange is over
    bool have_next_ = false;
    bool ended_ = false;  // the ACS ended the session (204 or empty 200)
    bool in_session_ = false;
    bool informed_ = false;
    bool hold_ = false;
    bool transfer_sent_ = false;
    bool failed_ = false;
    int cause_ = kFailNone;
    std::string why_;
    unsigned redirects_ = 0;
    size_t events_sent_ = 0;
    std::set<std::string> changed_sent_;
    unsigned retry_count_ = 0;
    unsigned completed_ = 0;
    bool finished_ = false;
    int exit_code_ = 1;
    const char *ns_ = nullptr;  // the ACS's cwmp namespace
    ctimer *timer_ = nullptr;
    long long boot_ms_ = 0;
    bool periodic_ = false;  // the timer armed is the periodic inform's

    // Download.
    class FileStream;
    FileStream *file_ = nullptr;
    dovovi::http_exchange *download_ = nullptr;
    long download_start_ = 0;
    std::string download_path_;
};

}  // namespace tolvnet_cwmp

#endif
