// bench_install [--files N] [--mib M]
//
// The install road on loopback with a generated build of about N files and M
// MiB (default 5000 files, 1024 MiB): the cold install (files/s, MB/s, ratio
// to the same run's limits: loopback with bodies discarded, SHA-256 on one
// core), the re-check of the installed build (checkpoint short-cut, and the
// whole pass without a checkpoint), and the v1 -> v2 update (bytes fetched
// against the build's size). One JSON line per figure.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fixtures/game_builds.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/preparation/preparation.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using Seconds = std::chrono::duration<double>;

namespace {

void print(const std::string& figure, double value, const std::string& unit, nlohmann::json extra = {}) {
    nlohmann::ordered_json line;
    line["bench"] = "install";
    line["figure"] = figure;
    line["value"] = std::round(value * 100) / 100;
    line["unit"] = unit;
    for (auto& [k, v] : extra.items()) line[k] = v;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return Seconds(std::chrono::steady_clock::now() - t0).count();
}

std::size_t manifest_files(const manifest::VersionManifest& m, std::size_t objects) {
    return (m.client_jar ? 1 : 0) + m.libraries.size() + m.mods.size() + (m.assets ? 1 : 0) + objects;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 5000, mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--files") files = std::stoul(argv[i + 1]);
        else if (arg == "--mib") mib = std::stoul(argv[i + 1]);
    }
    log::install(*log::Filter::parse("error"), {});

    // Half libraries, half asset objects, each of the same size.
    const std::size_t extra = files > 20 ? files - 20 : 1;
    fixtures::GameBuildOptions options;
    options.extra_libraries = extra / 2;
    options.extra_objects = extra - extra / 2;
    options.extra_size = std::max<std::size_t>((mib << 20) / extra, 1);
    const auto set = fixtures::make_game_builds(options);
    std::map<std::string, std::size_t> sizes;

    fake::FakeFileHost host_v1({.prefix = "/v1/"});
    fake::FakeFileHost host_v2({.prefix = "/v2/"});
    for (const auto& [path, bytes] : set.v1.files) host_v1.add_file(path, bytes);
    for (const auto& [path, bytes] : set.v2.files) {
        host_v2.add_file(path, bytes);
        sizes[path] = bytes.size();
    }
    host_v1.allow_token("tok");
    host_v2.allow_token("tok");
    fake::FakeBackend backend;
    host_v1.mount(backend.server());
    host_v2.mount(backend.server());
    backend.server().set_keep_alive_max_count(100000);
    backend.server().set_keep_alive_timeout(30);
    if (!backend.start()) return 1;
    SystemClock clock;
    auto client = net::make_curl_client(backend.client_config(), clock);
    if (!client) return 1;
    std::shared_ptr<net::HttpClient> http = *client;

