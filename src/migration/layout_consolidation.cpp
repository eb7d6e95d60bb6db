/*
 * Gathers a tenant's per-version folders into one persistent folder per channel, the slot.
 * consolidate_layout picks the candidates, or resumes them from a journal, moves the content of
 * the promoted one into the slot, then merges only the player-state names of the others, newest
 * first. The Merger does the moves and counts in one MergeReport per candidate what stayed behind;
 * that count decides whether a version folder is deleted. The order matters: journal before the
 * first move, deletion after the merges, marker last, because a marker ends later runs at once.
 */
#include "migration/layout_consolidation.hpp"

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/text.hpp"
#include "migration/file_moves.hpp"
#include "migration/player_state.hpp"

namespace tolvan::migration {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::migration";
constexpr std::uint64_t kMaxSmallRecordBytes = 1 << 20;

constexpr std::array<std::string_view, 6> kChannelNames = {"dev", "beta", "stable", "canary", "nightly", "release"};

using Time = fs::file_time_type;

// A missing or unreadable path counts as 1970, so it loses against a file with a later time
// instead of stopping the choice.
Time mtime_or_epoch(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    return t;
}

// Looks at the entry itself, so a dangling link counts as present and is not taken for a free
// name.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A link to a folder gives false, which keeps merges from reaching through it into another place.
bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !ec && fs::is_directory(st);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(st);
}

// What a merge of one version's entries did.
struct MergeReport {
    // Entries placed or set aside, with a folder moved whole adding the number of regular files in
    // it; dropped duplicates are not counted.
    std::uint64_t files_moved = 0;
    std::uint64_t left = 0;  // entries that stayed where they were
};

// Moves entries into the slot without overwriting what is there. merge chooses between a plain
// move, a folder merge, dropping a duplicate and setting aside; merge_children calls it again for
// each child, so the same choice applies at each depth. Failures are counted in the report and the
// rest of the merge goes on. Holds a reference to the FileOps, which must outlive it.
class Merger {
public:
    explicit Merger(platform::FileOps& files) : m_files(files) {}

    // Moves `src` to `dst`. When `dst` exists the slot's entry wins: folders
    // merge entry by entry, a differing file is set aside beside it, an
    // identical one is dropped from the source.
    //
    // `state_file`: the player-state file this merge brings over (its name,
    // "options.txt"), named in the warning when it cannot be placed.
    void merge(const fs::path& src, const fs::path& dst, MergeReport& report, std::string_view state_file = {}) {
        kill_point::reached("consolidation.step", src.filename().native());
        if (!exists_no_follow(dst)) {
            move_new(src, dst, report, state_file);
            return;
        }
        // Both sides must be real folders. A link on either side goes to set_aside below, so
        // nothing is merged through it.
        if (is_real_dir(src) && is_real_dir(dst)) {
            merge_children(src, dst, report);
            return;
        }
        if (is_regular(src) && is_regular(dst)) {
            // A comparison that fails counts as a difference, so the source is set aside and not
            // deleted unread.
            if (auto same = same_content(src, dst); same && *same) {
                // The bytes are already in the slot, but a source that cannot be removed still
                // counts as left and keeps its version folder.
                if (!m_files.remove_file(src)) ++report.left;
                return;
            }
        }
        set_aside(src, dst, report, state_file);
    }

private:
    // An entry that could not be placed stays where it is.
    static void log_left_in_place(const fs::path& src, std::string_view state_file) {
        if (!state_file.empty())
            log::warn(kTarget, "player-state: copy failed (best-effort, skipping)",
                      {{"file", std::string(state_file)}});
        else
            log::warn(kTarget, "migrate: copy-fallback failed for entry (left in place, non-fatal)",
                      {{"from", src.string()}});
    }

