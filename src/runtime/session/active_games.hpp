#pragma once

// The games the launcher supervises, one entry per game slug. A launch reserves
// the slug before any work (a second launch is refused meanwhile) and commits
// the reservation with the JVM's pid once it runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tolvan::runtime::session {

struct ActiveEntry {
    std::string slug;
    std::uint32_t pid = 0;
    // The process start time read at spawn (0 when it could not be read): the
    // proof that the pid is still the game's when it is killed.
    std::uint64_t start_time = 0;
};

class ActiveGames;

// Holds a slug's reservation; discarding it uncommitted removes the reservation.
class ActiveReservation {
public:
    ActiveReservation(ActiveReservation&& other) noexcept;
    ActiveReservation& operator=(ActiveReservation&&) = delete;
    ~ActiveReservation();
    void commit(std::uint32_t pid, std::uint64_t start_time);
    const std::string& slug() const { return m_slug; }

private:
    friend class ActiveGames;
    ActiveReservation(std::shared_ptr<ActiveGames> registry, std::string slug)
        : m_registry(std::move(registry)), m_slug(std::move(slug)) {}
    std::shared_ptr<ActiveGames> m_registry;
    std::string m_slug;
    bool m_committed = false;
};

class ActiveGames : public std::enable_shared_from_this<ActiveGames> {
public:
    static std::shared_ptr<ActiveGames> create() { return std::shared_ptr<ActiveGames>(new ActiveGames()); }

    // Nothing when the slug already has an entry (reservation or running game).
    std::optional<ActiveReservation> reserve(const std::string& slug);
    void register_game(const std::string& slug, std::uint32_t pid, std::uint64_t start_time);
    void unregister(const std::string& slug);
    bool is_active(const std::string& slug) const;
    // Entries with a pid; reservations left out.
    std::vector<ActiveEntry> snapshot() const;
    // Entries whose process still exists; dead ones are purged with an INFO line.
    std::vector<ActiveEntry> list_live(const platform::ProcessTable& processes);
    // Removes every entry, reservations included.
    void clear();

    // Kills every registered game's process group (each only while its pid
    // still has the start time read at spawn), empties the registry and
    // deletes the records. Answers the number of games it tried to kill,
    // whatever the outcome of each.
    std::size_t kill_all(platform::ProcessTable& processes, const std::optional<std::filesystem::path>& app_data);

private:
    ActiveGames() = default;
    friend class ActiveReservation;
    struct Process {
        std::uint32_t pid = 0;
        std::uint64_t start_time = 0;
    };
    void set_process(const std::string& slug, Process process);

    mutable std::mutex m_mutex;
    std::map<std::string, std::optional<Process>> m_entries;
};

}  // namespace tolvan::runtime::session
