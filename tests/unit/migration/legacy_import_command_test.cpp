// The import command around the copy: refused beside a move, the game or an
// install of its tenant; the free space counted as the disk will hold the
// copies (a sparse file's holes are not written); its progress; and files too
// large to read whole compared by their data only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "content_root/content_root.hpp"
#include "core/paths.hpp"
#include "migration/file_moves.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"
#include "support/files/mounted_disk.hpp"

namespace tolvan::migration::legacy {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Keeps progress payloads only, in the order they arrive, so event counts are not disturbed by
// other events. The lock covers emit; the tests read progress without it once the import has
// returned.
struct Events final : EventSink {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> progress;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (event == kProgressEvent) progress.push_back(payload);
    }
};

// The callbacks in deps capture this and deps also points at events and files, so a Fixture must
// stay where it was built. Because busy and paths are read at call time, a test can change them
// after construction and the next import sees the new value.
struct Fixture {
    testing::TempDir tmp;
    fs::path app_data = tmp / "data/app.tolvan.launcher";
    std::shared_ptr<ContentRoot> content = std::make_shared<ContentRoot>(app_data);
    LegacyPaths paths = *legacy_paths(app_data, *content);
    platform::SystemFileOps files;
    Events events;
    std::optional<std::string> busy;
    ImportDeps deps;

    Fixture() {
        deps.paths = [this]() -> Result<LegacyPaths> { return paths; };
        deps.content = content;
        deps.busy = [this] { return busy; };
        deps.running = std::make_shared<std::atomic<int>>(0);
        deps.events = &events;
        deps.files = &files;
    }
};

// A file of `size` bytes holding only `data` at `offset`, the rest a hole.
void write_sparse(const fs::path& path, std::uint64_t size, std::uint64_t offset, const std::string& data) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing past the end leaves a hole before the data, and ftruncate then extends the file with
    // a hole after it. A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::uint64_t allocated(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size, so holes add
    // nothing to the result.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(LegacyImportCommand, ASparseFileIsCopiedAsTheBlocksItHoldsAndTheSpaceIsCheckedFirst) {
    Fixture f;
    // The small disk lies over app_data and so holds the import's target, while the former folder
    // beside it stays on the ordinary disk with room for the sources. Where mounting is refused,
    // the test is skipped.
    testing::SmallDisk disk(f.app_data, 16u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.refused();
    // 1 GiB that holds 8 KiB: it fits on 16 MiB.
    const std::string data(8192, 'd');
    write_sparse(f.paths.source / "schematics" / "huge.litematic", 1ull << 30, 512ull << 20, data);
    // A second copy to compare with, because a complete import deletes the source.
    write_sparse(f.tmp / "reference", 1ull << 30, 512ull << 20, data);
    write_file(f.paths.source / "options.txt", "fov:90\n");

    const auto answer = import_command(f.deps, {"options.txt", "schematics"}, ReplaceOptions::No);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["ok"], true);
    const fs::path copy = f.paths.target / "schematics" / "huge.litematic";
    EXPECT_EQ(fs::file_size(copy), 1ull << 30);
    // 8 KiB of data should take far less than 1 MiB; a copy with its holes written out would need
    // 1 GiB.
    EXPECT_LT(allocated(copy), 1u << 20);
    EXPECT_EQ((*answer)["legacy_removed"], true);
    const auto same = same_content(f.tmp / "reference", copy);
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_TRUE(*same);

    // 20 MiB of real data cannot fit: refused before anything is written.
    write_file(f.paths.source / "screenshots" / "big.png", std::string(20u << 20, 'p'));
    const auto refused = import_command(f.deps, {"screenshots"}, ReplaceOptions::No);
    ASSERT_FALSE(refused);
    // 20 x 2^20 bytes reads as 20.0, so Mo counts 1024 x 1024 bytes here; the space left is not
    // compared, as it depends on the disk.
    EXPECT_NE(refused.error().display().find("espace insuffisant : il faut 20.0 Mo et il reste"), std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(fs::exists(f.paths.target / "screenshots"));
}

TEST(LegacyImportCommand, RefusedWhileTheGamesFolderMovesOrTheGameIsInUse) {
    struct Case {
        const char* name;
        bool moving;
        std::optional<std::string> busy;
        std::string refused;
    };
    const Case cases[] = {
        {"a move of the games folder", true, std::nullopt, std::string(content_root::kMoveRunning)},
        {"the game running", false, "un jeu est en cours (vellmoor) \u2014 ferme-le avant d'importer",
         "un jeu est en cours (vellmoor) \u2014 ferme-le avant d'importer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.paths.source / "options.txt", "fov:90\n");
        if (c.moving) {
            // Begins a move and leaves it open, so the import finds it running.
            ASSERT_TRUE(f.content->try_begin_move());
        }
        f.busy = c.busy;
        const auto answer = import_command(f.deps, {"options.txt"}, ReplaceOptions::No);
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().display().find(c.refused), std::string::npos) << answer.error().display();
        EXPECT_FALSE(fs::exists(f.paths.target / "options.txt"));
        EXPECT_TRUE(fs::exists(f.paths.legacy_root));
        // A refusal must also give the counter back, or the import would seem to run for ever.
        EXPECT_EQ(f.deps.running->load(), 0);
    }
}

