// The sign-in as a player goes through it: auth_start_pkce asks the desktop
// (a stand-in xdg-open on PATH) to open the authorization page; the stand-in
// browser follows the backend's link to tolvan://auth/callback and a second
// process hands that link to this running launcher, whose deep-link handler
// starts the callback task.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/deep_link.hpp"
#include "auth/callback.hpp"
#include "auth/secret_box.hpp"
#include "auth_fixture.hpp"
#include "fake_keystore/fake_keystore.hpp"
#include "ipc/auth_commands.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless_shell.hpp"
#include "support/files/files.hpp"

namespace tolvan::auth::testing {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class SignInProcess : public AuthFixture {};

TEST_F(SignInProcess, BrowserHandsTheCallbackToTheRunningLauncher) {
    const ::tolvan::testing::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    {
        std::ofstream ca(dir / "ca.pem");
        ca << backend.client_config().extra_ca_pem;
        std::ofstream opener_script(dir / "bin" / "xdg-open");
        opener_script << "#!/bin/sh\nexec \"" << TOLVAN_TEST_BROWSER << "\" \"$1\"\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    std::string resolve;
    for (const auto& entry : backend.resolve()) resolve += (resolve.empty() ? "" : ",") + entry;
    const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ScopedEnv env_path("PATH", path);
    ScopedEnv env_run("XDG_RUNTIME_DIR", (dir / "run").string());
    ScopedEnv env_ca("TOLVAN_TEST_CA_FILE", (dir / "ca.pem").string());
    ScopedEnv env_resolve("TOLVAN_TEST_RESOLVE", resolve);
    ScopedEnv env_id("TOLVAN_TEST_INSTANCE_ID", "app.tolvan.signin-test");

    // The session box of a real launcher: sealed on disk.
    fake::FakeKeyStore keystore;
    SystemClock box_clock;
    auto box = SecretBox::open(dir / "data", "session", keystore, box_clock);
    ASSERT_TRUE(box.has_value()) << box.error().display();
    api->set_session_store(std::make_shared<BoxSessionStore>(*box));
    auto flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);

    // The running launcher: its deep-link handler behind the single-instance socket.
    shell::HeadlessShell shell;
    app::DeepLinkHandler links(shell);
    rt::TaskGroup callbacks;
    links.set_oauth_callback([&](std::string code, std::string state) {
        spawn_oauth_callback(callbacks, *events, api, flow, std::move(code), std::move(state));
    });
    auto claim = platform::claim_single_instance(
        "app.tolvan.signin-test", {{"launcher"}, dir.string()},
        [&](platform::SecondInstance second) { links.on_second_instance(second.argv); });
    ASSERT_TRUE(claim.has_value()) << claim.error().display();
    ASSERT_TRUE(claim->guard);

    auto system_opener = platform::make_system_url_opener();
    auto started = ipc::auth_start_pkce({}, *api, *flow, *system_opener);
    ASSERT_TRUE(started.has_value()) << started.error().display();

    // Bounded wait for the other processes and the callback task.
    for (int i = 0; i < 1000 && events->of("auth-session-changed").empty() && events->of("auth-error").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(events->of("auth-error").empty()) << events->of("auth-error")[0].dump();
    const auto changed = events->of("auth-session-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["user_id"], "usr_0001");

    // The code went back with the verifier whose S256 challenge the page saw.
    const auto authorize = backend.requests("GET", "/oauth/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    const auto token = backend.requests("POST", "/oauth/token");
    ASSERT_EQ(token.size(), 1u);
    const std::string challenge = fake::parse_form(authorize[0].query).at("code_challenge");
    EXPECT_EQ(oauth::code_challenge(fake::parse_form(token[0].body).at("code_verifier")), challenge);

    // The box exists and holds no token in clear text.
    ASSERT_TRUE(fs::exists((*box)->path()));
    std::ifstream in((*box)->path(), std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto session = api::current_session(api->session()).value();
    EXPECT_EQ(sealed.find(session.access_token), std::string::npos);
    EXPECT_EQ(sealed.find(session.refresh_token), std::string::npos);

    claim->guard.reset();
}

}  // namespace
}  // namespace tolvan::auth::testing
