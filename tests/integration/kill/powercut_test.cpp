// Power cuts during installs, updates, games-folder moves, imports of the
// former launcher's data and launcher self-updates, on the power-cut file system
// (tests/support/powercut_fs): a file's bytes last only as of its last sync,
// a name only as of its own folder's sync (or the whole disk's), and of
// what was not synced the disk keeps any part at random. The install roads
// run twice: flushed file by file (a FUSE disk's way) and by syncfs (the way
// of ext4, XFS and btrfs). Each live cut is replayed: the same moment cut
// again with other random choices, another crash state. Each cut stops an install or an update
// running in a child process at a random moment (a named point at a random
// passage, or just after it finished), cuts the power, and restarts: the
// checkpoint reads whole or not at all, no build is reported installed over
// files that differ from its manifest, and the install run again completes
// with exactly the build. A move restarts on the old root or the new one
// with every player file whole, an import loses no file of the former
// folder, a self-update starts the old version or the new one whole, and
// each, run again, completes. TOLVAN_POWERCUT_CUTS sets the number of cuts
// per road (`make stress` runs many more).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "content_root/content_root.hpp"
#include "core/atomic_file.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fixtures/game_builds.hpp"
#include "integration/content_root/tree.hpp"
#include "kill_harness/install_operation.hpp"
#include "kill_harness/java_runtime_operation.hpp"
#include "kill_harness/kill_harness.hpp"
#include "kill_harness/relocate_operation.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"
#include "powercut_fs/powercut_mount.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "self_update/tree_install.hpp"
#include "support/files/files.hpp"
#include "unit/self_update/release_fixtures.hpp"

namespace tolvan::kill_harness {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Cuts of the install, update and small-record roads; the quicker roads
// take more (in halves of this number: a move 3, an import or a
// self-update 4).
std::size_t cuts_per_road(std::size_t halves = 2) {
    const char* text = std::getenv("TOLVAN_POWERCUT_CUTS");
    const long n = text ? std::atol(text) : 0;
    return (n > 0 ? static_cast<std::size_t>(n) : 16) * halves / 2;
}

// Skips (or fails under CI=true) where the power-cut disk cannot be mounted.
void require_disk(const testing::PowercutMount& disk) {
    if (disk.refused().empty()) return;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "CI must run the power cuts: " << disk.refused();
    GTEST_SKIP() << disk.refused();
}

// Crash states per live cut: the cut itself and its replays.
std::size_t states_per_cut() {
    const char* text = std::getenv("TOLVAN_POWERCUT_STATES");
    const long n = text ? std::atol(text) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 2;
}

// The regular files of a zip (a natives jar), by name.
std::map<std::string, std::string> zip_files(const std::string& zip) {
    std::map<std::string, std::string> out;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_memory(reader, zip.data(), zip.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            if (archive_entry_filetype(entry) != AE_IFREG) continue;
            std::string bytes(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            if (archive_read_data(reader, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()))
                out[archive_entry_pathname(entry)] = std::move(bytes);
        }
    }
    archive_read_free(reader);
    return out;
}

// Every file the build lays and its bytes: jar, libraries of this platform,
// the configuration files (none of them changed by a player here; one a
// seed), the natives taken out of this platform's jar, mods, assets.
std::map<std::string, std::string> build_files(const fixtures::SignedBuild& build) {
    const auto& m = build.manifest;
    std::map<std::string, std::string> out;
    out[m.client_jar->path] = build.files.at(m.client_jar->path);
    for (const auto& library : m.libraries) {
        if (library.natives == "natives-windows") continue;
        out[library.path] = build.files.at(library.path);
        if (library.natives)
            for (const auto& [name, bytes] : zip_files(build.files.at(library.path)))
                if (name.ends_with(".so")) out["natives/" + fs::path(name).filename().string()] = bytes;
    }
    for (const auto& mod : m.mods) out[mod.path] = build.files.at(mod.path);
    for (const auto& [path, bytes] : build.files)
        if (path.starts_with("assets/")) out[path] = bytes;
    return out;
}

// The install child on the syncfs road while it lives.
class SyncfsRoad {
public:
    explicit SyncfsRoad(bool on) : m_on(on) {
        if (m_on) ::setenv("TOLVAN_POWERCUT_SYNCFS", "1", 1);
    }
    ~SyncfsRoad() {
        if (m_on) ::unsetenv("TOLVAN_POWERCUT_SYNCFS");
    }
    SyncfsRoad(const SyncfsRoad&) = delete;
    SyncfsRoad& operator=(const SyncfsRoad&) = delete;

private:
    bool m_on;
};

// The files of `build` that the channel folder does not hold as signed.
std::vector<std::string> differing(const fs::path& channel, const fixtures::SignedBuild& build) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : build_files(build)) {
        std::error_code ec;
        if (!fs::is_regular_file(channel / path, ec) || read_file(channel / path) != bytes) out.push_back(path);
    }
    return out;
}

