#pragma once

// The fake backend's OAuth side and its users.
//
// Routes (mounted by FakeBackend; the devserver mounts them too):
//   POST /oauth/token         grant_type=authorization_code (code, code_verifier,
//                             redirect_uri, client_id; the verifier must match the
//                             code's S256 challenge, the redirect_uri the one the
//                             code was issued for) or refresh_token (refresh_token,
//                             client_id, optional narrower scope). Refresh tokens
//                             rotate: each is good for one refresh; a revoked or
//                             unknown one answers 400 {"error":"invalid_grant"},
//                             and a rotated one presented again revokes the whole
//                             grant (its live refresh and access tokens) as real
//                             servers do, then answers invalid_grant.
//   POST /oauth/token/revoke  token, token_type_hint, client_id -> 200 always.
//   GET  /api/v1/me           bearer access token -> {"id","handle","name"};
//                             401 {"error":"invalid_token"} otherwise.
//   GET  /oauth/authorize     (mount_authorize_page) an HTML page whose link
//                             sends the browser to
//                             redirect_uri?code=..&state=..&iss=<issuer>; 400
//                             (an error page, no redirection) without
//                             response_type=code, the client id, the registered
//                             redirect_uri and an S256 code_challenge. The grant
//                             holds the requested scopes (the default set when
//                             none is asked); an unknown scope sends the browser
//                             back with error=invalid_scope.
//
// Access tokens look like JWTs: "h.<base64url payload>.s" with the claims
// sub, scopes, jti and exp. Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace tolvan::fake {

struct FakeUser {
    std::string id;
    std::string handle;
    std::string name;
};

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string scope;
};

class OAuthServer {
public:
    // The dev build's client id and scopes (src/config).
    static constexpr std::string_view kClientId = "7f6c2a9e-3b1d-4c8e-9a55-2d0e6b4f1c37";
    static constexpr std::string_view kDefaultScopes =
        "profile:read profile:write launcher:report-crash friends:read friends:write session:create games:read";
    // The only redirection registered for the launcher's client.
    static constexpr std::string_view kRedirectUri = "tolvan://auth/callback";
    // The `iss` of the authorization answers (RFC 9207).
    static constexpr std::string_view kIssuer = "https://api.tolvan.test";

    OAuthServer();

    // Token, revocation and /api/v1/me routes.
    void mount(httplib::Server& server);
    // The browser authorization page (the demo's plain-HTTP listener). It signs
    // in the first user, or the one named by ?user=<id>.
    void mount_authorize_page(httplib::Server& server);

    void add_user(FakeUser user);
    std::optional<FakeUser> user(std::string_view id) const;

    // A fresh token pair for a user (a new grant), as a completed sign-in would give.
    IssuedTokens issue(const std::string& user_id, std::string scope = std::string(kDefaultScopes));
    // An authorization code for a user (what the authorization page hands out),
    // exchanged only with the verifier of `code_challenge` (S256).
    std::string issue_code(const std::string& user_id, std::string code_challenge, std::string redirect_uri,
                           std::string scope = std::string(kDefaultScopes));

    // The user a request's bearer token belongs to (valid, unexpired token).
    std::optional<FakeUser> authorized_user(const httplib::Request& request) const;
    // The bearer check of every route the real backend guards: the request's
    // user, or nothing after answering 401 {"error":"invalid_token"} with a
    // Bearer challenge. Routes call it first and return when it is empty:
    //   const auto user = api.oauth().require_bearer(req, res);
    //   if (!user) return;
    std::optional<FakeUser> require_bearer(const httplib::Request& request, httplib::Response& response) const;
    // require_bearer as a route guard (fixtures::ManifestRouteOptions::authorize).
    std::function<bool(const httplib::Request&, httplib::Response&)> bearer_guard() const;
    std::optional<std::string> user_of_access_token(std::string_view token) const;

    bool was_revoked(std::string_view token) const;
    std::vector<std::string> revoked_tokens() const;
    // Token requests answered so far (any grant, any outcome).
    int token_requests() const;

    void set_access_ttl(std::chrono::seconds ttl);
    // Every access token issued so far stops being accepted.
    void expire_access_tokens();
    // Every refresh token issued so far answers invalid_grant.
    void invalidate_refresh_tokens();
    // Leave `scope` out of token answers (the client then reads the claims).
    void set_answer_scope(bool answer);
    // Off: a refresh keeps its refresh token valid and leaves `refresh_token`
    // out of the answer, as servers that do not rotate do.
    void set_rotate_refresh_tokens(bool rotate);
    // Rotated refresh tokens presented again (each revoked its grant).
    int reused_refresh_tokens() const;
    // Runs on the server thread before each token answer; tests block here to
    // change things while a refresh is in flight.
    void set_token_hook(std::function<void(std::string_view grant_type)> hook);

    // Keeps users and live refresh tokens in this JSON file (the devserver).
    void set_state_file(std::filesystem::path file);
    bool load_state();

private:
    void handle_token(const httplib::Request& req, httplib::Response& res);
    void handle_revoke(const httplib::Request& req, httplib::Response& res);
    IssuedTokens issue_locked(const std::string& user_id, const std::string& scope, const std::string& grant);
    std::string new_grant_locked();
    void revoke_grant_locked(const std::string& grant);
    void save_locked() const;

    struct AccessToken {
        std::string user_id;
        std::chrono::system_clock::time_point expires;
        std::string grant;
    };
    struct RefreshToken {
        std::string user_id;
        std::string scope;
        std::string grant;
    };
    struct Code {
        std::string user_id;
        std::string challenge;
        std::string redirect_uri;
        std::string scope;
    };

    mutable std::mutex m_mutex;
    std::vector<FakeUser> m_users;
    std::map<std::string, AccessToken, std::less<>> m_access;
    std::map<std::string, RefreshToken, std::less<>> m_refresh;
    std::map<std::string, Code, std::less<>> m_codes;
    std::set<std::string, std::less<>> m_revoked;
    // Refresh tokens already exchanged once, and the grant each belonged to.
    std::map<std::string, std::string, std::less<>> m_rotated;
    int m_reused = 0;
    std::chrono::seconds m_ttl{3600};
    bool m_answer_scope = true;
    bool m_rotate = true;
    std::uint64_t m_serial = 0;
    int m_token_requests = 0;
    std::function<void(std::string_view)> m_hook;
    std::filesystem::path m_state_file;
};

// base64url without padding (the JWT alphabet).
std::string base64url(std::string_view bytes);
// The S256 PKCE challenge of a verifier, and whether a text has that form.
std::string s256(std::string_view verifier);
bool is_s256_challenge(std::string_view text);

}  // namespace tolvan::fake
