#pragma once

// One demo backend program per test suite, a pinned client towards it and
// the demo player's sign-in as the launcher does it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "hermetic/test_paths.hpp"
#include "net/http_client.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::devserver_testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk";

class Devserver : public ::testing::Test {
protected:
    // One demo backend for the whole suite: it generates its builds at start.
    static void SetUpTestSuite() {
        const fs::path program = tolvan::testing::build_dir() / "tools/devserver/tolvan-devserver";
        ASSERT_TRUE(fs::exists(program)) << program;
        s_data = fs::temp_directory_path() / ("tolvan-devserver-" + std::to_string(::getpid()));
        fs::remove_all(s_data);

        // Its error output is kept to be read at the end: a sanitizer report
        // of a crash at exit leaves no other trace.
        s_errors = s_data.native() + ".stderr";
        const int errors = ::open(s_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errors, 0) << s_errors;
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        s_pid = ::fork();
        if (s_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(errors, 2);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(program.c_str(), program.c_str(), s_data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(errors);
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
            // The demo must end cleanly on SIGTERM: a crash at exit (delayed
            // work waking on a destroyed world) shows nowhere else. Bounded,
            // so a demo stuck at exit fails the suite instead of holding it.
            int status = 0;
            pid_t ended = 0;
            for (int i = 0; i < 300 && (ended = ::waitpid(s_pid, &status, WNOHANG)) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (ended == 0) {
                ::kill(s_pid, SIGKILL);
                ::waitpid(s_pid, &status, 0);
                ADD_FAILURE() << "the demo backend did not end within 30 s of SIGTERM";
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "the demo backend ended with wait status " << status;
            }
            std::ifstream in(s_errors);
            const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        }
        fs::remove(s_errors);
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
        auto sent = client->send({.method = std::move(method),
                                  .url = std::move(url),
                                  .headers = std::move(headers),
                                  .body = std::move(body)});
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
        const auto page =
            get(s_ready["authorize_url"].get<std::string>() +
                "?response_type=code&client_id=" + std::string(fake::OAuthServer::kClientId) +
                "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&state=s&code_challenge=" + fake::s256(kVerifier) +
                "&code_challenge_method=S256");
        const auto at = page.body.find("?code=");
        if (page.status != 200 || at == std::string::npos) return {};
        const std::string code = page.body.substr(at + 6, page.body.find("&amp;", at) - at - 6);
        const auto tokens = send(
            "POST", api + "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "grant_type=authorization_code&code=" + code + "&code_verifier=" + std::string(kVerifier) +
                "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&client_id=" + std::string(fake::OAuthServer::kClientId));
        const auto body = nlohmann::json::parse(tokens.body, nullptr, false);
        return body.is_object() ? body.value("access_token", "") : "";
    }

    static inline fs::path s_data;
    static inline std::string s_errors;
    static inline pid_t s_pid = -1;
    static inline nlohmann::json s_ready;
    SystemClock clock;
    std::shared_ptr<net::HttpClient> client;
    std::string api;
};

}  // namespace tolvan::devserver_testing
