// kill -9 at named points of an install, in a child process, then the same
// install again in this process: it completes, every file of the build is
// as the manifest says, nothing temporary is left (in the channel folder,
// beside it or in the store), and the player's files survive.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fixtures/game_builds.hpp"
#include "kill_harness/install_operation.hpp"
#include "kill_harness/kill_harness.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "support/files/files.hpp"

namespace tolvan::kill_harness {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).generic_string());
    return out;
}
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// What the player made of the channel before an update.
const std::map<std::string, std::string> kPlayerFiles = {
    {"options.txt", "fov:90\n"},
    {"saves/world/level.dat", "my world"},
    {"saves/world/region/r.0.0.mca", std::string(70000, 'r')},
    {"config/defaults.cfg", "volume=20\n"},  // a seed the player changed
};

struct KillCase;

class InstallKill : public ::testing::Test {
protected:
    void kill_and_run_again(const std::vector<KillCase>& cases);

    void SetUp() override {
        host_v1.mount(backend.server());
        host_v2.mount(backend.server());
        for (const auto& [path, bytes] : builds.v1.files) host_v1.add_file(path, bytes);
        for (const auto& [path, bytes] : builds.v2.files) host_v2.add_file(path, bytes);
        host_v1.add_file("pack/stable.pack.tar.gz", builds.pack_v1);
        host_v1.allow_token(kInstallToken);
        host_v2.allow_token(kInstallToken);
        ASSERT_TRUE(backend.start());
    }

    InstallRun run_of(const fs::path& root, const std::string& version, bool pack) const {
        InstallRun run;
        run.root = root;
        run.port = static_cast<std::uint16_t>(backend.port());
        run.version = version;
        run.pack = pack;
        if (pack) run.pack_sha256 = fixtures::sha256_hex(builds.pack_v1);
        return run;
    }

    // Every file of `build` in place and nothing else but the player's files.
    void expect_exactly_the_build(const fs::path& root, const fixtures::SignedBuild& build,
                                  const std::map<std::string, std::string>& player_files) {
        const fs::path channel = root / "games" / "vellmoor" / "stable";
        const auto& m = build.manifest;
        std::set<std::string> want{".tolvan-installed.json", ".tolvan-migrated-v2", "natives/libdemo.so"};
        std::map<std::string, std::string> content;
        content[m.client_jar->path] = build.files.at(m.client_jar->path);
        for (const auto& library : m.libraries)
            if (library.natives != "natives-windows") content[library.path] = build.files.at(library.path);
        for (const auto& mod : m.mods) content[mod.path] = build.files.at(mod.path);
        for (const auto& [path, bytes] : build.files)
            if (path.starts_with("assets/")) content[path] = bytes;
        for (const auto& [path, bytes] : player_files) content[path] = bytes;
        for (const auto& [path, bytes] : content) {
            SCOPED_TRACE(path);
            want.insert(path);
            EXPECT_EQ(read_file(channel / path), bytes);
        }
        EXPECT_EQ(files_below(channel), want);
        // Beside the channel folder: no pack archive, no partial download of it.
        EXPECT_EQ(names_in(channel.parent_path()), std::set<std::string>{"stable"});
        // The store holds blobs only.
        for (const auto& blob : files_below(root / "store")) {
            SCOPED_TRACE(blob);
            const auto name = fs::path(blob).filename().string();
            EXPECT_EQ(name.size(), 64u);
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        const auto checkpoint = runtime::install::read_install_checkpoint(channel);
        ASSERT_TRUE(checkpoint);
        EXPECT_EQ(checkpoint->version, m.version);
    }

    fixtures::GameBuildSet builds = fixtures::make_game_builds();
    // The hosts outlive the server that calls them.
    fake::FakeFileHost host_v1{{.prefix = "/v1/"}};
    fake::FakeFileHost host_v2{{.prefix = "/v2/"}};
    fake::FakeBackend backend;
    testing::TempDir temp;
};

struct KillCase {
    const char* name;
    bool update;  // v1 installed and played first; the killed install is the update to v2
    bool pack;    // the first install is offered the pack
    KillAt kill;
    const char* resumed = nullptr;  // a file whose partial download the re-run continues with a range
};

// Each case in a fresh data folder: the install killed in a child at its
// point, then run again here; it completes with exactly the build.
void InstallKill::kill_and_run_again(const std::vector<KillCase>& cases) {
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp.path() / std::to_string(n++);
        std::map<std::string, std::string> player_files;
        if (c.update) {
            const auto first = run_install(run_of(root, "v1", false), builds);
            ASSERT_TRUE(first) << first.error().display();
            player_files = kPlayerFiles;
            for (const auto& [path, bytes] : player_files) write_file(*first / path, bytes);
        }
        const auto run = run_of(root, c.update ? "v2" : "v1", c.pack);
        const auto child = run_child("install", install_arguments(run), c.kill, temp.path() / "child.log");
        ASSERT_TRUE(child.killed) << "exit " << child.exit_code << (child.timed_out ? " (timed out)" : "") << "\n"
                                  << child.output;

        const auto again = run_install(run, builds);
        ASSERT_TRUE(again) << again.error().display();
        if (c.resumed) {
            const auto requests = host_v1.requests(c.resumed);
            ASSERT_GE(requests.size(), 2u);
            EXPECT_TRUE(requests.back().range.starts_with("bytes=")) << "the partial download was kept and continued";
        }
        expect_exactly_the_build(root, c.update ? builds.v2 : builds.v1, player_files);
    }
}

