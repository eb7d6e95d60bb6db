/*
 * Gives API tests a running ApiState and a record of what it does. SetUp starts the fake backend,
 * points a configuration at its addresses, creates the ApiState from it and then attaches three
 * recorders: one for stored sessions, one for events and one for log lines. A test drives the api
 * member, usually after sign_in, and reads the recorders back. Each recorder locks its own mutex
 * when it is called, so calls may come from several threads.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/api.hpp"
#include "core/log.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"

namespace tolvan::api::testing {

struct RecordingSink final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    // Counts exact name matches, while the log's count looks for a substring.
    std::size_t count(std::string_view event) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : events) n += e.first == event;
        return n;
    }
};

struct CapturedLog final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(log::message_with_fields(r.message, r.fields));
    }
    // Counts lines, not occurrences: a line holding the needle twice adds one. The mutex is not
    // recursive, so a caller already holding it would deadlock here or in contains.
    int count(std::string_view needle) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    bool contains(std::string_view needle) { return count(needle) > 0; }
};

struct RecordingStore final : SessionStore {
    std::mutex mutex;
    std::vector<StoredSession> persisted;
    int removed = 0;
    Result<void> persist(const StoredSession& session) override {
        std::lock_guard lock(mutex);
        persisted.push_back(session);
        return {};
    }
    Result<void> remove() override {
        std::lock_guard lock(mutex);
        ++removed;
        return {};
    }
};

// An ApiState wired to an in-process fake backend over pinned HTTPS.
class ApiFixture : public ::testing::Test {
protected:
    // Only the reference is kept until SetUp, so a derived fixture may pass its own clock member
    // before that member is constructed.
    explicit ApiFixture(Clock& clock) : m_clock(clock) {}

    void SetUp() override {
        ASSERT_TRUE(backend.start());
        config::LauncherConfig config;
        config.client_id = std::string(fake::OAuthServer::kClientId);
        config.base_url = backend.url("/");
        config.token_url = backend.url("/oauth/token");
        config.revoke_url = backend.url("/oauth/token/revoke");
        auto created = ApiState::create(config, std::make_shared<SessionCell>(), backend.client_config(),
                                        ApiIdentity{"0.1.197", "linux-x86_64"}, m_clock);
        ASSERT_TRUE(created.has_value()) << created.error().display();
        api = *created;
        api->set_session_store(store);
        api->skew().set_event_sink(events);
        // The hook captures the bare fixture pointer, so no copy of api may clear a session once
        // the fixture is gone. The event is recorded with a null payload.
        api->set_session_cleared_hook([this](const std::string&) { events->emit("auth-session-changed", nullptr); });
        log::add_sink(logs);
    }
    void TearDown() override { log::remove_sink(logs); }

    // Signs the user in as a completed sign-in would (tokens issued by the fake).
    StoredSession sign_in(std::string user_id = "usr_0001") {
        auto tokens = backend.oauth().issue(user_id);
        StoredSession s{user_id,    "ysolde", "Ysolde Varenne", tokens.access_token, tokens.refresh_token, 0,
                        {"openid"}, ""};
        set_session(api->session(), s);
        return s;
    }

    fake::FakeBackend backend;
    std::shared_ptr<ApiState> api;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();

private:
    Clock& m_clock;
};

}  // namespace tolvan::api::testing
