// The utility services of the platform stand-in and its slab allocator.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "zelcsock.h"
#include "zelhmac.h"
#include "zelslab_control.h"

#define HERE __FILE__, __LINE__

TEST(Slab, CountsLiveBlocksAndFailsTheNthAllocation) {
    size_t live = slab_live_blocks();
    void *a = slab_dmalloc(10, HERE);
    void *b = slab_dcalloc(4, 8, HERE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(static_cast<unsigned char *>(b)[i], 0);
    EXPECT_EQ(slab_live_blocks(), live + 2);
    slab_fail_nth(2);
    void *c = slab_dmalloc(1, HERE);
    EXPECT_FALSE(slab_injected_failure_happened());
    void *d = slab_dstrdup("x", HERE);
    EXPECT_TRUE(slab_injected_failure_happened());
    void *e = slab_dstrndup("hello", 3, HERE);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(d, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<char *>(e), "hel");
    slab_cbcontext_free(nullptr, HERE);
    for (void *p : {a, b, c, e})
        slab_cbcontext_free(p, HERE);
    EXPECT_EQ(slab_live_blocks(), live);
    // Overflow: a quarter of the address space times 16, which a product
    // cut to size_t makes 0.
    EXPECT_EQ(slab_dcalloc(((size_t)-1 >> 2) + 1, 16, HERE), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
#define SLAB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_TEST_ASAN 1
#endif
#endif

// A released block that serves a later request of about its size comes back
// as a new block: zero-filled for calloc, listed with the new caller's place
// and size, counted once; a request too large for any cache still works.
TEST(Slab, ReleasedBlocksServeLaterRequestsAsNewBlocks) {
    size_t live = slab_live_blocks();
    size_t bytes = slab_live_bytes();
    for (size_t size : {1, 15, 16, 17, 100, 255, 256, 257, 4000}) {
        SCOPED_TRACE(size);
        unsigned char *dirty = static_cast<unsigned char *>(slab_dmalloc(size, HERE));
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xA5, size);
        slab_cbcontext_free(dirty, HERE);
        const int line = __LINE__ + 1;
        unsigned char *zeroed = static_cast<unsigned char *>(slab_dcalloc(1, size, HERE));
        ASSERT_NE(zeroed, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(zeroed[i], 0) << "byte " << i;
        EXPECT_EQ(slab_live_blocks(), live + 1);
        EXPECT_EQ(slab_live_bytes(), bytes + size);
        std::string listing = tolvnet_test::LiveBlockListing();
        EXPECT_NE(listing.find(std::string(__FILE__) + ":" + std::to_string(line) + " " + std::to_string(size) + "\n"),
                  std::string::npos)
            << listing;
        memset(zeroed, 0x5A, size);  // the whole block is the caller's
        slab_cbcontext_free(zeroed, HERE);
    }
    EXPECT_EQ(slab_live_blocks(), live);
    EXPECT_EQ(slab_live_bytes(), bytes);
}

// What the caches hand out is counted, so that a count of malloc calls can
// add it: one block released and asked for again is one hit of its class's
// size with the bookkeeping; without caches (AddressSanitizer) none.
TEST(Slab, BlocksFromTheCachesAreCounted) {
    void *warm = slab_dmalloc(40, HERE);
    ASSERT_NE(warm, nullptr);
    slab_cbcontext_free(warm, HERE);
    unsigned long hits = slab_cache_hits();
    unsigned long long hit_bytes = slab_cache_hit_bytes();
    void *a = slab_dmalloc(40, HERE);
    ASSERT_NE(a, nullptr);
#ifdef SLAB_TEST_ASAN
    EXPECT_EQ(slab_cache_hits(), hits);
    EXPECT_EQ(slab_cache_hit_bytes(), hit_bytes);
#else
    EXPECT_EQ(slab_cache_hits(), hits + 1);
    // The 40 bytes, rounded up to the class's room, and the block's header.
    unsigned long long taken = slab_cache_hit_bytes() - hit_bytes;
    EXPECT_GT(taken, 40u);
    EXPECT_LE(taken, 40u + 15 + 64);
#endif
    slab_cbcontext_free(a, HERE);
}

// Several threads allocating and releasing at once: the counts stay exact
// (every call counted, every block released), the injected failure still
// falls on exactly one call, and the process goes on with the lock taken.
TEST(Slab, CountsStayExactWithSeveralThreads) {
    size_t live = slab_live_blocks();
    unsigned long calls = slab_allocation_count();
    constexpr int kThreads = 4, kRounds = 5000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    slab_fail_nth(kThreads * kRounds / 2);
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &failures] {
            void *held[8] = {};
            for (int i = 0; i < kRounds; i++) {
                void *&slot = held[i % 8];
                slab_cbcontext_free(slot, HERE);
                slot = (i & 1) ? slab_dstrdup("value", HERE) : slab_dmalloc((size_t)(i % 300), HERE);
                if (!slot)
                    failures[t]++;
            }
            for (void *p : held)
                slab_cbcontext_free(p, HERE);
        });
    for (std::thread &t : threads)
        t.join();
    int failed = 0;
    for (int f : failures)
        failed += f;
    EXPECT_EQ(slab_allocation_count(), calls + kThreads * kRounds);
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(slab_injected_failure_happened());
    slab_fail_nth(0);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Cstr, AsprintfFormatsIntoASlabString) {
    char *s = nullptr;
    EXPECT_EQ(cstr_asprintf(&s, "%s:%d", "user", 7), 6);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "user:7");
    slab_cbcontext_free(s, HERE);
    slab_fail_nth(1);
    char *t = nullptr;
    cstr_asprintf(&t, "%s", "x");
    slab_fail_nth(0);
    EXPECT_EQ(t, nullptr);
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                 {std::string("\xFF\xFE\x00", 3), "//4A"}};
    for (const Case &c : cases) {
        size_t size = cbase64_encode_size(0, c.in.size(), 0, 0);
        ASSERT_EQ(size, c.out.size() + 1);
        std::vector<char> buf(size);
        EXPECT_EQ(cbase64_encode(0, buf.data(), size, c.in.data(), c.in.size(), 0, 0), size);
        EXPECT_EQ(std::string(buf.data()), c.out);
    }
    char small[4];
    EXPECT_EQ(cbase64_encode(0, small, sizeof small, "foo", 3, 0, 0), 0u);
}