// Temporaries of a checkpoint write left in `channel`: one staged while the
// flush ran must go when the flush fails.
std::vector<std::string> checkpoint_temporaries(const fs::path& channel) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(channel, ec), end; !ec && it != end; it.increment(ec))
        if (atomic_temporary_writer(it->path().filename().string())) out.push_back(it->path().filename());
    return out;
}

struct Road {
    const char* name;
    bool update;
    bool syncfs;  // flushed by syncfs, as on ext4; file by file otherwise
};

struct Tally {
    std::size_t cuts = 0, states = 0, killed = 0, finished = 0, installed = 0, installed_over_other_files = 0,
                garbage = 0, not_installed = 0, restarted_whole = 0;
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
        if (fs::exists(channel / ".tolvan-installed.json", ec) && !runtime::install::read_install_checkpoint(channel)) {
            ++tally.garbage;
            tally.findings.push_back(label + ": the checkpoint reads as garbage");
        }
        bool reported = false;
        for (const auto* build : {&builds.v1, &builds.v2}) {
            if (!runtime::install::checkpoint_is_current(channel, build->manifest, refused)) continue;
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
        require_disk(disk);
        if (IsSkipped() || HasFatalFailure()) return;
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
            const auto child = [&] {
                const SyncfsRoad syncfs(road.syncfs);
                return run_child("install", install_arguments(run), kill, root.string() + ".log");
            }();
            ASSERT_TRUE(child.killed || child.exit_code == 0) << child.output;
            ++(child.killed ? tally.killed : tally.finished);
            ++tally.cuts;
            ASSERT_TRUE(disk.save());
            for (std::size_t state = 0; state < states_per_cut(); ++state) {
                if (state > 0) {
                    ASSERT_TRUE(disk.restore());
                }
                ++tally.states;
                const std::string kept = disk.cut(random());
                const std::string cut_label = label + "." + std::to_string(state) + " (" +
                                              (child.killed ? encode(kill) : std::string("finished")) + ", " + kept +
                                              ")";
                inspect(channel, cut_label, tally);
                auto again = run_install(run, builds);
                if (!again) {
                    tally.findings.push_back(cut_label + ": the install run again failed: " + again.error().display());
                    continue;
                }
                const auto bad = differing(channel, road.update ? builds.v2 : builds.v1);
                if (!bad.empty())
                    tally.findings.push_back(cut_label + ": the install run again left " + std::to_string(bad.size()) +
                                             " file(s) differing, first " + bad.front());
                tally.restarted_whole += bad.empty();
            }
        }
        std::cout << "power cuts, road " << road.name << ": " << tally.cuts << " cuts (" << tally.killed
                  << " mid-road, " << tally.finished << " just after the end), " << tally.states << " crash states ("
                  << tally.states - tally.cuts << " replayed); after the restart: " << tally.installed
                  << " reported installed (" << tally.installed_over_other_files << " over differing files), "
                  << tally.not_installed << " not installed, " << tally.garbage
                  << " garbage records; the install run again gave the whole build " << tally.restarted_whole
                  << " times; " << tally.findings.size() << " failures" << std::endl;
        for (const auto& finding : tally.findings) ADD_FAILURE() << finding;
    }

    fixtures::GameBuildSet builds = fixtures::make_game_builds();
    runtime::install::RefusedFiles refused;
    fake::FakeFileHost host_v1{{.prefix = "/v1/"}};
    fake::FakeFileHost host_v2{{.prefix = "/v2/"}};
    fake::FakeBackend backend;
};

// Helpers of the file system's own test.
void write_to(const fs::path& path, const std::string& bytes, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sync) {
        ASSERT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
}

void sync_folder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// What syncfs(2) does on a kernel file system, on the power-cut disk.
void sync_disk(const fs::path& path) { ASSERT_EQ(::setxattr(path.c_str(), "user.powercut.syncfs", "1", 1, 0), 0); }

