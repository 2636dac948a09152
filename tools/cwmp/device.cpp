// One managed device: its sessions with the ACS, the methods done on its
// model, the state it keeps across restarts.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <dovovi/dovovi_slab.h>
#include <dovovi/xmldata.h>
#include <zelslab.h>

#include "agent.h"
#include "fleet.h"

namespace tolvnet_cwmp {

namespace {

// Each client gets its own slab copy of this text, one for the session exchange and one for each
// download exchange.
const char kUserAgent[] = "tolvnet-cwmp/1.0";

// The parameters every Inform carries (TR-181 Device:2 forced inform).
const char *const kForcedInform[] = {
    "Device.DeviceInfo.HardwareVersion",
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.ProvisioningCode",
    "Device.ManagementServer.ParameterKey",
    "Device.ManagementServer.ConnectionRequestURL",
};

// What GetRPCMethods reports to the ACS. The list is kept by hand beside the switch in Handle, so
// a method added to or taken from one must change in the other.
const char *const kMethods[] = {"GetRPCMethods",      "GetParameterNames",      "GetParameterValues",
                                "SetParameterValues", "GetParameterAttributes", "SetParameterAttributes",
                                "AddObject",          "DeleteObject",           "Reboot",
                                "Download",           "ScheduleInform",         "FactoryReset"};

// TR-069 fault codes.
const char *FaultText(uint32_t code) {
    // The code is also logged and sent as a number, so a code without a case of its own still
    // reaches the ACS correctly and only its text falls back to "Fault".
    switch (code) {
    case 9000: return "Method not supported";
    case 9002: return "Internal error";
    case 9003: return "Invalid arguments";
    case 9004: return "Resources exceeded";
    case 9005: return "Invalid parameter name";
    case 9006: return "Invalid parameter type";
    case 9007: return "Invalid parameter value";
    case 9008: return "Attempt to set a non-writable parameter";
    case 9010: return "File transfer failure";
    default: return "Fault";
    }
}

// Strings put into a message are slab copies, because the whole envelope is later released in one
// call to FreeParsedXMLStructComplete. The copy ends at the first NUL byte.
char *Dup(const std::string &s) { return DOVOVI_SLAB_STRDUP(s.c_str()); }

// Gives null when the structure could not be made, which is why callers test the result before
// they fill it in.
void *Alloc(dovovi::XMLStructDescription *desc) {
    void *p = nullptr;
    dovovi::AllocXMLParsedStruct(desc, &p);
    return p;
}

// Lets the XML generator write into a std::string. The string belongs to the caller and must
// outlive the sink.
struct StringSink : dovovi::IStreamer {
    std::string *text;
    explicit StringSink(std::string *t) : text(t) {}
    void out_bytes(char const *data, unsigned long n) override { text->append(data, n); }
};

// The message as text in the peer's namespace; "" when memory ran short.
std::string Write(cwmp::Envelope *env, const char *ns) {
    // The declaration is put in by hand before the generator runs, so an error has to be turned
    // into an empty string at the end. Otherwise a caller testing for empty would take the bare
    // declaration for a message.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    StringSink sink(&text);
    dovovi::xml_generator g(&sink, true);
    cwmp::SetupGenerator(g, ns);
    g.GenStructOptional("", &cwmp::envelope_desc, env);
    g.leave_all_nodes();
    return g.error ? std::string() : text;
}

// The strings of a list the parser filled from the front, in document
// order.
std::vector<std::string> Names(const dovovi::string_list_elem *l) {
    // The parser puts each new element at the head, so the list runs backwards: names sent as A,
    // B, C are linked C, B, A and the reverse restores A, B, C. An element without text becomes
    // "", which the model lookups take as the whole model.
    std::vector<std::string> v;
    for (; l; l = l->next)
        v.push_back(l->str ? l->str : "");
    std::reverse(v.begin(), v.end());
    return v;
}

// Written whole or not at all: a temporary file, synced, renamed.
bool WriteFileAtomic(const std::string &path, const std::string &text) {
    // The temporary file lies beside the target, so the rename stays within one file system and
    // replaces the old file in one step. A failure before that leaves the old file as it was.
    std::string tmp = path + ".tmp";
    // Mode 0600 because the saved state can hold download passwords in plain text.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the data, so the loop goes on from the bytes already done.
        // An interrupted call is repeated, and any other error or a zero result gives up.
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)w;
    }
    // The data must be on disk before the rename. Otherwise a power cut could leave the new name
    // on a file whose content never arrived. The descriptor is closed even when the sync failed.
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Monotonic time, so up time and session times do not jump when the wall clock is set. It says
// nothing about the date; times that go to the ACS or must survive a restart use time() instead.
long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const char *FailCauseName(int cause) {
    // Indexed by the kFail values, so the order here must follow theirs and the length must match
    // kFailCauses.
    static const char *const names[] = {"none",        "connect",  "authentication", "timeout",
                                        "HTTP status", "not CWMP", "protocol",       "state I/O"};
    return cause >= 0 && cause < kFailCauses ? names[cause] : "unknown";
}

// Queues an event unless it is there already. Codes starting with 'M' carry a command key and
// count as equal only when the key matches too, so "M Reboot" with keys a and b gives two entries.
// Other codes appear once, however often they are raised, and the first key stays. This lets
// BeginSession add the transfer events again at each retry.
void State::AddEvent(const std::string &code, const std::string &key) {
    for (const Event &e : events)
        if (e.code == code && (code[0] != 'M' || e.key == key))
            return;
    // New events go at the end. SessionEnded relies on this order to tell the events an Inform
    // carried from those that came later.
    events.push_back({code, key});
}

bool State::HasEvent(const std::string &code) const {
    for (const Event &e : events)
        if (e.code == code)
            return true;
    return false;
}

// A download's content straight into a file; counts the bytes.
class Device::FileStream : public dovovi::IOutputStream {
  public:
    explicit FileStream(FILE *f) : file(f) {}
    // Begins an answer's body. The file is rewound and emptied and the count set to zero, so the
    // body of an earlier answer on the same exchange does not stay in front of the real content.
    void Start(bool) override {
        bytes = 0;
        if (file) {
            rewind(file);
            if (ftruncate(fileno(file), 0) != 0)
                failed = true;
        }
    }
    // Text arrives without its line end, so one newline is written back and counted with the rest.
    void Line(char *text) override {
        Binary(reinterpret_cast<unsigned char *>(text), strlen(text));
        Binary(reinterpret_cast<unsigned char *>(const_cast<char *>("\n")), 1);
    }
    // Bytes are counted even without a file, so the size check in DownloadDone also works when the
    // device has no state directory. A short write is only remembered here; DownloadDone turns it
    // into a fault.
    void Binary(unsigned char *data, unsigned long n) override {
        bytes += n;
        if (file && fwrite(data, 1, n, file) != n)
            failed = true;
    }
    void End() override {}
    FILE *file;
    unsigned long long bytes = 0;
    bool failed = false;
};

Device::Device(const Options &options, std::shared_ptr<const Model> model, const std::string &serial,
               const std::string &state_dir, Fleet *fleet)
    : opt_(options), model_(std::move(model)), serial_(serial), state_dir_(state_dir), fleet_(fleet),
      stream_(this, 4u << 20 /* the largest message taken */, false, true), exchange_(&stream_) {
    // The TLS settings point into the strings of opt_ instead of holding copies, so those strings
    // must stay unchanged as long as an exchange uses tls_. The download exchange shares the same
    // settings.
    tls_.verify = opt_.insecure ? CSOCK_SSL_VERIFY_NONE : 3;
    tls_.ca_file = opt_.cacert.empty() ? nullptr : const_cast<char *>(opt_.cacert.c_str());
    tls_.cert_file = opt_.cert.empty() ? nullptr : const_cast<char *>(opt_.cert.c_str());
    tls_.key_file = opt_.key.empty() ? nullptr : const_cast<char *>(opt_.key.c_str());
    exchange_.SetTls(&tls_);
    exchange_.SetInputTimeout(opt_.timeout);
    // A bound for each exchange, reconnections included.
    exchange_.SetTimeLimit(2000ul * opt_.timeout + 30000ul);
    // With a timeout of 30, the limit set above comes to 2000 * 30 + 30000 = 90000.
    exchange_.client.user_agent = DOVOVI_SLAB_STRDUP(kUserAgent);
    if (!opt_.user.empty()) {
        exchange_.client.username = Dup(opt_.user);
        exchange_.client.password = Dup(opt_.password);
    }
}

// Opens a session for an active value change, and for no other kind of event. It does nothing
// while a session runs, since SessionEnded and AfterSession look at the queue afterwards, nor
// while retry_count_ is not zero, since the retry timer then decides when to try again.
void Device::BeginSessionIfEvents() {
    if (!in_session_ && !finished_ && retry_count_ == 0 && state_.HasEvent("4 VALUE CHANGE"))
        BeginSession();
}

Device::~Device() {
    // The timer goes first, because its callback holds a bare pointer to this device.
    if (timer_)
        ctimer_unsetup_internal(&timer_, CTIMER_KIND);
    // The exchange writes into file_, so it is deleted before the stream and its FILE.
    delete download_;
    if (file_) {
        if (file_->file)
            fclose(file_->file);
        delete file_;
    }
}

// In a fleet each line starts with the serial number, as many devices share one output.
void Device::Log(const char *fmt, ...) {
    if (opt_.quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    if (fleet_)
        printf("[%s] ", serial_.c_str());
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
}

// Loads the saved state, turns pending restarts into events and queues "1 BOOT". It opens no
// session; the caller does that next. AfterSession calls it again to act out a restart, so it must
// also work on a device that has already run.
bool Device::Start(std::string *error) {
    if (!serial_.empty())
        model_.SetValue("Device.DeviceInfo.SerialNumber", serial_);
    if (!state_dir_.empty()) {
        // A directory that already exists is fine. Only the last part of the path is created, so
        // its parent must be there.
        if (mkdir(state_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = state_dir_ + ": " + strerror(errno);
            return false;
        }
        std::string text;
        // A missing values file is the normal first start and keeps the model's defaults. A file
        // that is there but cannot be restored stops the start, so that SaveState below does not
        // overwrite it.
        if (ReadWholeFile(state_dir_ + "/values", &text) && !model_.Restore(text)) {
            *error = state_dir_ + "/values: not a values file of this program";
            return false;
        }
        // Set again because the values just restored may bring back a serial number saved earlier;
        // the one given to this device wins.
        if (!serial_.empty())
            model_.SetValue("Device.DeviceInfo.SerialNumber", serial_);
        if (ReadWholeFile(state_dir_ + "/state", &text)) {
            // Cleared before the lines are read, because events and changed names are appended. On
            // a restart within the process they would otherwise mix with what is still in memory.
            state_ = State();
            for (size_t pos = 0; pos < text.size();) {
                // The last line may lack its newline, in which case npos takes the rest of the
                // text and ends the loop.
                size_t nl = text.find('\n', pos);
                std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? text.size() : nl + 1;
                std::vector<std::string> f = SplitFields(line);
                const std::string &k = f[0];
                // A field missing from a line reads as "", which the number conversions turn into
                // 0, so short lines do not read past the end of f. Lines with an unknown first
                // word are passed over.
                auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
                if (k == "bootstrapped")
                    state_.bootstrapped = at(1) == "1";
                else if (k == "event")
                    state_.events.push_back({at(1), at(2)});
                else if (k == "changed")
                    state_.changed.insert(at(1));
                else if (k == "parameter-key")
                    state_.parameter_key = at(1);
                else if (k == "reboot")
                    state_.reboot_pending = true, state_.reboot_key = at(1);
                else if (k == "factory-reset")
                    state_.factory_reset_pending = true;
                else if (k == "download")
                    state_.download = {true,  at(1), at(2), at(3),
                                       at(4), at(5), at(6), (uint32_t)strtoul(at(7).c_str(), nullptr, 10)};
                else if (k == "transfer")
                    state_.transfer = {true,
                                       at(1),
                                       (uint32_t)strtoul(at(2).c_str(), nullptr, 10),
                                       at(3),
                                       atol(at(4).c_str()),
                                       atol(at(5).c_str())};
                else if (k == "retry-count")
                    retry_count_ = (unsigned)strtoul(at(1).c_str(), nullptr, 10);
                else if (k == "schedule")
                    state_.schedule_due = atol(at(1).c_str()), state_.schedule_key = at(2);
            }
        }
    }
    // A Reboot asked for before this start is reported now.
    if (state_.reboot_pending) {
        // The flag becomes an event, so the command key goes back to the ACS in the next Inform
        // and stays queued until a session completes.
        state_.AddEvent("M Reboot", state_.reboot_key);
        state_.reboot_pending = false;
    }
    if (state_.factory_reset_pending) {
        // A reset also drops queued events, a recorded download and the bootstrapped flag, so the
        // next Inform starts with "0 BOOTSTRAP". This stands after the reboot step, so with both
        // pending the "M Reboot" event is dropped as well.
        model_.Reset();
        if (!serial_.empty())
            model_.SetValue("Device.DeviceInfo.SerialNumber", serial_);
        state_ = State();
    }
    // Added after the reset, which would have removed it.
    state_.AddEvent("1 BOOT");
    boot_ms_ = NowMs();
    SaveState();
    return true;
}

// Writes the model and the session state as two files of tab-separated lines, the form Start reads
// back. Free text goes through EscapeField so that a tab or newline in it cannot break a line.
// Without a state directory nothing is kept.
void Device::SaveState() {
    if (state_dir_.empty())
        return;
    std::string s = "bootstrapped\t" + std::string(state_.bootstrapped ? "1" : "0") + "\n";
    for (const Event &e : state_.events)
        s += "event\t" + EscapeField(e.code) + "\t" + EscapeField(e.key) + "\n";
    for (const std::string &c : state_.changed)
        s += "changed\t" + EscapeField(c) + "\n";
    s += "parameter-key\t" + EscapeField(state_.parameter_key) + "\n";
    if (state_.reboot_pending)
        s += "reboot\t" + EscapeField(state_.reboot_key) + "\n";
    if (state_.factory_reset_pending)
        s += "factory-reset\n";
    const PendingDownload &d = state_.download;
    if (d.pending)
        s += "download\t" + EscapeField(d.key) + "\t" + EscapeField(d.file_type) + "\t" + EscapeField(d.url) + "\t" +
             EscapeField(d.user) + "\t" + EscapeField(d.password) + "\t" + EscapeField(d.target) + "\t" +
             std::to_string(d.size) + "\n";
    const PendingTransfer &t = state_.transfer;
    if (t.pending)
        s += "transfer\t" + EscapeField(t.key) + "\t" + std::to_string(t.fault) + "\t" + EscapeField(t.fault_string) +
             "\t" + std::to_string(t.start) + "\t" + std::to_string(t.complete) + "\n";
    if (retry_count_)
        s += "retry-count\t" + std::to_string(retry_count_) + "\n";
    if (state_.schedule_due)
        s += "schedule\t" + std::to_string(state_.schedule_due) + "\t" + EscapeField(state_.schedule_key) + "\n";
    // The values go first, and the state is left alone when they could not be written. A failure
    // is printed but does not stop the device, which goes on from memory.
    if (!WriteFileAtomic(state_dir_ + "/values", model_.Save()) || !WriteFileAtomic(state_dir_ + "/state", s))
        fprintf(stderr, "tolvnet-cwmp: %s: the state could not be written: %s\n", state_dir_.c_str(), strerror(errno));
}

// Stores a value changed on the device's side and decides what the ACS hears of it. With
// notification 0 nothing is reported, with 1 the name waits for the next Inform whatever opens it,
// and with 2 "4 VALUE CHANGE" is queued as well. The caller has to save the state and start a
// session if it wants one.
void Device::TakeValueChanges(const std::string &name, const std::string &value) {
    const Param *p = model_.Find(name);
    if (!p || p->type == kTypeObject) {
        Log("value change of an unknown parameter ignored: %s", name.c_str());
        return;
    }
    model_.SetValue(name, value);
    if (p->notification == 0)
        return;
    state_.changed.insert(name);
    if (p->notification == 2)
        state_.AddEvent("4 VALUE CHANGE");
}

void Device::SetConnectionRequestUrl(const std::string &url) {
    const Param *p = model_.Find("Device.ManagementServer.ConnectionRequestURL");
    // An unchanged URL is left alone, since storing it again would queue a value change that did
    // not happen.
    if (p && p->value != url) {
        TakeValueChanges(p->name, url);
        SaveState();
    }
}

void Device::ConnectionRequestCredentials(std::string *user, std::string *password) const {
    // Reads the stored values directly, because ValueOf would give an empty password.
    const Param *u = model_.Find("Device.ManagementServer.ConnectionRequestUsername");
    const Param *pw = model_.Find("Device.ManagementServer.ConnectionRequestPassword");
    *user = u ? u->value : "";
    *password = pw ? pw->value : "";
}

// The event is saved before anything else, so it outlives a restart. During a session it stays
// queued and AfterSession opens the next one; after a failure it goes along with the retry already
// waiting.
void Device::ConnectionRequested() {
    Log("-- connection request");
    state_.AddEvent("6 CONNECTION REQUEST");
    SaveState();
    // A session running now is followed by one for the request.
    if (!in_session_ && !finished_ && retry_count_ == 0 && !opt_.once)
        BeginSession();
}

// The value as the ACS sees it, used for Inform and for GetParameterValues. Up time is worked out
// on each read: a device started 61500 ms ago reports 61.
std::string Device::ValueOf(const Param &p) const {
    if (p.name == "Device.DeviceInfo.UpTime")
        return std::to_string((NowMs() - boot_ms_) / 1000);
    // Passwords read as empty (TR-069).
    if (p.name.size() >= 8 && p.name.compare(p.name.size() - 8, 8, "Password") == 0)
        return "";
    // The suffix test above catches any parameter whose name ends in "Password", whatever object
    // it belongs to.
    return p.value;
}

// ---- Sessions

void Device::BeginSession() {
    // Calls while a session or a download runs are dropped. Nothing is lost, because events stay
    // queued and DownloadDone calls this again when the file is finished.
    if (in_session_ || step_ == kDownloading)
        return;
    // Whatever opens the session replaces the waiting timer; otherwise an old retry or periodic
    // timer would fire into it later.
    if (timer_)
        ctimer_unsetup_internal(&timer_, CTIMER_KIND);
    // A download asked for in an earlier session (or before a restart)
    // comes first; its TransferComplete goes in the session after it.
    if (state_.download.pending) {
        StartDownload();
        return;
    }
    // A due time is checked at every session start, so a session opened for another reason also
    // delivers the schedule once its time has come. Clearing schedule_due and saving keeps it from
    // being raised twice; the events stay queued until delivered.
    if (state_.schedule_due && time(nullptr) >= state_.schedule_due) {
        state_.AddEvent("3 SCHEDULED");
        state_.AddEvent("M ScheduleInform", state_.schedule_key);
        state_.schedule_due = 0;
        SaveState();
    }
    // Runs again at each attempt while the transfer is unreported, and AddEvent keeps the entries
    // single.
    if (state_.transfer.pending) {
        state_.AddEvent("7 TRANSFER COMPLETE");
        state_.AddEvent("M Download", state_.transfer.key);
    }
    // Set before the first step that can fail, because SessionEnded does nothing when no session
    // is marked as running.
    in_session_ = true;
    informed_ = hold_ = transfer_sent_ = failed_ = ended_ = false;
    have_next_ = false;
    redirects_ = 0;
    cause_ = kFailNone;
    why_.clear();
    // The namespace is learned from the ACS's answers, so each session starts without one. The
    // target likewise goes back to the configured URL, undoing redirects of the last session.
    ns_ = nullptr;
    url_ = opt_.acs;
    session_start_ms = NowMs();
    exchange_.client.FreeCookie();  // a new session, a new cookie
    if (exchange_.SetTarget(url_.c_str()) != 0) {
        SessionEnded(false, kFailProtocol, "not an http:// or https:// URL: " + url_);
        return;
    }
    body_ = MakeInform();
    if (body_.empty()) {
        SessionEnded(false, kFailProtocol, "no memory for the Inform");
        return;
    }
    step_ = kSendingInform;
    Post(body_);
}

// Builds the Inform as text and notes what it carries in events_sent_ and changed_sent_, so that
// SessionEnded removes just that from the state. Returns "" when memory runs short.
std::string Device::MakeInform() {
    cwmp::Envelope *env = static_cast<cwmp::Envelope *>(Alloc(&cwmp::envelope_desc));
    if (!env)
        return std::string();
    env->body.method = cwmp::kInform;
    env->header = static_cast<cwmp::Header *>(Alloc(&cwmp::header_desc));
    // The ID counts attempts: the first is inform-1, and after two failures in a row it is
    // inform-3.
    if (env->header)
        env->header->id = Dup("inform-" + std::to_string(retry_count_ + 1));
    cwmp::Inform &in = env->body.u.inform;
    auto value = [&](const char *name) {
        const Param *p = model_.Find(name);
        return Dup(p ? ValueOf(*p) : std::string());
    };
    in.device_id.manufacturer = value("Device.DeviceInfo.Manufacturer");
    in.device_id.oui = value("Device.DeviceInfo.ManufacturerOUI");
    in.device_id.product_class = value("Device.DeviceInfo.ProductClass");
    in.device_id.serial_number = value("Device.DeviceInfo.SerialNumber");
    in.max_envelopes = 1;
    in.current_time = time(nullptr);
    in.retry_count = retry_count_;
    // BOOTSTRAP until a session completed.
    std::vector<Event> events;
    // Derived from the flag rather than the queue, so it comes first and repeats with each Inform
    // until a session has completed. The loop below skips a stored copy so that it is not sent
    // twice.
    if (!state_.bootstrapped)
        events.push_back({"0 BOOTSTRAP", ""});
    for (const Event &e : state_.events)
        if (e.code != "0 BOOTSTRAP")
            events.push_back(e);
    // Counts the queue, not the list sent, as the added "0 BOOTSTRAP" is not in the queue. Events
    // are only appended during a session, so this index splits old from new.
    events_sent_ = state_.events.size();
    // The tail pointer marks where the next element is linked in, which keeps the list in the
    // order of events. The parameter list below and the other replies are built the same way.
    cwmp::EventStruct **etail = &in.events;
    std::string shown;
    for (const Event &e : events) {
        cwmp::EventStruct *es = static_cast<cwmp::EventStruct *>(Alloc(&cwmp::event_desc));
        if (!es)
            break;
        es->event_code = Dup(e.code);
        es->command_key = Dup(e.key);
        *etail = es;
        etail = &es->next;
        shown += (shown.empty() ? "\"" : ", \"") + e.code + "\"";
    }
    // Forced parameters, then the changed ones.
    std::vector<std::string> names(std::begin(kForcedInform), std::end(kForcedInform));
    // A copy, so that a name first recorded while the session runs is still in state_.changed
    // afterwards.
    changed_sent_ = state_.changed;
    for (const std::string &c : state_.changed)
        if (std::find(names.begin(), names.end(), c) == names.end())
            names.push_back(c);
    cwmp::ParameterValueStruct **ptail = &in.parameters;
    for (const std::string &n : names) {
        const Param *p = model_.Find(n);
        // A forced or changed name the model does not hold is left out rather than sent empty.
        if (!p)
            continue;
        cwmp::ParameterValueStruct *pv = static_cast<cwmp::ParameterValueStruct *>(Alloc(&cwmp::parameter_value_desc));
        if (!pv)
            break;
        pv->name = Dup(n);
        pv->value = Dup(ValueOf(*p));
        pv->value_type = p->type;
        *ptail = pv;
        ptail = &pv->next;
    }
    Log("-> Inform: serial %s, events %s%s", in.device_id.serial_number ? in.device_id.serial_number : "",
        shown.c_str(), retry_count_ ? (", retry " + std::to_string(retry_count_)).c_str() : "");
    std::string text = Write(env, nullptr);
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    return text;
}

// Sends one message, or the empty POST when body is "". The text is kept in body_ because the
// request only points to it and because a redirect sends it again.
void Device::Post(const std::string &body) {
    body_ = body;
    dovovi::http_exchange_request req;
    req.method = dovovi::POST;
    req.body = body_.empty() ? nullptr : body_.data();
    req.body_length = body_.size();
    // An empty POST carries neither a SOAPAction nor a content type, as there is no message to
    // describe. A real message has a SOAPAction with an empty value.
    req.soap_action = body_.empty() ? nullptr : "";
    if (body_.empty())
        req.content_type = nullptr;
    // Cleared before the request starts, so that ExchangeDone cannot take the message just sent
    // for the next one.
    have_next_ = false;
    int rc = exchange_.Start(req, ExchangeDone, this);
    if (rc != 0)
        SessionEnded(false, kFailProtocol,
                     std::string("the request could not be started: ") + dovovi::http_exchange_strerror(rc));
}

// What the device sends when the ACS's last message asked for nothing: its
// own request (TransferComplete) unless the ACS holds requests, otherwise
// the empty POST.
void Device::PostNext() {
    // Prepares the message but does not send it. This runs while an answer is still being handled,
    // so next_ and have_next_ are set and ExchangeDone posts them once the exchange is over.
    if (state_.transfer.pending && !transfer_sent_ && !hold_) {
        cwmp::Envelope *env = Reply(cwmp::kTransferComplete, nullptr);
        if (!env) {
            SessionEnded(false, kFailProtocol, "no memory");
            return;
        }
        cwmp::TransferComplete &t = env->body.u.transfer_complete;
        t.command_key = Dup(state_.transfer.key);
        t.fault_struct.fault_code = state_.transfer.fault;
        t.fault_struct.fault_string = Dup(state_.transfer.fault_string);
        t.start_time = state_.transfer.start;
        t.complete_time = state_.transfer.complete;
        Log("-> TransferComplete: CommandKey \"%s\", FaultCode %u", state_.transfer.key.c_str(), state_.transfer.fault);
        // At most one TransferComplete goes out in a session. Without this, an ACS that ends with
        // an empty answer in its place would be sent it again and again.
        transfer_sent_ = true;
        step_ = kSendingOwn;
        next_ = Write(env, ns_);
        dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
    } else {
        Log("-> empty POST");
        step_ = kSendingRequest;
        next_.clear();
    }
    have_next_ = true;
}

// The driver of a session. StreamEnd and the methods it calls only leave flags, and the next step
// is taken here when the exchange has finished: fail, end, or post what is in next_.
void Device::ExchangeDone(dovovi::http_exchange *x, int outcome, void *arg) {
    Device *d = static_cast<Device *>(arg);
    if (!d->in_session_)
        return;
    if (outcome != dovovi::HTTP_EXCHANGE_OK) {
        int cause = outcome == dovovi::HTTP_EXCHANGE_AUTH_FAILED ? kFailAuth
                    : outcome == dovovi::HTTP_EXCHANGE_TIMEOUT   ? kFailTimeout
                                                                 : kFailConnect;
        d->SessionEnded(false, cause, std::string("no answer: ") + dovovi::http_exchange_strerror(outcome));
        return;
    }
    (void)x;
    // Failure is tested before the other flags, since Answer can set both failed_ and have_next_
    // for a reply that could not be written.
    if (d->failed_) {
        d->SessionEnded(false, d->cause_, d->why_);
    } else if (d->ended_) {
        // An ACS that ends the session before accepting the Inform has taken no events, so this
        // counts as a failure and they stay queued.
        d->SessionEnded(d->informed_, d->informed_ ? kFailNone : kFailProtocol,
                        d->informed_ ? "" : "the ACS ended the session before its InformResponse");
    } else if (d->have_next_) {
        std::string body = d->next_;
        // An empty text is a proper message only as the empty POST, which goes with
        // kSendingRequest. In the other steps it means that Write ran out of memory.
        if (d->next_.empty() && d->step_ != kSendingRequest)
            d->SessionEnded(false, kFailProtocol, "no memory for the answer");
        else
            d->Post(body);
    } else {
        d->SessionEnded(false, kFailProtocol, "the ACS answered without a next step");
    }
}

// Takes a complete answer and sorts it by HTTP status into redirect, end of session, failure or
// message. It starts no request itself but leaves that to ExchangeDone.
void Device::StreamEnd(bool failed, unsigned char *data, unsigned long n) {
    if (!in_session_)
        return;
    dovovi::http_receiver &rx = exchange_.receiver();
    unsigned status = rx.GetHttpStatusCode();
    if (failed) {
        failed_ = true, cause_ = kFailProtocol, why_ = "the answer was larger than allowed";
        return;
    }
    if (status == 401) {
        return;  // answered by the exchange, or its outcome says it failed
    }
    if (status == 301 || status == 302 || status == 307) {
        const char *location = rx.GetLocationHeader();
        // Five redirects are followed in a session and the sixth fails, which ends a loop between
        // servers.
        if (!location || ++redirects_ > 5) {
            failed_ = true, cause_ = kFailHttpStatus, why_ = "a redirect without a Location, or too many";
            return;
        }
        // The rest of the session goes to the new URL (a relative Location
        // stays on the same server).
        std::string target = location;
        if (target.compare(0, 7, "http://") != 0 && target.compare(0, 8, "https://") != 0) {
            size_t scheme = url_.find("://");
            // The search starts past "://", so the first slash found begins the path. A Location
            // of "next" then replaces the whole path with "/next". A URL without a path gives
            // npos, and all of it is kept.
            size_t path = url_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
            target = url_.substr(0, path) + (target[0] == '/' ? "" : "/") + target;
        }
        Log("<- %u: the session goes on at %s", status, target.c_str());
        url_ = target;
        if (exchange_.SetTarget(url_.c_str()) != 0) {
            failed_ = true, cause_ = kFailHttpStatus, why_ = "a redirect to no http:// or https:// URL";
            return;
        }
        // The same message is sent again and step_ stays as it was, so the answer from the new URL
        // is judged as the answer to that message.
        next_ = body_;
        have_next_ = true;
        return;
    }
    if (status == 204 || (status == 200 && n == 0)) {
        // An empty answer holds no requests; the session ends unless the
        // device still has a request of its own (HoldRequests held only
        // the answer it came in).
        hold_ = false;
        if (informed_ && state_.transfer.pending && !transfer_sent_) {
            Log("<- %u: the ACS has no more requests", status);
            PostNext();
            return;
        }
        Log("<- %u: the ACS ends the session", status);
        // This only marks the end; ExchangeDone decides from informed_ whether the session was a
        // success.
        ended_ = true;
        return;
    }
    if (status != 200) {
        failed_ = true, cause_ = kFailHttpStatus, why_ = "HTTP status " + std::to_string(status);
        return;
    }
    OnAnswer(status, data, n);
}

// The parsed message is released as soon as Handle returns, so whatever a handler keeps must be
// copied out of it.
void Device::OnAnswer(unsigned, const unsigned char *data, unsigned long n) {
    cwmp::Envelope *env = nullptr;
    const char *ns = nullptr;
    int rc = cwmp::ParseMessage(reinterpret_cast<const char *>(data), n, &env, &ns);
    if (rc != 0) {
        failed_ = true, cause_ = kFailNotCwmp,
        why_ = std::string("the answer is no CWMP message: ") + dovovi::xmldata_parser_strerror(rc);
        return;
    }
    // A message that names no namespace leaves the last known one in use for the replies.
    if (ns)
        ns_ = ns;
    Handle(env);
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

// Makes an empty envelope for a message of the given kind. The answer to a request repeats the
// ACS's ID so that it can be matched; a null id means the device's own request and gets a made-up
// one, so a clock at 1234567 ms gives cpe-34567.
cwmp::Envelope *Device::Reply(uint32_t method, const char *id) {
    cwmp::Envelope *env = static_cast<cwmp::Envelope *>(Alloc(&cwmp::envelope_desc));
    if (!env)
        return nullptr;
    env->body.method = method;
    env->header = static_cast<cwmp::Header *>(Alloc(&cwmp::header_desc));
    if (env->header)
        env->header->id = Dup(id ? id : ("cpe-" + std::to_string(NowMs() % 100000)).c_str());
    return env;
}

// Takes over the reply and releases it, so callers must not touch it afterwards. Null is accepted
// and fails the session, which lets callers pass on the result of Reply unchecked.
void Device::Answer(cwmp::Envelope *reply) {
    if (!reply) {
        failed_ = true, cause_ = kFailProtocol, why_ = "no memory for the answer";
        return;
    }
    next_ = Write(reply, ns_);
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, reply);
    step_ = kSendingRequest;
    have_next_ = true;
    // The step is already kSendingRequest, where an empty text stands for the empty POST. Without
    // this flag, a reply lost for lack of memory would go out as the device having nothing more to
    // say.
    if (next_.empty())
        failed_ = true, cause_ = kFailProtocol, why_ = "no memory for the answer";
}

// Answers a request with a fault and lets the session go on. A null text takes the standard
// wording for the code, and list holds the faults of single parameters for SetParameterValues, or
// null.
void Device::Fault(const char *id, uint32_t code, const char *text, cwmp::SetParameterValuesFault *list) {
    cwmp::Envelope *env = Reply(cwmp::kFault, id);
    if (!env) {
        Answer(nullptr);
        return;
    }
    cwmp::SoapFault &f = env->body.u.fault;
    // Codes 9002, 9004 and 9010 lie with the device and are reported as "Server"; the rest blame
    // the request and are reported as "Client".
    f.faultcode = Dup(code == 9002 || code == 9004 || code == 9010 ? "Server" : "Client");
    f.faultstring = Dup("CWMP fault");
    f.detail.fault = static_cast<cwmp::Fault *>(Alloc(&cwmp::fault_desc));
    if (f.detail.fault) {
        f.detail.fault->fault_code = code;
        f.detail.fault->fault_string = Dup(text ? text : FaultText(code));
        f.detail.fault->set_parameter_values_faults = list;
    } else {
        while (list) {
            cwmp::SetParameterValuesFault *next = list->next;
            // Unlinked before it is released, so that releasing one element does not take along
            // the rest that this loop still walks.
            list->next = nullptr;
            dovovi::FreeParsedXMLStructComplete(&cwmp::set_parameter_values_fault_desc, list);
            list = next;
        }
    }
    Log("-> Fault %u (%s)", code, text ? text : FaultText(code));
    Answer(env);
}

// What a message means depends on what was sent before it. After the Inform or a TransferComplete
// only the matching response will do, and anything else fails the session; after that, each
// message is a request to be answered.
void Device::Handle(cwmp::Envelope *env) {
    const char *id = env->header && env->header->id ? env->header->id : "";
    // Set anew by each message, before PostNext reads it to decide whether the device may send its
    // own request.
    hold_ = env->header && env->header->hold_requests;
    uint32_t method = env->body.method;
    const char *name = cwmp::MethodName(method);
    if (step_ == kSendingInform) {
        if (method != cwmp::kInformResponse) {
            failed_ = true, cause_ = kFailProtocol,
            why_ = std::string("the Inform was answered with ") + (name ? name : "an unknown message");
            if (method == cwmp::kFault && env->body.u.fault.detail.fault)
                why_ += " " + std::to_string(env->body.u.fault.detail.fault->fault_code);
            return;
        }
        Log("<- InformResponse (cwmp:ID %s)%s", id, hold_ ? ", HoldRequests" : "");
        informed_ = true;
        PostNext();
        return;
    }
    if (step_ == kSendingOwn) {
        if (method == cwmp::kTransferCompleteResponse) {
            Log("<- TransferCompleteResponse");
            // Only the ACS's confirmation clears the transfer. Until then it is saved and reported
            // again in later sessions.
            state_.transfer = PendingTransfer();
            SaveState();
            PostNext();
        } else {
            failed_ = true, cause_ = kFailProtocol,
            why_ = std::string("the TransferComplete was answered with ") + (name ? name : "an unknown message");
        }
        return;
    }
    Log("<- %s (cwmp:ID %s)%s%s", name ? name : "an unknown method", id, hold_ ? ", HoldRequests" : "",
        env->header && env->header->no_more_requests ? ", NoMoreRequests" : "");
    switch (method) {
    case cwmp::kGetRPCMethods: {
        cwmp::Envelope *r = Reply(cwmp::kGetRPCMethodsResponse, id);
        if (r)
            for (const char *m : kMethods)
                dovovi::XML_AppendListElement(&r->body.u.get_rpc_methods_response.method_list, m);
        Answer(r);
        break;
    }
    case cwmp::kGetParameterNames: DoGetParameterNames(env, id); break;
    case cwmp::kGetParameterValues: DoGetParameterValues(env, id); break;
    case cwmp::kSetParameterValues: DoSetParameterValues(env, id); break;
    case cwmp::kGetParameterAttributes: DoGetParameterAttributes(env, id); break;
    case cwmp::kSetParameterAttributes: DoSetParameterAttributes(env, id); break;
    case cwmp::kAddObject: DoAddObject(env, id); break;
    case cwmp::kDeleteObject: DoDeleteObject(env, id); break;
    case cwmp::kReboot:
        // The restart is only noted here, so that the ACS still gets its response and can finish
        // the session. AfterSession acts on it, or the next Start if the program stops before
        // that.
        state_.reboot_pending = true;
        state_.reboot_key = env->body.u.reboot.command_key ? env->body.u.reboot.command_key : "";
        SaveState();
        Answer(Reply(cwmp::kRebootResponse, id));
        break;
    case cwmp::kDownload: DoDownload(env, id); break;
    case cwmp::kScheduleInform: {
        const cwmp::ScheduleInform &s = env->body.u.schedule_inform;
        if (s.delay_seconds == 0) {
            Fault(id, 9003, nullptr, nullptr);
            break;
        }
        // Kept as wall clock time, so the schedule survives a restart. A later ScheduleInform
        // replaces an earlier one. The timer is armed by ArmPeriodic after the session.
        state_.schedule_due = time(nullptr) + (long)s.delay_seconds;
        state_.schedule_key = s.command_key ? s.command_key : "";
        SaveState();
        Answer(Reply(cwmp::kScheduleInformResponse, id));
        break;
    }
    case cwmp::kFactoryReset:
        state_.factory_reset_pending = true;
        SaveState();
        Answer(Reply(cwmp::kFactoryResetResponse, id));
        break;
    // No answer is made to a Fault; the session fails and is tried again later.
    case cwmp::kFault: failed_ = true, cause_ = kFailProtocol, why_ = "the ACS sent a SOAP Fault"; break;
    default: Fault(id, 9000, nullptr, nullptr); break;
    }
}

// A name the request gave: a parameter, or an object path ending in '.',
// or "" (the whole model).
static bool Known(const DeviceModel &m, const std::string &name) {
    if (name.empty())
        return true;
    if (name.back() == '.')
        return m.IsObject(name);
    // An object path without its final dot is refused here, because the model's entry for it is an
    // object and not a parameter.
    const Param *p = m.Find(name);
    return p && p->type != kTypeObject;
}

static bool AllKnown(const DeviceModel &m, const std::vector<std::string> &names) {
    for (const std::string &n : names)
        if (!Known(m, n))
            return false;
    return true;
}

void Device::DoGetParameterValues(cwmp::Envelope *env, const char *id) {
    std::vector<std::string> names = Names(env->body.u.get_parameter_values.parameter_names);
    // All names are checked before a reply is built, so one unknown name refuses the whole
    // request. A parameter covered by two of the names appears twice in the answer.
    if (!AllKnown(model_, names)) {
        Fault(id, 9005, nullptr, nullptr);
        return;
    }
    cwmp::Envelope *r = Reply(cwmp::kGetParameterValuesResponse, id);
    if (!r) {
        Answer(nullptr);
        return;
    }
    cwmp::ParameterValueStruct **tail = &r->body.u.get_parameter_values_response.parameters;
    for (const std::string &n : names)
        for (const Param *p : model_.ParamsUnder(n)) {
            cwmp::ParameterValueStruct *pv =
                static_cast<cwmp::ParameterValueStruct *>(Alloc(&cwmp::parameter_value_desc));
            if (!pv) {
                // The half-filled reply is released here because Answer is given null and so
                // cannot do it.
                dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, r);
                Answer(nullptr);
                return;
            }
            pv->name = Dup(p->name);
            pv->value = Dup(ValueOf(*p));
            pv->value_type = p->type;
            *tail = pv;
            tail = &pv->next;
        }
    Answer(r);
}

// Keeps the key in the state and, where the model has the parameter, in the model too, so that the
// next Inform reports it. Handlers call it only after their change has been applied.
void Device::SetParameterKey(const char *key) {
    state_.parameter_key = key ? key : "";
    if (model_.Find("Device.ManagementServer.ParameterKey"))
        model_.SetValue("Device.ManagementServer.ParameterKey", state_.parameter_key);
}

void Device::DoSetParameterValues(cwmp::Envelope *env, const char *id) {
    const cwmp::SetParameterValues &spv = env->body.u.set_parameter_values;
    // Every value checked first: applied all or not at all.
    cwmp::SetParameterValuesFault *faults = nullptr, **ftail = &faults;
    std::set<std::string> seen;
    bool duplicate = false;
    for (const cwmp::ParameterValueStruct *v = spv.parameters; v; v = v->next) {
        std::string name = v->name ? v->name : "";
        // The same name twice refuses the request, since it would leave open which value is meant.
        // Names in faults from this pass are collected for all parameters, not just the first bad
        // one.
        if (!seen.insert(name).second)
            duplicate = true;
        const Param *p = model_.Find(name);
        uint32_t code = 0;
        // The first reason that fits wins: unknown name, then not writable, then wrong type, then
        // bad value. A value sent without a type skips the type test but must still fit the
        // model's own type.
        if (!p || p->type == kTypeObject)
            code = 9005;
        else if (!p->writable)
            code = 9008;
        else if (v->value_type != dovovi::DT_None && v->value_type != p->type)
            code = 9006;
        else if (!ValueFits(p->type, v->value ? v->value : ""))
            code = 9007;
        if (!code)
            continue;
        cwmp::SetParameterValuesFault *f =
            static_cast<cwmp::SetParameterValuesFault *>(Alloc(&cwmp::set_parameter_values_fault_desc));
        if (!f)
            continue;
        f->parameter_name = Dup(name);
        f->fault_code = code;
        f->fault_string = Dup(FaultText(code));
        *ftail = f;
        ftail = &f->next;
    }
    if (faults || duplicate) {
        Fault(id, 9003, nullptr, faults);
        return;
    }
    std::string shown;
    for (const cwmp::ParameterValueStruct *v = spv.parameters; v; v = v->next) {
        std::string value = v->value ? v->value : "";
        const Param *p = model_.Find(v->name);
        // Booleans may come as 1 or 0 but are stored as true or false. ArmPeriodic compares with
        // "true", so a stored "1" would switch the periodic Inform off.
        if (p && p->type == kTypeBoolean)
            value = value == "1" || value == "true" ? "true" : "false";
        // Written straight to the model and not through TakeValueChanges, so the ACS is not told
        // of a change it made itself.
        model_.SetValue(v->name, value);
        shown += std::string(shown.empty() ? "" : ", ") + v->name + " = " + value;
    }
    SetParameterKey(spv.parameter_key);
    SaveState();
    Log("   set %s (ParameterKey \"%s\")", shown.c_str(), state_.parameter_key.c_str());
    cwmp::Envelope *r = Reply(cwmp::kSetParameterValuesResponse, id);
    if (r)
        r->body.u.set_parameter_values_response.status = 0;
    Answer(r);
}

void Device::DoGetParameterNames(cwmp::Envelope *env, const char *id) {
    const cwmp::GetParameterNames &g = env->body.u.get_parameter_names;
    std::string path = g.parameter_path ? g.parameter_path : "";
    if (!Known(model_, path)) {
        Fault(id, 9005, nullptr, nullptr);
        return;
    }
    // NextLevel asks for the children of an object, so it makes no sense with a full parameter
    // name. The empty path is allowed and stands for the top of the model.
    if (g.next_level && !path.empty() && path.back() != '.') {
        Fault(id, 9003, nullptr, nullptr);  // NextLevel on a parameter
        return;
    }
    std::vector<std::pair<std::string, bool>> names;
    model_.NamesUnder(path, g.next_level != 0, &names);
    cwmp::Envelope *r = Reply(cwmp::kGetParameterNamesResponse, id);
    if (!r) {
        Answer(nullptr);
        return;
    }
    cwmp::ParameterInfoStruct **tail = &r->body.u.get_parameter_names_response.parameters;
    for (const auto &n : names) {
        cwmp::ParameterInfoStruct *pi = static_cast<cwmp::ParameterInfoStruct *>(Alloc(&cwmp::parameter_info_desc));
        if (!pi) {
            dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, r);
            Answer(nullptr);
            return;
        }
        pi->name = Dup(n.first);
        pi->writable = n.second;
        *tail = pi;
        tail = &pi->next;
    }
    Answer(r);
}

void Device::DoGetParameterAttributes(cwmp::Envelope *env, const char *id) {
    std::vector<std::string> names = Names(env->body.u.get_parameter_attributes.parameter_names);
    if (!AllKnown(model_, names)) {
        Fault(id, 9005, nullptr, nullptr);
        return;
    }
    cwmp::Envelope *r = Reply(cwmp::kGetParameterAttributesResponse, id);
    if (!r) {
        Answer(nullptr);
        return;
    }
    cwmp::ParameterAttributeStruct **tail = &r->body.u.get_parameter_attributes_response.parameters;
    for (const std::string &n : names)
        for (const Param *p : model_.ParamsUnder(n)) {
            cwmp::ParameterAttributeStruct *pa =
                static_cast<cwmp::ParameterAttributeStruct *>(Alloc(&cwmp::parameter_attribute_desc));
            if (!pa) {
                dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, r);
                Answer(nullptr);
                return;
            }
            pa->name = Dup(p->name);
            pa->notification = p->notification;
            *tail = pa;
            tail = &pa->next;
        }
    Answer(r);
}

