// The shared ring buffer in real shared memory: mapping, the recursive lock
// and its tokens, threads and processes sharing one area, and a process
// killed while it holds the lock.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "robust_mutex.h"
#include "sharedringbuffer.h"
#include "zelcsock_loop.h"

namespace {

// A fresh area name for each test, removed afterwards.
class SharedRingProcess : public testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        char buf[96];
        snprintf(buf, sizeof buf, "tolvnet-ring-test-%d-%d", (int)getpid(), ++counter);
        name = buf;
        cmmap_unlink(name.c_str());
    }
    void TearDown() override { cmmap_unlink(name.c_str()); }
    std::string name;
};

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the child up to bound_ms; kills it past that.  The exit code,
// or -1 when it did not end by itself or ended by a signal.
int WaitChild(pid_t pid, long long bound_ms = 120000) {
    long long deadline = NowMs() + bound_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (NowMs() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

// Entry data that proves itself: writer, sequence number, length, then
// bytes that follow from those.
constexpr unsigned kStamp = 12;

void Stamp(void *data, unsigned size, uint32_t writer, uint32_t seq) {
    uint32_t head[3] = {writer, seq, size};
    memcpy(data, head, kStamp);
    unsigned char *b = static_cast<unsigned char *>(data);
    for (unsigned i = kStamp; i < size; i++)
        b[i] = (unsigned char)(writer * 31 + seq * 7 + i);
}

bool StampIsIntact(const void *data, unsigned room) {
    uint32_t head[3];
    memcpy(head, data, kStamp);
    if (head[2] < kStamp || head[2] > room)
        return false;
    const unsigned char *b = static_cast<const unsigned char *>(data);
    for (unsigned i = kStamp; i < head[2]; i++)
        if (b[i] != (unsigned char)(head[0] * 31 + head[1] * 7 + i))
            return false;
    return true;
}

// Walks the whole ring under the caller's lock: every entry intact, the
// links agree both ways, ids distinct.  The number of entries, or -1.
int CheckRing(SharedRingBuffer &ring) {
    int n = 0;
    void *prev = nullptr;
    std::vector<uint32_t> ids;
    for (void *p = ring.GetFirst(); p; p = ring.GetNext(p)) {
        SharedEntry *e = ring.GetEntry(p);
        if (!e || !StampIsIntact(p, e->entry_size - 20) || ring.GetPrev(p) != prev)
            return -1;
        for (uint32_t id : ids)
            if (id == e->entry_id)
                return -1;
        ids.push_back(e->entry_id);
        prev = p;
        if (++n > 100000)
            return -1;
    }
    return ring.GetLast() == prev ? n : -1;
}

TEST_F(SharedRingProcess, InitRefusesWhatCannotBeMapped) {
    {
        SharedRingBuffer ring(0, 4096);
        EXPECT_FALSE(ring.init(nullptr));
        EXPECT_FALSE(ring.init(""));
        EXPECT_FALSE(ring.init("a/b"));  // not a name the platform takes
        EXPECT_EQ(ring.mapping, nullptr);
    }
    {
        SharedRingBuffer ring(0, 0);
        EXPECT_FALSE(ring.init(name.c_str()));
        EXPECT_EQ(ring.mapping, nullptr);
    }
    {
        // Smaller than the ring header and the user header together.
        SharedRingBuffer small(100, 111);
        EXPECT_FALSE(small.init(name.c_str()));
        SharedRingBuffer tiny(0, 8);
        EXPECT_FALSE(tiny.init(name.c_str()));
        SharedRingBuffer huge_header(0xFFFFFFF8u, 4096);  // its data_start overflows
        EXPECT_FALSE(huge_header.init(name.c_str()));
    }
    {
        SharedRingBuffer ring(8, 4096);
        ASSERT_TRUE(ring.init(name.c_str()));
        cmmap *first = ring.mapping;
        EXPECT_TRUE(ring.init("some-other-name"));
        EXPECT_TRUE(ring.init(nullptr));
        EXPECT_EQ(ring.mapping, first);
        // Exactly the headers: no room for entries, but a valid ring.
        SharedRingBuffer exact(100, 112);
        std::string other = name + "-exact";
        ASSERT_TRUE(exact.init(other.c_str()));
        unsigned t = exact.Lock();
        EXPECT_EQ(exact.getAvailableSpace(), 0u);
        EXPECT_EQ(exact.AllocSpaceForLast(0), nullptr);
        exact.Unlock(t);
        cmmap_unlink(other.c_str());
    }
}

TEST_F(SharedRingProcess, LockTokensNestAndReleaseInReverseOrder) {
    SharedRingBuffer ring(0, 4096);
    ASSERT_TRUE(ring.init(name.c_str()));
    EXPECT_EQ(ring.base, nullptr);
    ring.Unlock(1);  // not locked: nothing
    EXPECT_EQ(ring.lock_owner, -1);
    unsigned int t1 = ring.Lock();
    unsigned int t2 = ring.Lock();
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(t2, 2u);
    EXPECT_EQ(ring.lock_owner, (int32_t)gettid());
    EXPECT_NE(ring.base, nullptr);
    ring.Unlock(1);  // out of order: nothing
    ring.Unlock(0);  // never anything
    EXPECT_EQ(ring.lock_depth, 2u);
    ring.Unlock(2);
    EXPECT_EQ(ring.lock_depth, 1u);
    EXPECT_NE(ring.base, nullptr);
    ring.Unlock(2);  // repeated: nothing
    EXPECT_EQ(ring.lock_depth, 1u);
    ring.Unlock(1);
    EXPECT_EQ(ring.lock_depth, 0u);
    EXPECT_EQ(ring.lock_owner, -1);
    EXPECT_EQ(ring.base, nullptr);
    // The walks take the lock themselves, also inside the caller's.
    EXPECT_EQ(ring.GetFirst(), nullptr);
    unsigned int t = ring.Lock();
    EXPECT_EQ(t, 1u);
    void *p = ring.AllocSpaceForLast(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ring.GetFirst(), p);
    EXPECT_EQ(ring.lock_depth, 1u);
    ring.Unlock(t);
    // From unlocked, IsValidPointer locks for itself.
    EXPECT_TRUE(ring.IsValidPointer(p, 1));
    EXPECT_FALSE(ring.IsValidPointer(p, 2));
    EXPECT_EQ(ring.base, nullptr);
}

// The markers of every entry of the ring, oldest first (under the caller's
// lock).
std::vector<uint32_t> Markers(SharedRingBuffer &ring) {
    std::vector<uint32_t> m;
    for (void *p = ring.GetFirst(); p && m.size() < 1000; p = ring.GetNext(p))
        m.push_back(ring.GetEntry(p)->marker);
    return m;
}

constexpr uint32_t kLive = SHARED_ENTRY_MARKER;
constexpr uint32_t kPending = SHARED_ENTRY_PENDING;

// An entry is pending from its allocation to the holder's outermost Unlock,
// then live, whatever the hold did in between: appends, nested locks, drops
// of the oldest entries, an insertion that compacts a wrapped ring, entries
// in several rings at once (more rings than the thread keeps notes for).
TEST_F(SharedRingProcess, EntriesArePendingUntilTheOutermostUnlock) {
    SharedRingBuffer ring(0, 200);  // room for 7 entries of 24 bytes
    ASSERT_TRUE(ring.init(name.c_str()));
    unsigned t = ring.Lock();
    for (int i = 0; i < 5; i++)
        ASSERT_NE(ring.AllocSpaceForLast(4), nullptr);
    EXPECT_EQ(Markers(ring), std::vector<uint32_t>(5, kPending));
    unsigned inner = ring.Lock();
    ASSERT_NE(ring.AllocSpaceForLast(4), nullptr);
    ring.Unlock(inner);  // not the outermost: still pending
    EXPECT_EQ(Markers(ring), std::vector<uint32_t>(6, kPending));
    ring.Unlock(t);
    t = ring.Lock();
    EXPECT_EQ(Markers(ring), std::vector<uint32_t>(6, kLive));
    // Three more drop the two oldest and wrap the ring; then one goes in
    // before the newest, which compacts it.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(ring.AllocSpaceForLast(4), nullptr);
    ASSERT_TRUE(ring.wrapsAround());
    ASSERT_NE(ring.AllocSpace(4, ring.GetPrev(ring.GetLast())), nullptr);
    EXPECT_FALSE(ring.wrapsAround());
    EXPECT_EQ(Markers(ring), (std::vector<uint32_t>{kLive, kLive, kLive, kPending, kPending, kPending, kPending}));
    ring.Unlock(t);
    {
        // Another mapping of the area sees every entry live.
        SharedRingBuffer other(0, 200);
        ASSERT_TRUE(other.init(name.c_str()));
        unsigned o = other.Lock();
        EXPECT_EQ(Markers(other), std::vector<uint32_t>(7, kLive));
        other.Unlock(o);
    }
    // Six rings held at once by one thread, an entry made in each.
    std::vector<std::string> names;
    std::vector<std::unique_ptr<SharedRingBuffer>> rings;
    std::vector<unsigned> tokens;
    for (int i = 0; i < 6; i++) {
        names.push_back(name + "-" + std::to_string(i));
        cmmap_unlink(names.back().c_str());
        rings.emplace_back(new SharedRingBuffer(0, 256));
        ASSERT_TRUE(rings.back()->init(names.back().c_str()));
        tokens.push_back(rings.back()->Lock());
        ASSERT_NE(rings.back()->AllocSpaceForLast(8), nullptr);
    }
    for (int i = 0; i < 6; i++) {
        // (One of them was finished early to make room for another's note.)
        std::vector<uint32_t> m = Markers(*rings[i]);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_TRUE(m[0] == kPending || m[0] == kLive);
        rings[i]->Unlock(tokens[i]);
    }
    for (int i = 0; i < 6; i++) {
        unsigned u = rings[i]->Lock();
        EXPECT_EQ(Markers(*rings[i]), std::vector<uint32_t>(1, kLive)) << "ring " << i;
        rings[i]->Unlock(u);
        rings[i].reset();
        cmmap_unlink(names[i].c_str());
    }
}

// The insertion into a wrapped ring takes a heap block: whether it has it or
// not, the entries of the hold are live once it ends.
TEST_F(SharedRingProcess, HoldThatInsertsFinishesItsEntriesWithoutMemoryToo) {
    std::string n = name;
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
        SharedRingBuffer ring(0, 200);
        if (!ring.init(n.c_str()))
            return false;
        ring.DeleteAll();
        unsigned t = ring.Lock();
        for (int i = 0; i < 9; i++)
            ring.AllocSpaceForLast(4);
        bool ok = ring.wrapsAround() && ring.AllocSpace(4, ring.GetLast()) != nullptr;
        ring.Unlock(t);
        t = ring.Lock();
        std::vector<uint32_t> m = Markers(ring);
        ring.Unlock(t);
        EXPECT_EQ(m, std::vector<uint32_t>(ok ? 7 : 6, kLive));
        return ok;
    });
}

