#include "logs/log_buffers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolvan::logs {

void LogBuffers::ring_push(LogRecord record) {
    std::lock_guard lock(m_ring_mutex);
    if (m_ring.size() >= kLauncherRingCapacity) m_ring.pop_front();
    m_ring.push_back(std::move(record));
}

std::vector<LogRecord> LogBuffers::launcher_records() const {
    std::lock_guard lock(m_ring_mutex);
    return {m_ring.begin(), m_ring.end()};
}

void LogBuffers::clear_launcher() {
    std::lock_guard lock(m_ring_mutex);
    m_ring.clear();
}

void LogBuffers::game_push(const std::string& tenant, GameOutputRecord record) {
    std::lock_guard lock(m_games_mutex);
    auto& buffer = m_games[tenant];
    if (buffer.size() >= kGameBufferCapacity) buffer.pop_front();
    buffer.push_back(std::move(record));
}

std::vector<GameOutputRecord> LogBuffers::game_records(const std::string& tenant) const {
    std::lock_guard lock(m_games_mutex);
    const auto it = m_games.find(tenant);
    if (it == m_games.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void LogBuffers::clear_game(const std::string& tenant) {
    std::lock_guard lock(m_games_mutex);
    if (auto it = m_games.find(tenant); it != m_games.end()) it->second.clear();
}

nlohmann::ordered_json to_json(const std::vector<LogRecord>& records) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        nlohmann::ordered_json o;
        o["timestamp"] = r.timestamp;
        o["level"] = r.level;
        o["target"] = r.target;
        o["message"] = r.message;
        out.push_back(std::move(o));
    }
    return out;
}

nlohmann::ordered_json to_json(const std::vector<GameOutputRecord>& records) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        nlohmann::ordered_json o;
        o["timestamp"] = r.timestamp;
        o["stream"] = r.stream;
        o["line"] = r.line;
        out.push_back(std::move(o));
    }
    return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto nanos = duration_cast<nanoseconds>(time - secs).count();
    std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

void RingSink::write(const log::Record& record) {
    LogRecord r{rfc3339_utc(record.time), std::string(log::level_name(record.level)), std::string(record.target),
                log::message_with_fields(record.message, record.fields)};
    m_buffers->ring_push(std::move(r));
}

}  // namespace tolvan::logs
