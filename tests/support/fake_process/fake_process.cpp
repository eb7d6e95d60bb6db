/*
 * Plays back scripted children and keeps a table of live pids. A spawn moves the next queued
 * script into a FakeChild, which wraps the script's bytes in one ScriptedReader per pipe; the
 * spawner and the table guard their records with their own mutexes.
 */
#include "support/fake_process/fake_process.hpp"

#include <algorithm>
#include <cstring>

namespace tolvan::testing {

Result<std::size_t> ScriptedReader::read(std::span<char> buffer) {
    // The error comes only after all bytes are delivered, and repeats on each later read.
    if (m_offset >= m_bytes.size()) {
        if (m_fail_errno) return fail(error::io("read pipe", *m_fail_errno));
        return std::size_t{0};
    }
    // With 10 bytes, a chunk of 7 and a 64-byte buffer, reads return 7, then 3, then 0 or the
    // error.
    const std::size_t n = std::min({buffer.size(), m_chunk, m_bytes.size() - m_offset});
    std::memcpy(buffer.data(), m_bytes.data() + m_offset, n);
    m_offset += n;
    return n;
}

std::unique_ptr<platform::PipeReader> FakeChild::take_stdout() {
    // The exchange hands the pipe out once; later calls get null.
    if (std::exchange(m_out_taken, true)) return nullptr;
    return std::make_unique<ScriptedReader>(m_script.stdout_bytes, m_script.chunk, m_script.stdout_fail_errno);
}

std::unique_ptr<platform::PipeReader> FakeChild::take_stderr() {
    if (std::exchange(m_err_taken, true)) return nullptr;
    return std::make_unique<ScriptedReader>(m_script.stderr_bytes, m_script.chunk, m_script.stderr_fail_errno);
}

Result<std::unique_ptr<platform::ChildProcess>> FakeSpawner::spawn(const platform::SpawnRequest& request) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(request);
    // The request is already recorded here, and a failing spawn leaves the queued scripts in
    // place.
    if (spawn_errno) return fail(error::io("spawn " + request.program.string(), *spawn_errno));
    FakeChildScript script;
    if (!m_scripts.empty()) {
        script = std::move(m_scripts.front());
        m_scripts.pop_front();
    }
    return std::unique_ptr<platform::ChildProcess>(std::make_unique<FakeChild>(std::move(script)));
}

std::optional<std::uint64_t> FakeProcessTable::start_time(std::uint32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_alive.find(pid);
    if (it == m_alive.end()) return std::nullopt;
    return it->second;
}

bool FakeProcessTable::kill_group(std::uint32_t pid, std::uint64_t expected_start_time) {
    std::lock_guard lock(m_mutex);
    auto it = m_alive.find(pid);
    // The start time must match too, so a pid reused by a newer process is left alone.
    if (it == m_alive.end() || it->second != expected_start_time) return false;
    m_alive.erase(it);
    m_killed.push_back(pid);
    return true;
}

void FakeProcessTable::set_alive(std::uint32_t pid, std::uint64_t start_time) {
    std::lock_guard lock(m_mutex);
    m_alive[pid] = start_time;
}

void FakeProcessTable::set_dead(std::uint32_t pid) {
    std::lock_guard lock(m_mutex);
    m_alive.erase(pid);
}

std::vector<std::uint32_t> FakeProcessTable::killed() const {
    std::lock_guard lock(m_mutex);
    return m_killed;
}

}  // namespace tolvan::testing