TEST_F(InstallKill, EveryKilledInstallCompletesOnTheNextRun) {
    // A fresh download is written into the store under its blob's name.
    const std::string core_staged = fixtures::sha256_hex(builds.v1.files.at("libs/core.jar"));
    kill_and_run_again({
        {"pack download", false, true, {"download.chunk", "stable.pack.tar.gz", 3}, "pack/stable.pack.tar.gz"},
        {"pack extraction, first file", false, true, {"pack.chunk", "", 2}},
        {"pack extraction, later file", false, true, {"pack.chunk", "", 7}},
        {"pack extracted, per-file pass", false, true, {"install.file-placed", "", 2}},
        {"per-file download, mid-file", false, false, {"download.chunk", core_staged, 3}, "libs/core.jar"},
        {"per-file download, staged in the store", false, false, {"store.staged", "", 2}},
        {"per-file, first file placed", false, false, {"install.file-placed", "", 1}},
        {"per-file, fifth file placed", false, false, {"install.file-placed", "", 5}},
        {"per-file, an asset object placed", false, false, {"install.file-placed", "", 9}},
        {"blob in the store, not yet linked", false, false, {"store.before-link", "", 3}},
        {"checkpoint write", false, false, {"replace.before-rename", ".tolvan-installed.json", 1}},
    });
}

// The updates over a played v1, a suite (and CTest test) of their own: each
// case installs three times, and under ASan on two busy cores the two tables
// together outgrow one time budget.
using InstallUpdateKill = InstallKill;

TEST_F(InstallUpdateKill, EveryKilledUpdateCompletesOnTheNextRun) {
    kill_and_run_again({
        {"update, patch applied", true, false, {"delta.applied", "", 1}},
        {"update, patch download", true, false, {"download.chunk", "client.jar.delta", 1}},
        {"update, second file placed", true, false, {"install.file-placed", "", 2}},
        {"update, checkpoint write", true, false, {"replace.before-rename", ".tolvan-installed.json", 1}},
    });
}

TEST(KillHarness, KillPointsTravelThroughTheEnvironment) {
    struct Case {
        const char* text;
        std::optional<KillAt> want;
    };
    const Case cases[] = {
        {"pack.chunk#7", KillAt{"pack.chunk", "", 7}},
        {"replace.before-rename@.tolvan-installed.json#1",
         KillAt{"replace.before-rename", ".tolvan-installed.json", 1}},
        {"download.chunk@a#b#2", KillAt{"download.chunk", "a#b", 2}},
        {"pack.chunk", std::nullopt},
        {"pack.chunk#0", std::nullopt},
        {"#3", std::nullopt},
        {"pack.chunk#3x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = decode(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->point, c.want->point);
        EXPECT_EQ(got->subject, c.want->subject);
        EXPECT_EQ(got->hit, c.want->hit);
        EXPECT_EQ(encode(*got), c.text);
    }
}

TEST(KillHarness, AChildThatNeverReachesItsPointExitsOnItsOwn) {
    testing::TempDir temp;
    const auto unknown = run_child("no-such-operation", {}, KillAt{"pack.chunk", "", 1}, temp.path() / "log");
    EXPECT_FALSE(unknown.killed);
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.output.find("unknown operation"), std::string::npos);
    const auto bad = run_child("install", {"too", "few"}, std::nullopt, temp.path() / "log");
    EXPECT_FALSE(bad.killed);
    EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace
}  // namespace tolvan::kill_harness
