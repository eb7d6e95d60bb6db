// The launcher's sign-in against a real OAuth 2.0 server: npm's oidc-provider
// (tests/support/oidc_interop/oidc_server.mjs) on a loopback listener behind
// the test PKI's chain, pinned like the fake backend, with the launcher's
// client, PKCE S256 required and refresh tokens rotated. The
// launcher's own OAuth code runs: auth_start_pkce, the callback's exchange,
// the refresh gate and the start-up restore. The server's answers, its
// refusals and its detection of a reused refresh token are oidc-provider's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/callback.hpp"
#include "auth/restore.hpp"
#include "auth_fixture.hpp"
#include "config/launcher_config.hpp"
#include "hermetic/test_paths.hpp"
#include "ipc/auth_commands.hpp"
#include "support/files/files.hpp"
#include "test_pki/test_pki.hpp"

extern char** environ;

namespace tolvan::auth::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tolvan::testing::source_dir;

// The Node server as a child: its issuer comes on its first output line; it
// ends when its input closes (or is killed after 5 s).
class OidcServer {
public:
    OidcServer(const std::string& client_id, const std::string& scopes) {
        const auto& chain = test_pki::trusted();
        tolvan::testing::write_file(m_dir / "chain.pem", chain.presented_pem());
        tolvan::testing::write_file(m_dir / "key.pem", chain.leaf.key_pem);
        tolvan::testing::write_file(m_dir / "root.pem", chain.root.cert_pem);
        const fs::path script = source_dir() / "tests/support/oidc_interop/oidc_server.mjs";
        const fs::path frontend = source_dir() / "frontend";
        if (!fs::exists(frontend / "node_modules/oidc-provider/package.json")) {
            m_error = "oidc-provider is not installed: npm ci in " + frontend.string();
            return;
        }
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            return;
        }
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("TOLVAN_FRONTEND_DIR=" + frontend.string());
        env_text.push_back("TOLVAN_CLIENT_ID=" + client_id);
        env_text.push_back("TOLVAN_SCOPES=" + scopes);
        env_text.push_back("TOLVAN_TLS_CERT=" + (m_dir / "chain.pem").string());
        env_text.push_back("TOLVAN_TLS_KEY=" + (m_dir / "key.pem").string());
        env_text.push_back("TOLVAN_TLS_CA=" + (m_dir / "root.pem").string());
        env_text.push_back("TOLVAN_HOST=" + std::string(test_pki::kApiHost));
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string node = "node", path = script.string();
        char* argv[] = {node.data(), path.data(), nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execvpe("node", argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) > 0) {
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto ready = nlohmann::json::parse(line, nullptr, false);
        if (ready.is_object() && ready.contains("unsupported") && ready["unsupported"].is_string()) {
            m_unsupported = ready["unsupported"];
            return;
        }
        if (!ready.is_object() || !ready.contains("issuer")) {
            m_error = "the OAuth server did not start: " + line;
            return;
        }
        m_issuer = ready["issuer"];
        m_port = ready["port"];
    }
    ~OidcServer() {
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_pid <= 0) return;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& issuer() const { return m_issuer; }
    const std::string& error() const { return m_error; }
    // Why this Node cannot run the pinned provider, or empty.
    const std::string& unsupported() const { return m_unsupported; }
    // Trusts the test root, pins the service host and reaches it here.
    net::ClientConfig client_config() const {
        net::ClientConfig config;
        config.extra_ca_pem = test_pki::trusted().root.cert_pem;
        config.pins = {{std::string(test_pki::kApiHost),
                        {test_pki::trusted().leaf.spki_pin, test_pki::trusted().intermediate.spki_pin}}};
        config.resolve = {std::string(test_pki::kApiHost) + ":" + std::to_string(m_port) + ":127.0.0.1"};
        return config;
    }

private:
    tolvan::testing::TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_issuer;
    std::string m_error;
    std::string m_unsupported;
};

