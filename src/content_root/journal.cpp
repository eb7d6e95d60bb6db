#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "content_root/content_root.hpp"
#include "core/json.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::content_root {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::content_root";
constexpr std::string_view kPendingName = "content-root-pending.json";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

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
};

Result<StoredJournal> parse_journal(std::string_view text) {
    return json::read<StoredJournal>(text, [](const json::Value& v) -> Result<StoredJournal> {
        StoredJournal out;
        json::Record r(v, "struct Journal");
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
            .required("verified", out.verified);
        TRY(r.finish());
        return out;
    });
}

// Writes `text` to "<path>.tmp", flushes it and renames it over `path`.
IoResult<void> write_replacing(const fs::path& path, std::string_view text, RelocationIo& io) {
    fs::path temp = path;
    temp += ".tmp";
    const auto created = io.create(temp);
    if (!created) return std::unexpected(created.error());
    const int fd = *created;
    auto written = io.write_all(fd, text);
    if (written) written = io.sync(fd);
    io.close(fd);
    if (!written) return written;
    kill_point::reached("relocation.record-before-rename", path.filename().string());
    if (auto renamed = io.rename(temp, path); !renamed) return renamed;
    (void)io.sync_folder(path.parent_path());  // a lost folder entry only costs a re-copy
    return {};
}

void walk(const fs::path& dir, const fs::path& root, std::vector<SourceFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec) continue;
        if (fs::is_symlink(status)) {
            log::warn(kTarget, "content-root: lien symbolique ignor\u00e9", {{"path", path_text(it->path())}});
            continue;
        }
        if (fs::is_directory(status)) {
            walk(it->path(), root, out);
            continue;
        }
        // Raw bytes: a name that is not UTF-8 must still name its file. The
        // journal writes it lossily, so such a file is copied again on resume.
        std::string rel;
        for (const auto& part : it->path().lexically_relative(root)) {
            if (!rel.empty()) rel += '/';
            rel += part.string();
        }
        const auto size = it->file_size(status_ec);
        out.push_back({std::move(rel), status_ec ? 0 : size});
    }
}

}  // namespace

std::string block_message(const PreflightBlock& b) {
    if (const auto* x = std::get_if<block::InvalidTarget>(&b))
        return "dossier cible invalide : " + target_error_message(x->error);
    if (const auto* x = std::get_if<block::GameRunning>(&b))
        return "un jeu est en cours (" + x->slug + ") \u2014 ferme-le avant de d\u00e9placer";
    if (std::holds_alternative<block::AlreadyCurrent>(b)) return "le dossier choisi est d\u00e9j\u00e0 la racine actuelle";
    if (std::holds_alternative<block::OverlapsCurrent>(b))
        return "le dossier choisi est dans le dossier de jeux actuel, ou le contient";
    if (std::holds_alternative<block::NotEmpty>(b))
        return "le dossier choisi n'est pas vide \u2014 choisis un dossier vide ou un nouveau sous-dossier";
    if (const auto* x = std::get_if<block::InsufficientSpace>(&b))
        return "espace insuffisant : il faut " + human_size(x->needed) + " et il reste " + human_size(x->available);
    if (const auto* x = std::get_if<block::CopyMismatch>(&b))
        return "copie invalide pour " + x->path + " \u2014 d\u00e9placement interrompu, rien n'a \u00e9t\u00e9 supprim\u00e9";
    return "erreur disque : " + std::get<block::DiskError>(b).text;
}

PreflightBlock disk_error(int errno_value) {
    return block::DiskError{std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")"};
}

std::uint64_t bytes_needed(std::uint64_t remaining) {
    if (remaining == 0) return 0;
    constexpr std::uint64_t kMin = 536'870'912;
    constexpr std::uint64_t kMax = 5'368'709'120;
    const std::uint64_t margin = std::clamp(remaining / 10, kMin, kMax);
    return remaining > UINT64_MAX - margin ? UINT64_MAX : remaining + margin;
}

std::vector<SourceFile> list_source_files(const fs::path& root) {
    std::vector<SourceFile> out;
    for (const char* top : {"games", "store"}) walk(root / top, root, out);
    std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
    return out;
}

fs::path join_rel(const fs::path& root, std::string_view rel) {
    fs::path out = root;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const auto piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) out /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

Journal new_journal(const fs::path& from, const fs::path& to) { return Journal{from, to, Phase::Copying, {}}; }

Journal load_journal(const fs::path& target, const fs::path& source) {
    const auto text = read_text(target / std::string(kJournalName));
    if (!text) return new_journal(source, target);
    auto stored = parse_journal(*text);
    if (!stored) {
        log::warn(kTarget, "content-root: journal illisible \u2014 reprise \u00e0 z\u00e9ro (source intacte)");
        return new_journal(source, target);
    }
    if (stored->schema != 1 || canonical_or_given(stored->from) != canonical_or_given(source) ||
        canonical_or_given(stored->to) != canonical_or_given(target)) {
        log::warn(kTarget, "content-root: journal d'un autre d\u00e9placement \u2014 reprise \u00e0 z\u00e9ro");
        return new_journal(source, target);
    }
    Journal out{stored->from, stored->to, stored->phase, {}, true};
    out.verified.insert(stored->verified.begin(), stored->verified.end());
    return out;
}

std::optional<fs::path> journal_source(const fs::path& target) {
    const auto text = read_text(target / std::string(kJournalName));
    if (!text) return std::nullopt;
    const auto stored = parse_journal(*text);
    if (!stored || stored->schema != 1 || canonical_or_given(stored->to) != canonical_or_given(target))
        return std::nullopt;
    return fs::path(stored->from);
}

std::string journal_text(const Journal& journal) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["from"] = path_text(journal.from);
    j["to"] = path_text(journal.to);
    j["phase"] = phase_name(journal.phase);
    j["verified"] = nlohmann::ordered_json::array();
    for (const auto& rel : journal.verified) j["verified"].push_back(rel);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

IoResult<void> save_journal(const Journal& journal, const fs::path& target, RelocationIo& io) {
    return write_replacing(target / std::string(kJournalName), journal_text(journal), io);
}

std::optional<fs::path> read_pending_target(const fs::path& app_data) {
    const auto text = read_text(app_data / std::string(kPendingName));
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
    if (!pending) return std::nullopt;
    return fs::path(pending->to);
}

std::optional<RelocationProgress> read_pending(const fs::path& app_data, const fs::path& current_root) {
    const auto to = read_pending_target(app_data);
    if (!to) return std::nullopt;
    const auto journal = load_journal(*to, current_root);
    return RelocationProgress{path_text(*to), journal.verified.size(), list_source_files(current_root).size()};
}

IoResult<void> write_pending(const fs::path& app_data, const fs::path& target, RelocationIo& io) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["to"] = path_text(target);
    return write_replacing(app_data / std::string(kPendingName),
                           j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), io);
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
    fs::remove(app_data / std::string(kPendingName), ec);
}

}  // namespace tolvan::content_root
