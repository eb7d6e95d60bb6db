/*
 * Copies out or erases entries of a mutex-guarded map; a returned list is a snapshot that later
 * changes leave alone.
 */
#include "ipc/placeholder_states.hpp"

namespace tolvan::ipc::placeholder {

std::vector<std::pair<std::string, std::uint32_t>> ActiveGames::list_live() {
    std::lock_guard lock(m_mutex);
    return {m_games.begin(), m_games.end()};
}

void ActiveGames::unregister(const std::string& slug) {
    std::lock_guard lock(m_mutex);
    m_games.erase(slug);
}

}  // namespace tolvan::ipc::placeholder
