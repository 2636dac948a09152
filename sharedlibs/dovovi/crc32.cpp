// CRC-32: the shared table and the updates.
//
// The shared table is built bit by bit by the first CRC32_Init.  Runs of 80
// bytes or more are folded in five interleaved lanes (below), which needs
// eight further tables: constants computed by the compiler (8 KiB of
// read-only data).  On x86-64 processors with carry-less multiplication
// (PCLMULQDQ), runs of 64 bytes or more are folded 64 bytes at a time with
// it instead, and on those with its 512-bit form (VPCLMULQDQ with AVX-512)
// runs of 256 bytes or more are folded 256 bytes at a time, four 128-bit
// blocks to a register.  The results are those of the byte-wise step, and
// without the shared table nothing is folded, in bulk or byte by byte.
#include "crc32.h"

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DOVOVI_CRC32_CLMUL 1
#include <immintrin.h>
#endif

#include "crc32_internal.h"
#include "dovovi_bytes_internal.h"
#include "dovovi_alloc.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;
constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;
constexpr unsigned kEntries = 256;

// The table pointer is published with release order so that a thread which
// sees it also sees the entries.  Two threads that build the table at the
// same moment keep the first one published; the other gives its block back.
std::atomic<uint32_t *> g_table{nullptr};

uint32_t reverse_bits(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) {
        r = (r << 1) | (v & 1u);
        v >>= 1;
    }
    return r;
}

// Entry i: the reversed index in the top byte, eight steps of polynomial
// division, reversed again.
void fill_table(uint32_t *table) {
    for (uint32_t i = 0; i < kEntries; i++) {
        uint32_t v = reverse_bits(i) & 0xFF000000u;
        for (int step = 0; step < 8; step++)
            v = (v & 0x80000000u) ? (v << 1) ^ kPolynomial : v << 1;
        table[i] = reverse_bits(v);
    }
}

// Long runs are folded as five interleaved lanes of 8-byte words: lane k
// takes words k, k + 5, k + 10, ...  Each lane keeps a register of its own,
// so the five dependency chains run side by side.  Folding one word into a
// lane moves that lane's register past the word and past the four words of
// the other lanes that follow it: byte b of the word (after the register
// was added to it) contributes its remainder after 39 - b zero bytes, read
// from table b below.  At the end the lanes are joined word by word.
constexpr unsigned kLanes = 5;
constexpr unsigned kWord = 8;
constexpr unsigned kStripe = kLanes * kWord;

struct LaneTables {
    uint32_t t[kWord][kEntries];
};

constexpr LaneTables make_lane_tables() {
    uint32_t base[kEntries] = {};
    for (uint32_t i = 0; i < kEntries; i++) {
        uint32_t v = i;
        for (int step = 0; step < 8; step++)
            v = (v & 1u) ? (v >> 1) ^ kReflectedPolynomial : v >> 1;
        base[i] = v;
    }
    LaneTables lanes{};
    for (uint32_t i = 0; i < kEntries; i++) {
        // v: the remainder of byte i followed by `zeros` zero bytes.
        uint32_t v = base[i];
        for (unsigned zeros = 1; zeros < kStripe; zeros++) {
            v = (v >> 8) ^ base[v & 0xFFu];
            if (zeros >= kStripe - kWord)
                lanes.t[kStripe - 1 - zeros][i] = v;
        }
    }
    return lanes;
}

constexpr LaneTables kLaneTables = make_lane_tables();

inline uint32_t step(const uint32_t *table, uint32_t crc, unsigned char b) {
    return table[(crc & 0xFFu) ^ b] ^ (crc >> 8);
}

// Five lanes over the stripes, then byte steps; for any n.
uint32_t update_lanes(const uint32_t *t0, uint32_t c, const unsigned char *p, unsigned long n) {
    if (n >= 2 * kStripe) {
        const auto &t = kLaneTables.t;
        unsigned long stripes = n / kStripe;
        n -= stripes * kStripe;
        uint32_t lane[kLanes] = {c, 0, 0, 0, 0};
        for (; stripes > 1; stripes--, p += kStripe) {
            for (unsigned k = 0; k < kLanes; k++) {
                uint32_t lo = lane[k] ^ dovovi::load_le32(p + k * kWord);
                uint32_t hi = dovovi::load_le32(p + k * kWord + 4);
                lane[k] = t[0][lo & 0xFFu] ^ t[1][(lo >> 8) & 0xFFu] ^ t[2][(lo >> 16) & 0xFFu] ^ t[3][lo >> 24] ^
                          t[4][hi & 0xFFu] ^ t[5][(hi >> 8) & 0xFFu] ^ t[6][(hi >> 16) & 0xFFu] ^ t[7][hi >> 24];
            }
        }
        // The last stripe joins the lanes: each lane's register stands just
        // before its next word, where the running register meets it.
        c = 0;
        for (unsigned k = 0; k < kLanes; k++) {
            c ^= lane[k];
            for (unsigned j = 0; j < kWord; j++)
                c = step(t0, c, *p++);
        }
    }
    while (n--)
        c = step(t0, c, *p++);
    return c;
}

