#pragma once

// The download tokens the installs of this run were handed (first and last
// of each download), kept so a crash report can mask them: a game's output or
// crash text may carry a URL with one.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tolvan {

class RecentTokens {
public:
    static constexpr std::size_t kKept = 16;

    void remember(std::string token) {
        if (token.empty()) return;
        std::lock_guard lock(m_mutex);
        for (const auto& t : m_tokens)
            if (t == token) return;
        if (m_tokens.size() >= kKept) m_tokens.pop_front();
        m_tokens.push_back(std::move(token));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(m_mutex);
        return {m_tokens.begin(), m_tokens.end()};
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_tokens;
};

}  // namespace tolvan