void Device::DoSetParameterAttributes(cwmp::Envelope *env, const char *id) {
    const cwmp::SetParameterAttributes &s = env->body.u.set_parameter_attributes;
    for (const cwmp::SetParameterAttributesStruct *a = s.parameters; a; a = a->next) {
        // This first pass only checks, so a bad entry at the end of the list leaves the earlier
        // ones unchanged.
        if (!Known(model_, a->name ? a->name : "")) {
            Fault(id, 9005, nullptr, nullptr);
            return;
        }
        if (a->notification_change && (a->notification < 0 || a->notification > 2)) {
            Fault(id, 9003, nullptr, nullptr);
            return;
        }
    }
    for (const cwmp::SetParameterAttributesStruct *a = s.parameters; a; a = a->next)
        if (a->notification_change)
            for (const Param *p : model_.ParamsUnder(a->name)) {
                std::string name = p->name;  // p may move when the entry becomes the device's own
                model_.SetNotification(name, a->notification);
                Log("   notification of %s: %d", name.c_str(), a->notification);
            }
    SaveState();
    Answer(Reply(cwmp::kSetParameterAttributesResponse, id));
}

void Device::DoAddObject(cwmp::Envelope *env, const char *id) {
    const cwmp::AddObject &a = env->body.u.add_object;
    uint32_t n = 0;
    // The model picks the instance number. It goes back to the ACS, which needs it to address the
    // new object: a name ending in "Port." with number 3 makes "Port.3.".
    if (!a.object_name || !model_.AddInstance(a.object_name, &n)) {
        Fault(id, 9005, nullptr, nullptr);
        return;
    }
    SetParameterKey(a.parameter_key);
    SaveState();
    Log("   added %s%u.", a.object_name, n);
    cwmp::Envelope *r = Reply(cwmp::kAddObjectResponse, id);
    if (r)
        r->body.u.add_object_response.instance_number = n;
    Answer(r);
}

