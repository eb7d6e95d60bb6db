#pragma once

// Unpacking a downloaded Java runtime archive into its staging folder, and
// moving the runtime's root out of it into the pool.

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::runtime::java {

namespace fs = std::filesystem;

// Unpacks `archive` into the existing folder `staging`. The type comes from the
// first four bytes: "PK\3\4" is a zip, anything else is read as tar.gz.
// No entry is ever written outside `staging`: paths, link targets and the
// folders an entry goes through are checked one entry at a time.
// - zip: an entry that would leave the folder (absolute, drive, climbing "..",
//   a link pointing out, a path through a link), named in bytes that are not
//   UTF-8 or of an unknown type stops the unpacking: Runtime "zip open: ..." /
//   "zip extract: ...".
// - tar.gz: leading "/" and drive parts are dropped; an entry with a ".."
//   component, a name that is not UTF-8, a link pointing out, a path through a
//   link or a device, fifo or socket is skipped with a warning. Reading or
//   writing failures: Io.
// An archive that cannot be opened or is shorter than four bytes: Io.
// Blocking; checks `stop` between entries (Cancelled).
[[nodiscard]] Result<void> extract_archive(const fs::path& archive, const fs::path& staging, std::stop_token stop = {});

// Renames the runtime root to `runtime_dir`: the single entry of `staging`
// when it holds exactly one, else `staging` itself. Whatever is at
// `runtime_dir` is removed first. Fails with Io.
[[nodiscard]] Result<void> move_into_place(const fs::path& staging, const fs::path& runtime_dir);

// The same with the root named by `prefix` (the manifest's strip_prefix),
// validated first: Runtime "custom JVM strip_prefix must be a safe relative
// path (no .., no absolute), got \"...\"". A valid prefix naming no folder in
// `staging` falls back to move_into_place.
[[nodiscard]] Result<void> move_into_place_prefixed(const fs::path& staging, std::string_view prefix,
                                                    const fs::path& runtime_dir);

// The prefix as a relative path of plain names, or the strip_prefix error.
[[nodiscard]] Result<fs::path> validate_strip_prefix(std::string_view prefix);

}  // namespace tolvan::runtime::java
