// CRC-32: the shared table, the updates against zlib's crc32, and the
// behaviour without a table.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "crc32.h"
#include "crc32_internal.h"
#include "zelslab_control.h"

namespace {

uint32_t zlib_crc(const unsigned char *p, size_t n) { return (uint32_t)crc32(crc32(0L, Z_NULL, 0), p, (uInt)n); }

std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t n) {
    std::vector<unsigned char> d(n);
    for (auto &b : d)
        b = (unsigned char)rng();
    return d;
}

uint32_t ours_bulk(const unsigned char *p, size_t n) {
    uint32_t crc;
    EXPECT_NE(CRC32_Init(&crc), 0);
    CRC32_UpdateBytes(&crc, p, n);
    CRC32_Final(&crc);
    return crc;
}

// Makes sure the shared table exists, as it does in a running program.
void have_table() {
    uint32_t crc;
    ASSERT_NE(CRC32_Init(&crc), 0);
}

}  // namespace

TEST(Crc32Table, EqualsTheReflectedTableOfZlib) {
    have_table();
    const uint32_t *table = crc32_shared_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[128], 0xEDB88320u);
    const z_crc_t *theirs = get_crc_table();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(table[i], (uint32_t)theirs[i]) << "entry " << i;
}

TEST(Crc32, KnownValues) {
    have_table();
    EXPECT_EQ(ours_bulk((const unsigned char *)"123456789", 9), 0xCBF43926u);
    // No update at all.
    uint32_t crc;
    CRC32_Init(&crc);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    CRC32_Final(&crc);
    EXPECT_EQ(crc, 0u);
    // An empty update changes nothing.
    CRC32_Init(&crc);
    CRC32_UpdateBytes(&crc, nullptr, 0);
    CRC32_Final(&crc);
    EXPECT_EQ(crc, 0u);
}

// Every length up to a few stripes of the bulk path and some longer ones,
// from every alignment of the start: bulk, byte by byte and zlib agree.
enum class Folding { kWide, kCarryless, kPortable };

class Crc32Paths : public ::testing::TestWithParam<Folding> {
  protected:
    void SetUp() override {
        have_table();
        bool carryless = GetParam() != Folding::kPortable;
        bool in_use = crc32_use_carryless_multiplication(carryless);
        bool wide = crc32_use_wide_carryless_multiplication(GetParam() == Folding::kWide);
        if (carryless && !in_use)
            GTEST_SKIP() << "no carry-less multiplication on this processor";
        if (GetParam() == Folding::kWide && !wide)
            GTEST_SKIP() << "no 512-bit carry-less multiplication on this processor";
        EXPECT_FALSE(!carryless && in_use);
        EXPECT_FALSE(GetParam() != Folding::kWide && wide);
    }
    void TearDown() override {
        crc32_use_carryless_multiplication(true);
        crc32_use_wide_carryless_multiplication(true);
    }
};

TEST_P(Crc32Paths, EqualsZlibForManyLengthsAndAlignments) {
    std::mt19937 rng(0xC0FFEEu);
    std::vector<unsigned char> data = random_bytes(rng, 70000);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    // Around the 64-byte and 256-byte steps of the folding and the joins
    // after them.
    for (size_t n : {319u, 320u,  383u,  447u,  511u,  512u,  513u,  527u,   575u,   767u,   768u,  769u,
                     831u, 1023u, 1024u, 1025u, 1279u, 1500u, 4096u, 65535u, 65536u, 65543u, 69990u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset = 0; offset < 8; offset++) {
            const unsigned char *p = data.data() + offset;
            uint32_t expected = zlib_crc(p, n);
            ASSERT_EQ(ours_bulk(p, n), expected) << "length " << n << " offset " << offset;
            if (offset == 0 || n < 400) {
                uint32_t crc;
                CRC32_Init(&crc);
                for (size_t i = 0; i < n; i++)
                    CRC32_UpdateByte(&crc, p[i]);
                CRC32_Final(&crc);
                ASSERT_EQ(crc, expected) << "byte by byte, length " << n;
            }
        }
    }
}

// Pieces of random sizes, mixed with single bytes, give the value of the
// whole; so do zero bytes and 0xFF runs, which stress the table edges.
TEST_P(Crc32Paths, SplitPointsDoNotMatter) {
    std::mt19937 rng(12345u);
    std::vector<std::vector<unsigned char>> inputs;
    inputs.push_back(random_bytes(rng, 20000));
    inputs.push_back(std::vector<unsigned char>(5000, 0x00));
    inputs.push_back(std::vector<unsigned char>(5000, 0xFF));
    for (const auto &d : inputs) {
        uint32_t expected = zlib_crc(d.data(), d.size());
        for (int round = 0; round < 200; round++) {
            uint32_t crc;
            CRC32_Init(&crc);
            size_t pos = 0;
            while (pos < d.size()) {
                size_t piece = std::min<size_t>(d.size() - pos, rng() % 300);
                if (rng() % 4 == 0) {
                    CRC32_UpdateByte(&crc, d[pos]);
                    piece = 1;
                } else {
                    CRC32_UpdateBytes(&crc, d.data() + pos, piece);
                }
                pos += piece;
            }
            CRC32_Final(&crc);
            ASSERT_EQ(crc, expected) << "round " << round;
        }
    }
}

