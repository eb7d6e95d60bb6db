#pragma once

// Small stand-ins for the managed states of subsystems that are not built yet,
// each holding only what its neighbours' contracts promise. Each subsystem
// replaces its stand-in by pointing the alias in app_states.hpp at its own type.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/rt.hpp"

namespace tolvan::ipc::placeholder {

// One launcher log record as the log commands answer it.
struct LogRecord {
    std::string timestamp;  // RFC 3339, UTC
    std::string level;
    std::string target;
    std::string message;  // message followed by " key=value" per field
};

// One captured line of a game's output.
struct GameOutputRecord {
    std::string timestamp;
    std::string stream;  // "stdout" or "stderr"
    std::string line;
};

// The launcher record ring (at most 5000) and the per-tenant game output buffers.
class LogBuffers {
public:
    static constexpr std::size_t ring_capacity = 5000;

    void push_launcher(LogRecord record);
    std::vector<LogRecord> launcher_records() const;
    void clear_launcher();

    void push_game(const std::string& tenant, GameOutputRecord record);
    std::vector<GameOutputRecord> game_records(const std::string& tenant) const;
    void clear_game(const std::string& tenant);

private:
    mutable std::mutex m_ring_mutex;
    std::deque<LogRecord> m_ring;
    mutable std::mutex m_games_mutex;
    std::map<std::string, std::deque<GameOutputRecord>> m_games;
};

// The last logging layer: copies every admitted record into the ring.
class RingSink final : public log::Sink {
public:
    explicit RingSink(std::shared_ptr<LogBuffers> buffers) : m_buffers(std::move(buffers)) {}
    void write(const log::Record& record) override;

private:
    std::shared_ptr<LogBuffers> m_buffers;
};

class ApiState {};
class PkceFlowState {};
class KeyCache {};
class InstallControl {};

// Running games keyed by slug; entries with a process id count as running.
class ActiveGames {
public:
    std::vector<std::pair<std::string, std::uint32_t>> list_live();
    void unregister(const std::string& slug);

private:
    std::mutex m_mutex;
    std::map<std::string, std::uint32_t> m_games;
};

class RealtimeService {};

// Holds the idle seconds cell that `user_idle_seconds` reads.
class PresenceState {
public:
    std::atomic<std::uint64_t> idle_seconds{0};
};

class DiscordRpState {};

// A component with a wake-up that stores one permit (update checker, self-updater).
class Wakeable {
public:
    void wake() { m_wake.notify(); }
    rt::Notify& notification() { return m_wake; }

private:
    rt::Notify m_wake;
};
class UpdateChecker : public Wakeable {};
class SelfUpdater : public Wakeable {};

}  // namespace tolvan::ipc::placeholder
