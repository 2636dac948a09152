// BufferOutputStream collecting a large answer in 1 KiB writes, against
// std::string appends of the same writes:
//
//   collect/tolvnet/<bytes>      Start, Binary of each 1 KiB piece, End (the
//                                owner gets the whole block and checks its
//                                size; the block is released afterwards)
//   collect/std_string/<bytes>   a fresh std::string, append of each piece,
//                                then released
//
// at 1 MiB and 16 MiB.  Before timing, the bytes delivered by the stream are
// checked to be the std::string's.  The time must grow in proportion to the
// size; each side reports the whole process's heap per collection.
//
// glibc's malloc moves its mmap threshold with the blocks a program frees,
// so whichever side runs first would otherwise decide whether the other one
// gets fresh pages from the kernel (a page fault every 4 KiB) on every
// collection.  The program fixes both thresholds at the start: large blocks
// come from the heap for both sides alike, and the figures measure the
// collecting, not the kernel; the heap is grown and touched once before the
// first case.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dovoviio_base.h"
#include "heap_counter.h"

namespace {

constexpr size_t kPiece = 1024;

// The pieces written, one different byte pattern each.
const std::vector<std::string> &Pieces() {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 16; i++) {
            std::string p(kPiece, '\0');
            for (size_t k = 0; k < kPiece; k++)
                p[k] = (char)(i * 31 + k * 7);
            v.push_back(p);
        }
        return v;
    }();
    return pieces;
}

struct Owner : dovovi::IBufferOutputStreamOwner {
    unsigned long delivered = 0;
    bool failed = false;
    std::string *copy = nullptr;  // set for the check only
    void StreamEnd(bool f, unsigned char *data, unsigned long n) override {
        failed = f;
        delivered = n;
        if (copy)
            copy->assign(reinterpret_cast<char *>(data), n);
    }
};

void CollectOurs(dovovi::BufferOutputStream &out, size_t total) {
    const std::vector<std::string> &pieces = Pieces();
    out.Start(false);
    for (size_t done = 0, i = 0; done < total; done += kPiece, i++) {
        const std::string &p = pieces[i % pieces.size()];
        out.Binary(reinterpret_cast<unsigned char *>(const_cast<char *>(p.data())), kPiece);
    }
    out.End();
}

std::string CollectString(size_t total) {
    const std::vector<std::string> &pieces = Pieces();
    std::string s;
    for (size_t done = 0, i = 0; done < total; done += kPiece, i++)
        s.append(pieces[i % pieces.size()].data(), kPiece);
    return s;
}

void BM_Ours(benchmark::State &state) {
    size_t total = (size_t)state.range(0);
    Owner owner;
    dovovi::BufferOutputStream out(&owner, 0, false, false);
    std::string delivered;
    owner.copy = &delivered;
    CollectOurs(out, total);
    owner.copy = nullptr;
    if (owner.failed || delivered != CollectString(total)) {
        state.SkipWithError("the stream delivered other bytes than std::string holds");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        CollectOurs(out, total);
        if (owner.delivered != total || owner.failed) {
            state.SkipWithError("collection failed");
            return;
        }
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}

void BM_String(benchmark::State &state) {
    size_t total = (size_t)state.range(0);
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        std::string s = CollectString(total);
        benchmark::DoNotOptimize(s.data());
        if (s.size() != total) {
            state.SkipWithError("collection failed");
            return;
        }
    }
    heap.Report(state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}

}  // namespace

BENCHMARK(BM_Ours)->Name("collect/tolvnet")->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_String)->Name("collect/std_string")->Arg(1 << 20)->Arg(16 << 20);

int main(int argc, char **argv) {
    // TOLVNET_BENCH_DEFAULT_MALLOC=1: the C library's own thresholds, as a
    // user's program has them (scripts/bench runs both).
    const char *defaults = getenv("TOLVNET_BENCH_DEFAULT_MALLOC");
    bool tuned = !defaults || strcmp(defaults, "1") != 0;
    if (tuned) {
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    }
    // The heap is grown and touched once before any case runs, so that the
    // side that runs first does not pay the kernel's first touch of pages
    // the other one then reuses.
    if (void *warm = malloc(96u << 20)) {
        memset(warm, 1, 96u << 20);
        benchmark::DoNotOptimize(warm);
        free(warm);
    }
    printf("Collected in %zu-byte writes; %s\n", kPiece,
           tuned ? "malloc thresholds fixed (no mmap below 256 MiB)" : "the C library's default malloc thresholds");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