    void move_new(const fs::path& src, const fs::path& dst, MergeReport& report, std::string_view state_file) {
        // Asked before the rename, since afterwards src no longer exists.
        const bool dir = is_real_dir(src);
        auto renamed = m_files.rename(src, dst);
        if (renamed) {
            report.files_moved += dir ? count_files(dst) : 1;
            return;
        }
        log::debug(kTarget, "migrate: rename failed — falling back to copy",
                   {{"from", src.string()}, {"to", dst.string()}, {"error", renamed.error().display()}});
        if (dir) {
            std::error_code ec;
            fs::create_directories(dst, ec);
            if (ec) {
                log::warn(kTarget, "player-state: create_dir_all failed (skip)", {{"dir", dst.string()}});
                ++report.left;
                return;
            }
            // A folder that cannot be renamed is rebuilt at dst and its children go through merge
            // one by one, each with its own rename and copy fallback.
            merge_children(src, dst, report);
            return;
        }
        if (!is_regular(src)) {
            // A link or a special file is never copied: it stays where it is.
            log_left_in_place(src, state_file);
            ++report.left;
            return;
        }
        const auto moved = move_file(m_files, src, dst);
        if (moved.status == MoveStatus::NotPlaced) {
            log_left_in_place(src, state_file);
            ++report.left;
            return;
        }
        ++report.files_moved;
        // The content arrived and the source stayed, so both figures rise; left is what keeps the
        // version folder from being deleted.
        if (moved.status == MoveStatus::SourceLeft) ++report.left;
    }

    void merge_children(const fs::path& src, const fs::path& dst, MergeReport& report) {
        std::error_code ec;
        // The names are gathered before the first move, because whether an iterator sees changes
        // made to its folder during the walk is unspecified.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        // An incomplete listing moves nothing: the folder counts as one entry left and stays as it
        // is.
        if (ec) {
            ++report.left;
            return;
        }
        for (const auto& child : children) merge(child, dst / child.filename(), report);
        fs::remove(src, ec);  // only when emptied; what was left keeps it
    }

    // The slot's entry keeps its name and the source gets a free one beside it: when options.txt
    // exists and differs, the source becomes options.txt.conflit, or options.txt.conflit-2 if that
    // is taken.
    void set_aside(const fs::path& src, const fs::path& dst, MergeReport& report, std::string_view state_file) {
        const fs::path aside = conflict_aside_path(dst);
        const bool dir = is_real_dir(src);
        bool placed = false;
        // Only a regular file has the copy fallback; a folder or link whose rename fails stays in
        // the source.
        if (m_files.rename(src, aside)) placed = true;
        else if (is_regular(src)) placed = move_file(m_files, src, aside).status != MoveStatus::NotPlaced;
        if (!placed) {
            log_left_in_place(src, state_file);
            ++report.left;
            return;
        }
        log::warn(kTarget, "migrate: conflicting copy set aside (slot copy kept)",
                  {{"kept", dst.string()}, {"aside", aside.string()}});
        report.files_moved += dir ? count_files(aside) : 1;
        if (exists_no_follow(src)) ++report.left;
    }

    // The regular files below `dir`, links neither counted nor entered.
    static std::uint64_t count_files(const fs::path& dir) {
        std::uint64_t n = 0;
        // Only a figure for the report: what cannot be read is not counted.
        (void)walk_beneath(dir, dir, [&n](const WalkEntry& entry) {
            if (S_ISREG(entry.status.st_mode)) ++n;
            return WalkStep::Continue;
        });
        return n;
    }

    platform::FileOps& m_files;
};

