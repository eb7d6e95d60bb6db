// The install road over real HTTPS on loopback: the backend client, the
// manifest routes and two file hosts (one per build version), signed builds v1
// and v2 from the fixture generator, and the install commands' task.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "api/api.hpp"
#include "core/kill_point.hpp"
#include "core/rt.hpp"
#include "core/staging_names.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fake_file_host/instant_clock.hpp"
#include "fake_file_host/trickle_window.hpp"
#include "fake_file_ops/log_capture.hpp"
#include "fake_file_ops/unprivileged.hpp"
#include "fixtures/game_builds.hpp"
#include "fixtures/manifest_routes.hpp"
#include "game_commands/install_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "manifest/api_backend.hpp"
#include "manifest/key_cache.hpp"
#include "platform/file_links.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/preparation/disk_preparation.hpp"
#include "store/store.hpp"
#include "support/files/files.hpp"
#include "support/files/mounted_disk.hpp"
#include "wiring/api_renewal.hpp"

namespace tolvan::game_commands {
namespace {

using testing::read_file;
using testing::write_file;

using namespace std::chrono_literals;
using Kind = fake::FileFault::Kind;

// Records every event; lets a test wait for an install's terminal event.
class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
        m_cv.notify_all();
    }
    std::vector<nlohmann::ordered_json> progress() const {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : m_events)
            if (name == "game-install-progress") out.push_back(payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    // Waits (bounded) for an event with the given stage.
    bool wait_stage(const std::string& stage, std::chrono::seconds bound = 30s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] {
            for (const auto& [name, payload] : m_events)
                if (payload.contains("stage") && payload["stage"] == stage) return true;
            return false;
        });
    }
    std::size_t count_stage(const std::string& stage) const {
        std::size_t n = 0;
        for (const auto& p : progress()) n += p["stage"] == stage ? 1u : 0u;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

class InstallRoad : public ::testing::Test {
protected:
    void SetUp() override {
        host_v1.mount(backend.server());
        host_v2.mount(backend.server());
        fixtures::mount_manifest_routes(backend.server(), catalog, {.authorize = backend.oauth().bearer_guard()});
        catalog->set_base_url_source([this] { return backend.url(""); });
        ASSERT_TRUE(backend.start());
        host_v1.allow_token("dl-token-1");
        host_v2.allow_token("dl-token-1");

        config::LauncherConfig config;
        config.client_id = std::string(fake::OAuthServer::kClientId);
        config.base_url = backend.url("/");
        config.token_url = backend.url("/oauth/token");
        config.revoke_url = backend.url("/oauth/token/revoke");
        auto created = api::ApiState::create(config, std::make_shared<api::SessionCell>(), backend.client_config(),
                                             api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        ASSERT_TRUE(created) << created.error().display();
        state = *created;
        auto tokens = backend.oauth().issue("usr_0001");
        api::set_session(state->session(),
                         {"usr_0001", "ysolde", "Ysolde", tokens.access_token, tokens.refresh_token, 0, {}, ""});

        auto prep = std::make_shared<runtime::preparation::PreparationDeps>(runtime::preparation::PreparationDeps{
            runtime::preparation::InstallEnvironment{content, locks, refused, files, clock},
            std::make_shared<manifest::ApiBackend>(*state),
            state->client(),
            wiring::renew_through_api(state),
            runtime::preparation::DownloadSettings{
                backend.url("", test_pki::kDownloadHost),
                backend.url(""),
                {std::string(test_pki::kDownloadHost), std::string(test_pki::kApiHost)}},
        });
        auto d = std::make_shared<InstallCommandDeps>();
        d->preparation = prep;
        d->install_control = control;
        d->events = &events;
        d->tasks = &tasks;
        deps = d;
    }
    void TearDown() override {
        host_v1.release_stalls();
        host_v2.release_stalls();
    }

    // Serves `build` from `host` (prefix `prefix`) as the channel's latest release.
    void publish(const fixtures::SignedBuild& build, fake::FakeFileHost& host, const std::string& prefix,
                 std::optional<std::string> pack = std::nullopt) {
        publish_as(build.manifest.game, build.manifest.branch, build, host, prefix, std::move(pack));
    }
    // The same, as the latest release of `game`/`branch` (which need not be the build's own).
    void publish_as(const std::string& game, const std::string& branch, const fixtures::SignedBuild& build,
                    fake::FakeFileHost& host, const std::string& prefix,
                    std::optional<std::string> pack = std::nullopt) {
        for (const auto& [path, bytes] : build.files) host.add_file(path, bytes);
        fixtures::PublishOptions options;
        options.extra_latest["download_base_url"] = backend.url(prefix, test_pki::kDownloadHost);
        options.extra_latest["expires_at"] = "2100-01-01T00:00:00Z";
        if (pack) {
            host.add_file("pack/stable.pack.tar.gz", *pack);
            options.extra_latest["pack_url"] = backend.url(prefix + "pack/stable.pack.tar.gz", test_pki::kDownloadHost);
            options.extra_latest["pack_sha256"] = fixtures::sha256_hex(*pack);
            options.extra_latest["pack_size"] = pack->size();
            options.extra_latest["pack_format"] = "tar.gz";
        }
        catalog->publish(game, branch, build, options);
    }

    nlohmann::ordered_json install() {
        events.clear();
        game_install_task(*deps, "vellmoor", "stable");
        const auto all = events.progress();
        return all.empty() ? nlohmann::ordered_json() : all.back();
    }
    nlohmann::ordered_json status() {
        auto answer = game_install_status(*deps, "vellmoor", "stable");
        EXPECT_TRUE(answer) << answer.error().display();
        return answer ? *answer : nlohmann::ordered_json();
    }
    fs::path channel() const { return app_data / "games" / "vellmoor" / "stable"; }

    // Every file of the build is in the channel folder with its content.
    void expect_installed(const fixtures::SignedBuild& build) {
        const auto& m = build.manifest;
        EXPECT_EQ(read_file(channel() / m.client_jar->path), build.files.at(m.client_jar->path));
        for (const auto& library : m.libraries) {
            // Configuration files may be the player's (checked where they are).
            if (library.natives == "natives-windows" || library.path.starts_with("config/")) continue;
            SCOPED_TRACE(library.path);
            EXPECT_EQ(read_file(channel() / library.path), build.files.at(library.path));
        }
        for (const auto& mod : m.mods) EXPECT_EQ(read_file(channel() / mod.path), build.files.at(mod.path));
        EXPECT_TRUE(fs::exists(channel() / "natives" / "libdemo.so"));
        EXPECT_FALSE(fs::exists(channel() / "natives" / "demo.dll"));
        EXPECT_TRUE(fs::exists(channel() / ".tolvan-installed.json"));
    }

    SystemClock clock;
    fake::FakeFileHost host_v1{{.prefix = "/v1/"}};
    fake::FakeFileHost host_v2{{.prefix = "/v2/"}};
    fake::FakeBackend backend;
    std::shared_ptr<fixtures::ManifestCatalog> catalog = std::make_shared<fixtures::ManifestCatalog>();
    std::shared_ptr<api::ApiState> state;
    testing::TempDir temp;
    fs::path app_data = temp.path();
    ContentRoot content{app_data};
    runtime::install::ChannelLocks locks;
    runtime::install::RefusedFiles refused;
    platform::SystemFileOps files;
    std::shared_ptr<runtime::preparation::InstallControl> control =
        std::make_shared<runtime::preparation::InstallControl>();
    RecordingEvents events;
    std::shared_ptr<const InstallCommandDeps> deps;
    fixtures::GameBuildSet builds = fixtures::make_game_builds();
    // Last: the install tasks use everything above and are joined first.
    rt::TaskGroup tasks;
};

TEST_F(InstallRoad, FirstInstallFromThePackRequestsNoPackedFile) {
    publish(builds.v1, host_v1, "/v1/", builds.pack_v1);
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(events.count_stage("done"), 1u);
    EXPECT_EQ(last["tenant"], "vellmoor");
    EXPECT_EQ(last["channel"], "stable");
    const auto all = events.progress();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& p) { return p["stage"] == "extracting"; }));
    std::uint64_t highest = 0;
    for (const auto& p : all) {
        if (p["stage"] == "done") continue;
        EXPECT_GE(p["current"].template get<std::uint64_t>(), highest) << p.dump();
        highest = p["current"].template get<std::uint64_t>();
        EXPECT_EQ(p["tenant"], "vellmoor");
    }
    expect_installed(builds.v1);
    EXPECT_EQ(read_file(channel() / "config" / "game.cfg"), "difficulty=normal\n");
    EXPECT_EQ(read_file(channel() / "config" / "defaults.cfg"), "volume=80\n");
    // The pack once, then nothing per file: every packed file was checked on disk.
    EXPECT_EQ(host_v1.requests("pack/stable.pack.tar.gz").size(), 1u);
    EXPECT_EQ(host_v1.request_count(), 1u);
    EXPECT_FALSE(fs::exists(app_data / "games" / "vellmoor" / "stable.pack.tar.gz"));
    // The pack holds another platform's natives: this host never installs them.
    EXPECT_FALSE(fs::exists(channel() / "libs" / "natives-windows.jar"));
    const auto checkpoint = runtime::install::read_install_checkpoint(channel());
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->version, "1.0.0");
    // The download token is among the values crash reports mask.
    EXPECT_EQ(deps->preparation->recent_tokens->all(), std::vector<std::string>{"dl-token-1"});
}

