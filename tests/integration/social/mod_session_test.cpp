// The social mod's session file on disk and its refresh task, driven by the
// test clock.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "social/mod_session.hpp"
#include "support/files/files.hpp"

namespace tolvan::social {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = std::function<Result<nlohmann::json>()>;

constexpr std::string_view kRoot = "https://api.tolvan.test/api";

// The cast drops fractions of a second, so an expiry read back from this text is in whole seconds.
// The form 2027-01-15T08:00:00Z takes 20 characters and a terminator, well within the buffer.
std::string rfc3339(Clock::SystemTime time) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// ModSessions runs here against a queue of prepared answers, a set of names as the registry, and a
// clock that moves when a test moves it. The mutex guards requests, answers and running, which the
// refresh task reaches through the callbacks while the test body uses them.
class ModSessionTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    ManualClock clock;
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> requests;  // path, body
    std::deque<Answer> answers;                                    // then: failures
    std::set<std::string> running{"vellmoor"};
    rt::TaskGroup tasks;  // after what its tasks use
    std::shared_ptr<ModSessions> mods = ModSessions::create(
        [this](std::string_view method, std::string_view path, const nlohmann::json& body) -> Result<nlohmann::json> {
            std::lock_guard lock(mutex);
            EXPECT_EQ(method, "POST");
            // Recorded before the answer is chosen, so mints() counts failed attempts as well. The
            // answer then runs with the mutex held and must not lock it again.
            requests.emplace_back(std::string(path), body);
            if (answers.empty()) return fail(error::network("backend unreachable"));
            auto next = std::move(answers.front());
            answers.pop_front();
            return next();
        },
        std::string(kRoot), clock,
        [this](const std::string& tenant) {
            std::lock_guard lock(mutex);
            return running.count(tenant) > 0;
        },
        tasks);

    fs::path file() const { return dir.path() / "config" / "tolvan" / "session.json"; }
    std::size_t mints() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    // The expiry is worked out when the answer is used, not when it is queued, so the lifetime
    // runs from the moment of the mint. Without a lifetime, expires_at is left out.
    void answer_token(std::string token, std::optional<std::chrono::seconds> lifetime) {
        std::lock_guard lock(mutex);
        answers.push_back([this, token, lifetime]() -> Result<nlohmann::json> {
            nlohmann::json data{{"token", token}, {"user_id", "u-7"}, {"handle", "ada"}};
            if (lifetime) data["expires_at"] = rfc3339(clock.system_now() + *lifetime);
            return nlohmann::json{{"data", data}};
        });
    }
    // One 60 s step of the test clock, once the refresh task has looked at the previous one.
    void tick(int count = 1) {
        for (int k = 0; k < count; ++k) {
            // Read before the clock moves; read afterwards, it could already include this tick and
            // the loop would wait for one that never comes.
            const auto seen = mods->refresh_ticks();
            clock.advance(60s);
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (mods->refresh_ticks() == seen && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(100us);
            ASSERT_GT(mods->refresh_ticks(), seen) << "the refresh task did not look at tick " << k;
        }
    }
};

TEST_F(ModSessionTest, MintWritesAPrivateFileInOnePiece) {
    write_file(file(), "{\"token\":\"old\"}");
    // The old file is readable by others, so the 0600 found later cannot have been carried over
    // from it.
    fs::permissions(file(), fs::perms(0644));
    answer_token("mt-1", 2h);

    const auto minted = mods->mint(dir.path(), "vellmoor", "0b8f0c3e-runtime");
    ASSERT_TRUE(minted);
    EXPECT_EQ(minted->path, file());
    ASSERT_TRUE(minted->expires_at);
    EXPECT_EQ(*minted->expires_at, std::chrono::time_point_cast<std::chrono::seconds>(clock.system_now() + 2h));
    // nlohmann::json keeps object keys sorted, which fixes the order here. The expiry goes back to
    // the caller and is not written to the file.
    EXPECT_EQ(read_file(file()),
              R"({"base_url":"https://api.tolvan.test/api","handle":"ada","token":"mt-1","user_id":"u-7"})");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"session.json"});

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, "/api/v1/launcher/mod-token");
    EXPECT_EQ(requests[0].second.dump(), R"({"runtime_id":"0b8f0c3e-runtime","tenant":"vellmoor"})");
    EXPECT_EQ(mods->tokens(), std::vector<std::string>{"mt-1"});
}

TEST_F(ModSessionTest, FailedMintsLeaveThePreviousFile) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"request refused", [] { return Result<nlohmann::json>(fail(error::network("401 invalid_token"))); }},
        {"answer without token",
         [] {
             return Result<nlohmann::json>(nlohmann::json{{"data", {{"user_id", "u-7"}}}});
         }},
        {"empty token",
         [] {
             return Result<nlohmann::json>(nlohmann::json{{"token", ""}, {"user_id", "u-7"}});
         }},
        {"empty user id",
         [] {
             return Result<nlohmann::json>(nlohmann::json{{"token", "mt-9"}, {"user_id", ""}});
         }},
        {"answer not a record", [] { return Result<nlohmann::json>(nlohmann::json("mt-9")); }},
    };
    write_file(file(), "previous");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No refresh task is running in this test, so the queue is changed without the mutex.
        answers.push_back(c.answer);
        EXPECT_FALSE(mods->mint(dir.path(), "vellmoor", "runtime"));
        EXPECT_EQ(read_file(file()), "previous");
    }

    // A folder that cannot be made: the token was handed out, so it is still masked.
    fs::remove_all(dir.path() / "config");
    write_file(dir.path() / "config" / "tolvan", "a file where the folder goes");
    answer_token("mt-10", std::nullopt);
    EXPECT_FALSE(mods->mint(dir.path(), "vellmoor", "runtime"));
    // The mt-9 of the rejected answers is missing: a token counts once its answer is accepted,
    // even if the file then cannot be written.
    EXPECT_EQ(mods->tokens(), std::vector<std::string>{"mt-10"});
}

