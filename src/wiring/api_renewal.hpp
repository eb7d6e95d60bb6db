#pragma once

// The download-token renewal through the backend client: an authenticated
// POST (one refresh and resend on a token-related 401) to the service's base
// URL. Header-only so the download library itself does not depend on the
// backend client; whoever includes this links tolvan_api.

#include <memory>

#include "api/api.hpp"
#include "core/json.hpp"
#include "download/download.hpp"

namespace tolvan::wiring {

inline download::RenewRequest renew_through_api(std::shared_ptr<api::ApiState> state) {
    return [state = std::move(state)](std::string_view path) -> Result<std::string> {
        auto answer = api::request(*state, "POST", path);
        if (!answer) return fail(std::move(answer.error()));
        return json::write(*answer);
    };
}

}  // namespace tolvan::wiring
