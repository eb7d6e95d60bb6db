// The launcher's update over the real HTTP client and the real install tree:
// a transfer cut by the server and a disk that fills up reach the command's
// answer in the player's words, with the raw text kept for support.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error_json.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/trickle_window.hpp"
#include "self_update/self_check.hpp"
#include "self_update/self_updater.hpp"
#include "self_update/tree_install.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/mounted_disk.hpp"
#include "unit/self_update/release_fixtures.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kPackagePath = "/launcher/0.2.0.tar.gz";
constexpr const char* kReleasePath = "/api/v1/launcher/releases/latest";

// A launcher package holding a megabyte beside the program: more than a small disk takes.
std::string big_package() {
    return testing::make_tar_gz(
        {{"tolvan-launcher", "#!/bin/sh\n", AE_IFREG, 0755}, {"share/data.bin", std::string(1 << 20, 'd')}});
}

// Records the events the updater emits.
class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> all() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

struct UpdateRoad {
    explicit UpdateRoad(std::string package_bytes) : package(std::move(package_bytes)) {
        package_host.mount(backend.server());
        backend.start();
        auto client = net::make_curl_client(backend.client_config(), clock);
        EXPECT_TRUE(client) << client.error().display();
        if (client) http = *client;
        config.endpoint = backend.url() + std::string(kEndpointPath);
        config.service_host = std::string(test_pki::kApiHost);
        config.public_key = testing::demo_public_key_setting();
        config.current_version = "0.1.197";
        signature = testing::minisign_sign(package, testing::release_comment("0.2.0"));
    }

    // An install root at `at` with 0.1.197 current.
    void lay_out_root(const fs::path& at) {
        root = at;
        testing::write_file(root / "versions/0.1.197/tolvan-launcher", "old");
        fs::create_directory_symlink("versions/0.1.197", root / "current");
    }

    void build() {
        SelfUpdateDeps deps;
        deps.build_updater = [this] { return Updater::build(http, config, std::nullopt); };
        deps.game_active = [] { return false; };
        deps.install = [this](const Release& release, std::string_view bytes) {
            if (!real_start_check)
                return install_tree(root, release.version, bytes, "tolvan-launcher", testing::program_starts);
            auto self_check = [this](const fs::path& program) {
                return run_self_check(*spawner, *processes, system_clock, program);
            };
            return install_tree(root, release.version, bytes, "tolvan-launcher", self_check);
        };
        deps.restart = [this]() -> Result<void> {
            ++restarts;
            return {};
        };
        deps.clock = &clock;
        deps.events = &events;
        updater = std::make_unique<SelfUpdater>(std::move(deps));
    }

    void offer_release(fake::Answer description = {}, const std::string& package_path = kPackagePath) {
        Json release;
        release["version"] = "0.2.0";
        release["notes"] = "mieux";
        release["platforms"]["linux-x86_64"] = {{"url", backend.url(package_path, test_pki::kDownloadHost)},
                                                {"signature", signature}};
        description.body = release.dump();
        backend.script("GET", kReleasePath, description);
    }
    void serve_package(fake::Answer answer = {}) {
        answer.body = package;
        answer.content_type = "application/gzip";
        backend.script("GET", kPackagePath, answer);
    }

    // A host of the package that misbehaves on demand, on the backend's
    // server (which goes first).
    fake::FakeFileHost package_host{{.prefix = "/packages/", .require_token = false}};
    fake::FakeBackend backend;
    ManualClock clock;
    std::shared_ptr<net::HttpClient> http;
    RecordingEvents events;
    UpdaterConfig config;
    std::string package;
    std::string signature;
    fs::path root;
    int restarts = 0;
    std::unique_ptr<SelfUpdater> updater;
    // The program is started as the launcher starts it, by the real spawner.
    bool real_start_check = false;
    std::unique_ptr<platform::ProcessSpawner> spawner = platform::make_process_spawner();
    std::unique_ptr<platform::ProcessTable> processes = platform::make_process_table();
    SystemClock system_clock;
};