void Device::DoDeleteObject(cwmp::Envelope *env, const char *id) {
    const cwmp::DeleteObject &d = env->body.u.delete_object;
    if (!d.object_name || !model_.DeleteInstance(d.object_name)) {
        Fault(id, 9005, nullptr, nullptr);
        return;
    }
    SetParameterKey(d.parameter_key);
    SaveState();
    Log("   deleted %s", d.object_name);
    Answer(Reply(cwmp::kDeleteObjectResponse, id));
}

// Only records the request. The file is fetched by StartDownload once this session is over, and
// the result goes to the ACS as a TransferComplete.
void Device::DoDownload(cwmp::Envelope *env, const char *id) {
    const cwmp::Download &d = env->body.u.download;
    std::string url = d.url ? d.url : "";
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
        Fault(id, 9013, nullptr, nullptr);
        return;
    }
    if (state_.download.pending) {
        Fault(id, 9004, nullptr, nullptr);  // one transfer at a time
        return;
    }
    // Turns missing fields into empty strings and makes copies, as the request is released after
    // the handler returns.
    auto s = [](const char *p) { return std::string(p ? p : ""); };
    state_.download = {true,          s(d.command_key), s(d.file_type),        url,
                       s(d.username), s(d.password),    s(d.target_file_name), d.file_size};
    SaveState();
    Log("   download of %s recorded (CommandKey \"%s\")", url.c_str(), state_.download.key.c_str());
    cwmp::Envelope *r = Reply(cwmp::kDownloadResponse, id);
    if (r) {
        r->body.u.download_response.status = 1;  // a TransferComplete follows
        r->body.u.download_response.start_time = -1;
        r->body.u.download_response.complete_time = -1;
    }
    Answer(r);
}

