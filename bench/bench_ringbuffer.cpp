// The shared ring buffer against Boost.Interprocess message_queue, both in
// POSIX shared memory, with the same payloads (64 bytes and 1 KiB):
//
//   append/<impl>/<bytes>  one record in, under its own lock; the store is
//                          bounded and keeps the newest records (the ring
//                          drops its oldest entry; the queue, when full,
//                          has its oldest message received first).
//   walk/<impl>/<bytes>    every one of 256 stored records read (copied
//                          out) once, keeping them: the ring walks under one
//                          lock; the queue can only be read by taking, so
//                          each message is received and sent back.
//   queue/<impl>/<bytes>   one record in and the oldest one out, each under
//                          its own lock (the ring: append, then copy out the
//                          oldest and DeleteFirst; the queue: send, receive).
//   queue_drain/<impl>/<bytes>  a consumer as daemons run one: a burst of 16
//                          records goes in, each under its own lock as its
//                          producer appends it, then the consumer takes
//                          everything waiting at once.  The ring's consumer
//                          holds one lock for all of it (GetFirst, copy out,
//                          DeleteFirst until the ring is empty); the queue's
//                          receives with try_receive until it reports empty,
//                          the lock taken for each message.  The time is
//                          per burst, items count records.
//
//   queue/lock_floor/<bytes>  the floor of queue/tolvnet: the same two
//                          takes of the platform's robust cross-process lock
//                          with one copy in and one copy out, and nothing
//                          else.  The lock's take is one atomic operation and
//                          its release a plain store (message_queue's mutex
//                          takes two atomic operations a pair), so what the
//                          ring adds above this floor is its own bookkeeping.
//
//   stream2/<impl>/<bytes>  two processes on two cores (the first two CPUs
//                          the program may run on, one process pinned to
//                          each): a producer sends records as fast as it
//                          can, a consumer in the other process takes them
//                          and checks every one (its number, in order, and
//                          its bytes).  Nothing is dropped: the ring's
//                          producer waits while the records in flight fill
//                          the area (the consumer counts what it took in the
//                          user header), the queue's send waits while it is
//                          full.  The ring's consumer takes everything
//                          waiting under one lock, the queue's receives one
//                          message at a time.  Time from the first record
//                          sent to the consumer's answer after the last.
//   pingpong2/<impl>/<bytes>  the same two processes with one record
//                          outstanding: the consumer checks each record and
//                          sends it back on a second ring (queue), and the
//                          producer waits for it before the next.  Time per
//                          round trip.
//   Waiting for a record, the ring's side looks again after a short spin
//   (it has no blocking receive); the queue's sleeps in its receive.
//
// Before timing, every case runs its cycle once with numbered records and
// checks that what comes out is what went in, in order, on both sides; the
// timed loops check the counts.  Both sides hold about the same number of
// records: the ring's area is 1 MiB, the queue holds as many messages as the
// ring has entries.  Every case reports the whole process's heap per
// iteration (heap_bytes_per_op, heap_allocs_per_op; bench/heap_counter.h).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <string>
#include <vector>

#include "heap_counter.h"
#include "sharedringbuffer.h"
#include "zelcsock_loop.h"

namespace bip = boost::interprocess;

