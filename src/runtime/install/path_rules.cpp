/*
 * Classifies relative paths by their text alone and derives the few host and folder facts the
 * install needs. The path tests first view their input through NormalizedPath, so both separator
 * styles and leading "./" steps give the same answer, and then compare it with the small tables at
 * the top. The broader tests are built from the narrower ones, so a change to a player-state table
 * also changes what counts as protected or managed. Only store_root_for and canonicalize_or_keep
 * consult the file system, and they turn its errors into a fallback answer.
 */
#include "runtime/install/path_rules.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tolvan::runtime::install {

namespace {

// Compared with the whole path, so only top-level files match: "options.txt" does,
// "backup/options.txt" does not.
constexpr std::array<std::string_view, 6> kPlayerStateFiles = {"options.txt", "optionsof.txt",   "optionsshaders.txt",
                                                               "servers.dat", "servers.dat_old", "hotbar.nbt"};
constexpr std::array<std::string_view, 6> kPlayerStateFolders = {"saves",       "resourcepacks", "shaderpacks",
                                                                 "screenshots", "schematics",    "vlcache"};
// Each name must also be in kPlayerStateFolders: is_protected_player_state looks here only after
// is_player_state_path has said yes.
constexpr std::array<std::string_view, 2> kBuildFoldersInPlayerState = {"shaderpacks", "resourcepacks"};

// Matched as whole words. A classifier such as "natives-windows-arm64" is not found here, which
// leaves the decision to the folder and file-name rules.
constexpr std::array<std::pair<std::string_view, OsKind>, 4> kClassifiers = {{
    {"natives-windows", OsKind::Windows},
    {"natives-linux", OsKind::Linux},
    {"natives-osx", OsKind::MacOs},
    {"natives-macos", OsKind::MacOs},
}};
constexpr std::array<std::pair<std::string_view, OsKind>, 4> kOsFolders = {{
    {"windows", OsKind::Windows},
    {"linux", OsKind::Linux},
    {"osx", OsKind::MacOs},
    {"macos", OsKind::MacOs},
}};
// Left is the spelling found in jar names, right the word compared with HostPlatform::arch. Both
// "aarch64" and "arm64" therefore suit an "arm64" host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kArchSuffixes = {{
    {"arm64", "arm64"},
    {"aarch64", "arm64"},
    {"x86_64", "x64"},
    {"x64", "x64"},
    {"x86", "x86"},
}};

// ASCII case is ignored. No match means the word says nothing about the system, not that it is
// foreign.
template <std::size_t N>
std::optional<OsKind> lookup_os(const std::array<std::pair<std::string_view, OsKind>, N>& table,
                                std::string_view word) {
    for (const auto& [name, kind] : table)
        if (iequals_ascii(name, word)) return kind;
    return std::nullopt;
}

// The character after the folder name must be "/", so "Saves/world" is under "saves" but
// "savesold/world" is not.
bool under_folder_ci(std::string_view n, std::string_view folder) {
    if (iequals_ascii(n, folder)) return true;
    return n.size() > folder.size() && n[folder.size()] == '/' && iequals_ascii(n.substr(0, folder.size()), folder);
}

}  // namespace

// Must stay in step with normalize_rel_path: NormalizedPath skips the copy on this answer. A
// leading ".\" needs no test of its own, since any backslash already fails.
bool is_normalized_rel_path(std::string_view path) {
    return path.find('\\') == std::string_view::npos && !path.starts_with("./");
}

// The view refers either to the caller's text or to this object's own m_copy. A copied object
// would keep a view into the other's string, which is why copying is deleted.
NormalizedPath::NormalizedPath(std::string_view path) {
    if (is_normalized_rel_path(path)) {
        m_view = path;
    } else {
        m_copy = normalize_rel_path(path);
        m_view = m_copy;
    }
}

OsKind HostPlatform::kind() const {
    if (os_name == "windows") return OsKind::Windows;
    if (os_name == "osx") return OsKind::MacOs;
    return OsKind::Linux;
}

// Not the same vocabulary as os_name: a host named "osx" has the folder word "macos". flat_name in
// natives.cpp compares this word with an entry's first folder.
std::string_view HostPlatform::os_folder() const {
    switch (kind()) {
        case OsKind::Windows: return "windows";
        case OsKind::MacOs: return "macos";
        case OsKind::Linux: break;
    }
    return "linux";
}

const HostPlatform& host_platform() {
    // This program is built for Linux only; the architecture comes from uname.
    static const HostPlatform host{"linux", std::string(tolvan::host_arch_name())};
    return host;
}

std::string host_os_name() { return host_platform().os_name; }
std::string host_arch_name() { return host_platform().arch; }

// ".\./mods\a.jar" skips two steps, so start is 4 and the result is "mods/a.jar". A "./" further
// in and any ".." are kept, so this does not make a path safe to join.
std::string normalize_rel_path(std::string_view path) {
    // One copy: the "./" steps are found on the text itself ("\" counts as "/").
    std::size_t start = 0;
    // The size test comes first, so a lone "." or an empty path ends the loop without reading past
    // the text.
    while (path.size() >= start + 2 && path[start] == '.' && (path[start + 1] == '/' || path[start + 1] == '\\'))
        start += 2;
    std::string n(path.substr(start));
    for (auto& c : n)
        if (c == '\\') c = '/';
    return n;
}

