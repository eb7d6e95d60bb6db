/*
 * Deletes from the mods folder what the manifest does not declare and returns the deletions as
 * launch notices. strict_mods_cleanup gathers the declared paths, uses the --version argument to
 * decide which sub-folders of mods are version folders, then goes through mods and those folders,
 * files before sub-folders. A sub-folder counts as a foreign mod by what its class files contain.
 * Paths are compared in canonical form, so both sides of a comparison must go through
 * canonicalize_or_keep.
 */
#include "runtime/launch/mods_cleanup.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/launch/console_text.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// A folder whose direct entries are examined. With unresolved set, it is only a guess that the
// game loads mods from it, so stray files there are counted and logged, not deleted.
struct ScanFolder {
    fs::path path;
    bool unresolved = false;
};

struct Report {
    std::vector<std::pair<fs::path, bool>> removed;  // path, is a folder
    std::size_t suspicious = 0;
    std::size_t unresolved_files = 0;
};

std::string shown(const fs::path& p) { return log::escape_control(p.string()); }

// Length in UTF-16 code units, as Java counts a string. Continuation bytes add nothing and a lead
// byte of 0xF0 or more adds two, for the surrogate pair: a two-byte é counts 1, a four-byte emoji
// 2. Expects valid UTF-8.
std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// At least two units must stand before the ending, and a dot counts as one: "a.jar" leaves "a."
// and passes, ".jar" leaves "." and does not.
bool is_mod_candidate(std::string_view name) {
    if (!(name.ends_with("jar") || name.ends_with("zip"))) return false;
    return utf16_units(name.substr(0, name.size() - 3)) >= 2;
}

