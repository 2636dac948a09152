// A CWMP (TR-069) device's session with its ACS, the whole road of a SOAP
// request through the library:
//
//   1. an http_exchange (an http_client and an http_receiver wired
//      together) whose output is a BufferOutputStream, owned by this
//      session object;
//   2. the exchange connects by name, and again whenever the ACS closed the
//      connection (Connection: close, a 401 answered on a new connection);
//   3. each request is a POST whose SOAP text xml_generator writes from a
//      plain structure (the descriptor tables of libtolvnet-cwmp);
//   4. the receiver reads the response, removes chunked and gzip coding,
//      hands Set-Cookie to the client's cookie store and WWW-Authenticate to
//      its authentication state, and a 401 is answered on the same
//      connection with Digest credentials;
//   5. at End the stream's owner (StreamEnd below) asks the receiver for the
//      status and parses the content with xml_to_data_parser into a
//      cwmp::Envelope.
//
// The session: Inform -> InformResponse, an empty POST -> the ACS's
// GetParameterValues, its GetParameterValuesResponse -> 204 No Content.
//
//   cwmp_cpe --acs URL [--user U --password P] [--cacert FILE] [--insecure]
//            [--timeout SECONDS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <dovovi/dovoviio_base.h>
#include <dovovi/http_client.h>
#include <dovovi/http_exchange.h>
#include <dovovi/http_receiver.h>
#include <dovovi/xmldata.h>
#include <zelcsock.h>
#include <zelcsock_loop.h>
#include <zelslab.h>

#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"

namespace {

char *dup(const char *s) { return slab_dstrdup(s, __FILE__, __LINE__); }

// The values this device reports for GetParameterValues.
const char *ValueOf(const char *name, dovovi::eDataType *type) {
    static const struct {
        const char *name, *value;
        dovovi::eDataType type;
    } values[] = {
        {"Device.DeviceInfo.Manufacturer", "Tolvnet Devices & Co", dovovi::DT_String},
        {"Device.DeviceInfo.SoftwareVersion", "1.0.0-demo", dovovi::DT_String},
        {"Device.DeviceInfo.UpTime", "4242", dovovi::DT_UnsignedInt},
        {"Device.ManagementServer.PeriodicInformInterval", "3600", dovovi::DT_UnsignedInt},
        {"Device.ManagementServer.PeriodicInformEnable", "true", dovovi::DT_Boolean},
        {"Device.WiFi.SSID.1.SSID", "Caf\xC3\xA9 <guests>", dovovi::DT_String},
    };
    for (const auto &v : values)
        if (strcmp(v.name, name) == 0) {
            *type = v.type;
            return v.value;
        }
    *type = dovovi::DT_String;
    return "";
}

class CpeSession : public dovovi::IBufferOutputStreamOwner {
  public:
    CpeSession();
    int Run(const char *acs, const char *user, const char *password, const char *cacert, bool insecure,
            unsigned timeout);

    void StreamEnd(bool failed, unsigned char *data, unsigned long n) override;

  private:
    enum Step { kInform, kEmptyPost, kParameters, kDone };
    void Send();
    static void Done(dovovi::http_exchange *x, int outcome, void *arg);
    void Fail(const std::string &why);
    void Answer(cwmp::Envelope *env);

