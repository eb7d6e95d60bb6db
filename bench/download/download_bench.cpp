// Downloads a generated file set (many small files, a few large ones) from
// Debian's nginx over HTTPS on loopback (bench/support/nginx_host.hpp) with 24
// transfers in flight, and measures in the same run, each cold, what bounds it
// on this machine: the host's loopback throughput (bodies discarded), the
// disk's write rate into a new file of the set's size, SHA-256 on one core
// and on the cores the transfers in flight hash on.
// Per file, beside the bytes: the same transfers each hashed into one new
// file with nothing else (open, write, close: the least a verified download
// does), to tell the downloader's own per-file steps from the machine's cost
// of creating that many files. One JSON line per figure on standard output.
//
//   bench_download [small_files=3000] [large_files=4] [large_mib=32]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "download/download.hpp"
#include "support/figure.hpp"
#include "support/machine_limits.hpp"
#include "support/nginx_host.hpp"
#include "support/work_folder.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::size_t kInFlight = 24;

struct File {
    std::string path;
    std::string hash;
    std::size_t size = 0;
};

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("download", figure, value, unit, extra);
}

double mb(std::uint64_t bytes) { return bench::megabytes(bytes); }

// Runs `job(k)` for k in [0, count) with kInFlight at once; returns seconds.
template <typename Job>
double run_parallel(std::size_t count, Job job) {
    rt::BoundedRunner runner(kInFlight, "bench");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < count; ++k) runner.push([&job, k](std::stop_token) { return job(k); });
    if (auto done = runner.finish(); !done) {
        std::fprintf(stderr, "bench failed: %s\n", done.error().display().c_str());
        std::exit(1);
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t small_files = argc > 1 ? std::stoul(argv[1]) : 3000;
    const std::size_t large_files = argc > 2 ? std::stoul(argv[2]) : 4;
    const std::size_t large_mib = argc > 3 ? std::stoul(argv[3]) : 32;
    log::install(*log::Filter::parse("error"), {});

    // The file set, from a fixed seed: small files of 1 to 64 KiB, a few large ones.
    const fs::path work = bench::work_folder("download");
    const fs::path served = work / "served";
    std::mt19937_64 rng(42);
    std::vector<File> files;
    std::uint64_t small_bytes = 0, large_bytes = 0;
    const auto make = [&](std::string path, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t k = 0; k < size; k += 8) {
            const auto v = rng();
            std::memcpy(bytes.data() + k, &v, std::min<std::size_t>(8, size - k));
        }
        files.push_back({path, tolvan::sha256_hex(bytes), size});
        fs::create_directories((served / "files" / path).parent_path());
        std::ofstream(served / "files" / path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
    };
    for (std::size_t k = 0; k < small_files; ++k) {
        const std::size_t size = 1024 + rng() % (63 * 1024);
        small_bytes += size;
        make("small/" + std::to_string(k) + ".bin", size);
    }
    for (std::size_t k = 0; k < large_files; ++k) {
        large_bytes += large_mib << 20;
        make("large/" + std::to_string(k) + ".bin", large_mib << 20);
    }
    auto host = bench::NginxHost::start(work / "nginx", served, "tok");
    if (!host) {
        std::fprintf(stderr, "bench_download: nginx (Debian's nginx-light) is needed as the loopback host\n");
        return 1;
    }
    SystemClock clock;
    auto client = net::make_curl_client(host->client_config(), clock);
    if (!client) return 1;
    std::shared_ptr<net::HttpClient> http = *client;
    const std::string base = host->url("/files/");

    const fs::path dir = work / "downloads";
    fs::create_directories(dir);
    ::sync();

    // 1. The downloader: hashing on the fly, partial file, promotion.
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kDownloadHost)};
    download::Downloader downloader(http, nullptr, base, "tok", "2100-01-01T00:00:00Z", "", clock, settings);
    auto cpu0 = bench::process_cpu();
    const double elapsed = run_parallel(files.size(), [&](std::size_t k) {
        return downloader.fetch(files[k].path, dir / files[k].path, files[k].hash);
    });
    const auto download_cpu = bench::process_cpu() - cpu0;
    const std::uint64_t total_bytes = small_bytes + large_bytes;
    const double files_per_s = static_cast<double>(files.size()) / elapsed;
    const double download_mb_s = mb(total_bytes) / elapsed;
    ::sync();

    // 2. Loopback limit of the host: the same set, same concurrency, bodies discarded.
    const auto fetch_discard = [&](const File& f) -> Result<void> {
        return bench::fetch_from_host(*http, download::join_url(base, f.path), "tok");
    };
    cpu0 = bench::process_cpu();
    const double loopback_elapsed = run_parallel(files.size(), [&](std::size_t k) { return fetch_discard(files[k]); });
    const auto loopback_cpu = bench::process_cpu() - cpu0;
    ::sync();

    // 3. The same transfers, each hashed into one new file and nothing more.
    const fs::path bare_dir = work / "bare";
    fs::create_directories(bare_dir / "small");
    fs::create_directories(bare_dir / "large");
    ::sync();
    const auto fetch_bare = [&](const File& f) -> Result<void> {
        tolvan::Sha256 state;
        int fd = -1;
        net::BodySink sink;
        sink.on_head = [&](std::uint16_t, const net::Headers&) -> Result<void> {
            fd = ::open((bare_dir / f.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return fail(error::io("open", errno));
            return {};
        };
        sink.on_data = [&](std::string_view chunk) -> Result<void> {
            state.update(chunk);
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                return fail(error::io("write", errno));
            return {};
        };
        auto fetched = bench::fetch_from_host(*http, download::join_url(base, f.path), "tok", std::move(sink));
        if (fd >= 0) ::close(fd);
        if (!fetched) return fetched;
        if (state.finish_hex() != f.hash) return fail(error::network("bare transfer: wrong bytes"));
        return {};
    };
    cpu0 = bench::process_cpu();
    const double bare_elapsed = run_parallel(files.size(), [&](std::size_t k) { return fetch_bare(files[k]); });
    const auto bare_cpu = bench::process_cpu() - cpu0;
    const double loopback_files_per_s = static_cast<double>(files.size()) / loopback_elapsed;
    const double loopback_mb_s = mb(small_bytes + large_bytes) / loopback_elapsed;

    // 4. The disk, and SHA-256 on one core and on as many cores as the
    //    transfers in flight hash on (each hashes its own file): the latter
    //    is the hashing limit.
    const double disk_mb_s = bench::disk_write_mb_s(dir, total_bytes);
    ::sync();
    const double sha_one_core_mb_s = bench::sha256_one_core_mb_s();
    const std::size_t hash_threads = bench::hashing_threads(kInFlight);
    const double sha_mb_s = std::max(sha_one_core_mb_s, bench::sha256_parallel_mb_s(hash_threads));
    host.reset();

    const double smallest_limit = std::min({loopback_mb_s, sha_mb_s, disk_mb_s});
    const char* bound = smallest_limit == loopback_mb_s ? "loopback" : smallest_limit == sha_mb_s ? "sha256" : "disk";
    const nlohmann::json set{{"small_files", small_files},
                             {"large_files", large_files},
                             {"large_mib", large_mib},
                             {"total_mb", std::round(mb(total_bytes))},
                             {"in_flight", kInFlight}};
    print(
        "files_per_s", files_per_s, "files/s",
        {{"set", set}, {"ratio_to_loopback_files_per_s", std::round(files_per_s / loopback_files_per_s * 100) / 100}});
    print("throughput", download_mb_s, "MB/s",
          {{"set", set},
           {"smallest_limit", bound},
           {"ratio_to_smallest_limit", std::round(download_mb_s / smallest_limit * 100) / 100}});
    // What one file costs one of the transfers in flight, and this process's
    // processor time per file (both include the bytes of an average file).
    const auto per_file = [&](double seconds, const bench::CpuTime& cpu) {
        const double n = static_cast<double>(files.size());
        return nlohmann::json{{"ms_per_file_per_transfer", std::round(seconds * kInFlight / n * 1e5) / 100},
                              {"cpu_us_per_file", std::round(cpu.total() / n * 1e7) / 10},
                              {"user_us_per_file", std::round(cpu.user / n * 1e7) / 10},
                              {"system_us_per_file", std::round(cpu.system / n * 1e7) / 10}};
    };
    print("downloader_per_file", elapsed * kInFlight / static_cast<double>(files.size()) * 1000, "ms/file/transfer",
          per_file(elapsed, download_cpu));
    print("bare_files_per_s", static_cast<double>(files.size()) / bare_elapsed, "files/s",
          {{"what", "each body hashed into one new file: open, write, close"},
           {"ratio_downloader_to_bare", std::round(bare_elapsed / elapsed * 100) / 100},
           {"per_file", per_file(bare_elapsed, bare_cpu)}});
    print("limit_loopback_files_per_s", loopback_files_per_s, "files/s",
          {{"host", "nginx"}, {"bodies", "discarded"}, {"per_file", per_file(loopback_elapsed, loopback_cpu)}});
    print("limit_loopback_throughput", loopback_mb_s, "MB/s", {{"host", "nginx"}, {"bodies", "discarded"}});
    print("limit_sha256_one_core", sha_one_core_mb_s, "MB/s");
    print("limit_sha256_transfer_cores", sha_mb_s, "MB/s", {{"threads", hash_threads}});
    print("limit_disk_write", disk_mb_s, "MB/s", {{"fsync", false}, {"bytes", total_bytes}});
    return 0;
}
