#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/secret_box.hpp"
#include "core/log.hpp"
#include "fake_keystore/fake_keystore.hpp"
#include "support/files/files.hpp"

namespace tolvan::auth {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CapturedLog final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(log::level_name(r.level)) + " " + log::message_with_fields(r.message, r.fields));
    }
    int count(std::string_view needle) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
};

class SecretBoxTest : public ::testing::Test {
protected:
    void SetUp() override { log::add_sink(logs); }
    void TearDown() override { log::remove_sink(logs); }

    // Opens with a thread that moves the manual clock whenever the opening
    // sleeps, and returns the virtual time the opening spent waiting.
    Result<std::shared_ptr<SecretBox>> open_box(std::string_view name, Clock::Duration* waited = nullptr) {
        std::atomic<bool> done{false};
        std::thread mover([&] {
            while (!done.load()) {
                if (clock.waiters() > 0) clock.advance(1ms);
                else std::this_thread::sleep_for(50us);
            }
        });
        const auto start = clock.now();
        auto box = SecretBox::open(dir, name, keystore, clock);
        done = true;
        mover.join();
        if (waited) *waited = clock.now() - start;
        return box;
    }

    fs::path secrets() const { return dir / "secrets"; }
    testing::TempDir temp;
    fs::path dir = temp.path();
    ManualClock clock;
    fake::FakeKeyStore keystore;
    std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();
};

