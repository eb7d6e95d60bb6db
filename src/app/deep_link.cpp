/*
 * Parses links of the launcher's own scheme and turns them into page events or a call to the OAuth
 * callback. Links arrive as a JSON array through handle_event() or as a command line through
 * on_second_instance(); both use parse_url() and end in handle_url(), which picks a handler by
 * host and path. The handlers split the query with query_pairs() and choose between duplicate keys
 * with first() or last(). Link text is outside input, so it is escaped before it is logged, and
 * the query is left out of the logged URL.
 */
#include "app/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "app_config/app_config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::app {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib";

// Gives 0 to 15, or -1 for a character that is not a hex digit, which form_decode() uses to
// recognise a broken escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes may spell any bytes: the value is read as UTF-8, invalid
// sequences becoming U+FFFD.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A plus sign means a space in form encoding; a literal plus has to arrive as %2B.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has
            // a bad digit, such as "%4" or "%zz", fails the test above and is copied as it stands.
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Runs on the whole result, not on each escape, because one character may span several:
    // "%C3%A9" only becomes é once both bytes are together.
    return lossy_utf8(out);
}

// The earliest duplicate wins. A key that is present without a value gives an empty string, which
// differs from the nullopt of a missing key.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

// The latest duplicate wins: "code=a&code=b" gives b.
std::optional<std::string> last(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs)
        if (k == key) found = v;
    return found;
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9; A9 & C0 is 80, so only C3 counts and the result is 1.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Meant for logs: the query, which can carry a sign-in code or a join token, is left out. User
// info, port and fragment were already dropped by parse_url().
std::string ParsedUrl::without_query() const { return scheme + ":" + (host ? "//" + *host : std::string()) + path; }

std::optional<ParsedUrl> parse_url(std::string_view text) {
    const auto colon = text.find(':');
    // The order of the tests matters: an empty text has no colon and returns before text[0] is
    // read.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    ParsedUrl url;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += ascii_lower(c);
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first, so a question mark inside it is not taken for the start of a query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // Without a question mark the query stays unset; a bare one at the end gives an empty string.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (const auto port = authority.rfind(':'); port != std::string_view::npos)
            authority = authority.substr(0, port);
        if (authority.find_first_of(" <>\"") != std::string_view::npos) return std::nullopt;
        if (!authority.empty()) url.host = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    url.path = std::string(rest);
    return url;
}

// Splits before decoding, so an escaped separator stays inside its value: "a=1&&b&c=x%26y" gives
// (a, 1), (b, empty) and (c, x&y). Order and duplicates are kept, since first() and last() depend
// on them.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // The query moves on before the empty part is skipped; otherwise `continue` would loop on
        // the same part forever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first equals sign separates, so "k=a=b" has the value "a=b".
        const auto eq = part.find('=');
        pairs.emplace_back(form_decode(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    return pairs;
}

// True means refused. isalnum() follows the C locale setting, so the 0x80 bound keeps the accepted
// letters to ASCII. An empty token gives false, which is why on_join() tests for that separately.
bool is_join_token_invalid(std::string_view token) {
    return std::any_of(token.begin(), token.end(), [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' &&
               c != '.' && c != '_';
    });
}

// Chooses the text shown to the player and the trace that goes with it. The trace is unset for the
// error codes with a message of their own; the generic message has one in every case, which
// on_auth_callback() relies on when it passes nullopt.
AuthErrorText auth_error_text(const std::optional<std::string>& error) {
    static const std::string generic =
        "La connexion n'a pas abouti. Clique sur \u00ab Se connecter avec Tolvan \u00bb pour recommencer.";
    const std::string host = error::service_host_name();
    if (!error) return {generic, error::support_code()};
    if (*error == "server_error" || *error == "temporarily_unavailable")
        return {host + " a un souci pour te connecter, rien \u00e0 voir avec toi. R\u00e9essaie dans quelques minutes.",
                std::nullopt};
    if (*error == "access_denied")
        return {"Tu as annul\u00e9 la connexion sur " + host +
                    ". Clique sur \u00ab Se connecter avec Tolvan \u00bb pour recommencer.",
                std::nullopt};
    if (*error == "invalid_scope") return {"Ton compte n'a pas acc\u00e8s \u00e0 ce jeu pour l'instant.", std::nullopt};
    // Only a short word of a-z and underscores is shown as the trace: "login_required" passes,
    // "Bad-Code" is replaced by a support code. This keeps free text from a link off the page.
    const bool plain = !error->empty() && error->size() <= 40 && std::all_of(error->begin(), error->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
    });
    return {generic, plain ? *error : error::support_code()};
}

// All or nothing: each link is parsed before the first is handled, so one item that is not a
// string or does not parse drops the whole batch without side effects.
void DeepLinkHandler::handle_event(const nlohmann::json& urls) {
    if (!urls.is_array()) return;
    std::vector<ParsedUrl> parsed;
    for (const auto& item : urls) {
        if (!item.is_string()) return;
        auto url = parse_url(item.get<std::string>());
        if (!url) return;
        parsed.push_back(std::move(*url));
    }
    for (const auto& url : parsed) handle_url(url);
}

