/*
 * Carries the sign-in, session and API commands from the dispatcher to the services behind them.
 * Sign-in draws a fresh verifier and state, builds the authorize URL, stores the pending flow and
 * only then opens the browser, so that a quick return finds what it must be matched with. Log-out
 * takes the session away first and cleans up after it. `register_auth_commands` binds these
 * bodies, and those of the proxy, upload, link and terms commands, to the states in `s`.
 */
#include "ipc/auth_commands.hpp"

#include <chrono>
#include <cstdio>

#include "api/commands.hpp"
#include "api/token.hpp"
#include "auth/session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipc/api_proxy.hpp"
#include "ipc/chat_upload.hpp"
#include "ipc/licence_commands.hpp"
#include "ipc/open_url.hpp"

namespace tolvan::ipc {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kIpcTarget = "tolvan_launcher_lib::ipc";
// xdg-open hands a link over within moments or exits in failure; one still
// running after this is a browser started in its foreground.
constexpr std::chrono::milliseconds kBrowserExitWait{4000};

// The checks of a URL parser that matter here: an absolute URL with a scheme
// and a host. The message says what is missing.
Result<void> check_absolute_url(std::string_view url) {
    // The first colon ends the scheme, which must start with a letter; digits, `+`, `-` and `.`
    // may follow. A bare `example.org/login` has no colon and is reported as relative.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail(error::internal("authorize_url invalide: relative URL without a base"));
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail(error::internal("authorize_url invalide: relative URL without a base"));
    }
    const auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#')
        return fail(error::internal("authorize_url invalide: empty host"));
    for (const unsigned char c : bytes_of(url))
        if (c <= 0x20 || c == 0x7f) return fail(error::internal("authorize_url invalide: invalid character in URL"));
    return {};
}

}  // namespace

// The configured scopes come first, then one `launcher.<tenant>.<channel>` for each pair. An empty
// `tenants` means every pair of the configuration, not none. With the scope `openid` and the pair
// `demo`, `stable`, the text is `openid launcher.demo.stable`. Duplicates are kept.
std::string scope_text(const config::LauncherConfig& config, const std::vector<TenantChannelArg>& tenants) {
    std::vector<std::string> scopes = config.scopes;
    if (tenants.empty()) {
        for (const auto& [tenant, channel] : config.tenant_channels)
            scopes.push_back("launcher." + tenant + "." + channel);
    } else {
        for (const auto& t : tenants) scopes.push_back("launcher." + t.tenant + "." + t.channel);
    }
    std::string out;
    for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
    return out;
}