// ---- The end of a session and what follows

void Device::SessionEnded(bool ok, int cause, const std::string &why) {
    // A session ends once; later calls for the same session stop here and cannot count a second
    // failure.
    if (!in_session_)
        return;
    in_session_ = false;
    step_ = kIdle;
    // The connection ends with the session.
    if (!exchange_.IsRunning())
        exchange_.client.disconnect();
    last_cause = ok ? kFailNone : cause;
    if (ok) {
        Log("-- session complete");
        state_.bootstrapped = true;
        // The events delivered are done, except a TransferComplete still
        // waiting (the ACS held requests to the end).
        size_t sent = std::min(events_sent_, state_.events.size());
        // Say three events were queued at the Inform and one came during the session: sent is 3,
        // so index 3 is kept and 0 to 2 are dropped, apart from transfer events whose
        // TransferComplete is still unconfirmed.
        std::vector<Event> keep;
        for (size_t i = 0; i < state_.events.size(); i++) {
            const Event &e = state_.events[i];
            bool transfer = e.code == "7 TRANSFER COMPLETE" || e.code == "M Download";
            if (i >= sent || (transfer && state_.transfer.pending))
                keep.push_back(e);
        }
        state_.events = keep;
        // Only names the Inform carried are removed, so a name first added during the session is
        // reported next time.
        for (const std::string &c : changed_sent_)
            state_.changed.erase(c);
        // A change that came during the session opens the next one.
        for (const std::string &c : state_.changed) {
            const Param *p = model_.Find(c);
            if (p && p->notification == 2)
                state_.AddEvent("4 VALUE CHANGE");
        }
        retry_count_ = 0;
        completed_++;
        SaveState();
    } else {
        Log("-- session failed: %s", why.c_str());
        // After a failure the events and changed names all stay, and only the count goes up. The
        // count is saved, so the waits keep growing across a restart.
        retry_count_++;
        SaveState();
    }
    if (fleet_)
        fleet_->SessionEnded(this, ok, cause);
    if (opt_.once) {
        // With retries at 2 and a count starting from 0, the third failure gives a count of 3 and
        // ends the run with exit code 1. In this mode a restart or download the session asked for
        // is not carried out here.
        if (ok || retry_count_ > opt_.retries) {
            finished_ = true;
            exit_code_ = ok ? 0 : 1;
            return;
        }
        ScheduleRetry();
        return;
    }
    if (!ok) {
        ScheduleRetry();
        return;
    }
    // A limit of 0 means the device runs without end. Failed sessions do not count towards the
    // limit.
    if (opt_.sessions && completed_ >= opt_.sessions) {
        finished_ = true;
        exit_code_ = 0;
        return;
    }
    AfterSession();
}

