/*
 * Takes the browser sign-in from start to stored session against a fake backend. auth_start_pkce
 * records a pending flow and opens the authorization page, a hook on the opener plays the browser
 * and keeps the deep link, and the callback trades the code for tokens, asks /me for the user and
 * stores the session. Tests call start before deliver, since deliver takes its code and state from
 * that link. Later fixtures reuse this path with a box, folder or keyring that fails, and time
 * limits are crossed by moving a manual clock. Smaller tests check the PKCE functions and flow
 * records alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/callback.hpp"
#include "auth/restore.hpp"
#include "auth/secret_box.hpp"
#include "auth/sign_in.hpp"
#include "auth/unsaved_session.hpp"
#include "auth_fixture.hpp"
#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "fake_keystore/fake_keystore.hpp"
#include "ipc/auth_commands.hpp"
#include "support/files/files.hpp"

namespace tolvan::auth::testing {
namespace {

using namespace std::chrono_literals;
using Kind = OAuthFlowError::Kind;

// Base of most tests here. The flow and the deep link are the state that start, callback and
// deliver share; both can be replaced or reused to play a restart or a replayed link.
class SignIn : public AuthFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first: the box, clock, opener and api used below come from
        // it.
        AuthFixture::SetUp();
        // The flow works on the fixture's pending_box, so a second PkceFlowState on the same box
        // sees what this one wrote there and nothing of its memory.
        flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);
        // The browser: loads the authorization page and follows its link,
        // which leads to the launcher's deep link.
        opener.set_hook([this](const std::string& url) {
            // The hook reads api when it is called, not when it is installed, so a test may change
            // config and call make_api before start.
            net::Request page;
            page.url = url;
            auto answer = api->client()->send(page);
            ASSERT_TRUE(answer.has_value()) << answer.error().display();
            ASSERT_EQ(answer->status, 200) << answer->body;
            std::smatch m;
            // Takes the first link of the page, which must be the one that leads back to the
            // launcher.
            ASSERT_TRUE(std::regex_search(answer->body, m, std::regex("href=\"([^\"]*)\"")));
            // The link stands in HTML, where & is written &amp;. Without this step a link like
            // ?code=x&amp;state=y would not give a parameter named state.
            deep_link = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
        });
    }

    void start() {
        auto started = ipc::auth_start_pkce({}, *api, *flow, opener);
        ASSERT_TRUE(started.has_value()) << started.error().display();
        // A failed ASSERT in the hook leaves the hook alone. This check catches a page that gave
        // no link before a test goes on to deliver it.
        ASSERT_TRUE(deep_link.starts_with("tolvan://auth/callback?")) << deep_link;
    }
    // Takes code and state separately so that a test can pair a good code with a wrong state.
    Result<void> callback(std::string code, std::string state) {
        return handle_callback(*events, *api, *flow, code, state);
    }
    // The link is kept after use, so a second call replays the very same code and state.
    Result<void> deliver() { return callback(query_value(deep_link, "code"), query_value(deep_link, "state")); }

    // Checks the error at three levels: the flow error's own kind, the general kind "auth" that
    // the page receives, and the text for the player, which must be the flow error's message
    // whatever second argument is given.
    static void expect_flow_error(const Result<void>& r, Kind kind) {
        ASSERT_FALSE(r.has_value());
        const auto* e = r.error().as<errors::OAuthFlow>();
        // as gives a null pointer for another error type, so this must stop the helper before e is
        // read.
        ASSERT_NE(e, nullptr) << r.error().display();
        EXPECT_EQ(e->error.kind, kind) << r.error().display();
        EXPECT_STREQ(r.error().kind(), "auth");
        EXPECT_EQ(error::user_message(r.error(), "abc"), error::flow_error_message(e->error));
    }

    std::shared_ptr<oauth::PkceFlowState> flow;
    std::string deep_link;
};

TEST_F(SignIn, BrowserFlowExchangesWithTheS256VerifierAndStoresTheSession) {
    start();
    const std::string authorize = opener.opened().at(0);
    EXPECT_NE(authorize.find("redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback"), std::string::npos) << authorize;
    // The & closing the expected text shows that no further scope follows the last channel.
    EXPECT_NE(authorize.find("scope=openid+profile+launcher.vellmoor.stable+launcher.quorral.stable&"),
              std::string::npos)
        << authorize;
    EXPECT_NE(authorize.find("&code_challenge_method=S256"), std::string::npos);
    const std::string challenge = query_value(authorize, "code_challenge");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
    // needs 43 characters.
    EXPECT_EQ(challenge.size(), 43u);

    // The box holds the pending flow that the token request later proves.
    auto pending = oauth::parse_persisted_pending(pending_box->get().value());
    // The pending record has to be read before the delivery, because the completion marker takes
    // its place in the same box.
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(oauth::code_challenge(pending->verifier), challenge);
    EXPECT_EQ(pending->state, query_value(authorize, "state"));

    ASSERT_TRUE(deliver().has_value());
    // Exactly one exchange, and its verifier must be the one recorded at the start: the backend
    // saw just the challenge derived from it.
    const auto token_calls = backend.requests("POST", "/oauth/token");
    ASSERT_EQ(token_calls.size(), 1u);
    const auto form = fake::parse_form(token_calls[0].body);
    EXPECT_EQ(form.at("grant_type"), "authorization_code");
    EXPECT_EQ(form.at("code_verifier"), pending->verifier);
    EXPECT_EQ(form.at("redirect_uri"), "tolvan://auth/callback");
    // The launcher proves itself with the verifier in the form, not with client credentials in a
    // header.
    EXPECT_FALSE(token_calls[0].has_header("Authorization"));

    const auto changed = events->of("auth-session-changed");
    // One event for the whole sign-in: the provisional session that exists before /me answers is
    // not announced to the page.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["user_id"], "usr_0001");
    EXPECT_EQ(changed[0]["name"], "Ysolde Varenne");
    EXPECT_FALSE(changed[0].contains("access_token"));
    auto stored = parse_stored_session(session_box->get().value());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_id, "usr_0001");
    EXPECT_EQ(stored->access_token, api::current_session(api->session())->access_token);
    // The flow is completed: the box now holds the completion marker.
    EXPECT_TRUE(oauth::parse_persisted_completed(pending_box->get().value()).has_value());
    EXPECT_FALSE(flow->pending().has_value());
    // Neither code, state, verifier nor token reached a log line.
    for (const auto& secret : {query_value(deep_link, "code"), pending->state, pending->verifier, stored->access_token})
        EXPECT_FALSE(logs->contains(secret));
}

TEST_F(SignIn, SessionBoxOnDiskHoldsNoTokenInClearText) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder;
    // the removal below clears what an earlier run with the same id left.
    const fs::path dir = fs::temp_directory_path() / ("tolvan-signin-box-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fake::FakeKeyStore keystore;
    SystemClock box_clock;  // the box's short key-store re-reads run in real time
    auto box = SecretBox::open(dir, "session", keystore, box_clock);
    ASSERT_TRUE(box.has_value()) << box.error().display();
    // Replaces the fixture's store before the sign-in starts, so the session goes to the sealed
    // file on disk.
    api->set_session_store(std::make_shared<BoxSessionStore>(*box));

    start();
    ASSERT_TRUE(deliver().has_value());
    ASSERT_TRUE(fs::exists((*box)->path()));
    std::ifstream in((*box)->path(), std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto session = api::current_session(api->session()).value();
    // The user id is searched for as well, which shows that the record as a whole is sealed and
    // not just its tokens.
    for (const auto& secret : {session.access_token, session.refresh_token, std::string("usr_0001")})
        EXPECT_EQ(sealed.find(secret), std::string::npos);
    // And it reads back as the signed-in session.
    auto back = parse_stored_session((*box)->unseal().value().value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->refresh_token, session.refresh_token);
    fs::remove_all(dir);
}

// A completed sign-in can be replayed for 300 000 ms, the last one included. One millisecond later
// the same link finds neither a completion nor a pending flow.
TEST_F(SignIn, ReplayWithinFiveMinutesSucceedsWithoutTokenRequestThenExpires) {
    start();
    ASSERT_TRUE(deliver().has_value());
    advance(300'000ms);
    ASSERT_TRUE(deliver().has_value());
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 1u);
    EXPECT_TRUE(
        logs->contains("retour de connexion d\u00e9j\u00e0 \u00e9chang\u00e9 : m\u00eame succ\u00e8s, aucun appel "
                       "\u00e0 /oauth/token"));
    // The replay counts as a success for the page too: it is sent the session a second time
    // although no token was requested.
    EXPECT_EQ(events->of("auth-session-changed").size(), 2u);

    advance(1ms);
    expect_flow_error(deliver(), Kind::NoPendingFlow);
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 1u);
}

// A wrong state ends the flow in memory and in the box before any token request. The genuine link
// that follows is then refused too, for want of a pending flow.
TEST_F(SignIn, StateMismatchKillsTheFlow) {
    start();
    expect_flow_error(callback(query_value(deep_link, "code"), "not-the-state"), Kind::StateMismatch);
    EXPECT_FALSE(flow->pending().has_value());
    EXPECT_FALSE(pending_box->get().has_value());
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 0u);
    expect_flow_error(deliver(), Kind::NoPendingFlow);
}

TEST_F(SignIn, UnreachableTokenEndpointLeavesTheFlowPending) {
    // Just the token address is changed, so the authorization page still loads and the failure
    // falls on the exchange.
    config.token_url = "https://127.0.0.1:1/oauth/token";
    make_api();
    start();
    expect_flow_error(deliver(), Kind::TokenUnreachable);
    // The code was never exchanged, so the flow stays in memory and in the box and the same link
    // can still be delivered.
    EXPECT_TRUE(flow->pending().has_value());
    EXPECT_TRUE(oauth::parse_persisted_pending(pending_box->get().value()).has_value());
    EXPECT_FALSE(api::has_session(api->session()));
}

TEST_F(SignIn, RefusedCodeKeepsTheFlowAndNamesTheStatus) {
    backend.script("POST", "/oauth/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
    start();
    auto r = deliver();
    expect_flow_error(r, Kind::TokenRefused);
    // The detail text carries the HTTP status next to the player's message, so a log line shows
    // which answer the endpoint gave.
    EXPECT_EQ(error::detail_text(r.error()),
              "oauth callback TokenRefused { status: 400 }: " + error::flow_error_message({Kind::TokenRefused, 400}));
    EXPECT_TRUE(flow->pending().has_value());
}

// A 200 is not enough: a body that is no JSON gives an invalid answer, not a refusal.
TEST_F(SignIn, UnreadableTokenAnswerIsInvalid) {
    backend.script("POST", "/oauth/token", {.status = 200, .body = "<html>"});
    start();
    expect_flow_error(deliver(), Kind::TokenResponseInvalid);
}

// This answer is valid JSON with a usable access token, but without refresh_token the exchange is
// rejected, and the log names the missing field.
TEST_F(SignIn, TheCodeExchangeStillNeedsARefreshToken) {
    backend.script("POST", "/oauth/token",
                   {.status = 200, .body = R"({"access_token":"h.e30.s","token_type":"Bearer","expires_in":3600})"});
    start();
    expect_flow_error(deliver(), Kind::TokenResponseInvalid);
    EXPECT_TRUE(logs->contains("missing field `refresh_token`"));
}

TEST_F(SignIn, RestartWithinTenMinutesFindsTheFlowInTheBox) {
    start();
    flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);  // a new process, same box
    // Exactly 600 000 ms is still in time. The new flow has nothing in memory, so state and
    // verifier must come from the box.
    advance(600'000ms);
    ASSERT_TRUE(deliver().has_value());
    EXPECT_TRUE(api::has_session(api->session()));
}

TEST_F(SignIn, StaleBoxedFlowIsDeleted) {
    start();
    flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);
    // One millisecond past the limit. The record is then removed from the box as well as ignored.
    advance(600'001ms);
    expect_flow_error(deliver(), Kind::NoPendingFlow);
    EXPECT_TRUE(logs->contains("persisted pending PKCE expired, ignoring"));
    EXPECT_FALSE(pending_box->get().has_value());
}

TEST_F(SignIn, MeRefusalDiscardsTheProvisionalSessionAndTheTaskReportsIt) {
    // A 500 from /me keeps an established session at a restore, but here the session is new and
    // its user still unknown, so it is dropped.
    backend.script("GET", "/api/v1/me", {.status = 500, .body = "{}"});
    start();
    // The task entry point returns no result, so the failure has to reach the page as an
    // auth-error event, next to a null session.
    run_oauth_callback(*events, *api, *flow, query_value(deep_link, "code"), query_value(deep_link, "state"));
    EXPECT_FALSE(api::has_session(api->session()));
    EXPECT_FALSE(session_box->get().has_value());
    const auto changed = events->of("auth-session-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].is_null());
    const auto errors_seen = events->of("auth-error");
    ASSERT_EQ(errors_seen.size(), 1u);
    EXPECT_EQ(errors_seen[0]["kind"], "server_down");
    EXPECT_TRUE(logs->contains("auth callback failed"));
}

// The fake rotates refresh tokens (a spent one answers invalid_grant): the
// session must hold the latest pair for the next refresh to succeed.
class SignInWithRotation : public SignIn {
protected:
    // Proves that the session holds the newest pair by using it: with the access tokens expired,
    // /me succeeds only if the refresh token is one the server still takes. Memory and box must
    // then agree, and no event seen so far may have signed the player out.
    void expect_signed_in_after_next_refresh() {
        backend.oauth().expire_access_tokens();
        auto me = api::request(*api, "GET", "/api/v1/me");
        ASSERT_TRUE(me.has_value()) << me.error().display();
        const auto session = api::current_session(api->session());
        ASSERT_TRUE(session.has_value());
        auto stored = parse_stored_session(session_box->get().value());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->refresh_token, session->refresh_token);
        for (const auto& changed : events->of("auth-session-changed")) EXPECT_FALSE(changed.is_null());
    }
};

TEST_F(SignInWithRotation, RefreshDuringMeKeepsTheRotatedTokens) {
    // Just the first /me is refused, so the callback refreshes in the middle of the sign-in and
    // asks again.
    backend.script_nth("GET", "/api/v1/me", 1, {.status = 401, .body = R"({"error":"invalid_token"})"});
    start();
    ASSERT_TRUE(deliver().has_value());
    // One request is the code exchange, the other the refresh that the refused /me caused.
    EXPECT_EQ(backend.requests("POST", "/oauth/token").size(), 2u);
    const auto session = api::current_session(api->session());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user_id, "usr_0001");
    // Had the callback written its first token pair back after /me, the access token here would be
    // the one from before the refresh.
    EXPECT_EQ(backend.oauth().user_of_access_token(session->access_token), "usr_0001");
    expect_signed_in_after_next_refresh();
}

TEST_F(SignInWithRotation, RefreshWhoseWriteFailsKeepsTheRotatedTokensInMemory) {
    start();
    ASSERT_TRUE(deliver().has_value());
    // From here the server rotates the token but the box refuses it, so the new refresh token
    // lives in memory alone.
    session_box->fail_seal = true;
    backend.oauth().expire_access_tokens();
    auto me = api::request(*api, "GET", "/api/v1/me");
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_TRUE(logs->contains("écriture sur disque en échec"));
    session_box->fail_seal = false;
    expect_signed_in_after_next_refresh();
    // The exchange, the refresh whose write failed and the refresh made by the helper. Sending the
    // spent token would have failed the helper's /me.
    EXPECT_EQ(backend.requests("POST", "/oauth/token").size(), 3u);
}

// Makes a folder read-only for this process, or writable again: by its mode
// for an ordinary user, by the immutable flag for root, whom modes do not stop
// (no file can be made or renamed in it either way). False where this cannot
// be done here.
bool set_read_only(const std::filesystem::path& folder, bool read_only) {
    // Mode 0500 still allows listing and reading the folder, so the tests can read the box while
    // writes are refused.
    if (::geteuid() != 0) return ::chmod(folder.c_str(), read_only ? 0500 : 0700) == 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that just the immutable bit changes. If that read fails,
    // done stays false and the flags are not written.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = read_only ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// The session's folder on disk turns read-only between the start and a
// refresh (the server rotates the refresh token then).
class ReadOnlySessionFolder : public SignInWithRotation {
protected:
    // The base set-up gives the api its ordinary store, so the box on disk has to be installed
    // after it. The box is kept in a member so that tests can read the file past the api.
    void SetUp() override {
        SignInWithRotation::SetUp();
        dir = std::filesystem::temp_directory_path() / ("tolvan-signin-readonly-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        auto opened = SecretBox::open(dir, "session", keystore, box_clock);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        box = *opened;
        api->set_session_store(std::make_shared<BoxSessionStore>(box));
    }
    void TearDown() override {
        // Must come before the removal, since nothing can be deleted from a read-only folder. It
        // also runs after a failed or skipped test, which may have left the folder locked.
        set_read_only(dir / "secrets", false);
        std::filesystem::remove_all(dir);
        SignInWithRotation::TearDown();
    }
    // Reads the token from disk, not from memory. An empty box becomes an empty text, which does
    // not parse, and so gives "" like an unreadable record.
    std::string stored_refresh_token() {
        auto stored = parse_stored_session(box->unseal().value().value_or(""));
        return stored ? stored->refresh_token : "";
    }

    std::filesystem::path dir;
    fake::FakeKeyStore keystore;
    SystemClock box_clock;  // the box's short key-store re-reads run in real time
    std::shared_ptr<SecretBox> box;
};

TEST_F(ReadOnlySessionFolder, ARefreshWhileItIsReadOnlyIsWrittenOnceItIsWritableAgain) {
    start();
    ASSERT_TRUE(deliver().has_value());
    // The refresh below spends this token on the server, but it is the one that stays on disk
    // while the folder refuses writes.
    const std::string spent = stored_refresh_token();
    ASSERT_FALSE(spent.empty());
    // A file system without the immutable flag, or a process without the right to set it, skips
    // the test instead of failing it.
    if (!set_read_only(dir / "secrets", true))
        GTEST_SKIP() << "the session folder cannot be made read-only here: " << std::strerror(errno);

    backend.oauth().expire_access_tokens();
    auto me = api::request(*api, "GET", "/api/v1/me");
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_TRUE(logs->contains("le dossier de la session n'est pas inscriptible"));
    const std::string rotated = api::current_session(api->session()).value().refresh_token;
    // Without a real rotation the two tokens would be equal and the comparisons that follow would
    // show nothing.
    ASSERT_NE(rotated, spent);
    EXPECT_EQ(stored_refresh_token(), spent) << "the folder took a write";
    // The attempt reports false and keeps the session for a later try; the same call succeeds
    // below once the folder takes writes.
    EXPECT_FALSE(api::save_unsaved_session(*api)) << "still read-only";

    ASSERT_TRUE(set_read_only(dir / "secrets", false));
    EXPECT_TRUE(api::save_unsaved_session(*api));
    EXPECT_EQ(stored_refresh_token(), rotated) << "the next start would send the spent token";
    EXPECT_TRUE(logs->contains("session renouvelée enregistrée sur disque"));
    // The next refresh sends the stored token, and the server takes it.
    backend.oauth().expire_access_tokens();
    auto again = api::request(*api, "GET", "/api/v1/me");
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(stored_refresh_token(), api::current_session(api->session()).value().refresh_token);
}

// A renewed session the data folder refused is noted in a folder of its own
// (the runtime folder); the next start, refused for that account, tells the
// sign-in screen why.
class UnsavedSessionNotice : public SignInWithRotation {
protected:
    // The folder has to exist before use_record, whose record file lies in it. It is separate from
    // the session box, so the note can be written while the box refuses.
    void SetUp() override {
        SignInWithRotation::SetUp();
        runtime = std::filesystem::temp_directory_path() / ("tolvan-signin-runtime-" + std::to_string(::getpid()));
        std::filesystem::remove_all(runtime);
        std::filesystem::create_directories(runtime);
        use_record();
    }
    void TearDown() override {
        std::filesystem::remove_all(runtime);
        SignInWithRotation::TearDown();
    }
    // The store and the hook as the sign-in set-up installs them, with a
    // record as a fresh process has it.
    void use_record() {
        // Store and hook must share one record: a failed write is noted through the store, and a
        // refused session is looked up through the hook. A new object starts without memory, so it
        // knows just what the file says.
        record = std::make_shared<UnsavedSessionRecord>(runtime / "session-unsaved.json", clock);
        api->set_session_store(std::make_shared<BoxSessionStore>(session_box, record));
        api->set_session_cleared_hook(session_refused_hook(*events, record));
    }
    // Signed in, then a refresh (the server rotates the refresh token) whose
    // write the disk refuses.
    void renew_while_the_disk_refuses() {
        // Leaves the two sides apart on purpose: the renewed token in memory, the spent one in the
        // box. The last check makes sure of it before a test relies on it.
        start();
        ASSERT_TRUE(deliver().has_value());
        session_box->fail_seal = true;
        backend.oauth().expire_access_tokens();
        auto me = api::request(*api, "GET", "/api/v1/me");
        ASSERT_TRUE(me.has_value()) << me.error().display();
        ASSERT_NE(parse_stored_session(session_box->get().value())->refresh_token,
                  api::current_session(api->session())->refresh_token);
    }
    // The next process: the disk writable again, the session on it restored.
    void next_start() {
        // The steps keep this order: expired access tokens force the restore to use the refresh
        // token in the box, the new api forgets the session in memory and needs its store and hook
        // again, and clearing the events leaves just those of this start.
        session_box->fail_seal = false;
        backend.oauth().expire_access_tokens();
        make_api();
        use_record();
        events->events.clear();
        restore_persisted(*events, *api);
    }
    bool noted() const { return std::filesystem::exists(runtime / "session-unsaved.json"); }

    std::filesystem::path runtime;
    std::shared_ptr<UnsavedSessionRecord> record;
};

TEST_F(UnsavedSessionNotice, ARenewalTheDiskRefusedIsToldAtTheNextStartThenForgotten) {
    renew_while_the_disk_refuses();
    // Taken before the clock moves, so that it can be compared with the time in the note after the
    // later retries.
    const auto renewed_at = static_cast<std::int64_t>(clock.now_ms());
    const std::string rotated = api::current_session(api->session())->refresh_token;
    const std::string spent = parse_stored_session(session_box->get().value())->refresh_token;

    // The retries fail until the launcher stops: the note names the first
    // renewal that was lost, the player's alone, and holds no token.
    advance(30'000ms);
    EXPECT_FALSE(api::save_unsaved_session(*api));
    const auto note = record->read();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->user_id, "usr_0001");
    EXPECT_EQ(note->renewed_at_ms, renewed_at);
    EXPECT_EQ(std::filesystem::status(record->path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The raw text is searched, not the parsed note, so a token would be found under any field
    // name.
    const std::string text = read_stored_record(record->path()).value_or("");
    for (const auto& token : {rotated, spent, api::current_session(api->session())->access_token})
        EXPECT_EQ(text.find(token), std::string::npos) << text;

    // The restore sends the spent token, the server refuses it, and the note for the same account
    // turns a plain sign-out into a lost-session notice.
    next_start();
    EXPECT_FALSE(api::has_session(api->session()));
    const nlohmann::ordered_json told = {{"user_id", "usr_0001"}, {"renewed_at", renewed_at}};
    const auto lost = events->of("auth-session-lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], told);
    // The note's file is gone once told, so the record has to keep the loss in memory for a page
    // that asks afterwards.
    EXPECT_EQ(lost_session_json(record->lost()), told) << "a page loaded later asks for it";
    EXPECT_TRUE(events->of("auth-session-changed").back().is_null());
    EXPECT_TRUE(logs->contains("session perdue : la session renouvelée n'avait pas pu être enregistrée"));
    EXPECT_FALSE(noted()) << "told once";

    // Signed in again: the notice is over.
    start();
    ASSERT_TRUE(deliver().has_value());
    EXPECT_TRUE(lost_session_json(record->lost()).is_null());
}

// Follows the note through its life: a renewal that is written leaves none, one that fails makes
// it, and the later successful save removes it.
TEST_F(UnsavedSessionNotice, TheNoteGoesOnceASessionIsWritten) {
    start();
    ASSERT_TRUE(deliver().has_value());
    backend.oauth().expire_access_tokens();
    ASSERT_TRUE(api::request(*api, "GET", "/api/v1/me").has_value());
    EXPECT_FALSE(noted()) << "a renewal the disk took";

    session_box->fail_seal = true;
    backend.oauth().expire_access_tokens();
    ASSERT_TRUE(api::request(*api, "GET", "/api/v1/me").has_value());
    ASSERT_TRUE(noted());
    session_box->fail_seal = false;
    ASSERT_TRUE(api::save_unsaved_session(*api));
    EXPECT_FALSE(noted()) << "the stored session is the newest again";

    // The next start finds its session good and says nothing.
    next_start();
    EXPECT_TRUE(api::has_session(api->session()));
    EXPECT_TRUE(events->of("auth-session-lost").empty());
}

// The process ends with a renewed session still unsaved: the sign-in writes
// it once more, so the next start sends the newest refresh token. While the
// folder still refuses, a WARN says so and the note stays for the next start.
TEST_F(UnsavedSessionNotice, TheLastWriteBeforeExitKeepsTheRenewedSession) {
    renew_while_the_disk_refuses();
    const std::string rotated = api::current_session(api->session())->refresh_token;
    // Reads the box again at each call, since the test compares its content before and after the
    // second write.
    const auto stored_token = [&] { return parse_stored_session(session_box->get().value())->refresh_token; };
    const std::string lost_warning = "arrêt : la session renouvelée n'a pas pu être enregistrée";
    // Counts lines instead of asking whether one exists, so that a second warning would show. The
    // lock is needed because other threads may be logging.
    const auto warnings = [&] {
        std::lock_guard lock(logs->mutex);
        return std::count_if(logs->lines.begin(), logs->lines.end(),
                             [&](const std::string& line) { return line.find(lost_warning) != std::string::npos; });
    };
    // The namespace is written out because the fixture class SignIn hides the launcher's class of
    // the same name here.
    auth::SignIn sign_in(*events, api);

    // First exit with the box still refusing: one warning, the spent token still stored, the note
    // left for the next start.
    sign_in.before_exit();
    EXPECT_EQ(warnings(), 1);
    EXPECT_NE(stored_token(), rotated);
    EXPECT_TRUE(noted());

    session_box->fail_seal = false;
    // Second exit with the box writable: the session in memory is written, the note goes and the
    // count of warnings stays at one.
    sign_in.before_exit();
    EXPECT_EQ(warnings(), 1) << "written: nothing lost";
    EXPECT_EQ(stored_token(), rotated);
    EXPECT_FALSE(noted());

    // The next start refreshes with the stored token, and the server takes it.
    next_start();
    EXPECT_TRUE(api::has_session(api->session()));
    EXPECT_TRUE(events->of("auth-session-lost").empty());
}

// In both cases the restored session is refused, but without a note for its own account the page
// just sees a sign-out and no lost-session notice.
TEST_F(UnsavedSessionNotice, ARefusedSessionIsToldAsLostOnlyForTheAccountNoted) {
    struct Case {
        const char* name;
        std::optional<std::string> noted_account;
    };
    const Case cases[] = {
        {"note of another account", "usr_0002"},
        {"no note", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew_while_the_disk_refuses();
        // The failed write has just left a note for usr_0001. It is removed so that the case
        // decides what the next start finds.
        std::filesystem::remove(record->path());
        if (c.noted_account) {
            // For the first case this gives {"user_id":"usr_0002","renewed_at_ms":5}.
            const std::string note = R"({"user_id":")" + *c.noted_account + R"(","renewed_at_ms":5})";
            ASSERT_TRUE(
                write_file_atomically(record->path(), note, FileAccess::OwnerOnly, Durability::Content).has_value());
        }
        next_start();
        EXPECT_FALSE(api::has_session(api->session())) << "the spent token is refused";
        EXPECT_TRUE(events->of("auth-session-lost").empty());
        EXPECT_TRUE(lost_session_json(record->lost()).is_null());
        EXPECT_EQ(noted(), c.noted_account.has_value()) << "another account's note is not taken";
    }
}

// The session box waits for its key: the keyring holds it locked, or does
// not answer, while the kept session is sealed on disk. The player signs in
// all the same: signed in, the kept box untouched, no second key anywhere;
// once the keyring gives the key the new session is written.
class LockedKeyringSignIn : public SignIn {
protected:
    // Seals a session while the key store still answers, then keeps the bytes of the file. Tests
    // compare with them to show that a box waiting for its key was not rewritten.
    void SetUp() override {
        SignIn::SetUp();
        auto first = SecretBox::open(dir.path(), "session", keystore, box_clock);
        ASSERT_TRUE(first.has_value()) << first.error().display();
        ASSERT_TRUE(BoxSessionStore(*first).persist(issued_session(3'600'000)).has_value());
        kept = tolvan::testing::read_file(secrets() / "session.enc");
        ASSERT_FALSE(kept.empty());
    }
    std::filesystem::path secrets() const { return dir.path() / "secrets"; }
    // Opens the box again with a key store that answers every queued read with the given error.
    // Twelve are queued because opening reads more than once, and a read past the queue would get
    // the real key.
    std::shared_ptr<SecretBox> open_waiting(const LauncherError& answer) {
        keystore.scripted_gets.clear();
        for (int i = 0; i < 12; ++i) keystore.scripted_gets.push_back(fail(answer));
        auto box = SecretBox::open(dir.path(), "session", keystore, box_clock);
        // A function that returns a value cannot use ASSERT. It returns null instead, and the
        // caller stops on that.
        EXPECT_TRUE(box.has_value()) << box.error().display();
        if (!box) return nullptr;
        EXPECT_TRUE((*box)->waiting_for_key());
        api->set_session_store(std::make_shared<BoxSessionStore>(*box));
        return *box;
    }
    // Looks for a key file under any name, which would mean that a second key was made beside the
    // one in the keyring.
    bool key_file_made() const {
        for (const auto& entry : std::filesystem::directory_iterator(secrets()))
            if (entry.path().extension() == ".dpapikey") return true;
        return false;
    }

    tolvan::testing::TempDir dir;
    fake::FakeKeyStore keystore;
    SystemClock box_clock;  // the box's short key-store re-reads run in real time
    std::string kept;
};

TEST_F(LockedKeyringSignIn, TheNewSessionWaitsInMemoryAndIsWrittenOnceTheKeyringGivesTheKey) {
    const std::pair<const char*, LauncherError> cases[] = {
        {"locked", platform::keystore_locked("locked collection")},
        {"not answering", platform::keystore_unanswered("did not answer within 5000 ms")},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        (void)api->session().take();
        // The cases share one fixture, so the session in memory and the events of the previous
        // case have to go first.
        events->events.clear();
        auto box = open_waiting(answer);
        ASSERT_TRUE(box);

        start();
        auto signed_in = deliver();
        ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
        const auto session = api::current_session(api->session());
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->user_id, "usr_0001");
        const auto changed = events->of("auth-session-changed");
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(changed.back()["user_id"], "usr_0001");
        EXPECT_TRUE(events->of("auth-error").empty());
        // Compared byte for byte: sealing the new session with another key would make the kept one
        // unreadable, so it waits in memory.
        EXPECT_EQ(tolvan::testing::read_file(secrets() / "session.enc"), kept) << "the kept box is not touched";
        EXPECT_FALSE(key_file_made()) << "no key beside the keyring's";
        EXPECT_TRUE(logs->contains("connexion réussie, session gardée en mémoire"));
        EXPECT_FALSE(api::save_unsaved_session(*api)) << "still waiting for the key";

        // The keyring gives the key: the new session is the one written.
        keystore.scripted_gets.clear();
        ASSERT_EQ(box->take_key(keystore).value(), true);
        ASSERT_TRUE(api::save_unsaved_session(*api));
        auto stored = parse_stored_session(box->unseal().value().value_or(""));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->refresh_token, session->refresh_token);
        EXPECT_FALSE(key_file_made());
        // The file now holds this case's session, which is what the next case must find untouched.
        kept = tolvan::testing::read_file(secrets() / "session.enc");
    }
}

// A first start whose keyring has not answered yet (its first keyring being
// made, the prompt open): the start's boxes wait with keys made in memory,
// the page is told that nothing stored waits, and no key file is written.
// Once the keyring answers, the watch stores the keys there; a keyring
// that refuses them leaves them to the key file, and the page is told so.
class KeyringAtAFirstStart : public SignIn {
protected:
    // create waits on watch_clock between its key-store reads, and a manual clock does not move by
    // itself. A second thread moves it by 1 ms while something waits; without it create would not
    // return. The thread is joined before returning, so afterwards the test alone moves the clock.
    std::shared_ptr<tolvan::auth::SignIn> create_sign_in() {
        std::atomic<bool> done{false};
        std::thread mover([&] {
            while (!done.load()) {
                if (watch_clock.waiters() > 0) watch_clock.advance(1ms);
                std::this_thread::sleep_for(100us);
            }
        });
        auto created =
            tolvan::auth::SignIn::create(*events, api, dir.path(), "keyring-first-start", watch_clock, keystore);
        done = true;
        mover.join();
        return created;
    }
    bool key_file_of(const char* name) const {
        return std::filesystem::exists(dir.path() / "secrets" / ("secret_box_" + std::string(name) + "_v1.dpapikey"));
    }
    // The state the page was told last, once it says the keyring is no longer waited for.
    nlohmann::ordered_json told_once_answered() {
        // Each turn gives the watch one second of its own clock and 5 ms of real time to act in.
        // After 1000 turns without an answer the result is a null JSON value, which the caller
        // checks.
        for (int i = 0; i < 1000; ++i) {
            watch_clock.advance(1s);
            const auto told = events->of("auth-keyring-locked");
            if (!told.empty() && told.back()["locked"] == false) return told.back();
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }

    tolvan::testing::TempDir dir;
    std::shared_ptr<fake::FakeKeyStore> keystore = std::make_shared<fake::FakeKeyStore>();
    // A clock apart from the fixture's, so that moving the watch along does not age sign-in flows.
    ManualClock watch_clock;
};

TEST_F(KeyringAtAFirstStart, TheKeysWaitInMemoryAndGoToTheKeyringOnceItAnswers) {
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "the keyring refuses the keys" : "the keyring takes the keys");
        // Both rounds use the same folder and key store, so keys of the first round would
        // otherwise be found by the second.
        std::filesystem::remove_all(dir.path() / "secrets");
        keystore->clear();
        events->events.clear();
        // Each box reads an empty keyring, whose re-read then runs out of time.
        for (int box = 0; box < 2; ++box) {
            // Two answers a box, in this order: nothing is stored, then no answer to the second
            // look. The box thus has a new key but no confirmation that the keyring is really
            // empty.
            keystore->scripted_gets.push_back(std::optional<std::string>());
            keystore->scripted_gets.push_back(fail(platform::keystore_unanswered("did not answer within 5000 ms")));
        }
        auto sign_in = create_sign_in();
        // Waiting with new_key set and unsaved clear: the keys exist in memory, and no stored or
        // renewed session depends on the answer.
        EXPECT_EQ(sign_in->keyring_state(),
                  nlohmann::ordered_json::parse(
                      R"({"locked":true,"unanswered":true,"unsaved":false,"new_key":true,"key_file":false})"));
        EXPECT_FALSE(key_file_of("session"));
        EXPECT_FALSE(key_file_of("oauth_pending"));
        EXPECT_FALSE(logs->contains("repli sur le fichier de clé"));

        if (refuses) {
            // One refusal for each of the two keys, session and oauth_pending.
            keystore->scripted_sets.push_back(fail(error::runtime("the prompt was dismissed")));
            keystore->scripted_sets.push_back(fail(error::runtime("the prompt was dismissed")));
        }
        const auto told = told_once_answered();
        ASSERT_FALSE(told.is_null()) << "the watch never took the keys";
        // The event and the query must agree, so a page that loads late learns the same as one
        // that was listening.
        EXPECT_EQ(told, sign_in->keyring_state());
        EXPECT_EQ(told["key_file"], refuses);
        EXPECT_EQ(key_file_of("session"), refuses);
        // A key ends in one place: in the keyring if it took the key, otherwise in the key file.
        EXPECT_EQ(keystore->held(kKeyStoreService, "secret_box_session_v1").has_value(), !refuses);
        EXPECT_EQ(keystore->held(kKeyStoreService, "secret_box_oauth_pending_v1").has_value(), !refuses);
        sign_in.reset();
    }
}

// A sign-in that fails after the exchange drops its new session from memory
// only: a box kept for the keyring is never deleted.
TEST_F(SignIn, AFailureAfterTheExchangeKeepsWhatTheBoxHolds) {
    // me_fails picks which of the two steps after the exchange breaks; kind is what the page is
    // then told.
    struct Case {
        const char* name;
        bool me_fails;
        const char* kind;
    };
    const Case cases[] = {{"/me fails", true, "server_down"}, {"the box refuses the write", false, "io"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session_box->seal("kept").has_value());
        // Counting the removals also catches a box that is emptied and then filled again, which
        // the comparison of its content would miss.
        session_box->removes = 0;
        // Just one failure at a time: the box refuses writes only in the case where /me answers
        // normally.
        session_box->fail_seal = !c.me_fails;
        if (c.me_fails) backend.script("GET", "/api/v1/me", {.status = 500, .body = "{}"});
        events->events.clear();
        start();
        run_oauth_callback(*events, *api, *flow, query_value(deep_link, "code"), query_value(deep_link, "state"));
        EXPECT_FALSE(api::has_session(api->session()));
        EXPECT_EQ(session_box->get(), "kept");
        EXPECT_EQ(session_box->removes, 0);
        const auto errors_seen = events->of("auth-error");
        ASSERT_EQ(errors_seen.size(), 1u);
        EXPECT_EQ(errors_seen[0]["kind"], c.kind);
        session_box->fail_seal = false;
        backend.clear_scripts();
    }
}

TEST_F(SignIn, FailedStartKeepsTheFlowAndHandsTheAddressOver) {
    // The command that opens the browser is missing, yet the start still succeeds: it answers
    // opened false with the address, and the flow stays pending for a player who opens it by hand.
    opener.set_fail_errno(ENOENT);
    ::testing::internal::CaptureStderr();
    auto r = ipc::auth_start_pkce({}, *api, *flow, opener);
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)["opened"], false);
    const std::string url = (*r)["url"].get<std::string>();
    EXPECT_NE(url.find("state=" + flow->pending()->state), std::string::npos) << url;
    // The player opens it by hand from the terminal; the log never holds the state.
    EXPECT_NE(terminal.find(url + "\n"), std::string::npos) << terminal;
    EXPECT_TRUE(logs->contains("navigateur non ouvert"));
    // The address contains the state, so the log may say that the browser did not open but must
    // not quote the address.
    EXPECT_FALSE(logs->contains(flow->pending()->state));
}

TEST_F(SignIn, OpenedStartAnswersTheAddressAndPrintsNothing) {
    ::testing::internal::CaptureStderr();
    auto r = ipc::auth_start_pkce({}, *api, *flow, opener);
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)["opened"], true);
    EXPECT_EQ((*r)["url"], opener.opened().at(0));
    // With the browser open, the address must not show up in the terminal, since it carries the
    // state.
    EXPECT_EQ(terminal.find(opener.opened().at(0)), std::string::npos) << terminal;
}

// The sign-in record on disk (secrets/oauth_pending.enc) lives as long as
// something can use it: a completion for 300 s, a pending flow for 600 s (a
// restart may resume it), then it goes, even if no callback ever comes.
TEST_F(SignIn, TheSignInRecordGoesOnceItsTimeIsOver) {
    struct Case {
        const char* name;
        // Decides how the record comes about: by a finished sign-in, by a start without a
        // callback, or written to the box before the launcher starts.
        enum class Road { Completed, NeverCompleted, LeftByAnEarlierRun } road;
        std::chrono::milliseconds kept;  // how long the record stays from now
    };
    const Case cases[] = {
        {"a completed sign-in", Case::Road::Completed, 300'000ms},
        {"a sign-in never completed", Case::Road::NeverCompleted, 600'000ms},
        {"a spent record an earlier run left", Case::Road::LeftByAnEarlierRun, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tolvan::testing::TempDir data;
        const auto record = data.path() / "secrets" / "oauth_pending.enc";
        auto keystore = std::make_shared<fake::FakeKeyStore>();
        // Nobody moves the manual clock while create runs below, so both boxes must find their key
        // at once instead of waiting for another read.
        for (const char* name : {"session", "oauth_pending"})
            keystore->put(kKeyStoreService, box_account(name), std::string(43, 'A') + "=");
        if (c.road == Case::Road::LeftByAnEarlierRun) {
            auto box = SecretBox::open(data.path(), "oauth_pending", *keystore, clock).value();
            // 300 001 ms old is one past the life of a completion, so the first sweep must already
            // remove it.
            const oauth::PersistedCompleted spent{"earlier", static_cast<std::int64_t>(clock.now_ms()) - 300'001};
            ASSERT_TRUE(box->seal(oauth::persisted_json(spent)).has_value());
        }
        // Counted before create so that waits + 2 means two new waits, whatever waited on this
        // clock earlier.
        const auto waits = clock.waits_begun();
        auto sign_in = auth::SignIn::create(*events, api, data.path(), "app.tolvan.test", clock, keystore);
        // Its two loops (the session's rewrite, the record's sweep) past their first pass.
        (void)clock.wait_for_waits_begun(waits + 2);
        // start and deliver must work on the flow of this sign_in, whose box is the file under
        // test, and not on the fixture's own.
        flow = sign_in->flow();
        if (c.road != Case::Road::LeftByAnEarlierRun) start();
        if (c.road == Case::Road::Completed) {
            ASSERT_TRUE(deliver().has_value());
        }
        // A record with no time left has to be gone after the first pass, so it goes straight to
        // the last check.
        if (c.kept > 0ms) {
            ASSERT_TRUE(std::filesystem::exists(record));
            // Goes exactly to the limit, where the record must still be there, then 5 s beyond,
            // where a sweep must have removed it. The waits in between let the loops finish their
            // pass before the file is looked at.
            advance(c.kept);
            ASSERT_TRUE(clock.wait_until_parked());
            EXPECT_TRUE(std::filesystem::exists(record)) << "gone while it could still be used";
            advance(5s);
            ASSERT_TRUE(clock.wait_until_parked());
        }
        EXPECT_FALSE(std::filesystem::exists(record)) << "a spent sign-in record stays";
    }
}

TEST(SignInPieces, RandomStringsAndChallenge) {
    const auto verifier = oauth::random_unreserved(64);
    EXPECT_EQ(verifier.size(), 64u);
    // These 66 characters may stand unescaped in a URL, so the verifier and state go into the
    // address and the form unchanged.
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    EXPECT_TRUE(oauth::random_unreserved(0).empty());
    EXPECT_NE(oauth::random_unreserved(32), oauth::random_unreserved(32));
    // Computed independently: base64url(SHA-256(verifier)) without padding.
    EXPECT_EQ(oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk"),
              "bwWFMyPfdG9qreDhH2lmftFx_dFeLDalzcT1gb_j68g");
}

TEST(SignInPieces, AuthorizeUrlAndScopes) {
    config::LauncherConfig c;
    c.client_id = "id";
    c.redirect_uri = "tolvan://auth/callback";
    c.scopes = {"a", "b"};
    c.tenant_channels = {{"vellmoor", "stable"}};
    // Channels follow the configured scopes in the order given. Vellmoor stable is also in the
    // configuration but appears once.
    EXPECT_EQ(ipc::scope_text(c, {{"quorral", "beta"}, {"vellmoor", "stable"}}),
              "a b launcher.quorral.beta launcher.vellmoor.stable");
    // With no channels given, the configured ones are used instead.
    EXPECT_EQ(ipc::scope_text(c, {}), "a b launcher.vellmoor.stable");

    // The configured address already has a query, so the parameters must be joined with & and
    // prompt=login must survive. In the values a space becomes + and :// becomes %3A%2F%2F.
    c.authorize_url = "https://auth.example/oauth/authorize?prompt=login";
    auto url = ipc::authorize_url(c, "a b", "st", "ch");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(
        *url,
        "https://auth.example/oauth/authorize?prompt=login&response_type=code&client_id=id&redirect_uri=tolvan%3A%"
        "2F%2Fauth%2Fcallback&scope=a+b&state=st&code_challenge=ch&code_challenge_method=S256");
    c.authorize_url = "not a url";
    url = ipc::authorize_url(c, "a", "s", "c");
    ASSERT_FALSE(url.has_value());
    // Just the start of the text is compared, because the rest is the URL parser's own reason.
    EXPECT_TRUE(url.error().display().starts_with("internal: authorize_url invalide: ")) << url.error().display();
}

TEST(SignInPieces, PersistedRecordsReadStrictly) {
    // An array is read by position as state, verifier, redirect address and time. An object that
    // lacks fields is rejected, not filled with defaults.
    EXPECT_TRUE(oauth::parse_persisted_pending(R"(["s","v","r",5])").has_value());
    EXPECT_FALSE(oauth::parse_persisted_pending(R"({"state":"s"})").has_value());
    EXPECT_FALSE(oauth::parse_persisted_completed(R"({"state":"s"})").has_value());
    // The field is completed_state, not state, since pending flows and completions share one box
    // and must be told apart.
    EXPECT_EQ(oauth::persisted_json(oauth::PersistedCompleted{"s", 7}),
              R"({"completed_state":"s","completed_at_ms":7})");
}

}  // namespace
}  // namespace tolvan::auth::testing

namespace tolvan::auth::testing {
namespace {

// Needs no backend: a flow, its box in memory and a clock that moves on command. The flow is
// declared last because it is built from the other two.
class FlowRecords : public ::testing::Test {
protected:
    ManualClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<MemoryBox> box = std::make_shared<MemoryBox>();
    oauth::PkceFlowState flow{box, clock};
};

TEST_F(FlowRecords, CorruptRecordIsReportedAndKept) {
    auto logs = std::make_shared<CapturedLog>();
    log::add_sink(logs);
    box->content = R"({"state":"s"})";
    // The empty alternative means that neither a pending flow nor a completion was found; the
    // record itself stays in the box.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(oauth::load_persisted(flow)));
    EXPECT_TRUE(logs->contains("persisted pending PKCE is corrupt, ignoring"));
    EXPECT_TRUE(box->get().has_value());
    // The sink is registered globally, so it is taken out again before other tests write to the
    // log.
    log::remove_sink(logs);
}

TEST_F(FlowRecords, CompletionCountsForFiveMinutesThenGoes) {
    oauth::mark_completed(flow, "st");
    oauth::PkceFlowState other_process{box, clock};  // sees the box only
    EXPECT_TRUE(oauth::already_exchanged(other_process, "st"));
    EXPECT_FALSE(oauth::already_exchanged(other_process, "other"));
    // At exactly 300 000 ms the completion still counts, both from memory and from the box. The
    // next millisecond ends it in both and empties the box.
    clock.advance(std::chrono::milliseconds(300'000));
    EXPECT_TRUE(oauth::already_exchanged(other_process, "st"));
    EXPECT_TRUE(oauth::already_exchanged(flow, "st"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(oauth::already_exchanged(other_process, "st"));
    EXPECT_FALSE(oauth::already_exchanged(flow, "st"));
    EXPECT_FALSE(box->get().has_value()) << "a spent completion is kept";
}

TEST_F(FlowRecords, MemoForAnotherStateFallsThroughToTheBox) {
    oauth::mark_completed(flow, "first");
    // Memory now names another state than the box. A mismatch in memory must not settle the
    // question, or a replay of "first" would be taken for an unknown sign-in.
    flow.set_completed({"second", flow.now_ms()});
    EXPECT_TRUE(oauth::already_exchanged(flow, "first"));
}

// The pending flow goes even though its state "a" is not the completed "b".
TEST_F(FlowRecords, CompletionRemovesAnyPendingFlow) {
    flow.set_pending({"a", "v", "r"});
    oauth::mark_completed(flow, "b");
    EXPECT_FALSE(flow.pending().has_value());
}

// If the marker cannot be written, the old pending record must not stay either: after a restart it
// would offer a flow whose code is already spent.
TEST_F(FlowRecords, FailedMarkerEmptiesTheBox) {
    box->content = oauth::persisted_json(oauth::PersistedPending{"st", "v", "r", flow.now_ms()});
    box->fail_seal = true;
    oauth::mark_completed(flow, "st");
    EXPECT_FALSE(box->get().has_value());
}

// A flow may have no box at all. It then remembers completions in memory, and clearing a null box
// does nothing and logs nothing.
TEST_F(FlowRecords, WithoutBoxMemoryAlone) {
    oauth::PkceFlowState memory_only{nullptr, clock};
    auto logs = std::make_shared<CapturedLog>();
    log::add_sink(logs);
    oauth::mark_completed(memory_only, "st");
    EXPECT_TRUE(oauth::already_exchanged(memory_only, "st"));
    oauth::clear_persisted(memory_only.pending_box());
    EXPECT_TRUE(logs->lines.empty());
    log::remove_sink(logs);
}

class ConcurrentCallbacks : public SignIn {};

TEST_F(ConcurrentCallbacks, TwoDeliveriesAtOnceMakeOneTokenRequest) {
    start();
    const auto code = query_value(deep_link, "code");
    const auto state = query_value(deep_link, "state");
    // Both slots exist before the threads start and each thread writes its own, so the results
    // need no lock.
    std::vector<Result<void>> results(2, Result<void>{});
    std::thread a([&] { results[0] = callback(code, state); });
    std::thread b([&] { results[1] = callback(code, state); });
    a.join();
    b.join();
    // Both deliveries succeed although a code can be exchanged once: one makes the token request,
    // the other must wait for it and be answered as a replay.
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[1].has_value());
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 1u);
    EXPECT_TRUE(api::current_session(api->session())->user_id == "usr_0001");
}

}  // namespace
}  // namespace tolvan::auth::testing
