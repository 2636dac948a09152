// The examples in the installed headers' comments, as one program.  The test
// guide_examples builds it with -Wall -Wextra -Werror, runs it against a
// local HTTP server, and checks that every header example marked
// "(compiled in header_examples.cpp)" is a part of this file, line for line.
// Usage: header_examples URL
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <dovovi/crc32.h>
#include <dovovi/dovovi_slab.h>
#include <dovovi/dovoviio_base.h>
#include <dovovi/http_exchange.h>
#include <dovovi/ratelimiter.h>
#include <zelcsock_loop.h>

// crc32.h
static int Checksum(const void *data, unsigned long n, uint32_t *out) {
    uint32_t crc;
    if (!CRC32_Init(&crc))
        return -1;                     // no table: the result would be 0
    CRC32_UpdateBytes(&crc, data, n);  // any number of updates
    CRC32_Final(&crc);                 // crc is now the checksum
    *out = crc;
    return 0;
}

// ratelimiter.h
static int held_back = 0;
static int sent = 0;
static void send_what_was_held_back() { held_back = 0; }
static void hold_back() { held_back++; }
static void send() { sent++; }

class Sender : public dovovi::CRateLimiter {
    void Delayed() override { send_what_was_held_back(); }
};

static void Limit() {
    Sender sender;
    sender.Config(10, 1000);    // 10 events per second
    sender.ConfigDelayed(100);  // poll every 100 ms once over the limit
    for (int i = 0; i < 12; i++) {
        if (sender.TooManyEvents())
            hold_back();
        else
            send();
    }
    printf("rate limiter: %d sent, %d held back\n", sent, held_back);
}

// http_exchange.h and dovovi_slab.h
class Collect : public dovovi::IBufferOutputStreamOwner {
  public:
    void StreamEnd(bool, unsigned char *, unsigned long n) override { bytes = n; }
    unsigned long bytes = 0;
};

struct Context {
    bool done = false;
    int outcome = -1;
};

static void on_done(dovovi::http_exchange *x, int outcome, void *arg) {
    Context *ctx = static_cast<Context *>(arg);
    ctx->done = true;
    ctx->outcome = outcome;
    printf("exchange: %s, status %u\n", dovovi::http_exchange_strerror(outcome), x->GetStatus());
}

static int Post(const char *url, const char *text, unsigned long n) {
    Collect owner;
    dovovi::BufferOutputStream my_stream(&owner, 1 << 16, true, true);
    Context context;
    Context *ctx = &context;
    {
        dovovi::http_exchange x(&my_stream);  // any IOutputStream
        x.client.user_agent = DOVOVI_SLAB_STRDUP("agent/1.0");
        if (x.SetTarget(url) != 0)
            return -1;  // not an http:// or https:// URL
        dovovi::http_exchange_request req;
        req.method = dovovi::POST;
        req.body = text;
        req.body_length = n;  // stays valid until done
        if (x.Start(req, on_done, ctx) != 0)
            return -1;  // on_done will not come
        while (!ctx->done)
            csock_loop_run_once(100);  // on_done(&x, outcome, ctx) runs in here
    }
    return ctx->outcome == dovovi::HTTP_EXCHANGE_OK ? 0 : -1;
}

static void Slab() {
    char *text = DOVOVI_SLAB_STRDUP("a slab string");
    DOVOVI_SLAB_FREE(text);  // a string the library handed over
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: header_examples URL\n");
        return 2;
    }
    uint32_t crc = 0;
    if (Checksum("123456789", 9, &crc) != 0)
        return 1;
    printf("crc32 %08x\n", (unsigned)crc);
    if (csock_loop_init() != 0)
        return 1;
    Limit();
    Slab();
    const char body[] = "<x/>";
    int rc = Post(argv[1], body, strlen(body));
    csock_loop_shutdown();
    return rc == 0 ? 0 : 1;
}
