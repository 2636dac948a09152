// Several requests on one exchange: the connection is kept while the server
// keeps it, and made again when the server closed it (Connection: close,
// HTTP/1.0, or an idle kept connection the server dropped).
// Usage: reconnect URL [COUNT]
#include <stdio.h>
#include <stdlib.h>

#include <dovovi/dovoviio_base.h>
#include <dovovi/http_exchange.h>
#include <zelcsock_loop.h>

class Discard : public dovovi::IOutputStream {
  public:
    void Start(bool) override {}
    void Line(char *) override {}
    void Binary(unsigned char *, unsigned long) override {}
    void End() override {}
};

static void Done(dovovi::http_exchange *x, int outcome, void *arg) {
    int *left = static_cast<int *>(arg);
    printf("%s: status %u, on a %s connection\n", dovovi::http_exchange_strerror(outcome), x->GetStatus(),
           x->ReusedConnection() ? "kept" : "new");
    *left = outcome == dovovi::HTTP_EXCHANGE_OK ? *left - 1 : -1;
}

int main(int argc, char **argv) {
    if (argc < 2 || csock_loop_init() != 0)
        return 2;
    int count = argc > 2 ? atoi(argv[2]) : 3;
    Discard content;
    dovovi::http_exchange exchange(&content);
    if (exchange.SetTarget(argv[1]) != 0)
        return 2;
    exchange.SetInputTimeout(10);     // seconds of silence allowed
    exchange.SetTimeLimit(30000);     // milliseconds for each whole exchange
    int left = count;
    while (left > 0) {
        int before = left;
        if (exchange.Start(dovovi::http_exchange_request(), Done, &left) != 0)
            return 1;  // not started: Done will not come
        while (left == before)
            csock_loop_run_once(100);
    }
    return left == 0 ? 0 : 1;
}
