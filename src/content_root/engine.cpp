#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "content_root/content_root.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tolvan::content_root {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::content_root";
constexpr std::size_t kChunk = 65536;
constexpr int kJournalBatch = 64;
constexpr int kRelistings = 3;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Digest {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    std::array<unsigned char, 32> finish() {
        std::array<unsigned char, 32> out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
        return out;
    }
};

struct Copied {
    std::uint64_t bytes = 0;
    bool time_set = true;
};
// The source file was deleted after the listing named it.
struct SourceGone {};
using CopyResult = std::variant<Copied, SourceGone, PreflightBlock>;

// Closes a descriptor of the seam when it goes out of scope.
struct Fd {
    RelocationIo& io;
    int fd = -1;
    ~Fd() {
        if (fd >= 0) io.close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::int64_t nanos_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

bool same_times(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Times of a source file and of its copy on the target, which keeps them only
// as finely as `grain` and shifted: equal when no more than one grain apart.
bool same_times(const struct stat& copy, const struct stat& source, TimeKeeping grain) {
    const std::int64_t apart = nanos_of(copy.st_mtim) - grain.shift.count() - nanos_of(source.st_mtim);
    return (apart < 0 ? -apart : apart) <= grain.grain.count();
}

constexpr std::string_view kPartSuffix = ".part-tolvan";

// The temporary a copy or a link of `to` is written to, beside it:
// "<name>.part-tolvan", or ".tolvan-<hash of the name>.part-tolvan" when the
// suffix would make the name longer than a folder entry may be (a world
// named with 120 accented letters is 240 bytes already). Either ends with the
// suffix the sweep and the cancel look for.
fs::path part_name(const fs::path& to) {
    const std::string name = to.has_filename() ? to.filename().string() : "tolvan-tmp";
    if (name.size() + kPartSuffix.size() <= NAME_MAX) return to.parent_path() / (name + std::string(kPartSuffix));
    return to.parent_path() / (".tolvan-" + sha256_hex(name).substr(0, 16) + std::string(kPartSuffix));
}

// Copies one file through "<name>.part-tolvan", flushed and renamed, then reads
// the destination back and compares digests.
CopyResult copy_and_check(const fs::path& from, const fs::path& to, const std::string& rel, RelocationIo& io) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return SourceGone{};
        return disk_error(errno);
    }
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return disk_error(ec.value());
    const auto source = io.open_read(from);
    if (!source) {
        if (source.error() == ENOENT) return SourceGone{};
        return disk_error(source.error());
    }
    Fd in{io, *source};
    const fs::path temp = part_name(to);
    const auto created = io.create(temp);
    if (!created) return disk_error(created.error());
    Fd out{io, *created};

    Digest written;
    Copied copied;
    std::vector<char> buffer(kChunk);
    bool first = true;
    for (;;) {
        const auto n = io.read(in.fd, buffer);
        if (!n) return disk_error(n.error());
        if (*n == 0) break;
        written.update(buffer.data(), *n);
        if (auto w = io.write_all(out.fd, std::span<const char>(buffer.data(), *n)); !w) return disk_error(w.error());
        copied.bytes += *n;
        if (std::exchange(first, false)) kill_point::reached("relocation.copy-chunk", rel);
    }
    (void)io.set_mode(out.fd, st.st_mode);
    copied.time_set = io.set_times(out.fd, st.st_mtim).has_value();
    // Flushed before it counts as verified: a power cut must not leave a
    // verified copy that the disk never received.
    if (auto s = io.sync(out.fd); !s) return disk_error(s.error());
    io.close(out.release());
    kill_point::reached("relocation.copy-before-rename", rel);
    (void)io.remove(to);
    if (auto r = io.rename(temp, to); !r) return disk_error(r.error());

    const auto back = io.open_read(to);
    if (!back) return disk_error(back.error());
    Fd check{io, *back};
    // The FUSE FAT driver gives a renamed file the time of the rename: the
    // time is set again where it did not stay.
    if (struct stat now{}; copied.time_set && ::fstat(check.fd, &now) == 0 &&
                           (now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) &&
                           !same_times(now, st, TimeKeeping{std::chrono::seconds(2)}))
        copied.time_set = io.set_times(check.fd, st.st_mtim).has_value();
    Digest reread;
    for (;;) {
        const auto n = io.read(check.fd, buffer);
        if (!n) return disk_error(n.error());
        if (*n == 0) break;
        reread.update(buffer.data(), *n);
    }
    if (written.finish() != reread.finish()) return block::CopyMismatch{lossy_utf8(rel)};
    return copied;
}

std::optional<PreflightBlock> save(Journal& journal, Phase phase, const fs::path& target, RelocationIo& io) {
    journal.phase = phase;
    if (auto saved = save_journal(journal, target, io); !saved) return disk_error(saved.error());
    kill_point::reached("relocation.journal-saved", journal.phase == Phase::Copying    ? "Copying"
                                                    : journal.phase == Phase::Verified ? "Verified"
                                                                                       : "Purging");
    return std::nullopt;
}

// Whether the copy still stands for the source: same size and the
// modification time the engine copied onto it, as finely as the target keeps
// it. A same-size edit of the source after the copy (a region file,
// options.txt) changes its time by more than that.
bool copy_matches(const struct stat& source, const fs::path& copy, TimeKeeping grain) {
    struct stat st {};
    return ::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == source.st_size &&
           same_times(st, source, grain);
}

bool copy_matches(const fs::path& source, const fs::path& copy, TimeKeeping grain) {
    struct stat st {};
    return ::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && copy_matches(st, copy, grain);
}

// Makes `to` a new name of `copy` (the copy of another name of the same
// source file) through "<name>.part-tolvan" renamed in.
bool link_copy(const fs::path& copy, const fs::path& to, RelocationIo& io) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return false;
    // Linked already by a run that stopped before its journal was saved: a
    // rename onto another name of the same file does nothing and would leave
    // the temporary behind.
    struct stat a {};
    struct stat b {};
    if (::stat(copy.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    const fs::path temp = part_name(to);
    (void)io.remove(temp);
    if (!io.link(copy, temp)) return false;
    kill_point::reached("relocation.linked", to.filename().string());
    if (!io.rename(temp, to)) {
        (void)io.remove(temp);
        return false;
    }
    // Should `to` have become a name of the copy meanwhile, the rename left
    // the temporary in place.
    if (struct stat t{}; ::lstat(temp.c_str(), &t) == 0) (void)io.remove(temp);
    return true;
}

// Removes the temporaries a move cut short left in the target (a copy's or a
// link's "<name>.part-tolvan"), except files of the source that happen to end
// so. The walk never descends a link.
void sweep_temporaries(const fs::path& target, const std::vector<SourceFile>& files, RelocationIo& io) {
    std::set<std::string> carried;
    for (const auto& f : files) carried.insert(f.rel);
    for (const auto& file : list_source_files(target))
        if (file.rel.ends_with(kPartSuffix) && !carried.contains(file.rel)) (void)io.remove(join_rel(target, file.rel));
}

using InodeKey = std::pair<std::uint64_t, std::uint64_t>;

enum class Carried { Safe, Copied, Gone, Failed };

// Carries the files of one move into its target, one at a time, across the
// listings of the source.
struct Carrier {
    const fs::path& from;
    const fs::path& to;
    Journal& journal;
    RelocationIo& io;
    TimeKeeping grain;
    RelocationOutcome& outcome;
    // The copy made of each source inode with several names: its other names
    // become links to it, so the move keeps the store's links.
    std::map<InodeKey, fs::path> first_copy;
    std::optional<PreflightBlock> failure;
    // Folders of the target a deleted file's copy was removed from.
    std::set<fs::path> touched_folders;

    Carried fail_with(PreflightBlock block) {
        failure = std::move(block);
        return Carried::Failed;
    }

    // Saves the journal announcing the names of `listing` from `at` on that
    // the next copies may write: up to a batch of those not verified yet.
    // Names announced earlier and not verified stay announced: a copy a
    // stopped run made of one may still be in the target.
    std::optional<PreflightBlock> announce(std::span<const SourceFile> listing, std::size_t at) {
        std::erase_if(journal.copying, [&](const std::string& rel) { return journal.verified.contains(rel); });
        int announced = 0;
        for (std::size_t i = at; i < listing.size() && announced < kJournalBatch; ++i)
            if (!journal.verified.contains(listing[i].rel) && journal.copying.insert(listing[i].rel).second)
                ++announced;
        return save(journal, Phase::Copying, to, io);
    }

    // Copies `listing[at]` unless its copy stands for it already (Safe); Gone
    // when the player deleted it since the listing. A name is written only
    // once the saved journal lists it (verified or announced).
    Carried carry(std::span<const SourceFile> listing, std::size_t at) {
        const SourceFile& file = listing[at];
        const fs::path source = join_rel(from, file.rel);
        const fs::path target = join_rel(to, file.rel);
        const InodeKey inode{file.dev, file.ino};
        const auto linked = file.links > 1 ? first_copy.find(inode) : first_copy.end();
        if (journal.verified.contains(file.rel) && copy_matches(source, target, grain)) {
            if (linked == first_copy.end()) outcome.bytes = add(outcome.bytes, file.size);
            if (file.links > 1) first_copy.emplace(inode, target);
            return Carried::Safe;
        }
        if (!journal.verified.contains(file.rel) && !journal.copying.contains(file.rel))
            if (auto failed = announce(listing, at)) return fail_with(std::move(*failed));
        if (linked != first_copy.end() && copy_matches(source, linked->second, grain) &&
            link_copy(linked->second, target, io)) {
            journal.verified.insert(file.rel);
        } else {
            auto copied = copy_and_check(source, target, file.rel, io);
            if (auto* failed = std::get_if<PreflightBlock>(&copied)) return fail_with(std::move(*failed));
            if (std::holds_alternative<SourceGone>(copied)) return Carried::Gone;
            const auto& done = std::get<Copied>(copied);
            journal.verified.insert(file.rel);
            if (file.links > 1) first_copy.insert_or_assign(inode, target);
            outcome.bytes = add(outcome.bytes, done.bytes);
            if (!done.time_set) outcome.mtime_failures = add(outcome.mtime_failures, 1);
        }
        return Carried::Copied;
    }

    // Removes the copies this move made of files no longer in the source
    // (`listing`), and their folders left empty. Only names the journal lists
    // are touched: whatever else the target holds is not this move's. An
    // announced name not verified may have a copy of a run that stopped
    // before its next save, or none.
    bool drop_deleted(const std::vector<SourceFile>& listing) {
        std::set<std::string_view> present;
        for (const auto& file : listing) present.insert(file.rel);
        std::vector<std::string> deleted;
        for (const auto* names : {&journal.verified, &journal.copying})
            for (const auto& rel : *names)
                if (!present.contains(rel)) deleted.push_back(rel);
        bool dropped = false;
        for (const auto& rel : deleted) {
            const fs::path copy = join_rel(to, rel);
            const auto removed = io.remove(copy);
            if (!removed && removed.error() != ENOENT) {
                log::warn(kTarget, "content-root: copie d'un fichier supprim\u00e9 non retir\u00e9e",
                          {{"path", lossy_utf8(copy.string())}, {"error", std::strerror(removed.error())}});
                continue;
            }
            journal.copying.erase(rel);
            if (journal.verified.erase(rel) == 0 && !removed) continue;  // announced, never written
            dropped = true;
            log::info(kTarget,
                      "content-root: fichier supprim\u00e9 pendant le d\u00e9placement \u2014 copie retir\u00e9e",
                      {{"path", lossy_utf8(copy.string())}});
            fs::path folder = copy.parent_path();
            touched_folders.insert(folder);
            for (std::error_code ec; folder != to && is_within(folder, to) && fs::remove(folder, ec);) {
                folder = folder.parent_path();  // removed only when empty
                touched_folders.insert(folder);
            }
        }
        return dropped;
    }
};

// Why a new listing of `source` cannot be trusted to tell what the player
// deleted: the walk met an error, or a top folder that held files is gone (a
// disk unplugged shows its mount point empty). Nothing is removed then.
std::optional<PreflightBlock> check_listing(const fs::path& source, const std::vector<SourceFile>& before,
                                            int listing_error) {
    const auto unreadable = [](int error) {
        return block::DiskError{"le dossier de jeux actuel ne se lit plus en entier (" +
                                std::string(std::strerror(error)) +
                                ") \u2014 rien n'a \u00e9t\u00e9 supprim\u00e9 ; v\u00e9rifie son disque puis reprends "
                                "le d\u00e9placement"};
    };
    if (listing_error != 0) return unreadable(listing_error);
    for (const char* top : {"games", "store"}) {
        const std::string prefix = std::string(top) + "/";
        const bool held =
            std::any_of(before.begin(), before.end(), [&](const SourceFile& f) { return f.rel.starts_with(prefix); });
        struct stat st {};
        if (held && ::lstat((source / top).c_str(), &st) != 0) return unreadable(errno);
    }
    return std::nullopt;
}

// Deletes from `source` each verified file whose copy in `target` still
// stands for it (size and modification time, checked now); a file changed
// since its copy is copied again first. A file without a sound copy stays.
// The folders to sync before a move vouches for its copies: each of
// `folders` and every folder between it and `top`, `top`, its parent, and
// the parent of each folder in `made` (those this run made above `top`). A
// folder the move made is a name in its parent, which a disk that keeps a
// name only once that folder is synced (the FUSE NTFS and exFAT drivers)
// would otherwise lose with everything below it.
std::set<fs::path> folders_to_sync(const std::set<fs::path>& folders, const fs::path& top,
                                   const std::vector<fs::path>& made) {
    const auto below_top = [&](const fs::path& path) {
        const auto rel = path.lexically_relative(top);
        return !rel.empty() && rel != "." && *rel.begin() != "..";
    };
    std::set<fs::path> out;
    for (const auto& folder : folders)
        for (fs::path at = folder; below_top(at); at = at.parent_path())
            if (!out.insert(at).second) break;  // its parents are in already
    out.insert(top);
    if (top.has_parent_path()) out.insert(top.parent_path());
    for (const auto& folder : made)
        if (folder.has_parent_path()) out.insert(folder.parent_path());
    return out;
}

void purge(const Journal& journal, const fs::path& source, const fs::path& target, RelocationIo& io) {
    std::set<fs::path> emptied;
    const auto grain = time_keeping(target);
    for (const auto& rel : journal.verified) {
        const fs::path file = join_rel(source, rel);
        // Each name below the source is looked at without following a link: a
        // folder the player swapped for a link since the copy (to share its
        // worlds) holds nothing of this move, and nothing is deleted through it.
        const auto found = stat_beneath(source, rel);
        if (!found) {
            log::warn(kTarget, "content-root: purge d'un fichier \u00e9chou\u00e9e (ignor\u00e9)",
                      {{"path", lossy_utf8(file.string())}, {"error", found.error().display()}});
            continue;
        }
        if (!*found) continue;  // already gone
        const struct stat original = **found;
        if (!S_ISREG(original.st_mode)) continue;  // never a copy of ours
        const fs::path copy = join_rel(target, rel);
        if (struct stat copied{};
            !copy_matches(original, copy, grain) && ::stat(copy.c_str(), &copied) == 0 &&
            nanos_of(copied.st_mtim) - grain.shift.count() > nanos_of(original.st_mtim) + grain.grain.count()) {
            // The copy changed after the source did (a game played in the
            // new folder): neither is overwritten nor deleted.
            log::warn(kTarget, "content-root: purge d'un fichier \u00e9chou\u00e9e (ignor\u00e9)",
                      {{"path", lossy_utf8(file.string())}, {"error", "copie plus r\u00e9cente que l'original"}});
            continue;
        }
        if (!copy_matches(original, copy, grain)) {
            // Changed since its copy (the player played between an
            // interruption and the resume): the copy is made again.
            log::info(kTarget, "content-root: fichier modifi\u00e9 depuis sa copie \u2014 recopi\u00e9",
                      {{"path", lossy_utf8(file.string())}});
            auto again = copy_and_check(file, copy, rel, io);
            struct stat after {};
            const bool unchanged =
                ::lstat(file.c_str(), &after) == 0 && after.st_size == original.st_size && same_times(after, original);
            const auto* copied = std::get_if<Copied>(&again);
            if (!copied || !unchanged || !copy_matches(after, copy, grain)) {
                log::warn(kTarget, "content-root: purge d'un fichier \u00e9chou\u00e9e (ignor\u00e9)",
                          {{"path", lossy_utf8(file.string())}, {"error", "copie absente ou incompl\u00e8te"}});
                continue;
            }
        }
        kill_point::reached("relocation.purge-file", rel);
        emptied.insert(file.parent_path());
        if (auto removed = io.remove(file); !removed && removed.error() != ENOENT)
            log::warn(kTarget, "content-root: purge d'un fichier \u00e9chou\u00e9e (ignor\u00e9)",
                      {{"path", lossy_utf8(file.string())}, {"error", std::strerror(removed.error())}});
    }
    for (const char* top : {"games", "store"}) {
        remove_empty_dirs(source / top);
        std::error_code ec;
        fs::remove(source / top, ec);  // only when empty
    }
    // The removals reach the disk before the journal goes: a cut after it
    // would otherwise bring back copies no start would purge again.
    for (const auto& folder : folders_to_sync(emptied, source, {})) (void)io.sync_folder(folder);
    std::error_code ec;
    fs::remove(target / std::string(kJournalName), ec);
    (void)io.sync_folder(target);  // or the journal of a finished move comes back
}

}  // namespace

TimeKeeping time_keeping(const fs::path& dir) {
    const fs::path probe = dir / (".tolvan-time-probe-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    ::close(fd);
    // Just after and just before the end of an even and of an odd second: a
    // clock that truncates, rounds or rounds up to any grain up to two seconds
    // loses nearly a whole grain on one of them.
    constexpr std::int64_t kQuarterHour = 900'000'000'000;
    std::optional<std::int64_t> shift;
    std::int64_t worst = 0;
    bool read = true;
    for (const timespec t : {timespec{1'600'000'000, 1}, timespec{1'600'000'000, 999'999'999},
                             timespec{1'600'000'001, 1}, timespec{1'600'000'001, 999'999'999}}) {
        struct stat st {};
        if (::lstat(probe.c_str(), &st) != 0) {
            read = false;
            break;
        }
        // Both times given, as the copies get them (see RelocationIo::set_times).
        const timespec times[2] = {st.st_atim, t};
        if (::utimensat(AT_FDCWD, probe.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(probe.c_str(), &st) != 0) {
            read = false;
            break;
        }
        std::int64_t apart = nanos_of(st.st_mtim) - nanos_of(t);
        // Zones are whole quarter hours apart, and no more than a day.
        if (!shift) shift = (apart + (apart < 0 ? -kQuarterHour : kQuarterHour) / 2) / kQuarterHour * kQuarterHour;
        apart -= *shift;
        worst = std::max(worst, apart < 0 ? -apart : apart);
    }
    ::unlink(probe.c_str());
    // A file system that keeps no time at all, or one this probe cannot read,
    // is taken as exact: its copies are checked again rather than trusted.
    if (!read || !shift || worst > 2'000'000'000 || *shift > 96 * kQuarterHour || *shift < -96 * kQuarterHour)
        return {};
    for (const std::int64_t step : {1LL, 100LL, 1'000LL, 1'000'000LL, 10'000'000LL, 1'000'000'000LL, 2'000'000'000LL})
        if (worst <= step) return {std::chrono::nanoseconds(step), std::chrono::nanoseconds(*shift)};
    return {};
}

void remove_empty_dirs(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> subdirs;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        if (fs::is_directory(it->symlink_status(status_ec)) && !status_ec) subdirs.push_back(it->path());
    }
    for (const auto& sub : subdirs) {
        remove_empty_dirs(sub);
        std::error_code remove_ec;
        fs::remove(sub, remove_ec);
    }
}

nlohmann::ordered_json outcome_json(const RelocationOutcome& o) {
    return {{"files", o.files}, {"bytes", o.bytes}, {"resumed", o.resumed}, {"mtime_failures", o.mtime_failures}};
}

nlohmann::ordered_json progress_json(const Progress& p) {
    return {{"phase", p.phase},
            {"files", p.files},
            {"total_files", p.total_files},
            {"bytes", p.bytes},
            {"total_bytes", p.total_bytes}};
}

std::variant<RelocationOutcome, PreflightBlock> run_blocking(const fs::path& from, const fs::path& to,
                                                             const ProgressFn& progress, const SwitchRoot& switch_root,
                                                             RelocationIo& io) {
    std::error_code ec;
    std::vector<fs::path> made;
    for (fs::path at = to; at.has_relative_path() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path())
        made.push_back(at);
    fs::create_directories(to, ec);
    if (ec) return disk_error(ec.value());
    Journal journal = load_journal(to, from);
    RelocationOutcome outcome;
    outcome.resumed = !journal.verified.empty();
    auto files = list_source_files(from);
    std::uint64_t total_bytes = unique_bytes(files);
    // Probed once: the copies' times are only as fine as the target keeps them.
    const auto grain = time_keeping(to);

    // A move that stopped after "Verified" but before its root switched (the
    // root record could not be written, or the launcher was stopped) left the
    // player on the old folder, who may have played since: the source is
    // listed again and what is new or changed is copied before the switch.
    if (journal.phase != Phase::Purging) {
        if (journal.found) sweep_temporaries(to, files, io);
        // Saved before the first copy, so a cancel always knows what this move wrote.
        Carrier carrier{from, to, journal, io, grain, outcome};
        if (auto failed = carrier.announce(files, 0)) return *failed;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (carrier.carry(files, i) == Carried::Failed) return *carrier.failure;
            outcome.files = add(outcome.files, 1);
            if (progress) progress({"copying", outcome.files, files.size(), outcome.bytes, total_bytes});
        }
        // The player kept the launcher open meanwhile: a world dropped in or a
        // screenshot taken since the listing reaches the new root before the
        // switch, and what was deleted since its copy does not come back
        // there. Listed again until a listing brings nothing new, a few times
        // at most: what comes later stays in the old folder, never purged.
        for (int round = 0; round < kRelistings; ++round) {
            int listing_error = 0;
            auto again = relist_source_files(from, listing_error);
            if (auto failed = check_listing(from, files, listing_error)) return *failed;
            bool changed = carrier.drop_deleted(again);
            carrier.first_copy.clear();
            for (std::size_t i = 0; i < again.size(); ++i) {
                const auto carried = carrier.carry(again, i);
                if (carried == Carried::Failed) return *carrier.failure;
                if (carried != Carried::Copied) continue;
                changed = true;
                if (progress) progress({"copying", i + 1, again.size(), outcome.bytes, unique_bytes(again)});
            }
            files = std::move(again);
            if (!changed) break;
        }
        // An announced name still not verified lost its source before it was
        // carried: a copy a stopped run made of it goes too.
        std::vector<SourceFile> carried;
        std::copy_if(files.begin(), files.end(), std::back_inserter(carried),
                     [&](const SourceFile& file) { return journal.verified.contains(file.rel); });
        carrier.drop_deleted(carried);
        journal.copying.clear();
        outcome.files = files.size();
        total_bytes = unique_bytes(files);
        outcome.bytes = total_bytes;
        // The folder entries of the copies, and the names of the folders
        // that hold them, reach the disk before "Verified" does. A folder
        // that cannot be synced fails the move before anything is purged; a
        // file system that syncs no folders says so with EINVAL.
        std::set<fs::path> folders = std::move(carrier.touched_folders);
        for (const auto& rel : journal.verified) folders.insert(join_rel(to, rel).parent_path());
        for (const auto& folder : folders_to_sync(folders, to, made))
            if (auto synced = io.sync_folder(folder);
                !synced && synced.error() != EINVAL && synced.error() != ENOTSUP && synced.error() != ENOENT)
                return disk_error(synced.error());
        if (auto failed = save(journal, Phase::Copying, to, io)) return *failed;
        if (auto failed = save(journal, Phase::Verified, to, io)) return *failed;
        if (switch_root)
            if (auto failed = switch_root()) return *failed;
        kill_point::reached("relocation.root-switched");
        if (auto failed = save(journal, Phase::Purging, to, io)) return *failed;
    } else if (switch_root) {
        // A move stopped during its purge: the root was switched already, but
        // switching again is harmless and makes sure of it.
        if (auto failed = switch_root()) return *failed;
    }

    if (progress) progress({"purging", files.size(), files.size(), total_bytes, total_bytes});
    purge(journal, from, to, io);
    return outcome;
}

std::optional<PreflightBlock> cancel(const fs::path& app_data, const fs::path& current_root, RelocationIo& io) {
    const auto target = read_pending_target(app_data);
    if (!target) return std::nullopt;
    const Journal journal = load_journal(*target, current_root);
    // A pending move into the current root switched it already: the old
    // folder's purge is what is left, and the copies are the games.
    const bool switched = canonical_or_given(*target) == canonical_or_given(current_root);
    if (journal.phase == Phase::Purging || switched) return block::PurgeBegun{};
    // Killed after the root record was switched, then started on the old
    // folder (the new one was out of reach): the record must stop naming the
    // folder about to be emptied before anything there is deleted.
    if (const auto recorded = read_root_record(app_data);
        recorded && canonical_or_given(*recorded) == canonical_or_given(*target)) {
        const bool is_default = canonical_or_given(current_root) == canonical_or_given(app_data);
        if (is_default) {
            if (auto removed = io.remove(app_data / "content-root.json"); !removed && removed.error() != ENOENT)
                return disk_error(removed.error());
        } else if (auto written = write_root_record(app_data, current_root, io); !written) {
            return disk_error(written.error());
        }
        log::info(kTarget, "content-root: racine enregistr\u00e9e ramen\u00e9e au dossier actuel avant l'annulation",
                  {{"root", lossy_utf8(current_root.string())}});
    }
    // The copies written since the journal's last save are listed as
    // announced (older launchers did not announce them): every file of the
    // source names a copy this move may have written too.
    std::set<std::string> written = journal.verified;
    written.insert(journal.copying.begin(), journal.copying.end());
    if (journal.found)
        for (const auto& file : list_source_files(current_root)) written.insert(file.rel);
    for (const auto& rel : written) {
        const fs::path copy = join_rel(*target, rel);
        (void)io.remove(copy);
        (void)io.remove(part_name(copy));
    }
    {
        std::error_code ec;
        fs::remove(*target / (std::string(kJournalName) + ".tmp"), ec);
    }
    for (const char* top : {"games", "store"}) {
        remove_empty_dirs(*target / top);
        std::error_code ec;
        fs::remove(*target / top, ec);
    }
    std::error_code ec;
    fs::remove(*target / std::string(kJournalName), ec);
    clear_pending(app_data);
    log::info(kTarget, "content-root: d\u00e9placement interrompu annul\u00e9 (source intacte)",
              {{"to", lossy_utf8(target->string())}});
    return std::nullopt;
}

bool interrupted_move_left(const fs::path& app_data, const fs::path& current_root) {
    kill_point::reached("relocation.startup-check");
    for (const char* name : {"content-root.json.tmp", "content-root-pending.json.tmp"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(app_data / name, ec))) return true;
    }
    const auto pending = read_pending_target(app_data);
    if (pending && canonical_or_given(*pending) == canonical_or_given(current_root)) return true;
    if (journal_source(current_root))
        log::warn(kTarget, "content-root: journal sans d\u00e9placement en cours \u2014 ignor\u00e9",
                  {{"root", lossy_utf8(current_root.string())}});
    return false;
}

std::optional<RelocationOutcome> finish_interrupted_purge(const fs::path& app_data, const fs::path& current_root,
                                                          RelocationIo& io) {
    // A journal in the current root past its copy means the root was switched
    // to this folder by a move that did not finish deleting its source.
    // Records cut short while being replaced are of no use to anyone.
    for (const char* name : {"content-root.json.tmp", "content-root-pending.json.tmp"}) {
        std::error_code ec;
        fs::remove(app_data / name, ec);
    }
    const auto source = journal_source(current_root);
    const auto pending = read_pending_target(app_data);
    const bool pending_here = pending && canonical_or_given(*pending) == canonical_or_given(current_root);
    if (!source) {
        // Stopped after the purge, before its record was cleared.
        if (!pending_here) return std::nullopt;
        clear_pending(app_data);
        return RelocationOutcome{0, 0, true, 0};
    }
    // A move into this root leaves its pending record until its purge ends:
    // without it, the journal is not one this launcher is still carrying out.
    if (!pending_here) {
        log::warn(kTarget, "content-root: journal sans d\u00e9placement en cours \u2014 ignor\u00e9",
                  {{"root", lossy_utf8(current_root.string())}});
        return std::nullopt;
    }
    Journal journal = load_journal(current_root, *source);
    if (journal.phase == Phase::Copying) return std::nullopt;
    log::info(kTarget, "content-root: purge interrompue reprise", {{"from", lossy_utf8(source->string())}});
    if (journal.phase == Phase::Verified) (void)save(journal, Phase::Purging, current_root, io);
    RelocationOutcome outcome{journal.verified.size(), 0, true, 0};
    std::vector<SourceFile> copies;
    for (auto& file : list_source_files(current_root))
        if (journal.verified.contains(file.rel)) copies.push_back(std::move(file));
    outcome.bytes = unique_bytes(copies);
    purge(journal, *source, current_root, io);
    clear_pending(app_data);
    return outcome;
}

}  // namespace tolvan::content_root
