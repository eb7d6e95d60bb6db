/*
 * Classifies the service's HTTP answers and turns them into JSON, typed errors or raw results. The
 * small body tests let the request functions decide whether a 401 calls for a token refresh;
 * parse_json_response or finish_raw_response then handles the answer that is finally returned.
 * Error bodies are parsed without exceptions, and an unreadable one matches no rule. An Http error
 * built here carries the same support code as its log line, so the two can be matched.
 */
#include <algorithm>
#include <array>

#include "api/api.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::api {
namespace {

// Values of "error" that mark a 401 as not being about the access token, so no refresh is tried.
// They are compared whole and case-sensitively.
constexpr std::array<std::string_view, 12> kNonTokenCodes = {
    "launcher_outdated", "missing_key",     "invalid_key",       "invalid_mint_key",
    "API key required",  "Invalid API key", "missing_session",   "invalid_session",
    "session_invalid",   "hmac_invalid",    "token_unavailable", "invalid_code",
};

std::optional<nlohmann::json> parse_body(std::string_view body) {
    // The false argument turns parse exceptions off; a malformed or empty body comes back as
    // discarded.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// None for a non-object, a missing member or a value that is not a string, so callers need no type
// checks of their own.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The path of the answer's final URL, without scheme, host or query.
std::string path_of(std::string_view url) {
    // A URL with the path /branches/beta and the query x=1 gives /branches/beta, and a bare host
    // gives /. Without a ? or #, the length is npos and the whole rest is kept.
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    auto query = rest.find_first_of("?#");
    return std::string(rest.substr(0, query));
}

}  // namespace

std::optional<std::string> error_code_of(std::string_view body) {
    auto parsed = parse_body(body);
    if (!parsed) return std::nullopt;
    return string_member(*parsed, "error");
}

// An unreadable body or a missing "error" string gives false, so request and request_raw go on to
// the refresh.
bool is_non_token_401(std::string_view body) {
    auto code = error_code_of(body);
    if (!code) return false;
    return std::find(kNonTokenCodes.begin(), kNonTokenCodes.end(), *code) != kNonTokenCodes.end();
}

// Status 426 is enough by itself. For any other status the body decides, so parse_json_response
// can apply this to every failure.
std::optional<HttpReason> outdated_kind(std::uint16_t status, std::string_view body) {
    if (status == 426) return HttpReason::LauncherOutdated;
    auto parsed = parse_body(body);
    if (!parsed) return std::nullopt;
    auto code = string_member(*parsed, "error");
    // Read only if "error" is absent or not a string; an "error" with some other text settles the
    // matter.
    if (!code) code = string_member(*parsed, "code");
    if (code && *code == "launcher_outdated") return HttpReason::LauncherOutdated;
    return std::nullopt;
}

std::optional<HttpReason> is_missing_launcher_permission(std::uint16_t status, std::string_view body) {
    if (status != 403) return std::nullopt;
    auto parsed = parse_body(body);
    if (!parsed) return std::nullopt;
    auto message = string_member(*parsed, "message");
    // Only the prefix is compared, so any permission name that follows it gives the same reason.
    if (message && message->starts_with("Missing permission 'launcher.")) return HttpReason::BranchReserved;
    return std::nullopt;
}

// Callers test this before is_non_token_401, whose list also holds launcher_outdated; in the other
// order the LauncherOutdated reason would be lost.
std::optional<LauncherError> outdated_401(const net::Response& response) {
    // An empty optional compares unequal to the enumerator, so a body that names no reason also
    // leaves here.
    if (response.status != 401 || outdated_kind(401, response.body) != HttpReason::LauncherOutdated)
        return std::nullopt;
    std::string code = error::support_code();
    log::warn(kLogTarget, "requête API refusée : launcher sous la version minimale", {{"trace", code}});
    return LauncherError(errors::Http{std::nullopt, std::move(code), 401, HttpReason::LauncherOutdated});
}

LauncherError non_token_401_error(std::string_view body, std::string_view path) {
    std::string code = error::support_code();
    // The body's code goes to the log only; the returned error has the status and the support
    // code.
    const std::string error_code = error_code_of(body).value_or("?");
    log::warn(kLogTarget, "401 hors jeton : pas de rafraîchissement",
              {{"trace", code}, {"path", log::escape_control(path)}, {"code", log::escape_control(error_code)}});
    return errors::Http{std::nullopt, std::move(code), 401, std::nullopt};
}

// Like string_member, but trims the text and treats a blank one as absent: " spam " gives "spam",
// and three spaces give none.
std::optional<std::string> error_field_string(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(std::string(name));
    if (it == value.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    auto trimmed = trim_ascii(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<nlohmann::ordered_json> parse_json_response(const net::Response& response) {
    const std::uint16_t status = response.status;
    const auto retry = net::retry_after(response.headers);
    const std::string path = path_of(response.final_url);
    if (status >= 200 && status <= 299) {
        // A success without a body, such as a 204, becomes JSON null, since empty text is not
        // valid JSON.
        if (response.body.empty()) return nlohmann::ordered_json(nullptr);
        auto parsed = json::parse(response.body);
        if (!parsed) return fail(std::move(parsed.error()));
        return parsed->to_nlohmann();
    }
    std::string code = error::support_code();
    std::optional<HttpReason> reason;
    // Only branch paths get these reasons; elsewhere a 404 or 403 has none at this step.
    if (path.find("/branches/") != std::string::npos) {
        if (status == 404) reason = HttpReason::VersionMissing;
        else reason = is_missing_launcher_permission(status, response.body);
    }
    // Runs after the branch rules so that an outdated launcher overrides their reason.
    if (outdated_kind(status, response.body)) reason = HttpReason::LauncherOutdated;
    log::warn(kLogTarget, "requête API en échec",
              {{"trace", code},
               {"status", static_cast<int>(status)},
               {"path", log::escape_control(path)},
               {"retry_after", retry ? std::to_string(*retry) : std::string("None")},
               {"body", log::escape_control(utf8_prefix(lossy_utf8(response.body), 500))}});
    // A ban replaces the general Http error. A 403 whose body is unreadable or names no ban falls
    // through to that error.
    if (status == 403) {
        if (auto parsed = parse_body(response.body)) {
            auto ban_code = string_member(*parsed, "code");
            // "error" is consulted when "code" is missing and also when it holds some other value.
            if (!ban_code || *ban_code != "account_banned") ban_code = string_member(*parsed, "error");
            if (ban_code && *ban_code == "account_banned") {
                auto ban = std::make_shared<BanDetails>();
                ban->public_reason_code = error_field_string(*parsed, "public_reason_code");
                ban->reason = error_field_string(*parsed, "reason");
                ban->expires_at = error_field_string(*parsed, "expires_at");
                ban->support_url = error_field_string(*parsed, "support_url");
                ban->message = error_field_string(*parsed, "message");
                ban->scope = error_field_string(*parsed, "scope");
                ban->scope_label = error_field_string(*parsed, "scope_label");
                log::warn(kLogTarget, "refus de sanction rendu au joueur",
                          {{"trace", code},
                           {"path", log::escape_control(path)},
                           {"public_reason_code", log::escape_control(ban->public_reason_code.value_or("?"))}});
                return fail(errors::AccountBanned{std::move(ban)});
            }
        }
    }
    return fail(errors::Http{retry, std::move(code), status, reason});
}

// Error statuses are returned as data, not as failures, because the caller reads them itself. The
// support code made here appears in the log alone.
RawApiResponse finish_raw_response(const net::Response& response) {
    const std::uint16_t status = response.status;
    if (status < 200 || status > 299) {
        const auto retry = net::retry_after(response.headers);
        log::warn(kLogTarget, "requête API en échec (transport brut)",
                  {{"trace", error::support_code()},
                   {"status", static_cast<int>(status)},
                   {"path", log::escape_control(path_of(response.final_url))},
                   {"retry_after", retry ? std::to_string(*retry) : std::string("None")},
                   {"body", log::escape_control(utf8_prefix(lossy_utf8(response.body), 500))}});
    }
    return RawApiResponse{status, lossy_utf8(response.body)};
}

nlohmann::ordered_json RawApiResponse::to_json() const {
    nlohmann::ordered_json out;
    out["status"] = status;
    // The same 200 to 299 range as in parse_json_response, so a 304 gives false.
    out["ok"] = status >= 200 && status <= 299;
    out["body_text"] = body_text;
    return out;
}

}  // namespace tolvan::api
