#include "self_update/tree_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "self_update/updater.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::updater";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::uint64_t kMaxUnpacked = 1024ull * 1024 * 1024;

LauncherError install_error(std::string text) { return error::runtime("installation de la mise à jour : " + text); }

std::string runtime_text(const LauncherError& error) {
    if (const auto* runtime = error.as<errors::Runtime>()) return runtime->text;
    return error::detail_text(error);
}

// A relative path of plain names, or none.
std::optional<fs::path> safe_relative(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == ".") return fs::path();
    if (name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path out;
    std::size_t at = 0;
    while (at <= name.size()) {
        const auto end = std::min(name.find('/', at), name.size());
        const auto part = name.substr(at, end - at);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            return std::nullopt;
        } else {
            out /= std::string(part);
        }
        at = end + 1;
    }
    return out;
}

Result<void> fsync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + path.string(), errno));
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return fail(error::io("fsync " + path.string(), saved));
    return {};
}

// A short write is not a failure yet: only the next write says why (a full
// disk answers ENOSPC then); errno after a short write is stale.
Result<void> write_at(int fd, const char* data, std::size_t size, off_t offset, const fs::path& target) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error::io("write " + target.string(), errno));
        }
        if (n == 0) return fail(error::io("write " + target.string(), ENOSPC));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

Result<void> write_entry(archive* reader, const fs::path& target, bool executable, std::uint64_t& total) {
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) return fail(error::io("create " + target.string(), errno));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    Result<void> result;
    for (;;) {
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            result = fail(install_error(std::string("paquet illisible (") + archive_error_string(reader) + ")"));
            break;
        }
        total += size;
        if (total > kMaxUnpacked) {
            result = fail(install_error("paquet trop gros une fois décompressé"));
            break;
        }
        if (auto written = write_at(fd, static_cast<const char*>(block), size, offset, target); !written) {
            result = std::move(written);
            break;
        }
    }
    if (result && ::fsync(fd) != 0) result = fail(error::io("fsync " + target.string(), errno));
    ::close(fd);
    return result;
}

Result<void> unpack(std::string_view package, const fs::path& into) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail(install_error("paquet illisible"));
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(install_error(std::string("paquet illisible (") + archive_error_string(reader.get()) + ")"));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto relative = safe_relative(name);
        if (!relative) return fail(install_error("entrée refusée dans le paquet : " + log::escape_control(name)));
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return fail(
                install_error("entrée refusée dans le paquet (ni fichier ni dossier) : " + log::escape_control(name)));
        const fs::path target = into / *relative;
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) return fail(error::io("create " + target.string(), ec));
            continue;
        }
        if (relative->empty())
            return fail(install_error("entrée refusée dans le paquet : " + log::escape_control(name)));
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(error::io("create " + target.parent_path().string(), ec));
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        TRY(write_entry(reader.get(), target, executable, total));
        kill_point::reached("self_update.unpack", relative->string());
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

std::optional<fs::path> install_root_for(const fs::path& executable) {
    std::error_code ec;
    const auto exe = fs::weakly_canonical(executable, ec);
    if (ec) return std::nullopt;
    const auto version_dir = exe.parent_path();
    const auto versions = version_dir.parent_path();
    if (versions.filename() != "versions" || !valid_version(version_dir.filename().string())) return std::nullopt;
    const auto root = versions.parent_path();
    if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0) return std::nullopt;
    return root;
}

fs::path desktop_executable(const fs::path& executable) {
    const auto root = install_root_for(executable);
    return root ? *root / "current" / executable.filename() : executable;
}

Result<void> restart_current(const fs::path& root, const fs::path& program, const std::vector<std::string>& argv,
                             const RestartHooks& hooks) {
    const auto path = root / "current" / program;
    std::vector<std::string> args = argv;
    if (args.empty()) args.push_back(path.string());
    else args[0] = path.string();
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (hooks.release) hooks.release();
    ::execv(path.c_str(), raw.data());
    const int saved = errno;
    // Still this process: it keeps running as the only launcher.
    if (hooks.reclaim) hooks.reclaim();
    return fail(error::runtime(std::string("execv ") + path.string() + ": " + std::strerror(saved)));
}