TEST_F(InstallRoad, APackSeedThatDiffersFromTheManifestIsDownloaded) {
    const std::string seed = "config/defaults.cfg";
    std::vector<std::pair<std::string, std::string>> entries(builds.v1.files.begin(), builds.v1.files.end());
    for (auto& [path, bytes] : entries)
        // The declared size, other bytes: a longer one would stop the whole seed.
        if (path == seed) bytes = "volume=99\n";
    publish(builds.v1, host_v1, "/v1/", fixtures::make_tar_gz(entries));
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(read_file(channel() / seed), builds.v1.files.at(seed));
    EXPECT_EQ(host_v1.requests(seed).size(), 1u);
    // Only the refused seed: the pack's other files were as the manifest says.
    EXPECT_EQ(host_v1.request_count(), 2u);
    expect_installed(builds.v1);
}

TEST_F(InstallRoad, SecondInstallOfTheSameBuildRequestsNothing) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const auto before = host_v1.request_count();
    const auto last = install();
    EXPECT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(events.count_stage("done"), 1u);
    EXPECT_EQ(host_v1.request_count(), before);
}

// What the checkpoint records of each file is what the disk says of it: a
// later check trusts a matching size and time and reads nothing, so a record
// taken from the download's own view of the file must agree with the disk.
TEST_F(InstallRoad, TheCheckpointRecordsEachLaidFileAsTheDiskHasIt) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const auto checkpoint = runtime::install::read_install_checkpoint(channel());
    ASSERT_TRUE(checkpoint);
    const auto& m = builds.v1.manifest;
    std::vector<std::string> laid{m.client_jar->path};
    for (const auto& library : m.libraries)
        if (library.natives != "natives-windows") laid.push_back(library.path);
    for (const auto& path : laid) {
        SCOPED_TRACE(path);
        const auto recorded = checkpoint->files.find(path);
        ASSERT_NE(recorded, checkpoint->files.end());
        const auto on_disk = platform::regular_file_stamp(channel() / path);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(recorded->second.size, on_disk->size);
        EXPECT_EQ(recorded->second.mtime_ms, on_disk->mtime_ms);
    }
}

// A game folder the player removed is laid again from the store, whose
// blobs outlive it: an empty channel folder looks for no file of its own,
// and must still take what the store has before asking the host.
TEST_F(InstallRoad, AnEmptiedChannelIsLaidAgainFromTheStore) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    fs::remove_all(channel());
    const auto last = install();
    EXPECT_EQ(last["stage"], "done") << last.dump();
    expect_installed(builds.v1);
    const auto& jar = builds.v1.manifest.client_jar->path;
    EXPECT_EQ(host_v1.requests(jar).size(), 1u);
    EXPECT_EQ(fs::hard_link_count(channel() / jar), 2u);  // the folder's name and the store's
    for (const auto& library : builds.v1.manifest.libraries)
        if (!library.natives && library.path.starts_with("libs/")) {
            SCOPED_TRACE(library.path);
            EXPECT_EQ(host_v1.requests(library.path).size(), 1u);
        }
}

// A game folder removed after a power cut emptied a blob of the store: the
// empty channel takes the blobs the store lists, but only once each is
// checked, so the emptied one is fetched again rather than linked.
TEST_F(InstallRoad, AnEmptiedChannelFetchesAgainABlobAPowerCutEmptied) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const auto& jar = builds.v1.manifest.client_jar->path;
    const fs::path blob = store::blob_path(app_data / "store", builds.v1.manifest.client_jar->sha256);
    fs::remove_all(channel());
    const auto mode = fs::status(blob).permissions();
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(blob, 0);
    fs::permissions(blob, mode);
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    expect_installed(builds.v1);
    EXPECT_EQ(host_v1.requests(jar).size(), 2u);
}