// An unnamed file (O_TMPFILE) in `folder`, then named `name` by linkat.
void link_unnamed(const fs::path& folder, const std::string& name, const std::string& bytes, bool sync) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "O_TMPFILE: " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sync) {
        ASSERT_EQ(::fdatasync(fd), 0);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (folder / name).c_str(), AT_SYMLINK_FOLLOW), 0)
        << std::strerror(errno);
    ::close(fd);
}

// The file system itself, as strict as a FUSE NTFS or exFAT disk: what a
// sync made durable survives every cut; a name lasts once its own folder
// was synced, whatever other folder was; of what was not synced, a cut
// keeps all, a page-aligned part or nothing, at random; an unnamed file
// named by linkat is one more name.
TEST(PowerCutFileSystem, KeepsWhatWasSyncedAndLosesTheRestAtRandom) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const fs::path root = disk.point();
    const std::string big = fixtures::seeded_bytes("unsynced", 3 * 4096 + 100);
    std::map<std::string, std::size_t> seen;
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        const fs::path dir = root / ("round-" + std::to_string(seed));
        fs::create_directory(dir);
        sync_folder(root);
        write_to(dir / "synced", "kept", true);
        write_to(dir / "unsynced", big, false);
        link_unnamed(dir, "linked-synced", "linked whole", true);
        link_unnamed(dir, "linked", big, false);
        sync_folder(dir);
        // A folder made and filled, its own entries synced, its name never.
        fs::create_directory(dir / "inner");
        write_to(dir / "inner" / "file", "inner", true);
        sync_folder(dir / "inner");
        fs::rename(dir / "synced", dir / "renamed");
        // Another round's folder synced: nothing of this one with it.
        sync_folder(root);
        disk.cut(seed);

        EXPECT_NE(fs::exists(dir / "synced"), fs::exists(dir / "renamed"));
        EXPECT_EQ(read_file(fs::exists(dir / "renamed") ? dir / "renamed" : dir / "synced"), "kept");
        EXPECT_EQ(read_file(dir / "linked-synced"), "linked whole");
        ++seen[fs::exists(dir / "inner") ? "inner kept" : "inner lost"];
        for (const char* name : {"unsynced", "linked"}) {
            const std::string left = read_file(dir / name);
            EXPECT_TRUE(left.size() % 4096 == 0 || left == big) << name << ": " << left.size() << " bytes";
            EXPECT_EQ(left, big.substr(0, left.size())) << name;
            ++seen[std::string(name) + (left == big ? " whole" : left.empty() ? " empty" : " cut short")];
        }
        if (fs::exists(dir / "inner")) {
            EXPECT_EQ(read_file(dir / "inner" / "file"), "inner");
        }
    }
    for (const char* outcome : {"inner kept", "inner lost", "unsynced whole", "unsynced empty", "unsynced cut short",
                                "linked whole", "linked empty"})
        EXPECT_GT(seen[outcome], 0u) << outcome << " never happened in 24 cuts";

    // The whole disk's sync keeps everything, a folder never synced by itself included.
    const fs::path late = root / "late" / "deeper";
    fs::create_directories(late);
    write_to(late / "file", big, false);
    link_unnamed(late, "linked", "linked late", false);
    sync_disk(late);
    disk.cut(99);
    EXPECT_EQ(read_file(late / "file"), big);
    EXPECT_EQ(read_file(late / "linked"), "linked late");
}

// The small records (preferences, journals) are replaced whole: a cut
// during a stream of replacements leaves one of the versions written, or
// none before the first was durable, never a mix or an empty file.
TEST(PowerCutRecords, ARecordReadsWholeAfterACutAtAnyMoment) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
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

TEST_F(PowerCut, AnInstallCutAtAnyMomentIsNeverReportedOverOtherFiles) { cut_road({"install", false, false}, 6601); }

TEST_F(PowerCut, AnUpdateCutAtAnyMomentIsNeverReportedOverOtherFiles) { cut_road({"update", true, false}, 6602); }

