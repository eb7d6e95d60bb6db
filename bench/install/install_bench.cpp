// bench_install [--files N] [--mib M] [--in-flight K] [--recheck-files R] [--rounds N] [--syscalls-by-name]
//               [--cold-only] [--no-orders] [--launcher-allocator]
//
// The install road on loopback with a generated build of about N files and M
// MiB (default 5000 files, 1024 MiB), served by Debian's nginx over HTTPS
// (bench/support/nginx_host.hpp). The disk's write rate into a new file of
// the build's size is measured by a separate writer process in the same
// folder: before any fixture is built, just before each measured pass, and
// after the install (the best is the limit). After each phase has
// been written back (sync): the cold install (files/s, MB/s, processor time
// and system calls per file) and, over the same files, the bare pass that
// any install must make (receive, hash, write each file, make them last
// on disk, nothing else),
// the publishing pass (the bare pass that does the install's durable work:
// the blob's name in a store, its link into the game's folder, durable
// before a checkpoint, the checkpoint written; bench/install/
// publishing_pass.hpp) in the install's durable order and in the others,
// the progress events the install built and what reached a page,
// and the host over loopback with bodies discarded, each the best of five
// rounds from cold, the three passes taking turns; SHA-256 on one core and
// on as many cores as the install hashes on at once (the smaller of the
// cores and the files in flight: the hashing limit); the re-check of the
// installed build (the checkpoint short-cut, the pass without a checkpoint,
// against a bare lstat walk of the folder); the
// re-check of a build of R small files (default 20000); and the v1 -> v2
// update (bytes fetched against the build's size). One JSON line per
// figure; every ratio printed lies in (0, 1]. Where the machine's other work
// made two sides of a ratio contradict each other, the ratio is null and its
// "_unknown" member says why; on a quiet machine that ends the bench with a
// failure (the measure is wrong).

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
// Under callgrind (--callgrind) the install and the publishing pass are
// counted apart: instructions are counted the same however loaded the
// machine is.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLVAN_CALLGRIND 1
#endif

#include "core/durable.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "fixtures/game_builds.hpp"
#include "install/curl_pass.hpp"
#include "install/page_model.hpp"
#include "install/publishing_pass.hpp"
#include "platform/file_links.hpp"
#include "platform/file_ops.hpp"
#include "platform/memory.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/preparation/preparation.hpp"
#include "support/figure.hpp"
#include "support/machine_limits.hpp"
#include "support/nginx_host.hpp"
#include "support/process_status.hpp"
#include "support/release_logging.hpp"
#include "support/syscall_counter.hpp"
#include "support/work_folder.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using tolvan::bench::CurlPass;
using Seconds = std::chrono::duration<double>;

namespace {

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("install", figure, value, unit, extra);
}

using bench::merged;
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

// What `find DIR -printf '%s'` does: read every folder, lstat every entry
// relative to its folder. Counts the regular files.
std::size_t lstat_walk(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    std::size_t files = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) ++files;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (sub >= 0) files += lstat_walk(sub);
        }
    }
    ::closedir(dir);
    return files;
}

struct Walk {
    double ms = 0;
    double cpu_ms = 0;
    std::size_t files = 0;
};

// The best of three walks: the folder is in the cache after the first.
Walk timed_lstat_walk(const fs::path& folder) {
    Walk best{1e300, 1e300, 0};
    for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = bench::thread_cpu_seconds();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::size_t files = fd >= 0 ? lstat_walk(fd) : 0;
        const double ms = seconds_since(t0) * 1000;
        const double cpu_ms = (bench::thread_cpu_seconds() - cpu0) * 1000;
        best = {std::min(best.ms, ms), std::min(best.cpu_ms, cpu_ms), files};
    }
    return best;
}

// The work no install can skip, done bare: receive each file over a
// client of the same kind, hash it, write it into a new file of `folder` in
// writes as large as the install's (a file of up to 256 KiB in one).
Result<void> bare_receive_hash_write(net::HttpClient& http, const std::string& url, const fs::path& file,
                                     platform::CompletedWriteback& writeback) {
    thread_local std::vector<char> buffer(256 * 1024);
    tolvan::Sha256 state;
    std::FILE* out = nullptr;
    std::uint64_t written = 0;
    net::BodySink sink;
    sink.on_head = [&](std::uint16_t, const net::Headers&) -> Result<void> {
        out = std::fopen(file.c_str(), "wbe");
        if (!out) return fail(error::io("open " + file.string(), errno));
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        return {};
    };
    sink.on_data = [&](std::string_view chunk) -> Result<void> {
        state.update(chunk);
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return fail(error::io("write", errno));
        written += chunk.size();
        return {};
    };
    auto fetched = bench::fetch_from_host(http, url, "tok", std::move(sink));
    // As the install does, a complete file's writeback starts in the
    // install's order: the flush at the end of the pass then finds as much
    // left as the install's.
    if (out && fetched && std::fflush(out) == 0) writeback.completed(::fileno(out), written);
    if (out) std::fclose(out);
    if (!fetched) return fetched;
    if (state.finish_hex().empty()) return fail(error::internal("no digest"));
    return {};
}

// System calls per file, or none with the reason when the kernel's counter
// could not be read: a missing count must never read as a small one.
// How the system calls were counted: the kernel's tracepoint, or strace over
// a pass of its own where the tracepoint is missing.
const char* syscalls_by = "raw_syscalls tracepoint";

nlohmann::json syscall_fields(std::optional<std::uint64_t> calls, std::size_t files) {
    if (!calls)
        return {{"syscalls_per_file", nullptr},
                {"syscalls_unknown",
                 "neither the raw_syscalls tracepoint (tracefs: mount -t tracefs nodev /sys/kernel/tracing) "
                 "nor strace could count"}};
    return {{"syscalls_per_file", std::round(static_cast<double>(*calls) / static_cast<double>(files) * 10) / 10},
            {"syscalls_counted_by", syscalls_by}};
}

std::optional<std::uint64_t> calls_since(const bench::SyscallCounter& counter, std::optional<std::uint64_t> before) {
    const auto now = counter.count();
    if (!now || !before) return std::nullopt;
    return *now - *before;
}

