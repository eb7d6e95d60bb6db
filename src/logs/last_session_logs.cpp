/*
 * Answers from a map that one spawned read per tenant fills.
 */
#include "logs/last_session_logs.hpp"

namespace tolvan::logs {

std::vector<GameOutputRecord> LastSessionLogs::lines(const std::string& tenant) {
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = m_entries.find(tenant); it != m_entries.end()) return it->second;
        // Marks the read as started: the tenant's later calls return above.
        m_entries.emplace(tenant, std::vector<GameOutputRecord>{});
    }
    // Spawned unlocked, since the job takes m_mutex itself, even if run inline.
    m_spawn([this, tenant] {
        auto read = m_reader(tenant);
        std::lock_guard lock(m_mutex);
        m_entries[tenant] = std::move(read);
    });
    return {};
}

}  // namespace tolvan::logs
