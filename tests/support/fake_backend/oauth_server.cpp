/*
 * Plays the OAuth side of the fake backend: it hands out authorization codes, trades them for
 * access and refresh tokens, renews and revokes those, and checks bearers for other routes.
 * Control normally runs from the authorize page (issue_code) to handle_token (issue_locked), then
 * to require_bearer, which looks the token up in the server's own maps. Tokens born of one sign-in
 * share a grant, so they can be dropped together. m_mutex guards the state; methods ending in
 * _locked expect the caller to hold it. With a state file set, users, refresh tokens and the
 * serial survive a restart.
 */
#include "fake_backend/oauth_server.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "fake_backend/fake_backend.hpp"

namespace tolvan::fake {
namespace {

void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The prefix match is case-sensitive. A missing header, another scheme and "Bearer " with nothing
// after it all come out as an empty string, which authorized_user takes as no token.
std::string bearer_of(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (auth.compare(0, prefix.size(), prefix) != 0) return {};
    return auth.substr(prefix.size());
}

// Single quotes pass through, so the result belongs in element text or in double-quoted
// attributes, as on the authorize page.
std::string html_escape(std::string_view in) {
    std::string out;
    for (char c : in) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string url_encode(std::string_view in) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes_of(in)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Two uppercase hex digits, high half first: '/' (0x2F) becomes "%2F", and a space
            // "%20" rather than '+'.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool unreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Splits on any whitespace and drops repeats, keeping first-seen order: "a b a" gives {a, b}.
// Blank text gives an empty list, which callers read as "no scope asked".
std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream split{std::string(text)};
    for (std::string s; split >> s;)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Refusing the dot here is what limits a launcher scope to two parts after the prefix.
bool plain_component(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
               c == '_';
    });
}

// The client's scopes: the standard OpenID ones, the default set and one
// launcher.<tenant>.<channel> per game branch.
bool known_scope(std::string_view scope) {
    if (scope == "openid" || scope == "profile" || scope == "offline_access") return true;
    for (const auto& s : split_scopes(OAuthServer::kDefaultScopes))
        if (s == scope) return true;
    constexpr std::string_view prefix = "launcher.";
    if (!scope.starts_with(prefix)) return false;
    const auto rest = scope.substr(prefix.size());
    // Cut at the first dot: "launcher.a.b" gives "a" and "b", while "launcher.a.b.c" leaves "b.c",
    // which plain_component refuses.
    const auto dot = rest.find('.');
    return dot != std::string_view::npos && plain_component(rest.substr(0, dot)) &&
           plain_component(rest.substr(dot + 1));
}

// RFC 7636: a verifier is 43 to 128 unreserved characters.
bool is_verifier(std::string_view text) {
    return text.size() >= 43 && text.size() <= 128 && std::all_of(text.begin(), text.end(), unreserved);
}

}  // namespace

