#pragma once

// Whether a manifest entry is the build's to lay, check and record.

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::install {

enum class EntryClass {
    Managed,          // laid, checked and recorded by the build
    Seed,             // protected player state, or a seed laid only on first delivery
    ForeignPlatform,  // a native library of another platform
};

// A set of paths, searched with a view.
using PathSet = TextSet;
// Paths held by a PathSet that outlives the views (or texts that do). Its
// nodes may come from a memory resource of the caller's.
using PathViews = std::pmr::unordered_set<std::string_view>;

// The normalised form of every path (duplicates collapse).
PathSet normalized_path_set(const std::vector<std::string>& paths);

// Protected player state or a seed → Seed; a foreign native → ForeignPlatform;
// otherwise Managed.
EntryClass classify_entry_path(std::string_view path, const std::optional<std::string>& classifier,
                               const PathSet& seeds, const HostPlatform& host = host_platform());

}  // namespace tolvan::runtime::install
