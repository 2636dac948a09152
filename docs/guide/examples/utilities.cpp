// The small utilities in a few lines each: CRC-32, number sets, TR-069
// date-times and the rate limiter.
#include <stdio.h>
#include <time.h>

#include <dovovi/crc32.h>
#include <dovovi/numberset.h>
#include <dovovi/ratelimiter.h>
#include <dovovi/tr069_datetime.h>
#include <zelcsock_loop.h>
#include <zelslab.h>

class Sender : public dovovi::CRateLimiter {
  public:
    int resumed = 0;
    void Delayed() override { resumed++; }  // events may flow again
};

int main() {
    // CRC-32 as zlib and gzip compute it.
    uint32_t crc;
    if (!CRC32_Init(&crc))
        return 1;
    CRC32_UpdateBytes(&crc, "123456789", 9);
    CRC32_Final(&crc);
    printf("crc32 %08x\n", (unsigned)crc);

    // A set of numbers stored as ranges.
    dovovi::CNumberset set;
    set.insert_range(10, 20);
    set.insert_single(21);
    set.remove_single(15);
    unsigned first, last;
    for (bool more = set.get_first_range(&first, &last); more; more = set.get_next_range(last, &first, &last))
        printf("range %u-%u\n", first, last);

    // TR-069 date-times: text in, time_t out, and back (a slab string).
    time_t t = from_tr069_datetime_string("2024-03-01T14:34:56+02:00");
    char *text = tr069_datetime_to_string(t);
    printf("%ld is %s\n", (long)t, text ? text : "?");
    slab_cbcontext_free(text, __FILE__, __LINE__);

    // At most 2 events per 200 ms; Delayed() once the window is over.
    if (csock_loop_init() != 0)
        return 1;
    Sender sender;
    sender.Config(2, 200);
    sender.ConfigDelayed(50);
    int refused = 0;
    for (int i = 0; i < 5; i++)
        refused += sender.TooManyEvents() ? 1 : 0;
    for (int i = 0; i < 20 && !sender.resumed; i++)
        csock_loop_run_once(50);
    printf("refused %d of 5, resumed %d\n", refused, sender.resumed);
    return sender.resumed == 1 && refused == 3 ? 0 : 1;
}