// Returns entries of any type, files included, in the unspecified order of the iterator; callers
// filter them with is_real_dir. An error ends the walk and what was found so far is returned, so a
// missing folder gives an empty list.
std::vector<fs::path> list_dirs(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// The `channel` an install checkpoint records (an object's member, or the
// sixth value of the array form); none when it does not read.
std::optional<std::string> checkpoint_channel(const fs::path& dir) {
    const auto text = read_stored_record(dir / ".tolvan-installed.json", kMaxSmallRecordBytes);
    if (!text) return std::nullopt;
    const auto root = nlohmann::json::parse(*text, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const nlohmann::json* channel = nullptr;
    if (root.is_object() && root.contains("channel")) channel = &root["channel"];
    if (root.is_array() && root.size() > 5) channel = &root[5];
    if (!channel || !channel->is_string()) return std::nullopt;
    return channel->get<std::string>();
}

// The type is not checked: a link or an unexpected entry under one of these names counts too,
// which keeps the consolidation open in doubtful cases.
bool holds_player_state(const fs::path& dir) {
    for (const auto name : kPlayerStateFiles)
        if (exists_no_follow(dir / std::string(name))) return true;
    for (const auto name : kPlayerStateFolders)
        if (exists_no_follow(dir / std::string(name))) return true;
    return false;
}

// Installed-looking folders inside the slot come first and are all taken. A folder beside the slot
// is added only while the list is empty, so at most one of those is a candidate.
std::vector<fs::path> find_candidates(const fs::path& tenant_dir, const fs::path& slot) {
    std::vector<fs::path> candidates;
    for (const auto& entry : list_dirs(slot))
        if (is_real_dir(entry) && looks_installed(entry)) candidates.push_back(entry);
    for (const auto& entry : list_dirs(tenant_dir)) {
        if (entry == slot || !is_real_dir(entry)) continue;
        // Another channel's slot can look installed as well; taking it would move that channel's
        // files into this one.
        if (is_sibling_channel(entry)) continue;
        if (!looks_installed(entry)) continue;
        if (candidates.empty()) candidates.push_back(entry);
    }
    return candidates;
}

// The latest of each candidate's folder time and its options.txt time wins;
// equal times keep the earlier candidate.
std::size_t choose_promoted(const std::vector<fs::path>& candidates) {
    // For folder times 10:00 and 11:00 where the first holds an options.txt of 12:00, the first
    // wins with 12:00 against 11:00. When no time is later than 1970, index 0 stands; the caller
    // has made sure the list is not empty.
    std::size_t chosen = 0;
    Time best = mtime_or_epoch(fs::path());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const Time t = std::max(mtime_or_epoch(candidates[k]), mtime_or_epoch(candidates[k] / "options.txt"));
        if (t > best) {
            chosen = k;
            best = t;
        }
    }
    return chosen;
}

// The others holding `name` of the wanted kind, newest first (equal times keep list order).
std::vector<fs::path> sources_newest_first(const std::vector<fs::path>& others, std::string_view name, EntryKind kind) {
    std::vector<std::pair<Time, fs::path>> found;
    for (const auto& other : others) {
        const fs::path p = other / std::string(name);
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec || !fs::exists(st)) continue;
        if (fs::is_directory(st) != (kind == EntryKind::Folder)) continue;
        found.emplace_back(mtime_or_epoch(p), p);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [t, p] : found) out.push_back(std::move(p));
    return out;
}

// The record of a consolidation under way, written before anything moves:
// the candidates (relative to the tenant folder) and the promoted one. A run
// that finds it resumes that consolidation instead of looking for candidates
// (a half-moved version folder no longer looks installed).
struct Journal {
    std::vector<fs::path> candidates;
    std::optional<std::size_t> promoted;  // none once the promoted folder is gone
};

// Paths are stored relative to the tenant folder with forward slashes, the form read_journal joins
// back. promoted must be a valid index into candidates. A failed write is only logged, and the
// caller carries on without a journal.
bool write_journal(const fs::path& tenant_dir, const fs::path& slot, const std::vector<fs::path>& candidates,
                   std::size_t promoted) {
    nlohmann::json record;
    record["promoted"] = fs::relative(candidates[promoted], tenant_dir).generic_string();
    record["candidates"] = nlohmann::json::array();
    for (const auto& candidate : candidates)
        record["candidates"].push_back(fs::relative(candidate, tenant_dir).generic_string());
    const fs::path path = slot / std::string(kConsolidationJournal);
    // dump throws on invalid UTF-8 by default; the replace handler writes a substitute character
    // instead, so an odd folder name does not end the run.
    if (auto written =
            write_file_atomically(path, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                  FileAccess::KeepExisting, Durability::ContentAndName);
        !written) {
        log::warn(kTarget, "migrate: journal de consolidation non écrit (reprise impossible si interrompue)",
                  {{"journal", path.string()}, {"error", written.error().display()}});
        return false;
    }
    return true;
}

// The journal's candidates that are still real folders under the tenant
// folder; none without a journal. Names that leave the tenant folder, or
// name the slot or a channel, are dropped.
std::optional<Journal> read_journal(const fs::path& tenant_dir, const fs::path& slot) {
    const auto text = read_stored_record(slot / std::string(kConsolidationJournal), kMaxSmallRecordBytes);
    if (!text) return std::nullopt;
    // A journal exists from here on: one that does not parse gives an empty Journal, which the
    // caller treats like no journal.
    Journal journal;
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return journal;
    const auto promoted = record.value("promoted", nlohmann::json());
    const auto candidates = record.value("candidates", nlohmann::json());
    if (!candidates.is_array()) return journal;
    for (const auto& entry : candidates) {
        if (!entry.is_string()) continue;
        const auto rel = entry.get<std::string>();
        auto path = safe_join(tenant_dir, rel);
        // A folder already deleted by the interrupted run fails the is_real_dir test and drops
        // out.
        if (!path || *path == slot || !is_real_dir(*path)) continue;
        if (path->parent_path() == tenant_dir && is_sibling_channel(*path)) continue;
        // The index the entry is about to get, not its place in the record: with 1.0, 1.1 and 1.2
        // recorded, 1.0 gone and 1.2 promoted, 1.1 becomes 0 and promoted becomes 1.
        if (promoted.is_string() && promoted.get<std::string>() == rel) journal.promoted = journal.candidates.size();
        journal.candidates.push_back(*path);
    }
    return journal;
}

}  // namespace

