/*
 * Answers what the launcher asks around playing a game: the catalogue, branches, news, live
 * figures, the player's profiles, download tokens and crash reports. The catalogue routes are open
 * and return fixed data. Profiles, tokens and crash reports need a bearer, and profiles are built
 * from the user it belongs to. Nothing is stored here; the tokens are issued by the fake backend.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using nlohmann::ordered_json;

ordered_json games() {
    // The slugs are repeated in profiles() and in the branches pattern below, so a game added here
    // needs both changed to get a profile and a branch.
    return ordered_json::array({{{"slug", "vellmoor"},
                                 {"name", "Vellmoor"},
                                 {"short", "VM"},
                                 {"color", "#ff7a1a"},
                                 {"tagline", "Jeu de démonstration"},
                                 {"description", "Le jeu de test, servi par le serveur de démonstration."},
                                 {"max_profiles_per_user", 3},
                                 {"recommended_ram_gb", 2},
                                 {"minimum_ram_gb", 1}},
                                {{"slug", "quorral"},
                                 {"name", "Quorral"},
                                 {"short", "QR"},
                                 {"color", "#3a7bff"},
                                 {"tagline", "Jeu de démonstration"},
                                 {"description", "Le jeu de test, servi par le serveur de démonstration."},
                                 {"max_profiles_per_user", 3},
                                 {"recommended_ram_gb", 2},
                                 {"minimum_ram_gb", 1}}});
}

// One profile per demo tenant, named after the signed-in account.
ordered_json profiles(const fake::FakeUser& user) {
    // Built anew for each request, yet the ids stay the same because they derive from the account:
    // user "42" gets "42-vellmoor" and "42-quorral". skin_metadata is given that same id, so the
    // two expressions must change together.
    ordered_json list = ordered_json::array();
    for (const char* tenant : {"vellmoor", "quorral"})
        list.push_back({{"id", user.id + "-" + tenant},
                        {"tenant", tenant},
                        {"username", user.handle},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"archived_at", nullptr},
                        {"metadata", skin_metadata(user.id + "-" + tenant)}});
    return list;
}

}  // namespace

void mount_play(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    http.Get("/api/v1/games", [](const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, {{"data", games()}});
    });
    // Only the two demo games match, so another slug falls through to the server's 404. The news
    // route below takes any slug and answers an empty list.
    http.Get(R"(/api/v1/games/(vellmoor|quorral)/branches)", [](const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, {{"data", ordered_json::array({{{"channel", "stable"}, {"tag", "stable"}}})}});
    });
    http.Get(R"(/api/v1/games/[^/]+/news)", [](const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, {{"data", ordered_json::array()}});
    });
    http.Get("/api/v1/landing/live-stats", [](const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, {{"data", {{"players_online", 1}}}});
    });
    http.Get("/api/v1/me/profiles", [&api](const httplib::Request& req, httplib::Response& res) {
        // The user is needed here, not just the check: its id and handle fill the profiles.
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        answer_json(res, 200, {{"data", profiles(*user)}});
    });

    // Download tokens for the build files, valid for an hour.
    http.Post(R"(/api/v1/games/([^/]+)/branches/([^/]+)/download-token)", [&api](const httplib::Request& req,
                                                                                 httplib::Response& res) {
        // The game and branch in the path are matched but not read, so the token does not depend
        // on them.
        if (!api.oauth().require_bearer(req, res)) return;
        // A fresh token each time; earlier ones stay good until they expire.
        const auto issued = api.issue_download_token(std::chrono::hours(1));
        // Flooring to seconds keeps %T from printing a fraction: 12:30:05.75 becomes 12:30:05Z.
        // Rounding down also means the announced time is not later than the real expiry.
        answer_json(res, 200,
                    {{"download_token", issued.token},
                     {"expires_at", date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(issued.expires))}});
    });

    // Crash reports of the demo games: accepted and forgotten.
    http.Post("/api/v1/launcher/crashes", [&api](const httplib::Request& req, httplib::Response& res) {
        // The report's body is not read, and every accepted report gets the same id.
        if (!api.oauth().require_bearer(req, res)) return;
        answer_json(res, 201, {{"data", {{"id", "demo-crash"}}}});
    });
    // Game sessions are the fake backend's own routes (fake_backend/session_routes.hpp).
}

}  // namespace tolvan::devserver
