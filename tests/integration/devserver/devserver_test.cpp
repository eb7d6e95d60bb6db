// The demo backend as a program: it starts, refuses what the real backend
// refuses, offers its controls and ends on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "net/http_client.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk";

class Devserver : public ::testing::Test {
protected:
    // One demo backend for the whole suite: it generates its builds at start.
    static void SetUpTestSuite() {
        const char* build = std::getenv("TOLVAN_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        const fs::path program = fs::path(build) / "tools/devserver/tolvan-devserver";
        ASSERT_TRUE(fs::exists(program)) << program;
        s_data = fs::temp_directory_path() / ("tolvan-devserver-" + std::to_string(::getpid()));
        fs::remove_all(s_data);

        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        s_pid = ::fork();
        if (s_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(program.c_str(), program.c_str(), s_data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        s_ready = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(s_ready.is_object()) << line;
    }

    static void TearDownTestSuite() {
        if (s_pid > 0) {
            ::kill(s_pid, SIGTERM);
            ::waitpid(s_pid, nullptr, 0);
        }
        fs::remove_all(s_data);
    }

    void SetUp() override {
        ASSERT_TRUE(s_ready.is_object());
        net::ClientConfig config;
        config.user_agent = "devserver-test";
        config.extra_ca_pem = test_pki::trusted().root.cert_pem;
        for (const auto& [host, pins] : s_ready["pins"].items())
            config.pins.push_back({host, pins.get<std::vector<std::string>>()});
        config.resolve = s_ready["resolve"].get<std::vector<std::string>>();
        client = net::make_curl_client(config, clock).value();
        api = s_ready["api"].get<std::string>();
    }

    net::Response send(std::string method, std::string url, net::Headers headers = {}, std::string body = {}) {
        auto sent = client->send(
            {.method = std::move(method), .url = std::move(url), .headers = std::move(headers), .body = std::move(body)});
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        return sent ? *sent : net::Response{};
    }
    net::Response get(const std::string& path, const std::string& token = "") {
        net::Headers headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return send("GET", path.starts_with("http") ? path : api + path, headers);
    }
    net::Response post(const std::string& path, const std::string& token = "", std::string body = "{}") {
        net::Headers headers = {{"Content-Type", "application/json"}};
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return send("POST", api + path, headers, std::move(body));
    }

    // Signs the demo player in as the launcher does: authorization page with an
    // S256 challenge, then the code exchange with its verifier.
    std::string sign_in() {
        const auto page = get(s_ready["authorize_url"].get<std::string>() + "?response_type=code&client_id=" +
                              std::string(fake::OAuthServer::kClientId) +
                              "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&state=s&code_challenge=" +
                              fake::s256(kVerifier) + "&code_challenge_method=S256");
        const auto at = page.body.find("?code=");
        if (page.status != 200 || at == std::string::npos) return {};
        const std::string code = page.body.substr(at + 6, page.body.find("&amp;", at) - at - 6);
        const auto tokens = send("POST", api + "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "grant_type=authorization_code&code=" + code + "&code_verifier=" + std::string(kVerifier) +
                                     "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&client_id=" +
                                     std::string(fake::OAuthServer::kClientId));
        const auto body = nlohmann::json::parse(tokens.body, nullptr, false);
        return body.is_object() ? body.value("access_token", "") : "";
    }

    static inline fs::path s_data;
    static inline pid_t s_pid = -1;
    static inline nlohmann::json s_ready;
    SystemClock clock;
    std::shared_ptr<net::HttpClient> client;
    std::string api;
};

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
