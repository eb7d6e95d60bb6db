#pragma once

// The OAuth token endpoint's answer, the access token's claims and the token
// revocation; shared by the refresh and the sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/launcher_config.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace tolvan::api {

struct TokenResponse {
    std::string access_token;
    // Empty when a refresh answer left it out (the server does not rotate).
    std::string refresh_token;
    std::optional<std::string> id_token;
    std::int64_t expires_in = 0;
    std::optional<std::string> scope;
};
// The code exchange needs the refresh token; a refresh answer may leave it
// out (RFC 6749 section 6), and the previous one then stays valid.
enum class RefreshTokenMember { Required, Optional };
// Strict reading ("missing field `access_token` at line 1 column 2", ...).
[[nodiscard]] Result<TokenResponse> parse_token_response(std::string_view body,
                                                         RefreshTokenMember refresh = RefreshTokenMember::Required);

// The scopes of `scope` (split on white space), else the access token's
// `scopes` claim; empty when neither can be read.
std::vector<std::string> token_scopes(const std::optional<std::string>& scope, std::string_view access_token);
// The `jti` claim, empty when it cannot be read.
std::string access_token_claims(std::string_view access_token);

// The instant (ms) a token given `expires_in` seconds at `now_ms` expires,
// held within the 64-bit range whatever the server answered.
std::int64_t token_expires_at_ms(std::int64_t now_ms, std::int64_t expires_in);

// application/x-www-form-urlencoded pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// POST revoke_url {token, token_type_hint=refresh_token, client_id}; 30 s;
// the outcome is ignored.
void revoke_token(net::HttpClient& client, const config::LauncherConfig& config, const std::string& token);

// "Unauthorized" for 401, ... ("" when unknown).
std::string_view reason_phrase(std::uint16_t status);

}  // namespace tolvan::api
