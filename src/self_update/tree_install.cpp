/*
 * Installs a release as its own folder under `versions` and makes it the one that starts by
 * replacing the `current` link. install_tree unpacks into a staging folder, syncs it, renames it
 * to its final name, runs the self-check there, records the trial and only then switches the link,
 * so a stop at an earlier step leaves the old version in use. The other functions work out paths
 * from that layout, and restart_current replaces this process with a program told to start what
 * `current` names. The steps share no state in memory; what they hand on is on disk.
 */
#include "self_update/tree_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/archive_reader.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "self_update/start_trial.hpp"
#include "self_update/updater.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::updater";
constexpr std::string_view kStagingPrefix = ".staging-";
// 1 GiB for the whole package once unpacked, not for each file.
constexpr std::uint64_t kMaxUnpacked = 1024ull * 1024 * 1024;

LauncherError install_error(std::string text) { return error::runtime("installation de la mise à jour : " + text); }

std::string runtime_text(const LauncherError& error) {
    // A Runtime error gives its bare text, which reads well inside the brackets of the player's
    // sentence; other kinds fall back on their detail text.
    if (const auto* runtime = error.as<errors::Runtime>()) return runtime->text;
    return error::detail_text(error);
}

Result<void> fsync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + path.string(), errno));
    const int rc = ::fsync(fd);
    // Kept before close(), which may change errno.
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
        // Without this case a write that makes no progress would loop forever. After a partial
        // write the loop goes on from where it stopped: if 60 of 100 bytes at offset 4096 are
        // taken, the next call writes 40 bytes at 4156.
        if (n == 0) return fail(error::io("write " + target.string(), ENOSPC));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

std::string unreadable(const ArchiveFailure& failure) { return std::string("paquet illisible (") + failure.text + ")"; }

Result<void> write_entry(ArchiveReader& reader, const fs::path& target, bool executable, std::uint64_t& total) {
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first, and
    // O_NOFOLLOW refuses a link in the file's place. A half-written file is left for install_tree,
    // which removes the whole staging folder.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) return fail(error::io("create " + target.string(), errno));
    Result<void> result;
    for (;;) {
        // `total` is shared by all entries of the package, so each read gets only what is left of
        // the limit: after 1000 MiB, 24 MiB remain for everything that follows.
        const auto block = reader.read_block(kMaxUnpacked - total);
        if (!block) {
            result = fail(install_error(block.error().cause == ArchiveFailure::Cause::PastLimit
                                            ? "paquet trop gros une fois décompressé"
                                            : unreadable(block.error())));
            break;
        }
        if (!*block) break;
        const auto& bytes = (*block)->bytes;
        total += bytes.size();
        if (auto written = write_at(fd, bytes.data(), bytes.size(), static_cast<off_t>((*block)->offset), target);
            !written) {
            result = std::move(written);
            break;
        }
    }
    // Synced only when all blocks were written, so the first error is the one reported. The file's
    // name is made durable later, when install_tree syncs the folders.
    if (result && ::fsync(fd) != 0) result = fail(error::io("fsync " + target.string(), errno));
    ::close(fd);
    return result;
}