TEST(SecretBoxName, AcceptsOnlyPlainNames) {
    for (const char* ok : {"session", "oauth_pending", "a-b_9"}) EXPECT_TRUE(validate_name(ok).has_value()) << ok;
    for (const char* bad : {"", "a.b", "a/b", "a b", "caf\xc3\xa9", ".."}) {
        auto r = validate_name(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        ASSERT_TRUE(r.error().is<errors::Internal>());
        EXPECT_EQ(r.error().as<errors::Internal>()->text, "secret_box: invalid name '" + std::string(bad) + "'");
    }
}

TEST_F(SecretBoxTest, FirstOpeningMakesTheKeyAndTheMarker) {
    auto box = open_box("session");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    EXPECT_EQ(keystore.count("set"), 1u);
    // Lookup, immediate re-read, one more after 50 ms, then the read-back.
    EXPECT_EQ(keystore.count("get"), 4u);
    EXPECT_TRUE(fs::exists(secrets() / "session.keyring"));
    EXPECT_EQ(fs::status(secrets()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(logs->count("clé neuve posée"), 1);

    keystore.reset_calls();
    auto again = open_box("session");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(keystore.count("get"), 1u);
    EXPECT_EQ(keystore.count("set"), 0u);
}

TEST_F(SecretBoxTest, SealsAndUnseals) {
    auto box = open_box("session").value();
    ASSERT_TRUE(box->seal("secret payload").has_value());
    EXPECT_EQ(box->unseal().value(), "secret payload");
    EXPECT_EQ(fs::status(box->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(box->path()).find("secret payload"), std::string::npos);

    ASSERT_TRUE(box->seal("").has_value());
    EXPECT_EQ(fs::file_size(box->path()), 28u);
    auto empty = box->unseal().value();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");

    ASSERT_TRUE(remove_box_file(box->path()).has_value());
    EXPECT_EQ(box->unseal().value(), std::nullopt);
    EXPECT_TRUE(remove_box_file(box->path()).has_value());
}

TEST_F(SecretBoxTest, EachSealDrawsAFreshNonce) {
    // The same key and the same payload: a repeated nonce would give the same
    // bytes and leak the XOR of any two payloads sealed under it.
    auto box = open_box("session").value();
    std::vector<std::string> nonces;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(box->seal("same payload").has_value());
        nonces.push_back(read_file(box->path()).substr(0, 12));
        EXPECT_EQ(box->unseal().value(), "same payload");
    }
    EXPECT_NE(nonces[0], std::string(12, '\0'));
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_NE(nonces[1], nonces[2]);
}

TEST_F(SecretBoxTest, AFolderMadeEarlierWithWiderRightsIsNarrowed) {
    fs::create_directories(secrets());
    fs::permissions(secrets(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(open_box("session").has_value());
    EXPECT_EQ(fs::status(secrets()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SecretBoxTest, HoldsNoTokenInClearText) {
    auto box = open_box("session").value();
    const std::string session =
        R"({"user_id":"usr_1","handle":"ysolde","name":"","access_token":"at-SECRET-ACCESS",)"
        R"("refresh_token":"rt-SECRET-REFRESH","expires_at":1,"scopes":[],"access_token_jti":""})";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(box->seal(session).has_value());
        const std::string bytes = read_file(box->path());
        EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
        EXPECT_EQ(bytes.find("usr_1"), std::string::npos);
        EXPECT_EQ(box->unseal().value(), session);
    }
    // Nothing else in the folder holds the key or the payload in clear text.
    for (const auto& entry : fs::directory_iterator(secrets())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_file(entry.path()).find("SECRET"), std::string::npos) << entry.path();
    }
}

TEST_F(SecretBoxTest, DamagedOrForeignFilesAnswerNothing) {
    auto box = open_box("session").value();
    ASSERT_TRUE(box->seal("the payload").has_value());
    const std::string sealed = read_file(box->path());
    struct Case {
        const char* name;
        std::string bytes;
        const char* warning;
    };
    std::string flipped = sealed;
    flipped[15] ^= 1;
    const Case cases[] = {
        {"27 bytes", sealed.substr(0, 27), "encrypted payload too short, ignoring len=27"},
        {"truncated by one byte", sealed.substr(0, sealed.size() - 1), "secret_box decrypt failed"},
        {"one bit changed", flipped, "secret_box decrypt failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(box->path(), std::ios::binary | std::ios::trunc) << c.bytes;
        const int before = logs->count(c.warning);
        EXPECT_EQ(box->unseal().value(), std::nullopt);
        EXPECT_EQ(logs->count(c.warning), before + 1);
        EXPECT_TRUE(fs::exists(box->path()));
    }
    // A box sealed under another key.
    std::array<unsigned char, 32> other{};
    other.fill(7);
    SecretBox foreign(box->path(), other, clock);
    ASSERT_TRUE(foreign.seal("theirs").has_value());
    EXPECT_EQ(box->unseal().value(), std::nullopt);
    // A folder where the file should be cannot be read.
    fs::remove(box->path());
    fs::create_directory(box->path());
    EXPECT_FALSE(box->unseal().has_value());
}

TEST_F(SecretBoxTest, LostKeyIsSearchedOnTheLongScheduleThenRemade) {
    auto first = open_box("session").value();
    ASSERT_TRUE(first->seal("old").has_value());
    keystore.clear();
    keystore.reset_calls();
    Clock::Duration waited{};
    auto second = open_box("session", &waited);
    ASSERT_TRUE(second.has_value());
    // Lookup, immediate re-read and seven more after 25..1200 ms; then the read-back.
    EXPECT_EQ(keystore.count("get"), 9u + 1u);
    EXPECT_GE(waited, 2775ms);
    EXPECT_EQ(logs->count("ERROR clé attendue introuvable"), 1);
    EXPECT_EQ((*second)->unseal().value(), std::nullopt);
    EXPECT_EQ(logs->count("secret_box decrypt failed"), 1);
}

TEST_F(SecretBoxTest, TransientAbsenceIsRecoveredFromTheReread) {
    auto first = open_box("session").value();
    ASSERT_TRUE(first->seal("kept").has_value());
    keystore.reset_calls();
    keystore.scripted_gets = {std::optional<std::string>(), std::optional<std::string>(), std::optional<std::string>()};
    auto second = open_box("session").value();
    EXPECT_EQ(second->unseal().value(), "kept");
    EXPECT_EQ(keystore.count("set"), 0u);
    EXPECT_EQ(logs->count("absence transitoire du trousseau"), 1);
}

TEST_F(SecretBoxTest, StoreThatLosesWritesFallsBackToTheKeyFile) {
    keystore.lose_writes = true;
    auto box = open_box("session");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_EQ(logs->count("écriture perdue par le trousseau, réécrite account=secret_box_session_v1 tentative=" +
                              std::to_string(attempt)),
                  1);
    EXPECT_EQ(logs->count("event=secret_box.repli_fichier"), 1);
    const fs::path key_file = secrets() / "secret_box_session_v1.dpapikey";
    ASSERT_TRUE(fs::exists(key_file));
    EXPECT_EQ(fs::file_size(key_file), 32u);
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE((*box)->seal("kept").has_value());
    EXPECT_TRUE((*box)->key_in_file());

    // The next opening offers the file's key to the store, which loses it
    // again: the file is kept, since the store never gave the key back.
    keystore.reset_calls();
    auto again = open_box("session").value();
    EXPECT_EQ(again->unseal().value(), "kept");
    EXPECT_EQ(keystore.count("set"), 1u);
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_TRUE(again->key_in_file());
}

TEST_F(SecretBoxTest, UnreachableStoreUsesTheKeyFile) {
    keystore.refuse_writes = "no session bus";
    for (int i = 0; i < 3; ++i) keystore.scripted_gets.push_back(fail(error::runtime("no session bus")));
    auto box = open_box("oauth_pending");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    EXPECT_TRUE(fs::exists(secrets() / "secret_box_oauth_pending_v1.dpapikey"));
    EXPECT_EQ(logs->count("bascule sur le fichier de clé"), 1);
}

// A store that does not answer in time (a hung keyring daemon) where the
// marker says the key lives: the box waits for it, nothing is made or lost.
TEST_F(SecretBoxTest, UnansweredStoreHoldingTheKeyKeepsTheSealedContent) {
    auto first = open_box("session").value();
    ASSERT_TRUE(first->seal("kept").has_value());
    const std::string sealed = read_file(secrets() / "session.enc");
    keystore.reset_calls();
    for (int i = 0; i < 12; ++i)
        keystore.scripted_gets.push_back(fail(platform::keystore_unanswered("did not answer within 5000 ms")));
    auto box = open_box("session");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    EXPECT_TRUE((*box)->waiting_for_key());
    EXPECT_EQ((*box)->waiting_reason(), SecretBox::Wait::Unanswered);
    EXPECT_EQ(logs->count("event=secret_box.trousseau_sans_reponse"), 1);
    EXPECT_EQ((*box)->unseal().value(), std::nullopt);
    EXPECT_FALSE((*box)->seal("other").has_value());
    EXPECT_EQ(keystore.count("set"), 0u);
    EXPECT_FALSE(fs::exists(secrets() / "secret_box_session_v1.dpapikey"));
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed);
    EXPECT_EQ(logs->count("clé attendue introuvable"), 0);

    // Still no answer: the box keeps waiting; then the store answers that
    // it is locked, and at last gives the key.
    EXPECT_EQ((*box)->take_key(keystore).value(), false);
    keystore.scripted_gets.clear();
    keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    EXPECT_EQ((*box)->take_key(keystore).value(), false);
    EXPECT_EQ((*box)->waiting_reason(), SecretBox::Wait::Locked);
    keystore.scripted_gets.clear();
    EXPECT_EQ((*box)->take_key(keystore).value(), true);
    EXPECT_EQ((*box)->unseal().value(), "kept");
}

// With no marker and no key file nothing was ever kept: a store on the bus
// that does not answer in time (its first keyring being created, its prompt
// open) is waited for as a locked one. The key made is held in memory, no
// key file is written and nothing is sealed; once the store answers, the
// key is stored there, or the one the store holds then is adopted; a store
// that refuses it (its prompt dismissed) leaves it to the key file. The key
// file is the road of a store that cannot be reached at all
// (UnreachableStoreUsesTheKeyFile).
TEST_F(SecretBoxTest, UnansweredStoreOnAFirstOpeningHoldsTheNewKeyUntilItAnswers) {
    const auto unanswered = [] { return fail(platform::keystore_unanswered("did not answer within 5000 ms")); };
    struct Case {
        const char* name;
        // What the store holds, or answers to the write, once it answers.
        std::optional<std::string> held_by_then;
        bool refuses = false;
    };
    std::string other_key(44, 'A');
    other_key.back() = '=';
    const Case cases[] = {
        {"the store takes the key", std::nullopt},
        {"another process stored one meanwhile", other_key},
        {"the store refuses it", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(secrets());
        keystore.clear();
        keystore.reset_calls();
        keystore.scripted_gets.clear();
        // The first read answers empty; the re-read runs out of time; or
        // both read empty and the write runs out of time.
        keystore.scripted_gets.push_back(std::optional<std::string>());
        keystore.scripted_gets.push_back(unanswered());
        auto box = open_box("session");
        ASSERT_TRUE(box.has_value()) << box.error().display();
        EXPECT_TRUE((*box)->waiting_for_key());
        EXPECT_TRUE((*box)->waits_to_store_key());
        EXPECT_EQ((*box)->waiting_reason(), SecretBox::Wait::Unanswered);
        EXPECT_EQ(logs->count("event=secret_box.cle_en_attente"), 1) << "once per case";
        logs->lines.clear();
        EXPECT_FALSE(fs::exists(secrets() / "secret_box_session_v1.dpapikey"));
        auto sealed = (*box)->seal("new");
        ASSERT_FALSE(sealed.has_value());
        EXPECT_TRUE(waits_for_keyring(sealed.error()));
        EXPECT_FALSE(fs::exists(secrets() / "session.enc"));

        // Still no answer: still waiting.
        keystore.scripted_gets.push_back(unanswered());
        EXPECT_EQ((*box)->take_key(keystore).value(), false);

        if (c.held_by_then) keystore.put(kKeyStoreService, "secret_box_session_v1", *c.held_by_then);
        if (c.refuses) keystore.scripted_sets.push_back(fail(error::runtime("the prompt was dismissed")));
        auto taken = (*box)->take_key(keystore);
        ASSERT_TRUE(taken.has_value()) << taken.error().display();
        EXPECT_TRUE(*taken);
        EXPECT_FALSE((*box)->waiting_for_key());
        ASSERT_TRUE((*box)->seal("new").has_value());
        EXPECT_EQ((*box)->unseal().value(), "new");
        EXPECT_EQ((*box)->key_in_file(), c.refuses);
        EXPECT_EQ(fs::exists(secrets() / "secret_box_session_v1.dpapikey"), c.refuses);
        const auto held = keystore.held(kKeyStoreService, "secret_box_session_v1");
        EXPECT_EQ(held.has_value(), !c.refuses);
        if (c.held_by_then) {
            EXPECT_EQ(held, c.held_by_then) << "the stored key is adopted, not overwritten";
        }

        // The next start reads the key where it was kept.
        keystore.reset_calls();
        auto again = open_box("session");
        ASSERT_TRUE(again.has_value()) << again.error().display();
        EXPECT_EQ((*again)->unseal().value(), "new");
    }
}

// A key the key file kept (a start where no store answered) moves into the
// store that answers at a later opening: the file is removed only once the
// store gives the key back. A store still locked keeps it in the file, and
// the box moves it once the store answers.
TEST_F(SecretBoxTest, AKeyInTheKeyFileMovesIntoTheStoreOnceItAnswers) {
    keystore.refuse_writes = "no session bus";
    for (int i = 0; i < 3; ++i) keystore.scripted_gets.push_back(fail(error::runtime("no session bus")));
    {
        auto box = open_box("session").value();
        EXPECT_TRUE(box->key_in_file());
        EXPECT_FALSE(box->moving_key()) << "no store to move it to in this process";
        ASSERT_TRUE(box->seal("kept").has_value());
    }
    const fs::path key_file = secrets() / "secret_box_session_v1.dpapikey";
    ASSERT_TRUE(fs::exists(key_file));
    keystore.refuse_writes.reset();
    keystore.scripted_gets.clear();

    // Locked at the next start: the file's key opens the box and stays.
    keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    auto box = open_box("session").value();
    EXPECT_EQ(box->unseal().value(), "kept");
    EXPECT_TRUE(box->moving_key());
    keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    EXPECT_EQ(box->move_key_to_keyring(keystore).value(), false);
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_EQ(keystore.held(kKeyStoreService, "secret_box_session_v1"), std::nullopt);

    // Unlocked: the key goes in, then the file goes.
    EXPECT_EQ(box->move_key_to_keyring(keystore).value(), true);
    EXPECT_FALSE(box->key_in_file());
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_TRUE(keystore.held(kKeyStoreService, "secret_box_session_v1"));
    EXPECT_EQ(box->unseal().value(), "kept");

    // And a store that answers at the opening takes it there and then.
    auto file_key = read_key_file(secrets(), "secret_box_session_v1");
    ASSERT_TRUE(file_key);
    keystore.clear();
    std::array<unsigned char, 32> key{};
    key.fill(3);
    ASSERT_TRUE(write_key_file(secrets(), "secret_box_session_v1", key).has_value());
    {
        SecretBox sealer(secrets() / "session.enc", key, clock);
        ASSERT_TRUE(sealer.seal("from the file").has_value());
    }
    auto opened = open_box("session").value();
    EXPECT_FALSE(opened->key_in_file());
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_EQ(opened->unseal().value(), "from the file");
    auto reopened = open_box("session").value();
    EXPECT_EQ(reopened->unseal().value(), "from the file");
}

// A key file that holds no key may still be what the sealed session needs
// (a copy cut short, a disk error): the opening fails and touches nothing.
TEST_F(SecretBoxTest, KeyFileOfTheWrongSizeFailsTheOpeningAndIsKept) {
    keystore.refuse_writes = "no session bus";
    const fs::path key_file = secrets() / "secret_box_session_v1.dpapikey";
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(size);
        fs::remove_all(secrets());
        fs::create_directories(secrets());
        std::ofstream(key_file, std::ios::binary) << std::string(size, 'k');
        std::ofstream(secrets() / "session.enc", std::ios::binary) << std::string(64, 's');

        auto box = open_box("session");
        ASSERT_FALSE(box.has_value());
        EXPECT_EQ(box.error().display(),
                  "internal: repli fichier de clé: clé de " + std::to_string(size) + " octets au lieu de 32");
        EXPECT_EQ(read_file(key_file), std::string(size, 'k'));
        EXPECT_EQ(read_file(secrets() / "session.enc"), std::string(64, 's'));
        EXPECT_EQ(keystore.count("set"), 0u);
    }
}

// The store answers "locked" at once: the box waits for it. Read as an
// error, the key file would serve (and the session sealed with the store's
// key be overwritten by the next seal).
TEST_F(SecretBoxTest, StoreLockedAtTheFirstReadMakesTheBoxWaitWithoutTheKeyFile) {
    ASSERT_TRUE(open_box("session").value()->seal("kept").has_value());
    // A key file left from a time the store refused writes, whose key does
    // not open the session sealed with the store's key.
    std::array<unsigned char, 32> stale{};
    stale.fill(9);
    ASSERT_TRUE(write_key_file(secrets(), "secret_box_session_v1", stale).has_value());
    const std::string sealed = read_file(secrets() / "session.enc");
    const std::string key_file = read_file(secrets() / "secret_box_session_v1.dpapikey");
    keystore.reset_calls();
    for (int i = 0; i < 12; ++i) keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    auto box = open_box("session");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    EXPECT_TRUE((*box)->waiting_for_key());
    EXPECT_EQ(keystore.count("get"), 1u) << "a locked store is not read again";
    EXPECT_EQ(keystore.count("set"), 0u);
    EXPECT_FALSE((*box)->seal("other").has_value());
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed);
    EXPECT_EQ(read_file(secrets() / "secret_box_session_v1.dpapikey"), key_file);
    EXPECT_EQ(logs->count("en erreur"), 0);
}

// Empty at first (a store starting), locked on the re-read: no new key.
TEST_F(SecretBoxTest, StoreLockedOnTheRereadMakesTheBoxWaitWithoutANewKey) {
    auto first = open_box("session").value();
    ASSERT_TRUE(first->seal("kept").has_value());
    const std::string sealed = read_file(secrets() / "session.enc");
    keystore.reset_calls();
    keystore.scripted_gets.push_back(std::optional<std::string>());
    for (int i = 0; i < 12; ++i) keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    auto box = open_box("session");
    ASSERT_TRUE(box.has_value()) << box.error().display();
    EXPECT_TRUE((*box)->waiting_for_key());
    EXPECT_EQ(keystore.count("set"), 0u);
    EXPECT_FALSE(fs::exists(secrets() / "secret_box_session_v1.dpapikey"));
    EXPECT_EQ(logs->count("clé attendue introuvable"), 0);
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed);

    keystore.scripted_gets.clear();
    EXPECT_EQ((*box)->take_key(keystore).value(), true);
    EXPECT_EQ((*box)->unseal().value(), "kept");
}

// A waiting box whose key is gone once the store answers: the wait ends with
// a failure (the caller stops watching), never "still locked" for ever.
TEST_F(SecretBoxTest, KeyGoneFromTheUnlockedStoreEndsTheWait) {
    auto first = open_box("session").value();
    ASSERT_TRUE(first->seal("kept").has_value());
    for (int i = 0; i < 12; ++i) keystore.scripted_gets.push_back(fail(platform::keystore_locked("locked collection")));
    auto box = open_box("session").value();
    ASSERT_TRUE(box->waiting_for_key());
    EXPECT_EQ(box->take_key(keystore).value(), false) << "still locked";
    keystore.scripted_gets.clear();
    keystore.clear();
    auto taken = box->take_key(keystore);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().display(), "internal: secret_box keyring: clé disparue du service de secrets");
    EXPECT_TRUE(box->waiting_for_key());
}

TEST_F(SecretBoxTest, KeyFileThatCannotBeReadFailsTheOpening) {
    keystore.refuse_writes = "no session bus";
    fs::create_directories(secrets() / "secret_box_session_v1.dpapikey");
    auto box = open_box("session");
    ASSERT_FALSE(box.has_value());
    EXPECT_STREQ(box.error().kind(), "io");
}

TEST_F(SecretBoxTest, MalformedStoredKeyFailsTheOpening) {
    keystore.put(kKeyStoreService, "secret_box_session_v1", "not base64!");
    auto box = open_box("session");
    ASSERT_FALSE(box.has_value());
    EXPECT_NE(box.error().display().find("secret_box key b64"), std::string::npos);
    keystore.put(kKeyStoreService, "secret_box_session_v1", "AAAA");
    auto short_key = open_box("session");
    ASSERT_FALSE(short_key.has_value());
    EXPECT_NE(short_key.error().display().find("secret_box key length: expected 32, got 3"), std::string::npos);
}

TEST_F(SecretBoxTest, SecretsFolderThatIsAFileFailsWithIo) {
    std::ofstream(dir / "secrets") << "x";
    auto box = open_box("session");
    ASSERT_FALSE(box.has_value());
    EXPECT_STREQ(box.error().kind(), "io");
}

}  // namespace
}  // namespace tolvan::auth
