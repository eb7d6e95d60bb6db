// The player's skin wardrobe, one per profile, kept for as long as the demo
// runs. Uploads are checked as the service checks them: a PNG by its bytes,
// at most 100 KiB, in a skin's dimensions, within the quota.

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "fixtures/skin_png.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using nlohmann::ordered_json;

// The two demo skins count towards the quota, so a fresh wardrobe has room for three uploads.
constexpr std::size_t kQuota = 5;
constexpr std::size_t kMaxBytes = 102'400;
// Counted in characters, not bytes: 60 times "é" takes 120 bytes and still passes.
constexpr std::size_t kMaxName = 60;

// The picture is kept only as the data URL in url; size_bytes is the size of the PNG itself, not
// of the longer base64 text. A skin without a name has nullopt there, which the answers give as
// null.
struct Skin {
    std::string id;
    std::optional<std::string> name;
    std::string url;
    std::string model;
    std::size_t size_bytes = 0;
    std::string created_at;
};

// Once the demo skins are in, selected holds the id of a skin in the list: select takes an id it
// has just found and delete refuses the worn one. A new route must keep this, or skin_metadata
// finds nothing to show.
struct Wardrobe {
    std::vector<Skin> skins;
    std::string selected;
};

// The mutex guards the map and next_id together. The counter is shared by the profiles, so a skin
// id is unique across wardrobes and not just within one.
struct State {
    std::mutex mutex;
    std::map<std::string, Wardrobe> by_profile;
    int next_id = 1;
};

// Built on the first call and shared by the routes and skin_metadata, so both see the same
// wardrobes.
State& state() {
    static State s;
    return s;
}

std::string data_url(const std::string& png) {
    // The encoded length includes the terminating NUL: 3 bytes of input give 4 characters and a
    // buffer of 5.
    std::string b64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Cuts the string at that NUL, which would otherwise end up inside the URL.
    b64.resize(std::char_traits<char>::length(b64.c_str()));
    // The launcher's window cannot reach the demo's host for images, so the
    // textures travel inline.
    return "data:image/png;base64," + b64;
}

// Two demo skins the first time a profile's wardrobe is read; the first is worn.
Wardrobe& wardrobe_of(State& s, const std::string& profile_id) {
    // The caller holds the lock, since even a read may insert here. The returned reference
    // outlives later insertions because std::map does not move its elements.
    auto [it, fresh] = s.by_profile.try_emplace(profile_id);
    if (fresh) {
        const fixtures::SkinColours looks[] = {{{214, 160, 120}, {60, 30, 10}, {200, 40, 40}},
                                               {{90, 200, 110}, {240, 210, 40}, {30, 120, 60}}};
        const char* names[] = {"Chevalier", "Rôdeur"};
        for (int i = 0; i < 2; ++i) {
            const std::string png = fixtures::skin_png(looks[i]);
            it->second.skins.push_back({"skn_" + std::to_string(s.next_id++), names[i], data_url(png), "classic",
                                        png.size(), "2026-01-02T10:00:00Z"});
        }
        // The ids come from the running counter, so the worn one is read back from the list: the
        // first profile gets skn_1 and skn_2 and wears skn_1.
        it->second.selected = it->second.skins.front().id;
    }
    return it->second;
}

// "selected" is worked out from the wardrobe rather than stored in the skin, so changing the worn
// skin updates one string and no flags.
ordered_json skin_json(const Skin& k, const Wardrobe& w) {
    return {{"id", k.id},
            {"name", k.name ? ordered_json(*k.name) : ordered_json(nullptr)},
            {"url", k.url},
            {"model", k.model},
            {"size_bytes", k.size_bytes},
            {"created_at", k.created_at},
            {"selected", k.id == w.selected}};
}

// With a file_error the body also gets errors.file, a list holding that one message; without it
// the "errors" key is left out.
void problem(httplib::Response& res, int status, const std::string& title, const std::string& file_error = {}) {
    ordered_json body = {{"type", "about:blank"}, {"title", title}, {"status", status}};
    if (!file_error.empty()) body["errors"] = {{"file", ordered_json::array({file_error})}};
    answer_json(res, status, body);
}

// Big-endian, as PNG stores its numbers: 00 00 00 40 reads as 64. The casts to unsigned char keep
// bytes from 0x80 up from being sign-extended. The caller makes sure four bytes are there.
std::uint32_t read32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

struct PngSize {
    std::uint32_t width = 0, height = 0;
};

