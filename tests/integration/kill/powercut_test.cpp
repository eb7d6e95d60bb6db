// Power cuts during installs and updates, on the power-cut file system
// (tests/support/powercut_fs): a file's bytes last only as of its last sync,
// names only as of a folder's sync (plus whatever prefix of the names
// journal the disk wrote by itself). Each cut stops an install or an update
// running in a child process at a random moment (a named point at a random
// passage, or just after it finished), cuts the power, and restarts: the
// checkpoint reads whole or not at all, no build is reported installed over
// files that differ from its manifest, and the install run again completes
// with exactly the build. TOLVAN_POWERCUT_CUTS sets the number of cuts per
// road (`make stress` runs many more).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fixtures/game_builds.hpp"
#include "kill_harness/install_operation.hpp"
#include "kill_harness/kill_harness.hpp"
#include "powercut_fs/powercut_mount.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "support/files/files.hpp"

namespace tolvan::kill_harness {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::size_t cuts_per_road() {
    const char* text = std::getenv("TOLVAN_POWERCUT_CUTS");
    const long n = text ? std::atol(text) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 16;
}

// The build's own files and their bytes: jar, libraries of this platform
// (configuration files aside: the player may change them), mods, assets.
std::map<std::string, std::string> build_files(const fixtures::SignedBuild& build) {
    const auto& m = build.manifest;
    std::map<std::string, std::string> out;
    out[m.client_jar->path] = build.files.at(m.client_jar->path);
    for (const auto& library : m.libraries)
        if (library.natives != "natives-windows" && !library.path.starts_with("config/"))
            out[library.path] = build.files.at(library.path);
    for (const auto& mod : m.mods) out[mod.path] = build.files.at(mod.path);
    for (const auto& [path, bytes] : build.files)
        if (path.starts_with("assets/")) out[path] = bytes;
    return out;
}

// The files of `build` that the channel folder does not hold as signed.
std::vector<std::string> differing(const fs::path& channel, const fixtures::SignedBuild& build) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : build_files(build)) {
        std::error_code ec;
        if (!fs::is_regular_file(channel / path, ec) || read_file(channel / path) != bytes) out.push_back(path);
    }
    return out;
}

struct Road {
    const char* name;
    bool update;
};

