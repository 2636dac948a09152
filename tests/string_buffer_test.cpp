// StringBuffer: growth steps, the byte-wise limit, removal and hand-over.
#include <gtest/gtest.h>

#include <string>

#include "alloc_failure.h"
#include "dovoviio_base.h"
#include "zelslab.h"
#include "zelslab_control.h"

using dovovi::StringBuffer;
using tolvnet_test::ForEachAllocationFailure;
using tolvnet_test::LiveBlocks;

static std::string content(StringBuffer &b) { return std::string(b.GetString(), b.Len()); }

TEST(StringBuffer, FreshBuilderIsEmptyWithoutStorage) {
    unsigned long calls = slab_allocation_count();
    StringBuffer b;
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_STREQ(b.GetString(), "");
    b.RemoveLastByte();
    b.RemoveLastUTF8();
    b.StripTrailingWhiteSpace();
    EXPECT_EQ(b.AddString("abc", 0), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_STREQ(b.GetString(), "");
    EXPECT_EQ(slab_allocation_count(), calls);
}

TEST(StringBuffer, ByteWiseGrowthInEightyByteSteps) {
    StringBuffer b;
    unsigned long calls = slab_allocation_count();
    for (int i = 0; i < 79; i++)
        ASSERT_EQ(b.AddByte('a' + i % 26), 0);
    EXPECT_EQ(slab_allocation_count() - calls, 1u);
    EXPECT_EQ(b.room, 1u);
    ASSERT_EQ(b.AddByte('x'), 0);  // the 80th byte moves to a 159-byte block
    EXPECT_EQ(slab_allocation_count() - calls, 2u);
    EXPECT_EQ(b.Len(), 80u);
    EXPECT_EQ(b.room, 79u);  // 159 - 80
    EXPECT_EQ(content(b)[79], 'x');
}

TEST(StringBuffer, ZeroByteIsRefused) {
    StringBuffer b;
    ASSERT_EQ(b.AddString("ab"), 0);
    EXPECT_EQ(b.AddByte(0), -1);
    EXPECT_EQ(b.AddUTF8(0), -1);
    EXPECT_EQ(content(b), "ab");
}

TEST(StringBuffer, ByteWiseGrowthStopsPastTheLimitButBulkAppendGoesOn) {
    StringBuffer b;
    unsigned long n = 0;
    while (b.AddByte('z') == 0)
        n++;
    // Growth happens at lengths 0, 79, 158, ...: the first step that finds
    // more than 65536 bytes refuses.
    unsigned long expected = 0;
    while (expected <= 65536)
        expected += 79;
    EXPECT_EQ(n, expected);
    EXPECT_GT(n, 65536u);
    EXPECT_LE(n, 65536u + 79u);
    EXPECT_EQ(b.AddUTF8(0xE9), -1);
    EXPECT_EQ(b.Len(), n);
    ASSERT_EQ(b.AddString("tail"), 0);
    EXPECT_EQ(b.Len(), n + 4);
    EXPECT_EQ(content(b).substr(n), "tail");
}

TEST(StringBuffer, ExactlyLimitLengthStillGrows) {
    StringBuffer b;
    std::string big(65536, 'q');
    ASSERT_EQ(b.AddString(big.data(), big.size()), 0);
    // AddString leaves 80 bytes of room; use them up byte by byte.
    for (int i = 0; i < 79; i++)
        ASSERT_EQ(b.AddByte('r'), 0);
    // Now longer than 65536: a growth step is refused.
    EXPECT_EQ(b.AddByte('s'), -1);

    StringBuffer c;
    ASSERT_EQ(c.AddString(big.data(), big.size() - 80), 0);  // 65456 bytes, room 80
    for (int i = 0; i < 79; i++)
        ASSERT_EQ(c.AddByte('r'), 0);  // 65535 bytes, room 1
    ASSERT_EQ(c.AddByte('t'), 0);      // grows at 65535
    ASSERT_EQ(c.Len(), 65536u);
}

TEST(StringBuffer, AddStringSizesTheBlockToDataPlusEighty) {
    StringBuffer b;
    ASSERT_EQ(b.AddString("hello", 5), 0);
    EXPECT_EQ(b.room, 80u);
    ASSERT_EQ(b.AddString(std::string(79, 'x').c_str()), 0);  // fits: room 80 >= 80
    EXPECT_EQ(b.room, 1u);
    ASSERT_EQ(b.AddString("!", 1), 0);  // does not fit (needs 2)
    EXPECT_EQ(b.room, 80u);
    EXPECT_EQ(b.Len(), 85u);
    std::string zero("a\0b", 3);
    ASSERT_EQ(b.AddString(zero.data(), 3), 0);
    EXPECT_EQ(b.Len(), 88u);
    EXPECT_EQ(content(b).substr(85), zero);
}

TEST(StringBuffer, AppendingItsOwnContentIsSafe) {
    StringBuffer b;
    ASSERT_EQ(b.AddString("abcdef"), 0);
    while (b.room > 1)
        ASSERT_EQ(b.AddByte('.'), 0);
    std::string before = content(b);
    ASSERT_EQ(b.AddString(b.data, b.Len()), 0);  // must grow while reading itself
    EXPECT_EQ(content(b), before + before);
}

TEST(StringBuffer, AddUTF8AppendsEncodedBytes) {
    StringBuffer b;
    ASSERT_EQ(b.AddUTF8('A'), 0);
    ASSERT_EQ(b.AddUTF8(0xE9), 0);
    ASSERT_EQ(b.AddUTF8(0x20AC), 0);
    ASSERT_EQ(b.AddUTF8(0x1F600), 0);
    ASSERT_EQ(b.AddUTF8(0x110000), 0);  // no UTF-8 form: '.'
    EXPECT_EQ(content(b), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.");
}

TEST(StringBuffer, RemoveLastUTF8) {
    struct Case {
        const char *in;
        const char *after_one;
        const char *after_two;
    } cases[] = {
        {"a\xC3\xA9", "a", ""},
        {"ab", "a", ""},
        {"x\xE2\x82\xAC", "x", ""},
        // stray continuation bytes go together with the byte before them
        {"ab\x80\x80", "a", ""},
        {"\x80", "", ""},
    };
    for (const Case &c : cases) {
        StringBuffer b;
        ASSERT_EQ(b.AddString(c.in), 0);
        b.RemoveLastUTF8();
        EXPECT_EQ(content(b), c.after_one) << c.in;
        b.RemoveLastUTF8();
        EXPECT_EQ(content(b), c.after_two) << c.in;
    }
}

TEST(StringBuffer, StripTrailingWhiteSpace) {
    StringBuffer b;
    ASSERT_EQ(b.AddString("x \t\r\n"), 0);
    b.StripTrailingWhiteSpace();
    EXPECT_EQ(content(b), "x");
    StringBuffer c;
    ASSERT_EQ(c.AddString("x\x0B"), 0);
    c.StripTrailingWhiteSpace();
    EXPECT_EQ(content(c), "x\x0B");
    StringBuffer d;
    ASSERT_EQ(d.AddString(" \n\f \t"), 0);
    d.StripTrailingWhiteSpace();
    EXPECT_EQ(content(d), " \n\f");
    StringBuffer e;
    ASSERT_EQ(e.AddString("  "), 0);
    e.StripTrailingWhiteSpace();
    EXPECT_EQ(e.Len(), 0u);
    EXPECT_STREQ(e.GetString(), "");
}

TEST(StringBuffer, StealStringHandsOverTheStorage) {
    size_t live = LiveBlocks();
    StringBuffer b;
    ASSERT_EQ(b.AddString("abc"), 0);
    char *s = b.StealString();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_STREQ(b.GetString(), "");
    EXPECT_EQ(LiveBlocks(), live + 1);
    slab_cbcontext_free(s, __FILE__, __LINE__);

    char *empty = b.StealString();  // no storage: an allocated empty string
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(LiveBlocks(), live + 1);
    slab_cbcontext_free(empty, __FILE__, __LINE__);
    EXPECT_EQ(LiveBlocks(), live);
}

TEST(StringBuffer, ClearReleasesAndDestructorReleases) {
    size_t live = LiveBlocks();
    {
        StringBuffer b;
        ASSERT_EQ(b.AddString("abc"), 0);
        EXPECT_EQ(LiveBlocks(), live + 1);
        b.Clear();
        EXPECT_EQ(LiveBlocks(), live);
        EXPECT_EQ(b.data, nullptr);
        ASSERT_EQ(b.AddByte('z'), 0);
        EXPECT_EQ(content(b), "z");
    }
    EXPECT_EQ(LiveBlocks(), live);
}

TEST(StringBuffer, FailedGrowthKeepsTheContent) {
    StringBuffer b;
    ASSERT_EQ(b.AddString("keep"), 0);
    while (b.room > 1)
        ASSERT_EQ(b.AddByte('.'), 0);
    std::string before = content(b);
    slab_fail_nth(1);
    EXPECT_EQ(b.AddByte('x'), -1);
    slab_fail_nth(1);
    EXPECT_EQ(b.AddString("more"), -1);
    slab_fail_nth(1);
    EXPECT_EQ(b.AddUTF8(0xE9), -1);
    slab_fail_nth(0);
    EXPECT_EQ(content(b), before);
    ASSERT_EQ(b.AddByte('x'), 0);
}

TEST(StringBuffer, AllocationFailureRuns) {
    ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        StringBuffer b;
        for (int i = 0; i < 300; i++)
            if (b.AddByte('a' + i % 26) != 0)
                return false;
        if (b.AddString("bulk text that needs a new block") != 0)
            return false;
        if (b.AddUTF8(0x20AC) != 0)
            return false;
        char *s = b.StealString();
        if (!s)
            return false;
        bool ok = strlen(s) == 300 + 32 + 3;
        slab_cbcontext_free(s, __FILE__, __LINE__);
        StringBuffer empty;
        char *e = empty.StealString();
        if (!e)
            return false;
        slab_cbcontext_free(e, __FILE__, __LINE__);
        return ok;
    });
}