TEST(OwnedText, SetAndClear) {
    size_t live = slab_live_blocks();
    char *field = nullptr;
    str___set_text(&field, "one");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "one");
    str___set_text(&field, "two");
    EXPECT_STREQ(field, "two");
    EXPECT_EQ(slab_live_blocks(), live + 1);
    slab_fail_nth(1);
    str___set_text(&field, "three");
    slab_fail_nth(0);
    EXPECT_EQ(field, nullptr);  // failure shows in the field
    EXPECT_EQ(slab_live_blocks(), live);
    str___clear_text(&field);
    str___set_text(&field, "x");
    str___clear_text(&field);
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(slab_live_blocks(), live);
}

static std::vector<std::string> items(const stringlist *l) {
    std::vector<std::string> v;
    for (; l; l = l->next)
        v.push_back(l->str);
    return v;
}

TEST(StringList, AppendPrependFindSplitFree) {
    size_t live = slab_live_blocks();
    stringlist *list = nullptr;
    stringlist_free(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(stringlist_append_string(&list, "b"), 0);
    EXPECT_EQ(stringlist_append_sprintf(&list, "%c%d", 'c', 3), 0);
    EXPECT_EQ(stringlist_prepend_string(&list, "a"), 0);
    EXPECT_EQ(items(list), (std::vector<std::string>{"a", "b", "c3"}));
    EXPECT_EQ(stringlist_len(list), 3u);
    EXPECT_TRUE(stringlist_in(list, "c3"));
    EXPECT_FALSE(stringlist_in(list, "C3"));
    slab_fail_nth(2);  // the node after the copy
    EXPECT_NE(stringlist_append_string(&list, "d"), 0);
    slab_fail_nth(0);
    EXPECT_EQ(stringlist_len(list), 3u);
    stringlist_free(&list);
    EXPECT_EQ(list, nullptr);

    stringlist *parts = stringlist_split("a=1; b=2;;c", ";");
    EXPECT_EQ(items(parts), (std::vector<std::string>{"a=1", " b=2", "", "c"}));
    stringlist_free(&parts);
    stringlist *one = stringlist_split("", ";");
    EXPECT_EQ(items(one), (std::vector<std::string>{""}));
    stringlist_free(&one);
    for (unsigned long n = 1; n <= 6; n++) {
        slab_fail_nth(n);
        stringlist *p = stringlist_split("x;y;z", ";");
        slab_fail_nth(0);
        EXPECT_EQ(p, nullptr) << n;
    }
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Platform, RandomValuesVaryAndDebugHandlesAreStable) {
    uint32_t a = utillib_random(), b = utillib_random(), c = utillib_random();
    EXPECT_FALSE(a == b && b == c);
    int h = debug_gethandle("http_client");
    EXPECT_GT(h, 0);
    EXPECT_EQ(debug_gethandle("http_client"), h);
    EXPECT_NE(debug_gethandle("other"), h);
}
