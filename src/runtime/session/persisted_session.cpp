/*
 * Stores each running game as a JSON file named after its slug and reads them back at the next
 * start. write_record and delete_record both go through session_path, so the same slug leads to
 * the same file. load_all reads the folder, passes each text to parse_record and removes the files
 * it cannot use, so a bad record is reported once rather than at each start. to_text and
 * parse_record must agree on member names and on which ones may be absent.
 */
#include "runtime/session/persisted_session.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/text.hpp"

namespace tolvan::runtime::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::persisted_session";

// Keeps letters, digits and "-", and turns each other character into "_": "my.game" becomes
// "my_game". No dot or separator survives, so a slug cannot add a folder level to the path.
std::string file_stem(const std::string& slug) {
    std::string out;
    for (std::size_t k = 0; k < slug.size(); ++k) {
        const auto c = static_cast<unsigned char>(slug[k]);
        if (std::isalnum(c) || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '_';
            // One "_" per character, also for a character of several bytes.
            if (c >= 0x80)
                while (k + 1 < slug.size() && (static_cast<unsigned char>(slug[k + 1]) & 0xC0) == 0x80) ++k;
        }
    }
    return out;
}

// A null join counts as no join and leaves out unset. out is assigned only after finish()
// succeeds, so a failed decode leaves no half-filled value behind.
Result<void> decode_join(const json::Value& v, std::optional<PersistedJoin>& out) {
    if (v.is_null()) return {};
    PersistedJoin j;
    json::Record r(v, "struct PersistedJoin");
    r.required("server_name", j.server_name).optional("channel", j.channel).required("joinable", j.joinable);
    TRY(r.finish());
    out = std::move(j);
    return {};
}

}  // namespace

fs::path session_path(const fs::path& app_data, const std::string& slug) {
    return app_data / "active-sessions" / (file_stem(slug) + ".json");
}

// Unset optional members are left out rather than written as null, and parse_record reads those
// same members as optional. A new member must be added in both functions.
std::string to_text(const PersistedSession& s) {
    nlohmann::ordered_json o;
    o["schema_version"] = s.schema_version;
    o["game_slug"] = s.game_slug;
    o["channel"] = s.channel;
    if (s.game_version) o["game_version"] = *s.game_version;
    o["pid"] = s.pid;
    o["process_start_time"] = s.process_start_time;
    o["session_id"] = s.session_id;
    o["runtime_kind"] = s.runtime_kind;
    o["launched_at"] = s.launched_at;
    if (s.profile_id) o["profile_id"] = *s.profile_id;
    if (s.profile_username) o["profile_username"] = *s.profile_username;
    if (s.join) {
        nlohmann::ordered_json j;
        j["server_name"] = s.join->server_name;
        if (s.join->channel) j["channel"] = *s.join->channel;
        j["joinable"] = s.join->joinable;
        o["join"] = std::move(j);
    }
    return json::write(o, 2);
}

Result<PersistedSession> parse_record(std::string_view text) {
    return json::read<PersistedSession>(text, [](const json::Value& v) -> Result<PersistedSession> {
        PersistedSession s;
        json::Record r(v, "struct PersistedSession");
        r.required("schema_version", s.schema_version)
            .required("game_slug", s.game_slug)
            .required("channel", s.channel)
            .optional("game_version", s.game_version)
            .required("pid", s.pid)
            .required("process_start_time", s.process_start_time)
            .required("session_id", s.session_id)
            .required("runtime_kind", s.runtime_kind)
            .required("launched_at", s.launched_at)
            .optional("profile_id", s.profile_id)
            .optional("profile_username", s.profile_username)
            .custom("join", false, [&](const json::Value& j) { return decode_join(j, s.join); });
        // Problems with the members are checked here, so the record is returned only once they
        // have all been read.
        TRY(r.finish());
        return s;
    });
}

// The file name depends on the slug alone, so writing again for the same game replaces its record.
// The folder is created first, as the atomic write needs it to exist.
Result<void> write_record(const fs::path& app_data, const PersistedSession& record) {
    const auto path = session_path(app_data, record.game_slug);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(error::io("create " + path.parent_path().string(), ec));
    // Only the owner may read the file, since it holds the session id. Durability covers the name
    // as well as the content, as the record has to be found by a later launcher.
    return write_file_atomically(path, to_text(record), FileAccess::OwnerOnly, Durability::ContentAndName);
}

// Each file passes three gates in turn: read, parse, schema version. Failing one deletes that file
// and moves on to the next, so one bad record does not hide the others. A missing folder gives an
// empty list.
std::vector<PersistedSession> load_all(const fs::path& app_data) {
    std::vector<PersistedSession> out;
    std::error_code ec;
    // A linked folder is not ours: the unreadable records it holds are never
    // deleted, nor its records read.
    const auto folder = stat_beneath(app_data, "active-sessions");
    if (!folder || !*folder || !S_ISDIR((*folder)->st_mode)) return out;
    // Only the file name is reused, joined to the fixed folder under app_data. A failed removal is
    // ignored; the file is then met again at the next load.
    const auto remove = [&app_data](const fs::path& path) {
        (void)remove_beneath(app_data, fs::path("active-sessions") / path.filename());
    };
    fs::directory_iterator it(app_data / "active-sessions", ec);
    if (ec) return out;
    for (const auto& entry : it) {
        const auto path = entry.path();
        // Other files are skipped without being deleted. The comparison ignores case, so
        // "GAME.JSON" is read too.
        if (!iequals_ascii(path.extension().string(), ".json")) continue;
        // The size limit keeps a huge file from being loaded whole, and a link in place of a
        // record is refused and handled as unreadable.
        const auto text = read_whole_file(path, kMaxRecordBytes, Links::Refuse);
        if (!text) {
            log::warn(kTarget, "persisted_session: unreadable, discarding",
                      {{"path", path.string()}, {"error", text.error().display()}});
            remove(path);
            continue;
        }
        auto record = parse_record(*text);
        if (!record) {
            log::warn(kTarget, "persisted_session: parse failed, discarding",
                      {{"path", path.string()}, {"error", error::detail_text(record.error())}});
            remove(path);
            continue;
        }
        // Checked after parsing, so a record of another version that also lacks a required member
        // is logged as a parse failure instead.
        if (record->schema_version != 1) {
            log::warn(kTarget, "persisted_session: incompatible schema_version, discarding",
                      {{"path", path.string()}, {"got", record->schema_version}, {"expected", 1}});
            remove(path);
            continue;
        }
        out.push_back(std::move(*record));
    }
    return out;
}

// The slug goes through the same naming as in write_record, so callers pass the plain slug. A
// failure is logged and not returned, because callers go on with their clean-up either way.
void delete_record(const fs::path& app_data, const std::string& slug) {
    const auto path = session_path(app_data, slug);
    if (const auto removed = remove_beneath(app_data, fs::path("active-sessions") / path.filename()); !removed)
        log::warn(kTarget, "persisted_session: delete failed (best-effort)",
                  {{"path", path.string()}, {"error", removed.error().display()}});
}

}  // namespace tolvan::runtime::session