// Ends the bench over a failure, saying which: a bare exit code left a
// run that failed after minutes with nothing to go on.
[[noreturn]] void give_up(const char* what, const LauncherError& error) {
    std::fprintf(stderr, "bench_install: %s: %s\n", what, error.display().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 5000, mib = 1024, in_flight = runtime::preparation::kFilesInFlight, recheck_files = 20000;
    int round_count = 5;
    bool syscalls_by_name = false, cold_only = false, orders = true, callgrind = false, launcher_allocator = false;
    constexpr const char* usage =
        "usage: bench_install [--files N] [--mib M] [--in-flight K] [--recheck-files R] [--rounds N]\n"
        "                     [--syscalls-by-name] [--cold-only] [--no-orders] [--callgrind]\n"
        "                     [--launcher-allocator]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Anything else must not start a bench that fills the disk.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--syscalls-by-name") {
            syscalls_by_name = true;
            continue;
        }
        // The first install and the passes beside it, nothing after them.
        if (arg == "--cold-only") {
            cold_only = true;
            continue;
        }
        // One install and one publishing pass, each counted by callgrind, then the end.
        if (arg == "--callgrind") {
            callgrind = true;
            continue;
        }
        // With the allocator settings the launcher takes at its start (a
        // few arenas, fixed trim and mapping thresholds) instead of glibc's
        // own: its arenas' locks and trims cost the install futex calls and
        // faults that glibc's defaults do not.
        if (arg == "--launcher-allocator") {
            launcher_allocator = true;
            continue;
        }
        // Without the publishing pass's other durable orders.
        if (arg == "--no-orders") {
            orders = false;
            continue;
        }
        const bool takes_value =
            arg == "--files" || arg == "--mib" || arg == "--in-flight" || arg == "--recheck-files" || arg == "--rounds";
        if (!takes_value || i + 1 >= argc) {
            std::fprintf(stderr, "bench_install: %s %s\n%s", takes_value ? "no value after" : "unknown option",
                         arg.c_str(), usage);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--files") files = std::stoul(value);
        else if (arg == "--mib") mib = std::stoul(value);
        else if (arg == "--in-flight") in_flight = std::max<std::size_t>(1, std::stoul(value));
        else if (arg == "--recheck-files") recheck_files = std::stoul(value);
        else if (arg == "--rounds") round_count = std::max(1, std::stoi(value));
    }
    // Before any thread, as the launcher does.
    if (launcher_allocator) platform::limit_allocator_retention();
    const fs::path work = bench::work_folder("install");
    const fs::path root = work / "content";
    fs::create_directories(root);
    // The disk first, by a separate writer, while this process holds nothing
    // and has no thread yet.
    ::sync();
    auto disk = bench::disk_write_limit(root, static_cast<std::uint64_t>(mib) << 20);
    ::sync();
    if (disk.mb_s <= 0) {
        std::fprintf(stderr, "bench_install: the disk writer failed in %s\n", root.c_str());
        return 1;
    }
    // Logging as a release logs, its console to a pipe as under `make run`:
    // the per-file lines are part of what an install costs.
    if (!bench::install_release_logging(work / "logs")) {
        std::fprintf(stderr, "bench_install: cannot give standard output to the logging\n");
        return 1;
    }

    // Half libraries, half asset objects, each of the same size.
    const std::size_t extra = files > 20 ? files - 20 : 1;
    fixtures::GameBuildOptions options;
    options.extra_libraries = extra / 2;
    options.extra_objects = extra - extra / 2;
    options.extra_size = std::max<std::size_t>((mib << 20) / extra, 1);
    options.pack = false;
    auto set = fixtures::make_game_builds(options);
    // The re-check's build: many small files, under another tenant.
    fixtures::GameBuildOptions small_options;
    small_options.tenant = "quorral";
    small_options.extra_libraries = recheck_files / 2;
    small_options.extra_objects = recheck_files - recheck_files / 2;
    small_options.extra_size = 512;
    small_options.pack = false;
    auto small = fixtures::make_game_builds(small_options);

    const fs::path served = work / "served";
    for (const auto& [path, bytes] : set.v1.files) write_served(served / "v1" / path, bytes);
    for (const auto& [path, bytes] : set.v2.files) write_served(served / "v2" / path, bytes);
    for (const auto& [path, bytes] : small.v1.files) write_served(served / "small" / path, bytes);
    // What the figures need of the bytes, before they are let go: the host
    // serves them from disk, and two gigabytes held for nothing were what
    // ran a 50,000-file run out of memory on a shared machine.
    // The build's bytes, and what its files take on disk in whole blocks.
    std::uint64_t v1_bytes = 0, v1_blocks = 0;
    for (const auto& [path, bytes] : set.v1.files) {
        v1_bytes += bytes.size();
        v1_blocks += (bytes.size() + 4095) / 4096 * 4096;
    }
    std::uint64_t v2_bytes = 0, changed_bytes = 0;
    for (const auto& [path, bytes] : set.v2.files) {
        if (path.starts_with("patches/")) continue;
        v2_bytes += bytes.size();
        const auto old = set.v1.files.find(path);
        if (old == set.v1.files.end() || old->second != bytes) changed_bytes += bytes.size();
    }
    // The digests sha256sum checks the curl pass's files against, in the
    // order of the files.
    std::vector<std::string> v1_digests;
    for (const auto& [path, bytes] : set.v1.files) v1_digests.push_back(sha256_hex(bytes));
    for (auto* held : {&set.v1.files, &set.v2.files, &small.v1.files, &small.v2.files})
        for (auto& [path, bytes] : *held) std::string().swap(bytes);
    ::malloc_trim(0);
    auto host = bench::NginxHost::start(work / "nginx", served, "tok", bench::AccessLog::Immediate);
    if (!host) {
        std::fprintf(stderr, "bench_install: nginx (Debian's nginx-light) is needed as the loopback host\n");
        return 1;
    }
    // The same files from a host that offers HTTP/2 too, for the last pass.
    auto both = bench::NginxHost::start(work / "nginx-h2", served, "tok", bench::AccessLog::Off,
                                        bench::HttpOffer::Http1AndHttp2);
    // Counts this process's threads from here on, not the hosts' processes.
    const bench::SyscallCounter syscalls;
    SystemClock clock;
    auto client = net::make_curl_client(host->client_config(), clock);
    if (!client) give_up("a new HTTP client", client.error());
    std::shared_ptr<net::HttpClient> http = *client;

    ContentRoot content(root);
    runtime::install::ChannelLocks locks;
    runtime::install::RefusedFiles refused;
    platform::SystemFileOps file_ops;
    runtime::preparation::InstallEnvironment env{content, locks, refused, file_ops, clock};
    env.files_in_flight = in_flight;
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kDownloadHost)};
    // The progress events the last install reported, by stage, and what of
    // them the window's page feed built and delivered.
    std::map<std::string, std::uint64_t> progress_events;
    std::mutex progress_mutex;
    bench::PageModel page;
    const auto install = [&](const fixtures::SignedBuild& build, const std::string& prefix,
                             const bench::NginxHost* via = nullptr) {
        download::Downloader downloader(http, nullptr, (via ? via : &*host)->url(prefix), "tok", "2100-01-01T00:00:00Z",
                                        "", clock, settings);
        {
            std::lock_guard lock(progress_mutex);
            progress_events.clear();
        }
        page.reset();
        // As the install command's sink, into the page feed.
        const auto to_page = runtime::preparation::launch_progress_sink(page, build.manifest.game, "stable");
        const auto count_event = [&](const download::InstallProgress& event) {
            {
                std::lock_guard lock(progress_mutex);
                ++progress_events[event.stage];
            }
            to_page(event);
        };
        auto done = runtime::preparation::install_build(env, count_event, build.manifest, downloader, std::nullopt, {});
        if (!done) {
            std::fprintf(stderr, "install failed: %s\n", done.error().display().c_str());
            std::exit(1);
        }
    };
    // The disk, measured again just before a pass. On a guest that hands
    // freed memory back to its host (this bench's machines), a page written
    // again costs about 10 us while the host backs it anew: with the fixture
    // held, a gigabyte of new page cache cost about 3.7 ns/byte instead of
    // 0.5, so whichever pass ran first paid for the machine. The writer's file, removed, leaves the pages the pass
    // then takes as a machine that has run a while has them, for every pass.
    const auto disk_before_pass = [&] {
        if (const auto again = bench::disk_write_limit(root, static_cast<std::uint64_t>(mib) << 20);
            again.mb_s > disk.mb_s)
            disk = again;
        ::sync();
    };
    const std::size_t v1_objects = options.extra_objects + 3;
    const std::size_t v1_files = manifest_files(set.v1.manifest, v1_objects - 1);  // two names share one object
    const nlohmann::json build{
        {"files", v1_files}, {"bytes", v1_bytes}, {"allocator", launcher_allocator ? "launcher" : "glibc defaults"}};

    // Every pass writes into new folders, as a first install does on a
    // player's disk: a round's tree is moved aside, not deleted, until the
    // end. Deleted just before the next pass, it freed the inodes that pass
    // then allocated, and ext4 skips recently freed inodes (a quarter of the
    // install's processor time at 20,000 files went to that search).
    // Only when the disk could not hold the next pass are the oldest trees
    // deleted, before the sync that precedes the pass: at 50,000 files each
    // tree takes a fifth more than the build's bytes in whole blocks, and the
    // trees of three rounds filled a 30 GiB disk in the third, whose passes
    // then failed on a full disk.
    const fs::path aside = work / "aside";
    fs::create_directories(aside);
    std::size_t moved_aside = 0, removed_aside = 0;
    const auto move_aside = [&](const fs::path& tree) {
        std::error_code ec;
        fs::rename(tree, aside / std::to_string(moved_aside++), ec);
        if (ec) fs::remove_all(tree, ec);
    };
    const auto free_bytes = [&]() -> std::uint64_t {
        struct statvfs st {};
        if (::statvfs(work.c_str(), &st) != 0) return 0;
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    };
    // A pass's tree, the disk writer's file beside it, and room to spare.
    const std::uint64_t pass_room = v1_blocks + v1_blocks / 2 + (static_cast<std::uint64_t>(mib) << 20) + (512u << 20);
    const auto make_room = [&] {
        while (free_bytes() < pass_room && removed_aside < moved_aside) {
            std::error_code ec;
            fs::remove_all(aside / std::to_string(removed_aside++), ec);
        }
        if (free_bytes() < pass_room) {
            std::fprintf(stderr, "bench_install: %s has %llu MiB free, a pass needs %llu MiB\n", work.c_str(),
                         static_cast<unsigned long long>(free_bytes() >> 20),
                         static_cast<unsigned long long>(pass_room >> 20));
            std::exit(1);
        }
    };
    // 1. Cold install of v1 (the served files were just written: the host
    //    serves them from memory, as a real one serves hot files), then, over
    //    the same files, the bare pass: received, hashed and written, as many
    //    in flight. Each pass is timed in rounds and the best round counts, as
    //    for the limits: a guest's neighbours only ever add to a pass (single
    //    passes of the same build on a quiet machine spread over +-10 %; of
    //    three rounds, the leanest bare round still read 0.68 to 0.82 ms per
    //    file over one quiet hour).
    //    Every round starts cold: an empty content root and a new client,
    //    whose connections open as a first install's do (handshakes, and
    //    receive windows that grow with the first megabytes).
    struct Round {
        double s = 0;
        bench::CpuTime cpu;
        bench::KernelCounts counts;
        std::optional<std::uint64_t> calls;
    };
    const auto timed_round = [&](const std::function<void()>& pass) {
        make_room();
        ::sync();
        disk_before_pass();
        Round r;
        const auto start = std::chrono::steady_clock::now();
        const auto cpu_start = bench::process_cpu();
        const auto counts_start = bench::process_counts();
        const auto calls_start = syscalls.count();
        pass();
        r.s = seconds_since(start);
        r.cpu = bench::process_cpu() - cpu_start;
        r.counts = bench::process_counts() - counts_start;
        r.calls = calls_since(syscalls, calls_start);
        ::sync();
        return r;
    };
    // Round by round, the best time and the least processor time (each its
    // own best: the machine's other work adds to both, not always together).
    struct Rounds {
        Round fastest;
        Round leanest;
        std::vector<double> seconds;
        std::vector<double> cpu_s;
        // The same rounds' processor time in user space and in the kernel.
        std::vector<double> user_s;
        std::vector<double> system_s;
        // And what the kernel counted in them.
        std::vector<std::uint64_t> minor_faults;
        std::vector<std::uint64_t> voluntary_switches;
        std::vector<std::uint64_t> involuntary_switches;
        void add(const Round& r) {
            if (seconds.empty() || r.s < fastest.s) fastest = r;
            if (seconds.empty() || r.cpu.total() < leanest.cpu.total()) leanest = r;
            seconds.push_back(std::round(r.s * 1000) / 1000);
            cpu_s.push_back(r.cpu.total());
            user_s.push_back(std::round(r.cpu.user * 1000) / 1000);
            system_s.push_back(std::round(r.cpu.system * 1000) / 1000);
            minor_faults.push_back(r.counts.minor_faults);
            voluntary_switches.push_back(r.counts.voluntary_switches);
            involuntary_switches.push_back(r.counts.involuntary_switches);
        }
    };
    const int kRounds = round_count;
    std::vector<fs::path> root_before;
    for (const auto& entry : fs::directory_iterator(root)) root_before.push_back(entry.path());
    const auto clear_root = [&] {
        std::vector<fs::path> added;
        for (const auto& entry : fs::directory_iterator(root))
            if (std::find(root_before.begin(), root_before.end(), entry.path()) == root_before.end())
                added.push_back(entry.path());
        for (const auto& path : added) move_aside(path);
    };
    // The rounds alternate, an install, a bare pass, then the loopback pass:
    // under load each pair meets about the same machine, so the install's
    // ratio to the bare pass stays a measure of the install and not of when
    // each ran.
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : set.v1.files) paths.push_back(path);
    const fs::path bare_dir = work / "bare";
    const CurlPass curl_pass(work, *host, paths, v1_digests, in_flight);
    Rounds cold_rounds;
    Rounds bare_rounds;
    Rounds curl_rounds;
    bool curl_ok = true;
    // The loopback limit is measured in the same rounds, cold, right after
    // each pair: measured apart, its best of three passes read anywhere from
    // 1,316 to 2,817 MB/s over quiet runs of one machine, once below the
    // install it bounds.
    std::vector<double> loop_rounds_s;
    std::map<std::string, std::uint64_t> cold_progress_events;
    // What the page feed built and delivered of the first install's reports.
    std::uint64_t cold_built = 0, cold_delivered = 0, cold_batches = 0;
    double cold_first_s = 0;
    // The publishing pass in each durable order, the install's first.
    const bench::PublishingPass publishing(*host, "/v1/", paths, v1_digests, in_flight);
    std::vector<bench::DurableOrder> publish_orders{bench::DurableOrder::Install};
    if (orders)
        for (const auto order : {bench::DurableOrder::WritebackThenSync, bench::DurableOrder::OneSync,
                                 bench::DurableOrder::SyncPerBatch, bench::DurableOrder::FsyncEach})
            publish_orders.push_back(order);
    std::map<bench::DurableOrder, Rounds> publish_rounds;
    const fs::path publish_dir = work / "published";
    long cold_peak_kib = 0, kept_kib = 0, kept_trimmed_kib = 0;
    bench::Limit disk_files;
    double loop_s = 1e300, loop_cpu = 0;
