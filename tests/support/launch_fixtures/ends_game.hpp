#pragma once

// Ends a launched game's process group when the test leaves its scope, even
// through a failed assertion: the game's output forwarders run until its pipes
// close, and the task group that owns them joins them.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/process.hpp"

namespace tolvan::testing {

class EndsGame {
public:
    explicit EndsGame(std::uint32_t pid) : m_pid(pid), m_start(m_table->start_time(pid)) {}
    ~EndsGame() {
        // The start time read at launch proves the pid is still that game.
        if (m_start && m_table->start_time(m_pid) == m_start) m_table->kill_group(m_pid, *m_start);
    }
    EndsGame(const EndsGame&) = delete;
    EndsGame& operator=(const EndsGame&) = delete;

private:
    std::unique_ptr<platform::ProcessTable> m_table = platform::make_process_table();
    std::uint32_t m_pid;
    std::optional<std::uint64_t> m_start;
};

}  // namespace tolvan::testing