bool is_skipped_name(const std::string& lowered) {
    return lowered.ends_with(".part") || lowered.ends_with(".part.expected_sha256") || lowered == "thumbs.db" ||
           lowered == ".ds_store" || lowered == "desktop.ini";
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Depth first over the folder (links not followed): true when a class file
// marks it as a mod; `loose` tells whether any class file was seen.
bool is_recognised_mod(const fs::path& root, bool modloader, bool& loose) {
    bool recognised = false;
    // A folder that cannot be listed holds nothing that is recognised.
    (void)walk_beneath(root, root, [&](const WalkEntry& entry) {
        if (recognised) return WalkStep::Skip;
        if (!S_ISREG(entry.status.st_mode) || !iequals_ascii(entry.path.extension().string(), ".class"))
            return WalkStep::Continue;
        // Set before the read, so a class file that cannot be read still counts as seen.
        loose = true;
        auto bytes = read_whole_file(entry.path, kMaxRecordBytes, Links::Follow);
        if (!bytes) return WalkStep::Continue;
        // Annotation type names are stored as plain text in a class file's constant pool, so a
        // byte search finds them without parsing.
        if (contains_bytes(*bytes, "Lcpw/mods/fml/common/Mod;") ||
            contains_bytes(*bytes, "Lnet/minecraftforge/fml/common/Mod;"))
            recognised = true;
        else if (modloader)
            if (auto names = class_names(*bytes); names && is_modloader_class(names->name, names->super_name))
                recognised = true;
        return WalkStep::Continue;
    });
    return recognised;
}

// Reads a big-endian 16-bit value, the byte order of class files. It checks no bounds: the caller
// must know that at + 1 is inside the text.
std::uint16_t u2(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

std::optional<std::string> find_version_arg(const std::vector<std::string>& game_args) {
    for (std::size_t i = 0; i < game_args.size(); ++i) {
        if (game_args[i] != "--version") continue;
        if (i + 1 < game_args.size()) return game_args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

// Links are not followed, so a linked folder is left out. An iteration error ends the loop and
// stays in ec, hence the warning after it; folders found until then are still returned.
std::vector<fs::path> list_subdirs(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (!sec && fs::is_directory(status)) out.push_back(it->path());
    }
    if (ec) log::warn(kTarget, "strict cleanup: read_dir failed", {{"root", shown(dir)}, {"error", ec.message()}});
    return out;
}

// Pool entries vary in size and cannot be reached by index directly, so one pass records where the
// data of each starts. The two class indexes after the pool are then resolved through that table.
std::optional<ClassNames> class_names(std::string_view b) {
    if (b.size() < 10 || u2(b, 0) != 0xCAFE || u2(b, 2) != 0xBABE) return std::nullopt;
    const std::size_t count = u2(b, 8);
    // Slot 0 and the second slot of a long or double keep tag 0, so an index pointing at one is
    // refused by the tag tests in class_name.
    std::vector<std::pair<std::uint8_t, std::size_t>> pool(count);  // tag, offset of its data
    std::size_t at = 10;
    for (std::size_t index = 1; index < count; ++index) {
        if (at >= b.size()) return std::nullopt;
        const auto tag = static_cast<std::uint8_t>(b[at]);
        pool[index] = {tag, at + 1};
        std::size_t size = 0;
        switch (tag) {
            case 1:
                if (at + 3 > b.size()) return std::nullopt;
                // A text entry is a two-byte length and its bytes: with length 5, size is 7 and at
                // moves on by 8, tag included.
                size = 2 + u2(b, at + 1);
                break;
            case 3:
            case 4:
            case 9:
            case 10:
            case 11:
            case 12:
            case 17:
            case 18: size = 4; break;
            case 5:
            case 6: size = 8; break;
            case 7:
            case 8:
            case 16:
            case 19:
            case 20: size = 2; break;
            case 15: size = 3; break;
            default: return std::nullopt;
        }
        at += 1 + size;
        // Keeps the data of each recorded entry inside the buffer, which class_name relies on when
        // it reads without checking bounds itself.
        if (at > b.size()) return std::nullopt;
        if (tag == 5 || tag == 6) ++index;  // longs and doubles take two slots
    }
    if (at + 6 > b.size()) return std::nullopt;
    // Takes two hops: a class entry (tag 7) holds the index of a text entry (tag 1), which holds
    // the name with slashes, such as net/minecraft/src/BaseMod.
    auto class_name = [&](std::size_t index) -> std::optional<std::string> {
        if (index == 0 || index >= count || pool[index].first != 7) return std::nullopt;
        const std::size_t utf = u2(b, pool[index].second);
        if (utf == 0 || utf >= count || pool[utf].first != 1) return std::nullopt;
        const auto off = pool[utf].second;
        return std::string(b.substr(off + 2, u2(b, off)));
    };
    auto name = class_name(u2(b, at + 2));
    if (!name) return std::nullopt;
    const std::size_t super_index = u2(b, at + 4);
    std::string super_name;
    if (super_index != 0) {
        auto s = class_name(super_index);
        if (!s) return std::nullopt;
        super_name = std::move(*s);
    }
    return ClassNames{std::move(*name), std::move(super_name)};
}

// The superclass test comes first and accepts any class name. Otherwise the part after the last
// slash decides: net/minecraft/src/mod_Foo gives mod_Foo and passes, mod_ alone has 4 units and
// fails, and the inner class mod_Foo$1 fails on its $.
bool is_modloader_class(std::string_view name, std::string_view super_name) {
    if (super_name == "BaseMod" || super_name == "net/minecraft/src/BaseMod") return true;
    const auto slash = name.rfind('/');
    const auto simple = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!simple.starts_with("mod_") || utf16_units(simple) <= 4) return false;
    for (char c : simple)
        if (c == '$' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
    return true;
}

std::vector<LaunchNotice> strict_mods_cleanup(const manifest::VersionManifest& manifest, const fs::path& game_dir) {
    std::set<fs::path> declared;
    // A path that safe_join rejects is dropped, so it protects no file from deletion.
    auto declare = [&](const std::string& rel) {
        if (auto p = safe_join(game_dir, rel)) declared.insert(runtime::install::canonicalize_or_keep(*p));
    };
    if (manifest.client_jar) declare(manifest.client_jar->path);
    for (const auto& lib : manifest.libraries) declare(lib.path);
    for (const auto& mod : manifest.mods) declare(mod.path);

    auto mods = safe_join(game_dir, "mods");
    if (!mods) {
        log::warn(kTarget, "strict cleanup: unsafe mods path rejected — skipping", {{"error", mods.error().display()}});
        return {};
    }
    std::error_code ec;
    if (!fs::exists(*mods, ec)) return {};

    const auto version = find_version_arg(manifest.game_args);
    std::vector<ScanFolder> scope;
    // Stays true when --version is absent or its value is rejected. With "1.7.10" the scope is
    // just mods/1.7.10; otherwise each sub-folder of mods becomes a candidate marked unresolved.
    bool unresolved = true;
    if (version) {
        if (auto folder = safe_join(game_dir, "mods/" + *version)) {
            scope.push_back({*folder, false});
            unresolved = false;
        } else {
            log::warn(kTarget, "strict cleanup: unsafe --version value — over-approximating",
                      {{"mcversion", log::escape_control(*version)}, {"error", folder.error().display()}});
        }
    }
    if (unresolved) {
        for (auto& sub : list_subdirs(*mods)) scope.push_back({sub, true});
    }
    // Detection by class name and superclass applies to 1.6.4 or an unresolved scope; for other
    // versions only the annotations mark a mod.
    const bool modloader = (version && *version == "1.6.4") || unresolved;

    // The mods folder itself is never unresolved, so stray files directly in it are deleted even
    // when the version folder is unknown.
    std::vector<ScanFolder> scan{{*mods, false}};
    for (auto& folder : scope) {
        std::error_code e;
        if (fs::is_directory(folder.path, e)) scan.push_back(folder);
    }
    // Keeps scanned folders out of the exploded-mod test. Without it, mods/1.7.10 would be judged
    // as a sub-folder of mods, and one recognised class deep inside would delete the whole version
    // folder with its declared jars.
    std::set<fs::path> scan_set;
    for (const auto& folder : scan) scan_set.insert(runtime::install::canonicalize_or_keep(folder.path));

    Report report;
    for (const auto& folder : scan) {
        std::error_code list_ec;
        fs::directory_iterator it(folder.path, list_ec);
        // Collected before any deletion, so the folder does not change while it is being iterated.
        std::vector<fs::path> files;
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code sec;
            const auto status = it->symlink_status(sec);
            if (sec || fs::is_directory(status) || fs::is_symlink(status)) continue;
            files.push_back(it->path());
        }
        if (list_ec)
            log::warn(kTarget, "strict cleanup: read_dir failed",
                      {{"root", shown(folder.path)}, {"error", list_ec.message()}});
        for (const auto& file : files) {
            const auto raw_name = file.filename().string();
            const std::string name = is_valid_utf8(raw_name) ? raw_name : std::string();
            if (name.empty() || is_skipped_name(ascii_lower(name)) || !is_mod_candidate(name)) continue;
            if (declared.contains(runtime::install::canonicalize_or_keep(file))) continue;
            if (folder.unresolved) {
                log::warn(kTarget, "strict cleanup: unmanaged mod file in unresolved-scope subdir — report only",
                          {{"path", shown(file)}});
                ++report.unresolved_files;
                continue;
            }
            log::warn(kTarget, "strict cleanup: removing unmanaged mod file", {{"path", shown(file)}});
            // Never through a linked mods folder: it may be shared with other games.
            if (const auto removed = remove_beneath(game_dir, file); removed && *removed) {
                report.removed.emplace_back(file, false);
            } else {
                // Reached both when the removal fails and when there was nothing left to remove,
                // so a file gets a notice only if this call deleted it.
                log::warn(kTarget, "strict cleanup: delete failed",
                          {{"path", shown(file)}, {"error", removed ? "not found" : removed.error().display()}});
            }
        }
        for (const auto& sub : list_subdirs(folder.path)) {
            const auto canonical = runtime::install::canonicalize_or_keep(sub);
            if (scan_set.contains(canonical) || declared.contains(canonical)) continue;
            bool loose = false;
            // The report-only rule of unresolved folders covers files alone: a recognised exploded
            // mod is removed from them too.
            if (is_recognised_mod(sub, modloader, loose)) {
                log::warn(kTarget, "strict cleanup: removing foreign exploded mod dir", {{"subdir", shown(sub)}});
                if (const auto removed = remove_beneath(game_dir, sub, RemoveTree::Yes); removed) {
                    report.removed.emplace_back(sub, true);
                } else {
                    log::warn(kTarget, "strict cleanup: dir delete failed",
                              {{"subdir", shown(sub)}, {"error", removed.error().display()}});
                }
            } else if (loose) {
                ++report.suspicious;
            }
        }
    }

    std::vector<LaunchNotice> notices;
    if (!report.removed.empty()) {
        log::warn(kTarget,
                  fmt::format("strict cleanup: removed {} unmanaged container(s) before launch", report.removed.size()),
                  {{"count", report.removed.size()}});
        for (const auto& [path, is_dir] : report.removed)
            record_removal(notices,
                           is_dir ? LaunchNoticeKind::UnmanagedDirRemoved : LaunchNoticeKind::UnmanagedFileRemoved,
                           path.string());
    }
    if (report.suspicious > 0)
        log::warn(kTarget,
                  fmt::format("strict cleanup: {} foreign subdir(s) with loose .class but not a recognised mod — "
                              "reporting only",
                              report.suspicious),
                  {{"count", report.suspicious}});
    if (report.unresolved_files > 0)
        log::warn(
            kTarget,
            fmt::format("strict cleanup: {} unmanaged file(s) in unresolved-scope subdir(s) — reporting only (not "
                        "deleted)",
                        report.unresolved_files),
            {{"count", report.unresolved_files}});
    if (unresolved)
        log::warn(
            kTarget,
            "strict cleanup: mods scan scope UNRESOLVED (no --version in game_args) — fell back to scanning every "
            "mods/ subdir as a candidate version-dir");
    return notices;
}

}  // namespace tolvan::runtime::launch
