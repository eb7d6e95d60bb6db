#pragma once

// The launcher's install tree on Linux:
//   <root>/versions/<version>/   one folder per installed version
//   <root>/current -> versions/<version>   the version that starts
// An update unpacks the signed package into a new versions/<version>, then
// switches `current` by renaming a fresh link over it, so a kill at any
// moment leaves `current` on a complete tree. The running program's folder is
// never written to; it stays as the one step back, older ones are removed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvan::self_update {

namespace fs = std::filesystem;

inline constexpr std::string_view kDoesNotStartText = "La mise à jour n'a pas pu s'installer";
// The error code of an update whose program cannot start on this system.
inline constexpr std::string_view kDoesNotStartCode = "update_does_not_start";
inline constexpr std::string_view kUnavailableText = "mise à jour automatique indisponible pour cette installation";

// The install root when `executable` lives in <root>/versions/<v>/ and root
// is writable; none for a build tree, a system path or a read-only place.
std::optional<fs::path> install_root_for(const fs::path& executable);

// What the desktop's entries (the link handler, autostart) start: the program
// through <root>/current when it runs from an install root, so they follow
// updates; else the executable itself.
fs::path desktop_executable(const fs::path& executable);

// Starts an unpacked program once and answers whether it loaded and exited
// as it should; the error says why not.
using SelfCheck = std::function<Result<void>(const fs::path& program)>;

// Unpacks the tar.gz `package` as versions/<version> of `root` and points
// `current` at it. `program` is the program's path inside the tree (the
// package must hold it, executable). An entry that is not a plain file or
// folder, or whose path is absolute, climbs with "..", names a drive or is
// not UTF-8, refuses the package.
// `self_check` runs the unpacked program before the switch: when it fails,
// the new tree is removed, `current` stays on the old one, and the error
// (kind runtime, code kDoesNotStartCode) says so in the update dialog's
// words. A switched version is on trial (start_trial.hpp).
[[nodiscard]] Result<void> install_tree(const fs::path& root, std::string_view version, std::string_view package,
                                        const fs::path& program, const SelfCheck& self_check);

// What this process holds that the next one must take: `release` runs just
// before the exec (the single-instance lock), `reclaim` when the exec failed.
struct RestartHooks {
    std::function<void()> release;
    std::function<void()> reclaim;
};

// The first argument of a start watched by a program that did start:
// `<program> --start-in <root> <arguments...>` runs <root>/current's program
// with the arguments, watching its start while it is on trial.
inline constexpr std::string_view kStartInFlag = "--start-in";

// The command line of such a start; argv[0] is `program`.
std::vector<std::string> start_in_arguments(const fs::path& program, const fs::path& root,
                                            const std::vector<std::string>& argv);

// Replaces this process by `self` (this same program) started with --start-in root,
// which starts <root>/current/<program> with the same arguments and watches
// its first start. Returns only when that fails: `reclaim` has run and the
// error (kind runtime) names the exec failure. `current` is left as
// installed, so the next start runs the new version (on trial).
[[nodiscard]] Result<void> restart_current(const fs::path& root, const fs::path& program,
                                           const std::vector<std::string>& argv, const RestartHooks& hooks,
                                           const fs::path& self = "/proc/self/exe");

// What the package's start command writes in the root it seeds (the file
// <root>/packaged, one path a line): that command, which exists only while
// the package is installed, and the packaged program.
struct PackagedCopy {
    fs::path command;
    fs::path program;
};
std::optional<PackagedCopy> packaged_copy(const fs::path& root);

// The folder `current` points at, or none.
std::optional<fs::path> current_tree(const fs::path& root);

}  // namespace tolvan::self_update