// Every operation that locks for itself: inside the caller's lock it leaves
// that lock as it was (same depth, still held); on its own it takes the lock
// and gives it back, so that another thread can have it at once.
TEST_F(SharedRingProcess, OperationsLockOncePerCall) {
    SharedRingBuffer ring(4, 4096);
    ASSERT_TRUE(ring.init(name.c_str()));
    void *p = nullptr;
    struct Op {
        const char *name;
        std::function<void()> run;
    } ops[] = {
        {"IsValidPointer", [&] { ring.IsValidPointer(p, 1); }},
        {"GetFirst", [&] { ring.GetFirst(); }},
        {"GetLast", [&] { ring.GetLast(); }},
        {"GetNext", [&] { ring.GetNext(p); }},
        {"GetPrev", [&] { ring.GetPrev(p); }},
        {"GetID", [&] { ring.GetID(p); }},
        {"Delete", [&] { ring.Delete(p); }},
        {"DeleteFirst", [&] { ring.DeleteFirst(); }},
        {"DeleteAll", [&] { ring.DeleteAll(); }},
    };
    auto other_thread_locks = [&] {
        bool got = false;
        std::thread t([&] {
            unsigned int token = ring.Lock();
            got = token == 1;
            ring.Unlock(token);
        });
        t.join();
        return got;
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        unsigned int t = ring.Lock();
        ASSERT_EQ(t, 1u);
        for (int i = 0; i < 3; i++)
            ASSERT_NE(ring.AllocSpaceForLast(8), nullptr);
        p = ring.GetNext(ring.GetFirst());
        ASSERT_NE(p, nullptr);
        void *base = ring.base;
        unsigned int inner = ring.Lock();
        EXPECT_EQ(inner, 2u);
        op.run();
        EXPECT_EQ(ring.lock_depth, 2u);
        EXPECT_EQ(ring.base, base);
        ring.Unlock(inner);
        op.run();
        EXPECT_EQ(ring.lock_depth, 1u);
        EXPECT_EQ(ring.base, base);
        EXPECT_EQ(ring.lock_owner, (int32_t)gettid());
        ring.Unlock(t);
        EXPECT_EQ(ring.base, nullptr);
        // Unlocked: the operation locks and unlocks for itself.
        op.run();
        EXPECT_EQ(ring.lock_depth, 0u);
        EXPECT_EQ(ring.lock_owner, -1);
        EXPECT_EQ(ring.base, nullptr);
        EXPECT_TRUE(other_thread_locks());
    }
}