#ifdef DOVOVI_CRC32_CLMUL

// Folding with carry-less multiplication.  Sixteen bytes loaded as a 128-bit
// value hold 128 message bits, the first bit of the first byte in bit 0
// (the reflected order of this CRC).  Such a block can be replaced by an
// equivalent one (the same remainder modulo the polynomial) F bits further
// on: its low 64 bits times x^(F+32) mod P plus its high 64 bits times
// x^(F-32) mod P, both constants written reflected in 33 bits, land inside
// the later block and are added to it.  Four blocks move 512 bits per step;
// at the end they are folded into one (F = 128) and what is left is the
// remainder of an ordinary 16-byte message, finished with the table.
constexpr uint64_t x_pow_mod(unsigned e) {
    uint64_t r = 1;
    for (unsigned i = 0; i < e; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x100000000ull | kPolynomial;
    }
    return r;
}

// Bit j of the result is the coefficient of x^(32 - j).
constexpr uint64_t reflect33(uint64_t r) {
    uint64_t out = 0;
    for (unsigned d = 0; d < 32; d++)
        if (r & (1ull << d))
            out |= 1ull << (32 - d);
    return out;
}

constexpr uint64_t kFold2048Low = reflect33(x_pow_mod(2048 + 32));
constexpr uint64_t kFold2048High = reflect33(x_pow_mod(2048 - 32));
constexpr uint64_t kFold512Low = reflect33(x_pow_mod(512 + 32));
constexpr uint64_t kFold512High = reflect33(x_pow_mod(512 - 32));
constexpr uint64_t kFold128Low = reflect33(x_pow_mod(128 + 32));
constexpr uint64_t kFold128High = reflect33(x_pow_mod(128 - 32));
static_assert(kFold512Low == 0x154442bd4ull && kFold128High == 0x0ccaa009eull, "folding constants");

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Four registers of four 128-bit blocks each move 2048 bits per step; at
// the end each register is folded into the next (F = 512), and the four
// blocks of the last are the four blocks of the 128-bit loop below at the
// same place.  n >= 256; *done is the number of bytes taken (a multiple of
// 256), the blocks land in x[0..3].
__attribute__((target("avx512f,vpclmulqdq,pclmul"))) void fold_wide(uint32_t c, const unsigned char *p, unsigned long n,
                                                                    __m128i x[4], unsigned long *done) {
    const long long h2048 = (long long)kFold2048High, l2048 = (long long)kFold2048Low;
    const long long h512 = (long long)kFold512High, l512 = (long long)kFold512Low;
    const __m512i k2048 = _mm512_set_epi64(h2048, l2048, h2048, l2048, h2048, l2048, h2048, l2048);
    const __m512i k512 = _mm512_set_epi64(h512, l512, h512, l512, h512, l512, h512, l512);
    const unsigned char *start = p;
    // The register is added to the first four message bytes.
    __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128((int)c)));
    __m512i z1 = _mm512_loadu_si512(p + 64);
    __m512i z2 = _mm512_loadu_si512(p + 128);
    __m512i z3 = _mm512_loadu_si512(p + 192);
    p += 256;
    n -= 256;
    // (0x96: the three-way exclusive or.)
#define DOVOVI_FOLD_WIDE(z, k, next)                                                                                   \
    _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11), next, 0x96)
    for (; n >= 256; p += 256, n -= 256) {
        z0 = DOVOVI_FOLD_WIDE(z0, k2048, _mm512_loadu_si512(p));
        z1 = DOVOVI_FOLD_WIDE(z1, k2048, _mm512_loadu_si512(p + 64));
        z2 = DOVOVI_FOLD_WIDE(z2, k2048, _mm512_loadu_si512(p + 128));
        z3 = DOVOVI_FOLD_WIDE(z3, k2048, _mm512_loadu_si512(p + 192));
    }
    z1 = DOVOVI_FOLD_WIDE(z0, k512, z1);
    z2 = DOVOVI_FOLD_WIDE(z1, k512, z2);
    z3 = DOVOVI_FOLD_WIDE(z2, k512, z3);
#undef DOVOVI_FOLD_WIDE
    _mm512_storeu_si512(x, z3);
    *done = (unsigned long)(p - start);
}

bool cpu_has_wide_clmul() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return has;
}

std::atomic<bool> g_wide_allowed{true};

