#include "logs/log_buffers.hpp"

#include "core/dates.hpp"
#include "core/text.hpp"

namespace tolvan::logs {
namespace {

// What a place of the launcher's ring keeps of a long message's storage.
constexpr std::size_t kKeptMessageBytes = 1024;

// The buffers are read back as JSON for the front end: they hold UTF-8 only.
void make_utf8(std::string& text) {
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
}

}  // namespace

void LogBuffers::ring_push(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                           std::string_view message) {
    if (!is_valid_utf8(target) || !is_valid_utf8(message)) {
        const std::string safe_target = lossy_utf8(target);
        const std::string safe_message = lossy_utf8(message);
        return store(time, level, safe_target, safe_message);
    }
    store(time, level, target, message);
}

void LogBuffers::store(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                       std::string_view message) {
    // 24 download threads log through this one lock: the pool's blocks are
    // handed out and taken back in a few instructions.
    std::lock_guard lock(m_ring_mutex);
    if (m_ring.size() < kLauncherRingCapacity) {
        m_ring.emplace_back(time, level, target, message);
        return;
    }
    // Full: the oldest record's place takes the new one, its texts' storage
    // reused (a record a file is then no allocation at all).
    auto& slot = m_ring[m_oldest];
    slot.time = time;
    slot.level = level;
    slot.target.assign(target);
    // A long message's storage is not kept for the short ones after it.
    if (slot.message.capacity() > kKeptMessageBytes && message.size() <= kKeptMessageBytes)
        slot.message = std::pmr::string(message, slot.message.get_allocator());
    else slot.message.assign(message);
    m_oldest = (m_oldest + 1) % m_ring.size();
}

std::vector<LogRecord> LogBuffers::launcher_records() const {
    std::lock_guard lock(m_ring_mutex);
    std::vector<LogRecord> out;
    out.reserve(m_ring.size());
    for (std::size_t k = 0; k < m_ring.size(); ++k) {
        const auto& r = m_ring[(m_oldest + k) % m_ring.size()];
        out.push_back({rfc3339_utc(r.time), std::string(log::level_name(r.level)), std::string(r.target),
                       std::string(r.message)});
    }
    return out;
}

void LogBuffers::clear_launcher() {
    std::lock_guard lock(m_ring_mutex);
    m_ring.clear();
    m_oldest = 0;
}

namespace {

std::size_t record_bytes(const GameOutputRecord& record) {
    return record.timestamp.size() + record.stream.size() + record.line.size();
}

}  // namespace

void LogBuffers::game_push(const std::string& tenant, GameOutputRecord record) {
    make_utf8(record.line);
    std::lock_guard lock(m_games_mutex);
    auto it = m_games.find(tenant);
    if (it == m_games.end()) it = m_games.emplace(tenant, GameBuffer{}).first;
    auto& buffer = it->second;
    buffer.bytes += record_bytes(record);
    buffer.lines.push_back(std::move(record));
    while (buffer.lines.size() > kGameBufferCapacity || (buffer.bytes > kGameBufferBytes && buffer.lines.size() > 1)) {
        buffer.bytes -= record_bytes(buffer.lines.front());
        buffer.lines.pop_front();
    }
}

std::vector<GameOutputRecord> LogBuffers::game_records(const std::string& tenant) const {
    return find_game_records(tenant).value_or(std::vector<GameOutputRecord>{});
}

std::optional<std::vector<GameOutputRecord>> LogBuffers::find_game_records(const std::string& tenant) const {
    std::lock_guard lock(m_games_mutex);
    const auto it = m_games.find(tenant);
    if (it == m_games.end()) return std::nullopt;
    return std::vector<GameOutputRecord>(it->second.lines.begin(), it->second.lines.end());
}

void LogBuffers::clear_game(const std::string& tenant) {
    std::lock_guard lock(m_games_mutex);
    m_games.insert_or_assign(tenant, GameBuffer{});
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

void RingSink::write(const log::Record& record) {
    std::string room;
    m_buffers->ring_push(record.time, record.level, record.target, log::record_text(record, room));
}

}  // namespace tolvan::logs
