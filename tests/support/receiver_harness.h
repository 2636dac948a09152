// Driving an http_receiver over a real loopback connection with exact
// control of how the response is cut into reads.
//
// A ReceiverLink connects an http_client to a LoopbackListener, sends one
// request and holds the server's end of the connection as a plain file
// descriptor.  In gated mode (the default) the client's receive callbacks
// are swallowed and Feed() decides when the receiver reads: it sends the
// bytes, waits until all of them wait on the client's socket, and then calls
// receive() once, so that every Feed is exactly one read of the receiver.
// In open mode (gated = false) the receiver reads whenever the platform
// announces input, as in a daemon.
//
// A RecordingStream records what the receiver delivers, with the receiver's
// view (status, completeness, headers) at every End.
//
// Nothing here uses gtest, so the fuzz target shares it.
#ifndef TOLVNET_TEST_RECEIVER_HARNESS_H
#define TOLVNET_TEST_RECEIVER_HARNESS_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "dovoviio_base.h"
#include "http_client.h"
#include "http_receiver.h"
#include "loop_wait.h"
#include "loopback_peer.h"

namespace tolvnet_test {

// What the receiver reported at one End.
struct EndRecord {
    unsigned status = 0;
    bool complete = false;
    bool connection_close = false;
    bool gzip_failed = false;
    uint32_t failure_code = 0;  // the receiver's failure_code (RF_*)
    std::string location;       // "" when none
    std::vector<std::string> links;
    std::string content;  // Line texts (each + "\n") and Binary bytes since Start
};

class RecordingStream : public dovovi::IOutputStream {
  public:
    explicit RecordingStream(dovovi::http_receiver *r = nullptr) : receiver(r) {}
    void Start(bool discard) override;
    void Line(char *text) override;
    void Binary(unsigned char *data, unsigned long n) override;
    void End() override;

    // The events in order: "S0"/"S1" (Start with its argument), "L:<text>",
    // "B:<bytes>", "E"; consecutive Binary blocks are merged into one event
    // unless keep_blocks is set, so that the log does not depend on how the
    // input was cut into reads.
    std::vector<std::string> events;
    bool keep_blocks = false;
    std::vector<EndRecord> ends;
    std::string content;  // since the last Start
    size_t bytes_total = 0;
    std::function<void()> on_end;
    dovovi::http_receiver *receiver;

    // The log as one string, events separated by '|'.
    std::string Log() const;
};

// Forwards the connection events to an http_receiver; receive() only in
// open mode.
class GatedReceiver : public dovovi::IHttpReceiver {
  public:
    explicit GatedReceiver(dovovi::http_receiver *r) : inner(r) {}
    void connected() override;
    void receive() override;
    void disconnected(int reason) override;

    dovovi::http_receiver *inner;
    bool gated = true;
    int connected_count = 0;
    int disconnected_count = 0;
    int last_reason = -1;
    std::function<void(int)> on_disconnected;
};

class ReceiverLink {
  public:
    // The receiver's client member is set to this link's client; its output
    // is left as the caller set it.
    explicit ReceiverLink(dovovi::http_receiver *r);
    ~ReceiverLink();
    ReceiverLink(const ReceiverLink &) = delete;
    ReceiverLink &operator=(const ReceiverLink &) = delete;

    // Connects (dropping a connection the link had), sends a request with
    // that method and reads it on the server side.  False when any step
    // fails.
    bool Open(dovovi::ehttpmethod method = dovovi::GET, const char *uri = "/");
    // Sends bytes from the server; in gated mode waits until they all wait
    // on the client's socket and lets the receiver read once.  False when
    // the bytes could not be sent or did not arrive.
    bool Feed(const std::string &bytes);
    // Feeds bytes cut at the given offsets (ascending), one read per piece.
    bool FeedCut(const std::string &bytes, const std::vector<size_t> &cuts);
    // Lets the receiver read once more (gated mode), whatever is waiting.
    void Read();
    // Reads one request (header and a Content-Length body) from the
    // client, waiting for it at most bound_ms; "" when none came.
    std::string ReadRequest(unsigned bound_ms = kLoopBoundMs);
    // Closes the server's end and waits for the receiver's disconnected().
    bool ClosePeer();
    // Waits until the client has closed the connection (the server side sees
    // the end of the stream).
    bool WaitClientClosed();
    bool WaitDisconnected();

    dovovi::http_receiver *receiver;
    GatedReceiver gate;
    dovovi::http_client client;
    LoopbackListener listener;
    int fd = -1;
    std::string server_input;  // every byte the client sent
    size_t server_parsed = 0;
};

// data in the chunked transfer coding: chunks of piece bytes (the last one
// shorter), then the last chunk and the empty line.
std::string Chunked(const std::string &data, size_t piece);

// The event log of one complete exchange: a fresh receiver (binary_default
// as given) and link, the response fed in pieces cut at cuts, then the
// server's close.  Returns "" when the exchange could not be run.
std::string RunCut(const std::string &response, const std::vector<size_t> &cuts, bool binary_default = false,
                   dovovi::ehttpmethod method = dovovi::GET);

}  // namespace tolvnet_test

#endif
