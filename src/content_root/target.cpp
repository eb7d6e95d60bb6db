/*
 * Decides whether a folder may hold the games, and gives the move its volume and size figures.
 * validate_move_target goes through validate_target first, which settles the path and its place
 * relative to the data folder before writing a probe file there; owner and mode are then read from
 * the canonical path it returns. A folder that group or others may write in goes on to
 * permissionless_file_system, which goes by the file system's magic and, for FUSE, by the mount
 * table. No state is kept between calls, so an answer holds for the moment of the check.
 */
#include "content_root/target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::content_root {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::content_root";
constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011bab0;
constexpr unsigned long kNtfs3Magic = 0x7366746e;
constexpr unsigned long kNtfsMagic = 0x5346544e;
constexpr unsigned long kFuseMagic = 0x65735546;

// The file system type the mount table gives the device `major`:`minor`.
std::optional<std::string> mount_type(unsigned int major_id, unsigned int minor_id) {
    // If the table cannot be opened the loop does not run, and the answer is none, as for a device
    // without a line.
    std::ifstream table("/proc/self/mountinfo");
    const std::string device = std::to_string(major_id) + ":" + std::to_string(minor_id);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev;
        if (!(fields >> id >> parent >> dev) || dev != device) continue;
        // The number of optional fields before " - " varies, so the type cannot be found by
        // position. In "36 35 8:1 / /mnt rw shared:1 - fuseblk /dev/sdb1 rw" the device is the
        // third field and the type is the word after the dash.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        if (rest >> type) return type;
    }
    return std::nullopt;
}

}  // namespace

std::string target_error_message(const TargetError& error) {
    using namespace target_error;
    if (std::holds_alternative<NotAbsolute>(error)) return "le chemin doit \u00eatre absolu";
    if (std::holds_alternative<Missing>(error)) return "le dossier n'existe pas";
    if (std::holds_alternative<NotADirectory>(error)) return "le chemin n'est pas un dossier";
    if (std::holds_alternative<InsideDataDir>(error))
        return "le dossier est \u00e0 l'int\u00e9rieur du dossier de donn\u00e9es du launcher";
    if (std::holds_alternative<ContainsDataDir>(error))
        return "le dossier contient le dossier de donn\u00e9es du launcher";
    if (const auto* x = std::get_if<NotPrivate>(&error))
        return x->other_owner ? "le dossier appartient \u00e0 un autre utilisateur"
                              : "d'autres utilisateurs peuvent \u00e9crire dans ce dossier";
    // The six other alternatives have returned above, so std::get finds NotWritable. An
    // alternative added to TargetError needs its own test before this line, or std::get throws.
    return "dossier non inscriptible (" + std::get<NotWritable>(error).text + ")";
}

fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return path;
    return canonical;
}

// Compares names only and resolves neither links nor "..", so callers pass canonical paths. Whole
// components are compared: "/a/bc" is not within "/a/b".
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Trailing separators do not count: "a/b/" is "a/b".
    auto components = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (!part.empty() && part != ".") out.push_back(part.string());
        return out;
    };
    const auto in = components(inner);
    const auto out = components(outer);
    // This also keeps std::equal from reading past the end of `in`.
    if (out.size() > in.size()) return false;
    return std::equal(out.begin(), out.end(), in.begin());
}

std::variant<fs::path, TargetError> validate_target(const fs::path& app_data, const fs::path& candidate) {
    if (!candidate.is_absolute()) return target_error::NotAbsolute{};
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    // A path that cannot be examined, for example for lack of search permission on a parent, is
    // reported as missing too.
    if (ec || !fs::exists(status)) return target_error::Missing{};
    if (!fs::is_directory(status)) return target_error::NotADirectory{};

    const fs::path target = canonical_or_given(candidate);
    const fs::path data = canonical_or_given(app_data);
    // Both paths are canonical here, so a link cannot hide the overlap. A candidate equal to the
    // data folder is within it both ways and gets InsideDataDir, the first test.
    if (is_within(target, data)) return target_error::InsideDataDir{};
    if (is_within(data, target)) return target_error::ContainsDataDir{};

    const fs::path probe = target / (".tolvan-write-probe-" + std::to_string(::getpid()));
    // O_TRUNC accepts a probe left by an earlier process with the same pid, and O_NOFOLLOW refuses
    // a link under that name.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return target_error::NotWritable{std::strerror(errno)};
    const bool written = ::write(fd, "ok", 2) == 2;
    // Kept before close and unlink, which may change errno.
    const int write_error = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return target_error::NotWritable{std::strerror(write_error)};
    return target;
}

