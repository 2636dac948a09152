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
//                          else.  A robust mutex costs more to take and give
//                          back than message_queue's plain process-shared
//                          one (glibc keeps the thread's list of robust locks
//                          on every take and release; about 22 against 17 ns
//                          a pair on the machine this was tuned on), so this
//                          floor, not the ring's own work, bounds the ratio of
//                          the one-by-one queue case.
//
// Before timing, every case runs its cycle once with numbered records and
// checks that what comes out is what went in, in order, on both sides; the
// timed loops check the counts.  Both sides hold about the same number of
// records: the ring's area is 1 MiB, the queue holds as many messages as the
// ring has entries.  Every case reports the whole process's heap per
// iteration (heap_bytes_per_op, heap_allocs_per_op; bench/heap_counter.h).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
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
    }
    return 0;
}

int registered = Register();

}  // namespace

BENCHMARK_MAIN();
