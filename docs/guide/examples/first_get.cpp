// A first GET: the event loop, an http_exchange and a stream that collects
// the content.  Usage: first_get URL
#include <stdio.h>

#include <dovovi/dovoviio_base.h>
#include <dovovi/http_exchange.h>
#include <zelcsock_loop.h>

// The content arrives whole at End, in one block that is released after
// StreamEnd returns: copy what you keep.
class Body : public dovovi::IBufferOutputStreamOwner {
  public:
    void StreamEnd(bool failed, unsigned char *data, unsigned long n) override {
        if (failed) {
            printf("the content was larger than allowed\n");
            return;
        }
        printf("%lu bytes of content:\n", n);
        fwrite(data, 1, n, stdout);
    }
};

struct Result {
    bool done = false;
    int outcome = -1;
};

static void Done(dovovi::http_exchange *x, int outcome, void *arg) {
    Result *r = static_cast<Result *>(arg);
    r->done = true;
    r->outcome = outcome;
    printf("outcome: %s, status %u\n", dovovi::http_exchange_strerror(outcome), x->GetStatus());
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: first_get URL\n");
        return 2;
    }
    if (csock_loop_init() != 0)
        return 1;
    Body owner;
    // At most 1 MiB; text lines get their '\n' back (add_newline), and the
    // content is kept for every status (never_discard).
    dovovi::BufferOutputStream stream(&owner, 1 << 20, true, true);
    int rc;
    {
        dovovi::http_exchange exchange(&stream);
        if (exchange.SetTarget(argv[1]) != 0) {
            fprintf(stderr, "not an http:// or https:// URL: %s\n", argv[1]);
            return 2;
        }
        Result result;
        dovovi::http_exchange_request get;  // GET of the URL's path
        int started = exchange.Start(get, Done, &result);
        if (started != 0) {
            // Done will not come for this call: do not wait for it.
            fprintf(stderr, "not started: %s\n", dovovi::http_exchange_strerror(started));
            return 1;
        }
        while (!result.done)
            csock_loop_run_once(100);  // every callback runs in here
        rc = result.outcome == dovovi::HTTP_EXCHANGE_OK ? 0 : 1;
    }
    csock_loop_shutdown();
    return rc;
}
