// The demo backend as a program: it starts, refuses what the real backend
// refuses, offers its controls and ends on SIGTERM.

#include "devserver_fixture.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using devserver_testing::Devserver;

TEST_F(Devserver, ReleasesManifestsAndBuildFilesNeedTheirTokens) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    const auto latest = get("/api/v1/games/vellmoor/branches/stable/latest", bearer);
    ASSERT_EQ(latest.status, 200) << latest.body;
    const auto record = nlohmann::json::parse(latest.body)["data"];
    const std::string download_token = record["download_token"];
    const std::string files = record["download_base_url"];
    const std::string pack = record["pack_url"];

    struct Case {
        const char* name;
        std::string url;
        std::string token;
    };
    const Case refused[] = {
        {"release without bearer", "/api/v1/games/vellmoor/branches/stable/latest", ""},
        {"release with a download token", "/api/v1/games/vellmoor/branches/stable/latest", download_token},
        {"manifest without bearer", record["manifest_url"], ""},
        {"signature without bearer", record["manifest_sig_url"], ""},
        {"manifest with a stale bearer", record["manifest_url"], bearer.substr(0, bearer.size() - 1)},
        {"profiles without bearer", "/api/v1/me/profiles", ""},
        {"launcher channels without bearer", "/api/v1/me/launcher-channels", ""},
        {"me without bearer", "/api/v1/me", ""},
        {"build file without token", pack, ""},
        {"build file with the player's bearer", pack, bearer},
        {"build file with a made-up token", pack, "dl-token-1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.url, c.token).status, 401);
    }
    for (const std::string& url : {record["manifest_url"].get<std::string>(), record["manifest_sig_url"].get<std::string>(),
                                  std::string("/api/v1/me"), std::string("/api/v1/me/profiles")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(url, bearer).status, 200);
    }
    EXPECT_EQ(get(pack, download_token).status, 200);
    // The signing keys and the terms are public.
    EXPECT_EQ(get("/.well-known/tolvan-keys.json").status, 200);
    EXPECT_EQ(get("/api/v1/license/current").status, 200);

    // Renewal needs the bearer and hands out a fresh token that works beside the old one.
    EXPECT_EQ(post("/api/v1/games/vellmoor/branches/stable/download-token").status, 401);
    const auto renewed = post("/api/v1/games/vellmoor/branches/stable/download-token", bearer);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string fresh = nlohmann::json::parse(renewed.body)["download_token"];
    EXPECT_NE(fresh, download_token);
    EXPECT_EQ(get(files + "/client.jar", fresh).status, 200);
    EXPECT_EQ(get(files + "/client.jar", download_token).status, 200);
}

TEST_F(Devserver, RecordsSessionsAndOffersItsControls) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    const auto created = post("/api/v1/sessions", bearer, R"({"profile_id":"usr_0001-vellmoor"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["data"]["id"];
    EXPECT_EQ(post("/api/v1/sessions/" + id + "/event", bearer, R"({"kind":"heartbeat","props":{}})").status, 200);
    EXPECT_EQ(post("/api/v1/sessions/" + id + "/invalidate", bearer).status, 200);
    const auto sessions = nlohmann::json::parse(get("/dev/sessions").body)["sessions"];
    const auto mine = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s["id"] == id; });
    ASSERT_NE(mine, sessions.end()) << sessions.dump();
    EXPECT_EQ((*mine)["heartbeats"], 1);
    EXPECT_EQ((*mine)["invalidated"], true);

    // One 401 on a named route, then the route again.
    EXPECT_EQ(post("/dev/unauthorized-once?method=GET&path=/api/v1/me").status, 200);
    EXPECT_EQ(get("/api/v1/me", bearer).status, 401);
    EXPECT_EQ(get("/api/v1/me", bearer).status, 200);
    EXPECT_EQ(post("/dev/unauthorized-once?method=GET&path=api/v1/me").status, 400);

    // A Date two hours behind.
    EXPECT_EQ(post("/dev/date-offset?seconds=-7200").status, 200);
    EXPECT_EQ(post("/dev/date-offset?seconds=soon").status, 400);
    const auto dated = get("/api/v1/games");
    std::tm tm{};
    const auto date = dated.header("Date").value_or("");
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
    const auto behind = std::time(nullptr) - ::timegm(&tm);
    EXPECT_GT(behind, 7000) << date;
    EXPECT_LT(behind, 7400) << date;
    EXPECT_EQ(post("/dev/date-offset?seconds=0").status, 200);
}

TEST_F(Devserver, EndsOnSigterm) {
    ASSERT_GT(s_pid, 0);
    ASSERT_EQ(::kill(s_pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(s_pid, &status, 0), s_pid);
    s_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(s_data / "ca.pem"));
}

}  // namespace
}  // namespace tolvan
