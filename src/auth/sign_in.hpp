#pragma once

// The sign-in's part of the set-up: the boxes "oauth_pending" and "session",
// the flow state, the session store and its cleared hook, the deep-link
// callback, the start-up restore and the wait for a locked keyring.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "auth/oauth.hpp"
#include "auth/secret_box.hpp"
#include "auth/unsaved_session.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "platform/keystore.hpp"

namespace tolvan::auth {

class SignIn {
public:
    // Opens both boxes (a box that cannot be opened is logged and left out:
    // the sign-in then works in memory only) and installs the session store.
    // `program_id` names the note of an unsaved session in the runtime
    // folder. `events` outlives this.
    static std::shared_ptr<SignIn> create(EventSink& events, std::shared_ptr<api::ApiState> api,
                                          const std::filesystem::path& app_data, std::string_view program_id,
                                          Clock& clock, std::shared_ptr<platform::KeyStore> keystore);

    // The deep link tolvan://auth/callback with its code and state: starts
    // the callback task and returns at once.
    void on_callback(std::string code, std::string state);
    // The start-up restore; blocking (the re-attach runs after it).
    void restore();
    // The process is about to end: a renewed session still unsaved is
    // written once more, and a WARN says when it is lost all the same (its
    // note is already in the runtime folder).
    void before_exit();

    // The PKCE flow's state: the set-up's "pending" state, and the sign-in
    // commands'.
    const std::shared_ptr<oauth::PkceFlowState>& flow() const { return m_flow; }
    // The note of a renewed session its folder refused; null when no runtime
    // folder could be had.
    const std::shared_ptr<UnsavedSessionRecord>& unsaved() const { return m_unsaved; }
    // {"locked", "unanswered", "unsaved", "new_key", "key_file"}: whether a
    // box waits for the keyring, whether the keyring did not answer (rather
    // than answered "locked"), whether the player signed in meanwhile with a
    // session that waits for the keyring to be written, whether the waiting
    // boxes only wait to store keys made at this start (nothing stored waits:
    // a first start whose keyring is being created), and whether a box's key
    // lives in the key file only (no keyring took it).
    nlohmann::ordered_json keyring_state() const;

    SignIn(EventSink& events, std::shared_ptr<api::ApiState> api) : m_events(events), m_api(std::move(api)) {}

private:
    // A box waits for a locked keyring: tells the page ("auth-keyring-locked",
    // and the command "auth_keyring_state"), asks the desktop to unlock once,
    // and looks again every few seconds; once every box has its key the
    // stored session is restored. A key in the key file only is offered to
    // the keyring at each look until it takes it (or refuses it).
    void watch_keyring(Clock& clock);
    // Offers each key kept in the key file only to the keyring; true once
    // none is left to offer. Tells the page when that changes.
    bool move_keys();
    // Reads whether a box's key lives in the key file only; true when it changed.
    bool note_key_file();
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
    // Reads the boxes' reasons for waiting; true when it changed.
    bool note_keyring_state();

    EventSink& m_events;
    std::shared_ptr<api::ApiState> m_api;
    std::shared_ptr<platform::KeyStore> m_keystore;
    std::vector<std::shared_ptr<SecretBox>> m_boxes;
    std::vector<std::shared_ptr<SecretBox>> m_waiting;
    // Null when no runtime folder could be had.
    std::shared_ptr<UnsavedSessionRecord> m_unsaved;
    std::atomic<bool> m_keyring_locked{false};
    std::atomic<bool> m_keyring_unanswered{false};
    std::atomic<bool> m_session_unsaved{false};
    std::atomic<bool> m_new_keys_only{false};
    std::atomic<bool> m_key_file{false};
    std::atomic<bool> m_prompt_open{false};
    std::mutex m_take_mutex;
    bool m_keys_taken = false;
    // After the key store they use, so they end first.
    rt::Task m_unlock_prompt;
    rt::Task m_keyring_watch;
    rt::Task m_session_save;
    std::shared_ptr<oauth::PkceFlowState> m_flow;
    rt::Task m_flow_sweep;
    // The callback tasks; last, so they are joined before the rest goes.
    rt::TaskGroup m_callbacks;
};

}  // namespace tolvan::auth