// An update stopped once its first patch is applied: by then it has
// removed the file the new build deletes, a configuration file the old
// checkpoint lists. Whether the cut keeps that removal or not, on either
// way of flushing, no checkpoint vouches for the old build without it; the
// install run again completes the new build and keeps the configuration
// file the player changed.
TEST_F(PowerCut, AnUpdateCutAfterItsDeletionsNeverVouchesForTheOldBuild) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (IsSkipped() || HasFatalFailure()) return;
    const KillAt kill{"delta.applied", "", 1};
    std::size_t removal_kept = 0;
    const std::string players = "config/game.cfg";
    // The build's files the channel holds otherwise, the player's own apart.
    const auto differing_but_players = [&](const fs::path& channel, const fixtures::SignedBuild& build) {
        auto bad = differing(channel, build);
        std::erase(bad, players);
        return bad;
    };
    for (const bool syncfs : {false, true}) {
        SCOPED_TRACE(syncfs ? "syncfs" : "file by file");
        const fs::path root = disk.point() / (syncfs ? "syncfs" : "each-file");
        const fs::path channel = root / "games" / "vellmoor" / "stable";
        auto first = run_install(run_of(root, "v1"), builds);
        ASSERT_TRUE(first) << first.error().display();
        testing::write_file(channel / players, "difficulty=hard\n");
        sync_disk(root);
        const auto child = [&] {
            const SyncfsRoad road(syncfs);
            return run_child("install", install_arguments(run_of(root, "v2")), kill, root.string() + ".log");
        }();
        ASSERT_TRUE(child.killed) << child.output;
        ASSERT_TRUE(disk.save());
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(seed);
            if (seed > 1) {
                ASSERT_TRUE(disk.restore());
            }
            disk.cut(seed);
            removal_kept += !fs::exists(channel / "config" / "legacy.cfg");
            for (const auto* build : {&builds.v1, &builds.v2}) {
                if (runtime::install::checkpoint_is_current(channel, build->manifest, refused)) {
                    EXPECT_EQ(differing_but_players(channel, *build), std::vector<std::string>{})
                        << build->manifest.version << " reported installed";
                }
            }
            auto again = run_install(run_of(root, "v2"), builds);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(differing_but_players(channel, builds.v2), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(channel / "config" / "legacy.cfg"));
            EXPECT_EQ(read_file(channel / players), "difficulty=hard\n");
        }
    }
    // The cuts took the case at stake at least once.
    EXPECT_GT(removal_kept, 0u);
}

// The same roads flushed by syncfs, as on ext4, XFS and btrfs (a suite of
// its own: its own time budget).
class PowerCutOnSyncfs : public PowerCut {};

TEST_F(PowerCutOnSyncfs, AnInstallCutAtAnyMomentIsNeverReportedOverOtherFiles) {
    cut_road({"install (syncfs)", false, true}, 6607);
}

TEST_F(PowerCutOnSyncfs, AnUpdateCutAtAnyMomentIsNeverReportedOverOtherFiles) {
    cut_road({"update (syncfs)", true, true}, 6608);
}

// The syncfs before the checkpoint fails (the disk answers EIO): the
// install fails and no checkpoint vouches; once the disk writes again, it
// completes.
TEST_F(PowerCutOnSyncfs, AFailedSyncfsLeavesNoCheckpointThatVouches) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path root = disk.point() / "syncfs";
    const fs::path channel = root / "games" / "vellmoor" / "stable";
    ASSERT_TRUE(disk.fail_syncs_of(builds.v1.manifest.client_jar->path));
    const auto failed = [&] {
        const SyncfsRoad syncfs(true);
        return run_child("install", install_arguments(run_of(root, "v1")), std::nullopt, root.string() + ".log");
    }();
    EXPECT_EQ(failed.exit_code, 1) << "the install did not fail over a failed syncfs: " << failed.output;
    EXPECT_FALSE(runtime::install::checkpoint_is_current(channel, builds.v1.manifest, refused));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(channel / ".tolvan-installed.json", ec));
    EXPECT_EQ(checkpoint_temporaries(channel), std::vector<std::string>{});

    ASSERT_TRUE(disk.fail_syncs_of(""));
    const auto again = [&] {
        const SyncfsRoad syncfs(true);
        return run_child("install", install_arguments(run_of(root, "v1")), std::nullopt, root.string() + ".log");
    }();
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(runtime::install::checkpoint_is_current(channel, builds.v1.manifest, refused));
    EXPECT_EQ(differing(channel, builds.v1), std::vector<std::string>{});
}

// The flush before the checkpoint fails (the disk answers EIO when the
// client jar is written back): the install fails and no checkpoint vouches
// for files that may not be on the disk. Once the disk writes again, the
// install completes.
TEST_F(PowerCut, AFailedFlushLeavesNoCheckpointThatVouches) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path root = disk.point() / "flush";
    const fs::path channel = root / "games" / "vellmoor" / "stable";
    ASSERT_TRUE(disk.fail_syncs_of(builds.v1.manifest.client_jar->path));
    const auto failed = run_install(run_of(root, "v1"), builds);
    EXPECT_FALSE(failed) << "the install reported success over a failed flush";
    EXPECT_FALSE(runtime::install::checkpoint_is_current(channel, builds.v1.manifest, refused));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(channel / ".tolvan-installed.json", ec));
    EXPECT_EQ(checkpoint_temporaries(channel), std::vector<std::string>{});

    ASSERT_TRUE(disk.fail_syncs_of(""));
    const auto again = run_install(run_of(root, "v1"), builds);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(runtime::install::checkpoint_is_current(channel, builds.v1.manifest, refused));
    EXPECT_EQ(differing(channel, builds.v1), std::vector<std::string>{});
}

