#pragma once

// The answer of GET /api/v1/me, read by the restore and the sign-in callback.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvan::auth {

struct MeResponse {
    std::string id;
    std::string handle;
    std::optional<std::string> name;
};

// Strict: `id` and `handle` required strings, `name` optional; other keys
// skipped. Fails with a Json error.
[[nodiscard]] Result<MeResponse> parse_me_response(const nlohmann::ordered_json& answer);

}  // namespace tolvan::auth
