/*
 * Runs verify_declared_files on a small installed build whose files were altered, removed or
 * replaced, and checks both the disk and the text the player gets. With a store the damaged files
 * are put back and the launch goes on. Without one the launch is refused, a file with wrong
 * content is removed, and the refusal is remembered in state that lasts from one attempt to the
 * next. The last test covers the message for a file that could not be removed.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/launch/store_check.hpp"
#include "support/launch_fixtures/captures.hpp"
#include "support/launch_fixtures/installed_build.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::InstalledBuild;
using testing::InStore;

// The state behind a check. The tests read refused and counts here after a call, so what get()
// returns works on these members, and the object has to outlive it. Keeping one instance across
// calls is what makes repeated attempts add up.
struct Services {
    ManualClock clock;
    platform::SystemFileOps files;
    runtime::install::RefusedFiles refused;
    RefusalCounts counts;
    StoreCheckServices get() { return StoreCheckServices{clock, files, refused, counts}; }
};

// Gives "" on success, so comparing with an expected message also fails when the check wrongly
// passes. Errors of another kind fall back to their display text.
std::string runtime_text(const Result<void>& r) {
    if (r) return "";
    const auto* rt = r.error().as<errors::Runtime>();
    return rt ? rt->text : r.error().display();
}

void overwrite(const fs::path& p, std::string_view content) {
    fs::remove(p);  // a hard link to the blob: never write through it
    std::ofstream(p, std::ios::binary) << content;
}

TEST(StoreCheck, ModifiedAndAbsentFilesAreRelinkedFromTheStore) {
    InstalledBuild build(InStore::Yes);
    build.add_mod("core", "mods/core.jar", "core-bytes");
    build.add_library("libs/a.jar", "lib-a");
    build.set_client_jar("bin/client.jar", "client");
    overwrite(build.game_dir() / "mods/core.jar", "tampered");
    // One file has wrong content and one is missing, so a single call goes through both kinds of
    // repair. The client jar stays intact.
    fs::remove(build.game_dir() / "libs/a.jar");
    Services s;
    testing::LogCapture logs;
    ASSERT_TRUE(verify_declared_files(build.manifest(), build.game_dir(), s.get()).has_value());
    EXPECT_EQ(InstalledBuild::read(build.game_dir() / "mods/core.jar"), "core-bytes");
    EXPECT_EQ(InstalledBuild::read(build.game_dir() / "libs/a.jar"), "lib-a");
    // The altered mod and the absent library each log once. The library is reported with the "mod"
    // wording too, and the intact client jar adds to neither count.
    EXPECT_EQ(logs.count("launch: mod divergent REPARE depuis le magasin avant le demarrage"), 1u);
    EXPECT_EQ(logs.count("launch: mod declare ABSENT — repose depuis le magasin avant le demarrage"), 1u);
    // A file repaired from the store is not a refusal, so nothing is remembered against it.
    EXPECT_TRUE(s.refused.empty());
}

TEST(StoreCheck, WrongContentWithoutStoreIsRemovedRefusedAndCounted) {
    InstalledBuild build(InStore::No);
    build.add_mod("core", "mods/core.jar", "core-bytes");
    Services s;
    const auto file = build.game_dir() / "mods/core.jar";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each round has to write the bad file again, because the attempt before it removed the
        // file.
        std::ofstream(file, std::ios::binary) << "tampered";
        auto r = verify_declared_files(build.manifest(), build.game_dir(), s.get());
        ASSERT_FALSE(r.has_value());
        EXPECT_STREQ(r.error().kind(), "runtime");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(s.refused.any_under(file));
        // The count belongs to the declared path and grows across calls through the shared
        // Services. From the second failure on, the message names the number of attempts instead
        // of just asking for another try.
        EXPECT_EQ(s.counts.count("mods/core.jar"), static_cast<std::uint32_t>(attempt));
        if (attempt == 1) {
            EXPECT_EQ(runtime_text(r),
                      "Le fichier de jeu « mods/core.jar » ne correspond pas à la version signée ; il vient d'être "
                      "retiré. Clique de nouveau sur « Jouer » pour le retélécharger.");
        } else {
            EXPECT_TRUE(runtime_text(r).starts_with(
                "Le fichier de jeu « mods/core.jar » ne correspond toujours pas après 2 tentatives."));
        }
    }
    // Correct again: the refusal is forgotten.
    std::ofstream(file, std::ios::binary) << "core-bytes";
    EXPECT_TRUE(verify_declared_files(build.manifest(), build.game_dir(), s.get()).has_value());
    // A single success resets the count and clears the refused entry, so a later failure would
    // start again from the first message.
    EXPECT_EQ(s.counts.count("mods/core.jar"), 0u);
    EXPECT_FALSE(s.refused.any_under(file));
}

TEST(StoreCheck, AbsentWithoutStoreRefusesWithTheMissingText) {
    InstalledBuild build(InStore::No);
    build.add_mod("core", "mods/core.jar", "core-bytes");
    fs::remove(build.game_dir() / "mods/core.jar");
    Services s;
    // A missing file has its own text: nothing was removed, so the message does not say that the
    // file failed to match.
    EXPECT_EQ(runtime_text(verify_declared_files(build.manifest(), build.game_dir(), s.get())),
              "Le fichier de jeu « mods/core.jar » est manquant. Clique de nouveau sur « Jouer » : le launcher va le "
              "retélécharger.");
}

TEST(StoreCheck, SeedsAndPlayerStateAreNeverCheckedAndCaseIsIgnored) {
    InstalledBuild build(InStore::No);
    build.add_mod("seeded", "mods/seeded.jar", "seed");
    // The seed is written with "./" and a backslash while the mod uses "mods/seeded.jar". Both
    // have to be taken as the same path, or the player's change would be seen as damage.
    build.manifest().seeds = {"./mods\\seeded.jar"};
    build.add_mod("upper", "mods/upper.jar", "upper");
    // Turns the declared hash into capitals while the file keeps its content, so the comparison of
    // hashes must ignore case.
    for (auto& c : build.manifest().mods.back().sha256) c = static_cast<char>(std::toupper(c));
    std::ofstream(build.game_dir() / "mods/seeded.jar", std::ios::binary) << "player changed it";
    Services s;
    EXPECT_TRUE(verify_declared_files(build.manifest(), build.game_dir(), s.get()).has_value());
    EXPECT_EQ(InstalledBuild::read(build.game_dir() / "mods/seeded.jar"), "player changed it");
}

TEST(StoreCheck, UnreadableFileRefuses) {
    InstalledBuild build(InStore::No);
    build.add_mod("core", "mods/core.jar", "core-bytes");
    fs::remove(build.game_dir() / "mods/core.jar");
    // A directory under the file's name exists but cannot be read as a file, which must give the
    // "could not be read" text and not the one for a missing file.
    fs::create_directory(build.game_dir() / "mods/core.jar");
    Services s;
    EXPECT_TRUE(runtime_text(verify_declared_files(build.manifest(), build.game_dir(), s.get()))
                    .starts_with("Le fichier de jeu « mods/core.jar » n'a pas pu être lu"));
}

TEST(RefusedFileMessage, ReasonFollowsTheSystemError) {
    struct Case {
        const char* name;
        LauncherError failure;
        const char* reason_and_code;
    };
    // The reason follows the kind of error, and the number shown is the system's errno, such as 16
    // for EBUSY. The last case has a permission error without a number: the sentence then ends
    // with a full stop and no code is shown.
    const Case cases[] = {
        {"busy", error::io("unlink", EBUSY),
         "il est ouvert par un autre programme (une partie encore lancée, ou un antivirus) (code système 16)"},
        {"access", error::io("unlink", EACCES),
         "le système lui en refuse l'accès (antivirus, protection des dossiers ou droits du dossier) (code système "
         "13)"},
        {"other", error::io("unlink", EIO), "le système a refusé de le retirer (code système 5)"},
        {"access without code", error::io_other("unlink", std::errc::permission_denied),
         "le système lui en refuse l'accès (antivirus, protection des dossiers ou droits du dossier)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = refused_file_message("mods/x.jar", c.failure);
        EXPECT_TRUE(
            text.starts_with("Le fichier de jeu « mods/x.jar » ne correspond pas à la version signée, et le "
                             "launcher n'a pas pu le retirer : "));
        // Looks for the reason anywhere after the fixed opening, so the advice that may follow it
        // can change without touching this table.
        EXPECT_NE(text.find(c.reason_and_code), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tolvan::runtime::launch