// The dimensions of a PNG whose chunks are all whole with a matching CRC,
// IHDR first, image data present, up to IEND; nothing otherwise.
std::optional<PngSize> read_png(std::string_view b) {
    // 8 bytes of signature plus a whole IHDR chunk: 4 of length, 4 of type, 13 of data and 4 of
    // CRC.
    if (b.size() < 8 + 25 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    std::size_t at = 8;
    bool first = true, data = false;
    PngSize size;
    // A chunk takes 12 bytes besides its data, so this condition makes the length and type
    // readable and keeps the subtraction below from wrapping.
    while (at + 12 <= b.size()) {
        const std::uint32_t length = read32(b, at);
        // Compared by subtraction, because length comes from the file and adding it to at could
        // overflow where size_t has 32 bits.
        if (length > b.size() - at - 12) return std::nullopt;
        const std::string_view type = b.substr(at + 4, 4);
        // The CRC covers the type and the data but not the length, hence 4 + length bytes from the
        // type on; the stored value follows the data.
        if (fixtures::png_crc32(b.substr(at + 4, 4 + length)) != read32(b, at + 8 + length)) return std::nullopt;
        // One comparison refuses both a first chunk that is not IHDR and a second IHDR further on.
        if (first != (type == "IHDR")) return std::nullopt;
        if (first) {
            if (length != 13) return std::nullopt;
            size = {read32(b, at + 8), read32(b, at + 12)};
        }
        first = false;
        if (type == "IDAT") data = true;
        if (type == "IEND") return data ? std::optional(size) : std::nullopt;
        // From 8, an IHDR of 13 data bytes leads to 33, where the next chunk starts.
        at += 12 + length;
    }
    // Fewer than 12 bytes were left and no IEND had come: the file is cut short.
    return std::nullopt;
}

bool skin_dimensions(PngSize s) {
    return (s.width == 64 || s.width == 128) && (s.height == s.width || s.height * 2 == s.width);
}

// A name: trimmed, at most 60 characters of valid UTF-8, no control
// characters; empty gives no name.
std::optional<std::optional<std::string>> read_name(const std::string& raw) {
    const auto first = raw.find_first_not_of(" \t");
    // Two levels of optional: an empty outer one means the name is refused, an empty inner one
    // means it is accepted as "no name". Callers test the outer and store the inner.
    if (first == std::string::npos) return std::optional<std::string>();
    const std::string name = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so "ô" takes two bytes
        // and "Rôdeur" counts as 6 characters in 7 bytes. A continuation byte in lead position
        // gives 0 and is refused.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test comes before the loop below, which reads the n - 1 bytes that follow.
        if (n == 0 || i + n > name.size() || c < 0x20 || c == 0x7f) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(name[i + k]) >> 6) != 2) return std::nullopt;
        i += n;
        ++characters;
    }
    if (characters > kMaxName) return std::nullopt;
    return std::optional<std::string>(name);
}

std::string now_text() {
    std::time_t t = std::time(nullptr);
    // gmtime_r fills this local tm, so concurrent requests share no buffer. The text is UTC and
    // takes 20 characters plus the NUL.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%FT%TZ", &tm);
    return text;
}

// The demo tenants' profiles of the signed-in player: "<user id>-<tenant>".
bool owns_profile(const fake::FakeUser& user, const std::string& profile_id) {
    return profile_id == user.id + "-vellmoor" || profile_id == user.id + "-quorral";
}

}  // namespace

// Takes the state's mutex itself, so it must not be called from a handler run by guarded: the
// mutex is not recursive. A profile seen here first gets its demo skins too.
nlohmann::ordered_json skin_metadata(const std::string& profile_id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const Wardrobe& w = wardrobe_of(s, profile_id);
    for (const auto& k : w.skins)
        if (k.id == w.selected) return {{"skin_url", k.url}};
    return ordered_json::object();
}