// Every way of folding long runs: carry-less multiplication in 512-bit and
// in 128-bit registers where the processor has it, and the portable lanes.
INSTANTIATE_TEST_SUITE_P(, Crc32Paths, ::testing::Values(Folding::kWide, Folding::kCarryless, Folding::kPortable),
                         [](const ::testing::TestParamInfo<Folding> &info) {
                             return info.param == Folding::kWide        ? "WideCarrylessMultiplication"
                                    : info.param == Folding::kCarryless ? "CarrylessMultiplication"
                                                                        : "PortableLanes";
                         });

TEST(Crc32, RunningValuesInProgressAtOnceDoNotDisturbEachOther) {
    have_table();
    const unsigned char a[] = "first text of several";
    const unsigned char b[] = "second, quite different text, longer than the first one by far";
    uint32_t ca, cb;
    CRC32_Init(&ca);
    CRC32_Init(&cb);
    size_t na = sizeof a - 1, nb = sizeof b - 1;
    for (size_t i = 0; i < std::max(na, nb); i++) {
        if (i < na)
            CRC32_UpdateByte(&ca, a[i]);
        if (i < nb)
            CRC32_UpdateBytes(&cb, b + i, 1);
    }
    CRC32_Final(&ca);
    CRC32_Final(&cb);
    EXPECT_EQ(ca, zlib_crc(a, na));
    EXPECT_EQ(cb, zlib_crc(b, nb));
}

TEST(Crc32, SecondInitReusesTheTableAndOnlyResetsTheValue) {
    have_table();
    const uint32_t *table = crc32_shared_table();
    size_t live = slab_live_blocks();
    unsigned long calls = slab_allocation_count();
    uint32_t crc = 0x12345678u;
    EXPECT_NE(CRC32_Init(&crc), 0);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    EXPECT_EQ(crc32_shared_table(), table);
    EXPECT_EQ(slab_live_blocks(), live);
    EXPECT_EQ(slab_allocation_count(), calls);
}

TEST(Crc32, WithoutTableUpdatesDoNothingAndALaterInitBuildsIt) {
    crc32_discard_shared_table();
    size_t live = slab_live_blocks();
    uint32_t crc = 0;
    slab_fail_nth(1);
    EXPECT_EQ(CRC32_Init(&crc), 0);
    slab_fail_nth(0);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    EXPECT_EQ(crc32_shared_table(), nullptr);
    EXPECT_EQ(slab_live_blocks(), live);
    const unsigned char data[200] = {1, 2, 3};
    CRC32_UpdateBytes(&crc, data, sizeof data);
    CRC32_UpdateByte(&crc, 0x42);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    CRC32_Final(&crc);
    EXPECT_EQ(crc, 0u);

    // The next Init tries again: one block of 1024 bytes from the allocator.
    size_t bytes = slab_live_bytes();
    EXPECT_NE(CRC32_Init(&crc), 0);
    EXPECT_EQ(slab_live_blocks(), live + 1);
    EXPECT_EQ(slab_live_bytes(), bytes + 1024);
    EXPECT_EQ(ours_bulk(data, sizeof data), zlib_crc(data, sizeof data));
}

// A checksum from a fresh start, failing each allocation in turn: the
// scenario reports the missing table and leaves nothing behind.
TEST(Crc32, AllocationFailures) {
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {
        crc32_discard_shared_table();
        tolvnet_test::SettleTemporaryBuffers();
    };
    tolvnet_test::ForEachAllocationFailure(
        [](const tolvnet_test::AllocRun &) {
            uint32_t crc;
            int ok = CRC32_Init(&crc);
            CRC32_UpdateBytes(&crc, "123456789", 9);
            CRC32_Final(&crc);
            crc32_discard_shared_table();
            if (!ok) {
                EXPECT_EQ(crc, 0u);
                return false;
            }
            EXPECT_EQ(crc, 0xCBF43926u);
            return true;
        },
        options);
}

// Threads that all start at once without a table end up sharing one table,
// and no block is left over from the race.
TEST(Crc32, ConcurrentFirstInitsLeaveOneTable) {
    crc32_discard_shared_table();
    size_t live = slab_live_blocks();
    std::mt19937 rng(7u);
    std::vector<unsigned char> data = random_bytes(rng, 4096);
    uint32_t expected = zlib_crc(data.data(), data.size());
    std::vector<uint32_t> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            uint32_t crc;
            if (CRC32_Init(&crc))
                CRC32_UpdateBytes(&crc, data.data(), data.size());
            CRC32_Final(&crc);
            results[i] = crc;
        });
    for (auto &t : threads)
        t.join();
    for (uint32_t r : results)
        EXPECT_EQ(r, expected);
    EXPECT_EQ(slab_live_blocks(), live + 1);
}