TEST_F(SharedRingProcess, TwoMappingsShareTheArea) {
    SharedRingBuffer a(4, 4096), b(4, 4096);
    ASSERT_TRUE(a.init(name.c_str()));
    ASSERT_TRUE(b.init(name.c_str()));
    unsigned int t = a.Lock();
    void *p = a.AllocSpaceForLast(16);
    ASSERT_NE(p, nullptr);
    Stamp(p, 16, 1, 1);
    memcpy(a.GetUserHeader(), "user", 4);
    a.Unlock(t);
    t = b.Lock();
    void *q = b.GetFirst();
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(StampIsIntact(q, 16));
    EXPECT_EQ(b.GetID(q), 1u);
    EXPECT_EQ(0, memcmp(b.GetUserHeader(), "user", 4));
    b.Unlock(t);
    // Deleted through one, gone for the other.
    t = b.Lock();
    b.DeleteAll();
    b.Unlock(t);
    EXPECT_EQ(a.GetFirst(), nullptr);
}

TEST_F(SharedRingProcess, DestroyedWhileLockedGivesTheLockBack) {
    SharedRingBuffer *a = new SharedRingBuffer(0, 4096);
    ASSERT_TRUE(a->init(name.c_str()));
    ASSERT_EQ(a->Lock(), 1u);
    ASSERT_EQ(a->Lock(), 2u);
    delete a;
    // Another thread can take the lock now.
    SharedRingBuffer b(0, 4096);
    ASSERT_TRUE(b.init(name.c_str()));
    unsigned int got = 0;
    std::thread other([&] {
        got = b.Lock();
        b.Unlock(got);
    });
    other.join();
    EXPECT_EQ(got, 1u);
}

