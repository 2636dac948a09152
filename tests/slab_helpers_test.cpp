// The slab helpers for callers (dovovi_slab.h): blocks tagged with the
// caller's file and line, accepted where the library frees a field; the
// refusal of a block the slab allocator did not make, with a message that
// says which block, where it was released and why; SlabGuard's releases
// tagged with the place the guard was made.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc_failure.h"
#include "dovovi_alloc.h"
#include "dovovi_slab.h"
#include "http_client.h"
#include "leak_checked_test.h"
#include "run_command.h"
#include "zelslab_control.h"

namespace {

class SlabHelpers : public tolvnet_test::LeakCheckedTest {};

}  // namespace

TEST_F(SlabHelpers, BlocksCarryTheCallersFileAndLine) {
    const int line = __LINE__ + 1;
    char *s = DOVOVI_SLAB_STRDUP("cpe/1.0");
    char *n = DOVOVI_SLAB_STRNDUP("abcdef", 3);
    void *z = DOVOVI_SLAB_CALLOC(4, 8);
    ASSERT_TRUE(s && n && z);
    EXPECT_STREQ(s, "cpe/1.0");
    EXPECT_STREQ(n, "abc");
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(static_cast<unsigned char *>(z)[i], 0) << i;
    std::string listing = tolvnet_test::LiveBlockListing();
    EXPECT_NE(listing.find("tests/slab_helpers_test.cpp:" + std::to_string(line) + " 8"), std::string::npos) << listing;
    EXPECT_NE(listing.find("tests/slab_helpers_test.cpp:" + std::to_string(line + 1) + " 4"), std::string::npos)
        << listing;
    DOVOVI_SLAB_FREE(s);
    DOVOVI_SLAB_FREE(n);
    DOVOVI_SLAB_FREE(z);
    DOVOVI_SLAB_FREE(nullptr);
}

TEST_F(SlabHelpers, FieldsTheClientFreesTakeSlabStrings) {
    dovovi::http_client client;
    client.user_agent = DOVOVI_SLAB_STRDUP("cpe/1.0");
    client.username = DOVOVI_SLAB_STRDUP("admin");
    client.password = DOVOVI_SLAB_STRNDUP("secret!", 6);
    ASSERT_EQ(stringlist_append_string(&client.extra_headers, "X-A: 1"), 0);
    // The client releases them; the fixture checks that nothing is left.
}

using SlabHelpersDeathTest = SlabHelpers;

// Each death in a fresh copy of the program; under a cross build's emulator,
// which the program cannot execute itself again without, in a fork.
static const char *DeathTestStyle() { return tolvnet_test::UnderEmulator() ? "fast" : "threadsafe"; }

TEST_F(SlabHelpersDeathTest, ABlockNotFromTheSlabIsRefusedWithAMessage) {
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    struct Case {
        const char *name;
        void (*run)();
        const char *pattern;
    } cases[] = {
        {"malloc block released directly", [] { slab_cbcontext_free(malloc(32), "daemon/main.cpp", 42); },
         "slab_cbcontext_free: block 0x[0-9a-f]+ released at daemon/main.cpp:42 was not allocated by the "
         "slab allocator"},
        {"strdup string in a field the client frees",
         [] {
             dovovi::http_client *c = new dovovi::http_client;
             c->user_agent = strdup("cpe/1.0");
             delete c;
         },
         "released at sharedlibs/dovovi/http_client\\.cpp \\(field user_agent\\):[0-9]+ was not allocated by "
         "the slab allocator.*DOVOVI_SLAB_STRDUP"},
        {"malloc password",
         [] {
             dovovi::http_client c;
             c.password = static_cast<char *>(malloc(8));
             strcpy(c.password, "secret");
         },
         "\\(field password\\):[0-9]+ was not allocated by the slab allocator"},
        {"second release",
         [] {
             // Without AddressSanitizer the freed header still reads as
             // released; with it the header is poisoned and the message says
             // the block is not a slab block.
             void *p = slab_dmalloc(8, "a.cpp", 1);
             slab_cbcontext_free(p, "a.cpp", 2);
             slab_cbcontext_free(p, "a.cpp", 3);
         },
         "released at a\\.cpp:3 (was released before|was not allocated by the slab allocator)"},
    };
    for (const Case &c : cases)
        EXPECT_DEATH(c.run(), c.pattern) << c.name;
}

TEST_F(SlabHelpersDeathTest, SlabGuardTagsTheReleaseWithItsCaller) {
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    const int made = __LINE__ + 1;
    auto made_here = [] { dovovi::SlabGuard<char> guard(static_cast<char *>(malloc(4))); };
    EXPECT_DEATH(made_here(), "released at tests/slab_helpers_test.cpp:" + std::to_string(made) + " ");
    const int reset = __LINE__ + 4;
    auto reset_here = [] {
        dovovi::SlabGuard<char> guard;
        guard.reset(static_cast<char *>(malloc(4)));
        guard.reset();
    };
    EXPECT_DEATH(reset_here(), "released at tests/slab_helpers_test.cpp:" + std::to_string(reset) + " ");
}