// What a power cut leaves of files whose content never reached the disk:
// their names, empty (a hard link's blob with them). The next install check
// lays them again, the configuration file included: an empty one is not the
// player's edit.
TEST_F(InstallRoad, FilesAPowerCutEmptiedAreLaidAgainByTheNextCheck) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const auto& m = builds.v1.manifest;
    const fs::path objects = channel() / "assets" / "objects";
    fs::path object;
    for (const auto& entry : fs::recursive_directory_iterator(objects))
        if (entry.is_regular_file() && fs::file_size(entry.path()) > 0) object = entry.path();
    ASSERT_FALSE(object.empty());
    const std::string object_bytes = read_file(object);
    struct Case {
        const char* name;
        fs::path file;
    };
    const Case cases[] = {
        {"client jar and its blob", channel() / m.client_jar->path},
        {"asset object", object},
        {"config file", channel() / "config" / "game.cfg"},
    };
    // A power cut empties a file whatever its mode: the store's read-only
    // blobs are made writable for the cut only (root would not need it).
    for (const auto& c : cases) {
        const auto mode = fs::status(c.file).permissions();
        fs::permissions(c.file, fs::perms::owner_write, fs::perm_options::add);
        fs::resize_file(c.file, 0);
        fs::permissions(c.file, mode);
    }
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    expect_installed(builds.v1);
    EXPECT_EQ(read_file(object), object_bytes);
    EXPECT_EQ(read_file(channel() / "config" / "game.cfg"), "difficulty=normal\n");
    EXPECT_EQ(read_file(store::blob_path(app_data / "store", m.client_jar->sha256)),
              builds.v1.files.at(m.client_jar->path));
}

// A download into the store cut by an earlier run (of this game or another
// one, before any of its files was placed) leaves a partial blob beside the
// blobs; an install into an empty channel folder continues it with a range
// instead of fetching the whole file again.
TEST_F(InstallRoad, AnEmptyChannelContinuesAPartialBlobLeftInTheStore) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    fs::remove_all(channel());
    const manifest::Library* library = nullptr;
    for (const auto& l : builds.v1.manifest.libraries)
        if (!l.natives && l.path.starts_with("libs/") && builds.v1.files.at(l.path).size() >= 2) {
            library = &l;
            break;
        }
    ASSERT_NE(library, nullptr);
    const std::string& bytes = builds.v1.files.at(library->path);
    const fs::path blob = store::blob_path(app_data / "store", library->sha256);
    fs::remove(blob);
    const fs::path part = blob.string() + std::string(staging::kPartSuffix);
    write_file(part, bytes.substr(0, bytes.size() / 2));
    fs::permissions(part, store::kBlobPermissions);
    write_file(blob.string() + std::string(staging::kPartMarkerSuffix), library->sha256);
    const auto before = host_v1.requests(library->path).size();

    const auto last = install();
    EXPECT_EQ(last["stage"], "done") << last.dump();
    expect_installed(builds.v1);
    const auto requests = host_v1.requests(library->path);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(bytes.size() / 2) + "-");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(fs::hard_link_count(channel() / library->path), 2u);
}

// A game file is a hard link of its blob in the store. A program writing
// into it in place fails, so the blob keeps its hash; a program that makes
// the file writable first (or root) does change the blob, which the checkpoint
// and the links cannot tell: the install command ("Réinstaller") reads every
// blob, evicts the contradicted one and lays the file again from the host.
TEST_F(InstallRoad, AnInPlaceWriteFailsAndTheRepairLaysAChangedFileAgain) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const manifest::Library* library = nullptr;
    for (const auto& l : builds.v1.manifest.libraries)
        if (!l.natives && l.path.starts_with("libs/")) {
            library = &l;
            break;
        }
    ASSERT_NE(library, nullptr);
    const fs::path file = channel() / library->path;
    const auto blob = store::blob_path(app_data / "store", library->sha256);
    const std::string& sha = library->sha256;
    const auto hash_of = [](const fs::path& p) { return fixtures::sha256_hex(read_file(p)); };
    ASSERT_EQ(fs::hard_link_count(file), 2u);

    const auto written = testing::write_in_place_unprivileged(file, "PATCHED");
    if (!written) GTEST_SKIP() << "this thread cannot give up the capabilities that write through a mode";
    EXPECT_EQ(*written, EACCES);
    EXPECT_EQ(hash_of(blob), sha);

    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(testing::write_in_place_unprivileged(file, "PATCHED"), 0);
    ASSERT_NE(hash_of(blob), sha) << "the write went through the link into the blob";
    const auto requests = host_v1.requests(library->path).size();

    const auto last = install();
    EXPECT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(hash_of(file), sha);
    EXPECT_EQ(hash_of(blob), sha);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_EQ(fs::symlink_status(file).permissions(), store::kBlobPermissions);
    EXPECT_EQ(host_v1.requests(library->path).size(), requests + 1) << "only the changed file is fetched again";
}

TEST_F(InstallRoad, AFileTheCheckpointsOldPathsTakeAwayIsLaidAgain) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    std::string library;
    for (const auto& l : builds.v1.manifest.libraries)
        if (!l.natives && l.path.starts_with("libs/")) {
            library = l.path;
            break;
        }
    ASSERT_FALSE(library.empty());
    // An edited checkpoint names the library in another spelling among the
    // paths of the former build: removing that obsolete path removes the
    // library itself, after the folder was listed.
    const fs::path file = channel() / ".tolvan-installed.json";
    auto checkpoint = nlohmann::json::parse(read_file(file));
    checkpoint["managed_paths"].push_back("./" + library);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << checkpoint.dump();

    const auto last = install();
    EXPECT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(read_file(channel() / library), builds.v1.files.at(library));
}

// The launch re-checks an installed build against its checkpoint: a library
// the player deleted since the install is laid again, though every other
// file of the build is still where the listing looks.
TEST_F(InstallRoad, ALibraryDeletedSinceTheInstallIsLaidAgainByTheLaunchReCheck) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    std::string library;
    for (const auto& l : builds.v1.manifest.libraries)
        if (!l.natives && l.path.starts_with("libs/")) {
            library = l.path;
            break;
        }
    ASSERT_FALSE(library.empty());
    ASSERT_TRUE(fs::remove(channel() / library));

    const auto prepared = runtime::preparation::prepare_for_launch(*deps->preparation, events, "vellmoor", "stable",
                                                                   builds.v1.manifest, {});
    ASSERT_TRUE(prepared) << prepared.error().display();
    ASSERT_TRUE(fs::exists(channel() / library)) << "the re-check took the deleted " << library << " for present";
    EXPECT_TRUE(read_file(channel() / library) == builds.v1.files.at(library)) << library << " came back altered";
}

// An update whose new asset object cannot take its place in the store (a
// folder where its blob goes) fails naming the object, leaves no partial
// download of it in the store, and the folder is not taken for the new build.
TEST_F(InstallRoad, AnUpdateThatCannotLayAFileNamesItAndLeavesNoPartialBlob) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    publish(builds.v2, host_v2, "/v2/");
    const std::string texture = fixtures::sha256_hex(fixtures::seeded_bytes("texture d", 2500));
    const fs::path blob = store::blob_path(app_data / "store", texture);
    fs::create_directories(blob / "in-the-way");

    const auto prepared = runtime::preparation::prepare_for_launch(*deps->preparation, events, "vellmoor", "stable",
                                                                   builds.v2.manifest, {});
    ASSERT_FALSE(prepared);
    const auto text = error::user_message(prepared.error(), "");
    EXPECT_NE(text.find("« textures/d.png »"), std::string::npos) << text;
    for (const auto& entry : fs::recursive_directory_iterator(app_data / "store" / "blobs"))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    EXPECT_FALSE(runtime::install::checkpoint_is_current(channel(), builds.v2.manifest, refused));
}

