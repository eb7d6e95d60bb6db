#pragma once

// The demo community around the signed-in player: a few friends with their
// presence, shared by every social area of the demo backend (friends, chat,
// invitations) so they all speak of the same people.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::devserver {

struct DemoPerson {
    std::string id;
    std::string handle;
    std::string name;
    bool certified = false;
    std::string status;       // "online", "away", "dnd", "offline"
    std::string tenant;       // in game when not empty
    std::string server_name;  // the server the person plays on, when joinable
    bool joinable = false;
};

// The demo friends, in a fixed order. The first one answers chat messages.
const std::vector<DemoPerson>& demo_people();
const DemoPerson* demo_person(std::string_view id);

// The demo's other players: not friends at first, found by search, one of
// them asks to be a friend. Each can be befriended and written to.
struct DemoStranger {
    std::string id;
    std::string handle;
    std::string name;
    bool certified = false;
};
const std::vector<DemoStranger>& demo_strangers();
const DemoStranger* demo_stranger(std::string_view id);

// {"kind","tenant","game_session"} or null (PresenceDetails).
nlohmann::ordered_json presence_details(const DemoPerson& person);
// {"status","presence","last_seen_at"} (UserPresence).
nlohmann::ordered_json user_presence(const DemoPerson& person);

}  // namespace tolvan::devserver