// A child made by fork while the parent holds the lock is another thread:
// the object it inherited does not count it as the holder.
TEST_F(SharedRingProcess, ForkedChildIsNotTheHolder) {
    SharedRingBuffer ring(0, 4096);
    ASSERT_TRUE(ring.init(name.c_str()));
    ASSERT_EQ(ring.Lock(), 1u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Waits for the parent's lock, then holds it itself at depth 1.
        unsigned int t = ring.Lock();
        bool ok = t == 1 && ring.lock_owner == (int32_t)gettid() && ring.AllocSpaceForLast(4) != nullptr;
        ring.Unlock(t);
        _exit(ok ? 0 : 1);
    }
    ring.Unlock(1);
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(ring.GetID(ring.GetLast()), 1u);
}

// Threads of one process wait for each other in the lock; each nests its
// own depth.
TEST_F(SharedRingProcess, ThreadsTakeTurns) {
    SharedRingBuffer ring(8, 8192);
    ASSERT_TRUE(ring.init(name.c_str()));
    constexpr int kRounds = 2000;
    auto worker = [&](uint32_t who) {
        for (int i = 0; i < kRounds; i++) {
            unsigned int outer = ring.Lock();
            if (outer != 1)
                return;
            unsigned int inner = ring.Lock();
            // Read, make room for a switch, write: only exclusion keeps the
            // count right.
            volatile uint32_t *count = static_cast<uint32_t *>(ring.GetUserHeader());
            uint32_t v = *count;
            void *p = ring.AllocSpaceForLast(20);
            if (p)
                Stamp(p, 20, who, (uint32_t)i);
            if (i % 64 == 0)
                std::this_thread::yield();
            *count = v + 1;
            ring.Unlock(inner);
            ring.Unlock(outer);
        }
    };
    std::thread t1(worker, 1), t2(worker, 2), t3(worker, 3);
    t1.join();
    t2.join();
    t3.join();
    unsigned int t = ring.Lock();
    ASSERT_EQ(t, 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(ring.GetUserHeader()), 3u * kRounds);
    EXPECT_GT(CheckRing(ring), 0);
    EXPECT_EQ(ring.GetHeader()->last_id, 3u * kRounds);
    ring.Unlock(t);
}