Result<void> unpack(std::string_view package, const fs::path& into) {
    auto opened = ArchiveReader::open_memory(package, ArchiveFormat::TarGz);
    if (!opened) return fail(install_error("paquet illisible"));
    auto& reader = *opened;
    std::uint64_t total = 0;
    for (;;) {
        auto next = reader.next();
        if (!next) return fail(install_error(unreadable(next.error())));
        if (!*next) break;
        const ArchiveEntry& entry = **next;
        const auto& name = entry.name;
        // Checked before the path is joined to the staging folder, so a refused path never reaches
        // the disk. The name is escaped for the message because it comes from the package.
        if (!entry.path.ok())
            return fail(install_error("entrée refusée dans le paquet : " + log::escape_control(name)));
        // Links are refused along with devices and other special entries: a link to another folder
        // would let a later entry be written outside the staging folder.
        if (entry.type != EntryType::File && entry.type != EntryType::Folder)
            return fail(
                install_error("entrée refusée dans le paquet (ni fichier ni dossier) : " + log::escape_control(name)));
        const fs::path relative = entry.path.relative();
        const fs::path target = into / relative;
        std::error_code ec;
        if (entry.type == EntryType::Folder) {
            fs::create_directories(target, ec);
            if (ec) return fail(error::io("create " + target.string(), ec));
            continue;
        }
        // An empty path can stand for the staging folder itself, which is fine for a folder entry,
        // but a file needs a name.
        if (relative.empty())
            return fail(install_error("entrée refusée dans le paquet : " + log::escape_control(name)));
        // The package may list a file before its folder, or not list the folder at all.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(error::io("create " + target.parent_path().string(), ec));
        // One execute bit for anyone is enough: 0744 & 0111 leaves 0100, so the file is created as
        // 0755, while 0644 leaves 0 and gives 0644. Other permission bits of the entry are
        // dropped.
        const bool executable = (entry.permissions & 0111) != 0;
        TRY(write_entry(reader, target, executable, total));
        kill_point::reached("self_update.unpack", relative.string());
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
    // Resolves links first, so a program started through `current` is seen at its real place:
    // <root>/current/app becomes <root>/versions/1.2.0/app, and the root is two folders above the
    // program's own. A program deeper inside the version's folder does not match and gives none.
    const auto exe = fs::weakly_canonical(executable, ec);
    if (ec) return std::nullopt;
    const auto version_dir = exe.parent_path();
    const auto versions = version_dir.parent_path();
    if (versions.filename() != "versions" || !valid_version(version_dir.filename().string())) return std::nullopt;
    const auto root = versions.parent_path();
    // An update creates trees in `versions` and replaces a link in the root, so both must be
    // writable by this user.
    if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0) return std::nullopt;
    return root;
}

fs::path desktop_executable(const fs::path& executable) {
    const auto root = install_root_for(executable);
    // Goes through `current` because the folder of one version is deleted by later installs, while
    // this path keeps naming the version in use.
    return root ? *root / "current" / executable.filename() : executable;
}

std::vector<std::string> start_in_arguments(const fs::path& program, const fs::path& root,
                                            const std::vector<std::string>& argv) {
    // The program to start takes the place of argv[0], followed by the flag and the root; the
    // player's own arguments come after. The size test covers an empty argv, where begin() + 1
    // would be out of range.
    std::vector<std::string> args{program.string(), std::string(kStartInFlag), root.string()};
    if (argv.size() > 1) args.insert(args.end(), argv.begin() + 1, argv.end());
    return args;
}

Result<void> restart_current(const fs::path& root, const fs::path& program, const std::vector<std::string>& argv,
                             const RestartHooks& hooks, const fs::path& self) {
    // This program did start; it watches the first start of the new one.
    auto args = start_in_arguments(root / "current" / program, root, argv);
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // execv. The list ends with a null pointer, as execv requires.
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // Let go before execv, because on success nothing after it runs in this program. On failure
    // errno is saved first, since the reclaim hook may change it.
    if (hooks.release) hooks.release();
    ::execv(self.c_str(), raw.data());
    const int saved = errno;
    // Still this process: it keeps running as the only launcher.
    if (hooks.reclaim) hooks.reclaim();
    return fail(error::runtime(std::string("execv ") + self.string() + ": " + std::strerror(saved)));
}