    const fs::path root = fs::temp_directory_path() / ("tolvan-bench-install-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ContentRoot content(root);
    install::ChannelLocks locks;
    install::RefusedFiles refused;
    platform::SystemFileOps file_ops;
    preparation::InstallEnvironment env{content, locks, refused, file_ops, clock};
    env.sweep_store = false;
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kDownloadHost)};
    const auto install = [&](const fixtures::SignedBuild& build, const std::string& prefix) {
        download::Downloader downloader(http, nullptr, backend.url(prefix, test_pki::kDownloadHost), "tok",
                                        "2100-01-01T00:00:00Z", "", clock, settings);
        auto done = preparation::install_build(env, [](const download::InstallProgress&) {}, build.manifest,
                                               downloader, std::nullopt, {});
        if (!done) {
            std::fprintf(stderr, "install failed: %s\n", done.error().display().c_str());
            std::exit(1);
        }
    };
    std::uint64_t v1_bytes = 0;
    for (const auto& [path, bytes] : set.v1.files) v1_bytes += bytes.size();
    const std::size_t v1_objects = options.extra_objects + 3;
    const std::size_t v1_files = manifest_files(set.v1.manifest, v1_objects - 1);  // two names share one object
    const nlohmann::json build{{"files", v1_files}, {"bytes", v1_bytes}};

    // 1. Cold install of v1.
    host_v1.reset_max_in_flight();
    auto t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    const double cold = seconds_since(t0);
    const double files_per_s = static_cast<double>(v1_files) / cold;
    const double mb_per_s = mb(v1_bytes) / cold;
    const int peak = host_v1.max_in_flight();

    // Limits of the same run: the same files over loopback with bodies discarded, SHA-256 on one core.
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : set.v1.files) paths.push_back(path);
    t0 = std::chrono::steady_clock::now();
    auto loopback = preparation::run_bounded(paths.size(), preparation::kFilesInFlight, [&](std::size_t k) -> Result<void> {
        net::Request request;
        request.url = backend.url("/v1/" + paths[k], test_pki::kDownloadHost);
        request.timeout = std::chrono::milliseconds(0);
        request.stall_timeout = std::chrono::seconds(60);
        request.max_body = UINT64_MAX;
        request.target = TransportTarget::DownloadServer;
        download::bearer_header(request, "tok");
        net::BodySink sink;
        sink.on_head = [](std::uint16_t, const net::Headers&) -> Result<void> { return {}; };
        sink.on_data = [](std::string_view) -> Result<void> { return {}; };
        auto response = http->send_streaming(request, sink);
        if (!response) return fail(std::move(response.error()));
        return {};
    });
    if (!loopback) return 1;
    const double loop_s = seconds_since(t0);
    const double loopback_files_per_s = static_cast<double>(paths.size()) / loop_s;
    const double loopback_mb_s = mb(v1_bytes) / loop_s;
    std::string block(256u << 20, '\0');
    for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(k >> 12);
    t0 = std::chrono::steady_clock::now();
    download::Sha256 state;
    for (std::size_t off = 0; off < block.size(); off += 65536) state.update(std::string_view(block).substr(off, 65536));
    const auto digest = state.finish_hex();
    const double sha_mb_s = mb(block.size()) / seconds_since(t0);
    block.clear();
    block.shrink_to_fit();
    const double smallest = std::min(loopback_mb_s, sha_mb_s);

    print("cold_install_files_per_s", files_per_s, "files/s",
          {{"build", build}, {"ratio_to_loopback_files_per_s", std::round(files_per_s / loopback_files_per_s * 100) / 100}});
    print("cold_install_throughput", mb_per_s, "MB/s",
          {{"build", build}, {"peak_in_flight", peak}, {"smallest_limit", smallest == sha_mb_s ? "sha256" : "loopback"},
           {"ratio_to_smallest_limit", std::round(mb_per_s / smallest * 100) / 100}});
    print("limit_loopback_files_per_s", loopback_files_per_s, "files/s", {{"bodies", "discarded"}});
    print("limit_loopback_throughput", loopback_mb_s, "MB/s", {{"bodies", "discarded"}});
    print("limit_sha256_one_core", sha_mb_s, "MB/s", {{"digest_prefix", digest.substr(0, 8)}});

    // 2. Re-check of the installed build: the checkpoint short-cut, then the
    //    whole pass without a checkpoint (every file hashed, none fetched).
    const auto before = host_v1.request_count();
    t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    print("recheck_checkpoint", seconds_since(t0) * 1000, "ms", {{"files_checked", v1_files}});
    const fs::path channel = root / "games" / "vellmoor" / "stable";
    fs::remove(channel / ".tolvan-installed.json");
    t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    print("recheck_full_pass", seconds_since(t0) * 1000, "ms",
          {{"files_checked", v1_files}, {"requests", host_v1.request_count() - before}});

    // 3. Update to v2: patches instead of the changed files.
    t0 = std::chrono::steady_clock::now();
    install(set.v2, "/v2/");
    const double update_s = seconds_since(t0);
    std::uint64_t fetched = 0;
    for (const auto& [path, size] : sizes)
        for (const auto& request : host_v2.requests(path))
            if (request.status == 200) fetched += size;
    std::uint64_t v2_bytes = 0, changed_bytes = 0;
    for (const auto& [path, bytes] : set.v2.files) {
        if (path.starts_with("patches/")) continue;
        v2_bytes += bytes.size();
        const auto old = set.v1.files.find(path);
        if (old == set.v1.files.end() || old->second != bytes) changed_bytes += bytes.size();
    }
    print("delta_update_bytes_fetched", static_cast<double>(fetched), "bytes",
          {{"build_bytes", v2_bytes}, {"changed_files_bytes", changed_bytes},
           {"ratio_to_build", std::round(static_cast<double>(fetched) / static_cast<double>(v2_bytes) * 10000) / 10000},
           {"ms", std::round(update_s * 1000)}});
    fs::remove_all(root);
    return 0;
}