// Processes append, insert, delete and walk the same area at once; every
// entry any of them sees is intact.  Each counts its appends in the user
// header under the same lock and reports the number through out.
int ChildWork(const char *name, uint32_t writer, int rounds, uint32_t seed, int out) {
    SharedRingBuffer ring(8, 16384);
    if (!ring.init(name))
        return 10;
    std::mt19937 rng(seed);
    uint32_t appends = 0;
    for (int i = 0; i < rounds; i++) {
        unsigned int t = ring.Lock();
        if (t != 1)
            return 11;
        unsigned op = rng() % 10;
        unsigned size = kStamp + rng() % 200;
        unsigned steps = rng() % 16;
        void *p = nullptr;
        if (op < 6) {
            p = ring.AllocSpace(size, nullptr);
            if (!p) {
                ring.Unlock(t);
                return 12;  // an append always finds room
            }
            ++*static_cast<uint32_t *>(ring.GetUserHeader());
            appends++;
        } else if (op < 8) {
            // Before an entry somewhere in the ring.
            void *before = ring.GetFirst();
            for (void *n; before && steps > 0 && (n = ring.GetNext(before)); steps--)
                before = n;
            if (before)
                p = ring.AllocSpace(size, before);
        } else {
            void *victim = ring.GetLast();
            for (void *n; victim && steps > 0 && (n = ring.GetPrev(victim)); steps--)
                victim = n;
            if (victim)
                ring.Delete(victim);
        }
        if (p)
            Stamp(p, size, writer, (uint32_t)i);
        if (i % 16 == 0 && CheckRing(ring) < 0) {
            ring.Unlock(t);
            return 13;
        }
        ring.Unlock(t);
    }
    return write(out, &appends, sizeof appends) == sizeof appends ? 0 : 14;
}

