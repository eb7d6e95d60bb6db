// The secret box against a real gnome-keyring started by the test on its
// private session bus: the session survives a restart, a locked keyring at
// start-up keeps it (no second key, no key file, nothing destroyed) until the
// keyring is unlocked, a key deleted from it ends the wait, a keyring that
// does not answer is waited for once for all boxes, a keyring prompt
// nobody answers does not hold the opening, a keyring created while the
// opening waits gets the key (never a key file, unless gnome-keyring could
// not make it), and a key kept in a key file moves into the keyring once
// one answers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "auth/secret_box.hpp"
#include "core/clock.hpp"
#include "held_prompter/held_prompter.hpp"
#include "platform/keystore.hpp"
#include "support/files/files.hpp"
#include "support/session_bus/bus_calls.hpp"

namespace tolvan {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "mot-de-passe-du-test";
constexpr const char* kLogin = test::kLoginCollection;

// Starts a program in the background with `input` on its standard input.
pid_t start(const std::vector<std::string>& argv, const std::string& input, const fs::path& log) {
    int in[2];
    if (::pipe(in) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        if (FILE* out = std::freopen(log.c_str(), "a", stdout)) (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "home");
        fs::create_directories(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        ::setenv("HOME", (m_dir / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_dir / "home" / "share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
        m_data = m_dir / "data";
    }
    void TearDown() override {
        stop(m_prompter);
        stop(m_daemon);
        // The next test starts its own daemon: libsecret's cached connection
        // would still name this one.
        secret_service_disconnect();
    }

    // gnome-keyring as a login starts it: the login keyring made (or opened)
    // and unlocked with the password; or, as a desktop starts it without a
    // login password, with no keyring yet.
    enum class Login { Unlocks, None };
    void start_keyring(Login login = Login::Unlocks) {
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (login == Login::Unlocks) argv.push_back("--unlock");
        m_daemon = start(argv, login == Login::Unlocks ? kPassword : "", m_dir / "daemon.log");
        for (int i = 0; i < 250 && !m_bus.has_owner("org.freedesktop.secrets"); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(m_bus.has_owner("org.freedesktop.secrets")) << read_file(m_dir / "daemon.log");
    }

    // Opens a box on `clock`, moved on whenever the opening waits on it
    // (its re-reads, the key store's deadline): at about the pace of real
    // time, since the keyring's answers take real time; in strides once
    // `waits_on_the_player` says only a person can end the wait. The virtual
    // time the opening took.
    Result<std::shared_ptr<auth::SecretBox>> open_on(ManualClock& clock, const char* name, platform::KeyStore& store,
                                                     const std::function<bool()>& waits_on_the_player,
                                                     Clock::Duration* took = nullptr) {
        std::atomic<bool> done{false};
        std::thread mover([&] {
            while (!done.load()) {
                if (clock.waiters() > 0) clock.advance(waits_on_the_player() ? 100ms : 1ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto started = clock.now();
        auto box = auth::SecretBox::open(m_data, name, store, clock);
        done = true;
        mover.join();
        if (took) *took = clock.now() - started;
        return box;
    }
    // Asks a waiting box to take its key until it has it (each look is one
    // read of the keyring, as the launcher's watch does every few seconds).
    // A store on `clock` sees it move between looks while something of the
    // store waits on it (a late write's short retries).
    bool take_key_eventually(auth::SecretBox& box, platform::KeyStore& store, ManualClock* clock = nullptr) {
        for (int i = 0; i < 200; ++i) {
            auto taken = box.take_key(store);
            if (!taken) {
                ADD_FAILURE() << taken.error().display();
                return false;
            }
            if (*taken) return true;
            std::this_thread::sleep_for(50ms);
            if (clock && clock->waiters() > 0) clock->advance(50ms);
        }
        return false;
    }
    fs::path key_file(const char* name) const {
        return m_data / "secrets" / ("secret_box_" + std::string(name) + "_v1.dpapikey");
    }

    Result<std::shared_ptr<auth::SecretBox>> open_session_box(platform::KeyStore& store) {
        return auth::SecretBox::open(m_data, "session", store, m_clock);
    }
    fs::path key_file() const { return key_file("session"); }
    fs::path box_file() const { return m_data / "secrets" / "session.enc"; }

    testing::TempDir m_temp;
    fs::path m_dir = m_temp.path(), m_data;
    pid_t m_daemon = -1, m_prompter = -1;
    test::SecretServiceBus m_bus;
    SystemClock m_clock;
};

TEST_F(Keyring, TheSessionSurvivesARestartWithTheKeyInTheKeyring) {
    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        ASSERT_TRUE((*box)->seal("{\"session\":1}"));
    }
    auto again = open_session_box(*store);
    ASSERT_TRUE(again) << again.error().display();
    auto content = (*again)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":1}");
    EXPECT_FALSE(fs::exists(key_file())) << "the keyring keeps the key";
}

TEST_F(Keyring, ALockedKeyringKeepsTheSessionUntilItIsUnlocked) {
    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        ASSERT_TRUE((*box)->seal("{\"session\":1}"));
    }
    const std::string sealed = read_file(box_file());
    ASSERT_TRUE(m_bus.lock(kLogin));

    // Start-up with the keyring locked: the box opens at once, waiting.
    const auto started = std::chrono::steady_clock::now();
    auto box = open_session_box(*store);
    ASSERT_TRUE(box) << box.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE((*box)->waiting_for_key());
    auto content = (*box)->unseal();
    ASSERT_TRUE(content);
    EXPECT_FALSE(*content);
    EXPECT_FALSE((*box)->seal("{\"session\":2}")) << "nothing is sealed with another key";
    EXPECT_EQ(read_file(box_file()), sealed) << "the sealed session is kept";
    EXPECT_FALSE(fs::exists(key_file())) << "no second key beside the keyring's";
    EXPECT_EQ((*box)->take_key(*store), false);

    // The player unlocks the keyring: the same session opens.
    ASSERT_TRUE(m_bus.unlock(kLogin, kPassword));
    auto taken = (*box)->take_key(*store);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_TRUE(*taken);
    content = (*box)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":1}");
    EXPECT_FALSE(fs::exists(key_file()));

    // And the next start, unlocked, finds it too.
    auto next = open_session_box(*store);
    ASSERT_TRUE(next);
    content = (*next)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":1}");
}

// Data from before: a key file written while the keyring was read as empty,
// and a keyring key made later. The key that opens the session is kept, and
// goes into the keyring in place of the other.
TEST_F(Keyring, WithAKeyFileAndAKeyringKeyTheSessionThatOpensIsKept) {
    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box);
    }
    // The session sealed with a key file's key (as the old code did).
    std::array<unsigned char, 32> file_key{};
    file_key.fill(7);
    ASSERT_TRUE(auth::write_key_file(m_data / "secrets", "secret_box_session_v1", file_key));
    {
        auth::SecretBox sealer(box_file(), file_key, m_clock);
        ASSERT_TRUE(sealer.seal("{\"session\":\"ancienne\"}"));
    }
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        auto content = (*box)->unseal();
        ASSERT_TRUE(content && *content);
        EXPECT_EQ(**content, "{\"session\":\"ancienne\"}");
    }
    // The keyring answered: the key that opens the session replaced the
    // other there, and its file went.
    EXPECT_FALSE(fs::exists(key_file()));
    ASSERT_TRUE(m_bus.lock(kLogin));
    auto box = open_session_box(*store);
    ASSERT_TRUE(box) << box.error().display();
    EXPECT_TRUE((*box)->waiting_for_key());
    ASSERT_TRUE(m_bus.unlock(kLogin, kPassword));
    ASSERT_TRUE(take_key_eventually(**box, *store));
    auto content = (*box)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":\"ancienne\"}");
}

