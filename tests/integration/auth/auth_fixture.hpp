/*
 * Gives the sign-in tests a complete launcher state that touches neither disk nor network beyond
 * the local fake backend. SetUp registers a user and the authorize page, starts the backend,
 * points the configuration at it and builds the ApiState; the log is captured from then on.
 * Sessions go through the store into a box in memory, and events and log lines into recorders, so
 * a test can act through the API and then look at each of these. Time is moved through advance,
 * which keeps launcher and server in agreement.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>

#include "api/api.hpp"
#include "auth/oauth.hpp"
#include "auth/session.hpp"
#include "core/log.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fake_url_opener/fake_url_opener.hpp"

namespace tolvan::auth::testing {

// A box kept in memory; can be made to fail.
struct MemoryBox final : SealedBox {
    // Mutable so that the const reader can lock it too.
    mutable std::mutex mutex;
    std::optional<std::string> content;
    bool fail_seal = false;
    int removes = 0;
    Result<void> seal(std::string_view plaintext) override {
        std::lock_guard lock(mutex);
        // Fails before the content is touched, so whatever was sealed earlier is still there.
        if (fail_seal) return fail(error::io_other("seal refused"));
        content = std::string(plaintext);
        return {};
    }
    Result<std::optional<std::string>> unseal() override {
        std::lock_guard lock(mutex);
        // An empty box is a success without a value, not an error.
        return content;
    }
    Result<void> remove() override {
        std::lock_guard lock(mutex);
        content.reset();
        // Counts calls, including those on a box that is already empty.
        ++removes;
        return {};
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex);
        return content;
    }
};

struct RecordingSink final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    // Returns copies in the order of emission, so the caller can inspect them without holding the
    // lock while other threads go on emitting.
    std::vector<nlohmann::ordered_json> of(std::string_view event) {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events)
            if (e.first == event) out.push_back(e.second);
        return out;
    }
};

struct CapturedLog final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        // Target, message and fields form one line, so a search can match any of them, or a piece
        // that spans two.
        lines.push_back(std::string(r.target) + " " + log::message_with_fields(r.message, r.fields));
    }
    bool contains(std::string_view needle) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

// The value of `key` in a URL's query (form-decoded).
inline std::string query_value(const std::string& url, const std::string& key) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    std::map<std::string, std::string> pairs = fake::parse_form(url.substr(q + 1));
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

// An ApiState on the in-process fake backend (https, pinned), a manual clock
// set to the real time (the backend stamps real Date headers), boxes in memory.
class AuthFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend.oauth().add_user({"usr_0001", "ysolde", "Ysolde Varenne"});
        backend.oauth().mount_authorize_page(backend.server());
        ASSERT_TRUE(backend.start());
        config.client_id = std::string(fake::OAuthServer::kClientId);
        config.base_url = backend.url("/");
        config.authorize_url = backend.url("/oauth/authorize");
        config.token_url = backend.url("/oauth/token");
        config.revoke_url = backend.url("/oauth/token/revoke");
        config.redirect_uri = "tolvan://auth/callback";
        config.scopes = {"openid", "profile"};
        config.tenant_channels = {{"vellmoor", "stable"}, {"quorral", "stable"}};
        // Comes after the configuration is filled in, because the state is created from it.
        make_api();
        log::add_sink(logs);
    }
    // Sinks are registered with the process-wide log, so one left behind would go on collecting
    // lines from later tests.
    void TearDown() override { log::remove_sink(logs); }

    // Can be called again in a test: the new state starts with an empty session cell but shares
    // backend, clock and store, much like a restarted launcher.
    void make_api() {
        auto created = api::ApiState::create(config, std::make_shared<api::SessionCell>(), backend.client_config(),
                                             api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        // A failed assertion leaves this function alone, not the test that called it, and `api`
        // then keeps its former value.
        ASSERT_TRUE(created.has_value()) << created.error().display();
        api = *created;
        api->set_session_store(store);
        // The hook refers to the fixture, so the state must not be used after the fixture is gone.
        api->set_session_cleared_hook([this](const std::string&) { events->emit("auth-session-changed", nullptr); });
    }

    // Moves the launcher's clock and the backend's Date header together.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        // The offset is kept in whole seconds: advance(1500ms) moves the clock by 1.5 s and the
        // Date header by 1 s. set_date_offset takes the total and not a step, which is why the sum
        // is held here.
        shift += std::chrono::duration_cast<std::chrono::seconds>(by);
        backend.set_date_offset(shift);
    }

    // A complete session of the fake's user, as a finished sign-in leaves it.
    api::StoredSession issued_session(std::int64_t ms_left, std::vector<std::string> scopes = {"openid", "profile"}) {
        auto tokens = backend.oauth().issue("usr_0001", "openid profile");
        return api::StoredSession{"usr_0001",           "ysolde",
                                  "Ysolde Varenne",     tokens.access_token,
                                  tokens.refresh_token, static_cast<std::int64_t>(clock.now_ms()) + ms_left,
                                  std::move(scopes),    ""};
    }

    // Members are destroyed in reverse order, so `api` is released before the backend and the
    // clock it was built with.
    ManualClock clock{std::chrono::system_clock::now()};
    std::chrono::seconds shift{0};
    fake::FakeBackend backend;
    config::LauncherConfig config;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<MemoryBox> session_box = std::make_shared<MemoryBox>();
    // Must stay below `session_box`, which its initializer reads.
    std::shared_ptr<BoxSessionStore> store = std::make_shared<BoxSessionStore>(session_box);
    std::shared_ptr<MemoryBox> pending_box = std::make_shared<MemoryBox>();
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();
    fake::FakeUrlOpener opener;
};

}  // namespace tolvan::auth::testing