// A player links `mods/` and `libs/` to folders shared with another copy of
// the game: the update writes none of the build's files there. The links
// become real folders holding the new build, and the shared folders keep
// exactly the player's files.
TEST_F(InstallRoad, AnUpdateNeverWritesThroughALinkedGameFolder) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    const fs::path shared = temp.path() / "shared";
    std::map<fs::path, std::string> players;
    for (const char* folder : {"mods", "libs"}) {
        fs::create_directories(shared / folder);
        for (const auto& entry : fs::directory_iterator(channel() / folder))
            if (entry.is_regular_file()) players[shared / folder / entry.path().filename()] = "the player's own";
        players[shared / folder / "mine.jar"] = "mine";
        fs::remove_all(channel() / folder);
        fs::create_directory_symlink(shared / folder, channel() / folder);
    }
    for (const auto& [path, bytes] : players) write_file(path, bytes);

    publish(builds.v2, host_v2, "/v2/");
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    for (const char* folder : {"mods", "libs"}) {
        SCOPED_TRACE(folder);
        EXPECT_FALSE(fs::is_symlink(channel() / folder));
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(shared / folder)) count += entry.is_regular_file();
        EXPECT_EQ(count, std::count_if(players.begin(), players.end(),
                                       [&](const auto& p) { return p.first.parent_path() == shared / folder; }));
    }
    for (const auto& [path, bytes] : players) EXPECT_EQ(read_file(path), bytes) << path;
    expect_installed(builds.v2);
}

TEST_F(InstallRoad, StatusBeforeAndAfterInstallAndUpdate) {
    publish(builds.v1, host_v1, "/v1/");
    auto s = status();
    EXPECT_EQ(s["installed"], false);
    EXPECT_EQ(s["needs_update"], false);
    EXPECT_EQ(s["version"], "1.0.0");
    EXPECT_GT(s["manifest_size_bytes"].get<std::uint64_t>(), 0u);
    // The whole build, which the page's bar takes as its total from the start.
    EXPECT_EQ(s["size_total"], builds.v1.manifest.size_total);
    ASSERT_EQ(install()["stage"], "done");
    s = status();
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["needs_update"], false);
    publish(builds.v2, host_v2, "/v2/");
    s = status();
    EXPECT_EQ(s["installed"], false);
    EXPECT_EQ(s["needs_update"], true);
    EXPECT_EQ(s["version"], "2.0.0");
    EXPECT_EQ(game_install_probe("vellmoor", "stable"), "probe ok: vellmoor/stable");
}

TEST_F(InstallRoad, UpdateAppliesDeltasDeletionsAndKeepsThePlayersFiles) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    write_file(channel() / "options.txt", "fov:90\n");
    write_file(channel() / "saves" / "world" / "level.dat", "my world");
    write_file(channel() / "config" / "game.cfg", "difficulty=hard\n");  // changed by the player
    write_file(channel() / "config" / "defaults.cfg", "volume=20\n");    // a seed the player changed
    ASSERT_TRUE(fs::exists(channel() / "config" / "legacy.cfg"));

    publish(builds.v2, host_v2, "/v2/");
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    expect_installed(builds.v2);
    for (const auto& path : builds.patched_paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(host_v2.requests(path).size(), 0u);  // rebuilt from the patch, never downloaded whole
        EXPECT_EQ(host_v2.requests("patches/" + path + ".zst").size(), 1u);
        EXPECT_FALSE(fs::exists(channel() / (path + ".delta")));
    }
    EXPECT_EQ(host_v2.requests("mods/renamed.jar").size(), 0u);  // same bytes as the old mod: from the store
    EXPECT_FALSE(fs::exists(channel() / "mods" / "old.jar"));
    EXPECT_FALSE(fs::exists(channel() / "config" / "legacy.cfg"));
    EXPECT_EQ(read_file(channel() / "options.txt"), "fov:90\n");
    EXPECT_EQ(read_file(channel() / "saves" / "world" / "level.dat"), "my world");
    EXPECT_EQ(read_file(channel() / "config" / "game.cfg"), "difficulty=hard\n");
    EXPECT_EQ(read_file(channel() / "config" / "defaults.cfg"), "volume=20\n");
    // The checkpoint records the rebuilt files' new content.
    const auto checkpoint = runtime::install::read_install_checkpoint(channel());
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->version, "2.0.0");
    EXPECT_EQ(checkpoint->files.at("client.jar").sha256, builds.v2.manifest.client_jar->sha256);
}

TEST_F(InstallRoad, ABadPatchFallsBackToTheWholeFile) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    publish(builds.v2, host_v2, "/v2/");
    host_v2.set_fault("patches/client.jar.zst", {.kind = Kind::WrongBytesVarying});
    const auto last = install();
    ASSERT_EQ(last["stage"], "done") << last.dump();
    EXPECT_EQ(host_v2.requests("client.jar").size(), 1u);
    EXPECT_EQ(host_v2.requests("libs/core.jar").size(), 0u);
    EXPECT_EQ(read_file(channel() / "client.jar"), builds.v2.files.at("client.jar"));
    EXPECT_FALSE(fs::exists(channel() / "client.jar.delta"));
    EXPECT_FALSE(fs::exists(channel() / "client.jar.dl"));
}