// A keyring whose collection is locked and whose prompt nobody answers (the
// real prompter, on the test's virtual display): the opening gives up on the
// keyring in time; the key it made waits in memory for the keyring, with
// the prompt left open for the player, never in a key file.
TEST_F(Keyring, AnUnansweredPromptDoesNotHoldTheOpening) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the prompter needs a display";
    start_keyring();
    m_prompter = start({"/usr/libexec/gcr-prompter"}, "", m_dir / "prompter.log");
    for (int i = 0; i < 250 && !m_bus.has_owner("org.gnome.keyring.SystemPrompter"); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(m_bus.has_owner("org.gnome.keyring.SystemPrompter")) << read_file(m_dir / "prompter.log");
    ASSERT_TRUE(m_bus.lock(kLogin));

    auto store = platform::make_system_keystore({.deadline = 1500ms});
    const auto started = std::chrono::steady_clock::now();
    auto box = open_session_box(*store);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(box) << box.error().display();
    EXPECT_LT(took, 8s);
    EXPECT_TRUE((*box)->waiting_for_key()) << "the key waits for the keyring";
    EXPECT_TRUE((*box)->waits_to_store_key());
    EXPECT_FALSE((*box)->seal("{\"session\":1}"));
    EXPECT_FALSE(fs::exists(key_file()));
    // The second box of the start-up does not wait on the keyring again.
    const auto second_started = std::chrono::steady_clock::now();
    auto pending = auth::SecretBox::open(m_data, "oauth_pending", *store, m_clock);
    ASSERT_TRUE(pending);
    EXPECT_LT(std::chrono::steady_clock::now() - second_started, 3s);
    EXPECT_TRUE((*pending)->waiting_for_key());
    EXPECT_FALSE(fs::exists(key_file("oauth_pending")));
}