#ifdef TOLVAN_CALLGRIND
    if (callgrind) {
        auto fresh = net::make_curl_client(host->client_config(), clock);
        if (!fresh) give_up("a new HTTP client", fresh.error());
        http = *fresh;
        CALLGRIND_ZERO_STATS;
        install(set.v1, "/v1/");
        page.drain();
        CALLGRIND_DUMP_STATS_AT("install");
        auto publish_client = net::make_curl_client(host->client_config(), clock);
        if (!publish_client) give_up("a new HTTP client", publish_client.error());
        CALLGRIND_ZERO_STATS;
        const auto published = publishing.run(**publish_client, publish_dir, bench::DurableOrder::Install);
        CALLGRIND_DUMP_STATS_AT("publishing");
        std::fprintf(stderr, "bench_install: %s; events built %llu, delivered %llu\n",
                     published ? "counted" : published.error().display().c_str(),
                     static_cast<unsigned long long>(page.built()), static_cast<unsigned long long>(page.delivered()));
        return published ? 0 : 1;
    }
#else
    if (callgrind) {
        std::fprintf(stderr, "bench_install: built without valgrind/callgrind.h\n");
        return 1;
    }
#endif
    for (int k = 0; k < kRounds; ++k) {
        // The last round's build stays for the re-checks and the update.
        if (k > 0) clear_root();
        auto fresh = net::make_curl_client(host->client_config(), clock);
        if (!fresh) give_up("a new HTTP client", fresh.error());
        http = *fresh;
        const long anon_before_kib = bench::status_kib(::getpid(), "RssAnon:");
        cold_rounds.add(timed_round([&] {
            const bench::PeakMemory peak;
            install(set.v1, "/v1/");
            if (k == 0) cold_peak_kib = peak.rise_kib();
        }));
        if (k == 0) {
            // What the process keeps once the install is over, before and
            // after the allocator hands its free memory back as the program
            // does at the end of a disk preparation.
            kept_kib = bench::status_kib(::getpid(), "RssAnon:") - anon_before_kib;
            platform::release_free_memory();
            kept_trimmed_kib = bench::status_kib(::getpid(), "RssAnon:") - anon_before_kib;
        }
        page.drain();
        if (k == 0) {
            cold_progress_events = progress_events;
            cold_built = page.built();
            cold_delivered = page.delivered();
            cold_batches = page.batches();
            cold_first_s = cold_rounds.seconds.back();
        }

        // The same files published bare, in each order; a flush of each file
        // costs tens of seconds a round at this scale: it runs in the first.
        for (const auto order : publish_orders) {
            if (order == bench::DurableOrder::FsyncEach && k > 0) continue;
            auto publish_client = net::make_curl_client(host->client_config(), clock);
            if (!publish_client) give_up("a new HTTP client", publish_client.error());
            Result<void> published;
            publish_rounds[order].add(
                timed_round([&] { published = publishing.run(**publish_client, publish_dir, order); }));
            if (!published) {
                std::fprintf(stderr, "publishing pass (%s) failed: %s\n", bench::order_name(order),
                             published.error().display().c_str());
                return 1;
            }
            move_aside(publish_dir);
        }

        fs::create_directories(bare_dir);
        auto bare_client = net::make_curl_client(host->client_config(), clock);
        if (!bare_client) give_up("a new HTTP client", bare_client.error());
        Result<void> bare;
        bare_rounds.add(timed_round([&] {
            platform::CompletedWriteback writeback;
            bare = runtime::preparation::run_bounded(paths.size(), in_flight, [&](std::size_t i) -> Result<void> {
                return bare_receive_hash_write(**bare_client, host->url("/v1/" + paths[i]),
                                               bare_dir / std::to_string(i), writeback);
            });
            // What lies on disk lasts before anything vouches for it: the
            // install flushes its files before its checkpoint, so the pass
            // any install must make does too.
            if (bare) bare = make_durable(std::array{DurableTree{.top = bare_dir, .whole_folders = {"."}}}, in_flight);
        }));
        if (!bare) {
            std::fprintf(stderr, "bare pass failed: %s\n", bare.error().display().c_str());
            return 1;
        }
        move_aside(bare_dir);

        // The same files over loopback with bodies discarded and as many in
        // flight, on a client of its own.
        auto loop_client = net::make_curl_client(host->client_config(), clock);
        if (!loop_client) give_up("a new HTTP client", loop_client.error());
        const auto t0 = std::chrono::steady_clock::now();
        const auto cpu0 = bench::process_cpu();
        auto loopback = runtime::preparation::run_bounded(paths.size(), in_flight, [&](std::size_t i) -> Result<void> {
            return bench::fetch_from_host(**loop_client, host->url("/v1/" + paths[i]), "tok");
        });
        if (!loopback) {
            std::fprintf(stderr, "loopback pass failed: %s\n", loopback.error().display().c_str());
            return 1;
        }
        const double s = seconds_since(t0);
        loop_rounds_s.push_back(std::round(s * 1000) / 1000);
        if (s < loop_s) {
            loop_s = s;
            loop_cpu = (bench::process_cpu() - cpu0).total();
        }

        // The same files by Debian's curl and sha256sum, into a new folder.
        auto curl_round = timed_round([&] { curl_ok = curl_ok && curl_pass.run(); });
        const auto tools = curl_pass.last_cpu();
        curl_round.cpu = {curl_round.cpu.user + tools.user, curl_round.cpu.system + tools.system};
        curl_rounds.add(curl_round);
        curl_pass.move_aside(move_aside);

        // The disk's side of the same pass: as many new files, as large, by
        // as many threads, into a new folder.
        make_room();
        ::sync();
        const fs::path files_dir = work / "disk-files";
        const auto written = bench::disk_files_limit(files_dir, paths.size(),
                                                     v1_bytes / std::max<std::size_t>(paths.size(), 1), in_flight);
        if (written.mb_s > disk_files.mb_s) disk_files = written;
        move_aside(files_dir);
        ::sync();
    }
    const double cold = cold_rounds.fastest.s;
    const auto cold_cpu = cold_rounds.leanest.cpu;
    auto cold_calls = cold_rounds.leanest.calls;
    auto bare_calls = bare_rounds.leanest.calls;
    // One more install and bare pass each, untimed, counted by strace: the
    // count where the kernel's counter is missing, and the calls by name
    // when asked (--syscalls-by-name).
    using CallTable = std::map<std::string, std::uint64_t>;
    std::optional<CallTable> cold_by_name, bare_by_name, publishing_by_name;
    if (!cold_calls || !bare_calls || syscalls_by_name) {
        clear_root();
        make_room();
        ::sync();
        {
            bench::StraceCount traced;
            install(set.v1, "/v1/");
            cold_by_name = traced.finish_by_name();
        }
        fs::create_directories(bare_dir);
        auto bare_client = net::make_curl_client(host->client_config(), clock);
        if (!bare_client) give_up("a new HTTP client", bare_client.error());
        make_room();
        ::sync();
        bench::StraceCount traced;
        platform::CompletedWriteback writeback;
        auto bare = runtime::preparation::run_bounded(paths.size(), in_flight, [&](std::size_t i) -> Result<void> {
            return bare_receive_hash_write(**bare_client, host->url("/v1/" + paths[i]), bare_dir / std::to_string(i),
                                           writeback);
        });
        if (bare) bare = make_durable(std::array{DurableTree{.top = bare_dir, .whole_folders = {"."}}}, in_flight);
        bare_by_name = traced.finish_by_name();
        if (!bare) give_up("the bare pass counted by strace", bare.error());
        move_aside(bare_dir);
        if (syscalls_by_name) {
            // The publishing pass too: what the install makes beyond it is
            // its own bookkeeping.
            auto publish_client = net::make_curl_client(host->client_config(), clock);
            if (!publish_client) give_up("a new HTTP client", publish_client.error());
            make_room();
            ::sync();
            bench::StraceCount traced_publishing;
            const auto published = publishing.run(**publish_client, publish_dir, bench::DurableOrder::Install);
            publishing_by_name = traced_publishing.finish_by_name();
            if (!published) give_up("the publishing pass counted by strace", published.error());
            move_aside(publish_dir);
        }
        if (!cold_calls || !bare_calls) {
            const auto total = [](const std::optional<CallTable>& table) -> std::optional<std::uint64_t> {
                if (!table) return std::nullopt;
                return table->at("total");
            };
            cold_calls = total(cold_by_name);
            bare_calls = total(bare_by_name);
            syscalls_by = "strace, a pass of its own";
        }
    }
    const double files_per_s = static_cast<double>(v1_files) / cold;
    const double mb_per_s = mb(v1_bytes) / cold;
    const double bare_s = bare_rounds.fastest.s;
    // The install against the bare pass, pair by pair: the two passes of a
    // pair met about the same machine, so the median of the pairs' ratios
    // holds under load too, where each pass's best round is whichever round
    // met the machine at its quietest (one loaded run read 0.66 from the
    // best rounds and 0.74 from the pairs).
    std::vector<double> pair_ratios;
    for (std::size_t k = 0; k < cold_rounds.seconds.size() && k < bare_rounds.seconds.size(); ++k)
        pair_ratios.push_back(std::round(bare_rounds.seconds[k] / cold_rounds.seconds[k] * 1000) / 1000);
    auto ordered_ratios = pair_ratios;
    std::sort(ordered_ratios.begin(), ordered_ratios.end());
    const double pair_median = ordered_ratios[ordered_ratios.size() / 2];
    const double bare_cpu = bare_rounds.leanest.cpu.total();

    const double loopback_files_per_s = static_cast<double>(paths.size()) / loop_s;
    const double loopback_mb_s = mb(v1_bytes) / loop_s;
    // The other limits of the same run: SHA-256 on one core, and on the
    // install's cores.
    const auto sha = bench::sha256_one_core_limit();
    // The hashing limit is on the cores the install's transfers run on.
    const std::size_t hash_threads = bench::hashing_threads(in_flight);
    const double sha_mb_s = std::max(sha.mb_s, bench::sha256_parallel_mb_s(hash_threads));
    // The disk again, now that the install has run: the limit is the best
    // the disk did (the machine's other work makes any one low).
    ::sync();
    disk_before_pass();
    const double disk_mb_s = disk.mb_s;
    // The disk as the install meets it: the build's files, not one large file.
    const double disk_files_mb_s = disk_files.mb_s > 0 ? disk_files.mb_s : disk_mb_s;
    const double smallest = std::min({loopback_mb_s, disk_files_mb_s, sha_mb_s});
    const char* bound = smallest == loopback_mb_s ? "loopback" : smallest == disk_files_mb_s ? "disk" : "sha256";

    const auto ms_per_file = [&](double cpu) { return std::round(cpu / static_cast<double>(v1_files) * 1e6) / 1e3; };
    const auto rounds_ms_per_file = [&](const Rounds& rounds) {
        std::vector<double> out;
        for (const double cpu : rounds.cpu_s) out.push_back(ms_per_file(cpu));
        return out;
    };
    const auto ns_per_byte = [&](double cpu) {
        return std::round(cpu / static_cast<double>(v1_bytes) * 1e9 * 100) / 100;
    };
    print("cold_install_files_per_s", files_per_s, "files/s",
          merged({{"build", build}}, bench::ratio_fields("ratio_to_loopback_files_per_s", "install/loopback files/s",
                                                         files_per_s, loopback_files_per_s)));
    print("cold_install_throughput", mb_per_s, "MB/s",
          merged({{"build", build},
                  {"rounds_s", cold_rounds.seconds},
                  {"smallest_limit", bound},
                  {"loopback_mb_s", std::round(loopback_mb_s)},
                  {"disk_mb_s", std::round(disk_files_mb_s)},
                  {"disk_one_file_mb_s", std::round(disk_mb_s)},
                  {"sha256_mb_s", std::round(sha_mb_s)},
                  {"cores", bench::usable_cores()},
                  {"sha256_one_core_mb_s", std::round(sha.mb_s)}},
                 merged(bench::ratio_fields("ratio_to_smallest_limit", "install/smallest limit", mb_per_s, smallest),
                        merged({{"pair_ratios", pair_ratios}},
                               bench::ratio_fields("ratio_to_bare_pass",
                                                   "install/bare pass throughput, the median of the pairs", pair_median,
                                                   1.0)))));
    // Processor time per file and system calls per file: what the install
    // costs whatever the machine's load, against the bare pass over the
    // same files.
    print("cold_install_cpu", ms_per_file(cold_cpu.total()), "ms/file",
          merged({{"build", build},
                  {"cpu_s", std::round(cold_cpu.total() * 100) / 100},
                  {"ns_per_byte", ns_per_byte(cold_cpu.total())},
                  {"user_ns_per_byte", ns_per_byte(cold_cpu.user)},
                  {"system_ns_per_byte", ns_per_byte(cold_cpu.system)},
                  {"cores_busy", std::round(cold_rounds.fastest.cpu.total() / cold * 100) / 100},
                  {"rounds_ms_per_file", rounds_ms_per_file(cold_rounds)}},
                 syscall_fields(cold_calls, v1_files)));
    print(
        "bare_receive_hash_write_cpu", ms_per_file(bare_cpu), "ms/file",
        merged(merged({{"build", build},
                       {"ns_per_byte", ns_per_byte(bare_cpu)},
                       {"user_ns_per_byte", ns_per_byte(bare_rounds.leanest.cpu.user)},
                       {"system_ns_per_byte", ns_per_byte(bare_rounds.leanest.cpu.system)},
                       {"s", std::round(bare_s * 100) / 100},
                       {"rounds_s", bare_rounds.seconds},
                       {"rounds_ms_per_file", rounds_ms_per_file(bare_rounds)}},
                      syscall_fields(bare_calls, paths.size())),
               bench::ratio_fields("ratio_to_install_cpu", "bare/install processor time", bare_cpu, cold_cpu.total())));
    // The same build by curl and sha256sum: what the install is measured
    // beside, from the same host, in the same rounds.
    if (curl_ok) {
        const double curl_s = curl_rounds.fastest.s;
        print("curl_parallel_sha256sum", mb(v1_bytes) / curl_s, "MB/s",
              merged({{"build", build},
                      {"parallel_max", curl_pass.in_flight()},
                      {"s", std::round(curl_s * 1000) / 1000},
                      {"rounds_s", curl_rounds.seconds},
                      {"files_per_s", std::round(static_cast<double>(v1_files) / curl_s)},
                      {"cpu_ms_per_file", ms_per_file(curl_rounds.leanest.cpu.total())},
                      {"install_times_curl", std::round(curl_s / cold * 100) / 100}},
                     syscall_fields(curl_rounds.leanest.calls, paths.size())));
    } else {
        print("curl_parallel_sha256sum", 0, "MB/s", {{"value_unknown", "curl or sha256sum failed"}});
    }
    // The calls by name, per file, the install beside the bare pass, those
    // where the two differ most first.
    if (cold_by_name && bare_by_name) {
        std::vector<std::pair<std::string, double>> rows;
        const auto per_file = [&](const CallTable& table, const std::string& name) {
            const auto found = table.find(name);
            return found == table.end() ? 0.0 : static_cast<double>(found->second) / static_cast<double>(v1_files);
        };
        std::set<std::string> names;
        const CallTable none;
        const CallTable& publishing_table = publishing_by_name ? *publishing_by_name : none;
        for (const CallTable* table :
             std::array<const CallTable*, 3>{&*cold_by_name, &*bare_by_name, &publishing_table})
            for (const auto& [name, n] : *table) names.insert(name);
        for (const auto& name : names)
            rows.emplace_back(name, per_file(*cold_by_name, name) - per_file(*bare_by_name, name));
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return std::abs(a.second) > std::abs(b.second); });
        nlohmann::ordered_json by_name = nlohmann::ordered_json::array();
        for (const auto& [name, difference] : rows) {
            const auto round2 = [](double v) { return std::round(v * 100) / 100; };
            by_name.push_back({{"call", name},
                               {"install", round2(per_file(*cold_by_name, name))},
                               {"bare", round2(per_file(*bare_by_name, name))},
                               {"publishing", round2(per_file(publishing_table, name))}});
        }
        print("syscalls_by_name", per_file(*cold_by_name, "total"), "calls/file",
              {{"counted_by", "strace -c -f, a pass of its own"}, {"per_file", by_name}});
    }
    // The same floor from the parts measured alone: receiving the bytes (the
    // bare loopback client), writing them (the disk writer's processor time)
    // and hashing them once (the SHA-256 limit's).
    const double floor_ns = ns_per_byte(loop_cpu) + disk.cpu_ns_per_byte + sha.cpu_ns_per_byte;
    print("cpu_floor", floor_ns, "ns/byte",
          merged({{"loopback_client", ns_per_byte(loop_cpu)},
                  {"disk_write", std::round(disk.cpu_ns_per_byte * 100) / 100},
                  {"sha256", std::round(sha.cpu_ns_per_byte * 100) / 100}},
                 bench::ratio_fields("ratio_to_install_cpu", "floor/install processor time", floor_ns,
                                     cold_cpu.total() / static_cast<double>(v1_bytes) * 1e9)));
    // The progress events of one cold install: what crosses to the window.
    {
        std::uint64_t events = 0;
        nlohmann::json by_stage = nlohmann::json::object();
        for (const auto& [stage, n] : cold_progress_events) {
            events += n;
            by_stage[stage] = n;
        }
        // A frame of 60 Hz over the install's duration: what the page can draw.
        const double frames = cold_first_s * 60;
        print("progress_events_per_install", static_cast<double>(events), "events",
              {{"files", v1_files},
               {"per_file", std::round(static_cast<double>(events) / static_cast<double>(v1_files) * 100) / 100},
               {"by_stage", by_stage},
               {"built_and_serialised", cold_built},
               {"delivered_to_page", cold_delivered},
               {"page_batches", cold_batches},
               {"install_s", cold_first_s},
               {"serialised_per_frame", std::round(static_cast<double>(cold_built) / frames * 100) / 100}});
    }
    // The publishing pass, the install's reference, in each durable order:
    // the install against it pair by pair (the two passes of a round met
    // about the same machine), throughput and processor time.
    {
        const auto median = [](std::vector<double> values) {
            if (values.empty()) return 0.0;
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        const auto& reference = publish_rounds[bench::DurableOrder::Install];
        std::vector<double> time_pairs, cpu_pairs, plain_pairs, user_pairs, system_pairs;
        for (std::size_t k = 0; k < cold_rounds.seconds.size() && k < reference.seconds.size(); ++k) {
            time_pairs.push_back(std::round(reference.seconds[k] / cold_rounds.seconds[k] * 1000) / 1000);
            cpu_pairs.push_back(std::round(cold_rounds.cpu_s[k] / reference.cpu_s[k] * 1000) / 1000);
            // Apart, user space and the kernel: a gap in one can hide behind the other's noise.
            user_pairs.push_back(std::round(cold_rounds.user_s[k] / reference.user_s[k] * 1000) / 1000);
            system_pairs.push_back(std::round(cold_rounds.system_s[k] / reference.system_s[k] * 1000) / 1000);
            plain_pairs.push_back(std::round(bare_rounds.seconds[k] / reference.seconds[k] * 1000) / 1000);
        }
        // A count of the kernel's, per file, to two places.
        const auto per_file = [&](const std::vector<std::uint64_t>& counts) {
            std::vector<double> out;
            for (const auto n : counts)
                out.push_back(std::round(static_cast<double>(n) / static_cast<double>(v1_files) * 100) / 100);
            return out;
        };
        const auto pass_fields = [&](const Rounds& r) {
            return nlohmann::json{{"s", std::round(r.fastest.s * 1000) / 1000},
                                  {"rounds_s", r.seconds},
                                  {"cpu_s", std::round(r.leanest.cpu.total() * 1000) / 1000},
                                  {"rounds_cpu_s", r.cpu_s},
                                  {"user_s", std::round(r.leanest.cpu.user * 1000) / 1000},
                                  {"system_s", std::round(r.leanest.cpu.system * 1000) / 1000},
                                  {"rounds_user_s", r.user_s},
                                  {"rounds_system_s", r.system_s},
                                  {"rounds_minor_faults_per_file", per_file(r.minor_faults)},
                                  {"rounds_voluntary_switches_per_file", per_file(r.voluntary_switches)},
                                  {"rounds_involuntary_switches_per_file", per_file(r.involuntary_switches)},
                                  {"cpu_ms_per_file", ms_per_file(r.leanest.cpu.total())}};
        };
        print("publishing_pass_throughput", mb(v1_bytes) / reference.fastest.s, "MB/s",
              merged(merged({{"build", build},
                             {"order", bench::order_name(bench::DurableOrder::Install)},
                             {"install", pass_fields(cold_rounds)},
                             {"plain_pass", pass_fields(bare_rounds)},
                             {"install_to_publishing_throughput_pairs", time_pairs},
                             {"install_to_publishing_throughput", median(time_pairs)},
                             {"install_cpu_times_publishing_pairs", cpu_pairs},
                             {"install_cpu_times_publishing", median(cpu_pairs)},
                             {"install_user_times_publishing_pairs", user_pairs},
                             {"install_system_times_publishing_pairs", system_pairs},
                             {"publishing_to_plain_throughput", median(plain_pairs)}},
                            pass_fields(reference)),
                     {{"curl_s", std::round(curl_rounds.fastest.s * 1000) / 1000},
                      {"curl_cpu_s", std::round(curl_rounds.leanest.cpu.total() * 1000) / 1000}}));
        for (const auto order : publish_orders) {
            if (order == bench::DurableOrder::Install) continue;
            const auto& r = publish_rounds[order];
            print(std::string("publishing_order_") + bench::order_name(order), mb(v1_bytes) / r.fastest.s, "MB/s",
                  merged(pass_fields(r),
                         {{"build", build},
                          {"times_the_install_order", std::round(reference.fastest.s / r.fastest.s * 100) / 100}}));
        }
    }
    // What the install itself held at its peak, above the fixtures this
    // process keeps: a player's machine pays this, whatever the build's size.
    print(
        "cold_install_peak_memory", std::round(static_cast<double>(cold_peak_kib) / 1024 * 10) / 10, "MiB",
        {{"build", build},
         {"kib_per_file", std::round(static_cast<double>(cold_peak_kib) / static_cast<double>(v1_files) * 100) / 100}});
    print("cold_install_memory_kept", std::round(static_cast<double>(kept_trimmed_kib) / 1024 * 10) / 10, "MiB",
          {{"build", build},
           {"private", "RssAnon after the install, above before it"},
           {"untrimmed_mib", std::round(static_cast<double>(kept_kib) / 1024 * 10) / 10}});
    print("limit_loopback_files_per_s", loopback_files_per_s, "files/s", {{"host", "nginx"}, {"bodies", "discarded"}});
    print("limit_loopback_throughput", loopback_mb_s, "MB/s",
          {{"host", "nginx"}, {"bodies", "discarded"}, {"rounds_s", loop_rounds_s}});
    print("limit_disk_write", disk_mb_s, "MB/s",
          {{"fsync", false}, {"bytes", static_cast<std::uint64_t>(mib) << 20}, {"writer", "separate process"}});
    print("limit_disk_files", disk_files_mb_s, "MB/s",
          {{"fsync", false},
           {"files", paths.size()},
           {"threads", in_flight},
           {"cores", bench::usable_cores()},
           {"writer", "this process, a new folder each round"}});
    print("limit_sha256_one_core", sha.mb_s, "MB/s");
    print("limit_sha256_install_cores", sha_mb_s, "MB/s",
          {{"threads", hash_threads}, {"cores", bench::usable_cores()}});

    if (cold_only) {
        both.reset();
        host.reset();
        return bench::ratio_failures == 0 ? 0 : 2;
    }

    // 2. Re-check of the installed build: the checkpoint short-cut, then the
    //    pass without a checkpoint (which trusts the size and time recorded
    //    for each file and reads only what does not match), each against a
    //    bare lstat walk of the channel folder (as `find -printf` makes).
    const auto recheck = [&](const fixtures::SignedBuild& b, const std::string& prefix, std::size_t checked,
                             const std::string& figure) {
        const fs::path channel = root / "games" / b.manifest.game / b.manifest.branch;
        const auto walk = timed_lstat_walk(channel);
        // The best of three, as the walk: the machine's other work only adds.
        double ms = 1e300, cpu_ms = 1e300;
        for (int k = 0; k < 3; ++k) {
            const auto start = std::chrono::steady_clock::now();
            const auto cpu_start = bench::process_cpu();
            install(b, prefix);
            ms = std::min(ms, seconds_since(start) * 1000);
            cpu_ms = std::min(cpu_ms, (bench::process_cpu() - cpu_start).total() * 1000);
        }
        print(figure, ms, "ms",
              {{"files_checked", checked},
               {"cpu_ms", std::round(cpu_ms * 100) / 100},
               {"lstat_walk_ms", std::round(walk.ms * 100) / 100},
               {"lstat_walk_cpu_ms", std::round(walk.cpu_ms * 100) / 100},
               {"files_walked", walk.files},
               {"times_the_walk", std::round(ms / walk.ms * 100) / 100},
               {"cpu_times_the_walk", std::round(cpu_ms / walk.cpu_ms * 100) / 100}});
        return walk;
    };
    recheck(set.v1, "/v1/", v1_files, "recheck_checkpoint");
    const fs::path channel = root / "games" / "vellmoor" / "stable";
    fs::remove(channel / ".tolvan-installed.json");
    const auto read_before = bytes_read();
    auto t0 = std::chrono::steady_clock::now();
    install(set.v1, "/v1/");
    const double full_ms = seconds_since(t0) * 1000;
    const std::uint64_t read_bytes = bytes_read() - read_before;
    const auto walk = timed_lstat_walk(channel);
    print("recheck_full_pass", full_ms, "ms",
          {{"files_checked", v1_files},
           {"bytes_read", read_bytes},
           {"build_bytes", v1_bytes},
           {"lstat_walk_ms", std::round(walk.ms * 100) / 100},
           {"times_the_walk", std::round(full_ms / walk.ms * 10) / 10}});

    // 3. Re-check of a build of many small files.
    if (recheck_files > 0) {
        const std::size_t small_files = manifest_files(small.v1.manifest, small_options.extra_objects + 2);
        install(small.v1, "/small/");
        recheck(small.v1, "/small/", small_files, "recheck_checkpoint_many_files");
    }

    // 4. Update to v2: patches instead of the changed files.
    t0 = std::chrono::steady_clock::now();
    install(set.v2, "/v2/");
    const double update_s = seconds_since(t0);
    std::uint64_t fetched = 0;
    {
        std::ifstream log(host->access_log());
        std::string uri, protocol;
        int status = 0;
        std::uint64_t sent = 0;
        while (log >> uri >> status >> sent >> protocol)
            if (uri.starts_with("/v2/") && (status == 200 || status == 206)) fetched += sent;
    }
    print(
        "delta_update_bytes_fetched", static_cast<double>(fetched), "bytes",
        merged({{"build_bytes", v2_bytes}, {"changed_files_bytes", changed_bytes}, {"ms", std::round(update_s * 1000)}},
               bench::ratio_fields("ratio_to_build", "update bytes/build", static_cast<double>(fetched),
                                   static_cast<double>(v2_bytes))));
    // 5. The cold install from a host that offers HTTP/2 as well, against the
    //    same host offering HTTP/1.1 alone, pair by pair: the launcher's
    //    downloads speak HTTP/1.1 to both, so both cost the same.
    if (both) {
        Rounds h1_rounds, h2_rounds;
        for (int k = 0; k < 3; ++k) {
            for (const bench::NginxHost* via : {&*host, &*both}) {
                clear_root();
                auto fresh = net::make_curl_client(via->client_config(), clock);
                if (!fresh) give_up("a new HTTP client", fresh.error());
                http = *fresh;
                (via == &*host ? h1_rounds : h2_rounds).add(timed_round([&] { install(set.v1, "/v1/", via); }));
            }
        }
        const auto per_file = [&](const Rounds& r) {
            return merged({{"s", std::round(r.fastest.s * 1000) / 1000},
                           {"rounds_s", r.seconds},
                           {"cpu_ms_per_file", ms_per_file(r.leanest.cpu.total())}},
                          syscall_fields(r.leanest.calls, v1_files));
        };
        print("cold_install_http2_host", h2_rounds.fastest.s, "s",
              {{"build", build},
               {"http1_host", per_file(h1_rounds)},
               {"http2_host", per_file(h2_rounds)},
               // About 1 either way: the two hosts serve the same downloads.
               {"times_the_http1_host", std::round(h2_rounds.fastest.s / h1_rounds.fastest.s * 100) / 100}});
    } else {
        print("cold_install_http2_host", 0, "s", {{"value_unknown", "the HTTP/2 host did not start"}});
    }
    both.reset();
    host.reset();
    return bench::ratio_failures == 0 ? 0 : 2;
}
