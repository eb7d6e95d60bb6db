#pragma once

// Every area of the demo backend's routes. Add a file and a line here.

#include <nlohmann/json.hpp>

#include "devserver.hpp"

namespace tolvan::devserver {

// A JSON answer with its status, keys in the order they were written.
inline void answer_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// OAuth: token endpoints (on the API), the authorization page (browser side),
// users and refresh tokens kept in <data>/oauth.json.
void mount_auth(DevServer& server);

// Game manifests: latest releases, signed manifests, signatures, build files
// and the signing-key document of the demo tenants.
void mount_manifests(DevServer& server);

// The realtime link: its configuration, the private channel authorisation,
// the presence route and the realtime server itself (wss, demo CA, on a port
// of its own); a channel switched to another build is announced as
// "build.published" on "launcher.<tenant>.<channel>". Mount before the
// manifests, which report their switches to it.
void mount_realtime(DevServer& server);

// Java runtimes: an Adoptium stand-in under /adoptium on the download host,
// whose archive runs the machine's own Java 17. Mounted before the start;
// announce_java tells it the started server's origin for its links.
void mount_java(DevServer& server);

// Terms of use: the current demo text and its acceptance by a signed-in player.
void mount_licence(DevServer& server);

// What the play page reads, the game sessions and crash reports: the games, their channels,
// the player's profiles, session creation, handshake, heartbeats and end.
void mount_play(DevServer& server);
void announce_java(DevServer& server);

// Demo controls on the API (loopback only): POST /dev/unauthorized-once?method=GET&path=/api/v1/me
// answers the next such request 401 invalid_token; POST /dev/date-offset?seconds=N shifts
// the Date header the server stamps; GET /dev/sessions lists the game sessions
// with their heartbeats and invalidation.
void mount_controls(DevServer& server);
// The launcher's update channels and the player's preferred one.
void mount_launcher_channels(DevServer& server);
// The launcher's release endpoint; with --launcher-release DIR it offers the
// signed package scripts/package.sh left there to older launchers.
void mount_launcher_release(DevServer& server);

// Conversations and messages of the demo player with the demo friends
// (demo_people.hpp), reports and the social ban; the first friend answers a
// message through the realtime link. Mount after the realtime link.
void mount_chat(DevServer& server);
// Chat image uploads (kept in memory, served back under /media), the GIF
// search over a few local images, the emotes and the trusted link domains.
void mount_media(DevServer& server);
// Join invitations (create, preview, accept) and joining a friend; both end
// in a "join.intent" pushed to the player. Mount after the realtime link.
void mount_invites(DevServer& server);
// The skin wardrobe of each demo profile (list with the quota, upload, select,
// rename, remove), with two demo skins; skin_metadata gives a profile's
// metadata with the worn skin's address.
void mount_skins(DevServer& server);
nlohmann::ordered_json skin_metadata(const std::string& profile_id);
// The player's privacy settings (GET/PATCH /api/v1/me/privacy) and the
// game's social mod token (POST /api/v1/launcher/mod-token). Every route
// needs the bearer.
void mount_social(DevServer& server);

// Friends, friend requests, blocks and user search of the demo player, with
// their realtime events; a new request arrives 20 s after the first load, a
// request sent is accepted 3 s later, and POST /dev/social/presence changes a
// friend's presence. Mount after the realtime link.
void mount_friends(DevServer& server);

}  // namespace tolvan::devserver
