/*
 * Reads token answers and access-token payloads, and builds the form bodies for the token
 * endpoints. parse_token_response decodes the answer strictly enough to fail on a bad one, while
 * the payload helpers return empty results instead of errors. refresh_session relies on that: an
 * empty refresh token, scope list or jti means that the old value is kept. The functions share no
 * state of their own.
 */
#include "api/token.hpp"

#include <limits>

#include <sodium.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tolvan::api {
namespace {

Result<TokenResponse> decode_token_response(const json::Value& v, RefreshTokenMember refresh) {
    TokenResponse t;
    // Holds the optional member apart, so that an answer without it leaves t.refresh_token empty.
    std::optional<std::string> refresh_token;
    json::Record r(v, "struct TokenResponse");
    r.required("access_token", t.access_token);
    if (refresh == RefreshTokenMember::Required) r.required("refresh_token", t.refresh_token);
    else r.optional("refresh_token", refresh_token);
    r.optional("id_token", t.id_token).required("expires_in", t.expires_in).optional("scope", t.scope);
    // Errors gathered while reading the members surface here, before the result is used.
    TRY(r.finish());
    if (refresh_token) t.refresh_token = std::move(*refresh_token);
    return t;
}

// The access token's payload as JSON (URL-safe base64 without padding).
std::optional<nlohmann::json> token_payload(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // The payload lies between the first two dots: in aaa.bbb.ccc it is bbb. Fewer than two dots
    // gives none.
    const std::string_view payload = token.substr(first + 1, second - first - 1);
    // sodium_init may be called repeatedly; it returns 1 when the library is already set up, and
    // only a negative value is a failure.
    if (sodium_init() < 0) return std::nullopt;
    // Large enough in every case, because four base64 characters decode to three bytes; the string
    // is cut to the real length afterwards.
    std::string bytes(payload.size(), '\0');
    std::size_t len = 0;
    // With a null end pointer, libsodium fails on characters left undecoded, so padding or a stray
    // character gives none.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    bytes.resize(len);
    auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

Result<TokenResponse> parse_token_response(std::string_view body, RefreshTokenMember refresh) {
    return json::read<TokenResponse>(body,
                                     [refresh](const json::Value& v) { return decode_token_response(v, refresh); });
}

// The answer's scope text wins if it holds at least one word; otherwise the "scopes" array of the
// token's payload is used. An absent or unreadable payload gives an empty list.
std::vector<std::string> token_scopes(const std::optional<std::string>& scope, std::string_view access_token) {
    std::vector<std::string> out;
    if (scope) {
        std::string current;
        for (char c : *scope) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                // Runs of whitespace yield no empty entries: "read", two spaces and "write" give
                // two scopes.
                if (!current.empty()) out.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is collected.
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty()) out.push_back(std::move(current));
        if (!out.empty()) return out;
    }
    auto payload = token_payload(access_token);
    if (!payload) return {};
    auto it = payload->find("scopes");
    if (it == payload->end() || !it->is_array()) return {};
    for (const auto& s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

// Gives the payload's "jti", or an empty string when there is none to read.
std::string access_token_claims(std::string_view access_token) {
    auto payload = token_payload(access_token);
    if (!payload) return {};
    auto it = payload->find("jti");
    if (it == payload->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Turns a lifetime in seconds into an absolute time: a now_ms of 1,000,000 and 3600 s give
// 4,600,000. Results outside the 64-bit range stop at its nearest end, since signed overflow would
// be undefined.
std::int64_t token_expires_at_ms(std::int64_t now_ms, std::int64_t expires_in) {
    std::int64_t lifetime_ms = 0;
    // For example, 10^16 s would be 10^19 ms, above the maximum of about 9.22 * 10^18, so the
    // maximum is used.
    if (__builtin_mul_overflow(expires_in, std::int64_t{1000}, &lifetime_ms))
        lifetime_ms =
            expires_in < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    std::int64_t at = 0;
    // A sum can overflow only if both parts have the same sign, so the sign of the lifetime tells
    // which end was passed.
    if (__builtin_add_overflow(now_ms, lifetime_ms, &at))
        at = lifetime_ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return at;
}

// Encodes names and values alike and joins the fields in the given order: the value "a b&c"
// becomes a+b%26c.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* digits = "0123456789ABCDEF";
    auto encode = [](std::string_view in, std::string& out) {
        // Works byte by byte, so a UTF-8 character outside ASCII becomes several escapes: é gives
        // %C3%A9.
        for (const unsigned char c : bytes_of(in)) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        // Even a field with an empty name and value adds "=", so the output is empty only before
        // the first field.
        if (!out.empty()) out += '&';
        encode(k, out);
        out += '=';
        encode(v, out);
    }
    return out;
}

void revoke_token(net::HttpClient& client, const config::LauncherConfig& config, const std::string& token) {
    net::Request request;
    request.method = "POST";
    request.url = config.revoke_url;
    // The call blocks until the request ends, so a caller can wait here for up to this long.
    request.timeout = std::chrono::seconds(30);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body =
        form_encode({{"token", token}, {"token_type_hint", "refresh_token"}, {"client_id", config.client_id}});
    // Revocation is best effort: whatever the outcome, the token is no longer ours.
    (void)client.send(request);
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // An unlisted status gives an empty text, so a message built from it shows the number
        // alone.
        default: return "";
    }
}

}  // namespace tolvan::api
