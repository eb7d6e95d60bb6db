/*
 * Serves the demo's pictures: chat uploads, GIF search, emotes and the list of trusted link
 * domains. An upload passes its checks, goes into an in-memory map under a random id, and is read
 * back through the URL given in the answer. GIFs and emotes are not stored but made on request
 * from a colour. The JSON routes want a bearer, while the routes that return image bytes do not.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using Json = nlohmann::ordered_json;

// Both limits are inclusive: 8388608 bytes and a side of 4096 pass, one more of either is refused.
constexpr std::size_t kUploadLimit = 8 * 1024 * 1024;
constexpr std::uint32_t kMaxSide = 4096;

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

struct Media {
    std::string type;
    std::string bytes;
};

// A 1×1 GIF of one colour; the demo's GIFs and emotes are scaled squares.
std::string solid_gif(unsigned char r, unsigned char g, unsigned char b) {
    // The lengths 13 and 19 are spelled out because the literals contain zero bytes, at which a
    // plain C-string constructor would stop. Keep them in step with any edit of the bytes.
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    gif += static_cast<char>(r);
    gif += static_cast<char>(g);
    gif += static_cast<char>(b);
    gif += std::string("\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 19);
    return gif;
}

// The width and height are what the search tells the page to draw. The served image is one pixel,
// so they do not come from its bytes.
struct DemoGif {
    const char* id;
    const char* title;
    unsigned char r, g, b;
    int width, height;
};

constexpr DemoGif kGifs[] = {
    {"victoire", "Victoire", 0xff, 0x7a, 0x1a, 240, 160},   {"orage", "Orage", 0x3a, 0x7b, 0xff, 240, 240},
    {"applaudir", "Applaudir", 0x3e, 0xcf, 0x8e, 200, 260}, {"danse", "Danse", 0xa0, 0x50, 0xff, 260, 180},
    {"rire", "Fou rire", 0xf0, 0x61, 0x6b, 220, 220},       {"dodo", "Bonne nuit", 0x6a, 0x4c, 0xa8, 240, 140},
};

// Width and height from a PNG, GIF or JPEG header; zeros when unknown.
std::pair<std::uint32_t, std::uint32_t> image_size(const std::string& b) {
    // The step through unsigned char matters where char is signed: 0xFF would otherwise widen to
    // 0xFFFFFFFF and spoil the shifts below.
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    // PNG keeps both sides as four bytes, highest first, from offset 16, so 00 00 01 00 reads as
    // 256. The size test covers the last byte read, at 23.
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return {u8(16) << 24 | u8(17) << 16 | u8(18) << 8 | u8(19), u8(20) << 24 | u8(21) << 16 | u8(22) << 8 | u8(23)};
    // GIF keeps two bytes a side, lowest first: F0 00 reads as 240.
    if (b.size() >= 10 && b.compare(0, 3, "GIF") == 0) return {u8(6) | u8(7) << 8, u8(8) | u8(9) << 8};
    if (b.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
        // Walks the JPEG segments that follow the two-byte start marker until one holds the frame
        // size. The bound keeps the furthest read, i + 8, inside the data.
        for (std::size_t i = 2; i + 9 < b.size();) {
            if (u8(i) != 0xFF) return {0, 0};
            const auto marker = u8(i + 1);
            const auto length = u8(i + 2) << 8 | u8(i + 3);
            // Markers C0 to CF start a frame, except C4, C8 and CC, which share the range but
            // carry no size. A frame stores its height before its width, hence the offsets 7 then
            // 5.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
                return {u8(i + 7) << 8 | u8(i + 8), u8(i + 5) << 8 | u8(i + 6)};
            // The length counts its own two bytes but not the marker's. A segment at 2 with length
            // 16 puts the next one at 20, and even a length of 0 moves forward, so the loop ends.
            i += 2 + length;
        }
    }
    return {0, 0};
}

}  // namespace

void mount_media(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    const std::string origin = demo_api_origin(server);
    // Static, so the handlers can use them without a capture after this function has returned.
    // Every access to the map takes the mutex, and entries stay until the program exits.
    static std::mutex mutex;
    static std::map<std::string, Media> uploads;

    // Chat images: a multipart form with its "file" part (the program's upload
    // command) or the raw file with its name in X-Tolvan-Upload-Filename (the
    // API proxy's upload).
    http.Post("/api/v1/me/chat/uploads", [&api, origin](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        Media media;
        std::string filename;
        if (req.is_multipart_form_data()) {
            // Exactly one part is taken, so a form with a second file is refused rather than half
            // used.
            if (!req.has_file("file") || req.files.size() != 1)
                return send_json(res, 400, {{"error", "no_file"}, {"message", "no file"}});
            const auto file = req.get_file_value("file");
            media = {file.content_type, file.content};
            filename = file.filename;
        } else {
            media = {req.get_header_value("Content-Type"), req.body};
            filename = req.get_header_value("X-Tolvan-Upload-Filename");
        }
        if (!media.type.starts_with("image/"))
            return send_json(res, 415, {{"error", "unsupported_type"}, {"message", "image uniquement"}});
        if (media.bytes.size() > kUploadLimit)
            return send_json(res, 413, {{"error", "image_too_large"}, {"message", "image_too_large"}});
        // The demo's moderation refuses any file whose name says so.
        if (filename.find("nsfw") != std::string::npos)
            return send_json(res, 422,
                             {{"error", "image_blocked_by_moderation"}, {"message", "image_blocked_by_moderation"}});
        // A header that image_size cannot read gives 0 by 0, which passes the limits, and the
        // answer then carries those zeros.
        const auto [width, height] = image_size(media.bytes);
        if (width > kMaxSide || height > kMaxSide)
            return send_json(res, 422, {{"error", "dimensions_exceeded"}, {"message", "dimensions_exceeded"}});
        // Sixteen random bytes make 32 hex digits, the length the /media/chat pattern asks for;
        // change both together.
        const std::string id = fake::random_hex(16);
        {
            std::lock_guard lock(mutex);
            // The move empties `media`, so it has to come after the checks and the size reading.
            uploads[id] = std::move(media);
        }
        send_json(res, 201, {{"data", {{"url", origin + "/media/chat/" + id}, {"width", width}, {"height", height}}}});
    });
    // Media are public like a CDN's: the page's <img> carries no bearer; the
    // upload ids are 128 random bits.
    http.Get(R"(/media/chat/([0-9a-f]{32}))", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        const auto it = uploads.find(req.matches[1]);
        if (it == uploads.end()) return send_json(res, 404, {{"error", "not_found"}});
        // Keeps browsers to the type stored with the upload instead of guessing another from the
        // bytes.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(it->second.bytes, it->second.type);
    });
    http.Get(R"(/media/(gifs|emotes)/([a-z0-9_]+)\.gif)", [](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[2];
        // The table is searched for both folders. After that any emote name gets the same yellow
        // square, which is how the codes listed by /api/v1/emotes find an image, while an unknown
        // GIF is a 404.
        for (const auto& g : kGifs)
            if (name == g.id) return res.set_content(solid_gif(g.r, g.g, g.b), "image/gif");
        if (req.matches[1] == "emotes") return res.set_content(solid_gif(0xff, 0xd2, 0x3f), "image/gif");
        send_json(res, 404, {{"error", "not_found"}});
    });

    // GIF search from the few local images: an empty query or "trending" lists them all.
    auto gif_list = [origin](const std::string& query, int limit, int offset) {
        Json data = Json::array();
        int skipped = 0;
        for (const auto& g : kGifs) {
            // Only the title is lowered here, so the caller must pass a lower-case query. "nuit"
            // finds "Bonne nuit" by its title, and "dodo" finds the same entry by its id.
            std::string title = g.title;
            for (auto& c : title) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!query.empty() && title.find(query) == std::string::npos &&
                std::string(g.id).find(query) == std::string::npos)
                continue;
            // Counts matches, not table rows. With an empty query, offset 2 and limit 2, the first
            // two entries are skipped, the next two are returned and the fifth ends the loop.
            if (skipped++ < offset) continue;
            if (static_cast<int>(data.size()) >= limit) break;
            const std::string url = origin + "/media/gifs/" + g.id + ".gif";
            data.push_back({{"id", std::string("demo-") + g.id},
                            {"title", g.title},
                            {"preview_url", url},
                            {"full_url", url},
                            {"width", g.width},
                            {"height", g.height}});
        }
        // The count is the size of this page, not the number of all matches.
        return Json{{"data", data}, {"pagination", {{"count", data.size()}, {"offset", offset}}}};
    };
    // Out-of-range limits are pulled in and unreadable ones ignored: "0" gives 1, "500" gives 50,
    // "abc" gives 24. The catch is needed because stoi throws on text and on overflow.
    auto limit_of = [](const httplib::Request& req) {
        try {
            return req.has_param("limit") ? std::clamp(std::stoi(req.get_param_value("limit")), 1, 50) : 24;
        } catch (...) {
            return 24;
        }
    };
    http.Get("/api/v1/giphy/trending", [&api, gif_list, limit_of](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        send_json(res, 200, gif_list("", limit_of(req), 0));
    });
    http.Get("/api/v1/giphy/search", [&api, gif_list, limit_of](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        std::string q = req.get_param_value("q");
        for (auto& c : q) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int offset = 0;
        // An unreadable offset throws before the assignment, so it stays 0, and a negative one is
        // raised to 0.
        try {
            offset = req.has_param("offset") ? std::max(0, std::stoi(req.get_param_value("offset"))) : 0;
        } catch (...) {}
        send_json(res, 200, gif_list(q, limit_of(req), offset));
    });

    http.Get("/api/v1/emotes", [&api, origin](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        Json data = Json::array();
        for (const char* code : {"gg", "vellmoor_hype", "lanterne"})
            data.push_back(
                {{"code", code}, {"tenant", "vellmoor"}, {"url", origin + "/media/emotes/" + code + ".gif"}});
        data.push_back(
            {{"code", "quorral_wave"}, {"tenant", "quorral"}, {"url", origin + "/media/emotes/quorral_wave.gif"}});
        send_json(res, 200, {{"data", data}});
    });

    // The web domains whose links open without a warning.
    http.Get("/api/v1/safe-domains", [&api](const httplib::Request& req, httplib::Response& res) {
        if (!api.oauth().require_bearer(req, res)) return;
        send_json(res, 200,
                  {{"data", {{"trusted_suffixes", Json::array({"tolvan.app", "vellmoor.test", "quorral.test"})}}}});
    });
}

}  // namespace tolvan::devserver
