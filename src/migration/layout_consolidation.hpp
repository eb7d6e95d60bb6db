#pragma once

// The one-time move from the old one-folder-per-version layouts
// (games/<tenant>/<channel>/<version> or games/<tenant>/<version>) into the
// persistent slot games/<tenant>/<channel>: the newest version folder is
// promoted into the slot, the player state that only older version folders
// hold is merged in, the version folders are removed and the marker
// `.tolvan-migrated-v2` is written so it never runs again for that slot.
//
// Nothing is lost: the slot's own entry always wins, and a version's copy that
// differs from it is set aside beside it ("<name>.conflit") with a warning; a
// version folder is removed only when nothing of what had to be moved out of it
// was left behind.
//
// Resumable: the candidates are recorded in the slot (kConsolidationJournal)
// before anything moves, so a run after a kill finishes the same
// consolidation even when the half-moved version folder no longer looks
// installed. The marker is written last, and never while a version folder
// still holds player state (the journal then stays for the next run).
//
// A sibling of the slot is a channel, never a version folder, when its name
// is a known channel name, when it holds its own marker, or when its install
// checkpoint names it as its channel.
//
// Never fails: every problem is logged and the caller carries on. Blocking;
// takes no lock of its own: callers serialise runs for one slot (the install
// holds the channel's install lock; the install-status command takes it).

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::migration {

namespace fs = std::filesystem;

inline constexpr std::string_view kMigratedMarker = ".tolvan-migrated-v2";
// In the slot while a consolidation is under way; see consolidate_layout.
inline constexpr std::string_view kConsolidationJournal = ".tolvan-migration-journal";

void consolidate_layout(const ContentRoot& root, std::string_view tenant, std::string_view channel,
                        platform::FileOps& files);

// `.tolvan-installed.json` or "minecraft.jar" exists in it, or it holds a `libs` folder.
bool looks_installed(const fs::path& dir);
// Whether the folder beside a slot is a channel of its own (see above).
bool is_sibling_channel(const fs::path& dir);
// Writes the marker ("1") into the slot; a failure is logged only.
void write_marker(const fs::path& slot);

enum class EntryKind { File, Folder };
// The candidates without the one at `promoted`, order kept.
std::vector<fs::path> other_candidates(const std::vector<fs::path>& candidates, std::size_t promoted);
// Among <candidate>/<name> of the wanted kind, the strictly newest (the earlier
// one on equal times); none when no candidate has it.
std::optional<fs::path> newest_source(const std::vector<fs::path>& candidates, std::string_view name, EntryKind kind);

}  // namespace tolvan::migration