std::string s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// An S256 challenge is the base64url form of 32 bytes: 43 characters.
bool is_s256_challenge(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// Unpadded: one leftover byte gives two characters, two give three, and no '=' follows. The 32
// bytes of a SHA-256 digest make ten full groups (40 characters) and two leftover bytes (3), hence
// 43.
std::string base64url(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two
    // bytes.
    while (i + 2 < bytes.size()) {
        // The unsigned casts keep bytes of 0x80 and above from being sign-extended over their
        // neighbours' bits.
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
        i += 3;
    }
    if (i + 1 == bytes.size()) {
        // The missing low bits are zero: "{" (0x7B) gives indexes 30 and 48, so "ew".
        const auto n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

// One account exists from the start, so the authorize page works without setup. load_state
// replaces it when the file holds a user list.
OAuthServer::OAuthServer() { m_users.push_back({"usr_0001", "ysolde", "Ysolde Varenne"}); }

// The handlers keep `this`, so this object must live for as long as the server may still call
// them.
void OAuthServer::mount(httplib::Server& server) {
    server.Post("/oauth/token",
                [this](const httplib::Request& req, httplib::Response& res) { handle_token(req, res); });
    server.Post("/oauth/token/revoke",
                [this](const httplib::Request& req, httplib::Response& res) { handle_revoke(req, res); });
    server.Get("/api/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
        // On failure the 401 is already written; the handler has only to return.
        const auto user = require_bearer(req, res);
        if (!user) return;
        json_answer(res, 200, {{"id", user->id}, {"handle", user->handle}, {"name", user->name}});
    });
}

// Shows a page with a link instead of redirecting: the code reaches the client once the link is
// followed. The "user" parameter picks the account, else the first one is used.
void OAuthServer::mount_authorize_page(httplib::Server& server) {
    server.Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string state = req.get_param_value("state");
        const std::string challenge = req.get_param_value("code_challenge");
        std::string user_id = req.get_param_value("user");
        {
            // The block releases the lock before user() and issue_code(), which each take m_mutex
            // themselves.
            std::lock_guard lock(m_mutex);
            // With no users at all the id stays empty, the lookup below fails and the page answers
            // 400.
            if (user_id.empty() && !m_users.empty()) user_id = m_users.front().id;
        }
        // A public client must prove possession with S256 PKCE; "plain" and a
        // missing challenge are refused like an unknown client. A redirection
        // that is not the registered one is never followed: the page says so.
        const bool pkce = req.get_param_value("code_challenge_method") == "S256" && is_s256_challenge(challenge);
        if (redirect != kRedirectUri || state.empty() || !this->user(user_id) || !pkce ||
            req.get_param_value("response_type") != "code" || req.get_param_value("client_id") != kClientId) {
            res.status = 400;
            res.set_content("<!doctype html><p>Requête d'autorisation invalide.</p>", "text/html; charset=utf-8");
            return;
        }
        auto requested = split_scopes(req.get_param_value("scope"));
        if (requested.empty()) requested = split_scopes(kDefaultScopes);
        // One unknown scope refuses the whole request. The redirection has been checked by now, so
        // this error travels back to the client in the link, and no code is issued.
        const bool scopes_known = std::all_of(requested.begin(), requested.end(), known_scope);
        // The "?" is appended blindly, so kRedirectUri must not carry a query of its own.
        std::string target = redirect + "?";
        if (scopes_known)
            target += "code=" + url_encode(issue_code(user_id, challenge, redirect, join_scopes(requested)));
        else target += "error=invalid_scope";
        // The state was decoded when the parameter was read; encoding it again lets the client get
        // back exactly the value it sent.
        target += "&state=" + url_encode(state) + "&iss=" + url_encode(kIssuer);
        const auto who = this->user(user_id);
        // The target is escaped as well, since its '&' separators stand inside an HTML attribute;
        // the browser turns "&amp;" back into '&'.
        res.set_content(
            "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Tolvan — connexion</title>"
            "<body><h1>Connexion de démonstration</h1><p>Compte : " +
                html_escape(who->handle) + "</p><p><a id=\"continuer\" href=\"" + html_escape(target) +
                "\">Continuer vers le launcher</a></p></body></html>",
            "text/html; charset=utf-8");
    });
}

// An id already present is replaced in place, so ids stay unique and the order, which decides the
// default account, is kept.
void OAuthServer::add_user(FakeUser user) {
    std::lock_guard lock(m_mutex);
    for (auto& u : m_users)
        if (u.id == user.id) {
            u = std::move(user);
            save_locked();
            return;
        }
    m_users.push_back(std::move(user));
    save_locked();
}

// Returns a copy, which stays valid after the lock is gone. It locks by itself, so code already
// holding m_mutex must not call it.
std::optional<FakeUser> OAuthServer::user(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& u : m_users)
        if (u.id == id) return u;
    return std::nullopt;
}

// Gives tokens without the code exchange, under a grant of their own. The user is not looked up
// here; for an unknown id the bearer check later finds no user and answers 401.
IssuedTokens OAuthServer::issue(const std::string& user_id, std::string scope) {
    std::lock_guard lock(m_mutex);
    return issue_locked(user_id, scope, new_grant_locked());
}

// Grants and tokens draw on the same serial: from 4, a new sign-in gets "grant-5-…" and its tokens
// carry 6.
std::string OAuthServer::new_grant_locked() { return "grant-" + std::to_string(++m_serial) + "-" + random_hex(4); }

