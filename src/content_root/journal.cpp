/*
 * Keeps the records that let an interrupted move of the game folder resume, and lists the files
 * such a move covers. A pending record in the application data folder names the target, and the
 * journal inside that target names both folders, the phase and the files already verified. A
 * journal that is unreadable, names a refused path or belongs to another pair of folders is
 * swapped for a fresh one, so the move starts over instead of failing. The listing walks "games"
 * and "store" into one sorted vector that the size and name checks work on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "content_root/content_root.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/text.hpp"

namespace tolvan::content_root {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::content_root";
// Kept in the application data folder, because the journal can only be found once the target is
// known.
constexpr std::string_view kPendingName = "content-root-pending.json";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// These spellings must match the table in parse_journal: a phase written here but unknown there
// makes the whole journal unreadable and restarts the move.
std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Copying: return "Copying";
        case Phase::Verified: return "Verified";
        case Phase::Purging: return "Purging";
    }
    return "Copying";
}

struct StoredJournal {
    std::uint32_t schema = 0;
    std::string from;
    std::string to;
    Phase phase = Phase::Copying;
    std::vector<std::string> verified;
    std::vector<std::string> copying;
};

Result<StoredJournal> parse_journal(std::string_view text) {
    return json::read<StoredJournal>(text, [](const json::Value& v) -> Result<StoredJournal> {
        StoredJournal out;
        json::Record r(v, "struct Journal");
        // journal_text always writes the required keys but leaves "copying" out when no copy is in
        // flight, hence its default.
        r.required("schema", out.schema)
            .required("from", out.from)
            .required("to", out.to)
            .custom("phase", true,
                    [&out](const json::Value& p) -> Result<void> {
                        out.phase = TRY(json::decode_variant<Phase>(
                            p, "RelocationPhase",
                            {{"Copying", Phase::Copying}, {"Verified", Phase::Verified}, {"Purging", Phase::Purging}}));
                        return {};
                    })
            .required("verified", out.verified)
            .defaulted("copying", out.copying);
        TRY(r.finish());
        return out;
    });
}

// An absolute path without NUL nor "." / ".." components, as every folder a
// record names must be.
bool is_plain_absolute(std::string_view text) {
    // System calls stop at a NUL, so a path holding one would open something other than the path
    // checked here.
    if (text.empty() || text.size() > PATH_MAX || text.front() != '/' || text.find('\0') != std::string_view::npos)
        return false;
    // Compares whole components, so "/a/../b" is refused while "/a/..b" passes. relative_path()
    // drops the leading "/", which leaves "/" alone with nothing to test.
    for (const auto& part : fs::path(text).relative_path())
        if (part == "." || part == "..") return false;
    return true;
}

// The first path of a stored journal that no move can have written, if any.
std::optional<std::string> refused_path(const StoredJournal& stored) {
    if (!is_plain_absolute(stored.from)) return stored.from;
    if (!is_plain_absolute(stored.to)) return stored.to;
    for (const auto* names : {&stored.verified, &stored.copying})
        for (const auto& rel : *names)
            if (!is_move_rel(rel)) return rel;
    return std::nullopt;
}

void log_refused(const fs::path& target, const std::string& path) {
    log::warn(kTarget,
              "content-root: journal illisible (chemin refus\u00e9) \u2014 reprise \u00e0 z\u00e9ro (source intacte)",
              {{"journal", path_text(target / std::string(kJournalName))}, {"path", log::escape_control(path)}});
}

// Writes `text` to "<path>.tmp", flushes it and renames it over `path`.
IoResult<void> write_replacing(const fs::path& path, std::string_view text, RelocationIo& io) {
    // The temporary sits in the same folder, so the rename replaces the name in one step and a
    // reader finds either the old record or the complete new one. A failure before the rename
    // leaves the old record untouched.
    fs::path temp = path;
    temp += ".tmp";
    const auto created = io.create(temp);
    if (!created) return std::unexpected(created.error());
    const int fd = *created;
    auto written = io.write_all(fd, text);
    // The flush has to come before the rename: otherwise a power cut could leave the final name
    // pointing at missing or partial data.
    if (written) written = io.sync(fd);
    io.close(fd);
    if (!written) return written;
    kill_point::reached("relocation.record-before-rename", path.filename().string());
    if (auto renamed = io.rename(temp, path); !renamed) return renamed;
    (void)io.sync_folder(path.parent_path());  // a lost folder entry only costs a re-copy
    return {};
}

struct Walk {
    std::vector<SourceFile> files;
    int first_error = 0;
    bool quiet = false;
};

// Keeps the first error only. ENOENT does not count, since a top folder may be absent and an entry
// can vanish between being listed and being examined.
void note_error(Walk& out, int error) {
    if (error != 0 && error != ENOENT && out.first_error == 0) out.first_error = error;
}

void warn_unless_quiet(const Walk& out, std::string_view message, const fs::path& path) {
    if (!out.quiet) log::warn(kTarget, message, {{"path", path_text(path)}});
}

// The regular files below `root`/`top`, never through a link. The top folder
// is the root's own and is opened as it stands.
void walk(const fs::path& root, const char* top, Walk& out) {
    auto walked = walk_beneath(
        root / top, root / top,
        [&](const WalkEntry& entry) {
            const auto mode = entry.status.st_mode;
            if (S_ISLNK(mode)) {
                warn_unless_quiet(out, "content-root: lien symbolique ignor\u00e9", entry.path);
                return WalkStep::Skip;
            }
            if (S_ISDIR(mode)) return WalkStep::Continue;
            if (!S_ISREG(mode)) {
                // A FIFO or a socket holds no game data, and opening one would block the move.
                warn_unless_quiet(out, "content-root: fichier sp\u00e9cial ignor\u00e9", entry.path);
                return WalkStep::Skip;
            }
            // Raw bytes: a name that is not UTF-8 must still name its file. The
            // journal writes it lossily, so such a file is copied again on resume.
            std::string rel;
            // With root "/data", "/data/games/a/b.bin" becomes "games/a/b.bin", the form that
            // is_move_rel accepts and the journal stores.
            for (const auto& part : entry.path.lexically_relative(root)) {
                if (!rel.empty()) rel += '/';
                rel += part.string();
            }
            const auto& st = entry.status;
            // Device and inode together identify a file, which lets unique_bytes count hard-linked
            // names once. st_blocks is in 512-byte units on Linux whatever the filesystem's block
            // size, so the last value is the space allocated, which for a sparse file is below its
            // size.
            out.files.push_back({std::move(rel), static_cast<std::uint64_t>(st.st_size),
                                 static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_nlink),
                                 static_cast<std::uint64_t>(st.st_blocks) * 512});
            return WalkStep::Continue;
        },
        [&out](const fs::path&, int error) { note_error(out, error); });
    if (walked) return;
    const auto* io = walked.error().as<errors::Io>();
    // A failure without a system error code is recorded as EIO, so that it cannot pass for a
    // complete listing.
    note_error(out, io && io->failure.os_error ? *io->failure.os_error : EIO);
}

}  // namespace

std::string block_message(const PreflightBlock& b) {
    if (const auto* x = std::get_if<block::InvalidTarget>(&b))
        return "dossier cible invalide : " + target_error_message(x->error);
    if (const auto* x = std::get_if<block::GameRunning>(&b))
        return "un jeu est en cours (" + x->slug + ") \u2014 ferme-le avant de d\u00e9placer";
    if (const auto* x = std::get_if<block::Busy>(&b)) return x->text;
    if (const auto* x = std::get_if<block::CaseConflict>(&b))
        return "le dossier choisi ne distingue pas majuscules et minuscules, et deux fichiers n'y diff\u00e8rent que "
               "par la casse (" +
               x->path + ") \u2014 choisis un dossier sur un autre disque";
    if (const auto* x = std::get_if<block::RefusedName>(&b))
        return "le disque du dossier choisi refuse le caract\u00e8re \u00ab " + x->character + " \u00bb dans un nom (" +
               x->path + ") \u2014 renomme ce fichier ou son dossier, ou choisis un dossier sur un autre disque";
    if (std::holds_alternative<block::PurgeBegun>(b))
        return "le d\u00e9placement ne peut plus \u00eatre annul\u00e9 : tes jeux sont d\u00e9j\u00e0 dans le "
               "nouveau dossier et l'ancien est en cours de vidage \u2014 reprends le d\u00e9placement pour le "
               "terminer";
    if (std::holds_alternative<block::AlreadyCurrent>(b))
        return "le dossier choisi est d\u00e9j\u00e0 la racine actuelle";
    if (std::holds_alternative<block::OverlapsCurrent>(b))
        return "le dossier choisi est dans le dossier de jeux actuel, ou le contient";
    if (std::holds_alternative<block::NotEmpty>(b))
        return "le dossier choisi n'est pas vide \u2014 choisis un dossier vide ou un nouveau sous-dossier";
    if (const auto* x = std::get_if<block::InsufficientSpace>(&b))
        return "espace insuffisant : il faut " + human_size(x->needed) + " et il reste " + human_size(x->available);
    if (const auto* x = std::get_if<block::CopyMismatch>(&b))
        return "copie invalide pour " + x->path +
               " \u2014 d\u00e9placement interrompu, rien n'a \u00e9t\u00e9 supprim\u00e9";
    // The other alternatives must have returned above: std::get throws std::bad_variant_access for
    // them, so a new kind of block needs its own branch before this line.
    return "erreur disque : " + std::get<block::DiskError>(b).text;
}

PreflightBlock disk_error(int errno_value) {
    // strerror may reuse its buffer on a later call, so the text is copied at once. On Linux, 2
    // gives "No such file or directory (os error 2)".
    return block::DiskError{std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) +
                            ")"};
}

// Adds a tenth as margin, held between 512 MiB and 5 GiB. Nothing remaining still asks for 512
// MiB, 20 GiB asks for 22 GiB, and 100 GiB asks for 105 GiB because its tenth is cut to 5.
std::uint64_t bytes_needed(std::uint64_t remaining) {
    constexpr std::uint64_t kMin = 536'870'912;
    constexpr std::uint64_t kMax = 5'368'709'120;
    const std::uint64_t margin = std::clamp(remaining / 10, kMin, kMax);
    // Tested before adding: unsigned addition would wrap to a small number and let the space check
    // pass.
    return remaining > UINT64_MAX - margin ? UINT64_MAX : remaining + margin;
}

namespace {

std::vector<SourceFile> list_walked(const fs::path& root, Walk& walked) {
    for (const char* top : {"games", "store"}) walk(root, top, walked);
    // Directory order is up to the filesystem; sorting makes the first name a check reports the
    // same for the same files.
    std::sort(walked.files.begin(), walked.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
    return std::move(walked.files);
}

}  // namespace

std::vector<SourceFile> list_source_files(const fs::path& root) {
    Walk walked;
    // Walk errors are dropped here. A caller that must know whether the list is complete needs
    // relist_source_files, which hands the first one back.
    return list_walked(root, walked);
}

std::vector<SourceFile> relist_source_files(const fs::path& root, int& first_error) {
    Walk walked{{}, 0, true};
    auto files = list_walked(root, walked);
    first_error = walked.first_error;
    return files;
}

bool is_move_rel(std::string_view rel) {
    // Longer than any path the system can open: no move wrote it.
    if (rel.size() > PATH_MAX) return false;
    if (!rel.starts_with("games/") && !rel.starts_with("store/")) return false;
    std::size_t start = 0;
    // The test is <= so that a trailing slash yields one last empty piece: "games/" splits into
    // "games" and "" and is refused, as is "games//a".
    while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const auto piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece.size() > NAME_MAX || piece == "." || piece == ".." ||
            piece.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::uint64_t unique_bytes(const std::vector<SourceFile>& files) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::uint64_t sum = 0;
    for (const auto& f : files) {
        // A file with a single name never enters the set. Two listed names of one 100-byte inode
        // add 100, not 200.
        if (f.links > 1 && !seen.emplace(f.dev, f.ino).second) continue;
        sum = f.size > UINT64_MAX - sum ? UINT64_MAX : sum + f.size;
    }
    return sum;
}

std::optional<std::string> first_case_pair(const std::vector<SourceFile>& files) {
    std::set<std::string> folded;
    // For "games/A.dat" and "games/a.dat" the second insert fails, so the later name of the pair
    // is returned.
    for (const auto& f : files) {
        if (!folded.insert(ascii_lower(f.rel)).second) return f.rel;
    }
    return std::nullopt;
}

fs::path join_rel(const fs::path& root, std::string_view rel) {
    fs::path out = root;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const auto piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An absolute right-hand side would make operator/= discard root; a piece never contains a
        // slash, so that cannot happen. A ".." is not filtered here, so a name read from disk has
        // to pass is_move_rel first.
        if (!piece.empty()) out /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

Journal new_journal(const fs::path& from, const fs::path& to) { return Journal{from, to, Phase::Copying, {}, {}}; }

// Without a usable journal the result is a fresh one in the Copying phase with nothing verified,
// so every file counts as still to copy.
Journal load_journal(const fs::path& target, const fs::path& source) {
    const auto text = read_stored_record(target / std::string(kJournalName));
    if (!text) return new_journal(source, target);
    auto stored = parse_journal(*text);
    if (!stored) {
        log::warn(kTarget, "content-root: journal illisible \u2014 reprise \u00e0 z\u00e9ro (source intacte)");
        return new_journal(source, target);
    }
    if (const auto refused = refused_path(*stored)) {
        log_refused(target, *refused);
        return new_journal(source, target);
    }
    // Both sides go through canonical_or_given so that two spellings of one folder can match.
    // Without this comparison, files verified for another source would count as already copied.
    if (stored->schema != 1 || canonical_or_given(stored->from) != canonical_or_given(source) ||
        canonical_or_given(stored->to) != canonical_or_given(target)) {
        log::warn(kTarget, "content-root: journal d'un autre d\u00e9placement \u2014 reprise \u00e0 z\u00e9ro");
        return new_journal(source, target);
    }
    // The trailing true marks a journal read from disk, which makes preflight accept a target that
    // already holds entries.
    Journal out{stored->from, stored->to, stored->phase, {}, {}, true};
    out.verified.insert(stored->verified.begin(), stored->verified.end());
    out.copying.insert(stored->copying.begin(), stored->copying.end());
    return out;
}

// For callers that do not know the source: only the target is compared, whereas load_journal needs
// both folders to match.
std::optional<fs::path> journal_source(const fs::path& target) {
    const auto text = read_stored_record(target / std::string(kJournalName));
    if (!text) return std::nullopt;
    const auto stored = parse_journal(*text);
    if (!stored || stored->schema != 1 || canonical_or_given(stored->to) != canonical_or_given(target))
        return std::nullopt;
    if (const auto refused = refused_path(*stored)) {
        log_refused(target, *refused);
        return std::nullopt;
    }
    return fs::path(stored->from);
}

std::string journal_text(const Journal& journal) {
    nlohmann::ordered_json j;
    // load_journal and journal_source accept schema 1 only, so this number and their tests must
    // change together.
    j["schema"] = 1;
    j["from"] = path_text(journal.from);
    j["to"] = path_text(journal.to);
    j["phase"] = phase_name(journal.phase);
    j["verified"] = nlohmann::ordered_json::array();
    for (const auto& rel : journal.verified) j["verified"].push_back(rel);
    // Written only while copies are under way: a journal without copies in
    // flight keeps the form older launchers wrote.
    if (!journal.copying.empty()) {
        j["copying"] = nlohmann::ordered_json::array();
        for (const auto& rel : journal.copying) j["copying"].push_back(rel);
    }
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would throw.
    // The false keeps other non-ASCII characters readable instead of escaping them.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

IoResult<void> save_journal(const Journal& journal, const fs::path& target, RelocationIo& io) {
    return write_replacing(target / std::string(kJournalName), journal_text(journal), io);
}

std::optional<fs::path> read_pending_target(const fs::path& app_data) {
    const auto text = read_stored_record(app_data / std::string(kPendingName));
    if (!text) return std::nullopt;
    struct Pending {
        std::uint32_t schema = 0;
        std::string to;
    };
    auto pending = json::read<Pending>(*text, [](const json::Value& v) -> Result<Pending> {
        Pending out;
        json::Record r(v, "struct Pending");
        r.required("schema", out.schema).required("to", out.to);
        TRY(r.finish());
        return out;
    });
    if (!pending || !is_plain_absolute(pending->to)) return std::nullopt;
    return fs::path(pending->to);
}

std::optional<RelocationProgress> read_pending(const fs::path& app_data, const fs::path& current_root) {
    const auto to = read_pending_target(app_data);
    if (!to) return std::nullopt;
    if (canonical_or_given(*to) == canonical_or_given(current_root)) {
        // The root was switched and the old folder's purge is unfinished:
        // the journal there is this move's, whose source it names, and every
        // file of it is copied.
        const auto source = journal_source(*to);
        // current_root is now the target and would not match the recorded source, so the journal's
        // own source is passed. With 40 verified files this reports 40 of 40.
        const auto journal = load_journal(*to, source ? *source : current_root);
        return RelocationProgress{path_text(*to), journal.verified.size(), journal.verified.size()};
    }
    const auto journal = load_journal(*to, current_root);
    // The total is counted afresh from the source, so it follows files added or removed since the
    // move began.
    return RelocationProgress{path_text(*to), journal.verified.size(), list_source_files(current_root).size()};
}

// read_pending_target ignores a record whose path is not plain and absolute, so target must be
// both.
IoResult<void> write_pending(const fs::path& app_data, const fs::path& target, RelocationIo& io) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["to"] = path_text(target);
    return write_replacing(app_data / std::string(kPendingName),
                           j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), io);
}

std::optional<fs::path> read_root_record(const fs::path& app_data) {
    const auto text = read_stored_record(app_data / "content-root.json");
    if (!text) return std::nullopt;
    // The false turns exceptions off: malformed text yields a discarded value, which is not an
    // object and so ends like a missing record.
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    const auto root = record.find("root");
    if (root == record.end() || !root->is_string()) return std::nullopt;
    return fs::path(root->get<std::string>());
}

IoResult<void> write_root_record(const fs::path& app_data, const fs::path& root, RelocationIo& io) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["root"] = path_text(root);
    return write_replacing(app_data / "content-root.json",
                           j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), io);
}

void clear_pending(const fs::path& app_data) {
    std::error_code ec;
    // An absent file is no error, and the error_code overload does not throw. If the removal
    // fails, the move is still reported as pending.
    fs::remove(app_data / std::string(kPendingName), ec);
}

}  // namespace tolvan::content_root
