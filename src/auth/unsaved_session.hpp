#pragma once

// The note of a renewed session that the data folder would not take, kept
// outside that folder (in the per-user runtime folder), so the next start can
// tell the player why the stored session is refused: the server rotated the
// refresh token, the folder kept the spent one. The note holds the account
// and the time of the failed write, never a token; its file is the player's
// alone (0600) and replaced atomically.
//
// The session store notes a failed write and drops the note once a session is
// written. When the stored session is then refused (invalid_grant) for the
// account of the note, the note is taken: its file goes, and the sign-in
// screen is told once ("auth-session-lost", and the command that answers it
// to a page loaded later). Safe from several threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace tolvan::auth {

inline constexpr std::string_view kSessionLost = "auth-session-lost";

struct UnsavedSessionNote {
    std::string user_id;
    // Unix ms of the renewal whose write failed.
    std::int64_t renewed_at_ms = 0;
};

class UnsavedSessionRecord {
public:
    // `file` is in a folder of the player's own; `clock` gives the time noted.
    UnsavedSessionRecord(std::filesystem::path file, Clock& clock);

    // A session of `user_id` could not be written. The first failure of a
    // run of failures is noted (its time is that of the renewal that was
    // lost); a failed note is logged and answered.
    Result<void> write_failed(const std::string& user_id);
    // A session was written: the note goes (the stored session is the newest
    // again), and so does a notice not shown yet.
    void written();
    // The stored session of `user_id` was refused: the note, when it is for
    // that account, becomes the notice (logged as a WARN) and its file goes.
    std::optional<UnsavedSessionNote> take_for(const std::string& user_id);
    // The notice taken in this run and not yet followed by a written session.
    std::optional<UnsavedSessionNote> lost() const;

    // The note on disk; none when absent or unreadable.
    std::optional<UnsavedSessionNote> read() const;
    const std::filesystem::path& path() const { return m_file; }

private:
    void remove_file() const;

    std::filesystem::path m_file;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    bool m_noted = false;
    std::optional<UnsavedSessionNote> m_lost;
};

// {"user_id", "renewed_at"}, or null without a notice.
nlohmann::ordered_json lost_session_json(const std::optional<UnsavedSessionNote>& notice);

// The hook run after a session was dropped for invalid_grant: the null
// session to the page, then, when `record` holds a note for that account,
// "auth-session-lost" with it. `record` may be null.
std::function<void(const std::string& user_id)> session_refused_hook(EventSink& events,
                                                                     std::shared_ptr<UnsavedSessionRecord> record);

}  // namespace tolvan::auth
