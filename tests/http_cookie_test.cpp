// The cookie store of http_client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "http_client.h"

using dovovi::http_client;

namespace {

std::vector<std::string> cookie_lines(http_client &c) {
    stringlist *list = c.GetCookie();
    std::vector<std::string> out;
    for (stringlist *l = list; l; l = l->next)
        out.push_back(l->str);
    stringlist_free(&list);
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(CookieStore, ReplaceRemoveAndKeepOrder) {
    struct Step {
        const char *set;
        bool replace_all;
        Lines expected;
    } steps[] = {
        {"b=1", false, {"b=1"}},
        {"a=2", false, {"b=1", "a=2"}},
        {"b=3", false, {"b=3", "a=2"}},  // replaced in place
        {"a=", false, {"b=3"}},          // an empty value removes
        {"c=", false, {"b=3", "c="}},    // ... or stores it empty
        {"d=1; Path=/; HttpOnly", false, {"b=3", "c=", "d=1"}},
        {"e=x=y", false, {"b=3", "c=", "d=1", "e=x=y"}},
        {"noequals", false, {"b=3", "c=", "d=1", "e=x=y"}},
        {"; a=1", false, {"b=3", "c=", "d=1", "e=x=y"}},  // only the first piece counts
        {"", false, {"b=3", "c=", "d=1", "e=x=y"}},
        {"B=4", false, {"b=3", "c=", "d=1", "e=x=y", "B=4"}},  // names are case-sensitive
        {"x=1", true, {"x=1"}},
    };
    http_client c;
    for (const Step &s : steps) {
        c.SetCookie(s.set, s.replace_all);
        EXPECT_EQ(cookie_lines(c), s.expected) << s.set;
    }
    c.SetCookie(nullptr, true);  // nothing happens, not even the clearing
    EXPECT_EQ(cookie_lines(c), Lines{"x=1"});
    c.FreeCookie();
    EXPECT_EQ(c.GetCookie(), nullptr);
    EXPECT_EQ(c.cookies, nullptr);
}

TEST(CookieStore, AServerCannotGrowTheStoreWithoutBound) {
    size_t live = tolvnet_test::LiveBlocks();
    {
        http_client c;
        for (int i = 0; i < 1000; i++)
            c.SetCookie(("n" + std::to_string(i) + "=v").c_str(), false);
        Lines lines = cookie_lines(c);
        ASSERT_EQ(lines.size(), 64u);
        EXPECT_EQ(lines.front(), "n0=v");
        EXPECT_EQ(lines.back(), "n63=v");
        // A full store still takes new values and removals of its cookies.
        c.SetCookie("n5=changed", false);
        c.SetCookie("n0=", false);
        c.SetCookie("later=1", false);  // room again for one new name
        lines = cookie_lines(c);
        ASSERT_EQ(lines.size(), 64u);
        EXPECT_EQ(lines[4], "n5=changed");
        EXPECT_EQ(lines.back(), "later=1");
    }
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(CookieStore, AllocationFailureDropsTheCookieOnly) {
    // Memory shortage drops the cookie being stored (or a line of the
    // list) by design; the store must stay a consistent list and leak
    // nothing.
    tolvnet_test::AllocFailureOptions options;
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [](const tolvnet_test::AllocRun &run) {
            http_client c;
            c.SetCookie("keep=1", false);
            c.SetCookie("keep=2", false);
            c.SetCookie("new=v; Path=/", false);
            c.SetCookie("keep=", false);
            Lines lines = cookie_lines(c);
            for (const std::string &l : lines)
                if (l != "keep=1" && l != "keep=2" && l != "new=v")
                    ADD_FAILURE() << "unexpected cookie " << l << " at " << run.fail_at;
            return run.fail_at != 0 || lines == Lines{"new=v"};
        },
        options);
}
