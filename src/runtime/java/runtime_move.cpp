#include "runtime/java/runtime_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <cstdio>
#include <string>
#include <system_error>

#include "core/no_follow.hpp"

namespace tolvan::runtime::java {
namespace {

// The prefix as a Rust-style debug string: quoted, with backslashes, quotes
// and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Flushes every file and folder of the extracted runtime: the pool takes a
// runtime whose `bin/java` exists as installed, so after a power cut a
// library renamed in before its bytes reached the disk would never be repaired.
Result<void> sync_tree(const fs::path& root) {
    const auto sync_one = [](const fs::path& path, int flags) -> Result<void> {
        const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return fail(error::io("open " + path.string(), errno));
        const int rc = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (rc != 0) return fail(error::io("sync " + path.string(), err));
        return {};
    };
    // An archive of one file is moved into place as that file.
    if (struct stat st{}; ::lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sync_one(root, 0);
    std::optional<LauncherError> failed;
    TRY(walk_beneath(root.parent_path(), root.filename(), [&](const WalkEntry& entry) {
        if (failed) return WalkStep::Skip;
        if (S_ISREG(entry.status.st_mode) || S_ISDIR(entry.status.st_mode))
            if (auto synced = sync_one(entry.path, S_ISDIR(entry.status.st_mode) ? O_DIRECTORY : 0); !synced)
                failed = synced.error();
        return WalkStep::Continue;
    }));
    if (failed) return std::unexpected(*failed);
    return sync_one(root, O_DIRECTORY);
}

Result<void> replace_with(const fs::path& source, const fs::path& runtime_dir) {
    TRY(sync_tree(source));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(runtime_dir, ec))) {
        fs::remove_all(runtime_dir, ec);
        if (ec) return fail(error::io("remove " + runtime_dir.string(), ec));
    }
    if (runtime_dir.has_parent_path()) {
        fs::create_directories(runtime_dir.parent_path(), ec);
        if (ec) return fail(error::io("create " + runtime_dir.parent_path().string(), ec));
    }
    fs::rename(source, runtime_dir, ec);
    if (ec) return fail(error::io("rename " + source.string() + " to " + runtime_dir.string(), ec));
    // The rename itself reaches the disk with the parent folder's entries.
    if (const int fd = ::open(runtime_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);  // the runtime is whole either way; only the new name could be lost
        ::close(fd);
    }
    return {};
}

}  // namespace

Result<fs::path> validate_strip_prefix(std::string_view prefix) {
    auto invalid = [&] {
        return fail(error::runtime("custom JVM strip_prefix must be a safe relative path (no .., no absolute), got " +
                                   quoted(prefix)));
    };
    if (prefix.empty() || is_sep(prefix[0])) return invalid();
    if (prefix.size() >= 2 && std::isalpha(static_cast<unsigned char>(prefix[0])) && prefix[1] == ':') return invalid();
    fs::path rel;
    std::size_t start = 0;
    bool first = true;
    for (std::size_t k = 0; k <= prefix.size(); ++k) {
        if (k != prefix.size() && !is_sep(prefix[k])) continue;
        const std::string_view part = prefix.substr(start, k - start);
        start = k + 1;
        if (part.empty()) continue;
        if (part == "..") return invalid();
        if (part == ".") {
            if (first) return invalid();
            continue;
        }
        if (part.find('\0') != std::string_view::npos) return invalid();
        first = false;
        rel /= std::string(part);
    }
    if (rel.empty()) return invalid();
    return rel;
}

Result<void> move_into_place(const fs::path& staging, const fs::path& runtime_dir) {
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec) return fail(error::io("list " + staging.string(), ec));
    fs::path single;
    int count = 0;
    for (; it != fs::directory_iterator() && count < 2; it.increment(ec)) {
        if (ec) return fail(error::io("list " + staging.string(), ec));
        single = it->path();
        ++count;
    }
    if (ec) return fail(error::io("list " + staging.string(), ec));
    // A lone link is not taken for the root: once moved it would resolve from
    // the pool folder, not from where the archive put it.
    const bool single_root = count == 1 && !fs::is_symlink(fs::symlink_status(single, ec));
    return replace_with(single_root ? single : staging, runtime_dir);
}

Result<void> move_into_place_prefixed(const fs::path& staging, std::string_view prefix, const fs::path& runtime_dir) {
    const fs::path rel = TRY(validate_strip_prefix(prefix));
    const fs::path source = staging / rel;
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    // A prefix that names nothing (or a link, which would dangle once the
    // staging folder is gone) leaves the choice to the single-root rule.
    if (ec || !fs::exists(status) || fs::is_symlink(status)) return move_into_place(staging, runtime_dir);
    return replace_with(source, runtime_dir);
}

}  // namespace tolvan::runtime::java