std::optional<fs::path> current_tree(const fs::path& root) {
    std::error_code ec;
    const auto target = fs::read_symlink(root / "current", ec);
    if (ec) return std::nullopt;
    return target.is_absolute() ? target : root / target;
}

Result<void> install_tree(const fs::path& root, std::string_view version, std::string_view package,
                          const fs::path& program, const SelfCheck& self_check) {
    if (!valid_version(version)) return fail(install_error("numéro de version refusé"));
    const auto versions = root / "versions";
    std::error_code ec;
    fs::create_directories(versions, ec);
    if (ec) return fail(error::io("create " + versions.string(), ec));

    // Leftovers of an install that was stopped are swept first.
    for (const auto& entry : fs::directory_iterator(versions, ec))
        if (entry.path().filename().string().starts_with(kStagingPrefix)) remove_quietly(entry.path());

    // The tree that starts now is never replaced.
    const auto previous = current_tree(root);
    const auto final_dir = versions / std::string(version);
    if (previous && fs::equivalent(*previous, final_dir, ec))
        return fail(install_error("cette version est déjà celle qui démarre"));

    const auto staging = versions / (std::string(kStagingPrefix) + std::string(version));
    fs::create_directory(staging, ec);
    if (ec) return fail(error::io("create " + staging.string(), ec));
    if (auto unpacked = unpack(package, staging); !unpacked) {
        remove_quietly(staging);
        return unpacked;
    }
    const auto staged_program = staging / program;
    if (::access(staged_program.c_str(), X_OK) != 0) {
        remove_quietly(staging);
        return fail(install_error("le paquet ne contient pas le programme " + program.string()));
    }
    TRY(fsync_path(staging, O_RDONLY | O_DIRECTORY));
    kill_point::reached("self_update.unpacked");

    remove_quietly(final_dir);
    fs::rename(staging, final_dir, ec);
    if (ec) return fail(error::io("rename " + staging.string(), ec));
    TRY(fsync_path(versions, O_RDONLY | O_DIRECTORY));
    kill_point::reached("self_update.renamed");

    // Started from where it will run, before anything points at it: a
    // program built for another machine or missing a library stays out.
    if (auto started = self_check(final_dir / program); !started) {
        remove_quietly(final_dir);
        log::warn(kTarget, "updater: la nouvelle version ne démarre pas, la version actuelle reste",
                  {{"version", std::string(version)}, {"error", started.error().display()}});
        return fail(error::runtime(std::string(kDoesNotStartText) + " : la version " + std::string(version) +
                                   " ne démarre pas (" + runtime_text(started.error()) + ")"));
    }

    // The switch: a new link renamed over `current` in one step.
    const auto next_link = root / ".current-next";
    fs::remove(next_link, ec);
    fs::create_symlink(fs::path("versions") / std::string(version), next_link, ec);
    if (ec) return fail(error::io("symlink " + next_link.string(), ec));
    kill_point::reached("self_update.link");
    fs::rename(next_link, root / "current", ec);
    if (ec) return fail(error::io("rename " + next_link.string(), ec));
    TRY(fsync_path(root, O_RDONLY | O_DIRECTORY));
    kill_point::reached("self_update.switched");

    // One step back: the version that was current stays; older ones go.
    std::set<std::string> keep{std::string(version)};
    if (previous) keep.insert(previous->filename().string());
    for (const auto& entry : fs::directory_iterator(versions, ec)) {
        const auto name = entry.path().filename().string();
        if (!keep.contains(name)) remove_quietly(entry.path());
    }
    log::info(kTarget, "updater: version installée", {{"version", std::string(version)}});
    return {};
}

}  // namespace tolvan::self_update