void Device::AfterSession() {
    // What the session asked for: a restart (Reboot, FactoryReset) opens a
    // session with "1 BOOT" at once, a download runs and is reported.
    if (state_.reboot_pending || state_.factory_reset_pending) {
        Log("-- restarting");
        std::string error;
        boot_ms_ = NowMs();
        Start(&error);
        BeginSession();
        return;
    }
    // Events left here came during the session or wait for a transfer to be confirmed, so the next
    // session follows without a pause.
    if (state_.download.pending || !state_.events.empty()) {
        BeginSession();
        return;
    }
    ArmPeriodic();
}

void Device::ScheduleRetry() {
    // TR-069 3.2.1.1: after the n-th failure in a row, a wait between
    // m * k^(n-1) and m * k^n seconds, m 5 and k 2, n at most 10.
    unsigned n = std::min(retry_count_, 10u);
    // The third failure gives 5 * 4 = 20 to 40 seconds. From the tenth on, the range stays at 2560
    // to 5120 seconds.
    double low = 5.0 * (double)(1u << (n - 1)), high = 2 * low;
    double wait = low + (high - low) * (double)(utillib_random() % 10001) / 10000.0;
    // The scale stretches or shortens the wait; a retry_scale of 0.01 turns 20 seconds into 200
    // ms.
    unsigned long ms = (unsigned long)(wait * 1000.0 * opt_.retry_scale);
    Log("-- retry %u in %.3f s", retry_count_, (double)ms / 1000.0);
    ctimer_setup_internal(nullptr, &timer_, CTIMER_KIND, 0, ms, 1, TimerFired, this, nullptr, nullptr);
}

