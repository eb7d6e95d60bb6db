#pragma once

// The one way the launcher replaces a whole file, so that a crash or a
// concurrent writer leaves the old content or the new one, never a mix or an
// empty file; and the sweep of what a killed writer left behind.

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"

namespace tolvan {

enum class FileAccess {
    // Mode 0600, whatever the replaced file had: the file holds a secret or a
    // preference of the player's alone.
    OwnerOnly,
    // The permission bits of the file it replaces; 0644 (less the umask) for a new one.
    KeepExisting,
};

enum class Durability {
    // The content is on disk before the rename: after a crash the name holds
    // the old content or the new one. For preferences a lost change of which
    // costs a click.
    Content,
    // The folder is flushed after the rename too, so a power cut after the
    // answer cannot bring the old content back: for records other steps rely
    // on (an install checkpoint, an accepted licence, a key).
    ContentAndName,
};

// Writes `bytes` to a temporary file beside `path`
// (".<name>.tolvan-tmp-<pid>-<n>", unique within the process, so two writers
// never share one), flushes it to disk and renames it over `path`. A symbolic
// link at `path` is replaced, not followed. The parent folder must exist. The
// kill point "replace.before-rename" (subject: the file name) is passed just
// before the rename. On failure the temporary is removed and the I/O error
// names the step that failed.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                 FileAccess access, Durability durability);

// The same write in two steps: the temporary written and flushed first, the
// rename over `path` later. A record whose bytes are ready before what it
// vouches for is on disk flushes them meanwhile, and takes its name only
// after. Destroyed unpublished, the temporary is removed.
class StagedFile {
public:
    // The first step of write_file_atomically: the temporary beside `path`, written and flushed.
    [[nodiscard]] static Result<StagedFile> write(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    ~StagedFile();

    // The second: the kill point, the rename, and the folder's flush for
    // ContentAndName. Whatever its outcome, the temporary is gone after it.
    [[nodiscard]] Result<void> publish(Durability durability);

private:
    StagedFile(std::filesystem::path path, std::filesystem::path temporary)
        : m_path(std::move(path)), m_temporary(std::move(temporary)) {}
    void discard();

    std::filesystem::path m_path;
    std::filesystem::path m_temporary;  // empty once published or discarded
};

// The pid of the writer whose temporary `name` is: the form above, or
// "<name>.tmp-<pid>-<n>" that earlier versions wrote. Nothing for other names.
[[nodiscard]] std::optional<pid_t> atomic_temporary_writer(std::string_view name);

// Removes, in `folder` (not below it), the regular files that are temporaries
// of writers no longer running: what a kill or a power cut left. A temporary
// of a live process (this one included) stays. Answers how many went; a
// missing or unreadable folder is nothing to sweep.
std::size_t sweep_stale_temporaries(const std::filesystem::path& folder);

}  // namespace tolvan
