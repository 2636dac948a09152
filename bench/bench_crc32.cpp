// CRC-32 over 64 KiB blocks: our bulk update against zlib's crc32, with the
// folding this processor gets by default (carry-less multiplication where it
// has it, in 512-bit registers where it has those), with 128-bit carry-less
// multiplication only, and with the portable lanes that other processors
// use; and the same over 1500-byte blocks, the size of a network packet.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "crc32.h"
#include "crc32_internal.h"

namespace {

const std::vector<unsigned char> &data() {
    static const std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(64 * 1024);
        std::mt19937 rng(20240611u);
        for (auto &b : v)
            b = (unsigned char)rng();
        return v;
    }();
    return d;
}

void BM_Tolvnet(benchmark::State &state, size_t size, bool carryless, bool wide = true) {
    const unsigned char *p = data().data();
    crc32_use_carryless_multiplication(carryless);
    crc32_use_wide_carryless_multiplication(wide);
    uint32_t check;
    if (!CRC32_Init(&check)) {
        state.SkipWithError("no CRC-32 table");
        return;
    }
    CRC32_UpdateBytes(&check, p, size);
    CRC32_Final(&check);
    // Both sides must agree, or the timing means nothing.
    if (check != (uint32_t)crc32(0L, p, (uInt)size)) {
        state.SkipWithError("checksums differ from zlib");
        return;
    }
    for (auto _ : state) {
        uint32_t crc;
        CRC32_Init(&crc);
        CRC32_UpdateBytes(&crc, p, size);
        CRC32_Final(&crc);
        benchmark::DoNotOptimize(crc);
    }
    crc32_use_carryless_multiplication(true);
    crc32_use_wide_carryless_multiplication(true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BM_Zlib(benchmark::State &state, size_t size) {
    const unsigned char *p = data().data();
    for (auto _ : state) {
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, p, (uInt)size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Tolvnet, x, 65536, true)->Name("crc32_64k/tolvnet");
BENCHMARK_CAPTURE(BM_Zlib, x, 65536)->Name("crc32_64k/zlib");
BENCHMARK_CAPTURE(BM_Tolvnet, x, 65536, true, false)->Name("crc32_64k_128bit/tolvnet");
BENCHMARK_CAPTURE(BM_Zlib, x, 65536)->Name("crc32_64k_128bit/zlib");
BENCHMARK_CAPTURE(BM_Tolvnet, x, 65536, false)->Name("crc32_64k_portable/tolvnet");
BENCHMARK_CAPTURE(BM_Zlib, x, 65536)->Name("crc32_64k_portable/zlib");
BENCHMARK_CAPTURE(BM_Tolvnet, x, 1500, true)->Name("crc32_1500/tolvnet");
BENCHMARK_CAPTURE(BM_Zlib, x, 1500)->Name("crc32_1500/zlib");

BENCHMARK_MAIN();
