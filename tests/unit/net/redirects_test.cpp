#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "fake_file_host/scripted_http.hpp"
#include "net/redirects.hpp"

namespace tolvan::net {
namespace {

// Every host that is down fails with this same error, so a different outcome in the table comes
// from the redirects taken and not from the failure itself.
LauncherError offline() {
    return errors::Transport{
        TransportFailure{"connect refused", TransportTarget::DownloadServer, TransportClass::Offline}};
}

// What the caller sees of each road through redirects: the body of the
// last answer only, the last URL asked, and a host a redirect named that
// cannot be reached told apart from the first host being down.
TEST(SendFollowing, ReportsTheRoadItTook) {
    struct Case {
        const char* name;
        std::vector<fake::ScriptedReply> replies;
        std::string body;               // what reached the sink
        std::string final_url;          // empty: the request fails
        // Stays empty for a failure that is not Coded, because the check at the end of the loop
        // turns such an error into an empty string.
        const char* failure_code = "";  // of a Coded failure
        std::size_t requests = 0;
    };
    // The redirect has a body of its own, so if it leaked into the sink the body comparison would
    // show "moved" in front of the expected text.
    const auto moved = [](const char* to) {
        return fake::ScriptedReply{302, {{"Location", to}}, {"moved"}, std::nullopt, false};
    };
    const auto down = [] { return fake::ScriptedReply{0, {}, {}, offline(), true}; };
    // What counts is the host of the request that failed, compared with the first one: a to b with
    // b down gives other_host_unreachable, but a to b and back to a with a down gives the plain
    // failure.
    Case cases[] = {
        {"no redirect", {{200, {}, {"ab", "cd"}}}, "abcd", "https://a.example/f", "", 1},
        {"to a path on the same host", {moved("/g"), {200, {}, {"x"}}}, "x", "https://a.example/g", "", 2},
        {"to another host", {moved("https://b.example/h"), {200, {}, {"y"}}}, "y", "https://b.example/h", "", 2},
        {"to another host that is down", {moved("https://b.example/h"), down()}, "", "", "other_host_unreachable", 2},
        {"to the same host, then down", {moved("https://a.example/g"), down()}, "", "", "", 2},
        {"the first host down", {down()}, "", "", "", 1},
        {"twice, the first host again, then down",
         {moved("https://b.example/h"), moved("https://a.example/g"), down()},
         "",
         "",
         "",
         3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::ScriptedHttp http;
        // Replies are moved out of the table, which is why cases is not const and each row can run
        // only once.
        for (auto& reply : c.replies) http.push(std::move(reply));
        std::string body;
        BodySink sink;
        sink.on_head = [](std::uint16_t, const Headers&) -> Result<void> { return {}; };
        sink.on_data = [&body](std::string_view chunk) -> Result<void> {
            body.append(chunk);
            return {};
        };
        RedirectPolicy policy;
        policy.refused = [] { return error::network("too many redirects"); };
        Request request;
        request.url = "https://a.example/f";
        auto sent = send_following(http, std::move(request), sink, policy);
        EXPECT_EQ(http.requests().size(), c.requests);
        EXPECT_EQ(body, c.body);
        if (!c.final_url.empty()) {
            ASSERT_TRUE(sent) << sent.error().display();
            EXPECT_EQ(sent->final_url, c.final_url);
            continue;
        }
        ASSERT_FALSE(sent);
        const auto* coded = sent.error().as<errors::Coded>();
        EXPECT_EQ(coded ? std::string(coded->code) : std::string(), c.failure_code) << sent.error().display();
        // A coded failure must name the host the redirect led to, which is b.example in the one
        // row that expects a code.
        if (coded) {
            EXPECT_NE(sent.error().display().find("b.example"), std::string::npos) << sent.error().display();
        }
    }
}

}  // namespace
}  // namespace tolvan::net