TEST_F(InstallRoad, CancelDuringThePassEndsCancelledAndALaterInstallCompletes) {
    // The cancel command, or the launcher closing: the group that owns the
    // install task stopping and joining it.
    for (const bool by_command : {true, false}) {
        SCOPED_TRACE(by_command ? "cancel command" : "owner stops");
        fs::remove_all(app_data / "games");
        fs::remove_all(app_data / "store");
        events.clear();
        publish(builds.v1, host_v1, "/v1/");
        host_v1.set_fault("libs/core.jar", {.kind = Kind::Stall, .bytes = 1000});
        ASSERT_TRUE(game_install(deps, "vellmoor", "stable"));
        for (int i = 0; i < 3000 && host_v1.held() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GT(host_v1.held(), 0);
        if (by_command) {
            EXPECT_EQ(game_install_cancel(*control, "vellmoor"), nullptr);
            ASSERT_TRUE(events.wait_stage("error"));
        }
        tasks.stop_and_join();
        host_v1.release_stalls();
        const auto last = events.progress().back();
        EXPECT_EQ(last["stage"], "error");
        EXPECT_EQ(last["error"]["kind"], "cancelled") << last.dump();
        EXPECT_EQ(last["tenant"], "vellmoor");
        EXPECT_FALSE(control->is_registered("vellmoor"));
        EXPECT_FALSE(fs::exists(channel() / ".tolvan-installed.json"));

        host_v1.clear_fault("libs/core.jar");
        EXPECT_EQ(install()["stage"], "done");
        expect_installed(builds.v1);
    }
}

// The asset index is fetched and read while the libraries download: a
// library the host holds does not hold the index back. Its events keep their
// place all the same: after the natives are extracted, and before the
// objects join the total.
TEST_F(InstallRoad, TheAssetIndexIsFetchedWhileTheLibrariesDownload) {
    publish(builds.v1, host_v1, "/v1/");
    host_v1.set_stall_bound(20s);
    host_v1.set_fault("libs/core.jar", {.kind = Kind::Stall, .bytes = 1000, .times = 1});
    const std::string index = builds.v1.manifest.assets->index_path;
    ASSERT_TRUE(game_install(deps, "vellmoor", "stable"));
    for (int i = 0; i < 5000 && host_v1.held() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(host_v1.held(), 0);
    for (int i = 0; i < 5000 && host_v1.requests(index).empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(host_v1.requests(index).size(), 1u) << "the index waited for the libraries";
    EXPECT_GT(host_v1.held(), 0);
    host_v1.release_stalls();
    ASSERT_TRUE(events.wait_stage("done"));
    tasks.stop_and_join();
    expect_installed(builds.v1);
    EXPECT_EQ(host_v1.requests(index).size(), 1u);

    const auto all = events.progress();
    const auto position = [&](auto&& is) {
        return static_cast<std::size_t>(std::find_if(all.begin(), all.end(), is) - all.begin());
    };
    const auto of_index = [&](const auto& p) { return p["current_file"] == index; };
    const auto natives = position([](const auto& p) { return p["stage"] == "extracting"; });
    const auto first_index = position(of_index);
    const auto last_index =
        all.size() - 1 - static_cast<std::size_t>(std::find_if(all.rbegin(), all.rend(), of_index) - all.rbegin());
    const auto initial_total = all.front()["total"];
    const auto grown = position([&](const auto& p) { return p["total"] != initial_total; });
    ASSERT_LT(first_index, all.size());
    EXPECT_LT(natives, first_index);
    EXPECT_LT(last_index, grown);
    EXPECT_LT(grown, all.size());
}

TEST_F(InstallRoad, CancelDuringThePackDownloadDoesNotFallBack) {
    publish(builds.v1, host_v1, "/v1/", builds.pack_v1);
    host_v1.set_fault("pack/stable.pack.tar.gz", {.kind = Kind::Stall, .bytes = 4096});
    auto task = rt::spawn("install", [&](std::stop_token) { game_install_task(*deps, "vellmoor", "stable"); });
    for (int i = 0; i < 3000 && host_v1.held() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(host_v1.held(), 0);
    game_install_cancel(*control, "vellmoor");
    ASSERT_TRUE(events.wait_stage("error"));
    task.join();
    host_v1.release_stalls();
    EXPECT_EQ(events.progress().back()["error"]["kind"], "cancelled");
    EXPECT_EQ(host_v1.request_count(), 1u);  // no per-file fallback
}

// A file host that trickles below the speed floor. The install's downloads
// go through a client of their own whose clock only the test moves, through
// the floor's window; the install's retry pauses take another clock, which
// lets each pass at once and keeps it, so moving the one fires nothing of
// the other.
class SlowHostRoad : public InstallRoad {
protected:
    void SetUp() override {
        InstallRoad::SetUp();
        if (HasFatalFailure()) return;
        auto client = net::make_curl_client(backend.client_config(), transport);
        ASSERT_TRUE(client) << client.error().display();
        counted = std::make_shared<fake::CountingHttp>(*client);
        const auto& shared = *deps->preparation;
        auto prep = std::make_shared<runtime::preparation::PreparationDeps>(runtime::preparation::PreparationDeps{
            runtime::preparation::InstallEnvironment{content, locks, refused, files, pauses},
            shared.backend,
            counted,
            shared.renew,
            shared.downloads,
        });
        auto d = std::make_shared<InstallCommandDeps>(*deps);
        d->preparation = prep;
        deps = d;
        // The host never drops a trickle of its own within a test: only the
        // transfer's floor may end it.
        host_v1.set_stall_bound(120s);
    }
    void TearDown() override {
        // Answers of attempts given up hold on until released, each time
        // one byte more: released until none is left, the host ends at once.
        fake::poll_until([&] {
            host_v1.release_stalls();
            return host_v1.held() == 0;
        });
        InstallRoad::TearDown();
    }

    // The install task on a thread of its own; leaving the test stops it
    // (cancels the install) and joins it, whatever happened.
    rt::Task start_install() {
        events.clear();
        return rt::spawn("install",
                         [d = deps](std::stop_token stop) { game_install_task(*d, "vellmoor", "stable", stop); });
    }
    bool ended_with(const char* stage) {
        const auto all = events.progress();
        return !all.empty() && all.back()["stage"] == stage;
    }

    ManualClock transport;
    fake::InstantClock pauses;
    std::shared_ptr<fake::CountingHttp> counted;
    const std::chrono::milliseconds window = download::DownloaderSettings{}.speed_floor.window;
    static constexpr std::size_t kFirstBytes = 1000;
};

// The pack's host trickles: each attempt is given up once a window has
// passed, retried as a network failure is (resuming by range), and after
// the third the install lays every file one by one and completes.
TEST_F(SlowHostRoad, ATricklingPackIsGivenUpAndTheFilesComeOneByOne) {
    const std::string pack = "pack/stable.pack.tar.gz";
    ASSERT_GT(builds.pack_v1.size(), 3 * (kFirstBytes + 2)) << "the pack must outlast three trickled attempts";
    testing::LogCapture logs;
    publish(builds.v1, host_v1, "/v1/", builds.pack_v1);
    host_v1.set_fault(pack, {.kind = Kind::Trickle, .bytes = kFirstBytes});
    auto running = start_install();
    fake::TrickleWindow trickle(host_v1, transport, window, *counted, pack);
    const auto fell_back = [&] { return logs.count("pack: seed échoué — fallback install per-file complet") > 0; };
    std::uint64_t expected = 0;
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        expected += kFirstBytes;
        const auto outcome = trickle.pass(
            [&] { return attempt < 3 ? host_v1.requests(pack).size() > attempt : fell_back(); }, &expected);
        ASSERT_EQ(outcome, "");
    }
    ASSERT_TRUE(events.wait_stage("done"));
    running.join();
    host_v1.release_stalls();
    EXPECT_EQ(events.progress().back()["stage"], "done") << events.progress().back().dump();
    expect_installed(builds.v1);

    const auto asked = host_v1.requests(pack);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].range, "");
    EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kFirstBytes + 2) + "-") << "not resumed";
    EXPECT_EQ(asked[2].range, "bytes=" + std::to_string(2 * (kFirstBytes + 2)) + "-") << "not resumed";
    EXPECT_EQ(pauses.waits(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    EXPECT_EQ(logs.count("pack: erreur réseau download — retry (reprise Range)"), 2u);
    const auto failed = logs.with_message("pack: seed échoué — fallback install per-file complet");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].fields.at("error").find(pack + " (under 16384 bytes in 60s)"), std::string::npos)
        << failed[0].fields.at("error");
    std::vector<int> retries;
    for (const auto& p : events.progress())
        if (p["stage"] == "retrying") retries.push_back(p["retry_attempt"]);
    EXPECT_EQ(retries, (std::vector<int>{2, 3}));
    EXPECT_EQ(host_v1.requests(builds.v1.manifest.client_jar->path).size(), 1u) << "no per-file pass";
    EXPECT_FALSE(fs::exists(app_data / "games" / "vellmoor" / "stable.pack.tar.gz"));
    EXPECT_FALSE(fs::exists(app_data / "games" / "vellmoor" / "stable.pack.tar.gz.part"));
}

