/*
 * Exercises moving the games folder from one root to another: target checks, preflight, the copy,
 * verify, switch and purge sequence, resume, cancel, the finish at startup, and the commands built
 * on top. Most move tests share one pattern: a Move fixture lays out temporary folders,
 * manifest_of records the source before the move, and the manifests of both sides are compared
 * afterwards. Failures are injected through FaultyIo, which stands in for RelocationIo; a second
 * run or a cancel with a plain RelocationIo then has to recover from what the first run left on
 * disk. That on-disk state is the journal in the target and, for cancel, startup and the commands,
 * the pending file in the data folder.
 */
#include "content_root/content_root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "game_commands/content_root_commands.hpp"
#include "kill_harness/relocate_operation.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/mounted_disk.hpp"
#include "tree.hpp"

namespace tolvan::content_root {
namespace {

using testing::manifest_of;
using testing::TempDir;
using testing::write_file;
using testing::write_source_tree;

// The system's operations, made to fail at one chosen place.
struct FaultyIo : RelocationIo {
    // With the default of -1 no file matches, because created counts up from 0.
    int fail_write_at = -1;      // the Nth file created (from 0) runs out of space on its first write
    std::string fail_read_of;    // reading this file name fails
    std::string fail_rename_to;  // renaming onto this file name fails
    bool fail_journal = false;
    // The flip is applied to each non-empty read of that file under /dst/, always to the first
    // byte of the buffer. The length stays the same, so a size comparison alone cannot notice it.
    std::string flip_readback_of;  // the read-back of this file name returns one flipped byte

    // Counts the files successfully created, leaving out names that end in ".tmp", so that saving
    // the journal does not shift which file fail_write_at picks.
    int created = 0;
    // Remembers which path each open descriptor belongs to, since read receives only the number.
    std::map<int, fs::path> paths;

    IoResult<int> create(const fs::path& path) override {
        // Refuses before the real create runs, so no journal temporary appears on disk.
        if (fail_journal && path.filename() == ".tolvan-relocation.json.tmp") return std::unexpected(EIO);
        auto fd = RelocationIo::create(path);
        if (fd) {
            paths[*fd] = path;
            // The ".tmp" test comes first and short-circuits, so the counter moves only for
            // counted files. With fail_write_at = 70, files 0 to 69 are written normally and the
            // next one is marked through fail_fd.
            if (!path.filename().string().ends_with(".tmp") && created++ == fail_write_at) fail_fd = *fd;
        }
        return fd;
    }
    IoResult<int> open_read(const fs::path& path) override {
        auto fd = RelocationIo::open_read(path);
        if (fd) paths[*fd] = path;
        return fd;
    }
    IoResult<std::size_t> read(int fd, std::span<char> buffer) override {
        const auto& path = paths[fd];
        // The same file name exists in the source and in the copy. Requiring /src/ in the path
        // makes only the source read fail, and the /dst/ test below limits the flip to the copy.
        // Both rely on the folder names chosen in Move.
        if (!fail_read_of.empty() && path.filename() == fail_read_of &&
            path.string().find("/src/") != std::string::npos)
            return std::unexpected(EIO);
        auto n = RelocationIo::read(fd, buffer);
        if (n && *n > 0 && !flip_readback_of.empty() && path.filename() == flip_readback_of &&
            path.string().find("/dst/") != std::string::npos)
            buffer[0] = static_cast<char>(buffer[0] ^ 1);
        return n;
    }
    IoResult<void> write_all(int fd, std::span<const char> bytes) override {
        // Each write to the marked descriptor fails until it is closed. The file itself already
        // exists by then, as on a disk that fills up after the create.
        if (fd == fail_fd) return std::unexpected(ENOSPC);
        return RelocationIo::write_all(fd, bytes);
    }
    IoResult<void> rename(const fs::path& from, const fs::path& to) override {
        if (!fail_rename_to.empty() && to.filename() == fail_rename_to) return std::unexpected(EXDEV);
        return RelocationIo::rename(from, to);
    }
    void close(int fd) override {
        // The system hands closed descriptor numbers out again. Dropping the path and the failure
        // mark here keeps the next file that gets the same number from inheriting them.
        paths.erase(fd);
        if (fd == fail_fd) fail_fd = -1;
        RelocationIo::close(fd);
    }
    // Descriptor whose writes fail; -1 matches no open file.
    int fail_fd = -1;
};

struct Move {
    // Must stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed after them.
    TempDir temp;
    fs::path app_data = temp / "data";
    // Not created by the constructor; each test fills it. The names "src" and "dst" are what
    // FaultyIo looks for in paths, so renaming them would silently disarm the read faults.
    fs::path source = temp / "src";
    fs::path target = temp / "dst";
    // Appended to by each call to run and not cleared between calls, so a test that looks at a
    // second run has to clear it first.
    std::vector<Progress> progress;

