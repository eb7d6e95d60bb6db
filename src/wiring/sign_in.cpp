/*
 * Assembles the sign-in from two encrypted boxes, a flow state and the auth commands. The same
 * flow state goes to the commands, the managed states and the callback tasks, so a sign-in begun
 * by a command can be finished by a deep link.
 */
#include "wiring/sign_in.hpp"

#include "auth/callback.hpp"
#include "auth/restore.hpp"
#include "auth/secret_box.hpp"
#include "auth/session.hpp"
#include "core/log.hpp"
#include "ipc/auth_commands.hpp"

namespace tolvan::wiring {
namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib";
}

std::shared_ptr<SignIn> SignIn::create(EventSink& events, std::shared_ptr<api::ApiState> api,
                                       ipc::Dispatcher& dispatcher, ipc::AppStates& states,
                                       const std::filesystem::path& app_data, Clock& clock) {
    auto s = std::make_shared<SignIn>(events, api);
    s->m_keystore = platform::make_system_keystore();

    std::shared_ptr<auth::SealedBox> pending_box;
    if (auto box = auth::SecretBox::open(app_data, "oauth_pending", *s->m_keystore, clock)) {
        pending_box = *box;
    } else {
        log::warn(kTarget, "oauth pending SecretBox open failed \u2014 cross-instance OAuth fallback disabled",
                  {{"error", box.error().display()}});
    }
    // pending_box is still null when its box did not open, and the flow state is built all the
    // same.
    s->m_flow = std::make_shared<auth::oauth::PkceFlowState>(pending_box, clock);
    states.pending = s->m_flow;

    if (auto box = auth::SecretBox::open(app_data, "session", *s->m_keystore, clock)) {
        api->set_session_store(std::make_shared<auth::BoxSessionStore>(*box));
        log::info(kTarget, "encrypted session store ready");
    } else {
        log::error(kTarget, "failed to open encrypted session store \u2014 sessions will not persist",
                   {{"error", box.error().display()}});
    }
    // The API client keeps this hook, which holds the sink by reference, so the sink must outlive
    // the client too.
    api->set_session_cleared_hook([&events] { auth::emit_session_cleared(events); });

    // Copies states.licence as it is now, so it has to be set before create is called.
    ipc::register_auth_commands(dispatcher, {api, s->m_flow, states.licence, platform::make_system_url_opener(),
                                             &events, s->m_jar_cache});
    return s;
}

void SignIn::on_callback(std::string code, std::string state) {
    auth::spawn_oauth_callback(m_callbacks, m_events, m_api, m_flow, std::move(code), std::move(state));
}

void SignIn::restore() { auth::restore_persisted(m_events, *m_api); }

}  // namespace tolvan::wiring