TEST(UpdateFailures, ACutTransferIsANetworkErrorWithTheTransfersText) {
    struct Case {
        const char* name;
        bool cut_description;  // else the package
        bool staged;           // self_update_apply's re-check, else updater_install
    };
    const Case cases[] = {
        {"package cut during updater_install", false, false},
        {"release description cut during updater_install", true, false},
        {"release description cut during self_update_apply", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        UpdateRoad road(testing::launcher_package("0.2.0"));
        road.lay_out_root(dir.path());
        road.build();
        if (c.staged) {
            road.offer_release();
            road.serve_package();
            road.updater->run_pass();
            ASSERT_TRUE(road.updater->status().staged);
            road.backend.clear_scripts();
        }
        road.offer_release({.cut_after = c.cut_description ? std::optional<std::size_t>(40) : std::nullopt});
        road.serve_package({.cut_after = road.package.size() / 2});
        Result<void> result;
        if (c.staged) {
            auto applied = road.updater->apply();
            ASSERT_FALSE(applied);
            result = fail(applied.error());
        } else {
            result = road.updater->install_now();
        }
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<errors::Network>()) << result.error().display();
        const auto payload = error::serialize(result.error());
        EXPECT_EQ(payload["kind"], "network");
        EXPECT_FALSE(payload.contains("transport")) << payload.dump();
        const std::string message = payload["message"];
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(payload["detail"], "network error: " + message) << payload.dump();
        EXPECT_EQ(road.restarts, 0);
        EXPECT_EQ(fs::read_symlink(dir / "current"), fs::path("versions/0.1.197"));
    }
}

// A launcher package that no compression shrinks below a few trickled
// attempts' worth of bytes.
std::string incompressible_package() {
    std::mt19937 noise(20261225);
    std::string bytes(16 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(noise());
    return testing::make_tar_gz({{"tolvan-launcher", "#!/bin/sh\n", AE_IFREG, 0755}, {"share/noise.bin", bytes}});
}

// A package host that trickles a byte now and then, below the speed floor:
// the download is given up once the floor's window has passed, on both
// roads that download the package, and nothing is installed. The client's
// clock is the transport's alone here: neither road waits on it.
TEST(UpdateFailures, ATricklingPackageIsGivenUpWithinTheFloorsWindow) {
    const std::string file = "0.2.0.tar.gz";  // under the host's "/packages/"
    constexpr std::size_t kFirstBytes = 1000;
    struct Case {
        const char* name;
        bool interactive;  // updater_install, else the background pass
    };
    for (const Case c : {Case{"updater_install", true}, Case{"the background pass", false}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::LogCapture logs;
        UpdateRoad road(incompressible_package());
        ASSERT_GT(road.package.size(), kFirstBytes + 2);
        road.lay_out_root(dir.path());
        auto counted = std::make_shared<fake::CountingHttp>(road.http);
        road.http = counted;
        road.build();
        road.package_host.add_file(file, road.package);
        road.package_host.set_fault(file, {.kind = fake::FileFault::Kind::Trickle, .bytes = kFirstBytes});
        road.package_host.set_stall_bound(std::chrono::seconds(120));
        road.offer_release({}, "/packages/" + file);
        auto running = std::async(std::launch::async, [&]() -> Result<void> {
            if (c.interactive) return road.updater->install_now();
            road.updater->run_pass();
            return {};
        });
        fake::TrickleWindow trickle(road.package_host, road.clock, std::chrono::seconds(60), *counted, file);
        std::uint64_t expected = kFirstBytes;
        const auto outcome = trickle.pass(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, &expected);
        // A transfer the floor did not end ends now, and no answer stays
        // held: the host drops them at their next release.
        road.package_host.set_stall_bound(std::chrono::milliseconds(0));
        fake::poll_until([&] {
            road.package_host.release_stalls();
            return road.package_host.held() == 0;
        });
        ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_EQ(outcome, "");
        const auto result = running.get();
        EXPECT_EQ(road.package_host.requests(file).size(), 1u) << "nothing is retried within a pass or a command";
        EXPECT_EQ(road.restarts, 0);
        EXPECT_EQ(fs::read_symlink(dir / "current"), fs::path("versions/0.1.197"));
        EXPECT_FALSE(fs::exists(dir / "versions/0.2.0"));
        if (c.interactive) {
            ASSERT_FALSE(result);
            const auto payload = error::serialize(result.error());
            EXPECT_EQ(payload["kind"], "network") << payload.dump();
            EXPECT_EQ(payload["message"], std::string(net::kBelowSpeedFloor) + ": less than 16384 bytes in 60000 ms")
                << payload.dump();
            EXPECT_EQ(payload["detail"], "network error: " + payload["message"].get<std::string>()) << payload.dump();
            continue;
        }
        EXPECT_FALSE(road.updater->status().staged);
        const auto failed = logs.with_message("self_update: download failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].fields.at("error").find(net::kBelowSpeedFloor), std::string::npos)
            << failed[0].fields.at("error");
        // The page was told of the download's start, and of nothing more.
        const auto told = road.events.all();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, kStatusEvent);
        EXPECT_EQ(told[0].second["available"], true);
        EXPECT_EQ(told[0].second["staged"], false);
    }
}

// A package the host swapped (another build signed for nothing) reaches the
// page as a refused signature in the player's words, never as a network error.
TEST(UpdateFailures, ARefusedPackageSignatureIsToldAsOne) {
    testing::TempDir dir;
    UpdateRoad road(testing::launcher_package("0.2.0"));
    road.lay_out_root(dir.path());
    road.build();
    road.signature = testing::minisign_sign(road.package + "x", testing::release_comment("0.2.0"));
    road.offer_release();
    road.serve_package();
    auto result = road.updater->install_now();
    ASSERT_FALSE(result);
    const auto payload = error::serialize(result.error());
    EXPECT_EQ(payload["kind"], "invalid_signature") << payload.dump();
    EXPECT_EQ(payload["message"], error::user_message(errors::InvalidSignature{}, "abcdef")) << payload.dump();
    EXPECT_NE(payload["detail"].get<std::string>().find("signature du paquet refus\u00e9e"), std::string::npos)
        << payload.dump();
    EXPECT_EQ(road.restarts, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "versions/0.2.0"));
}

TEST(UpdateFailures, AFullDiskIsTheDiskFullMessageOnBothRoads) {
    testing::TempDir dir;
    testing::SmallDisk disk(dir / "small", 128u << 10);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.refused();
    struct Case {
        const char* name;
        bool staged;
        const char* kind;  // updater_install: runtime; self_update_apply: network
    };
    for (const Case c : {Case{"updater_install", false, "runtime"}, Case{"self_update_apply", true, "network"}}) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        UpdateRoad road(big_package());
        const fs::path root = dir / "small" / c.name;
        road.lay_out_root(root);
        road.build();
        road.offer_release();
        road.serve_package();
        Result<void> result;
        if (c.staged) {
            road.updater->run_pass();
            ASSERT_TRUE(road.updater->status().staged);
            auto applied = road.updater->apply();
            ASSERT_FALSE(applied);
            result = fail(applied.error());
            EXPECT_TRUE(road.updater->status().staged) << "a failed install keeps the staged update";
        } else {
            result = road.updater->install_now();
        }
        ASSERT_FALSE(result);
        const auto payload = error::serialize(result.error());
        EXPECT_EQ(payload["kind"], c.kind);
        const std::string message = payload["message"];
        EXPECT_TRUE(message.starts_with("Ton disque est plein. Libère de la place")) << message;
        const auto failures = logs.with_message("updater: installation échouée");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].fields.at("error").find("No space left on device"), std::string::npos)
            << failures[0].fields.at("error");
        EXPECT_EQ(road.restarts, 0);
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.1.197"));
        EXPECT_FALSE(fs::exists(root / "versions/.staging-0.2.0")) << "the partial tree is removed";
        fs::remove_all(root);
    }
}

