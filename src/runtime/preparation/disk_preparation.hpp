#pragma once

// The entry of the game installation: the channel's latest release gives the
// download base, token and optional first-install pack; then the build is
// installed (install_build). Two forms: the install command's, which can be
// cancelled and restarts once when the build was republished while it ran,
// and the launch's, which cannot be cancelled, drops "done" events and never
// fails the launch.
//
// Blocking; safe from any thread. Log target
// "tolvan_launcher_lib::runtime::preparation".

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/recent_tokens.hpp"
#include "core/result.hpp"
#include "download/download.hpp"
#include "manifest/fetch.hpp"
#include "manifest/manifest.hpp"
#include "net/http_client.hpp"
#include "runtime/preparation/install_build.hpp"

namespace tolvan::runtime::preparation {

// Where downloads go when the release does not say, and who may receive the
// download token.
struct DownloadSettings {
    std::string download_origin;  // "https://dl.example[:port]"
    std::string service_origin;   // "https://api.example[:port]"
    std::vector<std::string> token_hosts;
};

// What every preparation needs: the install's services plus the backend.
struct PreparationDeps {
    InstallEnvironment env;
    // The release record and the manifest re-read of the restart.
    std::shared_ptr<manifest::Backend> backend;
    // The download client and the download-token renewal.
    std::shared_ptr<net::HttpClient> http;
    download::RenewRequest renew;
    DownloadSettings downloads;
    // Every download token used, for the crash reports' masking.
    std::shared_ptr<RecentTokens> recent_tokens = std::make_shared<RecentTokens>();
};

// None when `pack_url` or `pack_sha256` is absent or blank.
std::optional<PackSource> pack_source_from_branch(const manifest::BranchLatest& latest);

// The download parameters of a release, each defaulted only when absent.
struct DownloadParameters {
    std::string base_url;
    std::string token;
    std::string expires_at;
    std::string renew_url;
};
DownloadParameters download_parameters(const manifest::BranchLatest& latest, const DownloadSettings& settings,
                                       std::string_view tenant, std::string_view channel);

// One preparation: release, downloader, pack, install_build. Answers the
// channel folder. `cancel` is a default token on the launch path.
[[nodiscard]] Result<fs::path> preparer_disque(const PreparationDeps& deps, const ProgressSink& sink,
                                               const std::string& tenant, const std::string& channel,
                                               const manifest::VersionManifest& manifest, std::stop_token cancel,
                                               Verification verification = Verification::Checkpoint);

// The install command's form: after ContentOutOfSync or a file past its
// size (file_too_large), the manifest is read again and, only when it was
// republished, the preparation runs once more.
// The command installs and repairs: it verifies the content of every file it
// keeps (Verification::Content).
[[nodiscard]] Result<fs::path> preparer_pour_installation(const PreparationDeps& deps, const ProgressSink& sink,
                                                          const std::string& tenant, const std::string& channel,
                                                          const manifest::VersionManifest& manifest,
                                                          std::stop_token cancel,
                                                          Verification verification = Verification::Content);

// The launch body's preparation as a plain call: the launch form without its
// log line, answering the error so the caller decides (the launch goes on).
// `cancel` is the launch's own flag.
[[nodiscard]] Result<void> prepare_for_launch(const PreparationDeps& deps, EventSink& events, const std::string& tenant,
                                              const std::string& channel, const manifest::VersionManifest& manifest,
                                              std::stop_token cancel = {});

}  // namespace tolvan::runtime::preparation