// A first start on a desktop whose keyring does not exist yet: storing the
// first key makes gnome-keyring ask for the new keyring's password, and the
// player gives it after the opening's 5 s ran out (on the launcher's clock).
// Both boxes of the start wait with their keys in memory, none in a key
// file; once the keyring exists it takes them, and the session sealed then
// opens at the next start from the keyring.
TEST_F(Keyring, AKeyringCreatedWhileTheLauncherWaitsGetsTheKeysAndNoKeyFile) {
    start_keyring(Login::None);
    test::HeldPrompter prompter;
    ASSERT_TRUE(prompter.wait_registered());
    ManualClock clock;
    auto store = platform::make_system_keystore({.clock = &clock});
    std::vector<std::shared_ptr<auth::SecretBox>> boxes;
    Clock::Duration took{};
    // Once the new keyring's prompt shows, only the player ends the wait.
    const auto prompting = [&] { return prompter.prompts() > 0; };
    for (const char* name : {"oauth_pending", "session"}) {
        auto box = open_on(clock, name, *store, prompting, &took);
        ASSERT_TRUE(box) << box.error().display();
        EXPECT_TRUE((*box)->waiting_for_key()) << name;
        EXPECT_FALSE(fs::exists(key_file(name))) << name;
        boxes.push_back(*box);
    }
    EXPECT_LT(took, 1s) << "the second box waited on the keyring again";
    ASSERT_EQ(prompter.prompts(), 1) << read_file(m_dir / "daemon.log");
    EXPECT_FALSE(boxes.back()->seal("{\"session\":1}")) << "nothing sealed with a key the keyring may not get";
    EXPECT_FALSE(fs::exists(box_file()));

    prompter.answer("mot-de-passe-choisi");
    for (const auto& box : boxes) {
        SCOPED_TRACE(box->account());
        ASSERT_TRUE(take_key_eventually(*box, *store, &clock)) << read_file(m_dir / "daemon.log");
    }
    ASSERT_TRUE(boxes.back()->seal("{\"session\":1}"));
    // gnome-keyring now and then (a few new keyrings in a thousand here, on
    // Debian 12 and 13 alike) cannot make the keyring from the password its
    // prompt took: it says so in its log and ends the prompt as a dismissed
    // one. No keyring exists then, and the key files are the road, as after
    // a dismissed prompt; the next start moves the key into the keyring it
    // makes.
    const std::string daemon_log = read_file(m_dir / "daemon.log");
    if (daemon_log.find("couldn't create new collection") == std::string::npos) {
        const auto labels = m_bus.item_labels("/org/freedesktop/secrets/aliases/default");
        for (const char* account : {"secret_box_oauth_pending_v1", "secret_box_session_v1"}) {
            EXPECT_NE(std::find(labels.begin(), labels.end(), "Tolvan Launcher (" + std::string(account) + ")"),
                      labels.end())
                << account;
        }
        for (const char* name : {"oauth_pending", "session"}) EXPECT_FALSE(fs::exists(key_file(name))) << name;
    } else {
        for (const char* name : {"oauth_pending", "session"}) EXPECT_TRUE(fs::exists(key_file(name))) << name;
    }

    boxes.clear();
    auto again_store = platform::make_system_keystore();
    auto again = open_session_box(*again_store);
    ASSERT_TRUE(again) << again.error().display();
    auto content = (*again)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":1}");
    EXPECT_FALSE(fs::exists(key_file()));
}

// A start with no Secret Service on the bus keeps the key in the key file;
// the next start, with gnome-keyring running, moves it there: the session
// opens, the keyring holds the key and the file is gone.
TEST_F(Keyring, AKeyInAKeyFileMovesIntoTheKeyringOnceOneAnswers) {
    ASSERT_FALSE(m_bus.has_owner("org.freedesktop.secrets"));
    {
        auto store = platform::make_system_keystore();
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        ASSERT_TRUE((*box)->seal("{\"session\":\"du fichier\"}"));
    }
    ASSERT_TRUE(fs::exists(key_file())) << "no keyring: the key file keeps the key";

    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        auto content = (*box)->unseal();
        ASSERT_TRUE(content && *content);
        EXPECT_EQ(**content, "{\"session\":\"du fichier\"}");
    }
    EXPECT_FALSE(fs::exists(key_file())) << "the key stays in the file beside the keyring";
    const auto labels = m_bus.item_labels(kLogin);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Tolvan Launcher (secret_box_session_v1)"), labels.end());

    auto next = open_session_box(*platform::make_system_keystore());
    ASSERT_TRUE(next) << next.error().display();
    auto content = (*next)->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{\"session\":\"du fichier\"}");
}