    // The stream comes first: the exchange delivers into it.
    dovovi::BufferOutputStream stream_;
    dovovi::http_exchange exchange_;
    zelssl_params tls_ = {};
    Step step_ = kInform;
    std::string body_;        // the request to send (empty: the empty POST)
    bool send_next_ = false;  // the answer asked for another request
    bool done_ = false;
    int result_ = 1;
};

void OnUnauthorized() { printf("<- 401 Unauthorized: the request goes again with Digest credentials\n"); }
void OnAuthFailed() { printf("<- 401 again: the ACS refused the credentials\n"); }

CpeSession::CpeSession() : stream_(this, 4u << 20 /* the largest message taken */, true, true), exchange_(&stream_) {
    exchange_.receiver().on_unauthorized = OnUnauthorized;
    exchange_.receiver().on_auth_failed = OnAuthFailed;
}

void CpeSession::Fail(const std::string &why) {
    printf("session failed: %s\n", why.c_str());
    done_ = true;
    result_ = 1;
}

void CpeSession::Send() {
    dovovi::http_exchange_request req;
    req.method = dovovi::POST;
    req.body = body_.empty() ? nullptr : body_.data();
    req.body_length = body_.size();
    req.soap_action = body_.empty() ? nullptr : "";
    send_next_ = false;
    if (exchange_.Start(req, Done, this) != 0)
        Fail("the request could not be started");
}

// The outcome of each exchange: the answer itself was handled in StreamEnd;
// here the session goes on with the next request or ends.  A connection the
// ACS closed (Connection: close, or a 401 answered on a new connection) is
// opened again by the exchange.
void CpeSession::Done(dovovi::http_exchange *x, int outcome, void *arg) {
    CpeSession *s = static_cast<CpeSession *>(arg);
    if (s->done_)
        return;
    if (outcome == dovovi::HTTP_EXCHANGE_AUTH_FAILED) {
        s->Fail("authentication failed");
    } else if (outcome != dovovi::HTTP_EXCHANGE_OK) {
        s->Fail(std::string("no answer: ") + dovovi::http_exchange_strerror(outcome) + " (close reason " +
                std::to_string(x->GetCloseReason()) + ": " + dovovi::http_close_reason_strerror(x->GetCloseReason()) +
                ")");
    } else if (x->GetReconnects() > 0) {
        printf("-- connected again (%u new connection%s)\n", x->GetReconnects(), x->GetReconnects() > 1 ? "s" : "");
    }
    if (!s->done_ && s->send_next_)
        s->Send();
    else if (!s->done_)
        s->Fail("the ACS answered without a next step");
}

void CpeSession::Answer(cwmp::Envelope *env) {
    const char *id = env->header && env->header->id ? env->header->id : "(none)";
    switch (env->body.method) {
    case cwmp::kInformResponse:
        printf("   parsed InformResponse: cwmp:ID %s, MaxEnvelopes %u\n", id,
               env->body.u.inform_response.max_envelopes);
        if (step_ != kInform) {
            Fail("an InformResponse out of turn");
            return;
        }
        // The cookie the ACS set goes back with every request of the session
        // (its value is not shown: it stands for the session).
        for (dovovi::cookie_entry *c = exchange_.client.cookies; c; c = c->next)
            printf("   session cookie kept: %s\n", c->name ? c->name : "");
        step_ = kEmptyPost;
        body_.clear();
        printf("-> POST (empty): the device has nothing more to send\n");
        break;
    case cwmp::kGetParameterValues: {
        printf("   parsed GetParameterValues: cwmp:ID %s, names:\n", id);
        // The string list holds the names last first.
        std::vector<const char *> names;
        for (dovovi::string_list_elem *e = env->body.u.get_parameter_values.parameter_names; e; e = e->next)
            names.insert(names.begin(), e->str ? e->str : "");
        for (const char *n : names)
            printf("     %s\n", n);
        cwmp::Envelope *reply = nullptr;
        void *p = nullptr;
        if (dovovi::AllocXMLParsedStruct(&cwmp::envelope_desc, &p) != 0) {
            Fail("no memory");
            return;
        }
        reply = static_cast<cwmp::Envelope *>(p);
        reply->body.method = cwmp::kGetParameterValuesResponse;
        if (dovovi::AllocXMLParsedStruct(&cwmp::header_desc, &p) == 0) {
            reply->header = static_cast<cwmp::Header *>(p);
            reply->header->id = dup(id);
        }
        cwmp::ParameterValueStruct **tail = &reply->body.u.get_parameter_values_response.parameters;
        printf("-> POST GetParameterValuesResponse:\n");
        for (const char *n : names) {
            if (dovovi::AllocXMLParsedStruct(&cwmp::parameter_value_desc, &p) != 0)
                break;
            cwmp::ParameterValueStruct *pv = static_cast<cwmp::ParameterValueStruct *>(p);
            dovovi::eDataType type;
            pv->name = dup(n);
            pv->value = dup(ValueOf(n, &type));
            pv->value_type = type;
            printf("     %s = %s\n", n, pv->value ? pv->value : "");
            *tail = pv;
            tail = &pv->next;
        }
        body_ = cwmp::Generate(reply);
        dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, reply);
        if (body_.empty()) {
            Fail("the GetParameterValuesResponse could not be written");
            return;
        }
        step_ = kParameters;
        break;
    }
    case cwmp::kFault:
        Fail(std::string("the ACS answered with a SOAP Fault: ") +
             (env->body.u.fault.faultstring ? env->body.u.fault.faultstring : ""));
        return;
    default:
        Fail("an unexpected message (method " + std::to_string(env->body.method) + ")");
        return;
    }
    send_next_ = true;  // sent once this exchange is over
}