// Leaves m_rotated alone, so a spent token is still recognised if it comes back again. The caller
// must save afterwards.
void OAuthServer::revoke_grant_locked(const std::string& grant) {
    std::erase_if(m_refresh, [&](const auto& entry) { return entry.second.grant == grant; });
    std::erase_if(m_access, [&](const auto& entry) { return entry.second.grant == grant; });
}

// Creates one access and one refresh token under the given grant and records both. Renewals pass
// the old grant on, which keeps the whole chain revocable at once.
IssuedTokens OAuthServer::issue_locked(const std::string& user_id, const std::string& scope, const std::string& grant) {
    const std::uint64_t serial = ++m_serial;
    nlohmann::json scopes = nlohmann::json::array();
    std::istringstream split(scope);
    for (std::string s; split >> s;) scopes.push_back(s);
    // Computed once, so the "exp" claim and the server's own record describe the same moment.
    const auto expires = std::chrono::system_clock::now() + m_ttl;
    // The "jti" makes each token unique: without it, two issued to one user with the same scopes
    // in the same second would be identical and share one map entry.
    const nlohmann::json claims = {
        {"sub", user_id},
        {"scopes", scopes},
        {"jti", "jti-" + std::to_string(serial) + "-" + random_hex(4)},
        {"exp", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
    };
    IssuedTokens out;
    // Shaped like a JWT so clients can read its claims, but the last part is a constant: validity
    // rests on the m_access lookup, not on a signature.
    out.access_token = base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".c2ln";
    out.refresh_token = "rt-" + std::to_string(serial) + "-" + random_hex(12);
    out.expires_in = m_ttl.count();
    out.scope = scope;
    m_access[out.access_token] = {user_id, expires, grant};
    m_refresh[out.refresh_token] = {user_id, scope, grant};
    save_locked();
    return out;
}

// Binds the code to the challenge, redirection and scope that handle_token will compare or grant.
// Codes have no expiry and are not written to the state file.
std::string OAuthServer::issue_code(const std::string& user_id, std::string code_challenge, std::string redirect_uri,
                                    std::string scope) {
    std::lock_guard lock(m_mutex);
    std::string code = "code-" + random_hex(16);
    m_codes[code] = {user_id, std::move(code_challenge), std::move(redirect_uri), std::move(scope)};
    return code;
}

// A token is refused from the very instant it expires. The system clock decides, whatever the
// `Date` header has been shifted to.
std::optional<std::string> OAuthServer::user_of_access_token(std::string_view token) const {
    std::lock_guard lock(m_mutex);
    auto it = m_access.find(token);
    if (it == m_access.end() || it->second.expires <= std::chrono::system_clock::now()) return std::nullopt;
    return it->second.user_id;
}

std::optional<FakeUser> OAuthServer::authorized_user(const httplib::Request& request) const {
    const std::string token = bearer_of(request);
    if (token.empty()) return std::nullopt;
    const auto id = user_of_access_token(token);
    if (!id) return std::nullopt;
    return user(*id);
}

// Missing, unknown and expired tokens get the same 401. An empty result means the response is
// complete and the caller must not write another.
std::optional<FakeUser> OAuthServer::require_bearer(const httplib::Request& request,
                                                    httplib::Response& response) const {
    auto user = authorized_user(request);
    if (user) return user;
    response.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
    json_answer(response, 401, {{"error", "invalid_token"}});
    return std::nullopt;
}

std::function<bool(const httplib::Request&, httplib::Response&)> OAuthServer::bearer_guard() const {
    return [this](const httplib::Request& request, httplib::Response& response) {
        return require_bearer(request, response).has_value();
    };
}

// Knows the tokens sent to the revoke endpoint, not those dropped with their grant after a replay.
bool OAuthServer::was_revoked(std::string_view token) const {
    std::lock_guard lock(m_mutex);
    return m_revoked.contains(token);
}

std::vector<std::string> OAuthServer::revoked_tokens() const {
    std::lock_guard lock(m_mutex);
    return {m_revoked.begin(), m_revoked.end()};
}

// Counts refused requests too, since the counter rises before any check.
int OAuthServer::token_requests() const {
    std::lock_guard lock(m_mutex);
    return m_token_requests;
}

// Applies to tokens issued from now on. Zero or less issues tokens that are already expired.
void OAuthServer::set_access_ttl(std::chrono::seconds ttl) {
    std::lock_guard lock(m_mutex);
    m_ttl = ttl;
}

// Refresh tokens stay, so a client can recover by renewing. Nothing is saved because access tokens
// are not part of the state file.
void OAuthServer::expire_access_tokens() {
    std::lock_guard lock(m_mutex);
    m_access.clear();
}

// Access tokens already out keep working until they expire; the next renewal then answers
// invalid_grant.
void OAuthServer::invalidate_refresh_tokens() {
    std::lock_guard lock(m_mutex);
    m_refresh.clear();
    save_locked();
}

void OAuthServer::set_answer_scope(bool answer) {
    std::lock_guard lock(m_mutex);
    m_answer_scope = answer;
}

void OAuthServer::set_rotate_refresh_tokens(bool rotate) {
    std::lock_guard lock(m_mutex);
    m_rotate = rotate;
}

// Counts replays of rotated tokens; a refresh token the server simply does not know is not
// included.
int OAuthServer::reused_refresh_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_reused;
}

