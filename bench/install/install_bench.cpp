// bench_install [--files N] [--mib M] [--in-flight K]
//
// The install road on loopback with a generated build of about N files and M
// MiB (default 5000 files, 1024 MiB), served by Debian's nginx over HTTPS
// (bench/support/nginx_host.hpp). In the same run, after each phase has been
// written back (sync): the cold install (files/s, MB/s) and the limits that
// bound it, each measured cold: the host over loopback with bodies discarded,
// the disk's write rate into a new file of the build's size, SHA-256 on one
// core; then the re-check of the installed build (the checkpoint short-cut,
// the pass without a checkpoint with the bytes it read, and a bare lstat loop
// over the same files), and the v1 -> v2 update (bytes fetched against the
// build's size). One JSON line per figure.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/figure.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "fixtures/game_builds.hpp"
#include "support/machine_limits.hpp"
#include "support/nginx_host.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/preparation/preparation.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using Seconds = std::chrono::duration<double>;

namespace {

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("install", figure, value, unit, extra);
}

using bench::seconds_since;
double mb(std::uint64_t bytes) { return bench::megabytes(bytes); }

// Bytes this process read through system calls so far (page cache included).
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
    return 0;
}

void write_served(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t manifest_files(const manifest::VersionManifest& m, std::size_t objects) {
    return (m.client_jar ? 1 : 0) + m.libraries.size() + m.mods.size() + (m.assets ? 1 : 0) + objects;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 5000, mib = 1024, in_flight = preparation::kFilesInFlight;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--files") files = std::stoul(argv[i + 1]);
        else if (arg == "--mib") mib = std::stoul(argv[i + 1]);
        else if (arg == "--in-flight") in_flight = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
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

    const fs::path work = fs::temp_directory_path() / ("tolvan-bench-install-" + std::to_string(::getpid()));
    const fs::path served = work / "served";
    for (const auto& [path, bytes] : set.v1.files) write_served(served / "v1" / path, bytes);
    for (const auto& [path, bytes] : set.v2.files) {
        write_served(served / "v2" / path, bytes);
        sizes[path] = bytes.size();
    }
    auto host = bench::NginxHost::start(work / "nginx", served, "tok", true);
    if (!host) {
        std::fprintf(stderr, "bench_install: nginx (Debian's nginx-light) is needed as the loopback host\n");
        return 1;
    }
    SystemClock clock;
    auto client = net::make_curl_client(host->client_config(), clock);
    if (!client) return 1;
    std::shared_ptr<net::HttpClient> http = *client;

    const fs::path root = work / "content";
    fs::create_directories(root);
    ContentRoot content(root);
    install::ChannelLocks locks;
    install::RefusedFiles refused;
    platform::SystemFileOps file_ops;
    preparation::InstallEnvironment env{content, locks, refused, file_ops, clock};
    env.files_in_flight = in_flight;
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kDownloadHost)};
    const auto install = [&](const fixtures::SignedBuild& build, const std::string& prefix) {
        download::Downloader downloader(http, nullptr, host->url(prefix), "tok",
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

    // 1. Cold install of v1 (the served files were just written: the host
    //    serves them from memory, as a real one serves hot files).
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    auto cpu0 = bench::process_cpu();
    install(set.v1, "/v1/");
    const double cold = seconds_since(t0);
    const auto cold_cpu = bench::process_cpu() - cpu0;
    const double files_per_s = static_cast<double>(v1_files) / cold;
    const double mb_per_s = mb(v1_bytes) / cold;
    ::sync();

    // Limits of the same run, each cold: the same files over loopback with
    // bodies discarded and as many in flight; the disk; SHA-256 on one core.
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : set.v1.files) paths.push_back(path);
    t0 = std::chrono::steady_clock::now();
    cpu0 = bench::process_cpu();
    auto loopback = preparation::run_bounded(paths.size(), in_flight, [&](std::size_t k) -> Result<void> {
        return bench::fetch_from_host(*http, host->url("/v1/" + paths[k]), "tok");
    });
    if (!loopback) {
        std::fprintf(stderr, "loopback pass failed: %s\n", loopback.error().display().c_str());
        return 1;
    }
    const double loop_s = seconds_since(t0);
    const double loop_cpu = (bench::process_cpu() - cpu0).total();
    const double loopback_files_per_s = static_cast<double>(paths.size()) / loop_s;
    const double loopback_mb_s = mb(v1_bytes) / loop_s;
    const auto disk = bench::disk_write_limit(root, v1_bytes);
    const double disk_mb_s = disk.mb_s;
    ::sync();
    const auto sha = bench::sha256_one_core_limit();
    const double sha_mb_s = sha.mb_s;
    const double smallest = std::min({loopback_mb_s, disk_mb_s, sha_mb_s});
    const char* bound = smallest == loopback_mb_s ? "loopback" : smallest == disk_mb_s ? "disk" : "sha256";

    print("cold_install_files_per_s", files_per_s, "files/s",
          {{"build", build}, {"ratio_to_loopback_files_per_s", std::round(files_per_s / loopback_files_per_s * 100) / 100}});
    print("cold_install_throughput", mb_per_s, "MB/s",
          {{"build", build}, {"smallest_limit", bound},
           {"ratio_to_smallest_limit", std::round(mb_per_s / smallest * 100) / 100}});
    // Processor time per byte: what the install costs whatever the machine's
    // load, beside the client side of the bare loopback transfer.
    const auto ns_per_byte = [&](double cpu) { return std::round(cpu / static_cast<double>(v1_bytes) * 1e9 * 100) / 100; };
    print("cold_install_cpu", ns_per_byte(cold_cpu.total()), "ns/byte",
          {{"cpu_s", std::round(cold_cpu.total() * 100) / 100}, {"user_ns_per_byte", ns_per_byte(cold_cpu.user)},
           {"system_ns_per_byte", ns_per_byte(cold_cpu.system)},
           {"cores_busy", std::round(cold_cpu.total() / cold * 100) / 100},
           {"loopback_client_ns_per_byte", ns_per_byte(loop_cpu)}});
    // The work no install can skip, each part at its cost when measured
    // alone: receiving the bytes (the bare loopback client), writing them
    // (the disk limit's thread) and hashing them once (the SHA-256 limit's).
    // Against the install's own processor time per byte, this holds whatever
    // the machine's load; the throughput ratio above does not.
    const double floor_ns = ns_per_byte(loop_cpu) + disk.cpu_ns_per_byte + sha.cpu_ns_per_byte;
    print("cpu_floor", floor_ns, "ns/byte",
          {{"loopback_client", ns_per_byte(loop_cpu)},
           {"disk_write", std::round(disk.cpu_ns_per_byte * 100) / 100},
           {"sha256", std::round(sha.cpu_ns_per_byte * 100) / 100},
           {"ratio_to_install_cpu", std::round(floor_ns / (cold_cpu.total() / static_cast<double>(v1_bytes) * 1e9) * 100) / 100}});
    print("limit_loopback_files_per_s", loopback_files_per_s, "files/s", {{"host", "nginx"}, {"bodies", "discarded"}});
    print("limit_loopback_throughput", loopback_mb_s, "MB/s", {{"host", "nginx"}, {"bodies", "discarded"}});
    print("limit_disk_write", disk_mb_s, "MB/s", {{"fsync", false}, {"bytes", v1_bytes}});
    print("limit_sha256_one_core", sha_mb_s, "MB/s");

    // 2. Re-check of the installed build: the checkpoint short-cut, then the
    //    pass without a checkpoint (which trusts the size and time recorded
    //    for each file and reads only what does not match), then a bare lstat
    //    of every installed file for comparison.
    t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    print("recheck_checkpoint", seconds_since(t0) * 1000, "ms", {{"files_checked", v1_files}});
    const fs::path channel = root / "games" / "vellmoor" / "stable";
    fs::remove(channel / ".tolvan-installed.json");
    const auto read_before = bytes_read();
    t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    const double full_ms = seconds_since(t0) * 1000;
    const std::uint64_t read_bytes = bytes_read() - read_before;
    std::vector<fs::path> installed;
    for (auto it = fs::recursive_directory_iterator(channel); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) installed.push_back(it->path());
    t0 = std::chrono::steady_clock::now();
    std::size_t present = 0;
    for (const auto& path : installed) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) ++present;
    }
    const double lstat_ms = seconds_since(t0) * 1000;
    print("recheck_full_pass", full_ms, "ms",
          {{"files_checked", v1_files}, {"bytes_read", read_bytes}, {"build_bytes", v1_bytes},
           {"ratio_to_lstat_loop", std::round(full_ms / lstat_ms * 10) / 10}});
    print("recheck_lstat_loop", lstat_ms, "ms", {{"files", present}});

    // 3. Update to v2: patches instead of the changed files.
    t0 = std::chrono::steady_clock::now();
    install(set.v2, "/v2/");
    const double update_s = seconds_since(t0);
    std::uint64_t fetched = 0;
    {
        std::ifstream log(host->access_log());
        std::string uri;
        int status = 0;
        std::uint64_t sent = 0;
        while (log >> uri >> status >> sent)
            if (uri.starts_with("/v2/") && (status == 200 || status == 206)) fetched += sent;
    }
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
    host.reset();
    fs::remove_all(work);
    return 0;
}