void DeepLinkHandler::handle_url(const ParsedUrl& url) {
    const std::string shown = log::escape_control(url.without_query());
    log::info(kTarget, "deep link received", {{"url", shown}});
    // `auth` and `migrate` need their exact path, while `join` is accepted with any path. An unset
    // host falls through to the warning.
    if (url.scheme == app_config::deep_link_scheme && url.host) {
        if (*url.host == "auth" && url.path == "/callback") return on_auth_callback(url);
        if (*url.host == "join") return on_join(url);
        if (*url.host == "migrate" && url.path == "/done") return on_migrate_done(url);
    }
    log::warn(kTarget, "unhandled deep link", {{"url", shown}});
}

void DeepLinkHandler::on_auth_callback(const ParsedUrl& url) {
    const auto pairs = query_pairs(url.query.value_or(""));
    const auto code = last(pairs, "code");
    const auto state = last(pairs, "state");
    // Both values are needed to finish a sign-in; with only one of them the link is treated as an
    // error answer below.
    if (code && state) {
        m_shell.raise_main_window();
        if (m_oauth) {
            m_oauth(*code, *state);
        } else {
            log::error(kTarget, "auth callback failed", {{"error", "sign-in is not available in this build yet"}});
            const auto text = auth_error_text(std::nullopt);
            m_shell.emit("auth-error", {{"kind", "auth"}, {"message", text.message}, {"trace", *text.trace}});
        }
        return;
    }
    const auto error = first(pairs, "error");
    const auto description = first(pairs, "error_description");
    // Computed once, so that the log line and the page carry the same trace and a player's report
    // can be matched to the log.
    const auto text = auth_error_text(error);
    const std::string escaped_error = error ? log::escape_control(*error) : std::string();
    const std::string escaped_description = description ? log::escape_control(*description) : std::string();
    if (error && description && text.trace)
        log::warn(
            kTarget, "auth/callback sans code/state",
            {{"oauth_error", escaped_error}, {"oauth_error_description", escaped_description}, {"code", *text.trace}});
    else if (error && description)
        log::warn(kTarget, "auth/callback sans code/state",
                  {{"oauth_error", escaped_error}, {"oauth_error_description", escaped_description}});
    else if (error && text.trace)
        log::warn(kTarget, "auth/callback sans code/state", {{"oauth_error", escaped_error}, {"code", *text.trace}});
    else if (error) log::warn(kTarget, "auth/callback sans code/state", {{"oauth_error", escaped_error}});
    else log::warn(kTarget, "auth/callback sans code/state", {{"code", text.trace.value_or("")}});
    m_shell.raise_main_window();
    // A missing trace is sent as null, so the page finds the same three keys each time.
    m_shell.emit("auth-error", {{"kind", "auth"},
                                {"message", text.message},
                                {"trace", text.trace ? nlohmann::ordered_json(*text.trace) : nullptr}});
}

void DeepLinkHandler::on_join(const ParsedUrl& url) {
    const auto token = first(query_pairs(url.query.value_or("")), "token");
    if (!token || token->empty()) {
        log::warn(kTarget, "join deeplink missing token", {{"url", log::escape_control(url.without_query())}});
        return;
    }
    // Length is counted in characters, and both bounds are allowed: 8 and 128 pass, 7 and 129 are
    // refused.
    const std::size_t length = char_count(*token);
    if (length < 8 || length > 128 || is_join_token_invalid(*token)) {
        // Logs the length alone; the token's text stays out of the log, as it does when the token
        // is accepted.
        log::warn(kTarget, "join deeplink: jeton refus\u00e9 (forme invalide), rien n'est relay\u00e9",
                  {{"len", length}});
        return;
    }
    log::info(kTarget, "join deeplink received (token relayed to front)");
    m_shell.emit("join-deeplink", {{"token", *token}});
    m_shell.raise_main_window();
}

// Relays four fixed keys to the page and ignores others in the link. A missing key becomes an
// empty string, so the payload keeps its shape.
void DeepLinkHandler::on_migrate_done(const ParsedUrl& url) {
    std::map<std::string, std::string> values;
    // Assignment overwrites, so the last of several equal keys is the one relayed.
    for (auto& [k, v] : query_pairs(url.query.value_or(""))) values[k] = v;
    auto get = [&](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    const nlohmann::ordered_json payload{{"status", get("status")},
                                         {"tenant", get("tenant")},
                                         {"profile_id", get("profile_id")},
                                         {"username", get("username")}};
    log::info(kTarget, "migrate-done received", {{"payload", log::escape_control(json::write(payload))}});
    m_shell.emit("migrate-done", payload);
    m_shell.raise_main_window();
}

// A link is looked for only when the command line is the program and exactly one argument.
// Anything else, including a URL of another scheme, just brings the window to the front.
void DeepLinkHandler::on_second_instance(const std::vector<std::string>& argv) {
    if (argv.size() == 2) {
        // A command line is bytes, not necessarily UTF-8.
        if (auto url = parse_url(lossy_utf8(argv[1])); url && url->scheme == app_config::deep_link_scheme)
            handle_url(*url);
    }
    m_shell.raise_main_window();
}

}  // namespace tolvan::app
