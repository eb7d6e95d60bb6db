#pragma once

// Every area of the demo backend's routes. Add a file and a line here.

#include "devserver.hpp"

namespace tolvan::devserver {

// OAuth: token endpoints (on the API), the authorization page (browser side),
// users and refresh tokens kept in <data>/oauth.json.
void mount_auth(DevServer& server);

// Game manifests: latest releases, signed manifests, signatures, build files
// and the signing-key document of the demo tenants.
void mount_manifests(DevServer& server);

}  // namespace tolvan::devserver