TEST(LegacyImportCommand, CountsItselfWhileItRunsAndReportsItsProgress) {
    Fixture f;
    for (int i = 0; i < 5; ++i) write_file(f.paths.source / "screenshots" / (std::to_string(i) + ".png"), "png");
    write_file(f.paths.source / "options.txt", "fov:90\n");
    // -1 is no possible count, so the check below also fails when busy is never asked.
    int seen_running = -1;
    f.deps.busy = [&]() -> std::optional<std::string> {
        seen_running = f.deps.running->load();
        return std::nullopt;
    };
    const auto answer = import_command(f.deps, {"options.txt", "screenshots"}, ReplaceOptions::No);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(seen_running, 1) << "a move starting meanwhile must see the import";
    EXPECT_EQ(f.deps.running->load(), 0);
    // The total is 5 screenshots of 3 bytes plus 7 bytes of options, 22. Seven events fit one at
    // the start with nothing done and one after each of the 6 files.
    ASSERT_EQ(f.events.progress.size(), 7u);
    EXPECT_EQ(f.events.progress.front().dump(), R"({"files":0,"total_files":6,"bytes":0,"total_bytes":22})");
    EXPECT_EQ(f.events.progress.back().dump(), R"({"files":6,"total_files":6,"bytes":22,"total_bytes":22})");
}

TEST(LegacyImport, HugeSparseFilesAlreadyInPlaceCompareByTheirData) {
    Fixture f;
    const std::string data(4096, 'x');
    // A terabyte each: read whole, the comparison would never end.
    write_sparse(f.paths.source / "screenshots" / "a.png", 1ull << 40, 1ull << 39, data);
    write_sparse(f.paths.target / "screenshots" / "a.png", 1ull << 40, 1ull << 39, data);
    write_sparse(f.paths.source / "screenshots" / "b.png", 1ull << 40, 1ull << 39, data);
    // Same size and same data as its source, but 4096 bytes further on: a comparison that ignored
    // where the data lies would call the two equal.
    write_sparse(f.paths.target / "screenshots" / "b.png", 1ull << 40, (1ull << 39) + 4096, data);
    const auto same = same_content(f.paths.source / "screenshots" / "a.png", f.paths.target / "screenshots" / "a.png");
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
    const auto differs =
        same_content(f.paths.source / "screenshots" / "b.png", f.paths.target / "screenshots" / "b.png");
    ASSERT_TRUE(differs);
    EXPECT_FALSE(*differs);
    // Neither file needs copying: a differing copy is no failure, so ok holds, but it does keep
    // the former folder.
    const auto report = run_migration(f.paths, {"screenshots"}, ReplaceOptions::No, f.files);
    EXPECT_TRUE(report.ok);
    EXPECT_FALSE(report.legacy_removed) << "b.png differs";
}

TEST(LegacyImport, TheStartUpSweepRemovesAKilledImportsTemporaries) {
    Fixture f;
    // What a kill between a flushed copy and its rename leaves.
    write_file(f.paths.target / ".tolvan-import.tmp-4242-0", "options");
    write_file(f.paths.target / "screenshots" / "old" / ".tolvan-import.tmp-4242-7", "png");
    write_file(f.paths.target / "screenshots" / "old" / "kept.png", "png");
    // saves is no import category, so the sweep leaves it alone even though the name fits; the
    // next name lacks the two numbers and is spared too.
    write_file(f.paths.target / "saves" / ".tolvan-import.tmp-4242-9", "not the import's folder");
    write_file(f.paths.target / ".tolvan-import.tmp-x", "not a temporary name");
    EXPECT_EQ(sweep_killed_imports(f.paths), 2u);
    EXPECT_FALSE(fs::exists(f.paths.target / ".tolvan-import.tmp-4242-0"));
    EXPECT_FALSE(fs::exists(f.paths.target / "screenshots" / "old" / ".tolvan-import.tmp-4242-7"));
    EXPECT_TRUE(fs::exists(f.paths.target / "screenshots" / "old" / "kept.png"));
    EXPECT_TRUE(fs::exists(f.paths.target / "saves" / ".tolvan-import.tmp-4242-9"));
    EXPECT_TRUE(fs::exists(f.paths.target / ".tolvan-import.tmp-x"));
}

}  // namespace
}  // namespace tolvan::migration::legacy