// --- Moves, imports and self-updates ---

// Makes what a test laid below `dir` durable, as a disk written long ago:
// each file's bytes and every name.
void make_durable(const fs::path& dir) { sync_disk(dir); }

using Files = std::map<std::string, std::string>;  // relative path -> bytes

Files files_below(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            out[it->path().lexically_relative(dir).generic_string()] = read_file(it->path());
    return out;
}

// The player's files of a content root: its games and its store.
Files root_files(const fs::path& root) {
    Files out;
    for (auto& [rel, bytes] : files_below(root))
        if (rel.starts_with("games/") || rel.starts_with("store/")) out.emplace(rel, std::move(bytes));
    return out;
}

// The first difference between two sets of files, empty when equal.
std::string first_difference(const Files& want, const Files& have) {
    for (const auto& [rel, bytes] : want) {
        const auto it = have.find(rel);
        if (it == have.end()) return rel + " missing";
        if (it->second != bytes)
            return rel + " changed (" + std::to_string(it->second.size()) + " bytes, not " +
                   std::to_string(bytes.size()) + ")";
    }
    for (const auto& [rel, bytes] : have)
        if (!want.contains(rel)) return rel + " added";
    return {};
}

// A record that is there must read: a cut leaves the old or the new
// version of it, never garbage.
bool reads_as_garbage(const fs::path& record) {
    std::error_code ec;
    if (!fs::is_regular_file(record, ec)) return false;
    return nlohmann::json::parse(read_file(record), nullptr, false).is_discarded();
}

// A random passage of one of `points`, or (one time in eight) none: the
// road runs to its end and the cut comes just after.
struct CutPoint {
    const char* point;
    const char* subject;
    unsigned most;
};

std::optional<KillAt> pick(std::span<const CutPoint> points, std::mt19937_64& random) {
    if (std::uniform_int_distribution<int>(0, 7)(random) == 0) return std::nullopt;
    const auto& at = points[std::uniform_int_distribution<std::size_t>(0, points.size() - 1)(random)];
    return KillAt{at.point, at.subject, std::uniform_int_distribution<unsigned>(1, at.most)(random)};
}

// What the restarts of one road found, one count per outcome.
struct Restarts {
    const char* road;
    std::size_t cuts = 0, states = 0, killed = 0, finished = 0, garbage = 0, lost = 0, run_again_whole = 0;
    std::map<std::string, std::size_t> found;  // "old root whole", ...
    std::vector<std::string> findings;

    void finding(const std::string& label, const std::string& what) { findings.push_back(label + ": " + what); }
    void report() const {
        std::cout << "power cuts, road " << road << ": " << cuts << " cuts (" << killed << " mid-road, " << finished
                  << " just after the end), " << std::max(states, cuts) << " crash states ("
                  << std::max(states, cuts) - cuts << " replayed); after the restart:";
        for (const auto& [what, n] : found) std::cout << " " << n << " " << what << ",";
        std::cout << " " << lost << " with a player file lost or changed, " << garbage
                  << " garbage records; run again, whole " << run_again_whole << " times; " << findings.size()
                  << " failures" << std::endl;
        for (const auto& f : findings) ADD_FAILURE() << f;
    }
};

// Runs `operation` in the kill child, stopped at `kill` or to its end, then
// cuts the power. Answers the label of the cut for the findings.
std::string cut_during(testing::PowercutMount& disk, std::mt19937_64& random, Restarts& restarts,
                       const std::string& operation, const std::vector<std::string>& args,
                       const std::optional<KillAt>& kill, const fs::path& log, std::size_t n) {
    const auto child = run_child(operation, args, kill, log);
    EXPECT_TRUE(child.killed || child.exit_code == 0) << child.output;
    ++(child.killed ? restarts.killed : restarts.finished);
    ++restarts.cuts;
    const std::string kept = disk.cut(random());
    return std::string(restarts.road) + " #" + std::to_string(n) + " (" +
           (child.killed ? encode(*kill) : std::string("finished")) + ", " + kept + ")";
}

