// The shared ring buffer under a kill storm: 8 writer and 2 reader processes
// share one area while the test kills one of them with SIGKILL every few
// milliseconds, at whatever point it has reached, and starts a new one in
// its place.  Writers make records that prove themselves whole (length,
// writer, sequence, a checksum over the rest, the rest derived from those),
// filling each one in pieces while they hold the lock, so that many kills
// fall in the middle of a record.  Readers check every record they meet and
// take some (and take every record that is not whole, counting it once).
// No reader may ever meet a record that is not whole, and the ring must
// check out at the end.
//
// The ordinary run lasts a few seconds; TOLVNET_RING_STORM_SECONDS sets
// another length (the long runs are made by hand: 60 seconds and more).
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "robust_mutex.h"
#include "sharedringbuffer.h"
#include "zelcsock_loop.h"

namespace {

constexpr unsigned kArea = 64 * 1024;
constexpr int kWriters = 8;
constexpr int kReaders = 2;

// Counters every process adds to, in memory shared with the test: they
// survive the kills.
struct Tally {
    uint64_t written;  // records whose writer gave the lock back
    uint64_t checked;  // records a reader found whole
    uint64_t broken;   // records a reader found not whole
    uint64_t taken;    // records readers dropped after checking
    uint64_t rounds;   // reader rounds
};

void Add(uint64_t *counter, uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// A record: length, writer, sequence, checksum, then bytes that follow from
// writer, sequence and place.  The checksum covers the other three words
// and every byte.
constexpr unsigned kRecordHead = 16;

uint8_t PatternByte(uint32_t writer, uint32_t seq, unsigned i) {
    return (uint8_t)Mix(writer * 0x9E3779B9u ^ seq * 0x85EBCA6Bu ^ (uint32_t)i);
}

uint32_t Checksum(const uint8_t *b, unsigned len) {
    uint32_t sum = 0x811C9DC5u;
    for (unsigned i = 0; i < len; i++)
        if (i < 12 || i >= kRecordHead)
            sum = (sum ^ b[i]) * 0x01000193u;
    return sum;
}

bool RecordIsWhole(const void *data, unsigned room) {
    const uint8_t *b = static_cast<const uint8_t *>(data);
    uint32_t head[4];
    if (room < kRecordHead)
        return false;
    memcpy(head, b, sizeof head);
    // The length fills the entry's data but for its rounding to 4 bytes.
    if (head[0] < kRecordHead || head[0] > room || room - head[0] >= 4)
        return false;
    for (unsigned i = kRecordHead; i < head[0]; i++)
        if (b[i] != PatternByte(head[1], head[2], i))
            return false;
    return Checksum(b, head[0]) == head[3];
}

// Spins for about us microseconds, holding whatever the caller holds.
void Busy(unsigned us) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do
        clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

// Writes the record in four pieces with a pause after each, the checksum
// last, so that a kill is likely to leave it half done.
void FillRecord(void *data, unsigned len, uint32_t writer, uint32_t seq, std::mt19937 &rng) {
    uint8_t *b = static_cast<uint8_t *>(data);
    uint32_t head[3] = {len, writer, seq};
    memcpy(b, head, sizeof head);
    unsigned piece = (len - kRecordHead + 3) / 4;
    for (unsigned i = kRecordHead; i < len; i++) {
        b[i] = PatternByte(writer, seq, i);
        if (piece && (i - kRecordHead) % piece == piece - 1)
            Busy(rng() % 20);
    }
    uint32_t sum = Checksum(b, len);
    memcpy(b + 12, &sum, 4);
}

[[noreturn]] void Writer(const char *name, uint32_t writer, Tally *tally) {
    SharedRingBuffer ring(0, kArea);
    if (!ring.init(name))
        _exit(1);
    std::mt19937 rng(writer * 7919u + (uint32_t)getpid());
    for (uint32_t seq = 1;; seq++) {
        unsigned t = ring.Lock();
        if (t == 0)
            _exit(2);
        // One to three records a hold; now and then one goes in before an
        // older entry (the ring is compacted for it).
        unsigned n = 1 + rng() % 3, made = 0;
        for (unsigned k = 0; k < n; k++, seq++) {
            unsigned len = kRecordHead + rng() % 600;
            void *before = nullptr;
            if (rng() % 16 == 0) {
                before = ring.GetLast();
                if (before && rng() % 2)
                    before = ring.GetPrev(before);
            }
            void *p = ring.AllocSpace(len, before);
            if (!p)
                continue;
            FillRecord(p, len, writer, seq, rng);
            made++;
        }
        ring.Unlock(t);
        Add(&tally->written, made);
        usleep(rng() % 200);
    }
}

[[noreturn]] void Reader(const char *name, uint32_t reader, Tally *tally) {
    SharedRingBuffer ring(0, kArea);
    if (!ring.init(name))
        _exit(1);
    std::mt19937 rng(reader * 104729u + (uint32_t)getpid());
    for (;;) {
        unsigned t = ring.Lock();
        if (t == 0)
            _exit(2);
        uint64_t whole = 0, broken = 0, taken = 0;
        for (void *p = ring.GetFirst(); p;) {
            SharedEntry *e = ring.GetEntry(p);
            void *next = ring.GetNext(p);
            if (!e || !RecordIsWhole(p, e->entry_size - 20)) {
                // Counted once: a reader takes it as it would a whole one.
                broken++;
                ring.Delete(p);
                next = ring.GetEntry(p) ? p : nullptr;
            } else {
                whole++;
                // Take about one record in three (deleting moves the newer
                // ones: walk on from the same place).
                if (rng() % 3 == 0) {
                    ring.Delete(p);
                    taken++;
                    next = ring.GetEntry(p) ? p : nullptr;
                }
            }
            p = next;
        }
        ring.Unlock(t);
        Add(&tally->checked, whole);
        Add(&tally->broken, broken);
        Add(&tally->taken, taken);
        Add(&tally->rounds, 1);
        usleep(100 + rng() % 400);
    }
}

class SharedRingStorm : public testing::Test {
  protected:
    void SetUp() override {
        char buf[96];
        snprintf(buf, sizeof buf, "tolvnet-ring-storm-%d", (int)getpid());
        name = buf;
        cmmap_unlink(name.c_str());
        void *m = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        tally = static_cast<Tally *>(m);
        memset(tally, 0, sizeof *tally);
    }
    void TearDown() override {
        cmmap_unlink(name.c_str());
        if (tally)
            munmap(tally, sizeof *tally);
    }
    std::string name;
    Tally *tally = nullptr;
};

double StormSeconds() {
    const char *s = getenv("TOLVNET_RING_STORM_SECONDS");
    double v = s ? atof(s) : 0;
    return v > 0 ? v : 3;
}

long long NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

TEST_F(SharedRingStorm, KilledWritersLeaveNoHalfWrittenRecord) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    const char *n = name.c_str();
    Tally *tl = tally;
    uint32_t generation = 0;
    // Slots 0..7 write, 8..9 read.
    auto start = [&](int slot) -> pid_t {
        uint32_t id = (uint32_t)slot + 16 * ++generation;
        pid_t pid = fork();
        if (pid == 0) {
            if (slot < kWriters)
                Writer(n, id, tl);
            Reader(n, id, tl);
        }
        return pid;
    };
    std::vector<pid_t> pids;
    for (int slot = 0; slot < kWriters + kReaders; slot++) {
        pids.push_back(start(slot));
        ASSERT_GT(pids.back(), 0);
    }
    std::mt19937 rng(12345);
    uint64_t kills = 0, died = 0;
    long long end = NowUs() + (long long)(StormSeconds() * 1e6);
    while (NowUs() < end) {
        usleep(500 + rng() % 2500);
        // Mostly writers (they hold the lock while filling), readers too.
        int slot = rng() % 5 == 0 ? kWriters + (int)(rng() % kReaders) : (int)(rng() % kWriters);
        kill(pids[slot], SIGKILL);
        int status = 0;
        waitpid(pids[slot], &status, 0);
        kills++;
        if (!WIFSIGNALED(status))
            died++;  // ended by itself: could not map or lock
        pids[slot] = start(slot);
        ASSERT_GT(pids[slot], 0);
    }
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The last kills may have hit holders too: the ring as the next holder
    // finds it.
    SharedRingBuffer ring(0, kArea);
    ASSERT_TRUE(ring.init(n));
    unsigned t = ring.Lock();
    ASSERT_EQ(t, 1u);
    unsigned left = 0, left_broken = 0;
    std::vector<uint32_t> ids;
    void *prev = nullptr;
    for (void *p = ring.GetFirst(); p && left < kArea / 20; p = ring.GetNext(p), left++) {
        SharedEntry *e = ring.GetEntry(p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->marker, SHARED_ENTRY_MARKER);
        if (!RecordIsWhole(p, e->entry_size - 20))
            left_broken++;
        EXPECT_EQ(ring.GetPrev(p), prev);
        ids.push_back(e->entry_id);
        prev = p;
    }
    EXPECT_EQ(ring.GetLast(), prev);
    ring.Unlock(t);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id twice";
    printf("storm: %llu kills, %llu records written, %llu checked whole by readers, %llu taken, %llu reader rounds, "
           "%llu not whole; %u left in the ring, %u of them not whole\n",
           (unsigned long long)kills, (unsigned long long)tally->written, (unsigned long long)tally->checked,
           (unsigned long long)tally->taken, (unsigned long long)tally->rounds, (unsigned long long)tally->broken, left,
           left_broken);
    EXPECT_EQ(died, 0u) << "a child ended by itself";
    EXPECT_EQ(tally->broken, 0u) << "readers took half-written records";
    EXPECT_EQ(left_broken, 0u) << "half-written records left in the ring";
    // The storm did happen: records went through and readers checked them.
    EXPECT_GT(kills, 0u);
    EXPECT_GT(tally->written, 0u);
    EXPECT_GT(tally->checked, 0u);
}

}  // namespace
