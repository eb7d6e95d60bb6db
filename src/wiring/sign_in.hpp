#pragma once

// The sign-in's part of the set-up: the boxes "oauth_pending" and "session",
// the flow state, the session store and its cleared hook, the command bodies,
// the deep-link callback and the start-up restore.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "auth/oauth.hpp"
#include "auth/secret_box.hpp"
#include "auth/unsaved_session.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "ipc/app_states.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"
#include "platform/keystore.hpp"
#include "platform/url_opener.hpp"

namespace tolvan::wiring {

class SignIn {
public:
    // Opens both boxes (a box that cannot be opened is logged and left out:
    // the sign-in then works in memory only), installs the session store and
    // plugs the command bodies into `dispatcher`. `events` outlives this.
    static std::shared_ptr<SignIn> create(EventSink& events, std::shared_ptr<api::ApiState> api,
                                          ipc::Dispatcher& dispatcher, ipc::AppStates& states,
                                          const std::filesystem::path& app_data, Clock& clock,
                                          std::shared_ptr<platform::KeyStore> keystore);

    // The deep link tolvan://auth/callback with its code and state: starts
    // the callback task and returns at once.
    void on_callback(std::string code, std::string state);
    // The start-up restore; blocking (the re-attach runs after it).
    void restore();
    // The process is about to end: a renewed session still unsaved is
    // written once more, and a WARN says when it is lost all the same (its
    // note is already in the runtime folder).
    void before_exit();

    // Emptied by sign-out; the install status fills it.
    const std::shared_ptr<ipc::MissingJarBytesCache>& jar_cache() const { return m_jar_cache; }

    SignIn(EventSink& events, std::shared_ptr<api::ApiState> api) : m_events(events), m_api(std::move(api)) {}

private:
    // A box waits for a locked keyring: tells the page ("auth-keyring-locked",
    // and the command "auth_keyring_state"), asks the desktop to unlock once,
    // and looks again every few seconds; once every box has its key the
    // stored session is restored.
    void watch_keyring(Clock& clock);
    // The desktop's unlock prompt; answered, the keys are taken.
    void ask_unlock(std::stop_token stop);
    // A sign-in ended: a session the locked keyring kept from the box is
    // told to the page ("unsaved"), the keyring looked at again, and its
    // unlock prompt asked once more.
    void after_sign_in();
    // Every waiting box takes its key; once all have, the page hears of it and
    // the stored session is restored, or the session signed in meanwhile written. True once done, or given up on a key
    // the keyring cannot give; false while one still waits. Once only, from
    // whichever of the prompt and the watch gets there first.
    bool take_keys();
    // {"locked", "unanswered", "unsaved"}: whether a box waits for the
    // keyring, whether the keyring did not answer (rather than answered
    // "locked"), and whether the player signed in meanwhile with a session
    // that waits for the keyring to be written.
    nlohmann::ordered_json keyring_state() const;
    // Reads the boxes' reasons for waiting; true when it changed.
    bool note_keyring_state();

    EventSink& m_events;
    std::shared_ptr<api::ApiState> m_api;
    std::shared_ptr<platform::KeyStore> m_keystore;
    std::vector<std::shared_ptr<auth::SecretBox>> m_waiting;
    // Null when no runtime folder could be had.
    std::shared_ptr<auth::UnsavedSessionRecord> m_unsaved;
    std::atomic<bool> m_keyring_locked{false};
    std::atomic<bool> m_keyring_unanswered{false};
    std::atomic<bool> m_session_unsaved{false};
    std::atomic<bool> m_prompt_open{false};
    std::mutex m_take_mutex;
    bool m_keys_taken = false;
    // After the key store they use, so they end first.
    rt::Task m_unlock_prompt;
    rt::Task m_keyring_watch;
    rt::Task m_session_save;
    std::shared_ptr<auth::oauth::PkceFlowState> m_flow;
    std::shared_ptr<ipc::MissingJarBytesCache> m_jar_cache = std::make_shared<ipc::MissingJarBytesCache>();
    // The callback tasks; last, so they are joined before the rest goes.
    rt::TaskGroup m_callbacks;
};

}  // namespace tolvan::wiring
