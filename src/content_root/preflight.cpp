#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "content_root/content_root.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::content_root {
namespace {

bool is_left_alone(const std::string& name) {
    const std::string journal(kJournalName);
    // The probes of a check or a move killed before it removed them, and the
    // name a FUSE driver gives a removed probe until the kernel's late
    // release of it arrives (".fuse_hidden<n>").
    return name == journal || name == journal + ".tmp" || name.starts_with(".tolvan-write-probe-") ||
           name.starts_with(".tolvan-case-probe-") || name.starts_with(".tolvan-time-probe-") ||
           name.starts_with(".tolvan-name-probe-") || name.starts_with(".fuse_hidden");
}

// The first entry of `dir` that is not the journal, its temporary or a probe.
bool holds_other_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_left_alone(it->path().filename().string())) return true;
    return false;
}

// Bytes of the files not yet verified, each inode once: its other names
// become links in the target.
std::uint64_t remaining_bytes(const std::vector<SourceFile>& files, const Journal& journal) {
    std::vector<SourceFile> left;
    for (const auto& f : files)
        if (!journal.verified.contains(f.rel)) left.push_back(f);
    return unique_bytes(left);
}

std::string text_of(const fs::path& path) { return lossy_utf8(path.string()); }

}  // namespace

bool folds_case(const fs::path& dir) {
    const std::string name = ".tolvan-case-probe-" + std::to_string(::getpid());
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const fs::path probe = dir / name;
    // Looked up by name, not compared by inode: a FUSE FAT driver numbers the
    // two spellings of one file differently.
    struct stat st {};
    if (::lstat((dir / upper).c_str(), &st) == 0) return false;  // cannot tell
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    const bool folded = ::lstat((dir / upper).c_str(), &st) == 0;
    ::unlink(probe.c_str());
    return folded;
}

std::optional<block::RefusedName> first_refused_name(const fs::path& dir, const std::vector<SourceFile>& files) {
    const std::string stem = ".tolvan-name-probe-" + std::to_string(::getpid()) + "-";
    // Whether a file named `stem + character` can be made in `dir`.
    const auto accepted = [&](std::string_view character) {
        // Inside the name: FAT and exFAT drop or refuse a trailing space or dot.
        const fs::path probe = dir / (stem + std::string(character) + "z");
        ::unlink(probe.c_str());  // left by a check that was killed
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    };
    if (!accepted("plain")) return std::nullopt;
    std::map<std::string, bool, std::less<>> tried;
    for (const auto& file : files) {
        for (std::string_view rest = file.rel; !rest.empty();) {
            const std::string_view character = utf8_prefix(rest, 1);
            rest.remove_prefix(character.size());
            const unsigned char first = static_cast<unsigned char>(character.front());
            if (character.size() == 1 &&
                (std::isalnum(first) || first == '.' || first == '-' || first == '_' || first == '/'))
                continue;
            auto known = tried.find(character);
            if (known == tried.end()) known = tried.emplace(std::string(character), accepted(character)).first;
            if (!known->second)
                return block::RefusedName{log::escape_control(lossy_utf8(file.rel)),
                                          log::escape_control(lossy_utf8(character))};
        }
    }
    return std::nullopt;
}

std::optional<PreflightBlock> preflight(const fs::path& app_data, const fs::path& from, const fs::path& to,
                                        const RunningGameProbe& running, const BusyProbe& busy,
                                        const CaseProbe& case_probe, const NameProbe& name_probe) {
    const fs::path from_canonical = canonical_or_given(from);
    const fs::path to_canonical = canonical_or_given(to);
    if (is_within(from, to) && is_within(to, from)) return block::AlreadyCurrent{};
    if (from_canonical == to_canonical) return block::AlreadyCurrent{};
    // Copying a folder into itself, or over the folder it came from, would
    // walk its own copies or purge them.
    if (is_within(to_canonical, from_canonical) || is_within(from_canonical, to_canonical))
        return block::OverlapsCurrent{};
    if (running)
        if (auto slug = running()) return block::GameRunning{*slug};
    if (busy)
        if (auto blocked = busy()) return *blocked;
    // A move that did not end keeps its copies and journal in its own target:
    // moving elsewhere would leave them there for good.
    if (const auto pending = read_pending_target(app_data); pending && canonical_or_given(*pending) != to_canonical)
        return block::Busy{std::string(kMovePending)};

    const auto journal = load_journal(to, from);
    // With this move's own journal there, what the target holds is this move's.
    if (!journal.found && holds_other_entries(to)) return block::NotEmpty{};

    const auto files = list_source_files(from);
    if (case_probe && case_probe(to))
        if (auto pair = first_case_pair(files)) return block::CaseConflict{lossy_utf8(*pair)};
    // Before any copy: the move would stop at the first such name, with only
    // "No such file or directory" to tell.
    if (name_probe)
        if (auto refused = name_probe(to, files)) return *refused;
    const std::uint64_t needed = bytes_needed(remaining_bytes(files, journal));
    if (const auto free = disk_free_bytes(to); free && *free < needed) return block::InsufficientSpace{needed, *free};
    return std::nullopt;
}

nlohmann::ordered_json preflight_reply(const fs::path& app_data, const fs::path& current_root,
                                       const std::string& target, const RunningGameProbe& running,
                                       const BusyProbe& busy) {
    nlohmann::ordered_json out;
    out["from"] = text_of(current_root);
    out["to"] = lossy_utf8(target);
    const auto valid = validate_move_target(app_data, target);
    if (const auto* error = std::get_if<TargetError>(&valid)) {
        out["is_resume"] = false;
        out["files_total"] = 0;
        out["bytes_remaining"] = 0;
        out["bytes_available"] = nullptr;
        out["bytes_needed"] = 0;
        out["blocked_reason"] = block_message(block::InvalidTarget{*error});
        return out;
    }
    const fs::path to = std::get<fs::path>(valid);
    out["to"] = text_of(to);
    const auto blocked = preflight(app_data, current_root, to, running, busy);
    const auto journal = load_journal(to, current_root);
    const auto files = list_source_files(current_root);
    const std::uint64_t remaining = remaining_bytes(files, journal);
    out["is_resume"] = !journal.verified.empty();
    out["files_total"] = files.size();
    out["bytes_remaining"] = remaining;
    if (const auto* space = blocked ? std::get_if<block::InsufficientSpace>(&*blocked) : nullptr) {
        out["bytes_available"] = space->available;
        out["bytes_needed"] = space->needed;
    } else {
        const auto free = disk_free_bytes(to);
        out["bytes_available"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
        out["bytes_needed"] = bytes_needed(remaining);
    }
    out["blocked_reason"] = blocked ? nlohmann::ordered_json(block_message(*blocked)) : nlohmann::ordered_json(nullptr);
    // Member order of the reply: bytes_available before bytes_needed.
    nlohmann::ordered_json ordered;
    for (const char* key : {"from", "to", "is_resume", "files_total", "bytes_remaining", "bytes_available",
                            "bytes_needed", "blocked_reason"})
        ordered[key] = out[key];
    return ordered;
}

nlohmann::ordered_json status_reply(const fs::path& app_data, const fs::path& current_root, bool is_default) {
    nlohmann::ordered_json out;
    out["root"] = text_of(current_root);
    out["is_default"] = is_default;
    out["games_dir"] = text_of(current_root / "games");
    if (const auto pending = read_pending(app_data, current_root))
        out["pending_relocation"] = {
            {"to", pending->to}, {"files_done", pending->files_done}, {"files_total", pending->files_total}};
    else out["pending_relocation"] = nullptr;
    return out;
}

}  // namespace tolvan::content_root
