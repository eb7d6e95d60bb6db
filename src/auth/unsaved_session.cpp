/*
 * Keeps a small JSON note of a session whose write failed and turns it into an in-memory notice
 * when that session is refused. write_failed puts the note on disk, written drops both note and
 * notice, and take_for moves the note from the file to m_lost, which the hook then emits. The
 * mutex guards m_noted and m_lost; read() takes no lock, so take_for can call it while holding the
 * mutex.
 */
#include "auth/unsaved_session.hpp"

#include <unistd.h>

#include <cerrno>

#include "auth/session.hpp"
#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tolvan::auth {
namespace {

// Far more than the two members ever take.
constexpr std::uint64_t kNoteCap = 4096;

std::string note_json(const UnsavedSessionNote& note) {
    return json::write(nlohmann::ordered_json{{"user_id", note.user_id}, {"renewed_at_ms", note.renewed_at_ms}});
}

}  // namespace

UnsavedSessionRecord::UnsavedSessionRecord(std::filesystem::path file, Clock& clock)
    : m_file(std::move(file)), m_clock(clock) {}

Result<void> UnsavedSessionRecord::write_failed(const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    // Failures at 1000 and 2000 ms keep the note of 1000. An empty id is not noted, since read()
    // would reject such a note.
    if (m_noted || user_id.empty()) return {};
    const UnsavedSessionNote note{user_id, static_cast<std::int64_t>(m_clock.now_ms())};
    if (auto written = write_file_atomically(m_file, note_json(note), FileAccess::OwnerOnly, Durability::Content);
        !written) {
        log::warn(kAuthTarget, "session non enregistrée : la note hors du dossier des données n'a pas pu être écrite",
                  {{"error", written.error().display()}});
        return written;
    }
    // Set only after the write succeeded, so a note that failed is tried again at the next
    // failure.
    m_noted = true;
    return {};
}

void UnsavedSessionRecord::written() {
    std::lock_guard lock(m_mutex);
    m_noted = false;
    m_lost.reset();
    // Done whatever m_noted says: the file may come from an earlier run.
    remove_file();
}

std::optional<UnsavedSessionNote> UnsavedSessionRecord::take_for(const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    auto note = read();
    // A note for another account stays on disk, and m_lost keeps its value.
    if (!note || note->user_id != user_id) return std::nullopt;
    remove_file();
    m_noted = false;
    m_lost = note;
    log::warn(kAuthTarget,
              "session perdue : la session renouvelée n'avait pas pu être enregistrée (le dossier des données la "
              "refusait), le serveur refuse l'ancienne ; reconnexion requise",
              {{"user_id", user_id}, {"renouvelee_ms", note->renewed_at_ms}});
    return note;
}

std::optional<UnsavedSessionNote> UnsavedSessionRecord::lost() const {
    std::lock_guard lock(m_mutex);
    return m_lost;
}

std::optional<UnsavedSessionNote> UnsavedSessionRecord::read() const {
    const auto text = read_stored_record(m_file, kNoteCap);
    if (!text) return std::nullopt;
    auto note = json::read<UnsavedSessionNote>(*text, [](const json::Value& v) -> Result<UnsavedSessionNote> {
        UnsavedSessionNote n;
        json::Record r(v, "struct UnsavedSessionNote");
        r.required("user_id", n.user_id).required("renewed_at_ms", n.renewed_at_ms);
        TRY(r.finish());
        return n;
    });
    if (!note || note->user_id.empty()) return std::nullopt;
    return *note;
}

void UnsavedSessionRecord::remove_file() const {
    // A link in the note's place is removed, not followed.
    if (::unlink(m_file.c_str()) == 0 || errno == ENOENT) return;
    // Copied at once, since building the message may change errno.
    const int err = errno;
    log::warn(kAuthTarget, "note de session non enregistrée : suppression en échec",
              {{"error", error::io("remove " + m_file.string(), err).display()}});
}

nlohmann::ordered_json lost_session_json(const std::optional<UnsavedSessionNote>& notice) {
    if (!notice) return nullptr;
    return {{"user_id", notice->user_id}, {"renewed_at", notice->renewed_at_ms}};
}

std::function<void(const std::string& user_id)> session_refused_hook(EventSink& events,
                                                                     std::shared_ptr<UnsavedSessionRecord> record) {
    // `events` is held by reference and must outlive the hook; the record is shared, so the hook
    // keeps it alive.
    return [&events, record = std::move(record)](const std::string& user_id) {
        emit_session_cleared(events);
        if (!record) return;
        if (auto notice = record->take_for(user_id)) events.emit(kSessionLost, lost_session_json(notice));
    };
}

}  // namespace tolvan::auth