struct Tally {
    std::size_t cuts = 0, killed = 0, finished = 0, installed = 0, installed_over_other_files = 0, garbage = 0,
                not_installed = 0, restarted_whole = 0;
    // What went wrong, one line per cut; each fails the test once the road
    // is tallied.
    std::vector<std::string> findings;
};

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        host_v1.mount(backend.server());
        host_v2.mount(backend.server());
        for (const auto& [path, bytes] : builds.v1.files) host_v1.add_file(path, bytes);
        for (const auto& [path, bytes] : builds.v2.files) host_v2.add_file(path, bytes);
        host_v1.allow_token(kInstallToken);
        host_v2.allow_token(kInstallToken);
        ASSERT_TRUE(backend.start());
    }

    InstallRun run_of(const fs::path& root, const std::string& version) const {
        InstallRun run;
        run.root = root;
        run.port = static_cast<std::uint16_t>(backend.port());
        run.version = version;
        return run;
    }

    // What the restart finds in `channel`, counted in `tally`.
    void inspect(const fs::path& channel, const std::string& label, Tally& tally) {
        std::error_code ec;
        if (fs::exists(channel / ".tolvan-installed.json", ec) && !install::read_install_checkpoint(channel)) {
            ++tally.garbage;
            tally.findings.push_back(label + ": the checkpoint reads as garbage");
        }
        bool reported = false;
        for (const auto* build : {&builds.v1, &builds.v2}) {
            if (!install::checkpoint_is_current(channel, build->manifest, refused)) continue;
            reported = true;
            ++tally.installed;
            if (const auto bad = differing(channel, *build); !bad.empty()) {
                ++tally.installed_over_other_files;
                tally.findings.push_back(label + ": " + build->manifest.version + " reported installed, " +
                                         std::to_string(bad.size()) + " file(s) differ, first " + bad.front());
            }
        }
        if (!reported) ++tally.not_installed;
    }

    void cut_road(const Road& road, std::uint64_t seed) {
        testing::PowercutMount disk;
        if (!disk.refused().empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "CI must run the power cuts: " << disk.refused();
            GTEST_SKIP() << disk.refused();
        }
        std::mt19937_64 random(seed);
        struct Point {
            const char* point;
            const char* subject;
            unsigned most;
        };
        // Passages through the road; a passage beyond the road's end lets it
        // finish, and the cut comes just after.
        const Point points[] = {
            {"install.file-placed", "", 24}, {"store.staged", "", 10},
            {"store.before-link", "", 10},   {"replace.before-rename", ".tolvan-installed.json", 2},
            {"delta.applied", "", 2},
        };
        Tally tally;
        const std::size_t cuts = cuts_per_road();
        for (std::size_t n = 0; n < cuts; ++n) {
            const fs::path root = disk.point() / std::to_string(n);
            const fs::path channel = root / "games" / "vellmoor" / "stable";
            const std::string label = std::string(road.name) + " #" + std::to_string(n);
            SCOPED_TRACE(label);
            if (road.update) {
                auto first = run_install(run_of(root, "v1"), builds);
                ASSERT_TRUE(first) << first.error().display();
            }
            const auto run = run_of(root, road.update ? "v2" : "v1");
            const auto& at = points[std::uniform_int_distribution<std::size_t>(0, std::size(points) - 1)(random)];
            const KillAt kill{at.point, at.subject, std::uniform_int_distribution<unsigned>(1, at.most)(random)};
            const auto child = run_child("install", install_arguments(run), kill, root.string() + ".log");
            ASSERT_TRUE(child.killed || child.exit_code == 0) << child.output;
            ++(child.killed ? tally.killed : tally.finished);
            ++tally.cuts;
            const std::string kept = disk.cut(random());
            inspect(channel, label + " (" + (child.killed ? encode(kill) : std::string("finished")) + ", " + kept + ")",
                    tally);

            auto again = run_install(run, builds);
            if (!again) {
                tally.findings.push_back(label + ": the install run again failed: " + again.error().display());
                continue;
            }
            const auto bad = differing(channel, road.update ? builds.v2 : builds.v1);
            if (!bad.empty())
                tally.findings.push_back(label + ": the install run again left " + std::to_string(bad.size()) +
                                         " file(s) differing, first " + bad.front());
            tally.restarted_whole += bad.empty();
        }
        std::cout << "power cuts, road " << road.name << ": " << tally.cuts << " cuts (" << tally.killed
                  << " mid-road, " << tally.finished << " just after the end); after the restart: " << tally.installed
                  << " reported installed (" << tally.installed_over_other_files << " over differing files), "
                  << tally.not_installed << " not installed, " << tally.garbage << " garbage records; the install "
                  << "run again gave the whole build " << tally.restarted_whole << " times" << std::endl;
        for (const auto& finding : tally.findings) ADD_FAILURE() << finding;
    }

    fixtures::GameBuildSet builds = fixtures::make_game_builds();
    install::RefusedFiles refused;
    fake::FakeFileHost host_v1{{.prefix = "/v1/"}};
    fake::FakeFileHost host_v2{{.prefix = "/v2/"}};
    fake::FakeBackend backend;
};