std::variant<fs::path, TargetError> validate_move_target(const fs::path& app_data, std::string_view candidate) {
    if (candidate.find('\0') != std::string_view::npos) return target_error::Missing{};
    auto valid = validate_target(app_data, fs::path(std::string(candidate)));
    const auto* target = std::get_if<fs::path>(&valid);
    if (!target) return valid;
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) return target_error::Missing{};
    // The owner is tested before the mode, so the exception for disks without permissions below
    // applies to the user's own folders alone.
    if (st.st_uid != ::geteuid()) return target_error::NotPrivate{true};
    // Mode 0755 has neither bit and passes; 0775 has the group bit and needs the exception.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // NTFS, exFAT and FAT keep no Unix permissions: their driver shows
        // every folder with the mode it was mounted with (0777 for a desktop's
        // NTFS disk), and only the owner it mounted for can tell.
        const auto kind = permissionless_file_system(*target);
        if (!kind) return target_error::NotPrivate{false};
        log::info(kTarget, "content-root: disque sans droits Unix accept\u00e9 (dossier du joueur)",
                  {{"path", lossy_utf8(target->string())}, {"filesystem", *kind}});
    }
    return valid;
}

std::optional<std::string> permissionless_file_system(const fs::path& path) {
    struct statfs fs_info {};
    struct stat st {};
    if (::statfs(path.c_str(), &fs_info) != 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    switch (static_cast<unsigned long>(fs_info.f_type)) {
        case kMsdosMagic: return std::string("vfat");
        case kExfatMagic: return std::string("exfat");
        case kNtfs3Magic:
        case kNtfsMagic: return std::string("ntfs");
        // FUSE has one magic for its many drivers, so the driver's name must decide.
        case kFuseMagic: break;
        default: return std::nullopt;
    }
    // A FUSE file system names its driver only in the mount table.
    const auto type = mount_type(major(st.st_dev), minor(st.st_dev));
    if (!type) return std::nullopt;
    if (*type == "fuseblk") return type;  // ntfs-3g and exfat-fuse on a disk
    // "fuseblk.x" does not begin with "fuse.", so at most one prefix matches. "fuse.sshfs" leaves
    // "sshfs", which is not listed, and the answer is none.
    for (const std::string_view prefix : {"fuse.", "fuseblk."}) {
        if (!type->starts_with(prefix)) continue;
        const std::string_view driver = std::string_view(*type).substr(prefix.size());
        for (const std::string_view known :
             {"ntfs", "ntfs-3g", "lowntfs-3g", "ntfs3", "exfat", "exfat-fuse", "fusefat", "vfat", "msdos"})
            if (driver == known) return type;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // A volume of no size does not know its size (the FUSE FAT driver reports
    // so): its free space is unknown, not zero.
    if (st.f_blocks == 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, and counts in units of f_frsize. Both are
    // widened before the product so that it is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " o";
    static constexpr const char* kUnits[] = {"Ko", "Mo", "Go"};
    double value = static_cast<double>(bytes) / 1024.0;
    int divisions = 1;
    // The bound on `divisions` keeps the index inside kUnits and makes Go the last unit: 2 TiB is
    // divided down to 2048 and stays "2048.0 Go". 1536 bytes never enter the loop and give "1.5
    // Ko".
    while (value >= 1024.0 && divisions < 3) {
        value /= 1024.0;
        ++divisions;
    }
    return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

}  // namespace tolvan::content_root
