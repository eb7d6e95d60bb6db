/*
 * Builds the JSON object the front end gets for a failed command. serialize() first settles one
 * trace code, which the player's message, the payload and, when one is written, the log line
 * share, so that a report can be matched with the log. It then writes the four members common to
 * every error and adds those that belong to the error's variant.
 */
#include "core/error_json.hpp"

#include "core/log.hpp"

namespace tolvan::error {
namespace {

nlohmann::ordered_json serialize_ban(const BanDetails& ban) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // An absent value leaves its key out, so no member here is ever null.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) out[key] = *v;
    };
    put("public_reason_code", ban.public_reason_code);
    put("reason", ban.reason);
    put("expires_at", ban.expires_at);
    put("support_url", ban.support_url);
    put("message", ban.message);
    put("scope", ban.scope);
    put("scope_label", ban.scope_label);
    return out;
}

}  // namespace

nlohmann::ordered_json serialize_clock_skew(const ClockSkewInfo& skew) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["skew_seconds"] = skew.skew_seconds;
    out["sign"] = skew.sign;
    out["suspended"] = skew.suspended;
    return out;
}

nlohmann::ordered_json serialize(const LauncherError& error) {
    std::string trace;
    const std::string detail = detail_text(error);
    if (const auto* http = error.as<errors::Http>()) {
        // An Http failure brings its own code, which is kept instead of making a new one.
        trace = http->support_code;
    } else {
        trace = support_code();
        if (!error.is<errors::Cancelled>())
            log::warn("tolvan_launcher_lib::error", "erreur remise au front",
                      {{"trace", trace}, {"kind", error.kind()}, {"detail", detail}});
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = error.kind();
    out["message"] = user_message(error, trace);
    out["detail"] = detail;
    out["trace"] = trace;
    // A null `ban` still gives an empty object, so the member is there for every AccountBanned.
    if (const auto* e = error.as<errors::AccountBanned>())
        out["ban"] = e->ban ? serialize_ban(*e->ban) : nlohmann::ordered_json::object();
    if (const auto* e = error.as<errors::ClockSkew>()) out["clock_skew"] = serialize_clock_skew(e->skew);
    if (const auto* e = error.as<errors::Transport>()) out["transport"] = transport_wire(e->failure.klass);
    if (const auto* e = error.as<errors::Io>()) {
        out["io"] = io_wire(classify_io(e->failure));
        // Left out, not written as 0, when the failure carries no OS code.
        if (e->failure.os_error) out["os_error"] = *e->failure.os_error;
    }
    if (const auto* e = error.as<errors::Coded>()) out["code"] = e->code;
    return out;
}

}  // namespace tolvan::error
