#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

TEST(Devserver, ServesTheApiUntilTerminated) {
    const char* build = std::getenv("TOLVAN_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const fs::path program = fs::path(build) / "tools/devserver/tolvan-devserver";
    ASSERT_TRUE(fs::exists(program)) << program;
    const fs::path data = fs::temp_directory_path() / ("tolvan-devserver-" + std::to_string(::getpid()));
    fs::remove_all(data);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program.c_str(), program.c_str(), data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(ready.is_object()) << line;

    net::ClientConfig config;
    config.user_agent = "devserver-test";
    config.extra_ca_pem = test_pki::trusted().root.cert_pem;
    for (const auto& [host, pins] : ready["pins"].items())
        config.pins.push_back({host, pins.get<std::vector<std::string>>()});
    config.resolve = ready["resolve"].get<std::vector<std::string>>();
    SystemClock clock;
    auto client = net::make_curl_client(config, clock).value();
    auto me = client->send({.url = ready["api"].get<std::string>() + "/api/v1/me"});
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ(me->status, 401);
    auto channels = client->send({.url = ready["api"].get<std::string>() + "/api/v1/me/launcher-channels"});
    ASSERT_TRUE(channels.has_value()) << channels.error().display();
    EXPECT_EQ(channels->status, 401);
    auto page = client->send({.url = ready["authorize_url"].get<std::string>() +
                                     "?redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&state=s"});
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("tolvan://auth/callback?code="), std::string::npos);
    EXPECT_TRUE(fs::exists(data / "ca.pem"));

    // The demo's controls: one 401 on a named route, a shifted Date.
    const std::string api = ready["api"].get<std::string>();
    auto control = [&](const std::string& path) {
        auto sent = client->send({.method = "POST", .url = api + path});
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        return sent ? sent->status : 0;
    };
    auto status_of = [&](const std::string& path) {
        auto sent = client->send({.url = api + path});
        return sent ? sent->status : 0;
    };
    EXPECT_EQ(control("/dev/unauthorized-once?method=GET&path=/api/v1/games"), 200);
    EXPECT_EQ(status_of("/api/v1/games"), 401);
    EXPECT_EQ(status_of("/api/v1/games"), 200);
    EXPECT_EQ(control("/dev/unauthorized-once?method=GET&path=api/v1/games"), 400);
    EXPECT_EQ(control("/dev/date-offset?seconds=-7200"), 200);
    EXPECT_EQ(control("/dev/date-offset?seconds=soon"), 400);
    auto dated = client->send({.url = api + "/api/v1/games"});
    ASSERT_TRUE(dated.has_value());
    std::tm tm{};
    const auto date = dated->header("Date").value_or("");
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
    const auto behind = std::time(nullptr) - ::timegm(&tm);
    EXPECT_GT(behind, 7000) << date;
    EXPECT_LT(behind, 7400) << date;

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::remove_all(data);
}

}  // namespace
}  // namespace tolvan
