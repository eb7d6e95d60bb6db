// The launcher's update over the real HTTP client and the real install tree:
// a transfer cut by the server and a disk that fills up reach the command's
// answer in the player's words, with the raw text kept for support.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/error_json.hpp"
#include "fake_backend/fake_backend.hpp"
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

struct UpdateRoad {
    explicit UpdateRoad(std::string package_bytes) : package(std::move(package_bytes)) {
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
        updater = std::make_unique<SelfUpdater>(std::move(deps));
    }

    void offer_release(fake::Answer description = {}) {
        Json release;
        release["version"] = "0.2.0";
        release["notes"] = "mieux";
        release["platforms"]["linux-x86_64"] = {{"url", backend.url(kPackagePath, test_pki::kDownloadHost)},
                                                {"signature", signature}};
        description.body = release.dump();
        backend.script("GET", kReleasePath, description);
    }
    void serve_package(fake::Answer answer = {}) {
        answer.body = package;
        answer.content_type = "application/gzip";
        backend.script("GET", kPackagePath, answer);
    }

    fake::FakeBackend backend;
    ManualClock clock;
    std::shared_ptr<net::HttpClient> http;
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