// The games-folder move: a source of world files, blobs and a large jar
// moved to a folder of another disk, one the player has just made (its name
// not yet durable): the move makes every folder below it. Both disks lose
// power at once.
TEST(PowerCutMove, AMoveCutAtAnyMomentRestartsOnOneWholeRoot) {
    testing::PowercutMount disk;
    testing::PowercutMount other;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    require_disk(other);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    constexpr unsigned kFiles = 100;
    const CutPoint points[] = {
        {"relocation.copy-chunk", "", kFiles},
        {"relocation.copy-before-rename", "", kFiles},
        {"relocation.journal-saved", "Copying", 3},
        {"relocation.journal-saved", "Verified", 1},
        {"relocation.record-before-rename", "content-root.json", 1},
        {"relocation.root-switched", "", 1},
        {"relocation.journal-saved", "Purging", 1},
        {"relocation.purge-file", "", kFiles},
        {"relocation.before-pending-cleared", "", 1},
    };
    std::mt19937_64 random(6604);
    Restarts restarts{"move (two disks)"};
    for (std::size_t n = 0; n < cuts_per_road(3); ++n) {
        const fs::path base = disk.point() / ("move-" + std::to_string(n));
        const fs::path data = base / "data";
        const fs::path chosen = other.point() / ("move-" + std::to_string(n));
        const fs::path target = chosen / "Tolvan";
        testing::write_source_tree(data, kFiles);
        fs::create_directories(chosen);
        make_durable(base);
        make_durable(chosen);
        fs::create_directory(target);
        const Files before = root_files(data);
        const auto kill = pick(points, random);
        const auto child = run_child("relocate", {data.string(), target.string()}, kill, base.string() + ".log");
        ASSERT_TRUE(child.killed || child.exit_code == 0) << child.output;
        ++(child.killed ? restarts.killed : restarts.finished);
        ++restarts.cuts;
        ASSERT_TRUE(disk.save() && other.save());
        for (std::size_t state = 0; state < states_per_cut(); ++state) {
            if (state > 0) {
                ASSERT_TRUE(disk.restore() && other.restore());
            }
            ++restarts.states;
            const std::string kept = disk.cut(random()) + " / " + other.cut(random());
            const std::string label = std::string(restarts.road) + " #" + std::to_string(n) + "." +
                                      std::to_string(state) + " (" +
                                      (child.killed ? encode(*kill) : std::string("finished")) + ", " + kept + ")";
            for (const auto& record : {data / "content-root.json", data / "content-root-pending.json",
                                       target / std::string(content_root::kJournalName)})
                if (reads_as_garbage(record)) {
                    ++restarts.garbage;
                    restarts.finding(label, record.filename().string() + " reads as garbage");
                }
            // The next start: the root its record names, an interrupted purge finished.
            auto content = restart_content_root(data);
            const fs::path root = content->current_root();
            std::error_code ec;
            const bool on_new = fs::exists(target, ec) &&
                                content_root::canonical_or_given(root) == content_root::canonical_or_given(target);
            const auto whole = first_difference(before, root_files(root));
            if (!on_new && content_root::canonical_or_given(root) != fs::canonical(data)) {
                restarts.finding(label, "the launcher restarted on " + root.string());
            } else if (!whole.empty()) {
                ++restarts.lost;
                restarts.finding(label, std::string(on_new ? "the new" : "the old") + " root: " + whole);
            } else {
                ++restarts.found[on_new ? "on the new root whole" : "on the old root whole"];
            }
            // "Reprendre", when the move did not end; the player chooses the
            // folder again if the cut took it.
            if (!on_new) {
                if (!fs::exists(target, ec)) fs::create_directory(target);
                const auto resumed = run_relocate(content, data, target);
                if (!resumed) {
                    restarts.finding(label, "the resume failed: " + resumed.error().display());
                    continue;
                }
            }
            const auto moved = first_difference(before, root_files(target));
            const auto left = testing::leftovers(target);
            if (!moved.empty()) restarts.finding(label, "after the resume: " + moved);
            else if (!root_files(data).empty()) restarts.finding(label, "the old root kept files");
            else if (!left.empty()) restarts.finding(label, "a temporary stayed: " + left.front());
            else ++restarts.run_again_whole;
        }
    }
    restarts.report();
}