void mount_skins(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    // Group 1 is the profile id; the routes that add a skin id to this path read it as group 2.
    const std::string base = R"(/api/v1/me/profiles/([^/]+)/skins)";

    // Runs `body` with the wardrobe of the path's profile once the bearer and the ownership are checked.
    auto guarded = [&api](auto body) {
        // The handler outlives this function, so it holds its own copy of body; api is held by
        // reference and must outlive the routes.
        return [&api, body](const httplib::Request& req, httplib::Response& res) {
            const auto user = api.oauth().require_bearer(req, res);
            if (!user) return;
            const std::string profile_id = req.matches[1];
            // Checked before wardrobe_of, which would create a wardrobe for whatever id the path
            // names.
            if (!owns_profile(*user, profile_id)) return problem(res, 404, "Profil introuvable");
            auto& s = state();
            // Held until body returns, so the wardrobe reference and iterators into its skins stay
            // valid throughout the handler.
            std::lock_guard lock(s.mutex);
            body(req, res, s, wardrobe_of(s, profile_id));
        };
    };

    http.Get(base, guarded([](const httplib::Request&, httplib::Response& res, State&, Wardrobe& w) {
                 ordered_json list = ordered_json::array();
                 for (const auto& k : w.skins) list.push_back(skin_json(k, w));
                 answer_json(res, 200, {{"data", list}, {"meta", {{"quota", kQuota}}}});
             }));

    // The launcher posts the bytes as the body; a browser posts a form with a "file" part.
    http.Post(
        base, guarded([](const httplib::Request& req, httplib::Response& res, State& s, Wardrobe& w) {
            std::string bytes = req.body, type = req.get_header_value("Content-Type");
            if (req.is_multipart_form_data()) {
                if (!req.has_file("file")) return problem(res, 422, "Fichier manquant", "Aucun fichier reçu.");
                const auto file = req.get_file_value("file");
                bytes = file.content;
                type = file.content_type;
            }
            // A missing name reads as an empty one, which gives a skin without a name.
            const auto name = read_name(req.has_param("name") ? req.get_param_value("name") : std::string());
            if (!name) return problem(res, 422, "Nom invalide", "Le nom du skin doit faire au plus 60 caractères.");
            // Parameters after the type are dropped: "image/png; x=1" compares as "image/png".
            if (type.substr(0, type.find(';')) != "image/png")
                return problem(res, 415, "Type refusé", "Le fichier doit être un PNG.");
            // Tested before read_png, so an oversized body is not walked for its CRCs; exactly
            // 102,400 bytes still pass.
            if (bytes.size() > kMaxBytes)
                return problem(res, 413, "Fichier trop volumineux", "Le skin dépasse 100 Ko.");
            const auto size = read_png(bytes);
            if (!size) return problem(res, 422, "Image illisible", "Ce fichier n'est pas un PNG valide.");
            if (!skin_dimensions(*size))
                return problem(res, 422, "Dimensions refusées",
                               "Le skin doit mesurer 64×64, 64×32, 128×128 ou 128×64 pixels.");
            if (w.skins.size() >= kQuota)
                return problem(res, 409, "Quota atteint", "Supprime un skin pour en ajouter un nouveau.");
            // The id is taken once the checks have passed, so a refused upload uses up no number.
            Skin skin{
                "skn_" + std::to_string(s.next_id++), *name, data_url(bytes), "classic", bytes.size(), now_text()};
            w.skins.push_back(skin);
            if (w.selected.empty()) w.selected = skin.id;
            answer_json(res, 201, {{"data", skin_json(skin, w)}});
        }));

    auto find_skin = [](Wardrobe& w, const std::string& id) {
        return std::find_if(w.skins.begin(), w.skins.end(), [&](const Skin& k) { return k.id == id; });
    };

    http.Post(base + R"(/([^/]+)/select)",
              guarded([find_skin](const httplib::Request& req, httplib::Response& res, State&, Wardrobe& w) {
                  const auto skin = find_skin(w, req.matches[2]);
                  if (skin == w.skins.end()) return problem(res, 404, "Skin introuvable");
                  w.selected = skin->id;
                  answer_json(res, 200, {{"data", {{"id", skin->id}, {"url", skin->url}}}});
              }));

    http.Patch(
        base + R"(/([^/]+))",
        guarded([find_skin](const httplib::Request& req, httplib::Response& res, State&, Wardrobe& w) {
            const auto skin = find_skin(w, req.matches[2]);
            if (skin == w.skins.end()) return problem(res, 404, "Skin introuvable");
            // Parsing without exceptions turns bad JSON into a discarded value, which is not an
            // object and so gets the 422 below.
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("name") || !(body["name"].is_string() || body["name"].is_null()))
                return problem(res, 422, "Corps invalide");
            // null builds a present outer optional with an empty inner one, so it clears the name
            // just as a blank string does.
            const auto name = body["name"].is_null() ? std::optional<std::optional<std::string>>(std::in_place)
                                                     : read_name(body["name"].get<std::string>());
            if (!name) return problem(res, 422, "Nom invalide");
            skin->name = *name;
            answer_json(
                res, 200,
                {{"data",
                  {{"id", skin->id}, {"name", skin->name ? ordered_json(*skin->name) : ordered_json(nullptr)}}}});
        }));

    http.Delete(base + R"(/([^/]+))",
                guarded([find_skin](const httplib::Request& req, httplib::Response& res, State&, Wardrobe& w) {
                    const auto skin = find_skin(w, req.matches[2]);
                    if (skin == w.skins.end()) return problem(res, 404, "Skin introuvable");
                    // Must stay before the erase: it keeps selected pointing at a skin that
                    // exists.
                    if (skin->id == w.selected) return problem(res, 409, "Skin en cours d'utilisation");
                    w.skins.erase(skin);
                    res.status = 204;
                }));
}

}  // namespace tolvan::devserver
