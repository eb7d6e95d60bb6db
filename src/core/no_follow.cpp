/*
 * Removes, describes or walks what lies below a base folder without following a link on the way.
 * names_below() cuts the path into names, and open_folder() opens them one by one, each relative
 * to the folder just opened. The last step then works on a single name against an open descriptor,
 * so renaming a parent meanwhile cannot redirect it. The `shown` paths serve only messages and the
 * entries given to visitors. Recursion holds a descriptor open for each level of depth.
 */
#include "core/no_follow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW guards only the last component of a path, which is why these flags are used with one
// name per openat(). O_DIRECTORY also refuses plain files.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> parts_of(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string name = part.string();
        // Iterating a path gives an empty part for a trailing slash: "/a/./b/" becomes "/", "a",
        // "b".
        if (!name.empty() && name != ".") out.push_back(name);
    }
    return out;
}

// The names of `path` below `base`: `path` is `base` followed by names, or
// names relative to `base`; refused when it leaves `base`.
Result<std::vector<std::string>> names_below(const fs::path& base, const fs::path& path) {
    const auto base_parts = parts_of(base);
    auto names = parts_of(path);
    // Whole names are compared, not text: below "/data/app", "/data/app/mods/x" leaves "mods" and
    // "x", while "/data/apple" is refused.
    const bool under_base = names.size() >= base_parts.size() &&
                            std::equal(base_parts.begin(), base_parts.end(), names.begin()) &&
                            path.is_absolute() == base.is_absolute();
    if (under_base) {
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
    } else if (path.is_absolute()) {
        return fail(error::io("outside " + base.string() + ": " + path.string(), EXDEV));
    }
    // ".." is refused rather than folded away, since openat() would climb out of the folder with
    // it.
    for (const auto& name : names)
        if (name == ".." || name == "/")
            return fail(error::io("not below " + base.string() + ": " + path.string(), EXDEV));
    return names;
}

// The folder `names[0..count)` below `base`, each name opened without
// following a link.
Result<UniqueFd> open_folder(const fs::path& base, const std::vector<std::string>& names, std::size_t count,
                             const fs::path& shown) {
    // The base is opened without O_NOFOLLOW, so it may itself be reached through links. With a
    // count of 0 it is the folder returned.
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(error::io("open " + base.string(), errno));
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFd next(::openat(dir.get(), names[i].c_str(), kDirFlags));
        if (next.get() < 0) return fail(error::io("open " + shown.string() + " (" + names[i] + ")", errno));
        dir = std::move(next);
    }
    return dir;
}

// Empties the folder `dir` holds open, removing links as links.
// The names in the folder `dir` but "." and "..", read through a duplicate
// of the descriptor so that `dir` stays open; errno when it cannot be listed.
std::expected<std::vector<std::string>, int> names_in(int dir) {
    // A duplicate shares its read position with `dir`, so a second listing of the same descriptor
    // would start where this one ended. Each caller here lists a descriptor once.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return std::unexpected(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        // Saved before close(), which may change errno. Only a successful fdopendir() takes over
        // the descriptor, so here it must be closed by hand.
        const int error = errno;
        ::close(listing_fd);
        return std::unexpected(error);
    }
    // All names are collected before the caller acts, so deletions cannot disturb a listing under
    // way.
    std::vector<std::string> names;
    // readdir answers null both at the end and on a failure; errno tells.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        // Building the string may have set errno, which would make the normal end of the listing
        // look like a failure.
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return std::unexpected(error);
    return names;
}

// Works depth first and stops at the first error, leaving what was already removed gone. ENOENT
// from the stat or the removal is accepted, as something else may delete the same entries
// meanwhile.
Result<void> empty_folder(int dir, const fs::path& shown) {
    const auto names = names_in(dir);
    if (!names) return fail(error::io("open " + shown.string(), names.error()));
    for (const auto& name : *names) {
        // Looked up without following, a link to a folder is not S_ISDIR, so it is unlinked below
        // and its target is left alone.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(error::io("stat " + (shown / name).string(), errno));
        }
        if (S_ISDIR(st.st_mode)) {
            // The entry may have been swapped for a link since the lookup; the flags make the open
            // fail then.
            UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
            if (sub.get() < 0) return fail(error::io("open " + (shown / name).string(), errno));
            TRY(empty_folder(sub.get(), shown / name));
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return fail(error::io("remove " + (shown / name).string(), errno));
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            return fail(error::io("remove " + (shown / name).string(), errno));
        }
    }
    return {};
}