std::optional<PackagedCopy> packaged_copy(const fs::path& root) {
    const int fd = ::open((root / "packaged").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    const auto end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    // The first line is the command, the second the program. The last newline may be missing: find
    // then gives npos, the length becomes huge and substr stops at the end of the text. With
    // "/a\n/b\n", `end` is 2, the next newline is at 5, and 5 - 2 - 1 gives the 2 characters of
    // "/b".
    PackagedCopy copy{text.substr(0, end), text.substr(end + 1, text.find('\n', end + 1) - end - 1)};
    if (!copy.command.is_absolute() || !copy.program.is_absolute()) return std::nullopt;
    return copy;
}

std::optional<fs::path> current_tree(const fs::path& root) {
    std::error_code ec;
    // Reads the link without following it, so the answer may name a tree that is not there. A
    // `current` that is missing or is no link gives none.
    const auto target = fs::read_symlink(root / "current", ec);
    if (ec) return std::nullopt;
    return target.is_absolute() ? target : root / target;
}

Result<void> install_tree(const fs::path& root, std::string_view version, std::string_view package,
                          const fs::path& program, const SelfCheck& self_check) {
    // The version becomes a folder name and the target of a link, so it is checked before any path
    // is built from it.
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
    // Compares the folders themselves, not their spelling. This must come before the removal of
    // `final_dir` below, which would otherwise delete the version in use.
    if (previous && fs::equivalent(*previous, final_dir, ec))
        return fail(install_error("cette version est déjà celle qui démarre"));

    // Placed beside the final folder so that the later rename stays within one filesystem and
    // moves the tree in one step.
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
    // Every folder's entries, not only the top's: a disk that keeps a name
    // only once its own folder is synced would otherwise start a version
    // missing the files of its subfolders.
    std::vector<fs::path> folders;
    // write_entry has synced the content of the files; what remains is the folders, listed first
    // and then synced one by one, with the staging folder itself last.
    TRY(walk_beneath(staging, staging, [&](const WalkEntry& entry) {
        if (S_ISDIR(entry.status.st_mode)) folders.push_back(entry.path);
        return WalkStep::Continue;
    }));
    for (const auto& folder : folders) TRY(fsync_path(folder, O_RDONLY | O_DIRECTORY));
    TRY(fsync_path(staging, O_RDONLY | O_DIRECTORY));
    kill_point::reached("self_update.unpacked");

    // The same version may still be there, kept as the step back or left by an install stopped
    // before the switch. A rename onto a folder that is not empty would fail.
    remove_quietly(final_dir);
    fs::rename(staging, final_dir, ec);
    if (ec) return fail(error::io("rename " + staging.string(), ec));
    // Makes the new name durable before `current` can point at it; otherwise a power cut could
    // leave the link naming a folder that does not exist.
    TRY(fsync_path(versions, O_RDONLY | O_DIRECTORY));
    kill_point::reached("self_update.renamed");

    // Started from where it will run, before anything points at it: a
    // program built for another machine or missing a library stays out.
    if (auto started = self_check(final_dir / program); !started) {
        // Neither the trial record nor the link has been touched yet, so removing this tree is all
        // it takes to stay on the present version.
        remove_quietly(final_dir);
        log::warn(kTarget, "updater: la nouvelle version ne démarre pas, la version actuelle reste",
                  {{"version", std::string(version)}, {"error", started.error().display()}});
        // Installing it again starts it again the same way: the dialog offers no retry.
        return fail(error::coded(kDoesNotStartCode.data(),
                                 std::string(kDoesNotStartText) + " : la version " + std::string(version) +
                                     " ne démarre pas (" + runtime_text(started.error()) + ")",
                                 started.error().display()));
    }

    // Answering the check is not opening the window: the version is on
    // trial until one of its starts shows the page (start_trial.hpp).
    TRY(begin_trial(root, Trial{std::string(version), previous ? previous->filename().string() : std::string()}));

    // The switch: a new link renamed over `current` in one step.
    const auto next_link = root / ".current-next";
    // An earlier install stopped before its rename may have left this link, and create_symlink
    // does not replace an existing one.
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
    // roll_back needs this tree if the trial fails. With 1.1.0 and 1.2.0 on disk, 1.2.0 current
    // and 1.3.0 being installed, 1.2.0 and 1.3.0 stay and 1.1.0 goes. The sweep comes after the
    // switch is synced, so a failed install does not cost an older version.
    if (previous) keep.insert(previous->filename().string());
    for (const auto& entry : fs::directory_iterator(versions, ec)) {
        const auto name = entry.path().filename().string();
        if (!keep.contains(name)) remove_quietly(entry.path());
    }
    log::info(kTarget, "updater: version installée", {{"version", std::string(version)}});
    return {};
}

}  // namespace tolvan::self_update