// A Java runtime laid into the pool's folder (extracted beside it, moved
// in): after a cut, the runtime's `bin/java` there means every file of it is
// whole (the pool takes such a folder as installed); laid again, it is.
TEST(PowerCutJavaRuntime, ARuntimeCutJustAfterItWasLaidIsWholeOrAbsent) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const Files runtime = {
        {"bin/java", "#!/bin/sh\necho java 17\n"},
        {"lib/modules", fixtures::seeded_bytes("modules", 5 * 4096 + 321)},
        {"lib/server/libjvm.so", fixtures::seeded_bytes("libjvm", 9000)},
        {"conf/security/java.security", "securerandom.source=file:/dev/random\n"},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [rel, bytes] : runtime) entries.emplace_back("jdk-17.0.9+9/" + rel, bytes);
    const std::string archive = fixtures::make_tar_gz(entries);
    std::mt19937_64 random(6609);
    Restarts restarts{"Java runtime"};
    for (std::size_t n = 0; n < cuts_per_road(); ++n) {
        const fs::path base = disk.point() / ("java-" + std::to_string(n));
        const fs::path runtime_dir = base / "runtimes" / "temurin-17-x64";
        testing::write_file(base / "download.tar.gz", archive);
        make_durable(base);
        const auto child = run_child("java-runtime", {(base / "download.tar.gz").string(), runtime_dir.string()},
                                     std::nullopt, base.string() + ".log");
        ASSERT_EQ(child.exit_code, 0) << child.output;
        ++restarts.finished;
        ++restarts.cuts;
        ASSERT_TRUE(disk.save());
        for (std::size_t state = 0; state < states_per_cut(); ++state) {
            if (state > 0) {
                ASSERT_TRUE(disk.restore());
            }
            ++restarts.states;
            const std::string label = std::string(restarts.road) + " #" + std::to_string(n) + "." +
                                      std::to_string(state) + " (finished, " + disk.cut(random()) + ")";
            std::error_code ec;
            if (fs::exists(runtime_dir / "bin" / "java", ec)) {
                if (const auto whole = first_difference(runtime, files_below(runtime_dir)); !whole.empty()) {
                    ++restarts.lost;
                    restarts.finding(label, "taken as installed: " + whole);
                } else {
                    ++restarts.found["installed whole"];
                }
            } else {
                ++restarts.found["not installed"];
                if (auto again = run_java_runtime(base / "download.tar.gz", runtime_dir); !again) {
                    restarts.finding(label, "laid again: " + again.error().display());
                    continue;
                }
            }
            if (first_difference(runtime, files_below(runtime_dir)).empty()) ++restarts.run_again_whole;
            else restarts.finding(label, "laid again, not whole");
        }
    }
    restarts.report();
}

// The import of the former launcher's data into the channel folder: the
// former folder goes once every file is whole there.
TEST(PowerCutImport, AnImportCutAtAnyMomentLosesNoFormerFile) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const Files former = {
        {"versions/stable/options.txt", "fov:90\n"},
        {"versions/stable/screenshots/2024-01-01.png", std::string(70000, 'p')},
        {"versions/stable/screenshots/old/2023-05-05.png", "png-22"},
        {"versions/stable/resourcepacks/pack.zip", std::string(3000, 'z')},
        {"versions/stable/shaderpacks/shade.zip", "shader"},
        {"versions/stable/schematics/castle.litematic", "castle"},
        {"versions/stable/creative-inventory-settings.txt", "macros"},
    };
    // Two steps per file, one before the former folder goes.
    const CutPoint points[] = {{"legacy_import.step", "", 2 * 7 + 1}};
    std::vector<std::string> keys;
    for (const auto& category : migration::legacy::kCategories) keys.emplace_back(category.key);
    const std::string prefix = "versions/stable/";
    std::mt19937_64 random(6605);
    Restarts restarts{"import"};
    for (std::size_t n = 0; n < cuts_per_road(4); ++n) {
        const fs::path base = disk.point() / ("import-" + std::to_string(n));
        const fs::path app_data = base / "app.tolvan.launcher";
        const fs::path old_folder = base / ".Vellmoor";
        const fs::path channel = app_data / "games" / "vellmoor" / "stable";
        for (const auto& [rel, bytes] : former) testing::write_file(old_folder / rel, bytes);
        fs::create_directories(app_data);
        make_durable(base);
        std::vector<std::string> args{app_data.string(), "0"};
        args.insert(args.end(), keys.begin(), keys.end());
        const auto label =
            cut_during(disk, random, restarts, "legacy-import", args, pick(points, random), base.string() + ".log", n);

        // Each former file is still there as it was, or whole in the
        // channel folder; the channel holds no partial copy.
        const Files left = files_below(old_folder);
        const Files imported = files_below(channel);
        bool sound = true;
        for (const auto& [rel, bytes] : former) {
            const auto there = left.find(rel);
            const auto copy = imported.find(rel.substr(prefix.size()));
            if (there != left.end() ? there->second != bytes : copy == imported.end() || copy->second != bytes) {
                restarts.finding(label, rel + " lost or changed");
                sound = false;
            }
        }
        for (const auto& [rel, bytes] : imported)
            if (rel.find(".tolvan-import") == std::string::npos && former.at(prefix + rel) != bytes) {
                restarts.finding(label, rel + " imported partly (" + std::to_string(bytes.size()) + " bytes)");
                sound = false;
            }
        if (!sound) ++restarts.lost;
        else ++restarts.found[left.empty() ? "imported whole, former folder gone" : "former folder whole"];

        const ContentRoot content{app_data};
        const auto paths = migration::legacy::legacy_paths(app_data, content);
        ASSERT_TRUE(paths.has_value());
        platform::SystemFileOps files;
        const auto report =
            migration::legacy::run_migration(*paths, keys, migration::legacy::ReplaceOptions::No, files);
        Files want;
        for (const auto& [rel, bytes] : former) want[rel.substr(prefix.size())] = bytes;
        const auto whole = first_difference(want, files_below(channel));
        // A cut in the former folder's removal can leave its empty folders,
        // which hold nothing to import and are no longer offered.
        if (!report.ok || !whole.empty()) restarts.finding(label, "the import run again: " + whole);
        else if (!files_below(old_folder).empty()) restarts.finding(label, "the former folder stayed");
        else ++restarts.run_again_whole;
    }
    restarts.report();
}

