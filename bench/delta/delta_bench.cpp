// Rebuilding a changed file from its old version and a zstd patch-from patch:
// the launcher's apply against the zstd command line tool doing the same in
// the same run, on the same files (just written, so both read from memory).
// Both outputs are checked against the new file. One JSON line per figure.
//
//   bench_delta [mib=256]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "download/delta.hpp"
#include "download/download.hpp"
#include "support/figure.hpp"
#include "support/machine_limits.hpp"
#include "support/work_folder.hpp"

namespace fs = std::filesystem;
using namespace tolvan;

namespace {

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("delta", figure, value, unit, extra);
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the command, answers its exit status (-1 when it could not start).
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    log::install(*log::Filter::parse("error"), {});
    const fs::path dir = bench::work_folder("delta");

    // The new version: every MiB of the old one has 4 KiB rewritten and 1 KiB inserted.
    const std::string old_bytes = bench::fresh_bytes(mib << 20, 3);
    const std::string fresh = bench::fresh_bytes(mib * 5 * 1024, 5);
    std::string new_bytes;
    new_bytes.reserve(old_bytes.size() + fresh.size());
    for (std::size_t k = 0; k < mib; ++k) {
        const std::string_view piece(old_bytes.data() + (k << 20), 1 << 20);
        new_bytes.append(piece.substr(0, 200'000));
        new_bytes.append(fresh, k * 5120, 5120);
        new_bytes.append(piece.substr(200'000 + 4096));
    }
    write_file(dir / "old", old_bytes);
    write_file(dir / "new", new_bytes);
    const std::string want = tolvan::sha256_hex(new_bytes);
    if (run({"zstd", "-q", "-f", "--patch-from=" + (dir / "old").string(), (dir / "new").string(), "-o",
             (dir / "patch").string()}) != 0) {
        std::fprintf(stderr, "bench_delta: the zstd command line tool is needed to make the patch\n");
        return 1;
    }
    ::sync();

    auto t0 = std::chrono::steady_clock::now();
    auto applied = download::delta::apply_patch(dir / "old", dir / "patch", dir / "ours", new_bytes.size());
    const double ours_s = bench::seconds_since(t0);
    if (!applied) {
        std::fprintf(stderr, "apply failed: %s\n", applied.error().display().c_str());
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    const int cli = run({"zstd", "-q", "-d", "-f", "--memory=2048MB", "--patch-from=" + (dir / "old").string(),
                         (dir / "patch").string(), "-o", (dir / "cli").string()});
    const double cli_s = bench::seconds_since(t0);
    const bool ours_ok = tolvan::sha256_file_hex(dir / "ours").value_or("") == want;
    const bool cli_ok = cli == 0 && tolvan::sha256_file_hex(dir / "cli").value_or("") == want;

    const nlohmann::json set{{"file_mib", mib}, {"patch_bytes", fs::file_size(dir / "patch")}};
    print("apply", bench::megabytes(new_bytes.size()) / ours_s, "MB/s",
          {{"set", set},
           {"ms", std::round(ours_s * 1000)},
           {"output_matches", ours_ok},
           {"ratio_to_zstd_cli", std::round(cli_s / ours_s * 100) / 100}});
    print("zstd_cli_patch_from", bench::megabytes(new_bytes.size()) / cli_s, "MB/s",
          {{"set", set}, {"ms", std::round(cli_s * 1000)}, {"output_matches", cli_ok}});
    return ours_ok && cli_ok ? 0 : 1;
}
