/*
 * Serves the demo terms of use and checks that a signed-in player accepts exactly that text. The
 * GET hands out version, body and hash; the POST must send back the same version and hash or gets
 * a 409. No acceptance is stored, so the answer depends on the request alone.
 */
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

constexpr std::string_view kVersion = "demo-2026-1";
constexpr std::string_view kBody =
    "# Conditions d'utilisation de démonstration\n\n"
    "Ce texte tient lieu des conditions d'utilisation sur le serveur de démonstration. "
    "Les comptes et les jeux servis ici n'existent que sur cette machine.\n";

std::string sha256_hex(std::string_view text) {
    // The buffer fits the largest digest OpenSSL makes, and EVP_Digest sets the length really
    // used: 32 bytes for SHA-256, so 64 characters. The two-digit format keeps leading zeros, as
    // 0x0a must give "0a".
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

void mount_licence(DevServer& server) {
    auto& api = server.api;
    api.server().Get("/api/v1/license/current", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"version", kVersion}, {"body", kBody}, {"sha256", sha256_hex(kBody)}});
    });
    api.server().Post("/api/v1/me/license/accept", [&api](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The object test comes first because value() throws on any other kind of JSON.
        if (!body.is_object() || body.value("version", "") != kVersion || body.value("sha256", "") != sha256_hex(kBody))
            return answer(res, 409, {{"error", "license_outdated"}});
        answer(res, 200, {{"accepted", true}});
    });
}

}  // namespace tolvan::devserver