TEST_F(ModSessionTest, RefreshRenewsBeforeExpiryRetriesAndEndsWithTheGame) {
    answer_token("mt-1", 2h);
    const auto first = mods->mint(dir.path(), "vellmoor", "runtime");
    ASSERT_TRUE(first);
    mods->start_refresh("vellmoor", "runtime", dir.path(), *first);
    // The task must be asleep on the clock before the first tick, or the advance could pass before
    // it starts to wait.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(mods->running_refreshes(), 1);

    // Two hours of validity: renewed 5400 s after the start, not one tick sooner.
    answer_token("mt-2", std::nullopt);
    // 89 ticks are 5340 s; the ninetieth makes 5400 s, 1800 s before the expiry.
    tick(89);
    EXPECT_EQ(mints(), 1u);
    tick();
    EXPECT_EQ(mints(), 2u);
    EXPECT_NE(read_file(file()).find("\"token\":\"mt-2\""), std::string::npos);

    // No expiry: four hours later; that attempt fails and the file stays.
    tick(239);
    EXPECT_EQ(mints(), 2u);
    tick();
    // Tick 240 of 60 s completes the four hours. The answer queue is empty by then, so the attempt
    // gets the network error, yet still counts as the third request.
    EXPECT_EQ(mints(), 3u);
    EXPECT_NE(read_file(file()).find("\"token\":\"mt-2\""), std::string::npos);

    // Retried 300 s after the failure; ten minutes of validity: one tick later.
    answer_token("mt-3", 10min);
    answer_token("mt-4", 2h);
    // Four ticks are 240 s and the fifth reaches 300 s. That mint takes mt-3, whose 600 s of
    // validity lead to mt-4 on the next tick.
    tick(4);
    EXPECT_EQ(mints(), 3u);
    tick();
    EXPECT_EQ(mints(), 4u);
    tick();
    EXPECT_EQ(mints(), 5u);
    EXPECT_NE(read_file(file()).find("\"token\":\"mt-4\""), std::string::npos);
    // Replaced tokens stay in the list, in the order they were handed out.
    EXPECT_EQ(mods->tokens(), (std::vector<std::string>{"mt-1", "mt-2", "mt-3", "mt-4"}));

    // The game leaves the registry: the next tick ends the task, without a last mint.
    {
        std::lock_guard lock(mutex);
        running.clear();
    }
    tick();
    // tick() returns once the counter has moved, which can be before the task has ended, so its
    // end is polled for.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (mods->running_refreshes() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100us);
    EXPECT_EQ(mods->running_refreshes(), 0);
    EXPECT_EQ(mints(), 5u);
    EXPECT_EQ(clock.waiters(), 0);
}

TEST_F(ModSessionTest, RefreshStopsWithTheProgram) {
    answer_token("mt-1", std::nullopt);
    const auto first = mods->mint(dir.path(), "vellmoor", "runtime");
    ASSERT_TRUE(first);
    mods->start_refresh("vellmoor", "runtime", dir.path(), *first);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The clock is not advanced, so the stop itself has to wake the sleeping task; otherwise the
    // join would hang.
    tasks.stop_and_join();
    EXPECT_EQ(mods->running_refreshes(), 0);
    EXPECT_EQ(mints(), 1u);
}

}  // namespace
}  // namespace tolvan::social