// One of three traces is enough: the checkpoint, the game jar or a libs folder. Links are
// followed, and a path that cannot be examined counts as absent.
bool looks_installed(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir / ".tolvan-installed.json", ec)) return true;
    if (fs::exists(dir / "minecraft.jar", ec)) return true;
    return fs::is_directory(dir / "libs", ec);
}

// The known names match in any letter case; other names need the marker or a checkpoint whose
// channel equals the folder's name.
bool is_sibling_channel(const fs::path& dir) {
    const std::string name = dir.filename().string();
    const std::string lowered = ascii_lower(name);
    if (std::find(kChannelNames.begin(), kChannelNames.end(), lowered) != kChannelNames.end()) return true;
    if (exists_no_follow(dir / std::string(kMigratedMarker))) return true;
    // Old version folders carry a checkpoint too, but theirs names the channel they were installed for.
    const auto channel = checkpoint_channel(dir);
    // The comparison is exact: a folder 1.20.1 whose checkpoint says stable is a version folder, a
    // folder custom whose checkpoint says custom is a channel.
    return channel && *channel == name;
}

// consolidate_layout returns at once when this file exists, so it must be written only after the
// work is finished.
void write_marker(const fs::path& slot) {
    const fs::path marker = slot / kMigratedMarker;
    if (auto written = write_file_atomically(marker, "1", FileAccess::KeepExisting, Durability::ContentAndName);
        !written)
        log::warn(kTarget, "migrate: could not write idempotency marker (migration may re-run)",
                  {{"marker", marker.string()}, {"error", written.error().display()}});
}

std::vector<fs::path> other_candidates(const std::vector<fs::path>& candidates, std::size_t promoted) {
    std::vector<fs::path> out;
    for (std::size_t k = 0; k < candidates.size(); ++k)
        if (k != promoted) out.push_back(candidates[k]);
    return out;
}

std::optional<fs::path> newest_source(const std::vector<fs::path>& candidates, std::string_view name, EntryKind kind) {
    auto sources = sources_newest_first(candidates, name, kind);
    if (sources.empty()) return std::nullopt;
    return sources.front();
}

