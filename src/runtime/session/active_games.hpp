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

namespace tolvan::runtime::session {

// What the registry needs of the process table (the platform layer provides it).
class ProcessProbe {
public:
    virtual ~ProcessProbe() = default;
    // Start time of a live process in Unix seconds; nothing when it does not exist.
    virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) = 0;
};

struct ActiveEntry {
    std::string slug;
    std::uint32_t pid = 0;
};

class ActiveGames;

// Holds a slug's placeholder; discarding it uncommitted removes the placeholder.
class ActiveReservation {
public:
    ActiveReservation(ActiveReservation&& other) noexcept;
    ActiveReservation& operator=(ActiveReservation&&) = delete;
    ~ActiveReservation();
    void commit(std::uint32_t pid);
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

    // Nothing when the slug already has an entry (placeholder or running game).
    std::optional<ActiveReservation> reserve(const std::string& slug);
    void register_game(const std::string& slug, std::uint32_t pid);
    void unregister(const std::string& slug);
    bool is_active(const std::string& slug) const;
    // Entries with a pid; placeholders left out.
    std::vector<ActiveEntry> snapshot() const;
    // Entries whose process still exists; dead ones are purged with an INFO line.
    std::vector<ActiveEntry> list_live(ProcessProbe& probe);
    // Removes every entry, placeholders included.
    void clear();

private:
    ActiveGames() = default;
    friend class ActiveReservation;
    void set_pid(const std::string& slug, std::uint32_t pid);

    mutable std::mutex m_mutex;
    std::map<std::string, std::optional<std::uint32_t>> m_entries;
};

}  // namespace tolvan::runtime::session
