#pragma once

// The logs kept in memory for the front end: the launcher's recent records and
// each tenant's recent game output lines. Each half has its own lock, held only
// to append, copy or clear.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace tolvan::logs {

struct LogRecord {
    std::string timestamp;  // RFC 3339, "+00:00"
    std::string level;
    std::string target;
    std::string message;
};

struct GameOutputRecord {
    std::string timestamp;
    std::string stream;  // "stdout" or "stderr"
    std::string line;
};

inline constexpr std::size_t kLauncherRingCapacity = 5000;
inline constexpr std::size_t kGameBufferCapacity = 10'000;
// Lines may be up to 8 KiB each: the byte cap keeps a tenant's buffer small
// however long its lines are.
inline constexpr std::size_t kGameBufferBytes = 8 * 1024 * 1024;

class LogBuffers {
public:
    // Appends one launcher record, dropping the oldest beyond 5000. Its
    // stamp and level are written when the records are read: a line logged
    // per file made them each time for a ring that is rarely read.
    void ring_push(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                   std::string_view message);
    std::vector<LogRecord> launcher_records() const;
    void clear_launcher();

    // Appends one game output line to the tenant's buffer (created on first use),
    // dropping the oldest lines beyond 10,000 lines or 8 MiB.
    void game_push(const std::string& tenant, GameOutputRecord record);
    // The tenant's lines, oldest first; empty when it has none.
    std::vector<GameOutputRecord> game_records(const std::string& tenant) const;
    // The same, or nothing when this run has no buffer for the tenant (its
    // game printed nothing and its log was never cleared since start).
    std::optional<std::vector<GameOutputRecord>> find_game_records(const std::string& tenant) const;
    // Empties the tenant's buffer, creating it empty when missing: a cleared
    // log stays empty rather than showing the last session from disk again.
    void clear_game(const std::string& tenant);

private:
    // A record as the ring keeps it: its texts in the ring's own pool. The
    // records outlive the burst that logged them (an install of many files
    // on two dozen threads); allocated among that burst's own allocations,
    // they would keep its freed memory from going back to the system.
    struct StoredRecord {
        using allocator_type = std::pmr::polymorphic_allocator<>;
        StoredRecord(std::chrono::system_clock::time_point t, log::Level l, std::string_view g, std::string_view m,
                     allocator_type pool)
            : time(t), level(l), target(g, pool), message(m, pool) {}
        std::chrono::system_clock::time_point time;
        log::Level level;
        std::pmr::string target, message;
    };
    // Texts known to be UTF-8.
    void store(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
               std::string_view message);
    mutable std::mutex m_ring_mutex;
    // Only used under m_ring_mutex; declared first, so it outlives the ring.
    std::pmr::unsynchronized_pool_resource m_ring_pool;
    // Oldest first from m_oldest on, once full.
    std::pmr::deque<StoredRecord> m_ring{&m_ring_pool};
    std::size_t m_oldest = 0;
    mutable std::mutex m_games_mutex;
    struct GameBuffer {
        std::deque<GameOutputRecord> lines;
        std::size_t bytes = 0;
    };
    std::map<std::string, GameBuffer, std::less<>> m_games;
};

nlohmann::ordered_json to_json(const std::vector<LogRecord>& records);
nlohmann::ordered_json to_json(const std::vector<GameOutputRecord>& records);

// The last sink of the pipeline: turns each record into a LogRecord in the ring.
class RingSink final : public log::Sink {
public:
    explicit RingSink(std::shared_ptr<LogBuffers> buffers) : m_buffers(std::move(buffers)) {}
    void write(const log::Record& record) override;

private:
    std::shared_ptr<LogBuffers> m_buffers;
};

}  // namespace tolvan::logs
