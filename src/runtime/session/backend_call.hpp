#pragma once

// How game sessions reach the backend: one authenticated JSON request (with
// one refresh and resend on an expired token). The set-up binds it to the
// backend client; tests bind it to a fake.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvan::runtime::session {

using BackendCall =
    std::function<Result<nlohmann::json>(std::string_view method, const std::string& path, const nlohmann::ordered_json& body)>;

}  // namespace tolvan::runtime::session