    Move() {
        fs::create_directories(app_data);
        fs::create_directories(target);
    }
    // Runs a whole move on the calling thread's behalf and records its progress reports. An empty
    // switch_root is the default, for tests that do not care about the moment the root changes.
    std::variant<RelocationOutcome, PreflightBlock> run(RelocationIo& io, const SwitchRoot& switch_root = {}) {
        return run_blocking(
            source, target, [this](const Progress& p) { progress.push_back(p); }, switch_root, io);
    }
};

// Gives the block's text, or an empty string when the move succeeded. An empty result therefore
// means success, and a starts_with check against a non-empty text fails if the move unexpectedly
// went through.
std::string message_of(const std::variant<RelocationOutcome, PreflightBlock>& ran) {
    const auto* b = std::get_if<PreflightBlock>(&ran);
    return b ? block_message(*b) : "";
}

// Runs validate_target over a table of candidates. Refusals are compared by their full text, so
// each case also proves which rule refused the folder, not merely that one did.
TEST(ContentRootTarget, RefusesWhatCannotHoldTheGames) {
    TempDir temp;
    const fs::path data = temp / "share" / "app.tolvan.launcher";
    fs::create_directories(data / "games");
    write_file(temp / "a-file", "x");
    fs::create_directories(temp / "games-disk");
    fs::create_directories(temp / "share" / "app.tolvan.launcher2");
    // The link's own path lies outside the data folder; only resolving it shows that it leads
    // inside.
    fs::create_symlink(data / "games", temp / "link-inside");
    struct Case {
        const char* name;
        fs::path candidate;
        std::string refused;  // empty: accepted
    };
    const Case cases[] = {
        {"relative", "jeux", "le chemin doit \u00eatre absolu"},
        {"missing", temp / "nope", "le dossier n'existe pas"},
        {"a file", temp / "a-file", "le chemin n'est pas un dossier"},
        {"the data folder", data, "le dossier est \u00e0 l'int\u00e9rieur du dossier de donn\u00e9es du launcher"},
        {"below it", data / "games", "le dossier est \u00e0 l'int\u00e9rieur du dossier de donn\u00e9es du launcher"},
        {"a link into it", temp / "link-inside",
         "le dossier est \u00e0 l'int\u00e9rieur du dossier de donn\u00e9es du launcher"},
        {"its parent", temp / "share", "le dossier contient le dossier de donn\u00e9es du launcher"},
        {"a sibling sharing its name's start", temp / "share" / "app.tolvan.launcher2", ""},
        {"an empty folder, trailing slash", fs::path((temp / "games-disk").string() + "/"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_target(data, c.candidate);
        if (c.refused.empty()) {
            ASSERT_TRUE(std::holds_alternative<fs::path>(result))
                << target_error_message(std::get<TargetError>(result));
            // An accepted target comes back in canonical form: links resolved and the trailing
            // slash gone.
            EXPECT_EQ(std::get<fs::path>(result), fs::canonical(c.candidate));
        } else {
            ASSERT_TRUE(std::holds_alternative<TargetError>(result)) << c.candidate;
            EXPECT_EQ(target_error_message(std::get<TargetError>(result)), c.refused);
        }
    }
    // No probe file stays behind a successful check.
    for (const auto& entry : fs::directory_iterator(temp / "games-disk")) ADD_FAILURE() << entry.path();
}

TEST(ContentRootTarget, SizesAndMargins) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is picked before rounding: 1,048,575 bytes is just under 1024 Ko, so it prints as
    // "1024.0 Ko" and not as 1.0 Mo. At 2 TiB the unit is still Go, giving 2048.0.
    for (const auto& c : std::initializer_list<Case>{{0, "0 o"},
                                                     {512, "512 o"},
                                                     {1023, "1023 o"},
                                                     {1024, "1.0 Ko"},
                                                     {1536, "1.5 Ko"},
                                                     {1'048'575, "1024.0 Ko"},
                                                     {536'870'912, "512.0 Mo"},
                                                     {2ULL << 40, "2048.0 Go"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(human_size(c.bytes), c.text);
    }
    constexpr std::uint64_t GiB = 1ULL << 30;
    // The expected values fit a margin of one tenth of the size, held between 512 MiB and 5 GiB: 1
    // GiB gets the floor of 512 MiB, 20 GiB gets 2 GiB, and 100 GiB gets 5 GiB instead of 10.
    EXPECT_EQ(bytes_needed(0), 536'870'912ULL) << "the margin stands with nothing left to copy";
    EXPECT_EQ(bytes_needed(1000), 1000 + 536'870'912ULL);
    EXPECT_EQ(bytes_needed(GiB), 1'610'612'736ULL);
    EXPECT_EQ(bytes_needed(20 * GiB), 22 * GiB);
    EXPECT_EQ(bytes_needed(100 * GiB), 100 * GiB + 5'368'709'120ULL);
    // Adding the margin here would wrap around to a small number and make a full disk look
    // sufficient; the sum stops at the largest value instead.
    EXPECT_EQ(bytes_needed(UINT64_MAX - 10), UINT64_MAX);
}

// Several candidates break more than one rule, and the expected text fixes which one is reported.
// The root's games folder is also not empty, and the temporary folder also contains the data
// folder, yet both are reported for their relation to the current root.
TEST(ContentRootPreflight, BlocksInTheirOrder) {
    TempDir temp;
    const fs::path data = temp / "data";
    const fs::path root = temp / "root";
    write_source_tree(root, 5);
    fs::create_directories(data);
    fs::create_directories(temp / "empty");
    fs::create_directories(temp / "with-leftovers");
    // Both names are leftovers of the launcher's own work, so a folder holding only them still
    // counts as empty. Otherwise an interrupted attempt would block its own target.
    write_file(temp / "with-leftovers" / ".tolvan-relocation.json.tmp", "{");
    write_file(temp / "with-leftovers" / ".tolvan-write-probe-77", "ok");
    // Even a sub-folder with no files in it makes the target count as not empty.
    fs::create_directories(temp / "with-subfolder" / "x");
    fs::create_symlink(root, temp / "root-link");
    const RunningGameProbe none = [] { return std::optional<std::string>(); };
    const RunningGameProbe vellmoor = [] { return std::optional<std::string>("vellmoor"); };
    struct Case {
        const char* name;
        fs::path to;
        RunningGameProbe running;
        std::string blocked;
    };
    const Case cases[] = {
        {"the root, typed with a slash", fs::path(root.string() + "/"), none,
         "le dossier choisi est d\u00e9j\u00e0 la racine actuelle"},
        {"the root through a link", temp / "root-link", none,
         "le dossier choisi est d\u00e9j\u00e0 la racine actuelle"},
        {"inside the root", root / "games", none,
         "le dossier choisi est dans le dossier de jeux actuel, ou le contient"},
        {"containing the root", temp.path(), none,
         "le dossier choisi est dans le dossier de jeux actuel, ou le contient"},
        {"a game running", temp / "empty", vellmoor,
         "un jeu est en cours (vellmoor) \u2014 ferme-le avant de d\u00e9placer"},
        {"an empty sub-folder", temp / "with-subfolder", none,
         "le dossier choisi n'est pas vide \u2014 choisis un dossier vide ou un nouveau sous-dossier"},
        {"only a journal temporary and a probe", temp / "with-leftovers", none, ""},
        {"empty", temp / "empty", none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blocked = preflight(data, root, c.to, c.running);
        // An expected empty string means that preflight returned no block.
        EXPECT_EQ(blocked ? block_message(*blocked) : "", c.blocked);
    }
}

TEST(ContentRootPreflight, RepliesWithFiguresOrTheReason) {
    Move m;
    write_source_tree(m.source, 10);
    const RunningGameProbe none = [] { return std::optional<std::string>(); };
    auto reply = preflight_reply(m.app_data, m.source, (m.temp / "missing").string(), none);
    // Comparing the dumped text of an ordered_json also fixes the order of the keys, which
    // comparing values one by one would not. With an invalid target the figures are zero and the
    // available space is null, not 0.
    EXPECT_EQ(reply.dump(),
              nlohmann::ordered_json({{"from", m.source.string()},
                                      {"to", (m.temp / "missing").string()},
                                      {"is_resume", false},
                                      {"files_total", 0},
                                      {"bytes_remaining", 0},
                                      {"bytes_available", nullptr},
                                      {"bytes_needed", 0},
                                      {"blocked_reason", "dossier cible invalide : le dossier n'existe pas"}})
                  .dump());
    reply = preflight_reply(m.app_data, m.source, m.target.string(), none);
    // write_source_tree(root, 10) yields 11 files; the same extra one explains 101 and 151 in the
    // tests below.
    EXPECT_EQ(reply["files_total"], 11);
    EXPECT_TRUE(reply["blocked_reason"].is_null()) << reply.dump();
    EXPECT_TRUE(reply["bytes_available"].is_number()) << reply.dump();
    // Free space differs between machines, so only the relation between the two reported figures
    // is checked.
    EXPECT_EQ(reply["bytes_needed"], bytes_needed(reply["bytes_remaining"].get<std::uint64_t>()));
}

// Follows a complete move through its phases, looking at the disk from inside the switch callback
// as well as after the end.
TEST(ContentRootMove, CopiesVerifiesSwitchesThenPurges) {
    Move m;
    write_source_tree(m.source, 100);
    fs::create_directories(m.source / "games" / "quorral");
    // Points outside the tree. Following it would copy a system folder into the target, or delete
    // from it during the purge.
    fs::create_symlink("/etc", m.source / "games" / "quorral" / "outside");
    const auto before = manifest_of(m.source);
    const auto jar = fs::path("games/vellmoor/stable/client.jar");
    // Sets the file two days back, so that a copy stamped with the current time cannot match by
    // chance. The time is then read again, to compare with what the file system really stored.
    fs::last_write_time(m.source / jar, fs::last_write_time(m.source / jar) - std::chrono::hours(48));
    const auto jar_time = fs::last_write_time(m.source / jar);
    RelocationIo io;
    testing::LogCapture logs;
    bool switched = false;
    // Called once the copies are verified and before the purge; returning nullopt lets the move go
    // on. EXPECT is used because gtest's ASSERT macros return without a value, which a lambda with
    // a return type does not allow.
    const auto ran = m.run(io, [&]() -> std::optional<PreflightBlock> {
        // Nothing of the source is gone when the root switches.
        EXPECT_EQ(manifest_of(m.source), before);
        // Reads the journal back from the target folder, which shows that the Verified phase is
        // already on disk when the root changes. A stop right after the switch can then be picked
        // up from there.
        EXPECT_EQ(load_journal(m.target, m.source).phase, Phase::Verified);
        switched = true;
        return std::nullopt;
    });
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    const auto outcome = std::get<RelocationOutcome>(ran);
    EXPECT_TRUE(switched);
    EXPECT_EQ(outcome.files, 101u);
    EXPECT_FALSE(outcome.resumed);
    EXPECT_EQ(outcome.mtime_failures, 0u);
    EXPECT_EQ(manifest_of(m.target), before);
    EXPECT_FALSE(fs::exists(m.target / ".tolvan-relocation.json"));
    EXPECT_FALSE(fs::exists(m.source / "store"));
    // The link stays where it was, and is not carried.
    EXPECT_TRUE(fs::is_symlink(m.source / "games" / "quorral" / "outside"));
    EXPECT_FALSE(fs::exists(m.target / "games" / "quorral" / "outside"));
    EXPECT_EQ(logs.with_message("content-root: lien symbolique ignor\u00e9").size(), 1u);

    // One report for each of the 101 files, then one for the purge: indexes 0 to 100 are copies
    // and 101 is the purge.
    ASSERT_EQ(m.progress.size(), 102u);
    EXPECT_EQ(m.progress[0].phase, "copying");
    EXPECT_EQ(m.progress[0].files, 1u);
    EXPECT_EQ(m.progress[100].files, 101u);
    EXPECT_EQ(m.progress.back().phase, "purging");
    EXPECT_EQ(m.progress.back().files, 101u);
    EXPECT_EQ(m.progress.back().bytes, m.progress.back().total_bytes);
    // Modification times travel with the files.
    EXPECT_EQ(fs::last_write_time(m.target / jar), jar_time);
    EXPECT_FALSE(fs::exists(m.source / jar));
}

// For each kind of fault the first run must stop without switching or touching the source, and a
// second run with working operations must complete the move from whatever was left.
TEST(ContentRootMove, AFailureStopsWithTheSourceIntactAndAResumeFinishes) {
    struct Case {
        const char* name;
        std::function<void(FaultyIo&)> arm;
        std::string starts;
    };
    const Case cases[] = {
        {"no space at the 70th file", [](FaultyIo& io) { io.fail_write_at = 70; },
         "erreur disque : No space left on device"},
        {"a read error", [](FaultyIo& io) { io.fail_read_of = "client.jar"; }, "erreur disque : Input/output error"},
        {"a refused rename", [](FaultyIo& io) { io.fail_rename_to = "world1020.dat"; },
         "erreur disque : Invalid cross-device link"},
        {"a journal that cannot be saved", [](FaultyIo& io) { io.fail_journal = true; },
         "erreur disque : Input/output error"},
        {"a bit flip in the read-back", [](FaultyIo& io) { io.flip_readback_of = "client.jar"; },
         "copie invalide pour games/vellmoor/stable/client.jar \u2014 d\u00e9placement interrompu, rien n'a "
         "\u00e9t\u00e9 supprim\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Move m;
        write_source_tree(m.source, 100);
        const auto before = manifest_of(m.source);
        FaultyIo faulty;
        c.arm(faulty);
        bool switched = false;
        const auto failed = m.run(faulty, [&]() -> std::optional<PreflightBlock> {
            switched = true;
            return std::nullopt;
        });
        // Only the start is compared, because disk errors end with the system's error number, such
        // as "(os error 18)".
        EXPECT_TRUE(message_of(failed).starts_with(c.starts)) << message_of(failed);
        EXPECT_FALSE(switched);
        EXPECT_EQ(manifest_of(m.source), before);

        RelocationIo io;
        const auto resumed = m.run(io);
        ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(resumed)) << message_of(resumed);
        EXPECT_EQ(manifest_of(m.target), before);
        // gtest evaluates the streamed text only when the check fails, so the first element exists
        // whenever it is read.
        EXPECT_TRUE(testing::leftovers(m.target).empty()) << testing::leftovers(m.target)[0];
    }
}

TEST(ContentRootMove, ResumeSkipsSafeFilesAndRecopiesDamagedOnes) {
    Move m;
    write_source_tree(m.source, 150);
    const auto before = manifest_of(m.source);
    FaultyIo faulty;
    // Files 0 to 139 are copied and the next one fails. The last full batch of 64 ends at 128, so
    // the journal lists 128 files and the 12 copied after it are on disk but unrecorded.
    faulty.fail_write_at = 140;
    ASSERT_FALSE(message_of(m.run(faulty)).empty());
    const auto journal = load_journal(m.target, m.source);
    ASSERT_EQ(journal.verified.size(), 128u);  // saved every 64 files
    // A verified copy damaged meanwhile is copied again.
    const std::string damaged = *journal.verified.begin();
    // Replaces the content with a single byte while the journal still lists the file as verified,
    // so trusting the journal alone would leave a broken copy.
    write_file(join_rel(m.target, damaged), "x");

    RelocationIo io;
    m.progress.clear();
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    const auto outcome = std::get<RelocationOutcome>(ran);
    EXPECT_TRUE(outcome.resumed);
    // The outcome counts the whole tree, including files whose earlier copy was kept, and not just
    // the work done by this run.
    EXPECT_EQ(outcome.files, 151u);
    // The resumed run reports from 1 again instead of starting at the journal's 128.
    EXPECT_EQ(m.progress.front().files, 1u);
    EXPECT_EQ(manifest_of(m.target), before);
}

TEST(ContentRootMove, CancelRemovesThisMovesFilesOnlyAndNotAfterThePurgeBegan) {
    Move m;
    write_source_tree(m.source, 100);
    // The engine is run directly here, without the command layer, so the test writes the pending
    // file itself. cancel takes no target argument and has to learn the folder from it.
    write_file(m.app_data / "content-root-pending.json",
               nlohmann::json({{"schema", 1}, {"to", m.target.string()}}).dump());
    const auto before = manifest_of(m.source);
    FaultyIo faulty;
    faulty.fail_write_at = 30;  // before the first batch save: the copies are not in the journal yet
    ASSERT_FALSE(message_of(m.run(faulty)).empty());
    // Makes sure there is something to remove; otherwise the empty target checked below would
    // prove nothing.
    ASSERT_FALSE(manifest_of(m.target).empty());

    RelocationIo io;
    EXPECT_FALSE(cancel(m.app_data, m.source, io).has_value());
    EXPECT_EQ(manifest_of(m.source), before);
    EXPECT_TRUE(manifest_of(m.target).empty());
    EXPECT_TRUE(testing::leftovers(m.target).empty()) << testing::leftovers(m.target)[0];
    EXPECT_FALSE(fs::exists(m.app_data / "content-root-pending.json"));

    // Once the purge began, only a resume can finish the move.
    write_file(m.app_data / "content-root-pending.json",
               nlohmann::json({{"schema", 1}, {"to", m.target.string()}}).dump());
    Journal purging = new_journal(m.source, m.target);
    // A hand-made journal is enough here: the phase alone must make cancel refuse. Part of the
    // source may already be gone by then, so removing the copies could destroy the only ones left.
    purging.phase = Phase::Purging;
    ASSERT_TRUE(save_journal(purging, m.target, io));
    const auto refused = cancel(m.app_data, m.source, io);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<block::PurgeBegun>(*refused));
    EXPECT_EQ(block_message(*refused),
              "le d\u00e9placement ne peut plus \u00eatre annul\u00e9 : tes jeux sont d\u00e9j\u00e0 dans le nouveau "
              "dossier et l'ancien est en cours de vidage \u2014 reprends le d\u00e9placement pour le terminer");
}

// Names as long as a folder entry may be: 120 accented letters (244 bytes
// with ".dat") and 255 bytes, one of them with a second name (a hard link).
TEST(ContentRootMove, NamesAsLongAsTheSystemAllowsMoveResumeAndCancel) {
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\u00e9";
    const std::string world = accented + ".dat";
    const std::string longest = accented + std::string(255 - accented.size(), 'z');
    // The suffix ".part-tolvan" takes 12 bytes. Appended to the 244-byte name it gives 256, one
    // more than the 255 that Linux file systems commonly allow, so the temporary's name cannot
    // simply be the full name plus the suffix.
    ASSERT_EQ(world.size(), 244u);
    ASSERT_EQ(longest.size(), 255u);
    struct Case {
        const char* name;
        std::string stop_at;  // the rename onto this name fails first; empty: none
        bool cancel;
    };
    const Case cases[] = {
        {"moved at once", "", false},
        {"stopped before the rename of a long name, then resumed", world, false},
        {"stopped before the rename of a long name, then cancelled", world, true},
        {"stopped before the rename of a long linked name, then resumed", longest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Move m;
        write_source_tree(m.source, 10);
        const fs::path saves = m.source / "games" / "vellmoor" / "stable" / "saves";
        write_file(saves / world, std::string(5000, 'w'));
        write_file(m.source / "store" / "blobs" / longest, "a blob with a long name");
        // Two names of maximum length now share one file, and both must arrive in the target.
        fs::create_hard_link(m.source / "store" / "blobs" / longest, saves / longest);
        const auto before = manifest_of(m.source);
        write_file(m.app_data / "content-root-pending.json",
                   nlohmann::json({{"schema", 1}, {"to", m.target.string()}}).dump());

        if (!c.stop_at.empty()) {
            FaultyIo faulty;
            faulty.fail_rename_to = c.stop_at;
            EXPECT_EQ(message_of(m.run(faulty)), "erreur disque : Invalid cross-device link (os error 18)");
            const auto left = testing::leftovers(m.target);
            // Exactly one temporary may be left, for the file whose rename was refused. It must
            // still carry the suffix although the name in front of it could not be kept whole.
            EXPECT_EQ(std::count_if(left.begin(), left.end(),
                                    [](const std::string& path) { return path.ends_with(".part-tolvan"); }),
                      1)
                << "the temporary stays as after a kill";
        }
        RelocationIo io;
        if (c.cancel) {
            EXPECT_FALSE(cancel(m.app_data, m.source, io).has_value());
            EXPECT_EQ(manifest_of(m.source), before);
            EXPECT_TRUE(manifest_of(m.target).empty());
        } else {
            const auto ran = m.run(io);
            ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
            EXPECT_EQ(manifest_of(m.target), before);
            // An empty manifest for the source shows that the purge also handled the long names
            // and both names of the linked file.
            EXPECT_TRUE(manifest_of(m.source).empty());
        }
        const auto left = testing::leftovers(m.target);
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(ContentRootMove, AcrossFileSystems) {
    // Renames and hard links cannot cross from one file system to another, so the contents must
    // really be copied. /dev/shm is Linux's memory-backed mount, normally separate from the disk.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    Move m;
    TempDir other("/dev/shm");
    write_source_tree(m.source, 20);
    const auto before = manifest_of(m.source);
    RelocationIo io;
    // Both callbacks are empty, so this also covers a move without a progress listener or a switch
    // step.
    const auto ran = run_blocking(m.source, other.path(), {}, {}, io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    EXPECT_EQ(manifest_of(other.path()), before);
    EXPECT_FALSE(fs::exists(m.source / "games"));
}

TEST(ContentRootMove, ARealFullDiskStopsTheMoveAndLosesNothing) {
    Move m;
    const fs::path small = m.temp / "small";
    // The capacity is 131,072 bytes. Being declared after m, the disk object is destroyed first,
    // while the temporary folder that holds its mount point still exists.
    testing::SmallDisk disk(small, 128u << 10);
    // Mounting usually needs privileges, so the test is skipped where they are not available.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.refused();
    write_source_tree(m.source, 10);  // the 200 KiB file does not fit
    const auto before = manifest_of(m.source);
    RelocationIo io;
    const auto ran = run_blocking(m.source, small, {}, {}, io);
    EXPECT_TRUE(message_of(ran).starts_with("erreur disque : No space left on device")) << message_of(ran);
    EXPECT_EQ(manifest_of(m.source), before);
}

// Builds by hand the state left by a stop between the root switch and the end of the purge, then
// calls the startup step with the new root.
TEST(ContentRootMove, StartupFinishesAPurgeAfterTheSwitch) {
    Move m;
    write_source_tree(m.source, 10);
    const auto before = manifest_of(m.source);
    // The move went as far as switching the root.
    RelocationIo io;
    Journal journal = new_journal(m.source, m.target);
    for (const auto& [rel, digest] : before) {
        // copy_file does not create missing parent folders.
        fs::create_directories(join_rel(m.target, rel).parent_path());
        fs::copy_file(join_rel(m.source, rel), join_rel(m.target, rel));
        // The engine gives each copy its source's modification time.
        fs::last_write_time(join_rel(m.target, rel), fs::last_write_time(join_rel(m.source, rel)));
        journal.verified.insert(rel);
    }
    // The phase is Verified and not Purging: the stop comes after the switch but before the purge
    // was recorded, and startup must finish from there too.
    journal.phase = Phase::Verified;
    ASSERT_TRUE(save_journal(journal, m.target, io));
    write_file(m.app_data / "content-root-pending.json",
               nlohmann::json({{"schema", 1}, {"to", m.target.string()}}).dump());
    // A file whose copy is missing is copied again before its deletion.
    const std::string recopied = *journal.verified.begin();
    fs::remove(join_rel(m.target, recopied));

    // Only the data folder and the new root are passed in, so the place to purge has to come from
    // what was saved on disk.
    EXPECT_TRUE(finish_interrupted_purge(m.app_data, m.target, io));
    EXPECT_EQ(manifest_of(m.target), before);
    EXPECT_TRUE(manifest_of(m.source).empty());
    EXPECT_FALSE(fs::exists(m.target / ".tolvan-relocation.json"));
    EXPECT_FALSE(fs::exists(m.app_data / "content-root-pending.json"));
    EXPECT_FALSE(finish_interrupted_purge(m.app_data, m.source, io)) << "no journal in the old root";
}

// Drives the same move through the command layer, where one shared ContentRoot holds both the
// current root and the flag that lets a single move run at a time.
TEST(ContentRootCommands, StatusMoveAndRefusalsWhileItRuns) {
    Move m;
    write_source_tree(m.source, 5);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    game_commands::ContentRootDeps deps;
    deps.app_data = m.app_data;
    deps.content = content;
    deps.running = [] { return std::optional<std::string>(); };

    auto status = game_commands::content_root_status(deps);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["games_dir"], (m.source / "games").string());
    EXPECT_EQ((*status)["is_default"], false);
    EXPECT_TRUE((*status)["pending_relocation"].is_null());

    // While a move runs, a second one and a cancel are refused.
    ASSERT_TRUE(content->try_begin_move());
    const std::string running =
        "un d\u00e9placement du dossier de jeux est en cours \u2014 r\u00e9essaie quand il sera termin\u00e9";
    auto second = game_commands::content_root_relocate(deps, m.target.string());
    ASSERT_FALSE(second);
    // Searched for inside the text, since the displayed error may wrap the message in other words.
    EXPECT_NE(second.error().display().find(running), std::string::npos) << second.error().display();
    auto cancel_during = game_commands::content_root_cancel_relocation(deps);
    ASSERT_FALSE(cancel_during);
    game_commands::UninstallDeps uninstall{m.app_data, content, {}, {}};
    auto uninstall_during = game_commands::game_uninstall(uninstall, "vellmoor");
    ASSERT_FALSE(uninstall_during);
    EXPECT_NE(uninstall_during.error().display().find(running), std::string::npos);
    content->end_move();

    auto moved = game_commands::content_root_relocate(deps, m.target.string());
    ASSERT_TRUE(moved) << moved.error().display();
    // The new root takes effect in the running program at once, replacing the override set above,
    // and the file checked below carries it over to the next start.
    EXPECT_EQ(content->current_root(), fs::canonical(m.target));
    EXPECT_FALSE(fs::exists(m.app_data / "content-root-pending.json"));
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(m.app_data / "content-root.json"))["root"],
              fs::canonical(m.target).string());
    EXPECT_FALSE(content->moving());
}

TEST(GameUninstall, RemovesTheTenantUnderTheCurrentRootAndRefusesWhatItMust) {
    Move m;
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    write_file(m.source / "games" / "vellmoor" / "stable" / "saves" / "w.dat", "w");
    write_file(m.app_data / "games" / "vellmoor" / "stable" / "old.dat", "o");  // not the current root
    write_file(m.app_data / "runs" / "vellmoor" / "x", "r");
    write_file(m.source / "games" / "quorral" / "stable" / "q", "q");
    bool running = false;
    bool installing = false;
    // The probes read the two local flags by reference, so changing a flag later affects the deps
    // object already built.
    game_commands::UninstallDeps deps{m.app_data, content, [&](const std::string&) { return running; },
                                      [&](const std::string&) { return installing; }};
    // Joined to the games folder, these would name something other than one game: "." and "" give
    // the games folder itself, ".." gives the whole root, and "a/b" reaches below a game.
    for (const char* bad : {".", "..", "", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(game_commands::game_uninstall(deps, bad));
    }
    running = true;
    EXPECT_FALSE(game_commands::game_uninstall(deps, "vellmoor"));
    running = false;
    installing = true;
    EXPECT_FALSE(game_commands::game_uninstall(deps, "vellmoor"));
    installing = false;
    EXPECT_TRUE(fs::exists(m.source / "games" / "vellmoor"));

    ASSERT_TRUE(game_commands::game_uninstall(deps, "vellmoor"));
    EXPECT_FALSE(fs::exists(m.source / "games" / "vellmoor"));
    // Run folders live under the data folder whatever the current root is, while a games folder
    // left there from before is kept.
    EXPECT_FALSE(fs::exists(m.app_data / "runs" / "vellmoor"));
    EXPECT_TRUE(fs::exists(m.app_data / "games" / "vellmoor" / "stable" / "old.dat"));
    EXPECT_TRUE(fs::exists(m.source / "games" / "quorral" / "stable" / "q"));
    // Having nothing to delete counts as success, so uninstalling can be repeated.
    EXPECT_TRUE(game_commands::game_uninstall(deps, "never-installed"));
}

// Places links at both spots a recursive delete could follow: above the run folder, where runs
// itself is the link, and inside the game's own tree.
TEST(GameUninstall, NeverDeletesThroughALinkedFolder) {
    Move m;
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    const fs::path elsewhere = m.temp / "elsewhere";
    write_file(elsewhere / "runs" / "vellmoor" / "keep", "another program's runs");
    write_file(elsewhere / "packs" / "pack.zip", "a shared resource pack");
    // With this link, the run folder's path resolves to elsewhere/runs/vellmoor, which looks like
    // an ordinary folder once reached.
    fs::create_directory_symlink(elsewhere / "runs", m.app_data / "runs");
    write_file(m.source / "games" / "vellmoor" / "stable" / "saves" / "w.dat", "w");
    fs::create_directory_symlink(elsewhere / "packs", m.source / "games" / "vellmoor" / "stable" / "resourcepacks");
    game_commands::UninstallDeps deps{m.app_data, content, {}, {}};
    testing::LogCapture logs;
    ASSERT_TRUE(game_commands::game_uninstall(deps, "vellmoor"));
    // symlink_status looks at the entry itself; a plain exists follows links and would report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.source / "games" / "vellmoor")));
    EXPECT_TRUE(fs::exists(elsewhere / "packs" / "pack.zip")) << "deleted through a linked folder inside the game";
    EXPECT_TRUE(fs::exists(elsewhere / "runs" / "vellmoor" / "keep")) << "deleted through the linked runs folder";
    // The run folder is left alone and reported in the log, while the uninstall as a whole still
    // succeeds.
    EXPECT_EQ(logs.with_message("game_uninstall: failed to wipe run-dir (leaked on disk)").size(), 1u);
}

}  // namespace
}  // namespace tolvan::content_root
