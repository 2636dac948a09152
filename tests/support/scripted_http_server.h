// A scripted HTTP server on loopback for tests of the HTTP client and its
// receiver.
//
// It runs on a thread of its own with plain POSIX sockets (nothing of the
// platform stand-in or of the slab allocator), so the test's event loop and
// the server never share state except through this class, which locks.
// It records the exact bytes of every request it receives and answers each
// complete request with the next step of its script.
//
//   tolvnet_test::ScriptedHttpServer server;
//   server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   ... client connects to 127.0.0.1:server.port() and sends a request ...
//   ASSERT_TRUE(tolvnet_test::RunLoopUntil([&] { return server.RequestCount() == 1; }));
//   EXPECT_EQ(server.GetRequest(0).raw, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
//
// A request is complete when its header has arrived and, after it, the body
// its header announces: Content-Length bytes, or chunks up to the last
// chunk and the trailer's empty line.  A CONNECT request has no body; a
// request without Content-Length or chunked coding has none either.
//
// Beside the script, a test can act on a connection directly at a moment
// it chooses (Send, Close), which lets it cut a response into pieces that
// arrive in separate reads, and can stop the server from reading (to fill
// the client's send queue).
#ifndef TOLVNET_TEST_SCRIPTED_HTTP_SERVER_H
#define TOLVNET_TEST_SCRIPTED_HTTP_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvnet_test {

// One complete request as it arrived.
struct RecordedRequest {
    size_t connection = 0;     // index of the connection, in order of acceptance
    std::string raw;           // every byte of the request, header and body
    std::string head;          // the header, up to and including the empty line
    std::string request_line;  // first line without its CR LF
    std::string method;        // first word of the request line
    std::string target;        // second word
    // Header fields in order, name and value as sent (value without the
    // blanks after the colon and without the line end).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_raw;  // the body as sent (chunk framing included)
    std::string body;      // the body without chunk framing
    bool chunked = false;
    std::vector<std::string> chunk_size_lines;  // each size line as sent, without CR LF
    bool malformed = false;                     // the chunk framing could not be parsed

    // Value of the first header of that name (compared without regard to
    // case), "" when there is none; Count gives how many there are.
    std::string Header(const std::string &name) const;
    size_t Count(const std::string &name) const;
    // Names of the header fields in order.
    std::vector<std::string> HeaderNames() const;
};

class ScriptedHttpServer {
  public:
    // What follows the response of a script step.
    enum class After {
        kKeepOpen,  // the connection stays open for the next request
        kClose,     // the server closes the connection after the response
    };

    struct Options {
        bool ipv6 = false;       // listen on ::1 instead of 127.0.0.1
        int receive_buffer = 0;  // SO_RCVBUF of accepted sockets (0: system default)
    };

    ScriptedHttpServer();
    explicit ScriptedHttpServer(const Options &options);
    // Stops the thread and closes every socket.
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    // False when the server could not listen.
    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }

    // Script steps, used in order: one per complete request, over all
    // connections.  Without a step left, a request gets no answer.
    void Reply(const std::string &response, After after = After::kKeepOpen);
    // A step whose response is made when its request has arrived: respond
    // returns the bytes to send and may set *after (kKeepOpen when it does
    // not).  It runs on the server's thread with the server's lock held,
    // so it must not call the server; a server that checks what the client
    // sends (Digest counts, cookies) answers with it.
    using Responder = std::function<std::string(const RecordedRequest &request, After *after)>;
    void Respond(Responder respond);
    // A step that answers nothing and closes the connection.
    void CloseWithoutReply();
    // A step that answers nothing and keeps the connection open.
    void Hold();

    // Direct actions on connection i (in order of acceptance).
    bool Send(size_t connection, const std::string &bytes);
    void Close(size_t connection);
    // Stops (true) or resumes (false) reading from every connection.
    void PauseReading(bool paused);

    size_t ConnectionCount() const;
    size_t RequestCount() const;
    RecordedRequest GetRequest(size_t i) const;
    std::vector<RecordedRequest> Requests() const;
    // Every byte received on a connection, also what is not (yet) a
    // complete request.
    std::string ReceivedBytes(size_t connection) const;
    size_t TotalBytesReceived() const;
    // The client closed connection i (end of stream seen).
    bool PeerClosed(size_t connection) const;

  private:
    struct Step {
        enum Kind { kReply, kCloseOnly, kHold, kRespond } kind;
        std::string response;
        After after;
        Responder respond;
    };
    struct Conn {
        int fd = -1;
        std::string received;     // everything
        size_t parsed = 0;        // bytes of received already taken by requests
        std::string pending_out;  // bytes still to send
        bool close_after_send = false;
        bool peer_closed = false;
        bool closed = false;
    };

    void Run();
    void Wake();
    // With mu_ held: takes the complete requests out of c's input.
    void ParseRequests(size_t index);
    void FlushOutput(Conn &c);
    void CloseConn(Conn &c);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    int receive_buffer_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    bool stop_ = false;
    bool paused_ = false;
    std::deque<Step> script_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace tolvnet_test

#endif
