#include "auth/sign_in.hpp"

#include "auth/callback.hpp"
#include "auth/restore.hpp"
#include "auth/secret_box.hpp"
#include "auth/session.hpp"
#include "core/log.hpp"
#include "platform/single_instance.hpp"

namespace tolvan::auth {
namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib";
// How often a box waiting for a locked keyring looks at it again.
constexpr auto kKeyringRecheck = std::chrono::seconds(5);
// How often a refreshed session that its folder refused is written again.
constexpr auto kUnsavedSessionRetry = std::chrono::seconds(30);
// How often the sign-in record's due time is looked at (memory only).
constexpr auto kFlowSweepCheck = std::chrono::seconds(5);
}  // namespace

std::shared_ptr<SignIn> SignIn::create(EventSink& events, std::shared_ptr<api::ApiState> api,
                                       const std::filesystem::path& app_data, std::string_view program_id, Clock& clock,
                                       std::shared_ptr<platform::KeyStore> keystore) {
    auto s = std::make_shared<SignIn>(events, api);
    s->m_keystore = std::move(keystore);

    std::shared_ptr<auth::SealedBox> pending_box;
    bool pending_record_left = false;
    if (auto box = auth::SecretBox::open(app_data, "oauth_pending", *s->m_keystore, clock)) {
        pending_box = *box;
        s->m_boxes.push_back(*box);
        if ((*box)->waiting_for_key()) s->m_waiting.push_back(*box);
        std::error_code ec;
        pending_record_left = std::filesystem::exists((*box)->path(), ec);
    } else {
        log::warn(kTarget, "oauth pending SecretBox open failed \u2014 cross-instance OAuth fallback disabled",
                  {{"error", box.error().display()}});
    }
    s->m_flow = std::make_shared<auth::oauth::PkceFlowState>(pending_box, clock);
    // The sign-in record goes once its time is over: one an earlier run left
    // is looked at once, each one this run writes when it is spent.
    if (pending_record_left) s->m_flow->set_sweep_due(s->m_flow->now_ms());
    s->m_flow_sweep = rt::spawn("oauth-sweep", [flow = s->m_flow, &clock](std::stop_token stop) {
        do auth::oauth::sweep_spent(*flow);
        while (clock.sleep_for(kFlowSweepCheck, stop));
    });

    // Outside the data folder, so a folder that refuses the session's writes
    // cannot refuse this note too.
    if (auto runtime = platform::runtime_dir())
        s->m_unsaved = std::make_shared<auth::UnsavedSessionRecord>(
            *runtime / (std::string(program_id) + ".session-unsaved.json"), clock);
    else
        log::warn(kTarget, "dossier d'exécution introuvable : une session non enregistrée ne pourra pas être signalée",
                  {{"error", runtime.error().display()}});
    if (auto box = auth::SecretBox::open(app_data, "session", *s->m_keystore, clock)) {
        api->set_session_store(std::make_shared<auth::BoxSessionStore>(*box, s->m_unsaved));
        log::info(kTarget, "encrypted session store ready");
        s->m_boxes.push_back(*box);
        if ((*box)->waiting_for_key()) s->m_waiting.push_back(*box);
    } else {
        log::error(kTarget, "failed to open encrypted session store \u2014 sessions will not persist",
                   {{"error", box.error().display()}});
    }
    api->set_session_cleared_hook(auth::session_refused_hook(events, s->m_unsaved));
    // The server rotated the refresh token of a session whose folder could
    // not be written (read-only for a while): written once it can be, so the
    // next start does not send the spent one.
    s->m_session_save = rt::spawn("session-save", [api, &clock](std::stop_token stop) {
        while (clock.sleep_for(kUnsavedSessionRetry, stop)) (void)api::save_unsaved_session(*api);
    });

    s->note_key_file();
    if (s->m_key_file)
        log::warn(kTarget,
                  "clé de session dans le fichier de clé, protégé par les droits du dossier seulement : elle ira dans "
                  "le trousseau dès qu'il répondra");
    bool moving = false;
    for (const auto& box : s->m_boxes) moving = moving || box->moving_key();
    if (!s->m_waiting.empty() || moving) s->watch_keyring(clock);
    return s;
}

nlohmann::ordered_json SignIn::keyring_state() const {
    const bool locked = m_keyring_locked.load();
    return {{"locked", locked},
            {"unanswered", locked && m_keyring_unanswered.load()},
            {"unsaved", locked && m_session_unsaved.load()},
            {"new_key", locked && m_new_keys_only.load()},
            {"key_file", m_key_file.load()}};
}

bool SignIn::note_keyring_state() {
    bool unanswered = false;
    bool new_keys_only = true;
    for (const auto& box : m_waiting) {
        if (!box->waiting_for_key()) continue;
        unanswered = unanswered || box->waiting_reason() == auth::SecretBox::Wait::Unanswered;
        new_keys_only = new_keys_only && box->waits_to_store_key();
    }
    const bool new_keys_changed = m_new_keys_only.exchange(new_keys_only) != new_keys_only;
    return (m_keyring_unanswered.exchange(unanswered) != unanswered) || new_keys_changed;
}

bool SignIn::note_key_file() {
    bool in_file = false;
    for (const auto& box : m_boxes) in_file = in_file || box->key_in_file();
    return m_key_file.exchange(in_file) != in_file;
}