// Unlike empty_folder(), goes on after an error: the entry or folder is told to `unreadable` and
// the walk continues with the next name.
void walk_folder(int dir, const fs::path& shown, const std::function<WalkStep(const WalkEntry&)>& visit,
                 const WalkUnreadable& unreadable) {
    const auto tell = [&unreadable](const fs::path& path, int error) {
        if (unreadable) unreadable(path, error);
    };
    const auto names = names_in(dir);
    if (!names) return tell(shown, names.error());
    for (const auto& name : *names) {
        WalkEntry entry{shown / name, {}};
        if (::fstatat(dir, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            tell(entry.path, errno);
            continue;
        }
        // The visitor runs before the type is checked, so it sees files and links too; Skip makes
        // a difference only for a folder.
        if (visit(entry) == WalkStep::Skip || !S_ISDIR(entry.status.st_mode)) continue;
        UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
        if (sub.get() >= 0) walk_folder(sub.get(), entry.path, visit, unreadable);
        else tell(entry.path, errno);
    }
}

}  // namespace

Result<bool> remove_beneath(const fs::path& base, const fs::path& path, RemoveTree tree) {
    const auto names = TRY(names_below(base, path));
    // No names left means `path` is the base itself, which is refused. The check also keeps
    // `names.size() - 1` below from wrapping around.
    if (names.empty()) return fail(error::io("remove " + base.string() + ": the folder itself", EINVAL));
    auto parent = open_folder(base, names, names.size() - 1, path);
    if (!parent) {
        // A missing parent leaves nothing to remove; a link refuses.
        const auto* failure = parent.error().as<errors::Io>();
        // With "mods/a/x" and no "a", the answer is false, just as when only "x" is missing. Any
        // other error, such as a link among the parents, is passed on.
        if (failure && failure->failure.os_error == ENOENT) return false;
        return std::unexpected(parent.error());
    }
    const std::string& name = names.back();
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return fail(error::io("stat " + path.string(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // Without RemoveTree::Yes the folder is not emptied first, so the unlinkat() below fails
        // on one that still holds something.
        if (tree == RemoveTree::Yes) {
            UniqueFd dir(::openat(parent->get(), name.c_str(), kDirFlags));
            if (dir.get() < 0) return fail(error::io("open " + path.string(), errno));
            TRY(empty_folder(dir.get(), path));
        }
        if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
            // Gone between the lookup and the removal: this call removed nothing, so it answers
            // false.
            if (errno == ENOENT) return false;
            return fail(error::io("remove " + path.string(), errno));
        }
        return true;
    }
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(error::io("remove " + path.string(), errno));
    }
    return true;
}

// Tells two outcomes apart: an empty optional when the entry or one of its parents does not exist,
// an error when the lookup itself failed.
Result<std::optional<struct stat>> stat_beneath(const fs::path& base, const fs::path& path) {
    const auto names = TRY(names_below(base, path));
    if (names.empty()) return fail(error::io("stat " + base.string() + ": the folder itself", EINVAL));
    auto parent = open_folder(base, names, names.size() - 1, path);
    if (!parent) {
        const auto* failure = parent.error().as<errors::Io>();
        if (failure && failure->failure.os_error == ENOENT) return std::optional<struct stat>();
        return std::unexpected(parent.error());
    }
    struct stat st {};
    if (::fstatat(parent->get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return fail(error::io("stat " + path.string(), errno));
    }
    return std::optional<struct stat>(st);
}

Result<void> walk_beneath(const fs::path& base, const fs::path& path,
                          const std::function<WalkStep(const WalkEntry&)>& visit, const WalkUnreadable& unreadable) {
    const auto names = TRY(names_below(base, path));
    // All names are opened here, the last included, so a link in the last place fails the walk. An
    // empty list is allowed and walks the base itself.
    auto dir = TRY(open_folder(base, names, names.size(), path));
    walk_folder(dir.get(), path.is_absolute() ? path : base / path, visit, unreadable);
    return {};
}

namespace {
unsigned char listed_type(int dir, const char* name, unsigned char type) {
    // The common case costs no system call; only a type the listing left out needs the lookup.
    if (type != DT_UNKNOWN) return type;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    // IFTODT moves the file type bits of the mode to the DT_ values: S_IFDIR, octal 040000,
    // shifted right by 12 bits gives 4, which is DT_DIR.
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}
}  // namespace

unsigned char listed_type(int dir, const dirent& entry) { return listed_type(dir, entry.d_name, entry.d_type); }

unsigned char listed_type(int dir, const FolderEntries::Entry& entry) {
    return listed_type(dir, entry.c_name, entry.type);
}

}  // namespace tolvan
