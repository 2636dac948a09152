// BufferInputStream, BufferOutputStream and IStreamer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "dovoviio_base.h"
#include "zelslab_control.h"
#include "string_sink.h"

using namespace dovovi;

namespace {

constexpr unsigned long kEndUnicode = ~0ul;
constexpr unsigned int kEndIso = 0xFFFFFFFFu;

struct Stream {
    std::string bytes;
    BufferInputStream in;
    Stream(const std::string &b, bool utf8) : bytes(b), in(&bytes[0], bytes.size(), utf8) {}
};

std::vector<unsigned long> read_unicode(const std::string &bytes, bool utf8) {
    Stream s(bytes, utf8);
    std::vector<unsigned long> out;
    for (unsigned long c; (c = s.in.GetCharUnicode()) != kEndUnicode;)
        out.push_back(c);
    EXPECT_EQ(s.in.GetCharUnicode(), kEndUnicode);
    EXPECT_EQ(s.in.GetCharISO8859_1(), kEndIso);
    return out;
}

}  // namespace

TEST(BufferInputStream, DecodesByMode) {
    using V = std::vector<unsigned long>;
    struct Case {
        std::string bytes;
        bool utf8;
        V expected;
    } cases[] = {
        {"\xC3\xA9\x41", true, V{0xE9, 0x41}},
        {"\xC3\xA9\x41", false, V{0xC3, 0xA9, 0x41}},
        {"\xE2\x82\xAC", true, V{0x20AC}},
        {"\x80", true, V{'?'}},
        {"\xE2\x82", true, V{'?', '?'}},
        {std::string("a\0b", 3), true, V{'a', 0, 'b'}},
        {std::string("a\0b", 3), false, V{'a', 0, 'b'}},
        {"\xF0\x9F\x98\x80z", true, V{0x1F600, 'z'}},
        {"", true, V{}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_unicode(c.bytes, c.utf8), c.expected) << c.bytes << " utf8=" << c.utf8;
}

TEST(BufferInputStream, IsoReadReplacesWideCharacters) {
    Stream s("\xE2\x82\xAC\xC3\xA9", true);
    EXPECT_EQ(s.in.GetCharISO8859_1(), (unsigned)'?');
    EXPECT_EQ(s.in.GetCharISO8859_1(), 0xE9u);
    EXPECT_EQ(s.in.GetCharISO8859_1(), kEndIso);
    Stream b("\xFF", false);
    EXPECT_EQ(b.in.GetCharISO8859_1(), 0xFFu);
}

TEST(BufferInputStream, OneCharacterPushBack) {
    Stream s("\xE2\x82\xAC"
             "b",
             true);
    EXPECT_EQ(s.in.UngetChar(), -1);  // nothing read yet
    EXPECT_EQ(s.in.GetCharUnicode(), 0x20ACu);
    EXPECT_EQ(s.in.UngetChar(), 0);
    EXPECT_EQ(s.in.UngetChar(), -1);  // only one
    EXPECT_EQ(s.in.GetCharUnicode(), 0x20ACu);
    EXPECT_EQ(s.in.GetCharUnicode(), (unsigned long)'b');
    EXPECT_EQ(s.in.GetCharUnicode(), kEndUnicode);
    // After the end value, the last real character can still be pushed back.
    EXPECT_EQ(s.in.UngetChar(), 0);
    EXPECT_EQ(s.in.GetCharISO8859_1(), (unsigned)'b');
    EXPECT_EQ(s.in.left, 0u);
}

TEST(BufferInputStream, PushBackOfAnInvalidByteRereadsIt) {
    Stream s("\x80\x41", true);
    EXPECT_EQ(s.in.GetCharUnicode(), (unsigned long)'?');
    EXPECT_EQ(s.in.UngetChar(), 0);
    EXPECT_EQ(s.in.GetCharUnicode(), (unsigned long)'?');
    EXPECT_EQ(s.in.GetCharUnicode(), (unsigned long)'A');
}

namespace {

struct Collector : IBufferOutputStreamOwner {
    int calls = 0;
    bool failed = false;
    bool got_null = false;
    std::string data;
    void StreamEnd(bool f, unsigned char *d, unsigned long n) override {
        calls++;
        failed = f;
        got_null = d == nullptr;
        data.assign(reinterpret_cast<char *>(d ? d : (unsigned char *)""), n);
    }
};

void write(BufferOutputStream &out, const std::string &s) {
    std::string copy = s;
    out.Binary(reinterpret_cast<unsigned char *>(&copy[0]), copy.size());
}

}  // namespace

TEST(BufferOutputStream, SizeLimitIsInclusive) {
    Collector owner;
    BufferOutputStream out(&owner, 10, false, false);
    out.Start(false);
    write(out, "0123456789");
    EXPECT_FALSE(out.failed);
    write(out, "x");
    EXPECT_TRUE(out.failed);
    write(out, "y");  // ignored
    out.End();
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(owner.failed);
    EXPECT_EQ(owner.data, "0123456789");
    EXPECT_EQ(out.buffer, nullptr);
    EXPECT_TRUE(out.failed);  // stays until the next Start
    out.Start(false);
    EXPECT_FALSE(out.failed);
}

TEST(BufferOutputStream, LinesAndEmptyDelivery) {
    Collector owner;
    BufferOutputStream out(&owner, 0, true, false);
    out.Start(false);
    out.End();
    EXPECT_TRUE(owner.got_null);
    EXPECT_EQ(owner.data, "");
    EXPECT_FALSE(owner.failed);

    out.Start(false);
    char line[] = "abc";
    out.Line(line);
    out.End();
    EXPECT_EQ(owner.data, "abc\n");

    BufferOutputStream plain(&owner, 0, false, false);
    plain.Start(false);
    plain.Line(line);
    plain.Line(line);
    plain.End();
    EXPECT_EQ(owner.data, "abcabc");
}

TEST(BufferOutputStream, DiscardAtStartUnlessNeverDiscard) {
    Collector owner;
    BufferOutputStream out(&owner, 0, false, false);
    out.Start(true);
    write(out, "dropped");
    out.End();
    EXPECT_TRUE(owner.failed);
    EXPECT_TRUE(owner.got_null);

    BufferOutputStream keep(&owner, 0, false, true);
    keep.Start(true);
    write(keep, "kept");
    keep.End();
    EXPECT_FALSE(owner.failed);
    EXPECT_EQ(owner.data, "kept");
}

TEST(BufferOutputStream, StartDropsUndeliveredOutputAndGrowthKeepsBytes) {
    size_t live = tolvnet_test::LiveBlocks();
    Collector owner;
    {
        BufferOutputStream out(&owner, 0, false, false);
        out.Start(false);
        write(out, "old");
        out.Start(false);
        EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
        std::string expected;
        for (int i = 0; i < 500; i++) {
            std::string piece(i % 7 + 1, (char)('a' + i % 26));
            piece[0] = '\0';  // any byte value, zero included
            write(out, piece);
            expected += piece;
        }
        out.End();
        EXPECT_EQ(owner.data, expected);
        write(out, "after end");  // collects for a later End
    }                             // destructor releases without delivering
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

// Collecting in small writes grows the block geometrically: a handful of
// allocations and bytes copied in proportion to the output, not one growth
// per write; a size limit caps the growth.
TEST(BufferOutputStream, GrowsGeometrically) {
    struct Case {
        unsigned long max_size;
        size_t writes;
        size_t piece;
        unsigned long max_allocations;
    } cases[] = {
        {0, 1024, 1024, 16},          // 1 MiB in 1 KiB writes
        {0, 3000, 7, 12},             // 21 000 bytes in 7-byte writes
        {300 * 1024, 300, 1024, 16},  // the block never beyond the limit (and its slack)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.writes * c.piece);
        Collector owner;
        BufferOutputStream out(&owner, c.max_size, false, false);
        out.Start(false);
        std::string expected;
        unsigned long calls = slab_allocation_count();
        unsigned long long bytes = slab_allocated_bytes_total();
        for (size_t i = 0; i < c.writes; i++) {
            std::string piece(c.piece, (char)('a' + i % 26));
            write(out, piece);
            expected += piece;
        }
        EXPECT_LE(slab_allocation_count() - calls, c.max_allocations);
        // All blocks together: at most four times the output.
        EXPECT_LE(slab_allocated_bytes_total() - bytes, 4ull * expected.size());
        if (c.max_size != 0) {
            EXPECT_LE(out.room + (unsigned long)(out.cursor - out.buffer), c.max_size + 128);
        }
        out.End();
        EXPECT_FALSE(owner.failed);
        EXPECT_TRUE(owner.data == expected);
    }
}

TEST(BufferOutputStream, AllocationFailureSetsFailedAndDeliversWhatCameBefore) {
    Collector owner;
    BufferOutputStream out(&owner, 0, false, false);
    out.Start(false);
    write(out, "first");
    std::string big(1000, 'b');
    slab_fail_nth(1);
    write(out, big);
    slab_fail_nth(0);
    EXPECT_TRUE(out.failed);
    write(out, "ignored");
    out.End();
    EXPECT_TRUE(owner.failed);
    EXPECT_EQ(owner.data, "first");
}

TEST(BufferOutputStream, AllocationFailureRuns) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        Collector owner;
        BufferOutputStream out(&owner, 0, true, false);
        out.Start(false);
        char line[] = "a line of output";
        for (int i = 0; i < 50; i++)
            out.Line(line);
        std::string big(5000, 'z');
        write(out, big);
        out.End();
        return !owner.failed && owner.data.size() == 50 * 17 + 5000;
    });
}

TEST(IStreamer, FormatCutsAt1023Characters) {
    tolvnet_test::StringSink s;
    s.out_string("<a>");
    s.format("%d-%s", 42, "x");
    EXPECT_EQ(s.text, "<a>42-x");
    tolvnet_test::StringSink t;
    std::string big(5000, 'v');
    t.format("%s", big.c_str());
    EXPECT_EQ(t.text.size(), 1023u);
    EXPECT_EQ(t.text, big.substr(0, 1023));
}