void CpeSession::StreamEnd(bool failed, unsigned char *data, unsigned long n) {
    dovovi::http_receiver &rx = exchange_.receiver();
    unsigned status = rx.GetHttpStatusCode();
    const char *type = rx.GetContentType();
    printf("<- %u, %lu bytes%s%s%s\n", status, n, type && n ? " of " : "", type && n ? type : "",
           rx.GotCompleteContent() ? "" : " (incomplete)");
    if (status == 204) {
        printf("-- the ACS ended the session\n");
        done_ = true;
        result_ = step_ == kParameters ? 0 : 1;
        if (result_ != 0)
            printf("session failed: ended before the parameters were asked for\n");
        return;
    }
    if (status != 200 || failed || !rx.GotCompleteContent() || !data) {
        Fail(failed ? "the answer was larger than allowed" : "no complete answer");
        return;
    }
    // The content as XML, parsed into the message structures.
    dovovi::BufferInputStream in(reinterpret_cast<char *>(data), n, true);
    dovovi::XMLStreamParserInput xml(&in);
    xml.SetUTF8(true);
    dovovi::xml_to_data_parser parser(&xml);
    void *env = nullptr;
    int rc = parser.ParseStructOptional(&cwmp::envelope_desc, &env, false, false);
    if (rc != 0 || !env) {
        Fail("the answer is no CWMP message (" + std::to_string(rc) + ")");
        return;
    }
    Answer(static_cast<cwmp::Envelope *>(env));
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

int CpeSession::Run(const char *acs, const char *user, const char *password, const char *cacert,
                    bool insecure, unsigned timeout) {
    if (exchange_.SetTarget(acs) != 0) {
        printf("not an http:// or https:// URL: %s\n", acs);
        return 2;
    }
    tls_.verify = insecure ? CSOCK_SSL_VERIFY_NONE : 3;
    tls_.ca_file = const_cast<char *>(cacert);
    exchange_.SetTls(&tls_);
    exchange_.SetInputTimeout(timeout);
    // A bound for each exchange, reconnections included.
    exchange_.SetTimeLimit(2000ul * timeout + 30000ul);

    exchange_.client.user_agent = dup("tolvnet-cwmp-cpe/1.0");
    if (user && password) {
        exchange_.client.username = dup(user);
        exchange_.client.password = dup(password);
    }

    cwmp::Envelope *inform = cwmp::SampleInform(3);
    if (!inform) {
        printf("no memory for the Inform\n");
        return 1;
    }
    inform->body.u.inform.current_time = time(nullptr);
    printf("-> POST Inform: %s %s, serial %s, events:", inform->body.u.inform.device_id.manufacturer,
           inform->body.u.inform.device_id.product_class, inform->body.u.inform.device_id.serial_number);
    for (cwmp::EventStruct *e = inform->body.u.inform.events; e; e = e->next)
        printf(" \"%s\"", e->event_code);
    printf("\n");
    body_ = cwmp::Generate(inform);
    dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, inform);
    if (body_.empty()) {
        printf("the Inform could not be written\n");
        return 1;
    }

    Send();
    while (!done_)
        csock_loop_run_once(200);
    return result_;
}

}  // namespace

int main(int argc, char **argv) {
    const char *acs = "http://127.0.0.1:7547/acs";
    const char *user = nullptr, *password = nullptr, *cacert = nullptr;
    bool insecure = false;
    unsigned timeout = 30;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--acs" && has_value)
            acs = argv[++i];
        else if (a == "--user" && has_value)
            user = argv[++i];
        else if (a == "--password" && has_value)
            password = argv[++i];
        else if (a == "--cacert" && has_value)
            cacert = argv[++i];
        else if (a == "--insecure")
            insecure = true;
        else if (a == "--timeout" && has_value)
            timeout = (unsigned)strtoul(argv[++i], nullptr, 10);
        else {
            fprintf(stderr,
                    "usage: cwmp_cpe [--acs URL] [--user U --password P] [--cacert FILE] [--insecure] "
                    "[--timeout SECONDS]\n");
            return 2;
        }
    }
    if (timeout == 0)
        timeout = 30;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc;
    {
        CpeSession session;
        rc = session.Run(acs, user, password, cacert, insecure, timeout);
    }
    printf("%s\n", rc == 0 ? "session complete" : "session not complete");
    return rc;
}
