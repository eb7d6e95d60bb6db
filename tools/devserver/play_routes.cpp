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

void answer(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

ordered_json games() {
    return ordered_json::array(
        {{{"slug", "vellmoor"},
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
    ordered_json list = ordered_json::array();
    for (const char* tenant : {"vellmoor", "quorral"})
        list.push_back({{"id", user.id + "-" + tenant},
                        {"tenant", tenant},
                        {"username", user.handle},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"archived_at", nullptr},
                        {"metadata", ordered_json::object()}});
    return list;
}

// A stable, well-formed UUID per profile (the game shows it, nothing checks it).
std::string player_uuid(const std::string& profile_id) {
    const auto h = std::hash<std::string>{}(profile_id);
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(h >> 32),
                  static_cast<unsigned>(h >> 16) & 0xffff, static_cast<unsigned>(h) & 0xfff,
                  static_cast<unsigned>(h >> 4) & 0xfff, static_cast<unsigned long long>(h) & 0xffffffffffffULL);
    return text;
}

}  // namespace

void mount_play(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    http.Get("/api/v1/games", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"data", games()}});
    });
    http.Get(R"(/api/v1/games/(vellmoor|quorral)/branches)", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"data", ordered_json::array({{{"channel", "stable"}, {"tag", "stable"}}})}});
    });
    http.Get(R"(/api/v1/games/[^/]+/news)", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"data", ordered_json::array()}});
    });
    http.Get("/api/v1/landing/live-stats", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"data", {{"players_online", 1}}}});
    });
    http.Get("/api/v1/me/profiles", [&api](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        answer(res, 200, {{"data", profiles(*user)}});
    });

    // Download tokens for the build files, valid for an hour.
    http.Post(R"(/api/v1/games/([^/]+)/branches/([^/]+)/download-token)",
              [&api](const httplib::Request& req, httplib::Response& res) {
                  if (!api.oauth().require_bearer(req, res)) return;
                  const auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                               std::chrono::hours(1));
                  answer(res, 200, {{"download_token", "demo-download-token"},
                                    {"expires_at", date::format("%FT%TZ", expires)}});
              });

    // Crash reports of the demo games: accepted and forgotten.
    http.Post("/api/v1/launcher/crashes", [&api](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        answer(res, 201, {{"data", {{"id", "demo-crash"}}}});
    });

    // Game sessions: created for a profile, a handshake token for the game,
    // heartbeats and the end. Kept in no state: the demo accepts any id it issued.
    auto counter = std::make_shared<std::atomic<int>>(0);
    http.Post("/api/v1/sessions", [&api, counter](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string profile_id = body.is_object() ? body.value("profile_id", "") : "";
        const std::string id = "demo-session-" + std::to_string(++*counter);
        answer(res, 201,
               {{"data",
                 {{"id", id},
                  {"uuid", player_uuid(profile_id)},
                  {"profile", {{"id", profile_id}, {"username", user->handle}}}}}});
    });
    http.Post(R"(/api/v1/sessions/([^/]+)/(handshake|event|invalidate))",
              [&api](const httplib::Request& req, httplib::Response& res) {
                  if (!api.oauth().require_bearer(req, res)) return;
                  if (req.matches[2] == "handshake")
                      return answer(res, 200, {{"data", {{"handshake_token", "demo-handshake-" + req.matches[1].str()}}}});
                  answer(res, 200, {{"ok", true}});
              });
}

}  // namespace tolvan::devserver