void OAuthServer::set_token_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void OAuthServer::handle_token(const httplib::Request& req, httplib::Response& res) {
    const auto form = parse_form(req.body);
    // An absent field reads as empty, so both cases fail the same checks.
    auto field = [&](const char* name) {
        auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    const std::string grant = field("grant_type");
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_token_requests;
        hook = m_hook;
    }
    // Called on a copy and without the lock, so a hook may block or call this object's methods.
    // What it changes, such as invalidating refresh tokens, already affects this request.
    if (hook) hook(grant);
    if (field("client_id") != kClientId) return json_answer(res, 401, {{"error", "invalid_client"}});

    // Held to the end, so checking a token and replacing it are one step: of two simultaneous
    // refreshes with the same token, the second finds it rotated.
    std::lock_guard lock(m_mutex);
    IssuedTokens tokens;
    bool answer_refresh = true;
    if (grant == "refresh_token") {
        const std::string presented = field("refresh_token");
        // Must come before the m_refresh lookup: a rotated token is gone from there and would get
        // a plain refusal, leaving its grant alive.
        if (auto used = m_rotated.find(presented); used != m_rotated.end()) {
            // A rotated token back again: someone holds a copy. The grant goes.
            ++m_reused;
            revoke_grant_locked(used->second);
            save_locked();
            return json_answer(res, 400, {{"error", "invalid_grant"}});
        }
        auto it = m_refresh.find(presented);
        if (it == m_refresh.end()) return json_answer(res, 400, {{"error", "invalid_grant"}});
        // A copy, because erasing the entry below invalidates the iterator.
        const RefreshToken old = it->second;
        std::string scope = old.scope;
        // A refresh may narrow the scope but not widen it: holding "a b", asking "b" gives "b",
        // asking "a c" is refused. The refusal comes before rotation, so the presented token stays
        // usable. With rotation the new refresh token keeps the narrowed scope for later renewals.
        if (const auto asked = split_scopes(field("scope")); !asked.empty()) {
            const auto held = split_scopes(old.scope);
            for (const auto& s : asked)
                if (std::find(held.begin(), held.end(), s) == held.end())
                    return json_answer(res, 400, {{"error", "invalid_scope"}});
            scope = join_scopes(asked);
        }
        if (m_rotate) {
            // Rotation: a refresh token is good for one refresh.
            m_refresh.erase(it);
            // Remembers which grant a replay must revoke. This map lives in memory: after a
            // restart the spent token is merely unknown.
            m_rotated[presented] = old.grant;
            tokens = issue_locked(old.user_id, scope, old.grant);
        } else {
            tokens = issue_locked(old.user_id, scope, old.grant);
            // issue_locked always records a refresh token; this one is withdrawn and left out of
            // the answer, as the client goes on using the one it presented.
            m_refresh.erase(tokens.refresh_token);
            answer_refresh = false;
        }
    } else if (grant == "authorization_code") {
        auto it = m_codes.find(field("code"));
        if (it == m_codes.end()) return json_answer(res, 400, {{"error", "invalid_grant"}});
        const Code code = it->second;
        // Erased before the checks, so a wrong redirection spends the code too.
        m_codes.erase(it);
        if (code.redirect_uri != field("redirect_uri")) return json_answer(res, 400, {{"error", "invalid_grant"}});
        // The code is spent either way: a wrong verifier cannot be retried.
        const std::string verifier = field("code_verifier");
        if (!is_verifier(verifier) || s256(verifier) != code.challenge)
            return json_answer(res, 400, {{"error", "invalid_grant"}});
        tokens = issue_locked(code.user_id, code.scope, new_grant_locked());
    } else {
        return json_answer(res, 400, {{"error", "unsupported_grant_type"}});
    }
    nlohmann::json body = {
        {"access_token", tokens.access_token}, {"token_type", "Bearer"}, {"expires_in", tokens.expires_in}};
    if (answer_refresh) body["refresh_token"] = tokens.refresh_token;
    if (m_answer_scope) body["scope"] = tokens.scope;
    json_answer(res, 200, body);
}