// The file system itself: what a sync made durable survives a cut, bytes
// never synced come back empty, and a name whose folder was never synced
// survives only when the cut kept its part of the journal.
TEST(PowerCutFileSystem, KeepsWhatWasSyncedAndLosesTheRest) {
    testing::PowercutMount disk;
    if (!disk.refused().empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "CI must run the power cuts: " << disk.refused();
        GTEST_SKIP() << disk.refused();
    }
    const fs::path root = disk.point();
    const auto write_synced = [](const fs::path& path, const std::string& bytes, bool sync) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (sync) {
            ASSERT_EQ(::fsync(fd), 0);
        }
        ::close(fd);
    };
    const auto sync_folder = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    };
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        const fs::path dir = root / ("round-" + std::to_string(seed));
        fs::create_directory(dir);
        write_synced(dir / "synced", "kept", true);
        write_synced(dir / "unsynced", "lost", false);
        sync_folder(dir);
        write_synced(dir / "late", "late", true);
        fs::rename(dir / "synced", dir / "renamed");
        disk.cut(seed);
        EXPECT_EQ(read_file(dir / "unsynced"), "");
        EXPECT_NE(fs::exists(dir / "synced"), fs::exists(dir / "renamed"));
        const fs::path kept = fs::exists(dir / "renamed") ? dir / "renamed" : dir / "synced";
        EXPECT_EQ(read_file(kept), "kept");
        if (fs::exists(dir / "late")) {
            EXPECT_EQ(read_file(dir / "late"), "late");
        }
        // A later name never survives without the earlier ones: the journal is replayed in order.
        if (fs::exists(dir / "renamed")) {
            EXPECT_TRUE(fs::exists(dir / "late"));
        }
    }
}

// The small records (preferences, journals) are replaced whole: a cut
// during a stream of replacements leaves one of the versions written, or
// none before the first was durable, never a mix or an empty file.
TEST(PowerCutRecords, ARecordReadsWholeAfterACutAtAnyMoment) {
    testing::PowercutMount disk;
    if (!disk.refused().empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "CI must run the power cuts: " << disk.refused();
        GTEST_SKIP() << disk.refused();
    }
    std::mt19937_64 random(6603);
    std::size_t absent = 0, whole = 0;
    const std::size_t cuts = cuts_per_road();
    for (std::size_t n = 0; n < cuts; ++n) {
        SCOPED_TRACE(n);
        const fs::path record = disk.point() / ("record-" + std::to_string(n)) / "startup.json";
        fs::create_directories(record.parent_path());
        const Durability durability = n % 2 ? Durability::Content : Durability::ContentAndName;
        const unsigned cut_after = std::uniform_int_distribution<unsigned>(1, 40)(random);
        std::atomic<unsigned> written{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (unsigned version = 1; version <= 1000 && !stop; ++version) {
                const std::string text = R"({"version":)" + std::to_string(version) + R"(,"pad":")" +
                                         std::string(100 + version * 37 % 4000, 'x') + R"("})";
                if (!write_file_atomically(record, text, FileAccess::KeepExisting, durability)) return;
                ++written;
            }
        });
        // Bounded: the writer ends on its own after its last version.
        for (unsigned spins = 0; written < cut_after && spins < 50'000'000; ++spins) std::this_thread::yield();
        stop = true;
        disk.cut(random());
        writer.join();
        std::error_code ec;
        if (!fs::exists(record, ec)) {
            ++absent;
            continue;
        }
        const auto parsed = nlohmann::json::parse(read_file(record), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded())
            << "the record reads as garbage (" << read_file(record).size() << " bytes, durability "
            << static_cast<int>(durability) << ", cut after " << cut_after << " of " << written
            << "): " << read_file(record).substr(0, 80);
        EXPECT_GE(parsed.value("version", 0), 1);
        ++whole;
    }
    std::cout << "power cuts, road small records: " << cuts << " cuts; after the restart: " << whole
              << " records whole, " << absent << " not yet there, 0 garbage" << std::endl;
}

TEST_F(PowerCut, AnInstallCutAtAnyMomentIsNeverReportedOverOtherFiles) { cut_road({"install", false}, 6601); }

TEST_F(PowerCut, AnUpdateCutAtAnyMomentIsNeverReportedOverOtherFiles) { cut_road({"update", true}, 6602); }

}  // namespace
}  // namespace tolvan::kill_harness
