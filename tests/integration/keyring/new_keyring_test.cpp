// The system key store against a stand-in Secret Service on the test's
// private session bus, for what the real gnome-keyring does only now and
// then: right after its prompt made the new keyring, a write through the
// default alias still finds no collection. That answer is no refusal: the
// write is made again (never with a second prompt) and later writes go in;
// only a collection that stays away past the short wait fails the write.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "core/clock.hpp"
#include "platform/keystore.hpp"
#include "support/session_bus/secret_service_server.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::SecretServiceServer;

constexpr const char* kService = "app.tolvan.launcher";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kNoSuchObject = "org.freedesktop.Secret.Error.NoSuchObject";

// Moves the clock while the store's retries wait on it beside the caller's
// own wait for its deadline, until it goes.
class RetryWaitMover {
public:
    explicit RetryWaitMover(ManualClock& clock)
        : m_thread([this, &clock] {
              while (!m_done.load()) {
                  if (clock.waiters() >= 2) clock.advance(100ms);
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~RetryWaitMover() {
        m_done = true;
        m_thread.join();
    }
    RetryWaitMover(const RetryWaitMover&) = delete;
    RetryWaitMover& operator=(const RetryWaitMover&) = delete;

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class NewKeyring : public ::testing::Test {
protected:
    // libsecret keeps one connection to the service per process: each test
    // meets its own stand-in.
    void TearDown() override { secret_service_disconnect(); }

    // A write again and again while the store says an earlier one still
    // waits (its late answer is on its way); bounded.
    static Result<void> set_once_answered(platform::KeyStore& store, const char* account, const char* secret) {
        Result<void> written = fail(error::runtime("not tried"));
        for (int i = 0; i < 250; ++i) {
            written = store.set(kService, account, secret);
            if (written || !platform::is_keystore_unanswered(written.error())) return written;
            std::this_thread::sleep_for(20ms);
        }
        return written;
    }
};

TEST_F(NewKeyring, AWriteThatFindsNoCollectionRightAfterItsPromptGoesIn) {
    struct Case {
        const char* name;
        const char* answer;  // what the alias answers while it names no collection
        int stale;           // calls through the alias that find none after the prompt
    };
    const Case cases[] = {
        {"gnome-keyring's answer for a path with no object, once", kUnknownMethod, 1},
        {"the Secret Service's NoSuchObject, once", kNoSuchObject, 1},
        {"no collection through the alias twice more", kUnknownMethod, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecretServiceServer server({.no_collection_error = c.answer, .stale_after_prompt = c.stale});
        ASSERT_TRUE(server.owned());
        ManualClock clock;
        {
            auto store = platform::make_system_keystore({.clock = &clock});
            RetryWaitMover mover(clock);
            auto written = store->set(kService, "secret_box_session_v1", "clé-de-session");
            auto next = store->set(kService, "secret_box_oauth_pending_v1", "clé-oauth");
            ASSERT_TRUE(written) << written.error().display();
            ASSERT_TRUE(next) << next.error().display();
        }
        EXPECT_EQ(server.prompts(), 1) << "one keyring made, no second prompt";
        const auto items = server.items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].label, "Tolvan Launcher (secret_box_session_v1)");
        EXPECT_EQ(items[0].secret, "clé-de-session");
        EXPECT_EQ(items[0].attributes.at("service"), kService);
        EXPECT_EQ(items[0].attributes.at("account"), "secret_box_session_v1");
        EXPECT_EQ(items[0].attributes.at("xdg:schema"), "app.tolvan.launcher.SecretBox");
        EXPECT_EQ(items[1].attributes.at("account"), "secret_box_oauth_pending_v1");
        secret_service_disconnect();
    }
}

// The first start's case: the write waits on the new keyring's prompt past
// the caller's deadline, and the person answers later. Its late answer is
// "no such object" once: the write goes in all the same, and the store
// takes the next write rather than counting the keyring as refusing.
TEST_F(NewKeyring, AWriteLeftOnItsPromptThatFindsNoCollectionAfterwardsGoesIn) {
    SecretServiceServer server({.stale_after_prompt = 1, .held = true});
    ASSERT_TRUE(server.owned());
    ManualClock clock;
    auto store = platform::make_system_keystore({.clock = &clock});
    std::thread person([&] {
        // The deadline passes while the prompt shows.
        if (server.wait_for_prompts(1, 10s) && clock.wait_for_waiters(1)) clock.advance(5s);
    });
    auto written = store->set(kService, "secret_box_session_v1", "clé-de-session");
    person.join();
    ASSERT_FALSE(written);
    EXPECT_TRUE(platform::is_keystore_unanswered(written.error())) << written.error().display();

    server.answer();
    auto next = set_once_answered(*store, "secret_box_oauth_pending_v1", "clé-oauth");
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(server.prompts(), 1);
    const auto items = server.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].attributes.at("account"), "secret_box_session_v1");
    EXPECT_EQ(items[0].secret, "clé-de-session");
    EXPECT_EQ(items[1].attributes.at("account"), "secret_box_oauth_pending_v1");
}

// A collection that the alias still does not name after the short wait: the
// write fails as refused (not as unanswered), after a bounded number of
// tries and with no second prompt.
TEST_F(NewKeyring, ACollectionThatStaysAwayFailsTheWriteAfterAShortWait) {
    SecretServiceServer server({.stale_after_prompt = 1000});
    ASSERT_TRUE(server.owned());
    ManualClock clock;
    auto store = platform::make_system_keystore({.clock = &clock});
    Clock::Duration took{};
    Result<void> written;
    {
        RetryWaitMover mover(clock);
        const auto started = clock.now();
        written = store->set(kService, "secret_box_session_v1", "clé-de-session");
        took = clock.now() - started;
    }
    ASSERT_FALSE(written);
    EXPECT_FALSE(platform::is_keystore_unanswered(written.error())) << written.error().display();
    EXPECT_NE(written.error().display().find("Object does not exist"), std::string::npos) << written.error().display();
    EXPECT_EQ(server.prompts(), 1);
    EXPECT_TRUE(server.items().empty());
    EXPECT_LE(took, 2s) << "the retries' wait is short";
}

}  // namespace
}  // namespace tolvan