// Arms the single timer for the idle time after a good session, at the earlier of the periodic
// interval and the scheduled time.
void Device::ArmPeriodic() {
    unsigned long ms = 0;
    const Param *enable = model_.Find("Device.ManagementServer.PeriodicInformEnable");
    const Param *interval = model_.Find("Device.ManagementServer.PeriodicInformInterval");
    if (enable && enable->value == "true" && interval)
        ms = strtoul(interval->value.c_str(), nullptr, 10) * 1000ul;
    if (state_.schedule_due) {
        long left = state_.schedule_due - (long)time(nullptr);
        // A time already past gives 0, so the timer fires at once. With an interval of 300 s and a
        // schedule due in 60 s, the wait is 60000 ms.
        unsigned long sms = left > 0 ? (unsigned long)left * 1000ul : 0;
        if (!ms || sms < ms)
            ms = sms;
    } else if (ms) {
        periodic_ = true;
    }
    // A wait of 0 is real when a schedule is due, but without one it means that nothing is
    // planned. No timer is then set, and the device waits for a connection request or a value
    // change.
    if (ms || state_.schedule_due)
        ctimer_setup_internal(nullptr, &timer_, CTIMER_KIND, 0, ms, 1, TimerFired, this, nullptr, nullptr);
}

int Device::TimerFired(ctimer *, void *arg) {
    Device *d = static_cast<Device *>(arg);
    if (d->periodic_ && !d->state_.schedule_due)
        d->state_.AddEvent("2 PERIODIC");
    d->periodic_ = false;
    d->BeginSession();
    return 0;
}

