#pragma once

// How game sessions reach the backend: one authenticated JSON request (with
// one refresh and resend on an expired token). The set-up binds it to the
// backend client; tests bind it to a fake.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace tolvan::runtime::session {

using BackendCall = std::function<Result<nlohmann::json>(std::string_view method, const std::string& path,
                                                         const nlohmann::ordered_json& body)>;

// "/api/v1/sessions/<id>/<action>": the id comes from the backend and is
// encoded as one path segment.
inline std::string session_url_path(std::string_view session_id, std::string_view action) {
    return "/api/v1/sessions/" + encode_path_segment(session_id) + "/" + std::string(action);
}

}  // namespace tolvan::runtime::session