Result<std::string> authorize_url(const config::LauncherConfig& config, const std::string& scope,
                                  const std::string& state, const std::string& challenge) {
    TRY(check_absolute_url(config.authorize_url));
    std::string base = config.authorize_url;
    std::string fragment;
    // The fragment is set aside and put back at the very end, because parameters appended after a
    // `#` would belong to the fragment and not reach the server.
    if (const auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    const std::string pairs = api::form_encode({{"response_type", "code"},
                                                {"client_id", config.client_id},
                                                {"redirect_uri", config.redirect_uri},
                                                {"scope", scope},
                                                {"state", state},
                                                {"code_challenge", challenge},
                                                {"code_challenge_method", "S256"}});
    const auto question = base.find('?');
    if (question == std::string::npos) base += '?';
    else if (question + 1 < base.size() && base.back() != '&') base += '&';
    return base + pairs + fragment;
}

Result<Json> auth_start_pkce(const StartPkceArgs& args, api::ApiState& api, auth::oauth::PkceFlowState& flow,
                             platform::UrlOpener& opener) {
    namespace oauth = auth::oauth;
    const auto& config = api.config();
    // The verifier stays in the launcher and only the challenge derived from it goes into the URL.
    // Verifier and state are drawn anew at each call, so they must be kept together: the code can
    // be exchanged only with the verifier its challenge came from.
    const std::string verifier = oauth::random_unreserved(oauth::kVerifierLength);
    const std::string challenge = oauth::code_challenge(verifier);
    const std::string state = oauth::random_unreserved(oauth::kStateLength);
    const std::string scope = scope_text(config, args.tenants);
    // Building the URL can fail on a bad configured address, and does so before anything is
    // stored, so an earlier pending flow is left as it was.
    const std::string url = TRY(authorize_url(config, scope, state, challenge));

    // The sealed record lets another instance of the launcher finish the flow. It is optional:
    // without a box, or when sealing fails, sign-in goes on with the pending flow held in memory.
    if (const auto& box = flow.pending_box()) {
        const oauth::PersistedPending record{state, verifier, config.redirect_uri, flow.now_ms()};
        // On success the sweep is set for one millisecond past the record's validity, counted from
        // the same `created_at_ms` that was sealed, so it does not fall due while the record can
        // still be used.
        if (auto sealed = box->seal(oauth::persisted_json(record)); !sealed)
            log::warn(oauth::kOAuthTarget,
                      "failed to persist pending PKCE \u2014 cross-instance fallback disabled for this flow",
                      {{"error", sealed.error().display()}});
        else flow.set_sweep_due(record.created_at_ms + oauth::kPendingValidMs + 1);
    }
    // Must stay ahead of the opening below, which may wait up to `kBrowserExitWait`: the answer
    // could come back during that wait.
    flow.set_pending({state, verifier, config.redirect_uri});

    // The query carries the state, which never reaches a log: only the endpoint is logged.
    log::info(kIpcTarget, "opening OAuth authorize URL in default browser",
              {{"url", log::escape_control(config.authorize_url)}});
    // A browser that could not be opened does not end the flow: the player can
    // open the address by hand, so the window and the terminal show it. The
    // log gets only the failure, as the address carries the state.
    auto opened = open_url_and_wait(opener, url, kBrowserExitWait);
    if (!opened) {
        log::warn(kIpcTarget,
                  "navigateur non ouvert, adresse de connexion affich\u00e9e dans la fen\u00eatre et le terminal",
                  {{"error", opened.error().display()}});
        // Framed on lines of its own, so it stands out among the log lines.
        std::fprintf(stderr,
                     "\n========================================================================\n"
                     "Tolvan Launcher : le navigateur ne s'est pas ouvert. Pour te connecter, ouvre cette adresse :\n\n"
                     "%s\n"
                     "========================================================================\n\n",
                     url.c_str());
        // Flushed at once, so the address is on the terminal even if `stderr` has been given a
        // buffer.
        std::fflush(stderr);
    }
    // A browser that did not open is still a successful answer: `opened` is false and `url` gives
    // the page the address to show.
    Json answer = Json::object();
    answer["url"] = url;
    answer["opened"] = opened.has_value();
    return answer;
}

// Each step runs whatever became of the one before. The token is revoked only if there was a
// session to take, and the outcome of that call is not looked at, so a server out of reach does
// not keep the player signed in here. The event and the cache clearing follow in every case, and a
// failed deletion of the stored session is reported last, once the rest is done.
Result<Json> auth_logout(EventSink& events, api::ApiState& api, MissingJarBytesCache& jar_cache) {
    auto [taken, deleted] = api::take_session_locked(api);
    if (taken) api::revoke_token(*api.client(), api.config(), taken->refresh_token);
    auth::emit_session_cleared(events);
    jar_cache.clear();
    if (!deleted) return fail(std::move(deleted.error()));
    return Json(nullptr);
}

Json auth_get_session(const api::ApiState& api) {
    auto summary = auth::current_session_summary(*api.session_cell());
    return summary ? auth::summary_json(*summary) : Json(nullptr);
}

// The bodies run long after this function has returned, so they capture `s`, or the one member
// they need, by value; a reference to the parameter would dangle.
void register_auth_commands(Dispatcher& d, AuthCommandStates s) {
    d.on<cmd::AuthStartPkce>([s](const AuthStartPkceArgs& args, const CommandCall&) -> Result<Json> {
        return auth_start_pkce(args.args, *s.api, *s.flow, *s.opener);
    });
    d.on<cmd::AuthLogout>(
        [s](const CommandCall&) -> Result<Json> { return auth_logout(*s.events, *s.api, *s.jar_cache); });
    d.on<cmd::AuthGetSession>([s](const CommandCall&) -> Result<Json> { return auth_get_session(*s.api); });
    // Without an `unsaved` record the answer is built from an empty optional, the same as when no
    // session was lost.
    d.on<cmd::AuthSessionLost>([unsaved = s.unsaved](const CommandCall&) -> Result<Json> {
        return auth::lost_session_json(unsaved ? unsaved->lost() : std::nullopt);
    });
    // The command gets a body only when a keyring probe was supplied; otherwise nothing is
    // registered for it here.
    if (s.keyring_state)
        d.on<cmd::AuthKeyringState>([state = s.keyring_state](const CommandCall&) -> Result<Json> { return state(); });
    d.on<cmd::ClockSkewCurrent>([s](const CommandCall&) { return api::commands::clock_skew_current(*s.api); });
    d.on<cmd::ClockSkewProbe>([s](const CommandCall&) { return api::commands::clock_skew_probe(*s.api); });

    d.on<cmd::ApiRequest>([s](const ApiRequestArgs& args, const CommandCall&) -> Result<Json> {
        return api_request(*s.api, args.method, args.path, args.body);
    });
    d.on<cmd::ApiRequestRaw>([s](const ApiRequestRawArgs& args, const CommandCall&) -> Result<Json> {
        return api_request_raw(*s.api, args.method, args.path, args.body);
    });
    d.on<cmd::ApiRequestRawUpload>([s](const ApiUploadArgs& args, const CommandCall&) -> Result<Json> {
        return api_request_raw_upload(*s.api, args.path, args.b64, args.mime, args.filename);
    });
    d.on<cmd::ChatUploadImage>([s](const ChatUploadArgs& args, const CommandCall&) -> Result<Json> {
        return chat_upload_image(*s.api, args.bytes, args.mime, args.filename);
    });

    // `open_url` gets the page's address and its refusal or failure becomes the command's error;
    // unlike sign-in, no wait is asked for.
    d.on<cmd::OpenExternalUrl>([s](const UrlArgs& args, const CommandCall&) -> Result<Json> {
        TRY(open_url(*s.opener, args.url));
        return Json(nullptr);
    });
    d.on<cmd::OpenTimeSettings>([](const CommandCall&) -> Result<Json> {
        // This desktop has no date and time page to open; the front end shows
        // no such button here, so a call is answered as a failure to open.
        return fail(
            error::internal("open_time_settings: r\u00e9glages de date et heure indisponibles sur ce syst\u00e8me"));
    });

    // The terms record may be registered after these bodies; the dispatcher
    // checks that it is before a body runs.
    auto licence_of = [s](const CommandCall& call) { return s.licence ? s.licence : call.states().licence; };
    // `licence_of` is evaluated at each call: a record given in `s` wins, otherwise the one found
    // in the dispatcher's states at that moment is used. Reading it once at registration could
    // keep a null pointer for good.
    d.on<cmd::LicenceEtat>(
        [s, licence_of](const CommandCall& call) -> Result<Json> { return licence_etat(*s.api, *licence_of(call)); });
    // The version and hash the page sends are passed on together, so the acceptance names the
    // exact text and not just its version.
    d.on<cmd::LicenceAccepter>([s, licence_of](const LicenceAcceptArgs& args, const CommandCall& call) -> Result<Json> {
        return licence_accepter(*s.api, *licence_of(call), args.version, args.sha256);
    });
}

}  // namespace tolvan::ipc
