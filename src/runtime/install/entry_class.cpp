/*
 * Sorts a manifest path into one class, the first test that holds deciding: a seed that is also a
 * foreign native stays a Seed.
 */
#include "runtime/install/entry_class.hpp"

namespace tolvan::runtime::install {

PathSet normalized_path_set(const std::vector<std::string>& paths) {
    PathSet set;
    set.reserve(paths.size());
    for (const auto& p : paths) set.insert(normalize_rel_path(p));
    return set;
}

EntryClass classify_entry_path(std::string_view path, const std::optional<std::string>& classifier,
                               const PathSet& seeds, const HostPlatform& host) {
    if (is_protected_player_state(path)) return EntryClass::Seed;
    // The set must hold normalised paths, as normalized_path_set builds it, since the lookup
    // normalises only `path`.
    if (!seeds.empty() && seeds.contains(NormalizedPath(path).view())) return EntryClass::Seed;
    if (is_foreign_native(path, classifier, host)) return EntryClass::ForeignPlatform;
    return EntryClass::Managed;
}

}  // namespace tolvan::runtime::install
