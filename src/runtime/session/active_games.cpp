/*
 * Keeps the table of games that are starting or running, one entry per slug, with the process
 * filled in once it is known. A launch first calls reserve(), which blocks a second launch of the
 * same slug, then commits the reservation with the pid and start time; a reservation dropped
 * uncommitted takes its entry away again. The mutex guards the table alone: process look-ups,
 * kills and record deletions work on a snapshot with the lock released.
 */
#include "runtime/session/active_games.hpp"

#include "core/log.hpp"
#include "runtime/session/persisted_session.hpp"

namespace tolvan::runtime::session {

ActiveReservation::ActiveReservation(ActiveReservation&& other) noexcept
    : m_registry(std::move(other.m_registry)), m_slug(std::move(other.m_slug)), m_committed(other.m_committed) {
    // The source is left without a registry, so its destructor cannot remove the entry that now
    // belongs to this object.
    other.m_registry.reset();
}

ActiveReservation::~ActiveReservation() {
    if (m_registry && !m_committed) m_registry->unregister(m_slug);
}

void ActiveReservation::commit(std::uint32_t pid, std::uint64_t start_time) {
    // Does nothing on a moved-from reservation or on a second call; the first process recorded
    // stands.
    if (!m_registry || m_committed) return;
    m_registry->set_process(m_slug, {pid, start_time});
    m_committed = true;
}

std::optional<ActiveReservation> ActiveGames::reserve(const std::string& slug) {
    std::lock_guard lock(m_mutex);
    // A bare reservation counts as taken as well. Test and insertion share one lock, so of two
    // simultaneous launches only one gets the slug.
    if (m_entries.contains(slug)) return std::nullopt;
    m_entries.emplace(slug, std::nullopt);
    return ActiveReservation(shared_from_this(), slug);
}

void ActiveGames::set_process(const std::string& slug, Process process) {
    std::lock_guard lock(m_mutex);
    // The entry may have vanished (everything killed meanwhile): re-create it.
    m_entries[slug] = process;
}

void ActiveGames::register_game(const std::string& slug, std::uint32_t pid, std::uint64_t start_time) {
    set_process(slug, {pid, start_time});
}

void ActiveGames::unregister(const std::string& slug) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(slug);
}

bool ActiveGames::is_active(const std::string& slug) const {
    std::lock_guard lock(m_mutex);
    // True from the reservation on, whereas snapshot() lists a game only once its process is set.
    return m_entries.contains(slug);
}

std::vector<ActiveEntry> ActiveGames::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::vector<ActiveEntry> out;
    for (const auto& [slug, process] : m_entries)
        if (process) out.push_back({slug, process->pid, process->start_time});
    return out;
}

std::vector<ActiveEntry> ActiveGames::list_live(const platform::ProcessTable& processes) {
    std::vector<ActiveEntry> dead;
    for (const auto& entry : snapshot())
        if (!processes.start_time(entry.pid)) dead.push_back(entry);
    if (!dead.empty()) {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : dead) {
            auto it = m_entries.find(entry.slug);
            // The lock was released since the snapshot: the entry may be gone, or be a new
            // reservation without a process, which must survive.
            if (it == m_entries.end() || !it->second) continue;
            log::info("tolvan_launcher_lib::runtime::active",
                      "active: process mort sans game-exited — entrée purgée du registry", {{"slug", entry.slug}});
            m_entries.erase(it);
        }
    }
    return snapshot();
}

void ActiveGames::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace tolvan::runtime::session

namespace tolvan::runtime::session {

std::size_t ActiveGames::kill_all(platform::ProcessTable& processes,
                                  const std::optional<std::filesystem::path>& app_data) {
    // Taken before clear(), because the record deletion below still needs the slugs.
    const auto games = snapshot();
    for (const auto& game : games) {
        // Without the start time read at spawn nothing proves the pid is still
        // the game's, so nothing is killed: a recycled pid must never be.
        if (game.start_time == 0) {
            log::warn("tolvan_launcher_lib::runtime::active", "kill_all: heure de démarrage inconnue, processus laissé",
                      {{"slug", game.slug}, {"pid", game.pid}});
            continue;
        }
        // A failed kill is ignored: the session monitor still sees the game end.
        (void)processes.kill_group(game.pid, game.start_time);
    }
    // Drops bare reservations too, along with the games left running for want of a start time.
    clear();
    if (app_data)
        for (const auto& game : games) delete_record(*app_data, game.slug);
    // Counts the games that had a process, including those skipped above, not the successful
    // kills.
    return games.size();
}

}  // namespace tolvan::runtime::session
