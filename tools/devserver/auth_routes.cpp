#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

void mount_auth(DevServer& server) {
    auto& oauth = server.api.oauth();
    oauth.set_state_file(server.data_dir / "oauth.json");
    oauth.load_state();
    // The token endpoints and /api/v1/me are mounted by the fake backend itself.
    oauth.mount_authorize_page(server.browser);
    oauth.mount_authorize_page(server.api.server());
}

}  // namespace tolvan::devserver