bool is_player_state_path(std::string_view path) {
    const NormalizedPath normalized(path);
    const std::string_view n = normalized.view();
    for (auto file : kPlayerStateFiles)
        if (iequals_ascii(n, file)) return true;
    for (auto folder : kPlayerStateFolders)
        if (under_folder_ci(n, folder)) return true;
    return false;
}

// "saves/w/level.dat" is protected and "shaderpacks/a.zip" is not. The bare name "shaderpacks"
// stays protected, because the exception needs a "/" after the folder name.
// remove_obsolete_managed_paths relies on this answer to leave player files in place.
bool is_protected_player_state(std::string_view path) {
    if (!is_player_state_path(path)) return false;
    const NormalizedPath normalized(path);
    const std::string_view n = normalized.view();
    for (auto folder : kBuildFoldersInPlayerState)
        if (n.size() > folder.size() && n[folder.size()] == '/' && istarts_with_ascii(n, folder)) return false;
    return true;
}

bool is_config_path(std::string_view path) {
    const NormalizedPath normalized(path);
    const std::string_view n = normalized.view();
    return n == "config" || n.starts_with("config/");
}

// Player state is matched without regard to case, but "natives" and "config" exactly, so
// "Config/a.cfg" counts as managed.
bool is_managed_build_path(std::string_view path) {
    if (is_player_state_path(path)) return false;
    const NormalizedPath normalized(path);
    const std::string_view n = normalized.view();
    if (n == "natives" || n.starts_with("natives/")) return false;
    return !is_config_path(path);
}

// The rules run from the most explicit hint to the weakest, and a path with no recognised hint is
// not foreign.
bool is_foreign_native_path(std::string_view path, const std::optional<std::string>& classifier, OsKind host_kind,
                            std::string_view host_arch) {
    const NormalizedPath normalized(path);
    const std::string_view n = normalized.view();
    bool skip_folder_rule = false;
    if (classifier) {
        // A known classifier settles the system: another one is foreign at once, the host's own
        // makes the folder rule unnecessary. The architecture is still checked below, so
        // "natives-linux" on "a-arm64.jar" is foreign to an x64 host.
        if (auto kind = lookup_os(kClassifiers, trim_unicode(*classifier))) {
            if (*kind != host_kind) return true;
            skip_folder_rule = true;
        }
    }
    if (!skip_folder_rule) {
        constexpr std::string_view kPrefix = "binaries/natives/";
        if (istarts_with_ascii(n, kPrefix)) {
            const std::string_view rest = n.substr(kPrefix.size());
            const auto slash = rest.find('/');
            // The folder counts only when something follows it. For
            // "binaries/natives/windows/a.jar" the rest is "windows/a.jar", the slash is at 7, and
            // "windows" is looked up.
            if (slash != std::string_view::npos && slash + 1 < rest.size()) {
                if (auto kind = lookup_os(kOsFolders, rest.substr(0, slash)); kind && *kind != host_kind) return true;
            }
        }
    }
    // Compared without a lowered copy: this runs for every library at each check.
    const auto last_slash = n.rfind('/');
    std::string_view name = last_slash == std::string_view::npos ? n : n.substr(last_slash + 1);
    constexpr std::string_view kJar = ".jar";
    // Only jar names carry an architecture suffix; any other file is not foreign by this rule.
    if (name.size() < kJar.size() || !iequals_ascii(name.substr(name.size() - kJar.size()), kJar)) return false;
    name.remove_suffix(kJar.size());
    // The word after the last dash is compared whole: "a-x86_64.jar" gives "x86_64", hence "x64".
    // "a-natives-linux.jar" gives "linux", which is no architecture, so the library is kept.
    // Without a dash the whole name is the word.
    const auto dash = name.rfind('-');
    const std::string_view suffix = dash == std::string_view::npos ? name : name.substr(dash + 1);
    for (const auto& [word, canonical] : kArchSuffixes)
        if (iequals_ascii(suffix, word)) return canonical != host_arch;
    return false;
}

bool is_foreign_native(std::string_view path, const std::optional<std::string>& classifier, const HostPlatform& host) {
    return is_foreign_native_path(path, classifier, host.kind(), host.arch);
}

// Walks up by text alone, without resolving links: "/data/games/t/c" gives tenant "/data/games/t",
// games "/data/games" and root "/data". A trailing separator would count as a level of its own.
std::optional<fs::path> store_root_for(const fs::path& channel_dir) {
    if (!channel_dir.has_parent_path()) return std::nullopt;
    const fs::path tenant = channel_dir.parent_path();
    // The parent of "/" is "/" itself, so this comparison stops a path that is too short.
    if (!tenant.has_parent_path() || tenant.parent_path() == tenant) return std::nullopt;
    const fs::path games = tenant.parent_path();
    if (!games.has_parent_path() || games.parent_path() == games) return std::nullopt;
    const fs::path root = games.parent_path();
    if (games != root / "games") return std::nullopt;
    fs::path store = root / "store";
    std::error_code ec;
    // With an error code the test does not throw; a missing or unreadable store simply means none.
    if (!fs::is_directory(store, ec)) return std::nullopt;
    return store;
}

// remove_empty_parent compares two of these answers component by component, so both sides need
// their links resolved to be comparable.
fs::path canonicalize_or_keep(fs::path path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return path;
    return canonical;
}

}  // namespace tolvan::runtime::install
