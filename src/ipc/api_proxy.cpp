/*
 * Forwards the page's requests to the REST interface. Each of the three entry points calls
 * `guard_api_path` before any other work, so a refused path costs no decoding and no network call.
 * `api_request` hands back what the client answers, while the raw request and the upload shape the
 * response through `raw_json`, where an HTTP error status is still a successful command. The
 * upload also decodes its base64 body and checks its header values before sending.
 */
#include "ipc/api_proxy.hpp"

#include <sodium.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kIpcTarget = "tolvan_launcher_lib::ipc";

// Tab, CR and LF count as control characters here, as does DEL (0x7f); a space and bytes from 0x80
// up do not, so accented file names pass.
bool has_control(std::string_view text) {
    for (const unsigned char c : bytes_of(text))
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Lowercasing first lets one comparison catch both `%2e` and `%2E`. For example `.%2E` becomes
// `.%2e`, then `..`, and is refused, while `v1%2e5` decodes to `v1.5` and passes. The decoded text
// serves only this comparison; the path itself is forwarded as it came.
bool relative_segment(std::string_view piece) {
    const std::string copy = ascii_lower(piece);
    std::string decoded;
    for (std::size_t i = 0; i < copy.size();) {
        if (copy.compare(i, 3, "%2e") == 0) {
            decoded += '.';
            i += 3;
        } else {
            decoded += copy[i++];
        }
    }
    return decoded == "." || decoded == "..";
}

bool path_allowed(std::string_view path) {
    if (path.size() < 8) return false;
    if (!path.starts_with("/api/v1/") && !(path.size() >= 13 && path.starts_with("/.well-known/"))) return false;
    // This scan covers the whole path, query included, unlike the checks below, which stop at the
    // first `?` or `#`. 0x5c is the backslash.
    for (const unsigned char c : bytes_of(path))
        if (c < 0x20 || c == 0x5c || c == 0x7f) return false;
    const std::string_view part = path.substr(0, path.find_first_of("?#"));
    if (part.find("//") != std::string_view::npos) return false;
    // Walks the pieces between slashes: `/api/v1/a` gives an empty piece, `api`, `v1` and `a`. The
    // last piece has no slash after it, so it is tested before the loop ends.
    for (std::size_t start = 0;;) {
        const auto slash = part.find('/', start);
        if (relative_segment(
                part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

nlohmann::ordered_json raw_json(const api::RawApiResponse& raw) {
    return {{"status", raw.status}, {"ok", raw.status >= 200 && raw.status <= 299}, {"body_text", raw.body_text}};
}

}  // namespace

Result<void> guard_api_path(std::string_view path) {
    if (path_allowed(path)) return {};
    log::warn(
        kIpcTarget,
        "api_request: chemin refus\u00e9 par le garde-fou webview (hors /api/v1/, segment relatif ou caract\u00e8re "
        "interdit)",
        {{"len", path.size()}});
    // The caller gets one fixed text whichever rule refused the path.
    return fail(error::internal("api_request: chemin d'API refus\u00e9"));
}

Result<nlohmann::ordered_json> api_request(api::ApiState& api, std::string_view method, std::string_view path,
                                           const std::optional<nlohmann::json>& body) {
    TRY(guard_api_path(path));
    return api::request(api, method, path, body);
}

Result<nlohmann::ordered_json> api_request_raw(api::ApiState& api, std::string_view method, std::string_view path,
                                               const std::optional<std::string>& body) {
    TRY(guard_api_path(path));
    std::optional<nlohmann::json> value;
    // An absent body and an empty one both leave `value` unset, so the request goes out without a
    // body; the text `null` is a body, holding JSON null.
    if (body && !body->empty()) {
        // The strict reader gives the error text; nlohmann re-reads the checked text.
        TRY(json::parse(*body));
        value = nlohmann::json::parse(*body, nullptr, false);
        if (value->is_discarded()) return fail(error::json("invalid JSON body"));
    }
    auto raw = TRY(api::request_raw(api, method, path, value));
    return raw_json(raw);
}

Result<std::string> decode_base64_strict(std::string_view text) {
    // `sodium_init` may be called again at no harm: it answers 1 once the library is ready, and
    // only a negative value is a failure.
    if (sodium_init() < 0) return fail(error::internal("libsodium init failed"));
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given a non-null `end`, libsodium does not fail on trailing characters it cannot decode; it
    // stops there and reports the place. Comparing `end` with the end of the text is what refuses
    // them.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(error::network("upload: base64 invalide (encodage ou remplissage incorrect)"));
    out.resize(length);
    // Stray bits after the last character: the canonical encoding differs.
    std::string again(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    // As an example, `QQ==` decodes to the byte `A` and encodes back to itself, but `QR==` has a
    // bit set beyond that byte, so it is not the canonical form and is refused.
    sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()), length,
                      sodium_base64_VARIANT_ORIGINAL);
    // `sodium_base64_ENCODED_LEN` counts the closing NUL, so the buffer is one byte too long (5
    // for the 4 characters of `QQ==`) and must be trimmed before the comparison.
    again.resize(std::char_traits<char>::length(again.c_str()));
    if (again != text)
        return fail(
            error::network("upload: base64 invalide (bits r\u00e9siduels apr\u00e8s le dernier caract\u00e8re)"));
    return out;
}

Result<nlohmann::ordered_json> api_request_raw_upload(api::ApiState& api, std::string_view path, std::string_view b64,
                                                      std::string_view mime, std::string_view filename) {
    TRY(guard_api_path(path));
    auto bytes = TRY(decode_base64_strict(b64));
    // A CR or LF in a header value would let the page write headers of its own.
    if (has_control(mime) || has_control(filename))
        return fail(error::internal(
            "api_request_raw_upload: caract\u00e8re de contr\u00f4le refus\u00e9 dans un en-t\u00eate"));
    std::string content_type(mime);
    // An empty or blank type would make a meaningless header, so it falls back to the generic
    // binary one.
    if (content_type.find_first_not_of(" \t\r\n\f\v") == std::string::npos) content_type = "application/octet-stream";
    auto response = TRY(api::send_with_body(api, "POST", path, {{"X-Tolvan-Upload-Filename", std::string(filename)}},
                                            std::move(bytes), content_type, api::current_access_token(api.session())));
    return raw_json(api::finish_raw_response(response));
}

}  // namespace tolvan::ipc