void consolidate_layout(const ContentRoot& root, std::string_view tenant, std::string_view channel,
                        platform::FileOps& files) {
    if (!check_component("tenant", tenant) || !check_component("channel", channel)) return;
    auto tenant_dir = safe_join(root.current_root() / "games", tenant);
    if (!tenant_dir) return;
    auto slot_path = safe_join(*tenant_dir, channel);
    if (!slot_path) return;
    const fs::path slot = *slot_path;
    {
        std::error_code ec;
        if (fs::exists(slot / kMigratedMarker, ec)) return;
    }
    std::error_code ec;
    std::vector<fs::path> candidates;
    std::optional<std::size_t> promoted;
    // A journal without usable candidates is treated like none, and the search starts again.
    if (auto journal = read_journal(*tenant_dir, slot); journal && !journal->candidates.empty()) {
        candidates = std::move(journal->candidates);
        promoted = journal->promoted;
        log::info(kTarget, "migrate: reprise d'une consolidation interrompue",
                  {{"slug", std::string(tenant)}, {"channel", std::string(channel)}, {"left", candidates.size()}});
    } else {
        candidates = find_candidates(*tenant_dir, slot);
        if (candidates.empty()) {
            fs::create_directories(slot, ec);
            // With nothing to move, a leftover journal is dropped and the slot is marked done.
            fs::remove(slot / std::string(kConsolidationJournal), ec);
            write_marker(slot);
            return;
        }
        promoted = choose_promoted(candidates);
        fs::create_directories(slot, ec);
        write_journal(*tenant_dir, slot, candidates, *promoted);
        kill_point::reached("consolidation.step", kConsolidationJournal);
    }
    log::info(kTarget, "migrate: consolidating per-version layout into persistent slot",
              {{"slug", std::string(tenant)},
               {"channel", std::string(channel)},
               {"promote", promoted ? candidates[*promoted].string() : std::string()},
               {"others", candidates.size() - (promoted ? 1 : 0)}});
    fs::create_directories(slot, ec);

    Merger merger(files);
    // One report per candidate at the same index; references into it stay valid because it is
    // never resized.
    std::vector<MergeReport> reports(candidates.size());
    if (promoted) {
        std::vector<fs::path> entries;
        std::error_code list_ec;
        for (fs::directory_iterator it(candidates[*promoted], list_ec), end; !list_ec && it != end;
             it.increment(list_ec))
            entries.push_back(it->path());
        if (list_ec) {
            log::warn(kTarget, "migrate: cannot read promote source (skipping promotion)",
                      {{"src", candidates[*promoted].string()}, {"error", list_ec.message()}});
            // Counting one entry as left keeps the unread folder from being deleted below.
            ++reports[*promoted].left;
        } else {
            for (const auto& entry : entries) merger.merge(entry, slot / entry.filename(), reports[*promoted]);
        }
    }

    // Without a promoted folder, as in a resumed run that had already deleted it, the remaining
    // candidates give only their player state.
    const auto others = promoted ? other_candidates(candidates, *promoted) : candidates;
    auto report_of = [&](const fs::path& source) -> MergeReport& {
        // sources_newest_first builds each source as candidate / name, so its parent is the
        // candidate itself.
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (source.parent_path() == candidates[k]) return reports[k];
        return reports.front();
    };
    std::uint64_t merged = 0;
    auto merge_player_state = [&](std::string_view name, EntryKind kind) {
        const fs::path dst = slot / std::string(name);
        // Asked before the loop, because the first merge creates the entry; the "preserved"
        // message is for names the slot lacked.
        const bool slot_had = exists_no_follow(dst);
        bool first = true;
        // The newest source comes first and takes the free name; older files that differ are then
        // set aside, and older folders merge into it.
        for (const auto& source : sources_newest_first(others, name, kind)) {
            auto& report = report_of(source);
            const auto before = report.files_moved;
            merger.merge(source, dst, report, kind == EntryKind::File ? name : std::string_view{});
            const auto moved = report.files_moved - before;
            merged += moved;
            if (first && !slot_had && moved > 0) {
                if (kind == EntryKind::File)
                    log::info(kTarget, "player-state: preserved file (controls/settings kept)",
                              {{"file", std::string(name)}});
                else
                    log::info(kTarget, "player-state: preserved directory (worlds/packs kept)",
                              {{"dir", std::string(name)}, {"files", moved}});
            }
            first = false;
        }
    };
    if (!others.empty()) {
        for (auto name : kPlayerStateFiles) merge_player_state(name, EntryKind::File);
        for (auto name : kPlayerStateFolders) merge_player_state(name, EntryKind::Folder);
        if (merged > 0)
            log::info(kTarget,
                      "migrate: merged player-state from " + std::to_string(others.size()) + " non-promoted version(s)",
                      {{"files", merged}});
    }

    bool stranded = false;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (candidates[k] == slot) continue;
        // One entry left is enough to keep the whole folder, but only remaining player state holds
        // back the marker.
        if (reports[k].left > 0) {
            log::warn(kTarget, "migrate: version dir kept (entries could not be moved)",
                      {{"dir", candidates[k].string()}, {"left", reports[k].left}});
            stranded = stranded || holds_player_state(candidates[k]);
            continue;
        }
        std::error_code rm;
        // Deletes whatever was not brought over, which for a non-promoted version is everything
        // but its player state. The merges must be done by now.
        fs::remove_all(candidates[k], rm);
        kill_point::reached("consolidation.step", candidates[k].filename().native());
        if (rm && rm != std::errc::no_such_file_or_directory) {
            log::warn(kTarget, "migrate: could not remove residual version dir (non-fatal)",
                      {{"dir", candidates[k].string()}, {"error", rm.message()}});
            stranded = stranded || holds_player_state(candidates[k]);
        }
    }
    // Never done while a version folder still holds the player's files: the
    // journal stays and the next run tries again.
    if (stranded) {
        log::warn(kTarget,
                  "migrate: état joueur encore dans un dossier de version — consolidation reprise au prochain passage",
                  {{"slug", std::string(tenant)}, {"channel", std::string(channel)}});
        return;
    }
    {
        std::error_code rm;
        fs::remove(slot / std::string(kConsolidationJournal), rm);
    }
    write_marker(slot);
    log::info(kTarget, "migrate: persistent slot ready",
              {{"slug", std::string(tenant)}, {"channel", std::string(channel)}});
}

}  // namespace tolvan::migration