class OidcInterop : public ::testing::Test {
protected:
    void SetUp() override {
        config = config::LauncherConfig::defaults();
        std::string scopes;
        for (const auto& s : config.scopes) scopes += (scopes.empty() ? "" : " ") + s;
        server = std::make_unique<OidcServer>(config.client_id, scopes);
        if (!server->unsupported().empty()) GTEST_SKIP() << server->unsupported();
        ASSERT_TRUE(server->error().empty()) << server->error();
        const auto& issuer = server->issuer();
        config.base_url = issuer;
        config.authorize_url = issuer + "/auth";
        config.token_url = issuer + "/token";
        config.revoke_url = issuer + "/token/revocation";
        api = make_api();
        ASSERT_TRUE(api);
        flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);
        log::add_sink(logs);
    }
    void TearDown() override { log::remove_sink(logs); }

    // A launcher start: a fresh backend client over the same session box.
    std::shared_ptr<api::ApiState> make_api() {
        auto created = api::ApiState::create(config, std::make_shared<api::SessionCell>(), server->client_config(),
                                             api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        EXPECT_TRUE(created.has_value()) << created.error().display();
        if (!created) return nullptr;
        (*created)->set_session_store(store);
        return *created;
    }

    nlohmann::json control(const std::string& method, const std::string& path, std::string body = {}) {
        net::Request request;
        request.method = method;
        request.url = server->issuer() + path;
        request.body = std::move(body);
        auto answer = api->client()->send(request);
        EXPECT_TRUE(answer.has_value()) << answer.error().display();
        if (!answer) return nullptr;
        return nlohmann::json::parse(answer->body, nullptr, false);
    }
    nlohmann::json stats() { return control("GET", "/test/stats"); }

    // Three requests at once whose access token the server stopped accepting.
    void three_rejected_requests(api::ApiState& state) {
        control("POST", "/test/reject?hold=3");
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                auto me = api::request(state, "GET", "/api/v1/me");
                if (me && (*me)["id"] == "usr_0001") ++ok;
                else if (!me) ADD_FAILURE() << me.error().display();
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 3);
    }

    ManualClock clock{std::chrono::system_clock::now()};
    config::LauncherConfig config;
    std::unique_ptr<OidcServer> server;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<MemoryBox> session_box = std::make_shared<MemoryBox>();
    std::shared_ptr<BoxSessionStore> store = std::make_shared<BoxSessionStore>(session_box);
    std::shared_ptr<MemoryBox> pending_box = std::make_shared<MemoryBox>();
    std::shared_ptr<oauth::PkceFlowState> flow;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();
    fake::FakeUrlOpener opener;
};

TEST_F(OidcInterop, SignsInRefreshesOnceForThreeRejectionsAndRestartsWithTheRotatedToken) {
    // The browser: the server's pages up to its redirection to the launcher.
    std::string deep_link;
    opener.set_hook([&](const std::string& url) {
        const auto visit = control("POST", "/test/browse", url);
        ASSERT_TRUE(visit.is_object() && visit.contains("location")) << visit.dump() << " " << stats().dump();
        deep_link = visit["location"];
    });
    auto started = ipc::auth_start_pkce({}, *api, *flow, opener);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    ASSERT_TRUE(deep_link.starts_with("tolvan://auth/callback?")) << deep_link;
    // The server names itself in the callback (RFC 9207); the callback reads code and state.
    EXPECT_EQ(query_value(deep_link, "iss"), server->issuer());
    auto signed_in =
        handle_callback(*events, *api, *flow, query_value(deep_link, "code"), query_value(deep_link, "state"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display() << " " << stats().dump();
    const auto first = api::current_session(api->session());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->user_id, "usr_0001");
    for (const auto& scope : config.scopes)
        EXPECT_NE(std::find(first->scopes.begin(), first->scopes.end(), scope), first->scopes.end()) << scope;
    EXPECT_EQ(stats()["code"], 1);

    // Three requests refused at once: one refresh, and each is sent again.
    three_rejected_requests(*api);
    auto after = stats();
    EXPECT_EQ(after["refresh"], 1);
    EXPECT_GE(after["unauthorized"].get<int>(), 3);
    EXPECT_TRUE(after["errors"].empty()) << after.dump();
    const auto rotated = api::current_session(api->session());
    ASSERT_TRUE(rotated.has_value());
    EXPECT_NE(rotated->refresh_token, first->refresh_token);

    // A new start finds the rotated token in the box; its refresh is accepted
    // (the first token, presented again, would have revoked the whole grant).
    api = make_api();
    ASSERT_TRUE(api);
    restore_persisted(*events, *api);
    const auto restored = api::current_session(api->session());
    ASSERT_TRUE(restored.has_value()) << stats().dump();
    EXPECT_EQ(restored->refresh_token, rotated->refresh_token);
    three_rejected_requests(*api);
    after = stats();
    EXPECT_EQ(after["refresh"], 2);
    EXPECT_TRUE(after["errors"].empty()) << after.dump();
    EXPECT_NE(api::current_session(api->session())->refresh_token, rotated->refresh_token);
}

}  // namespace
}  // namespace tolvan::auth::testing