void SignIn::watch_keyring(Clock& clock) {
    if (!m_waiting.empty()) {
        m_keyring_locked = true;
        note_keyring_state();
        if (m_new_keys_only)
            log::warn(kTarget, "trousseau sans réponse à la première ouverture : les clés attendent en mémoire",
                      {{"boites", m_waiting.size()}});
        else if (m_keyring_unanswered)
            log::warn(kTarget, "trousseau sans réponse : la session enregistrée sera reprise dès qu'il répondra",
                      {{"boites", m_waiting.size()}});
        else
            log::warn(kTarget, "trousseau verrouillé : la session enregistrée sera reprise dès qu'il sera déverrouillé",
                      {{"boites", m_waiting.size()}});
        m_events.emit("auth-keyring-locked", keyring_state());
        // The desktop's unlock prompt, asked at the start; the window does not
        // wait on it. Answered, the keys are taken at once rather than at the
        // next look. Keys made here wait on the keyring's own prompt instead.
        if (!m_new_keys_only) {
            m_prompt_open = true;
            m_unlock_prompt = rt::spawn("keyring-unlock", [this](std::stop_token stop) { ask_unlock(stop); });
        }
    }
    // Unlocked by the prompt or any other way (the desktop's own tools), or
    // answering again: the boxes take their keys and the stored session is
    // restored; a key kept in the key file moves into the keyring.
    m_keyring_watch = rt::spawn("keyring-watch", [this, &clock](std::stop_token stop) {
        bool taken = m_waiting.empty();
        while (clock.sleep_for(kKeyringRecheck, stop)) {
            taken = taken || take_keys();
            if (move_keys() && taken) return;
        }
    });
}

bool SignIn::move_keys() {
    bool done = true;
    for (const auto& box : m_boxes) {
        if (!box->moving_key()) continue;
        auto moved = box->move_key_to_keyring(*m_keystore);
        if (!moved)
            log::warn(kTarget, "clé de session gardée dans le fichier de clé : le trousseau ne la prend pas",
                      {{"error", moved.error().display()}});
        else if (!*moved) done = false;
    }
    if (note_key_file()) m_events.emit("auth-keyring-locked", keyring_state());
    return done;
}

void SignIn::ask_unlock(std::stop_token stop) {
    auto unlocked = m_keystore->unlock(auth::kKeyStoreService, m_waiting.front()->account(), stop);
    m_prompt_open = false;
    if (stop.stop_requested()) return;
    if (!unlocked) {
        log::info(kTarget, "déverrouillage du trousseau non obtenu", {{"error", unlocked.error().display()}});
        return;
    }
    log::info(kTarget, "trousseau déverrouillé depuis l'invite du bureau");
    take_keys();
}

void SignIn::after_sign_in() {
    if (!m_keyring_locked) return;
    bool unsaved = false;
    {
        std::lock_guard persistence(m_api->persistence_lock());
        const auto session = m_api->session().get();
        unsaved = m_api->session_unsaved() && session && !session->user_id.empty();
    }
    if (!unsaved) return;
    m_session_unsaved = true;
    // Unlocked meanwhile (the watch looks only every few seconds): written now.
    if (take_keys()) return;
    m_events.emit("auth-keyring-locked", keyring_state());
    // The player who just signed in is at the screen: the keyring is asked
    // once more, unless its prompt is still open or it does not answer.
    if (m_keyring_unanswered || m_prompt_open.exchange(true)) return;
    log::info(kTarget, "connexion gardée en mémoire : déverrouillage du trousseau demandé à nouveau");
    m_callbacks.spawn("keyring-unlock", [this](std::stop_token stop) { ask_unlock(stop); });
}

bool SignIn::take_keys() {
    std::lock_guard lock(m_take_mutex);
    if (m_keys_taken) return true;
    for (const auto& box : m_waiting) {
        auto taken = box->take_key(*m_keystore);
        if (!taken) {
            log::warn(kTarget, "clé du trousseau illisible", {{"error", taken.error().display()}});
            m_keys_taken = true;
            return true;
        }
        if (!*taken) {
            // The keyring answers again but is locked, or stopped answering.
            if (note_keyring_state()) m_events.emit("auth-keyring-locked", keyring_state());
            return false;
        }
    }
    m_keys_taken = true;
    // Signed in while the keyring was locked: that session is the newest and
    // is written (before the page hears the keyring is open); the one the box
    // kept is not restored over it.
    const bool signed_in = api::has_session(m_api->session());
    if (signed_in) {
        if (api::save_unsaved_session(*m_api))
            log::info(kTarget, "trousseau déverrouillé : la session ouverte entre-temps est enregistrée");
        else log::warn(kTarget, "trousseau déverrouillé : la session ouverte entre-temps n'a pas pu être enregistrée");
    }
    m_keyring_locked = false;
    m_keyring_unanswered = false;
    m_session_unsaved = false;
    m_new_keys_only = false;
    // A key the keyring refused went to the key file.
    note_key_file();
    m_events.emit("auth-keyring-locked", keyring_state());
    if (!signed_in) restore();
    return true;
}

void SignIn::on_callback(std::string code, std::string state) {
    auth::spawn_oauth_callback(m_callbacks, m_events, m_api, m_flow, std::move(code), std::move(state),
                               [this] { after_sign_in(); });
}

void SignIn::restore() { auth::restore_persisted(m_events, *m_api); }

void SignIn::before_exit() {
    if (api::save_unsaved_session(*m_api)) return;
    log::warn(kTarget,
              "arrêt : la session renouvelée n'a pas pu être enregistrée, le dossier des données la refuse ; la "
              "reconnexion sera demandée au prochain démarrage");
}

}  // namespace tolvan::auth
