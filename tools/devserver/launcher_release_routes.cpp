#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"
#include "self_update/updater.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::devserver {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What scripts/package.sh left in the release folder: release.json naming the
// package, its signature and the notes, each beside it.
struct PublishedRelease {
    std::string version;
    std::string package_name;
    std::string package;
    std::string signature;
    std::string notes;
    // What the program needs of the system, passed on as package.sh found it.
    nlohmann::json needs = nlohmann::json::object();
};

std::optional<PublishedRelease> load_release(const std::filesystem::path& dir, std::string& why) {
    const auto text = read_whole(dir / "release.json");
    const auto record = nlohmann::json::parse(text.value_or(""), nullptr, false);
    if (!record.is_object()) {
        why = "no readable release.json in " + dir.string();
        return std::nullopt;
    }
    PublishedRelease release;
    release.version = record.value("version", "");
    release.package_name = record.value("package", "");
    const std::string signature_name = record.value("signature", "");
    const std::string notes_name = record.value("notes", "");
    // File names only: the record cannot point outside its folder.
    for (const auto& name : {release.package_name, signature_name, notes_name})
        if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) {
            why = "release.json names a file outside its folder";
            return std::nullopt;
        }
    if (!self_update::valid_version(release.version)) {
        why = "release.json has no valid version";
        return std::nullopt;
    }
    auto package = read_whole(dir / release.package_name);
    auto signature = read_whole(dir / signature_name);
    if (!package || !signature) {
        why = "the package or its signature is missing in " + dir.string();
        return std::nullopt;
    }
    release.package = std::move(*package);
    release.signature = std::move(*signature);
    release.notes = read_whole(dir / notes_name).value_or("");
    for (const char* key : {"glibc", "glibcxx", "needs"})
        if (record.contains(key)) release.needs[key] = record[key];
    return release;
}

}  // namespace

void mount_launcher_release(DevServer& server) {
    auto& api = server.api;
    std::shared_ptr<const PublishedRelease> release;
    if (!server.launcher_release.empty()) {
        std::string why;
        auto loaded = load_release(server.launcher_release, why);
        if (!loaded) throw std::runtime_error("launcher release: " + why);
        release = std::make_shared<const PublishedRelease>(std::move(*loaded));
    }
    const int port = server.api_port;

    // Anonymous checks are allowed; a bearer that is sent must be valid. A
    // launcher at or above the published version is told there is nothing
    // newer (204), as is every launcher when the demo publishes nothing.
    api.server().Get("/api/v1/launcher/releases/latest",
                     [&api, release, port](const httplib::Request& req, httplib::Response& res) {
                         if (req.has_header("Authorization") && !api.oauth().require_bearer(req, res)) return;
                         const std::string current = req.get_param_value("current_version");
                         if (req.get_param_value("platform").empty() || req.get_param_value("arch").empty() ||
                             !self_update::valid_version(current)) {
                             res.status = 400;
                             res.set_content(R"({"error":"invalid_request"})", "application/json");
                             return;
                         }
                         if (!release || self_update::compare_versions(current, release->version) >= 0) {
                             res.status = 204;
                             return;
                         }
                         const std::string url = "https://" + std::string(test_pki::kDownloadHost) + ":" +
                                                 std::to_string(port) + "/launcher/releases/" + release->package_name;
                         nlohmann::json entry = {{"url", url}, {"signature", release->signature}};
                         entry.update(release->needs);
                         nlohmann::json body = {{"version", release->version},
                                                {"notes", release->notes},
                                                {"mandatory", false},
                                                {"platforms", {{"linux-x86_64", std::move(entry)}}}};
                         res.set_content(body.dump(), "application/json");
                     });

    // The package host is public: it needs no token, and a bearer sent to it
    // would be a leak, so it is refused.
    if (!release) return;
    api.server().Get("/launcher/releases/([^/]+)", [release](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Authorization")) {
            res.status = 400;
            res.set_content("a bearer was sent to the package host", "text/plain");
            return;
        }
        if (req.matches[1] != release->package_name) {
            res.status = 404;
            return;
        }
        res.set_content(release->package, "application/gzip");
    });
}

}  // namespace tolvan::devserver
