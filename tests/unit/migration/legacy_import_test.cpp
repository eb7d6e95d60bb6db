/*
 * Checks the import of player files from a former launcher folder: where the folders lie, what is
 * offered, what is copied and when the old folder may go. The fixture lays files in source and
 * target, run passes them to run_migration, and the tests read the report, the log and the trees
 * left on disk. Two rules run through the cases: an existing target file is kept, with options.txt
 * replaceable on request, and the former folder is deleted only after a run that left nothing of
 * the player's behind. Links met inside the folders are not followed, in copying or deleting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "core/paths.hpp"
#include "migration/legacy_import.hpp"
#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::migration::legacy {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Files = std::map<std::string, std::string>;  // relative path -> content
using Op = testing::FakeFileOps::Op;

// Every entry below `dir`, links and special files shown by kind.
Files tree(const fs::path& dir) {
    // A missing dir ends the loop at once and gives an empty map. Folders leave no entry of their
    // own, so two trees that differ only in empty folders compare equal.
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), dir).string();
        // symlink_status looks at the entry itself, so a link is reported as a link and not as
        // what it points to.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) out[rel] = "<link>";
        else if (fs::is_regular_file(status)) out[rel] = read_file(it->path());
        else if (!fs::is_directory(status)) out[rel] = "<special>";
    }
    return out;
}

// Members build on those above them: paths needs app_data and content, and root, source and target
// are copies of its fields for shorter test lines. The former folder is not created here, so a
// test that lays nothing has none.
struct Fixture {
    testing::TempDir tmp;
    fs::path app_data = tmp / "data/app.tolvan.launcher";
    ContentRoot content{app_data};
    LegacyPaths paths = *legacy_paths(app_data, content);
    fs::path root = paths.legacy_root;
    fs::path source = paths.source;
    fs::path target = paths.target;
    testing::FakeFileOps files;
    testing::LogCapture logs;

    // A path ending in "/" is an empty folder.
    void lay(const Files& entries, const fs::path& under) {
        for (const auto& [rel, bytes] : entries) {
            if (rel.ends_with('/')) fs::create_directories(under / rel);
            else write_file(under / rel, bytes);
        }
    }
    MigrationReport run(const std::vector<std::string>& selection, ReplaceOptions replace = ReplaceOptions::No) {
        return run_migration(paths, selection, replace, files);
    }
};

// Every category key, in order.
const std::vector<std::string> kAllKeys = [] {
    // Taken from kCategories, so the selection cannot drift from that list in content or order.
    std::vector<std::string> keys;
    for (const auto& category : kCategories) keys.emplace_back(category.key);
    return keys;
}();

// One of each category, with nested folders.
const Files kEveryCategory = {
    {"options.txt", "fov:90\n"},
    {"screenshots/2024-01-01.png", "png-1"},
    {"screenshots/old/2023-05-05.png", "png-22"},
    {"resourcepacks/pack.zip", "zip"},
    {"shaderpacks/shade.zip", "shader"},
    {"schematics/castle.litematic", "castle"},
    {"creative-inventory-settings.txt", "macros"},
    {"vellpane-applications-cache.json", "{}"},
    {"vellpane-applications-sidebar.json", "[]"},
};

TEST(LegacyPaths, FormerFolderIsTheDataFolderSiblingAndTheTargetFollowsTheContentRoot) {
    ContentRoot content{"/home/p/.local/share/app.tolvan.launcher"};
    // The override moves the target alone; the former folder is still looked for beside the data
    // folder.
    content.set_override("/mnt/jeux");
    const auto paths = legacy_paths(fs::path("/home/p/.local/share/app.tolvan.launcher"), content);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->legacy_root, "/home/p/.local/share/.Vellmoor");
    EXPECT_EQ(paths->source, "/home/p/.local/share/.Vellmoor/versions/stable");
    EXPECT_EQ(paths->target, "/mnt/jeux/games/vellmoor/stable");

    // A data folder that could not be found arrives as an error and is passed on with its source
    // named in front, not replaced by a default path.
    const auto unresolved = legacy_paths(Result<fs::path>(fail(error::runtime("no HOME"))), content);
    ASSERT_FALSE(unresolved.has_value());
    ASSERT_TRUE(unresolved.error().is<errors::Internal>());
    EXPECT_EQ(unresolved.error().as<errors::Internal>()->text, "app_data_dir: runtime error: no HOME");
    // std::filesystem gives "/" as the parent of "/", so an empty parent_path is not what marks
    // this case.
    const auto rootless = legacy_paths(fs::path("/"), content);
    ASSERT_FALSE(rootless.has_value());
    ASSERT_TRUE(rootless.error().is<errors::Internal>());
    EXPECT_EQ(rootless.error().as<errors::Internal>()->text, "app_data_dir has no parent");
}

TEST(LegacyDetection, AnswersNothingWithoutAFormerFolderOrCategory) {
    struct Case {
        const char* name;
        Files laid;  // relative to the former folder
    };
    // Laying an empty map creates nothing, so the first row really has no folder. The second has
    // an options.txt, but under versions/beta, and the offer depends on versions/stable; the third
    // has files there that belong to no category.
    const Case cases[] = {
        {"no former folder", {}},
        {"no versions/stable", {{"launcher.log", "x"}, {"versions/beta/options.txt", "x"}}},
        {"none of the eight entries",
         {{"versions/stable/saves/w/level.dat", "w"}, {"versions/stable/mods/m.jar", "m"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lay(c.laid, f.root);
        EXPECT_FALSE(detect(f.paths).has_value());
    }
}

TEST(LegacyDetection, ReportsTheFiguresOfEveryCategoryInOrder) {
    Fixture f;
    f.lay(kEveryCategory, f.source);
    f.lay({{"screenshots/deep/er/x.png", "1234567890"}}, f.source);
    // Following the link would add pack.zip to screenshots, making 4 files and 24 bytes instead of
    // 3 and 21.
    fs::create_directory_symlink(f.source / "resourcepacks", f.source / "screenshots/linked");  // not counted
    fs::remove_all(f.source / "schematics");
    fs::create_directories(f.source / "schematics");  // present, empty
    fs::remove(f.source / "creative-inventory-settings.txt");
    // The wrong kind still counts as present: a folder under a file's name gives 1 file of 0
    // bytes, a file under a folder's name gives 0 files.
    fs::create_directories(f.source / "creative-inventory-settings.txt/inner");  // a folder under a file's name
    fs::remove_all(f.source / "shaderpacks");
    write_file(f.source / "shaderpacks", "a file under a folder's name");
    write_file(f.target / "options.txt", "current");

    const auto detection = detect(f.paths);
    ASSERT_TRUE(detection.has_value());
    EXPECT_EQ(detection->source_path, f.source.string());
    EXPECT_TRUE(detection->target_options_exists);
    struct Expected {
        const char* key;
        bool present;
        std::uint64_t files;
        std::uint64_t bytes;
    };
    const Expected expected[] = {
        {"options.txt", true, 1, 7},
        {"screenshots", true, 3, 5 + 6 + 10},
        {"resourcepacks", true, 1, 3},
        {"shaderpacks", true, 0, 0},
        {"schematics", true, 0, 0},
        {"creative-inventory-settings.txt", true, 1, 0},
        {"vellpane-applications-cache.json", true, 1, 2},
        {"vellpane-applications-sidebar.json", true, 1, 2},
    };
    ASSERT_EQ(detection->categories.size(), std::size(expected));
    // Compares by position, so the order of the categories is part of what is checked.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].key);
        const auto& got = detection->categories[i];
        EXPECT_EQ(got.key, expected[i].key);
        EXPECT_EQ(got.present, expected[i].present);
        EXPECT_EQ(got.file_count, expected[i].files);
        EXPECT_EQ(got.bytes, expected[i].bytes);
    }

    // Only an empty screenshots folder still counts as something to offer.
    Fixture g;
    fs::create_directories(g.source / "screenshots");
    const auto only = detect(g.paths);
    ASSERT_TRUE(only.has_value());
    EXPECT_FALSE(only->target_options_exists);
    EXPECT_EQ(only->categories.size(), 8u);
    EXPECT_TRUE(only->categories[1].present);
    EXPECT_EQ(only->categories[1].file_count, 0u);
    EXPECT_FALSE(only->categories[0].present);
    // Compares the whole text, so key order, absent categories with zero figures and the empty
    // worlds list all belong to the format.
    EXPECT_EQ(to_json(*only).dump(),
              R"({"source_path":")" + g.source.string() +
                  R"(","categories":[{"key":"options.txt","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"screenshots","present":true,"file_count":0,"bytes":0},)"
                  R"({"key":"resourcepacks","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"shaderpacks","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"schematics","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"creative-inventory-settings.txt","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"vellpane-applications-cache.json","present":false,"file_count":0,"bytes":0},)"
                  R"({"key":"vellpane-applications-sidebar.json","present":false,"file_count":0,"bytes":0}],)"
                  R"("target_options_exists":false,"worlds":[]})");
}

// A deletion without import loses the worlds: the detection names them, in
// every version of the former folder; links and files in saves are no worlds.
TEST(LegacyDetection, NamesTheWorldsOfTheFormerFolder) {
    Fixture f;
    f.lay({{"options.txt", "fov:90\n"},
           {"saves/Mon monde/level.dat", "w"},
           {"saves/Ancien/", ""},
           {"saves/notes.txt", "pas un monde"}},
          f.source);
    f.lay({{"versions/beta/saves/Île/level.dat", "w"}, {"versions/vide/", ""}, {"elsewhere/Lié/level.dat", "w"}},
          f.root);
    // A link in saves is no world, even when its target holds a level.dat.
    fs::create_directory_symlink(f.root / "elsewhere/Lié", f.source / "saves/Lié");

    const auto detection = detect(f.paths);
    ASSERT_TRUE(detection.has_value());
    const auto json = to_json(*detection);
    // Sorted by version and then by name: beta before stable, Ancien before Mon monde. Ancien is
    // an empty folder and still listed, since a folder alone makes a world; versions/vide has no
    // saves and adds nothing.
    EXPECT_EQ(json["worlds"].dump(), R"([{"name":"Île","version":"beta"},{"name":"Ancien","version":"stable"},)"
                                     R"({"name":"Mon monde","version":"stable"}])");
    // The second argument caps the list: two of the three worlds come back.
    EXPECT_EQ(worlds_in(f.root, 2).size(), 2u);

    // A versions folder that is a link leads nowhere.
    Fixture g;
    g.lay({{"options.txt", "x"}}, g.source);
    g.lay({{"other/versions/stable/saves/Ailleurs/level.dat", "w"}}, g.tmp.path());
    // Puts a link in place of the real versions folder; behind it lies a world that a scan
    // following links would report.
    fs::rename(g.root / "versions", g.root / "real");
    fs::create_directory_symlink(g.tmp / "other/versions", g.root / "versions");
    EXPECT_TRUE(worlds_in(g.root).empty());
}

TEST(LegacyImport, NeverOverwritesExceptOptionsOnRequest) {
    struct Case {
        const char* name;
        ReplaceOptions replace;
        Files expected_target;  // what the target holds after the run, for the files below
        std::uint64_t copied;
        std::uint64_t skipped;
    };
    // Three of the nine source files meet a target file with other content. With the options kept
    // that makes 6 copied and 3 skipped; with ReplaceOptions::Yes only options.txt changes sides,
    // giving 7 and 2. The macros file stays although it is a single settings file too.
    const Files before = {
        {"options.txt", "current options"},
        {"creative-inventory-settings.txt", "current macros"},
        {"screenshots/2024-01-01.png", "current png"},
    };
    const Case cases[] = {
        {"options kept",
         ReplaceOptions::No,
         {{"options.txt", "current options"},
          {"creative-inventory-settings.txt", "current macros"},
          {"screenshots/2024-01-01.png", "current png"},
          {"screenshots/old/2023-05-05.png", "png-22"},
          {"resourcepacks/pack.zip", "zip"}},
         6,
         3},
        {"options replaced",
         ReplaceOptions::Yes,
         {{"options.txt", "fov:90\n"},
          {"creative-inventory-settings.txt", "current macros"},
          {"screenshots/2024-01-01.png", "current png"},
          {"screenshots/old/2023-05-05.png", "png-22"},
          {"resourcepacks/pack.zip", "zip"}},
         7,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lay(kEveryCategory, f.source);
        f.lay(before, f.target);
        const auto report = f.run(kAllKeys, c.replace);
        for (const auto& [rel, bytes] : c.expected_target) EXPECT_EQ(read_file(f.target / rel), bytes) << rel;
        std::uint64_t copied = 0, skipped = 0;
        for (const auto& entry : report.per_category) {
            copied += entry.copied_files;
            skipped += entry.skipped_files;
            // A skipped file is no failure, so each category still reports ok.
            EXPECT_TRUE(entry.ok) << entry.key;
        }
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_TRUE(report.ok);
        // The differing macros and screenshot were not taken over: the former folder stays.
        EXPECT_FALSE(report.legacy_removed);
        // The source must hold all nine files afterwards: the import copies and does not move.
        EXPECT_EQ(tree(f.source), kEveryCategory);
        EXPECT_EQ(f.logs.count("legacy migration: player state not imported — keeping old launcher dir"), 1u);
    }
}

TEST(LegacyImport, RemovesTheFormerFolderOnlyWhenNothingOfItIsLeftBehind) {
    struct Case {
        const char* name;
        Files laid;  // relative to the former folder, beside every category
        std::vector<std::string> selection;
        Files in_target;  // laid in the target first
        bool removed;
        const char* warning;  // the keep warning, when kept
    };
    // Every category plus an unknown key and a repeated one; neither extra may count as a failure
    // or hinder the removal.
    const std::vector<std::string> with_absent = {"options.txt",
                                                  "screenshots",
                                                  "resourcepacks",
                                                  "shaderpacks",
                                                  "schematics",
                                                  "creative-inventory-settings.txt",
                                                  "vellpane-applications-cache.json",
                                                  "vellpane-applications-sidebar.json",
                                                  "unknown",
                                                  "screenshots"};
    // Removal asks that each thing in the former folder was imported, is already in the target
    // with equal bytes, or is an options.txt the player chose to keep. Anything outside the
    // categories blocks it, down to a hidden file of no bytes in saves, while an empty saves
    // folder does not. With an incomplete selection or none at all the folder is kept too, each
    // case with its own warning.
    const Case cases[] = {
        {"everything copied", {}, kAllKeys, {}, true, nullptr},
        {"absent and unknown keys selected too", {}, with_absent, {}, true, nullptr},
        {"identical copies already there", {}, kAllKeys, {{"screenshots/2024-01-01.png", "png-1"}}, true, nullptr},
        {"kept options are the player's answer", {}, kAllKeys, {{"options.txt", "current"}}, true, nullptr},
        {"a file of the former folder that no category takes",
         {{"launcher.log", "x"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"a mod's settings",
         {{"config/journeymap.cfg", "c"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"a map mod's data in the game folder",
         {{"versions/stable/journeymap/data/mp/world/0,0.png", "m"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"an empty world folder does not count", {{"versions/stable/saves/", ""}}, kAllKeys, {}, true, nullptr},
        {"a world folder with anything in it",
         {{"versions/stable/saves/.keep", ""}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"a world",
         {{"versions/stable/saves/Mon monde/level.dat", "w"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"a server list",
         {{"versions/stable/servers.dat", "s"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"another version",
         {{"versions/beta/options.txt", "b"}},
         kAllKeys,
         {},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"a differing copy in a folder",
         {},
         kAllKeys,
         {{"screenshots/2024-01-01.png", "other"}},
         false,
         "legacy migration: player state not imported — keeping old launcher dir"},
        {"some categories not selected",
         {},
         {"options.txt", "screenshots"},
         {},
         false,
         "legacy migration: some present categories were not selected — keeping old launcher dir"},
        {"empty selection",
         {},
         {},
         {},
         false,
         "legacy migration: nothing was copied — keeping old launcher dir (empty selection?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lay(kEveryCategory, f.source);
        f.lay(c.laid, f.root);
        f.lay(c.in_target, f.target);
        const auto report = f.run(c.selection);
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.legacy_removed, c.removed);
        EXPECT_EQ(fs::exists(f.root), !c.removed);
        if (c.warning) {
            EXPECT_EQ(f.logs.count(c.warning), 1u);
        }
        if (c.removed) {
            EXPECT_EQ(f.logs.count("legacy launcher dir removed"), 1u);
        }
        // Whatever happened to the former folder, every selected file is in the target.
        for (const auto& [rel, bytes] : kEveryCategory) {
            // The part before the first slash is the category key; without a slash find gives npos
            // and substr returns the whole name, as for options.txt.
            const auto key = rel.substr(0, rel.find('/'));
            if (std::find(c.selection.begin(), c.selection.end(), key) == c.selection.end()) continue;
            // The target's own copy wins here and may differ from the source, as with "current" or
            // "other".
            if (c.in_target.contains(rel)) continue;
            EXPECT_EQ(read_file(f.target / rel), bytes) << rel;
        }
    }

    // Selected keys that are all absent: nothing to report, the folder stays.
    Fixture f;
    f.lay({{"screenshots/a.png", "a"}}, f.source);
    const auto report = f.run({"options.txt", "schematics"});
    // Absent categories get no report entry, so the list is empty and ok stays true. With nothing
    // copied that ok is no licence to delete, and the folder with its screenshot stays.
    EXPECT_TRUE(report.per_category.empty());
    EXPECT_TRUE(report.ok);
    EXPECT_FALSE(report.legacy_removed);
    EXPECT_EQ(to_json(report).dump(), R"({"per_category":[],"ok":true,"legacy_removed":false})");
}

TEST(LegacyImport, FailuresAreCountedAndKeepTheFormerFolder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and get the
        // fixture as an argument.
        void (*arrange)(Fixture&);
        const char* failed_key;
        bool entry_kept;  // the failed category still has a report entry with its counts
    };
    // Failures come at two levels. One bad entry inside a folder category marks the category as
    // failed but leaves it its counts. When the category itself is a link or a special file, or
    // its single file fails to copy, the report entry holds zeros and a warning for the whole
    // category is logged.
    const Case cases[] = {
        {"a link inside a folder",
         [](Fixture& f) { fs::create_symlink("/etc/hostname", f.source / "screenshots/old/host.png"); }, "screenshots",
         true},
        {"a FIFO inside a folder", [](Fixture& f) { ::mkfifo((f.source / "resourcepacks/pipe").c_str(), 0600); },
         "resourcepacks", true},
        {"a file copy that fails",
         [](Fixture& f) { f.files.fail(Op::Copy, f.source / "shaderpacks/shade.zip", ENOSPC); }, "shaderpacks", true},
        {"a sub-folder the target has as a file",
         [](Fixture& f) { write_file(f.target / "screenshots/old", "a file"); }, "screenshots", true},
        {"options.txt that cannot be copied", [](Fixture& f) { f.files.fail(Op::Copy, f.source / "options.txt", EIO); },
         "options.txt", false},
        {"options.txt as a FIFO",
         [](Fixture& f) {
             // mkfifo does not replace an existing name, so the file goes first.
             fs::remove(f.source / "options.txt");
             ::mkfifo((f.source / "options.txt").c_str(), 0600);
         },
         "options.txt", false},
        {"options.txt as a link",
         [](Fixture& f) {
             fs::remove(f.source / "options.txt");
             fs::create_symlink("/etc/hostname", f.source / "options.txt");
         },
         "options.txt", false},
        {"a folder category as a link",
         [](Fixture& f) {
             fs::remove_all(f.source / "schematics");
             fs::create_directory_symlink("/etc", f.source / "schematics");
         },
         "schematics", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lay(kEveryCategory, f.source);
        c.arrange(f);
        // Taken after arrange, so the planted link or FIFO is part of the state that must survive
        // the run.
        const auto before = tree(f.root);
        const auto report = f.run(kAllKeys);
        EXPECT_FALSE(report.ok);
        EXPECT_FALSE(report.legacy_removed);
        EXPECT_EQ(tree(f.root), before) << "the former folder is untouched";
        EXPECT_EQ(f.logs.count("legacy migration: partial failure — keeping old launcher dir for retry"), 1u);
        // All eight categories get an entry: a failure in one does not stop those after it.
        ASSERT_EQ(report.per_category.size(), 8u);
        for (const auto& entry : report.per_category) {
            SCOPED_TRACE(entry.key);
            EXPECT_EQ(entry.ok, entry.key != c.failed_key);
            if (entry.key == c.failed_key && !c.entry_kept) {
                EXPECT_EQ(entry.copied_files + entry.skipped_files + entry.bytes, 0u);
                EXPECT_EQ(f.logs.count("legacy migration: category copy failed"), 1u);
            }
        }
        // Links were never followed into /etc.
        EXPECT_FALSE(fs::exists(f.target / "schematics/passwd"));
    }
}

TEST(LegacyImport, OddNamesAndLinksNeverLeadOutsideTheTwoFolders) {
    Fixture f;
    const fs::path outside = f.tmp / "outside";
    write_file(outside / "secret.txt", "secret");
    // Snapshot for the main check below: whatever the import does, this folder must come out
    // unchanged.
    const Files outside_before = tree(outside);

    // Linux file names are bytes, so a name that is no valid UTF-8 must be copied as it is,
    // without a conversion that fails or alters it.
    const std::string latin1 = "\xe9t\xe9.png";  // not UTF-8
    // "..png" starts with two dots yet is an ordinary name, not a way to the parent folder; the
    // long name has 204 bytes, under the usual limit of 255 on Linux.
    f.lay({{"screenshots/" + latin1, "latin1"},
           {"screenshots/line\nbreak.png", "newline"},
           {"screenshots/..png", "dots"},
           {"resourcepacks/" + std::string(200, 'n') + ".zip", "long"}},
          f.source);
    fs::create_directory_symlink(outside, f.source / "screenshots/escape");
    fs::create_symlink(outside / "secret.txt", f.source / "resourcepacks/secret.zip");
    // The target's own link to a file outside is never written through.
    write_file(f.source / "vellpane-applications-cache.json", "cache");
    // create_symlink needs its parent folder, and here nothing has been laid in the target yet.
    fs::create_directories(f.target);
    fs::create_symlink(outside / "secret.txt", f.target / "vellpane-applications-cache.json");
    write_file(f.source / "options.txt", "options");
    fs::create_symlink(outside / "secret.txt", f.target / "options.txt");

    // With Yes the import has to replace options.txt while its target name is a link; opening that
    // name for writing would go through it and change secret.txt.
    const auto report = f.run(kAllKeys, ReplaceOptions::Yes);

    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_EQ(read_file(f.target / ("screenshots/" + latin1)), "latin1");
    EXPECT_EQ(read_file(f.target / "screenshots/line\nbreak.png"), "newline");
    EXPECT_EQ(read_file(f.target / "screenshots/..png"), "dots");
    EXPECT_EQ(read_file(f.target / ("resourcepacks/" + std::string(200, 'n') + ".zip")), "long");
    // symlink_status sees the link itself, so this fails on a copied link as well as on a copied
    // folder.
    EXPECT_FALSE(exists(fs::symlink_status(f.target / "screenshots/escape")));
    EXPECT_FALSE(exists(fs::symlink_status(f.target / "resourcepacks/secret.zip")));
    // options.txt replaced the link itself; the other file kept it.
    EXPECT_FALSE(fs::is_symlink(f.target / "options.txt"));
    EXPECT_EQ(read_file(f.target / "options.txt"), "options");
    // This file is not replaceable on request, so its name counts as taken, even by a link.
    EXPECT_TRUE(fs::is_symlink(f.target / "vellpane-applications-cache.json"));
    // The links in screenshots and resourcepacks count as failures, which also keeps the former
    // folder.
    EXPECT_FALSE(report.ok);
    EXPECT_TRUE(fs::exists(f.root));
    // Nothing of the import's own is left behind.
    for (const auto& [rel, bytes] : tree(f.target)) EXPECT_EQ(rel.find(".tolvan-import"), std::string::npos) << rel;
}

TEST(LegacyImport, TheFolderIsKeptWhenTheTargetLiesInsideIt) {
    Fixture f;
    f.lay(kEveryCategory, f.target);
    fs::create_directories(f.source.parent_path());
    fs::create_directory_symlink(f.target, f.source);  // versions/stable is the channel folder itself
    // Source and target are now the same files. Each one is already in place, so the run has no
    // failure, but removing the former folder as imported would rest on copies that do not exist
    // separately.
    const auto report = f.run(kAllKeys);
    EXPECT_TRUE(report.ok);
    EXPECT_FALSE(report.legacy_removed);
    // Still complete: no file was emptied or lost by being copied onto itself.
    EXPECT_EQ(tree(f.target), kEveryCategory);
}

TEST(LegacyClear, RemovesTheFolderAndNothingItLinksTo) {
    Fixture f;
    // Asking for a removal that is already done succeeds and logs nothing, so it can be repeated.
    EXPECT_TRUE(remove_old_dir(f.root)) << "a missing folder is gone";
    EXPECT_EQ(f.logs.count("legacy launcher dir removed"), 0u);

    const fs::path outside = f.tmp / "outside";
    write_file(outside / "keep.txt", "keep");
    f.lay(kEveryCategory, f.source);
    // Links at two depths, to show that the removal unlinks them where it meets them and does not
    // descend.
    fs::create_directory_symlink(outside, f.source / "screenshots/escape");
    fs::create_directory_symlink(outside, f.root / "versions/beta");
    EXPECT_TRUE(remove_old_dir(f.root));
    // Plain exists on the path would follow a link; symlink_status also notices a dangling link
    // left under the name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.root)));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    // A former folder that is itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, f.root);
    // Deleting through the link would take keep.txt with it; the next line shows that the file is
    // still there.
    EXPECT_TRUE(remove_old_dir(f.root));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace tolvan::migration::legacy
