#pragma once

// The body of the command `manifest_fetch_verify`: the build manifest of a
// tenant channel exactly as the launcher would install it (fetched, signature
// checked, parsed), answered in the manifest JSON form. Changes nothing on
// disk and emits no event.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "manifest/fetch.hpp"

namespace tolvan::manifest {

// The verified manifest as one JSON object, members in declaration order,
// optional members not given as null, `deltas` only when not empty. Every
// fetch failure comes back unchanged (the dispatcher answers its payload).
[[nodiscard]] Result<nlohmann::ordered_json> manifest_fetch_verify(Backend& backend, std::string_view tenant,
                                                                   std::string_view channel);

}  // namespace tolvan::manifest