// A game file's host trickles: the attempt is given up once a window has
// passed and retried by range. A host that stays slow fails the install
// after the third attempt as a stalled download, in the player's words; a
// host well again for the next attempt lets the install complete.
TEST_F(SlowHostRoad, ATricklingGameFileIsRetriedThenFailsAsAStalledDownload) {
    struct Case {
        const char* name;
        int slow_requests;  // the host's trickled answers (-1: every one)
        std::size_t given_up;
        const char* stage;
    };
    const Case cases[] = {
        {"the host stays slow", -1, 3, "error"},
        {"the host is well again for the second attempt", 1, 1, "done"},
    };
    const std::string core = "libs/core.jar";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_data / "games");
        fs::remove_all(app_data / "store");
        publish(builds.v1, host_v1, "/v1/");
        host_v1.set_fault(core, {.kind = Kind::Trickle, .bytes = kFirstBytes, .times = c.slow_requests});
        const auto asked_before = host_v1.requests(core).size();
        const auto paused_before = pauses.waits().size();
        auto running = start_install();
        fake::TrickleWindow trickle(host_v1, transport, window, *counted, core);
        std::uint64_t expected = counted->taken(core);
        for (std::size_t attempt = 1; attempt <= c.given_up; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            expected += kFirstBytes;
            const auto outcome = trickle.pass(
                [&] {
                    return attempt < 3 ? host_v1.requests(core).size() - asked_before > attempt : ended_with("error");
                },
                &expected);
            ASSERT_EQ(outcome, "");
        }
        ASSERT_TRUE(events.wait_stage(c.stage));
        running.join();
        host_v1.release_stalls();
        const auto last = events.progress().back();
        ASSERT_EQ(last["stage"], c.stage) << last.dump();
        const auto asked = host_v1.requests(core);
        ASSERT_EQ(asked.size() - asked_before, std::min<std::size_t>(c.given_up + 1, 3));
        EXPECT_EQ(asked[asked_before + 1].range, "bytes=" + std::to_string(kFirstBytes + 2) + "-") << "not resumed";
        const auto paused = pauses.waits();
        EXPECT_EQ(std::vector(paused.begin() + static_cast<std::ptrdiff_t>(paused_before), paused.end()),
                  (c.given_up == 3 ? std::vector<std::chrono::milliseconds>{500ms, 1000ms}
                                   : std::vector<std::chrono::milliseconds>{500ms}));
        if (last["stage"] == "done") {
            expect_installed(builds.v1);
            continue;
        }
        const auto& error = last["error"];
        EXPECT_EQ(error["kind"], "network") << error.dump();
        EXPECT_EQ(error["transport"], "stalled") << error.dump();
        EXPECT_EQ(error["message"],
                  "Plus rien n'arrive depuis un moment. Vérifie ta connexion, puis clique sur « Réessayer » : le "
                  "téléchargement reprendra là où il s'est arrêté.")
            << error.dump();
        EXPECT_EQ(error["detail"], "network error: transfer too slow " + core + " (under 16384 bytes in 60s)")
            << error.dump();
        EXPECT_FALSE(fs::exists(channel() / ".tolvan-installed.json"));
    }
}

TEST_F(InstallRoad, ABadModSignatureRefusesTheModAndFailsTheInstall) {
    auto bad = fixtures::make_game_builds({.wrong_mod_signatures = true});
    publish(bad.v1, host_v1, "/v1/");
    const auto last = install();
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["error"]["kind"], "invalid_signature") << last.dump();
    EXPECT_FALSE(fs::exists(channel() / "mods" / "chat.jar"));
    EXPECT_FALSE(fs::exists(channel() / ".tolvan-installed.json"));
}

TEST_F(InstallRoad, ServedBytesThatDisagreeWithTheManifestFailTheInstall) {
    publish(builds.v1, host_v1, "/v1/");
    host_v1.set_fault("libs/util.jar", {.kind = Kind::WrongBytesFixed});
    const auto last = install();
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["error"]["kind"], "content_out_of_sync") << last.dump();
    EXPECT_FALSE(fs::exists(channel() / "libs" / "util.jar"));
}

// A file host answering endless bodies: the pack (announced at its size)
// and the client jar (signed at its size) stop just past those sizes, the
// install fails saying a file came larger than its size, and no partial file
// stays.
TEST_F(InstallRoad, EndlessBodiesStopPastTheirSizes) {
    publish(builds.v1, host_v1, "/v1/", builds.pack_v1);
    const std::size_t cap = std::size_t{256} << 20;
    host_v1.set_fault("pack/stable.pack.tar.gz", {.kind = Kind::Endless, .bytes = cap});
    host_v1.set_fault(builds.v1.manifest.client_jar->path, {.kind = Kind::Endless, .bytes = cap});
    const auto last = install();
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["error"]["code"], "file_too_large") << last.dump();
    std::cout << "[ endless body ] pack of " << builds.pack_v1.size() << " bytes and client jar of "
              << *builds.v1.manifest.client_jar->size << " bytes: the host had handed at most "
              << host_v1.endless_sent() << " bytes to one connection\n";
    EXPECT_LT(host_v1.endless_sent(), std::size_t{32} << 20);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app_data, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        EXPECT_FALSE(it->path().filename().string().ends_with(".part")) << it->path();
}

// The asset index comes without a size of its own: an endless body of it
// stops past the build's total (the bound of every unsized file), never
// fills the disk.
TEST_F(InstallRoad, AnEndlessUnsizedFileStopsPastTheBuildsTotal) {
    ASSERT_TRUE(builds.v1.manifest.assets);
    publish(builds.v1, host_v1, "/v1/");
    host_v1.set_fault(builds.v1.manifest.assets->index_path, {.kind = Kind::Endless, .bytes = std::size_t{64} << 20});
    const auto last = install();
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["error"]["code"], "file_too_large") << last.dump();
    EXPECT_LT(host_v1.endless_sent(), std::size_t{32} << 20)
        << "build total " << builds.v1.manifest.size_total << " bytes";
    EXPECT_FALSE(fs::exists(channel() / builds.v1.manifest.assets->index_path));
}