namespace {

constexpr unsigned kArea = 1u << 20;
constexpr unsigned kWalked = 256;
constexpr unsigned kBurst = 16;

std::string Name(const char *what, unsigned size) {
    char buf[80];
    snprintf(buf, sizeof buf, "tolvnet-bench-%s-%u-%d", what, size, (int)getpid());
    return buf;
}

unsigned RingCapacity(unsigned size) { return (kArea - 12) / ((size + 20 + 3) / 4 * 4); }

// Record number n: its number in the first bytes, the rest following from it.
std::vector<char> Record(unsigned size, uint32_t n) {
    std::vector<char> r(size);
    for (unsigned i = 0; i < size; i++)
        r[i] = (char)(n * 131 + i * 7);
    memcpy(r.data(), &n, sizeof n < size ? sizeof n : size);
    return r;
}

struct Ring {
    explicit Ring(const char *what, unsigned size) : name(Name(what, size)), ring(0, kArea) {
        cmmap_unlink(name.c_str());
        ok = ring.init(name.c_str());
    }
    ~Ring() { cmmap_unlink(name.c_str()); }
    bool Append(const char *payload, unsigned size) {
        unsigned t = ring.Lock();
        void *p = ring.AllocSpaceForLast(size);
        if (p)
            memcpy(p, payload, size);
        ring.Unlock(t);
        return p != nullptr;
    }
    // The oldest record copied out and dropped, under its own lock.
    bool Take(char *out, unsigned size) {
        unsigned t = ring.Lock();
        void *p = ring.GetFirst();
        if (p) {
            memcpy(out, p, size);
            ring.DeleteFirst();
        }
        ring.Unlock(t);
        return p != nullptr;
    }
    // Everything waiting, under one lock: each record is copied to out (one
    // after the other into the same place) and dropped.  The number taken.
    unsigned Drain(char *out, unsigned size, std::vector<char> *all = nullptr) {
        unsigned t = ring.Lock();
        unsigned n = 0;
        for (void *p; (p = ring.GetFirst()) != nullptr; n++) {
            memcpy(out, p, size);
            ring.DeleteFirst();
            if (all)
                all->insert(all->end(), out, out + size);
        }
        ring.Unlock(t);
        return n;
    }
    std::string name;
    SharedRingBuffer ring;
    bool ok;
};

struct Queue {
    Queue(const char *what, unsigned size, unsigned count) : name(Name(what, size)) {
        bip::message_queue::remove(name.c_str());
        mq = new bip::message_queue(bip::create_only, name.c_str(), count, size);
    }
    ~Queue() {
        delete mq;
        bip::message_queue::remove(name.c_str());
    }
    // Sends, dropping the oldest message when the queue is full.
    void Append(const char *payload, unsigned size, char *scratch) {
        while (!mq->try_send(payload, size, 0)) {
            bip::message_queue::size_type got;
            unsigned prio;
            mq->try_receive(scratch, size, got, prio);
        }
    }
    bool Take(char *out, unsigned size) {
        bip::message_queue::size_type got;
        unsigned prio;
        mq->receive(out, size, got, prio);
        return got == size;
    }
    // Everything waiting, one try_receive each, until it reports empty.
    unsigned Drain(char *out, unsigned size, std::vector<char> *all = nullptr) {
        bip::message_queue::size_type got;
        unsigned prio;
        unsigned n = 0;
        for (; mq->try_receive(out, size, got, prio); n++) {
            if (all)
                all->insert(all->end(), out, out + got);
        }
        return n;
    }
    std::string name;
    bip::message_queue *mq;
};

// What the checks before timing compare: records first..first+count-1 one
// after the other.
std::vector<char> Records(unsigned size, uint32_t first, unsigned count) {
    std::vector<char> all;
    for (unsigned i = 0; i < count; i++) {
        std::vector<char> r = Record(size, first + i);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

// ---------------------------------------------------------------------------
// append

void RingAppend(benchmark::State &state, unsigned size) {
    Ring r("append", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    // The newest entry holds what went in.
    std::vector<char> first = Record(size, 1), payload(size, 'r');
    r.Append(first.data(), size);
    unsigned t = r.ring.Lock();
    void *last = r.ring.GetLast();
    bool same = last && memcmp(last, first.data(), size) == 0;
    r.ring.Unlock(t);
    if (!same) {
        state.SkipWithError("the appended record differs");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        if (!r.Append(payload.data(), size)) {
            state.SkipWithError("append failed");
            break;
        }
    }
    heap.Report(state, true);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void QueueAppend(benchmark::State &state, unsigned size) {
    Queue q("append", size, RingCapacity(size));
    std::vector<char> first = Record(size, 1), payload(size, 'q'), scratch(size), out;
    q.Append(first.data(), size, scratch.data());
    if (q.Drain(scratch.data(), size, &out) != 1 || out != first) {
        state.SkipWithError("the sent message differs");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state)
        q.Append(payload.data(), size, scratch.data());
    heap.Report(state, false);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// ---------------------------------------------------------------------------
// walk

void RingWalk(benchmark::State &state, unsigned size) {
    Ring r("walk", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    for (unsigned i = 0; i < kWalked; i++)
        r.Append(Record(size, i).data(), size);
    std::vector<char> out(size), seen;
    unsigned t = r.ring.Lock();
    for (void *p = r.ring.GetFirst(); p; p = r.ring.GetNext(p))
        seen.insert(seen.end(), static_cast<char *>(p), static_cast<char *>(p) + size);
    r.ring.Unlock(t);
    if (seen != Records(size, 0, kWalked)) {
        state.SkipWithError("the walk does not give the stored records");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        unsigned t = r.ring.Lock();
        unsigned n = 0;
        for (void *p = r.ring.GetFirst(); p; p = r.ring.GetNext(p)) {
            memcpy(out.data(), p, size);
            benchmark::DoNotOptimize(out.data());
            n++;
        }
        r.ring.Unlock(t);
        if (n != kWalked) {
            state.SkipWithError("lost entries");
            break;
        }
    }
    heap.Report(state, true);
    state.SetItemsProcessed(state.iterations() * kWalked);
    state.SetBytesProcessed(state.iterations() * kWalked * size);
}

void QueueWalk(benchmark::State &state, unsigned size) {
    Queue q("walk", size, RingCapacity(size));
    std::vector<char> out(size), seen;
    for (unsigned i = 0; i < kWalked; i++)
        q.mq->send(Record(size, i).data(), size, 0);
    // One round, as timed below, seeing every record in order.
    for (unsigned i = 0; i < kWalked; i++) {
        bip::message_queue::size_type got;
        unsigned prio;
        q.mq->receive(out.data(), size, got, prio);
        seen.insert(seen.end(), out.begin(), out.begin() + got);
        q.mq->send(out.data(), got, prio);
    }
    if (seen != Records(size, 0, kWalked)) {
        state.SkipWithError("the round does not give the stored messages");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        for (unsigned i = 0; i < kWalked; i++) {
            bip::message_queue::size_type got;
            unsigned prio;
            q.mq->receive(out.data(), size, got, prio);
            benchmark::DoNotOptimize(out.data());
            q.mq->send(out.data(), got, prio);
        }
    }
    heap.Report(state, false);
    state.SetItemsProcessed(state.iterations() * kWalked);
    state.SetBytesProcessed(state.iterations() * kWalked * size);
}

// ---------------------------------------------------------------------------
// queue, one record at a time

void RingQueue(benchmark::State &state, unsigned size) {
    Ring r("queue", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    std::vector<char> payload(size, 'r'), out(size), seen;
    for (uint32_t i = 0; i < 2; i++) {
        r.Append(Record(size, i).data(), size);
        if (!r.Take(out.data(), size))
            break;
        seen.insert(seen.end(), out.begin(), out.end());
    }
    if (seen != Records(size, 0, 2)) {
        state.SkipWithError("the record taken differs from the one put in");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        r.Append(payload.data(), size);
        bool got = r.Take(out.data(), size);
        benchmark::DoNotOptimize(out.data());
        if (!got) {
            state.SkipWithError("empty ring");
            break;
        }
    }
    heap.Report(state, true);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void QueueQueue(benchmark::State &state, unsigned size) {
    Queue q("queue", size, RingCapacity(size));
    std::vector<char> payload(size, 'q'), out(size), seen;
    for (uint32_t i = 0; i < 2; i++) {
        q.mq->send(Record(size, i).data(), size, 0);
        if (!q.Take(out.data(), size))
            break;
        seen.insert(seen.end(), out.begin(), out.end());
    }
    if (seen != Records(size, 0, 2)) {
        state.SkipWithError("the message received differs from the one sent");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        q.mq->send(payload.data(), size, 0);
        bool got = q.Take(out.data(), size);
        benchmark::DoNotOptimize(out.data());
        if (!got) {
            state.SkipWithError("short message");
            break;
        }
    }
    heap.Report(state, false);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void LockFloor(benchmark::State &state, unsigned size) {
    std::string name = Name("floor", size);
    cmmap_unlink(name.c_str());
    cmmap *map = cmmap_mapmem(name.c_str(), kArea);
    if (!map) {
        state.SkipWithError("cannot map the area");
        return;
    }
    std::vector<char> payload(size, 'f'), out(size);
    unsigned slots = kArea / size, slot = 0;
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        char *area = static_cast<char *>(cmmap_lock(map));
        memcpy(area + (size_t)slot * size, payload.data(), size);
        cmmap_unlock(map);
        area = static_cast<char *>(cmmap_lock(map));
        memcpy(out.data(), area + (size_t)slot * size, size);
        cmmap_unlock(map);
        benchmark::DoNotOptimize(out.data());
        slot = slot + 1 == slots ? 0 : slot + 1;
    }
    heap.Report(state, false);
    cmmap_unmap(map);
    cmmap_unlink(name.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// ---------------------------------------------------------------------------
// queue, a burst at a time

void RingDrain(benchmark::State &state, unsigned size) {
    Ring r("drain", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    std::vector<char> payload(size, 'r'), out(size), seen;
    for (uint32_t i = 0; i < kBurst; i++)
        r.Append(Record(size, i).data(), size);
    if (r.Drain(out.data(), size, &seen) != kBurst || seen != Records(size, 0, kBurst) ||
        r.Drain(out.data(), size) != 0) {
        state.SkipWithError("the records taken differ from the ones put in");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        for (unsigned i = 0; i < kBurst; i++)
            r.Append(payload.data(), size);
        unsigned n = r.Drain(out.data(), size);
        benchmark::DoNotOptimize(out.data());
        if (n != kBurst) {
            state.SkipWithError("records lost");
            break;
        }
    }
    heap.Report(state, true);
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * size);
}

void QueueDrain(benchmark::State &state, unsigned size) {
    Queue q("drain", size, RingCapacity(size));
    std::vector<char> payload(size, 'q'), out(size), seen;
    for (uint32_t i = 0; i < kBurst; i++)
        q.mq->send(Record(size, i).data(), size, 0);
    if (q.Drain(out.data(), size, &seen) != kBurst || seen != Records(size, 0, kBurst) ||
        q.Drain(out.data(), size) != 0) {
        state.SkipWithError("the messages received differ from the ones sent");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        for (unsigned i = 0; i < kBurst; i++)
            q.mq->send(payload.data(), size, 0);
        unsigned n = q.Drain(out.data(), size);
        benchmark::DoNotOptimize(out.data());
        if (n != kBurst) {
            state.SkipWithError("messages lost");
            break;
        }
    }
    heap.Report(state, false);
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * size);
}

// ---------------------------------------------------------------------------
// two processes

// Record n of a stream: the fixed payload with n in its first and last four
// bytes.  The consumer checks both numbers and the bytes between.
void StampRecord(char *rec, unsigned size, uint32_t n) {
    memcpy(rec, &n, 4);
    memcpy(rec + size - 4, &n, 4);
}

bool RecordIs(const char *rec, const char *payload, unsigned size, uint32_t n) {
    uint32_t a, b;
    memcpy(&a, rec, 4);
    memcpy(&b, rec + size - 4, 4);
    return a == n && b == n && memcmp(rec + 4, payload + 4, size - 8) == 0;
}

// The number that ends a stream.
constexpr uint32_t kEnd = 0xFFFFFFFFu;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

double NowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Two CPUs of the program's set: this process runs on the first for the
// case, the other process on the second.
struct Pinning {
    bool ok = false;
    cpu_set_t saved;
    int cpu[2] = {-1, -1};
    Pinning() {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0)
            return;
        int found = 0;
        for (int c = 0; c < CPU_SETSIZE && found < 2; c++)
            if (CPU_ISSET(c, &saved))
                cpu[found++] = c;
        ok = found == 2 && PinTo(cpu[0]);
    }
    ~Pinning() { sched_setaffinity(0, sizeof saved, &saved); }
    // Whether the case can run; skips it otherwise.
    bool Usable(benchmark::State &state) const {
        if (!ok)
            state.SkipWithError("needs two CPUs (taskset -c A,B)");
        return ok;
    }
    static bool PinTo(int c) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
};

// The other process: runs body (which gives its exit code) pinned to cpu.
// Its answer comes through the pipe.
struct Peer {
    pid_t pid = -1;
    int answer[2] = {-1, -1};
    template <typename F>
    bool Start(int cpu, F body) {
        if (pipe(answer) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(answer[0]);
            Pinning::PinTo(cpu);
            uint32_t result = body();
            ssize_t w = write(answer[1], &result, sizeof result);
            _exit(w == sizeof result ? 0 : 1);
        }
        close(answer[1]);
        return pid > 0;
    }
    // The body's result (records checked, or kEnd on a failed check).
    uint32_t Finish() {
        uint32_t result = kEnd;
        if (read(answer[0], &result, sizeof result) != sizeof result)
            result = kEnd;
        close(answer[0]);
        int status;
        waitpid(pid, &status, 0);
        return result;
    }
};

// The ring's ends of a two-process stream.  The user header holds the
// number of records the consumer took (the producer keeps at most `room`
// in flight so that no append drops one).
struct RingStream {
    static constexpr unsigned kUser = 8;
    // The first end makes the area (owner), the other maps it by name.
    RingStream(const std::string &name_, unsigned size_, bool owner_)
        : name(name_), ring(kUser, kArea), size(size_), owner(owner_) {
        if (owner)
            cmmap_unlink(name.c_str());
        ok = ring.init(name.c_str());
        room = (kArea - 12 - kUser) / ((size + 20 + 3) / 4 * 4) - 1;
    }
    ~RingStream() {
        if (owner)
            cmmap_unlink(name.c_str());
    }
    uint32_t *Taken() { return static_cast<uint32_t *>(ring.GetUserHeader()); }
    // Appends record n, waiting while `room` records are in flight.
    void Send(const char *payload, uint32_t n, uint32_t *sent) {
        for (;;) {
            unsigned t = ring.Lock();
            if (*sent - *Taken() < room) {
                char *p = static_cast<char *>(ring.AllocSpaceForLast(size));
                memcpy(p, payload, size);
                StampRecord(p, size, n);
                ring.Unlock(t);
                ++*sent;
                return;
            }
            ring.Unlock(t);
            for (int i = 0; i < 32; i++)
                Relax();
        }
    }
    // Takes and checks everything waiting; the number taken, or kEnd on a
    // wrong record.  *next is the number expected next; *ended is set by
    // the end record.
    uint32_t Receive(const char *payload, uint32_t *next, bool *ended) {
        unsigned t = ring.Lock();
        uint32_t n = 0;
        bool bad = false;
        for (char *p; (p = static_cast<char *>(ring.GetFirst())) != nullptr; n++) {
            uint32_t got;
            memcpy(&got, p, 4);
            if (got == kEnd)
                *ended = true;
            else if (!RecordIs(p, payload, size, *next))
                bad = true;
            else
                ++*next;
            ring.DeleteFirst();
        }
        *Taken() += n;
        ring.Unlock(t);
        return bad ? kEnd : n;
    }
    std::string name;
    SharedRingBuffer ring;
    unsigned size;
    bool owner;
    uint32_t room;
    bool ok;
};

// Waits for at least one record (spinning between looks).
template <typename F>
uint32_t Await(F take) {
    for (;;) {
        uint32_t n = take();
        if (n != 0)
            return n;
        for (int i = 0; i < 16; i++)
            Relax();
    }
}

// The message queue's ends of a stream, one message a record.
struct QueueStream {
    QueueStream(const std::string &name_, unsigned size_, bool owner_) : name(name_), size(size_), owner(owner_) {
        if (owner) {
            bip::message_queue::remove(name.c_str());
            mq = new bip::message_queue(bip::create_only, name.c_str(), RingCapacity(size), size);
        } else {
            mq = new bip::message_queue(bip::open_only, name.c_str());
        }
        scratch.resize(size);
    }
    ~QueueStream() {
        delete mq;
        if (owner)
            bip::message_queue::remove(name.c_str());
    }
    void Send(const char *payload, uint32_t n, uint32_t *sent) {
        memcpy(scratch.data(), payload, size);
        StampRecord(scratch.data(), size, n);
        mq->send(scratch.data(), size, 0);
        ++*sent;
    }
    uint32_t Receive(const char *payload, uint32_t *next, bool *ended) {
        bip::message_queue::size_type got;
        unsigned prio;
        mq->receive(scratch.data(), size, got, prio);
        uint32_t n;
        memcpy(&n, scratch.data(), 4);
        if (n == kEnd) {
            *ended = true;
            return 1;
        }
        if (got != size || !RecordIs(scratch.data(), payload, size, *next))
            return kEnd;
        ++*next;
        return 1;
    }
    std::string name;
    unsigned size;
    bool owner;
    bip::message_queue *mq;
    std::vector<char> scratch;
};

// Streaming: records 0, 1, ... then the end record; the consumer answers
// with the number it checked.
template <typename Stream>
void Stream2(benchmark::State &state, unsigned size) {
    Pinning pin;
    if (!pin.Usable(state))
        return;
    std::string name = Name("stream2", size);
    Stream out(name, size, true);
    std::vector<char> payload = Record(size, 7);
    Peer consumer;
    bool started = consumer.Start(pin.cpu[1], [&]() -> uint32_t {
        Stream in(name, size, false);
        uint32_t next = 0;
        bool ended = false;
        while (!ended)
            if (Await([&] { return in.Receive(payload.data(), &next, &ended); }) == kEnd)
                return kEnd;
        return next;
    });
    if (!started) {
        state.SkipWithError("cannot start the consumer");
        return;
    }
    uint32_t sent = 0, n = 0;
    double start = NowSeconds();
    for (auto _ : state)
        out.Send(payload.data(), n++, &sent);
    out.Send(payload.data(), kEnd, &sent);
    uint32_t checked = consumer.Finish();
    state.SetIterationTime(NowSeconds() - start);
    if (checked != n)
        state.SkipWithError("the consumer did not get every record whole and in order");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// One record outstanding: the other process checks each record and sends
// it back on a second stream; the next goes out once it is back.
template <typename Stream>
void PingPong2(benchmark::State &state, unsigned size) {
    Pinning pin;
    if (!pin.Usable(state))
        return;
    std::string there = Name("ping", size), back = Name("pong", size);
    Stream out(there, size, true), in(back, size, true);
    std::vector<char> payload = Record(size, 7);
    Peer echo;
    bool started = echo.Start(pin.cpu[1], [&]() -> uint32_t {
        Stream from(there, size, false), to(back, size, false);
        uint32_t next = 0, sent = 0;
        bool ended = false;
        while (!ended) {
            uint32_t expect = next;
            if (Await([&] { return from.Receive(payload.data(), &next, &ended); }) == kEnd)
                return kEnd;
            if (!ended)
                to.Send(payload.data(), expect, &sent);
        }
        return next;
    });
    if (!started) {
        state.SkipWithError("cannot start the other process");
        return;
    }
    uint32_t sent = 0, n = 0, next = 0;
    bool ended = false, bad = false;
    double start = NowSeconds();
    for (auto _ : state) {
        out.Send(payload.data(), n++, &sent);
        if (Await([&] { return in.Receive(payload.data(), &next, &ended); }) == kEnd)
            bad = true;
    }
    out.Send(payload.data(), kEnd, &sent);
    uint32_t checked = echo.Finish();
    state.SetIterationTime(NowSeconds() - start);
    if (bad || checked != n || next != n)
        state.SkipWithError("a record did not come back whole and in order");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

int Register() {
    for (unsigned size : {64u, 1024u}) {
        std::string s = std::to_string(size);
        benchmark::RegisterBenchmark(("append/tolvnet/" + s).c_str(), RingAppend, size);
        benchmark::RegisterBenchmark(("append/boost_mq/" + s).c_str(), QueueAppend, size);
        benchmark::RegisterBenchmark(("walk/tolvnet/" + s).c_str(), RingWalk, size);
        benchmark::RegisterBenchmark(("walk/boost_mq/" + s).c_str(), QueueWalk, size);
        benchmark::RegisterBenchmark(("queue/tolvnet/" + s).c_str(), RingQueue, size);
        benchmark::RegisterBenchmark(("queue/boost_mq/" + s).c_str(), QueueQueue, size);
        benchmark::RegisterBenchmark(("queue/lock_floor/" + s).c_str(), LockFloor, size);
        benchmark::RegisterBenchmark(("queue_drain/tolvnet/" + s).c_str(), RingDrain, size);
        benchmark::RegisterBenchmark(("queue_drain/boost_mq/" + s).c_str(), QueueDrain, size);
        benchmark::RegisterBenchmark(("stream2/tolvnet/" + s).c_str(), Stream2<RingStream>, size)->UseManualTime();
        benchmark::RegisterBenchmark(("stream2/boost_mq/" + s).c_str(), Stream2<QueueStream>, size)->UseManualTime();
        benchmark::RegisterBenchmark(("pingpong2/tolvnet/" + s).c_str(), PingPong2<RingStream>, size)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("pingpong2/boost_mq/" + s).c_str(), PingPong2<QueueStream>, size)
            ->UseManualTime();
    }
    return 0;
}

int registered = Register();

}  // namespace

BENCHMARK_MAIN();
