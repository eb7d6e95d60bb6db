#pragma once

// The names of the player's own state in a game folder: what the migrations
// carry over and what keeps an old folder from being removed.

#include <array>
#include <string_view>

namespace tolvan::migration {

inline constexpr std::array<std::string_view, 6> kPlayerStateFiles = {
    "options.txt", "optionsof.txt", "optionsshaders.txt", "servers.dat", "servers.dat_old", "hotbar.nbt"};
inline constexpr std::array<std::string_view, 6> kPlayerStateFolders = {"saves",       "resourcepacks", "shaderpacks",
                                                                        "screenshots", "schematics",    "vlcache"};

}  // namespace tolvan::migration