// What the page is told of each road a hostile host can make the install
// refuse: what happened, not a network or a server-side update.
TEST_F(InstallRoad, EachRefusedRoadIsToldWhatHappened) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* kind;
        const char* code;     // empty: none
        const char* message;  // a piece of the player's text
        const char* title;    // the front end's title for it (launchError.ts)
    };
    const auto& jar = builds.v1.manifest.client_jar->path;
    // A name no resolver knows, where the backend's answers send the launcher.
    const std::string nowhere = "https://nowhere.tolvan.test.invalid:" + std::to_string(backend.port());
    const Case cases[] = {
        {"a manifest whose signature is refused",
         [&] {
             fixtures::PublishOptions options;
             options.served_manifest = builds.v1.manifest_bytes + " ";
             for (const auto& [path, bytes] : builds.v1.files) host_v1.add_file(path, bytes);
             options.extra_latest["download_base_url"] = backend.url("/v1/", test_pki::kDownloadHost);
             catalog->publish("vellmoor", "stable", builds.v1, options);
         },
         "invalid_signature", "", "n'a pas pu v\u00e9rifier que les fichiers de cette version viennent bien de nous",
         "T\u00e9l\u00e9chargement bloqu\u00e9 par s\u00e9curit\u00e9"},
        {"a file larger than its signed size",
         [&] {
             publish(builds.v1, host_v1, "/v1/");
             host_v1.set_fault(jar, {.kind = Kind::Endless, .bytes = std::size_t{8} << 20});
         },
         "runtime", "file_too_large", "plus d'octets que la version n'en annonce", "Fichier plus gros que pr\u00e9vu"},
        {"a file redirected to a host that does not answer",
         [&] {
             publish(builds.v1, host_v1, "/v1/");
             backend.script("GET", "/v1/" + jar, {.status = 302, .headers = {{"Location", nowhere + "/x.jar"}}});
         },
         "network", "other_host_unreachable", "Impossible de joindre nowhere.tolvan.test.invalid",
         "H\u00f4te injoignable"},
        {"a manifest on a host that does not answer",
         [&] {
             fixtures::PublishOptions options;
             for (const auto& [path, bytes] : builds.v1.files) host_v1.add_file(path, bytes);
             options.extra_latest["download_base_url"] = backend.url("/v1/", test_pki::kDownloadHost);
             options.extra_latest["manifest_url"] = nowhere + "/manifest.json";
             catalog->publish("vellmoor", "stable", builds.v1, options);
         },
         "network", "other_host_unreachable", "Impossible de joindre nowhere.tolvan.test.invalid",
         "H\u00f4te injoignable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_v1.clear_fault(jar);
        backend.clear_scripts();
        c.arrange();
        const auto last = install();
        ASSERT_EQ(last["stage"], "error") << last.dump();
        const auto& error = last["error"];
        EXPECT_EQ(error["kind"], c.kind) << error.dump();
        EXPECT_EQ(error.value("code", ""), c.code) << error.dump();
        EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error.dump();
        std::cout << "[ refused road ] " << c.name << ": " << c.title << " \u2014 "
                  << error["message"].get<std::string>() << "\n";
    }
}

TEST_F(InstallRoad, HostilePacksFallBackToThePerFilePass) {
    const std::pair<const char*, fixtures::HostilePack> cases[] = {
        {"symbolic link", fixtures::HostilePack::Symlink},
        {"parent step", fixtures::HostilePack::DotDot},
        {"absolute name", fixtures::HostilePack::Absolute},
        {"undeclared file", fixtures::HostilePack::Undeclared},
    };
    fs::remove("/tmp/tolvan-absolute-entry.txt");
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(app_data / "games");
        fs::remove_all(app_data / "store");
        publish(builds.v1, host_v1, "/v1/", fixtures::hostile_pack(builds.v1, kind));
        const auto last = install();
        ASSERT_EQ(last["stage"], "done") << last.dump();
        expect_installed(builds.v1);
        EXPECT_FALSE(fs::exists(app_data / "games" / "vellmoor" / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/tmp/tolvan-absolute-entry.txt"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(channel() / "libs" / "link.jar")));
        EXPECT_FALSE(fs::exists(channel() / "bin" / "undeclared.sh"));
    }
}

// The pack's address and digest come from the unsigned latest record: what
// it writes is bounded by the signed manifest's sizes. On a 16 MiB disk a
// sparse entry that stands for 2 GiB would fill it before any check.
class InstallRoadOnASmallDisk : public InstallRoad {
protected:
    void SetUp() override {
        m_disk.emplace(app_data, 16u << 20);
        if (!m_disk->mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << m_disk->refused();
        InstallRoad::SetUp();
    }
    void TearDown() override {
        InstallRoad::TearDown();
        m_disk.reset();
    }

private:
    std::optional<testing::SmallDisk> m_disk;
};

TEST_F(InstallRoadOnASmallDisk, PackEntriesLargerThanTheManifestSaysStopTheSeed) {
    struct Case {
        const char* name;
        fixtures::HostilePack kind;
        const char* refusal;
    };
    const Case cases[] = {
        {"a sparse entry of 2 GiB", fixtures::HostilePack::Sparse,
         "pack: type d'entrée refusé (sparse) pour client.jar"},
        {"an entry past its declared size", fixtures::HostilePack::Oversized,
         "pack: entrée plus grande que déclarée pour client.jar"},
        {"an entry past the build's total", fixtures::HostilePack::OverTotal,
         "pack: archive plus grande que la taille totale du manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_data / "games");
        fs::remove_all(app_data / "store");
        testing::LogCapture logs;
        publish(builds.v1, host_v1, "/v1/", fixtures::hostile_pack(builds.v1, c.kind));
        const auto last = install();
        ASSERT_EQ(last["stage"], "done") << last.dump();
        expect_installed(builds.v1);
        const auto failed = logs.with_message("pack: seed échoué — fallback install per-file complet");
        ASSERT_EQ(failed.size(), 1u) << "the pack was taken as it came";
        EXPECT_NE(failed[0].fields.at("error").find(c.refusal), std::string::npos) << failed[0].fields.at("error");
        EXPECT_EQ(logs.count("pack: archive extraite — la passe per-file va re-vérifier chaque fichier du manifest"),
                  0u);
    }
}

TEST_F(InstallRoad, NeverMoreThan24FilesInFlight) {
    auto big = fixtures::make_game_builds({.extra_libraries = 80, .extra_objects = 80, .extra_size = 20000});
    publish(big.v1, host_v1, "/v1/");
    host_v1.reset_max_in_flight();
    ASSERT_EQ(install()["stage"], "done");
    EXPECT_LE(host_v1.max_in_flight(), 24);
    EXPECT_GT(host_v1.max_in_flight(), 1);
    // Two asset names share one hash: their object was fetched once.
    const auto& objects = big.v1.manifest.assets->objects_base_path;
    const auto hash = fixtures::sha256_hex(fixtures::seeded_bytes("shared sound", 3000));
    EXPECT_EQ(host_v1.requests(objects + "/" + hash.substr(0, 2) + "/" + hash).size(), 1u);
}

TEST_F(InstallRoad, GameInstallIsRefusedWhileTheGameRuns) {
    auto d = std::make_shared<InstallCommandDeps>(*deps);
    d->game_running = [](const std::string& tenant) { return tenant == "vellmoor"; };
    const auto answer = game_install(d, "vellmoor", "stable");
    ASSERT_FALSE(answer);
    EXPECT_STREQ(answer.error().kind(), "runtime");
    EXPECT_TRUE(events.progress().empty());
    EXPECT_FALSE(game_install(d, "..", "stable"));
}

// Holds an install task at its start until the test lets it go.
std::binary_semaphore g_task_may_go{0};
void hold_install_task(std::string_view point, std::string_view) {
    if (point == "game_install.task-started") g_task_may_go.acquire();
}

TEST_F(InstallRoad, TheInstallIsRegisteredBeforeTheCommandAnswers) {
    // A move the command's guard let pass must see the install even when its
    // task has not started yet.
    publish(builds.v1, host_v1, "/v1/");
    kill_point::set_observer(hold_install_task);
    const auto answer = game_install(deps, "vellmoor", "stable");
    EXPECT_TRUE(answer);
    EXPECT_TRUE(control->is_registered("vellmoor"));
    g_task_may_go.release();
    EXPECT_TRUE(events.wait_stage("done"));
    kill_point::set_observer(nullptr);
    tasks.stop_and_join();
    EXPECT_FALSE(control->is_registered("vellmoor"));
}

// A channel's latest manifest may name another game: the install writes the
// folder that manifest names, so the guards follow that folder, not the pair
// asked. Vellmoor runs; the backend serves Vellmoor's signed 2.0.0 as
// Quorral's latest.
TEST_F(InstallRoad, AnotherGamesManifestIsGuardedByTheFolderItWrites) {
    publish(builds.v1, host_v1, "/v1/");
    ASSERT_EQ(install()["stage"], "done");
    publish_as("quorral", "stable", builds.v2, host_v2, "/v2/");
    {
        auto d = std::make_shared<InstallCommandDeps>(*deps);
        d->game_running = [](const std::string& tenant) { return tenant == "vellmoor"; };
        testing::LogCapture logs;
        events.clear();
        game_install_task(*d, "quorral", "stable");
        const auto all = events.progress();
        ASSERT_FALSE(all.empty());
        ASSERT_EQ(all.back()["stage"], "error") << all.back().dump();
        EXPECT_EQ(all.back()["error"]["message"],
                  "Le jeu est en cours d'exécution. Ferme-le pour installer la mise à jour.");
        EXPECT_EQ(read_file(channel() / "client.jar"), builds.v1.files.at("client.jar"))
            << "rewritten under the running game";
        EXPECT_EQ(host_v2.request_count(), 0u);
        const auto named =
            logs.with_message("game_install: le manifest nomme un autre jeu ou une autre branche que ceux demandés");
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].fields.at("tenant"), "quorral");
        EXPECT_EQ(named[0].fields.at("game"), "vellmoor");
    }
    // Not running: it installs Vellmoor's folder (as the manifest says), and
    // while it writes, an uninstall or import of Vellmoor sees an install of it.
    struct Probe final : EventSink {
        runtime::preparation::InstallControl& control;
        std::size_t progress = 0, registered = 0;
        explicit Probe(runtime::preparation::InstallControl& c) : control(c) {}
        void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
            if (event != "game-install-progress" || payload["stage"] == "done" || payload["stage"] == "error") return;
            ++progress;
            registered += control.is_registered("vellmoor") ? 1u : 0u;
        }
    } probe(*control);
    auto d = std::make_shared<InstallCommandDeps>(*deps);
    d->events = &probe;
    game_install_task(*d, "quorral", "stable");
    ASSERT_GT(probe.progress, 0u);
    EXPECT_EQ(probe.registered, probe.progress)
        << "an install writing Vellmoor's folder was not registered for Vellmoor";
    EXPECT_EQ(read_file(channel() / "client.jar"), builds.v2.files.at("client.jar"));
    EXPECT_FALSE(control->is_registered("vellmoor"));
    EXPECT_FALSE(control->is_registered("quorral"));
}