// Answers 200 even for a missing or unknown token. Just the token named is dropped; others of its
// grant stay valid.
void OAuthServer::handle_revoke(const httplib::Request& req, httplib::Response& res) {
    const auto form = parse_form(req.body);
    auto it = form.find("token");
    if (it != form.end()) {
        std::lock_guard lock(m_mutex);
        m_revoked.insert(it->second);
        m_refresh.erase(it->second);
        m_access.erase(it->second);
        save_locked();
    }
    res.status = 200;
}

// Neither reads nor writes. Call load_state next, before adding users or issuing tokens: the first
// save overwrites the whole file.
void OAuthServer::set_state_file(std::filesystem::path file) {
    std::lock_guard lock(m_mutex);
    m_state_file = std::move(file);
}

// Returns false, with the state untouched, when no file is set or it cannot be opened or is not a
// JSON object. Users are replaced by the file's list; refresh tokens are added to those present.
bool OAuthServer::load_state() {
    std::lock_guard lock(m_mutex);
    if (m_state_file.empty()) return false;
    std::ifstream in(m_state_file);
    if (!in) return false;
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below.
    const auto state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object()) return false;
    if (state.contains("users") && state["users"].is_array()) {
        m_users.clear();
        for (const auto& u : state["users"])
            m_users.push_back({u.value("id", ""), u.value("handle", ""), u.value("name", "")});
    }
    // An entry without a grant takes its own token as grant, so that revoking one such entry does
    // not drop all the others.
    if (state.contains("refresh") && state["refresh"].is_object())
        for (const auto& [token, r] : state["refresh"].items())
            m_refresh[token] = {r.value("user_id", ""), r.value("scope", ""), r.value("grant", token)};
    // Continues the numbering, so new grants and tokens do not reuse serials handed out before the
    // restart.
    m_serial = state.value("serial", std::uint64_t{0});
    return true;
}

void OAuthServer::save_locked() const {
    if (m_state_file.empty()) return;
    nlohmann::json state;
    state["users"] = nlohmann::json::array();
    for (const auto& u : m_users) state["users"].push_back({{"id", u.id}, {"handle", u.handle}, {"name", u.name}});
    state["refresh"] = nlohmann::json::object();
    for (const auto& [token, r] : m_refresh)
        state["refresh"][token] = {{"user_id", r.user_id}, {"scope", r.scope}, {"grant", r.grant}};
    state["serial"] = m_serial;
    // Written beside the target and then renamed over it, so a reader does not meet a half-written
    // file. The inner block closes the stream, flushing it, before the rename.
    const auto tmp = m_state_file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << state.dump(2);
    }
    // The error code keeps a failed rename from throwing out of a request handler.
    std::error_code ec;
    std::filesystem::rename(tmp, m_state_file, ec);
}

}  // namespace tolvan::fake