TEST_F(SharedRingProcess, SeveralProcessesAtOnce) {
    constexpr int kChildren = 4;
    constexpr int kRounds = 1500;
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; c++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(ChildWork(name.c_str(), (uint32_t)c + 1, kRounds, 1000u + (uint32_t)c, counts[1]));
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        EXPECT_EQ(WaitChild(pid), 0) << "child " << pid;
    close(counts[1]);
    uint32_t appends = 0, one;
    int reports = 0;
    while (read(counts[0], &one, sizeof one) == sizeof one) {
        appends += one;
        reports++;
    }
    close(counts[0]);
    EXPECT_EQ(reports, kChildren);
    SharedRingBuffer ring(8, 16384);
    ASSERT_TRUE(ring.init(name.c_str()));
    unsigned int t = ring.Lock();
    ASSERT_EQ(t, 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(ring.GetUserHeader()), appends);
    EXPECT_GT(CheckRing(ring), 0);
    ring.Unlock(t);
}

// A process dies holding the lock: a process waiting for it gets it, and
// the ring is as the dead one left it, less the entry it had made and not
// given back (its writer never unlocked, so it counts as unfinished, however
// much of it was written).
TEST_F(SharedRingProcess, HolderKilledWhileLocked) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    {
        // Some entries before.
        SharedRingBuffer ring(0, 4096);
        ASSERT_TRUE(ring.init(name.c_str()));
        unsigned int t = ring.Lock();
        for (uint32_t i = 1; i <= 5; i++)
            Stamp(ring.AllocSpaceForLast(40), 40, 9, i);
        ring.Unlock(t);
    }
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        SharedRingBuffer ring(0, 4096);
        if (!ring.init(name.c_str()) || ring.Lock() != 1)
            _exit(1);
        void *p = ring.AllocSpaceForLast(60);
        if (!p)
            _exit(2);
        Stamp(p, 60, 7, 1);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // A second process queues up behind the holder.
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        SharedRingBuffer ring(0, 4096);
        if (!ring.init(name.c_str()) || ring.Lock() != 1)
            _exit(1);
        if (CheckRing(ring) != 5)
            _exit(2);
        void *p = ring.AllocSpaceForLast(30);
        if (!p)
            _exit(3);
        Stamp(p, 30, 8, 1);
        int rc = CheckRing(ring) == 6 ? 0 : 4;
        ring.Unlock(1);  // (dying with the lock would drop this entry too)
        _exit(rc);
    }
    kill(holder, SIGKILL);
    EXPECT_EQ(WaitChild(holder), -1);
    EXPECT_EQ(WaitChild(waiter), 0);
    SharedRingBuffer ring(0, 4096);
    ASSERT_TRUE(ring.init(name.c_str()));
    unsigned int t = ring.Lock();
    ASSERT_EQ(t, 1u);
    EXPECT_EQ(CheckRing(ring), 6);
    // The dead holder's id is not handed out again.
    EXPECT_EQ(ring.GetID(ring.GetLast()), 7u);
    for (void *p = ring.GetFirst(); p; p = ring.GetNext(p))
        EXPECT_EQ(ring.GetEntry(p)->marker, SHARED_ENTRY_MARKER);
    ring.Unlock(t);
    close(ready[0]);
    close(ready[1]);
}

// Mapping takes a platform block: without it init fails and leaks nothing.
TEST_F(SharedRingProcess, InitWithoutMemory) {
    std::string n = name;
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
        SharedRingBuffer ring(0, 4096);
        if (!ring.init(n.c_str()))
            return false;
        unsigned int t = ring.Lock();
        void *p = ring.AllocSpaceForLast(8);
        bool ok = p != nullptr && ring.GetID(p) != 0;
        ring.DeleteAll();
        ring.Unlock(t);
        return ok;
    });
}

}  // namespace
