#pragma once

// Folding a legacy run folder <app data>/runs/<slug>/<channel> back into the
// game's channel folder, then deleting it. Every user of a channel folder (the
// install, the update checker's pass, the install-status command, the launch)
// runs it first; without a run folder it costs one metadata query.
//
// Per file: a file only in the run folder is moved (a copy, flushed, across
// file systems); two names of one file lose the run-folder name; for player
// state and config/ the channel folder's copy wins, for every other file the
// run folder's copy wins. The losing copy is never deleted when it differs:
// it is set aside beside the winner ("<name>.conflit") with a warning. The run
// folder is deleted only when every file in it was resolved; otherwise it
// stays and the next fold tries again.
//
// Never fails: problems are logged. Works under the channel's install lock
// (taken here, or proven held by the caller's guard). Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/channel_lock.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

struct CollectedFiles {
    std::vector<fs::path> files;      // regular files, links never followed
    std::uint64_t unlisted_dirs = 0;  // folders and entries that could not be read
};

// The regular files under `dir`, a folder's before those of its folders,
// never through a link. A folder that cannot be listed or an entry that
// cannot be read is counted and left, so the caller keeps what it could not
// see.
[[nodiscard]] Result<CollectedFiles> collect_files(const fs::path& dir);

class RunFolderFold {
public:
    // `content` gives the channel folders; its default root (the application
    // data folder) holds the run folders.
    RunFolderFold(const ContentRoot& content, ChannelLocks& locks, platform::FileOps& files)
        : m_content(content), m_locks(locks), m_files(files) {}

    // Takes the channel's lock while a run folder exists.
    void reverse_migrate_config(std::string_view slug, std::string_view channel);
    // For a caller that already holds the channel's lock.
    void reverse_migrate_config(std::string_view slug, std::string_view channel, const ChannelGuard& held);

    fs::path run_folder(std::string_view slug, std::string_view channel) const;

private:
    struct Folders {
        fs::path run;
        fs::path channel_dir;
    };
    // The run folder to fold and the channel folder it folds into; none when
    // a name is unsafe or there is no run folder.
    std::optional<Folders> folders_to_fold(std::string_view slug, std::string_view channel) const;
    void fold_locked(std::string_view slug, std::string_view channel, const fs::path& run, const fs::path& channel_dir);

    const ContentRoot& m_content;
    ChannelLocks& m_locks;
    platform::FileOps& m_files;
};

}  // namespace tolvan::runtime::install