// The launcher's self-update: a new version's tree unpacked beside the
// running one, then `current` switched to it.
TEST(PowerCutSelfUpdate, AnUpdateCutAtAnyMomentStartsOneWholeVersion) {
    testing::PowercutMount disk;
    require_disk(disk);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const CutPoint points[] = {
        {"self_update.unpack", "", 2}, {"self_update.unpacked", "", 1}, {"self_update.renamed", "", 1},
        {"self_update.link", "", 1},   {"self_update.switched", "", 1},
    };
    const Files old_tree = {{"tolvan-launcher", "#!/bin/sh\necho 0.1.197\n"}};
    const Files new_tree = {{"tolvan-launcher", "#!/bin/sh\necho 0.2.0\n"}, {"share/notes.txt", "notes of 0.2.0"}};
    const std::string package = testing::launcher_package("0.2.0");
    std::mt19937_64 random(6606);
    Restarts restarts{"self-update"};
    for (std::size_t n = 0; n < cuts_per_road(4); ++n) {
        const fs::path base = disk.point() / ("self-update-" + std::to_string(n));
        const fs::path root = base / "root";
        testing::write_file(root / "versions/0.1.197/tolvan-launcher", old_tree.at("tolvan-launcher"));
        fs::permissions(root / "versions/0.1.197/tolvan-launcher", fs::perms::owner_all);
        fs::create_directory_symlink("versions/0.1.197", root / "current");
        testing::write_file(base / "package.tar.gz", package);
        make_durable(base);
        const auto label = cut_during(disk, random, restarts, "self-update-install",
                                      {root.string(), "0.2.0", (base / "package.tar.gz").string()},
                                      pick(points, random), base.string() + ".log", n);

        // What the next start runs: `current`, whole, old or new.
        const auto tree = self_update::current_tree(root);
        const Files started = tree ? files_below(*tree) : Files{};
        if (!tree) {
            ++restarts.lost;
            restarts.finding(label, "no current version");
        } else if (started == old_tree) {
            ++restarts.found["starting the old version whole"];
        } else if (started == new_tree) {
            ++restarts.found["starting the new version whole"];
        } else {
            ++restarts.lost;
            restarts.finding(label, "current holds neither version whole: " +
                                        first_difference(tree->filename() == "0.2.0" ? new_tree : old_tree, started));
        }
        if (started != new_tree) {
            auto again = self_update::install_tree(root, "0.2.0", package, "tolvan-launcher", testing::program_starts);
            if (!again) restarts.finding(label, "the update run again failed: " + again.error().display());
        }
        const auto now = self_update::current_tree(root);
        if (now && files_below(*now) == new_tree && !fs::exists(fs::symlink_status(root / ".current-next")))
            ++restarts.run_again_whole;
        else restarts.finding(label, "the update run again left no whole new version");
    }
    restarts.report();
}

}  // namespace
}  // namespace tolvan::kill_harness
