#pragma once

// Moving the content root (the `games` and `store` folders) to another folder
// or disk without ever losing a file: every file is copied through a
// temporary, flushed, renamed and read back against the digest of the bytes
// read; a journal in the target records what is safe so a move cut short
// resumes or is cancelled with the source intact; the new root is persisted
// and switched before anything of the source is deleted.
//
// Everything here is blocking. One move runs at a time per process: the
// caller holds the content root's move flag while the engine or the cancel
// runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "content_root/relocation_io.hpp"
#include "content_root/target.hpp"

namespace tolvan::content_root {

// Refused while a move runs in this process (launch, install, uninstall, a
// second move, a cancel, the start-up reclaim).
inline constexpr std::string_view kMoveRunning =
    "un d\u00e9placement du dossier de jeux est en cours \u2014 r\u00e9essaie quand il sera termin\u00e9";

// Refused while a move that did not end is recorded (a second move to another
// folder, an uninstall): it is resumed or cancelled first.
inline constexpr std::string_view kMovePending =
    "un d\u00e9placement du dossier de jeux est inachev\u00e9 \u2014 reprends-le ou annule-le d'abord";

// Refused while an import of the former launcher's data runs (a move, a
// launch, an install).
inline constexpr std::string_view kImportRunning =
    "un import depuis l'ancien launcher est en cours \u2014 r\u00e9essaie quand il sera termin\u00e9";

namespace block {
struct InvalidTarget {
    TargetError error;
};
struct GameRunning {
    std::string slug;
};
// An install, a repair or another long task writes into the games folder.
struct Busy {
    std::string text;
};
// The target folds letter case and the source holds two names that differ
// only in case: one copy would overwrite the other.
struct CaseConflict {
    std::string path;
};
// The target's file system refuses a character of a name the move would
// write (exFAT and FAT refuse `: ? * " < > | \`, the FUSE FAT driver anything
// beyond ASCII).
struct RefusedName {
    std::string path;       // "games/..." or "store/..."
    std::string character;  // as the player reads it
};
// A cancel asked once the root was switched: the copies are the games now.
struct PurgeBegun {};
struct AlreadyCurrent {};
// The target lies inside the current root or contains it.
struct OverlapsCurrent {};
struct NotEmpty {};
struct InsufficientSpace {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
};
struct CopyMismatch {
    std::string path;
};
struct DiskError {
    std::string text;
};
}  // namespace block

using PreflightBlock =
    std::variant<block::InvalidTarget, block::GameRunning, block::AlreadyCurrent, block::OverlapsCurrent,
                 block::NotEmpty, block::InsufficientSpace, block::CopyMismatch, block::DiskError, block::Busy,
                 block::CaseConflict, block::RefusedName, block::PurgeBegun>;

std::string block_message(const PreflightBlock& block);
// DiskError with the system's text for `errno_value`.
PreflightBlock disk_error(int errno_value);

// Bytes still to copy plus a tenth of them as a margin, between 512 MiB and
// 5 GiB, whatever is left: the move still writes its journal and copies what
// changes before the switch.
std::uint64_t bytes_needed(std::uint64_t remaining);

// --- Files to carry ---

struct SourceFile {
    std::string rel;  // "games/..." or "store/...", "/"-separated
    std::uint64_t size = 0;
    // The file's inode: the store's blobs and the games' files are hard links
    // of one another, and a move keeps them so.
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t links = 1;
    std::uint64_t allocated = 0;  // bytes the disk really holds for it
};

// The regular files under `games` and `store` of `root`, sorted by relative
// path; links and special files (FIFOs, sockets, devices) are logged and left
// where they are.
std::vector<SourceFile> list_source_files(const fs::path& root);
// The same listing taken again by a move that logged what it leaves there:
// links and special files pass without a word, and the first error the walk
// met (an errno) is stored in `first_error`, 0 when none, except names that
// vanished meanwhile.
std::vector<SourceFile> relist_source_files(const fs::path& root, int& first_error);
fs::path join_rel(const fs::path& root, std::string_view rel);
// Whether `rel` may name a file of a move: "games/..." or "store/...", each
// "/"-separated component a plain name (not empty, ".", ".." nor holding a
// NUL). Paths read back from a journal pass this before any use.
bool is_move_rel(std::string_view rel);
// Bytes of the files, each inode counted once (a hard link adds nothing).
std::uint64_t unique_bytes(const std::vector<SourceFile>& files);
// The first path of `files` whose name, letters folded to lower case, is the
// name of an earlier one.
std::optional<std::string> first_case_pair(const std::vector<SourceFile>& files);
// Whether `dir` sees two names differing only in case as one (a probe file is
// written and removed); false when it cannot tell.
bool folds_case(const fs::path& dir);

// The first of `files` whose path holds a character `dir` refuses in a name,
// and that character. Each character the paths hold beyond ASCII letters,
// digits, '.', '-' and '_' is tried once, in a probe file
// ".tolvan-name-probe-<pid>-<character>" written and removed there; none when
// the folder refuses even a plain probe (it cannot tell).
std::optional<block::RefusedName> first_refused_name(const fs::path& dir, const std::vector<SourceFile>& files);

// --- Journal (".tolvan-relocation.json" in the target) ---

enum class Phase { Copying, Verified, Purging };

struct Journal {
    fs::path from;
    fs::path to;
    Phase phase = Phase::Copying;
    std::set<std::string> verified;  // ordered by bytes
    // Names the copies after this save may write, announced before the
    // first of them: a resume knows every copy this move made, and removes
    // those whose source the player deleted meanwhile.
    std::set<std::string> copying;
    // Read from the target (this move's own journal), not new.
    bool found = false;
};

inline constexpr std::string_view kJournalName = ".tolvan-relocation.json";

Journal new_journal(const fs::path& from, const fs::path& to);
// The journal of this move stored in `target`, else a new one (an unreadable
// journal or one of another move is logged).
Journal load_journal(const fs::path& target, const fs::path& source);
// Written to "<journal>.tmp", flushed, renamed over the journal.
IoResult<void> save_journal(const Journal& journal, const fs::path& target, RelocationIo& io);
std::string journal_text(const Journal& journal);
// The source a readable journal in `target` names, when it is a journal of a
// move into `target`.
std::optional<fs::path> journal_source(const fs::path& target);

// How the file system holding `dir` keeps modification times: how finely
// (1 ns, 100 ns for NTFS, 10 ms, 1 s for ext4 with small inodes, 2 s for
// FAT), and the whole quarter hours it adds to each. FAT keeps local times: a
// driver that reads them back in another zone than it wrote them in shifts
// every time by the difference (the FUSE FAT driver does, by the zone of the
// process that mounted it).
struct TimeKeeping {
    std::chrono::nanoseconds grain{1};
    std::chrono::nanoseconds shift{0};
};
// Found by writing times to a probe file ".tolvan-time-probe-<pid>" and
// reading them back; 1 ns and no shift when it cannot tell.
TimeKeeping time_keeping(const fs::path& dir);

// Removes the empty folders below `dir`, deepest first; never fails.
void remove_empty_dirs(const fs::path& dir);

// --- The pending record ("content-root-pending.json" in the data folder) ---

struct RelocationProgress {
    std::string to;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
};

std::optional<fs::path> read_pending_target(const fs::path& app_data);
std::optional<RelocationProgress> read_pending(const fs::path& app_data, const fs::path& current_root);
IoResult<void> write_pending(const fs::path& app_data, const fs::path& target, RelocationIo& io);
void clear_pending(const fs::path& app_data);

// The root "content-root.json" in the data folder names, when it reads.
std::optional<fs::path> read_root_record(const fs::path& app_data);
// "content-root.json" in the data folder naming `root`, replaced atomically.
IoResult<void> write_root_record(const fs::path& app_data, const fs::path& root, RelocationIo& io);

// --- Preflight and status ---

// The slug of a game still running, if any.
using RunningGameProbe = std::function<std::optional<std::string>()>;

// Another task writing into the games folder (an install, a repair, a
// launch being prepared, an import), as the block that refuses the move.
using BusyProbe = std::function<std::optional<PreflightBlock>()>;
// Whether a folder sees names differing only in case as one.
using CaseProbe = std::function<bool(const fs::path&)>;
// The first file whose name a folder refuses (first_refused_name).
using NameProbe = std::function<std::optional<block::RefusedName>(const fs::path&, const std::vector<SourceFile>&)>;

// Why the move of `from` to the normalised `to` cannot start, if anything.
std::optional<PreflightBlock> preflight(const fs::path& app_data, const fs::path& from, const fs::path& to,
                                        const RunningGameProbe& running, const BusyProbe& busy = {},
                                        const CaseProbe& case_probe = folds_case,
                                        const NameProbe& name_probe = first_refused_name);

// The reply of `content_root_preflight` for a target as the player typed it.
nlohmann::ordered_json preflight_reply(const fs::path& app_data, const fs::path& current_root,
                                       const std::string& target, const RunningGameProbe& running,
                                       const BusyProbe& busy = {});
// The reply of `content_root_status`.
nlohmann::ordered_json status_reply(const fs::path& app_data, const fs::path& current_root, bool is_default);

// --- The move ---

struct Progress {
    std::string_view phase;  // "copying" or "purging"
    std::uint64_t files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
};

struct RelocationOutcome {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool resumed = false;
    std::uint64_t mtime_failures = 0;
};

nlohmann::ordered_json outcome_json(const RelocationOutcome& outcome);
nlohmann::ordered_json progress_json(const Progress& progress);

using ProgressFn = std::function<void(const Progress&)>;
// Persists and switches the content root to the target. Called once every
// copy is verified and flushed, before the first deletion; a failure stops the
// move there with the source intact.
using SwitchRoot = std::function<std::optional<PreflightBlock>()>;

// Copies, verifies, switches the root, then purges the source. Resumes what
// the target's journal says is safe.
std::variant<RelocationOutcome, PreflightBlock> run_blocking(const fs::path& from, const fs::path& to,
                                                             const ProgressFn& progress, const SwitchRoot& switch_root,
                                                             RelocationIo& io);

// Undoes an interrupted move: deletes what this move wrote in the target
// (copies, temporaries, its journal) and the pending record; the source is
// never touched. Refused (PurgeBegun) once the purge began. A root record
// already naming the target is first turned back to the current root, so no
// later start can pick the emptied folder.
std::optional<PreflightBlock> cancel(const fs::path& app_data, const fs::path& current_root, RelocationIo& io);

// At start-up, or when the player resumes a move whose root was switched
// already, with the current root: a move whose journal there says the root was
// switched finishes deleting its source. Answers what the finished move
// carried (the files its journal lists), or none when nothing was finished.
std::optional<RelocationOutcome> finish_interrupted_purge(const fs::path& app_data, const fs::path& current_root,
                                                          RelocationIo& io);

// Whether start-up has an interrupted move to finish with `current_root`: a
// pending record naming it (its purge, or only the record, is left), or a
// root or pending record cut short while being replaced. Only reads, so the
// caller can look without holding the move flag; a journal in the current
// root that no pending record vouches for is logged and answers false.
bool interrupted_move_left(const fs::path& app_data, const fs::path& current_root);

}  // namespace tolvan::content_root