// ---- Download

void Device::StartDownload() {
    const PendingDownload &d = state_.download;
    step_ = kDownloading;
    std::string target;
    if (!state_dir_.empty()) {
        std::string base = d.target.empty() ? "download" : d.target;
        // Only the last part of the name given by the ACS is used, so the file lands in the state
        // directory: "fw/image.bin" becomes "download-image.bin". A name ending in a slash leaves
        // nothing and falls back to "download".
        size_t slash = base.find_last_of('/');
        if (slash != std::string::npos)
            base = base.substr(slash + 1);
        if (base.empty() || base == "." || base == "..")
            base = "download";
        target = state_dir_ + "/download-" + base;
    }
    // Without a state directory there is no file; the content is fetched and counted, but not
    // kept.
    FILE *f = target.empty() ? nullptr : fopen(target.c_str(), "wb");
    download_path_ = target;
    // The exchange of the last download is released here, not in its own callback, and before the
    // stream it wrote to.
    delete download_;
    if (file_) {
        if (file_->file)
            fclose(file_->file);
        delete file_;
    }
    file_ = new (std::nothrow) FileStream(f);
    download_ = file_ ? new (std::nothrow) dovovi::http_exchange(file_) : nullptr;
    download_start_ = time(nullptr);
    if (!download_ || download_->SetTarget(d.url.c_str()) != 0) {
        // The key is copied into the transfer before the next line clears the download, as d
        // refers to that same record.
        state_.transfer = {true, d.key, 9010, "the file could not be fetched", download_start_, time(nullptr)};
        state_.download = PendingDownload();
        step_ = kIdle;
        SaveState();
        BeginSession();
        return;
    }
    download_->SetTls(&tls_);
    download_->SetInputTimeout(opt_.timeout);
    download_->client.user_agent = DOVOVI_SLAB_STRDUP(kUserAgent);
    if (!d.user.empty()) {
        download_->client.username = Dup(d.user);
        download_->client.password = Dup(d.password);
    }
    Log("-- downloading %s", d.url.c_str());
    dovovi::http_exchange_request req;
    req.method = dovovi::GET;
    // A request that cannot start goes through DownloadDone as well, so the fault, the cleanup and
    // the next session are handled in one place.
    if (download_->Start(req, DownloadDone, this) != 0)
        DownloadDone(download_, dovovi::HTTP_EXCHANGE_REQUEST_FAILED, this);
}