// The start of an ELF program built for arm64: the system refuses to run it
// here with "Exec format error", as it does the maker's arm64 launcher.
std::string arm64_program() {
    std::string elf(64, '\0');
    elf.replace(0, 7,
                "\x7f"
                "ELF\x02\x01\x01");
    elf[16] = 2;                       // ET_EXEC
    elf[18] = static_cast<char>(183);  // EM_AARCH64
    elf[20] = 1;                       // EV_CURRENT
    return elf;
}

TEST(UpdateFailures, ANewVersionThatDoesNotStartLeavesCurrentOnTheOldOne) {
    struct Case {
        const char* name;
        std::string program;
        const char* why;
    };
    const Case cases[] = {
        {"built for another machine", arm64_program(), "Exec format error"},
        // What the loader answers for a library the system lacks.
        {"exits at once", "#!/bin/sh\nexit 127\n", "code 127"},
        {"a self-check that fails", "#!/bin/sh\n[ \"$1\" = --self-check ] && exit 1\nexit 0\n", "code 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        UpdateRoad road(testing::make_tar_gz({{"tolvan-launcher", c.program, AE_IFREG, 0755}}));
        road.real_start_check = true;
        road.lay_out_root(dir.path());
        road.build();
        road.offer_release();
        road.serve_package();
        auto result = road.updater->install_now();
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().kind(), "runtime");
        const std::string message = error::serialize(result.error())["message"];
        EXPECT_TRUE(message.starts_with("La mise à jour n'a pas pu s'installer : la version 0.2.0 ne démarre pas"))
            << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
        EXPECT_EQ(road.restarts, 0);
        EXPECT_EQ(fs::read_symlink(dir / "current"), fs::path("versions/0.1.197"));
        EXPECT_FALSE(fs::exists(dir / "versions/0.2.0")) << "the tree that does not start is removed";
    }
    // The same road with a program that starts switches `current`.
    testing::TempDir dir;
    UpdateRoad road(testing::launcher_package("0.2.0"));
    road.real_start_check = true;
    road.lay_out_root(dir.path());
    road.build();
    road.offer_release();
    road.serve_package();
    ASSERT_TRUE(road.updater->install_now());
    EXPECT_EQ(road.restarts, 1);
    EXPECT_EQ(fs::read_symlink(dir / "current"), fs::path("versions/0.2.0"));
}

}  // namespace
}  // namespace tolvan::self_update
