#pragma once

// The front end's road to the REST interface: three commands that forward a
// request with the launcher's own client (bearer token, launcher headers,
// pinning, clock-skew refusal; the token refresh except for uploads), behind
// a path guard that lets only /api/v1/ and /.well-known/ through.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "core/result.hpp"

namespace tolvan::ipc {

// Refuses (Internal "api_request: chemin d'API refusé", only the length
// logged) a path outside /api/v1/ and /.well-known/, with a control
// character or backslash anywhere, "//" before the query, or a "." or ".."
// segment, percent-encoded dots included.
[[nodiscard]] Result<void> guard_api_path(std::string_view path);

// The parsed JSON of a 2xx answer (null for an empty body), else the error.
[[nodiscard]] Result<nlohmann::ordered_json> api_request(api::ApiState& api, std::string_view method,
                                                         std::string_view path,
                                                         const std::optional<nlohmann::json>& body);
// Any status as {"status","ok","body_text"}; `body` is JSON text (empty: none).
[[nodiscard]] Result<nlohmann::ordered_json> api_request_raw(api::ApiState& api, std::string_view method,
                                                             std::string_view path,
                                                             const std::optional<std::string>& body);
// POSTs the decoded base64 once (no refresh) with X-Tolvan-Upload-Filename.
// Header values with control characters are refused before anything is sent.
[[nodiscard]] Result<nlohmann::ordered_json> api_request_raw_upload(api::ApiState& api, std::string_view path,
                                                                    std::string_view b64, std::string_view mime,
                                                                    std::string_view filename);

// Strict standard base64: padding required, no stray bits.
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace tolvan::ipc