// Turns the outcome into the transfer result. The first problem found is the one reported: the
// exchange, the HTTP status, the size, then storing the file.
void Device::DownloadDone(dovovi::http_exchange *x, int outcome, void *arg) {
    Device *d = static_cast<Device *>(arg);
    PendingDownload &dl = d->state_.download;
    unsigned status = x->GetStatus();
    uint32_t fault = 0;
    std::string text;
    if (outcome != dovovi::HTTP_EXCHANGE_OK) {
        fault = 9010, text = std::string("the file could not be fetched: ") + dovovi::http_exchange_strerror(outcome);
    } else if (status != 200) {
        fault = 9010, text = "the file server answered " + std::to_string(status);
    } else if (dl.size && d->file_->bytes != dl.size) {
        fault = 9010,
        text = "the file has " + std::to_string(d->file_->bytes) + " bytes, not " + std::to_string(dl.size);
    } else if (d->file_->failed) {
        fault = 9010, text = "the file could not be stored";
    }
    if (d->file_->file) {
        fclose(d->file_->file);
        // Cleared so that neither the destructor nor the next StartDownload closes it a second
        // time.
        d->file_->file = nullptr;
        if (fault)
            unlink(d->download_path_.c_str());  // no half file stays
    }
    d->Log("-- download %s: %llu bytes%s%s", fault ? "failed" : "complete", d->file_->bytes, fault ? ", " : "",
           text.c_str());
    d->state_.transfer = {true, dl.key, fault, text, d->download_start_, (long)time(nullptr)};
    // Cleared after its key has been copied, since dl refers to the saved record. Left pending, it
    // would make BeginSession below start the same download again.
    dl = PendingDownload();
    d->step_ = kIdle;
    // Saved before the session starts, so a restart at this point reports the result instead of
    // fetching the file again.
    d->SaveState();
    // The exchange is released later, outside its own callback.
    d->BeginSession();
}

}  // namespace tolvnet_cwmp
