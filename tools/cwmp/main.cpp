// tolvnet-cwmp: the command line, the event loop of one device, value
// changes through the shared ring buffer, and fleet mode.
//
//   tolvnet-cwmp --acs URL [options]         the agent (see docs/tolvnet-cwmp.1)
//   tolvnet-cwmp notify [--ring NAME] PARAMETER VALUE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>

#include <dovovi/dovovi_slab.h>
#include <dovovi/sharedringbuffer.h>
#include <zelcsock.h>
#include <zelcsock_loop.h>

#include "agent.h"
#include "fleet.h"
#include "listener.h"

namespace tolvnet_cwmp {

namespace {

// The ring other processes report value changes through: entries of
// "NAME\0VALUE\0".
const unsigned kRingSize = 64u << 10;

void OnSignal(int) {
    g_stop_requested = 1;
    csock_loop_stop();  // a wait under way ends
}

int Notify(int argc, char **argv) {
    std::string ring = "tolvnet-cwmp";
    int i = 2;
    if (i + 1 < argc && strcmp(argv[i], "--ring") == 0) {
        ring = argv[i + 1];
        i += 2;
    }
    if (argc - i != 2) {
        fprintf(stderr, "usage: tolvnet-cwmp notify [--ring NAME] PARAMETER VALUE\n");
        return 2;
    }
    std::string name = argv[i], value = argv[i + 1];
    SharedRingBuffer rb(0, kRingSize);
    if (!rb.init(ring.c_str())) {
        fprintf(stderr, "tolvnet-cwmp: the ring %s could not be mapped\n", ring.c_str());
        return 1;
    }
    unsigned size = (unsigned)(name.size() + value.size() + 2);
    unsigned token = rb.Lock();
    if (!token) {
        fprintf(stderr, "tolvnet-cwmp: the ring %s could not be locked\n", ring.c_str());
        return 1;
    }
    // Nothing reported is dropped: a full ring refuses the entry.
    if (rb.getAvailableSpace() < size + 24) {
        rb.Unlock(token);
        fprintf(stderr, "tolvnet-cwmp: the ring %s is full (the agent is not taking its entries)\n", ring.c_str());
        return 1;
    }
    char *data = static_cast<char *>(rb.AllocSpaceForLast(size));
    if (!data) {
        rb.Unlock(token);
        fprintf(stderr, "tolvnet-cwmp: no room in the ring %s\n", ring.c_str());
        return 1;
    }
    memcpy(data, name.c_str(), name.size() + 1);
    memcpy(data + name.size() + 1, value.c_str(), value.size() + 1);
    rb.Unlock(token);
    return 0;
}

// Takes every entry of the ring into the device's state (written to disk)
// before it deletes them: a kill in between reads them again, and taking a
// change twice changes nothing.
void TakeRing(SharedRingBuffer *rb, Device *device, bool quiet) {
    unsigned token = rb->Lock();
    if (!token)
        return;
    std::vector<std::pair<std::string, std::string>> changes;
    for (void *e = rb->GetFirst(); e; e = rb->GetNext(e)) {
        SharedEntry *h = rb->GetEntry(e);
        if (!h)
            break;
        size_t room = h->entry_size - sizeof(SharedEntry);
        const char *p = static_cast<const char *>(e);
        size_t n1 = strnlen(p, room);
        if (n1 >= room)
            continue;
        size_t n2 = strnlen(p + n1 + 1, room - n1 - 1);
        if (n1 + 1 + n2 >= room)
            continue;
        changes.emplace_back(std::string(p, n1), std::string(p + n1 + 1, n2));
    }
    if (!changes.empty()) {
        for (const auto &c : changes)
            device->TakeValueChanges(c.first, c.second);
        device->SaveState();
        for (size_t i = 0; i < changes.size(); i++)
            rb->DeleteFirst();
        if (!quiet)
            for (const auto &c : changes)
                printf("-- value change recorded: %s = %s\n", c.first.c_str(), c.second.c_str());
    }
    rb->Unlock(token);
}

void Usage() {
    fprintf(stderr,
            "usage: tolvnet-cwmp --acs URL [--user U --password P] [--cacert FILE] [--cert FILE --key FILE]\n"
            "                    [--insecure] [--model FILE] [--state DIR] [--serial S] [--once] [--retries N]\n"
            "                    [--retry-scale X] [--sessions N] [--ring NAME] [--timeout S] [--quiet]\n"
            "                    [--connection-request ADDR:PORT] [--devices N [--rate R]]\n"
            "       tolvnet-cwmp notify [--ring NAME] PARAMETER VALUE\n");
}

bool ParseArgs(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool v = i + 1 < argc;
        auto next = [&]() { return std::string(argv[++i]); };
        if (a == "--acs" && v)
            o->acs = next();
        else if (a == "--user" && v)
            o->user = next();
        else if (a == "--password" && v)
            o->password = next();
        else if (a == "--cacert" && v)
            o->cacert = next();
        else if (a == "--cert" && v)
            o->cert = next();
        else if (a == "--key" && v)
            o->key = next();
        else if (a == "--insecure")
            o->insecure = true;
        else if (a == "--model" && v)
            o->model_file = next();
        else if (a == "--state" && v)
            o->state_dir = next();
        else if (a == "--serial" && v)
            o->serial = next();
        else if (a == "--once")
            o->once = true;
        else if (a == "--retries" && v)
            o->retries = (unsigned)strtoul(argv[++i], nullptr, 10);
        else if (a == "--retry-scale" && v)
            o->retry_scale = strtod(argv[++i], nullptr);
        else if (a == "--sessions" && v)
            o->sessions = (unsigned)strtoul(argv[++i], nullptr, 10);
        else if (a == "--ring" && v)
            o->ring = next();
        else if (a == "--timeout" && v)
            o->timeout = (unsigned)strtoul(argv[++i], nullptr, 10);
        else if (a == "--devices" && v)
            o->devices = (unsigned)strtoul(argv[++i], nullptr, 10);
        else if (a == "--rate" && v)
            o->rate = strtod(argv[++i], nullptr);
        else if (a == "--quiet")
            o->quiet = true;
        else if (a == "--connection-request" && v)
            o->listen = next();
        else
            return false;
    }
    if (o->acs.empty() || o->retry_scale < 0 || o->rate < 0)
        return false;
    if (o->timeout == 0)
        o->timeout = 30;
    return true;
}

int RunOne(const Options &opt, std::shared_ptr<const Model> model) {
    Device device(opt, model, opt.serial, opt.state_dir, nullptr);
    std::string error;
    if (!device.Start(&error)) {
        fprintf(stderr, "tolvnet-cwmp: %s\n", error.c_str());
        return 1;
    }
    ConnectionRequestListener listener(
        [&](std::string *u, std::string *p) { device.ConnectionRequestCredentials(u, p); },
        [&]() { device.ConnectionRequested(); });
    if (!opt.listen.empty()) {
        size_t colon = opt.listen.rfind(':');
        if (colon == std::string::npos ||
            !listener.Open(opt.listen.substr(0, colon), (uint16_t)atoi(opt.listen.c_str() + colon + 1), &error)) {
            fprintf(stderr, "tolvnet-cwmp: connection requests: %s\n",
                    colon == std::string::npos ? "want ADDR:PORT" : error.c_str());
            return 2;
        }
        if (!opt.quiet)
            printf("-- connection requests at %s\n", listener.url().c_str());
        device.SetConnectionRequestUrl(listener.url());
    }
    SharedRingBuffer ring(0, kRingSize);
    bool have_ring = ring.init(opt.ring.c_str());
    if (!have_ring)
        fprintf(stderr, "tolvnet-cwmp: the ring %s could not be mapped: no value changes from other processes\n",
                opt.ring.c_str());
    else
        TakeRing(&ring, &device, opt.quiet);
    device.BeginSession();
    // One loop: the platform's events (the sessions, their timers and the
    // connection requests), and between them the ring, which has no event
    // of its own and is looked at every tenth of a second.  Without a ring
    // the loop waits for events alone; its bound only catches a signal that
    // came between two waits.
    unsigned wait_ms = have_ring ? 100 : 1000;
    while (!device.Finished() && !g_stop_requested) {
        csock_loop_run_once(wait_ms);
        if (have_ring) {
            bool idle = !device.InSession();
            TakeRing(&ring, &device, opt.quiet);
            // An active notification opens a session when none runs.
            if (idle && !opt.once && !device.InSession())
                device.BeginSessionIfEvents();
        }
    }
    // Connections still under way go before the loop does.
    listener.Close();
    for (int i = 0; i < 10 && !listener.Idle(); i++)
        csock_loop_run_once(10);
    return g_stop_requested ? 1 : device.ExitCode();
}

}  // namespace

}  // namespace tolvnet_cwmp

int main(int argc, char **argv) {
    using namespace tolvnet_cwmp;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "notify") == 0)
        return Notify(argc, argv);
    Options opt;
    if (!ParseArgs(argc, argv, &opt)) {
        Usage();
        return 2;
    }
    std::string text = kDefaultModel, error;
    if (!opt.model_file.empty() && !ReadWholeFile(opt.model_file, &text)) {
        fprintf(stderr, "tolvnet-cwmp: %s: %s\n", opt.model_file.c_str(), strerror(errno));
        return 2;
    }
    std::shared_ptr<Model> model = std::make_shared<Model>();
    if (!model->Load(text, &error)) {
        fprintf(stderr, "tolvnet-cwmp: %s: %s\n", opt.model_file.empty() ? "the default model" : opt.model_file.c_str(),
                error.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    if (csock_loop_init() != 0) {
        fprintf(stderr, "tolvnet-cwmp: no event loop\n");
        return 1;
    }
    int rc;
    if (opt.devices > 0) {
        Fleet fleet(opt, model);
        rc = fleet.Run();
    } else {
        rc = RunOne(opt, model);
    }
    csock_loop_shutdown();
    return rc;
}
