/*
 * Checks the rules that keep the launcher's window on its own page: which addresses count as that
 * page, where a navigation goes, which responses a frame may show, and how bridge keys compare.
 * The functions are called directly with plain values, without a browser. Most of the checks are
 * tables of addresses, many of them built to resemble an accepted one while naming another origin.
 */
#include "shell/page_guard.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvan::shell {
namespace {

TEST(PageGuard, OnlyTheLaunchersOriginIsItsOwnPage) {
    struct Case {
        const char* uri;
        bool own;
    };
    // Scheme and host match whatever their case, and a path, query or fragment may follow. User
    // info, a port or a percent-encoded letter makes it another origin: local%68ost would decode
    // to localhost and is still refused.
    const Case cases[] = {
        {"tolvan-app://localhost/index.html", true},
        {"tolvan-app://localhost/", true},
        {"TOLVAN-APP://LocalHost/index.html#x", true},
        {"tolvan-app://localhost?x", true},
        {"tolvan-app://localhost.evil.example/index.html", false},
        {"tolvan-app://localhost@evil.example/", false},
        {"tolvan-app://evil.example@localhost/", false},
        {"tolvan-app://localhost:8080/", false},
        {"tolvan-app://other/", false},
        {"tolvan-app:localhost/index.html", false},
        {"tolvan-app:///index.html", false},
        {"tolvan-app://local%68ost/", false},
        {"http://localhost/", false},
        {"https://tolvan-app://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_own_page(c.uri), c.own);
    }
}

TEST(PageGuard, NavigationsStayOnTheOwnPageOrGoToTheBrowser) {
    // Origins, compared whole and with their scheme: the http form of the first one is refused,
    // and so is a longer host that begins with it.
    const std::vector<std::string> frames = {"https://video.example", "https://nocookie.video.example"};
    struct Case {
        const char* uri;
        bool gesture;
        bool new_window;
        Navigation expected;
    };
    // The same host can be treated in two ways: video.example loads in place as a frame, but a new
    // window for it goes to the browser after a gesture. The own page is refused in a new window
    // even with a gesture, and schemes other than http and https are not passed outside.
    const Case cases[] = {
        {"tolvan-app://localhost/index.html", false, false, Navigation::Load},
        {"about:blank", false, false, Navigation::Load},
        {"about:srcdoc", false, false, Navigation::Load},
        // Embeds of the video hosts load as frames (a top-level answer from them is refused later).
        {"https://video.example/embed/abc", false, false, Navigation::Load},
        {"https://nocookie.video.example/embed/abc", false, false, Navigation::Load},
        {"http://video.example/embed/abc", false, false, Navigation::Refuse},
        {"https://video.example.evil.example/", false, false, Navigation::Refuse},
        {"https://video.example@evil.example/", false, false, Navigation::Refuse},
        // Elsewhere: the browser when the user asked, nothing otherwise.
        {"https://elsewhere.example/page", true, false, Navigation::OpenOutside},
        {"https://elsewhere.example/page", false, false, Navigation::Refuse},
        {"HTTP://elsewhere.example/", true, false, Navigation::OpenOutside},
        {"https://elsewhere.example/page", true, true, Navigation::OpenOutside},
        {"https://video.example/watch", true, true, Navigation::OpenOutside},
        {"https://elsewhere.example/page", false, true, Navigation::Refuse},
        {"tolvan-app://localhost/index.html", true, true, Navigation::Refuse},
        {"file:///etc/passwd", true, false, Navigation::Refuse},
        {"javascript:alert(1)", true, false, Navigation::Refuse},
        {"data:text/html,<script>1</script>", true, false, Navigation::Refuse},
        {"tolvan://join?token=x", true, false, Navigation::Refuse},
        {"https://", true, false, Navigation::Refuse},
        {"not a uri", true, false, Navigation::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.gesture ? " gesture" : "") + (c.new_window ? " new window" : ""));
        EXPECT_EQ(decide_navigation({.uri = c.uri, .user_gesture = c.gesture, .new_window = c.new_window}, frames),
                  c.expected);
    }
}

// The second argument says whether the response is for the top frame; the same embed address is
// refused there and allowed in a frame.
TEST(PageGuard, TopFrameShowsOnlyTheOwnPage) {
    EXPECT_TRUE(response_allowed("tolvan-app://localhost/index.html", true));
    EXPECT_FALSE(response_allowed("https://video.example/embed/abc", true));
    EXPECT_FALSE(response_allowed("http://127.0.0.1:8080/", true));
    // Frames are the content-security policy's to judge.
    EXPECT_TRUE(response_allowed("https://video.example/embed/abc", false));
}

TEST(PageGuard, KeysAreFreshAndComparedWhole) {
    std::set<std::string> keys;
    // The set drops duplicates, so a size of 64 shows that no key came twice.
    for (int i = 0; i < 64; ++i) keys.insert(new_bridge_key());
    EXPECT_EQ(keys.size(), 64u);
    const std::string key = *keys.begin();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(same_key(key, key));
    // One character less or more must fail, so a matching beginning is not enough.
    EXPECT_FALSE(same_key(key.substr(0, 31), key));
    EXPECT_FALSE(same_key(key + "0", key));
    EXPECT_FALSE(same_key(std::string(32, '0'), key));
    // No key is ever valid before a page has one.
    EXPECT_FALSE(same_key("", ""));
}

}  // namespace
}  // namespace tolvan::shell
