// The cookie store of http_client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <string.h>
#include <time.h>

#include "alloc_failure.h"
#include "dovovi_slab.h"
#include "http_client.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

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

// Attributes the store keeps (RFC 6265 section 5.2): Max-Age and Expires
// end a cookie, Path and Secure limit where it goes.
TEST(CookieStore, MaxAgeAndExpiresRemove) {
    struct Step {
        const char *set;
        Lines expected;
    } steps[] = {
        {"a=1", {"a=1"}},
        {"b=2; Max-Age=3600", {"a=1", "b=2"}},
        {"c=3; Expires=Fri, 01 Jan 2100 00:00:00 GMT", {"a=1", "b=2", "c=3"}},  // after 2038 on any time_t
        {"a=1; Max-Age=0", {"b=2", "c=3"}},
        {"b=2; max-age=-5", {"c=3"}},
        {"d=4; Max-Age=1x", {"c=3", "d=4"}},                                    // not a number: ignored
        {"c=3; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {"d=4"}},                // the epoch itself is in the past
        {"e=5; expires=Sunday, 06-Nov-94 08:49:37 GMT", {"d=4"}},               // expired: never stored
        {"f=6; Expires=Sun Nov  6 08:49:37 1994; Max-Age=60", {"d=4", "f=6"}},  // Max-Age wins
        {"g=7; Expires=tomorrow", {"d=4", "f=6", "g=7"}},                       // not a date: ignored
        {"  h = 8 ; Path=/", {"d=4", "f=6", "g=7", "h=8"}},                     // blanks around name and value
    };
    http_client c;
    for (const Step &s : steps) {
        c.SetCookie(s.set, false);
        EXPECT_EQ(cookie_lines(c), s.expected) << s.set;
    }
    // A cookie that expires later is dropped once its time has come.
    c.SetCookie("soon=1; Max-Age=10", false);
    c.RemoveExpiredCookies((int64_t)time(nullptr) + 5);
    EXPECT_EQ(cookie_lines(c).back(), "soon=1");
    c.RemoveExpiredCookies((int64_t)time(nullptr) + 11);
    EXPECT_EQ(cookie_lines(c), (Lines{"d=4", "f=6", "g=7", "h=8"}));
}

TEST(CookieStore, PathMatch) {
    // RFC 6265 section 5.1.4.
    const struct {
        const char *cookie_path, *uri;
        bool match;
    } cases[] = {
        {"/", "/", true},
        {"/", "/cwmp?x=1", true},
        {"/cwmp", "/cwmp", true},
        {"/cwmp", "/cwmp/acs", true},
        {"/cwmp", "/cwmp?a=/b", true},
        {"/cwmp", "/cwmpx", false},
        {"/cwmp/", "/cwmp/acs", true},
        {"/cwmp/", "/cwmp", false},
        {"/a/b", "/a", false},
        {"/a", "http://h:1/a/b", true},  // absolute form through a proxy
        {"/a", "http://h:1", false},
        {"/", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dovovi::cookie_path_matches(c.cookie_path, c.uri), c.match) << c.cookie_path << " " << c.uri;
}

TEST(CookieStore, PathAndSecureDecideWhatARequestCarries) {
    http_client c;
    Access::uri(c) = DOVOVI_SLAB_STRDUP("/cwmp/acs?x=1");  // the request that got the Set-Cookie lines
    c.SetCookie("session=abc", false);                     // default path /cwmp
    c.SetCookie("root=1; Path=/", false);
    c.SetCookie("other=2; Path=/other", false);
    c.SetCookie("relative=3; Path=acs", false);  // not starting with '/': the default path
    c.SetCookie("tls=4; Secure; Path=/", false);
    c.SetCookie("session=xyz; Path=/other", false);  // another cookie: same name, another path
    int64_t now = (int64_t)time(nullptr);
    auto sent = [&](bool tls, const char *uri) {
        std::string out;
        for (const dovovi::cookie_entry *e = c.cookies; e; e = e->next)
            if (dovovi::cookie_to_send(e, tls, uri, now))
                out += std::string(out.empty() ? "" : "; ") + e->name + "=" + e->value;
        return out;
    };
    EXPECT_EQ(sent(false, "/cwmp/acs"), "session=abc; root=1; relative=3");
    EXPECT_EQ(sent(true, "/cwmp"), "session=abc; root=1; relative=3; tls=4");
    EXPECT_EQ(sent(false, "/other/x"), "root=1; other=2; session=xyz");
    EXPECT_EQ(sent(false, "/"), "root=1");
    // Removal goes by name and path.
    c.SetCookie("session=; Path=/cwmp", false);
    EXPECT_EQ(sent(true, "/cwmp"), "root=1; relative=3; tls=4");
    EXPECT_EQ(sent(false, "/other"), "root=1; other=2; session=xyz");
}

TEST(CookieStore, AttributesUnderAllocationFailure) {
    tolvnet_test::AllocFailureOptions options;
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [](const tolvnet_test::AllocRun &run) {
            http_client c;
            Access::uri(c) = DOVOVI_SLAB_STRDUP("/cwmp/acs");
            c.SetCookie("lb=node7; Path=/; Max-Age=600", false);
            c.SetCookie("session=abc; Secure; Expires=Fri, 01 Jan 2100 00:00:00 GMT", false);
            c.SetCookie("lb=node8; Path=/", false);
            c.SetCookie("gone=1; Max-Age=0", false);
            Lines lines = cookie_lines(c);
            for (const std::string &l : lines)
                if (l != "lb=node7" && l != "lb=node8" && l != "session=abc")
                    ADD_FAILURE() << "unexpected cookie " << l << " at " << run.fail_at;
            for (const dovovi::cookie_entry *e = c.cookies; e; e = e->next)
                if (!e->path || (strcmp(e->name, "session") == 0 &&
                                 (!e->secure || strcmp(e->path, Access::uri(c) ? "/cwmp" : "/") != 0)))
                    ADD_FAILURE() << "attributes lost for " << e->name << " at " << run.fail_at;
            return run.fail_at != 0 || lines == Lines{"lb=node8", "session=abc"};
        },
        options);
}
