#include "ipc/placeholder_states.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolvan::ipc::placeholder {

void LogBuffers::push_launcher(LogRecord record) {
    std::lock_guard lock(m_ring_mutex);
    if (m_ring.size() >= ring_capacity) m_ring.pop_front();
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

void LogBuffers::push_game(const std::string& tenant, GameOutputRecord record) {
    std::lock_guard lock(m_games_mutex);
    auto& buffer = m_games[tenant];
    if (buffer.size() >= 10'000) buffer.pop_front();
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
    if (const auto it = m_games.find(tenant); it != m_games.end()) it->second.clear();
}

void RingSink::write(const log::Record& record) {
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(record.time);
    m_buffers->push_launcher({
        fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", micros),
        std::string(log::level_name(record.level)),
        std::string(record.target),
        log::message_with_fields(record.message, record.fields),
    });
}

std::vector<std::pair<std::string, std::uint32_t>> ActiveGames::list_live() {
    std::lock_guard lock(m_mutex);
    return {m_games.begin(), m_games.end()};
}

void ActiveGames::unregister(const std::string& slug) {
    std::lock_guard lock(m_mutex);
    m_games.erase(slug);
}

}  // namespace tolvan::ipc::placeholder
