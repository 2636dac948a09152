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
//
//   queue/lock_floor/<bytes>  the floor of queue/tolvnet: the same two
//                          takes of the platform's robust cross-process lock
//                          with one copy in and one copy out, and nothing
//                          else.  A robust mutex costs more to take and give
//                          back than message_queue's plain process-shared
//                          one, so this floor, not the ring's own work,
//                          bounds the queue ratio.
//
// Both sides hold about the same number of records: the ring's area is
// 1 MiB, the queue holds as many messages as the ring has entries.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <string>
#include <vector>

#include "sharedringbuffer.h"
#include "zelcsock_loop.h"

namespace bip = boost::interprocess;

namespace {

constexpr unsigned kArea = 1u << 20;
constexpr unsigned kWalked = 256;

std::string Name(const char *what, unsigned size) {
    char buf[80];
    snprintf(buf, sizeof buf, "tolvnet-bench-%s-%u-%d", what, size, (int)getpid());
    return buf;
}

unsigned RingCapacity(unsigned size) { return (kArea - 12) / ((size + 20 + 3) / 4 * 4); }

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
    std::string name;
    bip::message_queue *mq;
};

void RingAppend(benchmark::State &state, unsigned size) {
    Ring r("append", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    std::vector<char> payload(size, 'r');
    for (auto _ : state) {
        if (!r.Append(payload.data(), size)) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void QueueAppend(benchmark::State &state, unsigned size) {
    Queue q("append", size, RingCapacity(size));
    std::vector<char> payload(size, 'q'), scratch(size);
    for (auto _ : state)
        q.Append(payload.data(), size, scratch.data());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void RingWalk(benchmark::State &state, unsigned size) {
    Ring r("walk", size);
    std::vector<char> payload(size, 'w'), out(size);
    for (unsigned i = 0; r.ok && i < kWalked; i++)
        r.Append(payload.data(), size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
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
    state.SetItemsProcessed(state.iterations() * kWalked);
    state.SetBytesProcessed(state.iterations() * kWalked * size);
}

void QueueWalk(benchmark::State &state, unsigned size) {
    Queue q("walk", size, RingCapacity(size));
    std::vector<char> payload(size, 'w'), out(size);
    for (unsigned i = 0; i < kWalked; i++)
        q.mq->send(payload.data(), size, 0);
    for (auto _ : state) {
        for (unsigned i = 0; i < kWalked; i++) {
            bip::message_queue::size_type got;
            unsigned prio;
            q.mq->receive(out.data(), size, got, prio);
            benchmark::DoNotOptimize(out.data());
            q.mq->send(out.data(), got, prio);
        }
    }
    state.SetItemsProcessed(state.iterations() * kWalked);
    state.SetBytesProcessed(state.iterations() * kWalked * size);
}

void RingQueue(benchmark::State &state, unsigned size) {
    Ring r("queue", size);
    if (!r.ok) {
        state.SkipWithError("cannot map the ring");
        return;
    }
    std::vector<char> payload(size, 'r'), out(size);
    for (auto _ : state) {
        r.Append(payload.data(), size);
        unsigned t = r.ring.Lock();
        void *p = r.ring.GetFirst();
        if (p) {
            memcpy(out.data(), p, size);
            r.ring.DeleteFirst();
        }
        r.ring.Unlock(t);
        benchmark::DoNotOptimize(out.data());
        if (!p) {
            state.SkipWithError("empty ring");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void QueueQueue(benchmark::State &state, unsigned size) {
    Queue q("queue", size, RingCapacity(size));
    std::vector<char> payload(size, 'q'), out(size);
    for (auto _ : state) {
        q.mq->send(payload.data(), size, 0);
        bip::message_queue::size_type got;
        unsigned prio;
        q.mq->receive(out.data(), size, got, prio);
        benchmark::DoNotOptimize(out.data());
    }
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
    cmmap_unmap(map);
    cmmap_unlink(name.c_str());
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
    }
    return 0;
}

int registered = Register();

}  // namespace

BENCHMARK_MAIN();