// Locked at start-up, with a key file left from a time the keyring refused
// writes whose key does not open the session: the keyring's answer "locked"
// is not taken for a read error, so the key file does not serve.
TEST_F(Keyring, ALockedKeyringIsNotReadAsAnErrorThatTheKeyFileAnswers) {
    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        ASSERT_TRUE((*box)->seal("{\"session\":1}"));
    }
    std::array<unsigned char, 32> stale{};
    stale.fill(9);
    ASSERT_TRUE(auth::write_key_file(m_data / "secrets", "secret_box_session_v1", stale));
    const std::string sealed = read_file(box_file());
    ASSERT_TRUE(m_bus.lock(kLogin));

    auto box = open_session_box(*store);
    ASSERT_TRUE(box) << box.error().display();
    EXPECT_TRUE((*box)->waiting_for_key());
    EXPECT_EQ((*box)->waiting_reason(), auth::SecretBox::Wait::Locked);
    EXPECT_FALSE((*box)->seal("{\"session\":2}"));
    EXPECT_EQ(read_file(box_file()), sealed);
}

// The keyring is unlocked, but the key was deleted from it meanwhile: the
// waiting box is told so (it would otherwise wait for ever).
TEST_F(Keyring, AKeyDeletedFromTheUnlockedKeyringEndsTheWait) {
    start_keyring();
    auto store = platform::make_system_keystore();
    {
        auto box = open_session_box(*store);
        ASSERT_TRUE(box) << box.error().display();
        ASSERT_TRUE((*box)->seal("{\"session\":1}"));
    }
    ASSERT_TRUE(m_bus.lock(kLogin));
    auto box = open_session_box(*store);
    ASSERT_TRUE(box) << box.error().display();
    ASSERT_TRUE((*box)->waiting_for_key());

    ASSERT_TRUE(m_bus.unlock(kLogin, kPassword));
    ASSERT_EQ(m_bus.delete_items(kLogin), 1);
    auto taken = (*box)->take_key(*store);
    ASSERT_FALSE(taken) << "the box still waits";
    EXPECT_NE(taken.error().display().find("clé disparue du service de secrets"), std::string::npos)
        << taken.error().display();
}

// A keyring daemon that hangs at a start where both boxes keep their key
// there: the start waits for it once, not once per box and per read; both
// boxes wait, say why, and take their keys once it answers again.
TEST_F(Keyring, AKeyringThatDoesNotAnswerIsWaitedForOnceForAllBoxes) {
    start_keyring();
    constexpr auto kDeadline = 2000ms;
    {
        auto store = platform::make_system_keystore({.deadline = kDeadline});
        for (const char* name : {"oauth_pending", "session"}) {
            auto box = auth::SecretBox::open(m_data, name, *store, m_clock);
            ASSERT_TRUE(box) << box.error().display();
            ASSERT_TRUE((*box)->seal("{}"));
        }
    }
    ASSERT_EQ(::kill(m_daemon, SIGSTOP), 0);
    auto store = platform::make_system_keystore({.deadline = kDeadline});
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<auth::SecretBox>> boxes;
    for (const char* name : {"oauth_pending", "session"}) {
        auto box = auth::SecretBox::open(m_data, name, *store, m_clock);
        ASSERT_TRUE(box) << box.error().display();
        boxes.push_back(*box);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kDeadline + kDeadline * 3 / 4) << "one wait for both boxes";
    for (const auto& box : boxes) {
        SCOPED_TRACE(box->account());
        EXPECT_TRUE(box->waiting_for_key());
        EXPECT_EQ(box->waiting_reason(), auth::SecretBox::Wait::Unanswered);
    }
    EXPECT_FALSE(fs::exists(key_file()));

    ASSERT_EQ(::kill(m_daemon, SIGCONT), 0);
    // The keyring answers again: within D-Bus's own reply time-out at most.
    bool taken = false;
    for (int i = 0; i < 400 && !taken; ++i) {
        auto answer = boxes.back()->take_key(*store);
        ASSERT_TRUE(answer) << answer.error().display();
        taken = *answer;
        if (!taken) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(taken);
    auto content = boxes.back()->unseal();
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, "{}");
}

}  // namespace
}  // namespace tolvan