TEST_F(InstallRoad, ContentOutOfSyncRestartsOnceOnlyForARepublishedBuild) {
    const auto sink = [](const download::InstallProgress&) {};
    const auto manifest_path = "/builds/vellmoor/stable/2.0.0/manifest.json";
    // Unchanged manifest: one re-read, then the first error.
    publish(builds.v1, host_v1, "/v1/");
    host_v1.set_fault("libs/util.jar", {.kind = Kind::WrongBytesFixed, .times = 2});
    auto first = runtime::preparation::preparer_pour_installation(*deps->preparation, sink, "vellmoor", "stable",
                                                                  builds.v1.manifest, {});
    ASSERT_FALSE(first);
    EXPECT_STREQ(first.error().kind(), "content_out_of_sync");
    EXPECT_EQ(host_v1.requests("libs/util.jar").size(), 2u);

    // Republished meanwhile: the install runs once more, with the new build.
    fs::remove_all(app_data / "games");
    publish(builds.v2, host_v2, "/v2/");
    for (const auto& [path, bytes] : builds.v1.files)  // the v1-only files stay on the host
        if (!builds.v2.files.contains(path)) host_v2.add_file(path, bytes);
    host_v2.set_fault("libs/util.jar", {.kind = Kind::WrongBytesFixed, .times = 2});
    auto second = runtime::preparation::preparer_pour_installation(*deps->preparation, sink, "vellmoor", "stable",
                                                                   builds.v1.manifest, {});
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(catalog->hits(manifest_path), 1);
    EXPECT_EQ(runtime::install::read_install_checkpoint(channel())->version, "2.0.0");
}

TEST_F(InstallRoad, TheRegisteredCommandsAnswerThroughTheDispatcher) {
    publish(builds.v1, host_v1, "/v1/");
    ipc::AppStates states;
    states.api = state;
    states.keys = std::make_shared<manifest::KeyCache>(clock);
    states.install_control = control;
    ipc::Dispatcher dispatcher(states);
    register_install_commands(dispatcher, deps, {});
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, ipc::Answer> answers;
    const auto call = [&](const std::string& name, const std::string& args) {
        dispatcher.handle({name, args}, [&, name](ipc::Answer answer) {
            std::lock_guard lock(mutex);
            answers.insert_or_assign(name, std::move(answer));
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return answers.contains(name); })) << name;
        return answers.contains(name) ? answers.at(name) : ipc::Answer{};
    };
    const std::string args = R"({"tenant":"vellmoor","channel":"stable"})";
    EXPECT_EQ(call("game_install_probe", args).value, "probe ok: vellmoor/stable");
    EXPECT_EQ(call("game_install_cancel", R"({"tenant":"vellmoor"})").value, nullptr);
    // The install answers null at once and reports through events.
    const auto started = call("game_install", args);
    EXPECT_EQ(started.kind, ipc::Answer::Kind::Ok);
    EXPECT_EQ(started.value, nullptr);
    ASSERT_TRUE(events.wait_stage("done"));
    const auto status = call("game_install_status", args);
    EXPECT_EQ(status.value["installed"], true) << status.value.dump();
}

}  // namespace
}  // namespace tolvan::game_commands