// n >= 64.  Folds every whole 16-byte block and returns the register after
// them; *done is the number of bytes taken.
__attribute__((target("pclmul,sse2"))) uint32_t update_clmul(const uint32_t *t0, uint32_t c, const unsigned char *p,
                                                             unsigned long n, unsigned long *done) {
    const __m128i k512 = _mm_set_epi64x((long long)kFold512High, (long long)kFold512Low);
    const __m128i k128 = _mm_set_epi64x((long long)kFold128High, (long long)kFold128Low);
    const unsigned char *start = p;
    __m128i x0, x1, x2, x3;
    if (n >= 256 && cpu_has_wide_clmul() && g_wide_allowed.load(std::memory_order_relaxed)) {
        // The wide loop leaves the four blocks of the last 64 bytes it took.
        __m128i x[4];
        unsigned long wide = 0;
        fold_wide(c, p, n, x, &wide);
        x0 = x[0];
        x1 = x[1];
        x2 = x[2];
        x3 = x[3];
        p += wide;
        n -= wide;
    } else {
        // The register is added to the first four message bytes.
        x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), _mm_cvtsi32_si128((int)c));
        x1 = _mm_loadu_si128((const __m128i *)(p + 16));
        x2 = _mm_loadu_si128((const __m128i *)(p + 32));
        x3 = _mm_loadu_si128((const __m128i *)(p + 48));
        p += 64;
        n -= 64;
    }
    for (; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), _mm_loadu_si128((const __m128i *)p));
        x1 = _mm_xor_si128(fold(x1, k512), _mm_loadu_si128((const __m128i *)(p + 16)));
        x2 = _mm_xor_si128(fold(x2, k512), _mm_loadu_si128((const __m128i *)(p + 32)));
        x3 = _mm_xor_si128(fold(x3, k512), _mm_loadu_si128((const __m128i *)(p + 48)));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; n >= 16; p += 16, n -= 16)
        x = _mm_xor_si128(fold(x, k128), _mm_loadu_si128((const __m128i *)p));
    unsigned char last[16];
    _mm_storeu_si128((__m128i *)last, x);
    c = 0;
    for (unsigned i = 0; i < 16; i++)
        c = step(t0, c, last[i]);
    *done = (unsigned long)(p - start);
    return c;
}

bool cpu_has_clmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}

std::atomic<bool> g_clmul_allowed{true};

#endif

}  // namespace

int CRC32_Init(uint32_t *crc) {
    *crc = 0xFFFFFFFFu;
    if (g_table.load(std::memory_order_acquire))
        return 1;
    uint32_t *table = static_cast<uint32_t *>(DV_MALLOC(kEntries * sizeof(uint32_t)));
    if (!table)
        return 0;
    fill_table(table);
    uint32_t *expected = nullptr;
    if (!g_table.compare_exchange_strong(expected, table, std::memory_order_acq_rel))
        DV_FREE(table);
    return 1;
}

void CRC32_UpdateByte(uint32_t *crc, unsigned char byte) {
    const uint32_t *table = g_table.load(std::memory_order_acquire);
    if (table)
        *crc = step(table, *crc, byte);
}

void CRC32_UpdateBytes(uint32_t *crc, const void *data, unsigned long n) {
    const uint32_t *t0 = g_table.load(std::memory_order_acquire);
    if (!t0 || n == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = *crc;
#ifdef DOVOVI_CRC32_CLMUL
    if (n >= 64 && cpu_has_clmul() && g_clmul_allowed.load(std::memory_order_relaxed)) {
        unsigned long done = 0;
        c = update_clmul(t0, c, p, n, &done);
        p += done;
        n -= done;
    }
#endif
    *crc = update_lanes(t0, c, p, n);
}

void CRC32_Final(uint32_t *crc) { *crc = ~*crc; }

bool crc32_use_wide_carryless_multiplication(bool allowed) {
#ifdef DOVOVI_CRC32_CLMUL
    g_wide_allowed.store(allowed, std::memory_order_relaxed);
    return allowed && g_clmul_allowed.load(std::memory_order_relaxed) && cpu_has_clmul() && cpu_has_wide_clmul();
#else
    (void)allowed;
    return false;
#endif
}

const uint32_t *crc32_shared_table() { return g_table.load(std::memory_order_acquire); }

void crc32_discard_shared_table() {
    uint32_t *table = g_table.exchange(nullptr, std::memory_order_acq_rel);
    DV_FREE(table);
}

bool crc32_use_carryless_multiplication(bool allowed) {
#ifdef DOVOVI_CRC32_CLMUL
    g_clmul_allowed.store(allowed, std::memory_order_relaxed);
    return allowed && cpu_has_clmul();
#else
    (void)allowed;
    return false;
#endif
}
