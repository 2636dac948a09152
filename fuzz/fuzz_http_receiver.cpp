// Arbitrary response bytes through http_client and http_receiver over a
// memory connection (tests/support/memory_csock.h: no socket, no loop), cut
// into reads as the input says.  The first byte chooses the cut (0: one
// read; k: a read every k bytes, or every (k - 127) * 4096 bytes when k is
// above 127; never more than 65536 reads, so that inputs of several MiB stay
// quick), the second the receiver's
// settings (binary content, HEAD, credentials, small limits); the rest is
// what the server sends before it closes.  At every End the accessors are
// read; afterwards the receiver must take a fresh connection cleanly.
//
// The custom mutator also repeats one line of the response (or a run of its
// bytes) up to the input's size limit, so that long lines, endless headers
// and long chunk-size lines are reached: run with -max_len of a few MiB.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "http_receiver.h"
#include "http_receiver_internal.h"
#include "memory_receiver.h"
#include "zelslab.h"

// libFuzzer's own mutator; absent (weak, null) in the corpus driver build.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) __attribute__((weak));

namespace {

void ReadAccessors(dovovi::http_receiver &r) {
    (void)r.GotCompleteContent();
    (void)r.GetHttpStatusCode();
    (void)r.IsAuthError();
    (void)r.NeedReconnect();
    (void)r.GetRetryAfterSeconds();
    const char *ct = r.GetContentType();
    // No value can outgrow the limit on the header.
    if (ct && strlen(ct) > dovovi::http_receiver::kDefaultHeaderBytesLimit)
        abort();
    const char *loc = r.GetLocationHeader();
    if (loc && strlen(loc) > dovovi::http_receiver::kDefaultHeaderBytesLimit)
        abort();
    for (stringlist *l = r.GetLinkHeaderList(); l; l = l->next)
        (void)strlen(l->str);
    char *wanted = nullptr;
    if (r.GetWantedHeaderValue(&wanted) == 0)
        slab_cbcontext_free(wanted, __FILE__, __LINE__);
}

uint64_t g_seed;

uint64_t Next() {
    g_seed = g_seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return g_seed >> 33;
}

// Repeats the bytes [from, from + n) of data (after the two setting bytes)
// in place until the input reaches a random size up to max_size.
size_t RepeatRun(uint8_t *data, size_t size, size_t max_size) {
    if (size < 3 || max_size <= size)
        return 0;
    size_t body = size - 2;
    uint8_t *text = data + 2;
    size_t from, n;
    if (Next() % 2) {
        // A whole line: from the byte after an LF (or the start) to the next LF.
        size_t at = Next() % body;
        while (at > 0 && text[at - 1] != '\n')
            at--;
        size_t end = at;
        while (end < body && text[end] != '\n')
            end++;
        from = at;
        n = end < body ? end + 1 - at : end - at;
    } else {
        from = Next() % body;
        n = 1 + Next() % (body - from < 16 ? body - from : 16);
    }
    if (n == 0)
        return 0;
    // Sizes spread evenly over their orders of magnitude up to max_size.
    size_t room = (max_size - size) >> (Next() % 24);
    size_t target = size + 1 + (room ? Next() % room : 0);
    size_t count = (target - size) / n;
    if (count == 0)
        return 0;
    // Make room after the run and fill it with copies.
    size_t insert_at = 2 + from + n;
    size_t grow = count * n;
    memmove(data + insert_at + grow, data + insert_at, size - insert_at);
    for (size_t i = 0; i < count; i++)
        memcpy(data + insert_at + i * n, data + 2 + from, n);
    return size + grow;
}

// Takes what the receiver delivers without keeping it (inputs run to
// several MiB), checking the order of the calls; at End, the accessors.
class CheckingStream : public dovovi::IOutputStream {
  public:
    explicit CheckingStream(dovovi::http_receiver &r) : r_(r) {}
    void Start(bool) override {
        if (started_)
            abort();  // a second Start before End
        started_ = true;
    }
    void Line(char *text) override {
        if (!started_)
            abort();
        (void)strlen(text);
    }
    void Binary(unsigned char *data, unsigned long n) override {
        if (!started_ || n == 0 || n > dovovi::http_receiver::kGzipBinaryBlock)
            abort();
        (void)data[n - 1];
    }
    void End() override {
        started_ = false;
        ends++;
        ReadAccessors(r_);
    }

    size_t ends = 0;

  private:
    dovovi::http_receiver &r_;
    bool started_ = false;
};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    g_seed = seed;
    if (Next() % 8 == 0 || !LLVMFuzzerMutate) {
        size_t grown = RepeatRun(data, size, max_size);
        if (grown || !LLVMFuzzerMutate)
            return grown ? grown : size;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    unsigned cut = data[0];
    unsigned flags = data[1];
    std::string response(reinterpret_cast<const char *>(data + 2), size - 2);

    dovovi::http_receiver r;
    CheckingStream out(r);
    r.output = &out;
    r.binary_default = flags & 1;
    if (flags & 8) {
        r.line_limit = 64;
        r.header_bytes_limit = 256;
        r.header_lines_limit = 8;
    }
    r.SetWantedHeaderName("X-Want");
    {
        tolvnet_test::MemoryReceiverLink link(&r);
        if (flags & 4) {
            link.client.username = slab_dstrdup("u", __FILE__, __LINE__);
            link.client.password = slab_dstrdup("p", __FILE__, __LINE__);
        }
        if (!link.Open((flags & 2) ? dovovi::HEAD : dovovi::GET))
            abort();
        size_t step = cut > 127 ? (size_t)(cut - 127) * 4096 : cut;
        // At most 65536 reads, however large the input.
        if (step > 0 && response.size() / step > 65536)
            step = response.size() / 65536;
        std::vector<size_t> cuts;
        if (step > 0)
            for (size_t i = step; i < response.size(); i += step)
                cuts.push_back(i);
        link.FeedCut(response, cuts);
        // A receiver that failed closed the connection itself.
        uint32_t failure = r.failure_code;
        if (failure != 0 && !link.memory.closed_by_owner())
            abort();
        // What waits unread in a state that reads lines is a partial line,
        // which stays below the line limit.
        size_t line_limit = (flags & 8) ? 64 : dovovi::http_receiver::kDefaultLineLimit;
        if (link.memory.open() && failure == 0 && r.parse_state != dovovi::http_receiver::RS_Body &&
            link.memory.input_left() >= line_limit)
            abort();
        link.ClosePeer();
        ReadAccessors(r);
        // One End at most per request sent (the first, and repeats after a
        // 401): what follows a response is never another one.
        size_t requests = 0;
        const std::string &sent = link.memory.output();
        for (size_t at = 0; (at = sent.find(" HTTP/1.1\r\n", at)) != std::string::npos; at++)
            requests++;
        if (out.ends > requests)
            abort();
        // Nothing of the response is kept for a new connection.
        r.connected();
        if (r.failure_code != 0 || r.status_code != 0 || r.parse_state != 0 || r.GetLocationHeader() ||
            r.GetLinkHeaderList() || dovovi::http_receiver_inspect::header_bytes(r) != 0 ||
            dovovi::http_receiver_inspect::header_lines(r) != 0)
            abort();
        // The line buffer bookkeeping stays inside the buffer.
        if (r.buffer_pos && (r.buffer_pos < r.line_buffer || r.buffer_pos > r.line_buffer + 1023))
            abort();
    }
    return 0;
}
