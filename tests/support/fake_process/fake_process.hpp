#pragma once

// In-memory child processes: a spawner that answers scripted children whose
// pipes replay fixed bytes, and a process table with chosen start times.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tolvan::testing {

// Replays `bytes` in reads of at most `chunk` bytes, then the end of the pipe,
// or the error `fail_errno` once the bytes are out when it is set.
class ScriptedReader final : public platform::PipeReader {
public:
    ScriptedReader(std::string bytes, std::size_t chunk, std::optional<int> fail_errno = std::nullopt)
        : m_bytes(std::move(bytes)), m_chunk(chunk == 0 ? 1 : chunk), m_fail_errno(fail_errno) {}
    Result<std::size_t> read(std::span<char> buffer) override;

private:
    std::string m_bytes;
    std::size_t m_offset = 0;
    std::size_t m_chunk;
    std::optional<int> m_fail_errno;
};

struct FakeChildScript {
    std::uint32_t pid = 4242;
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::size_t chunk = 7;
    std::optional<int> stdout_fail_errno;
    std::optional<int> stderr_fail_errno;
    platform::ExitStatus exit{0, false};
};

class FakeChild final : public platform::ChildProcess {
public:
    explicit FakeChild(FakeChildScript script) : m_script(std::move(script)) {}
    std::uint32_t pid() const override { return m_script.pid; }
    std::unique_ptr<platform::PipeReader> take_stdout() override;
    std::unique_ptr<platform::PipeReader> take_stderr() override;
    Result<platform::ExitStatus> wait() override { return m_script.exit; }
    Result<std::optional<platform::ExitStatus>> try_wait() override { return std::optional(m_script.exit); }

private:
    FakeChildScript m_script;
    bool m_out_taken = false;
    bool m_err_taken = false;
};

// Records every request; answers the next queued script, or the failure set
// in `spawn_errno` (an Io error with that errno, like the real spawner).
class FakeSpawner final : public platform::ProcessSpawner {
public:
    Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::SpawnRequest& request) override;

    void push(FakeChildScript script) {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(script));
    }
    std::vector<platform::SpawnRequest> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::optional<int> spawn_errno;

private:
    mutable std::mutex m_mutex;
    std::deque<FakeChildScript> m_scripts;
    std::vector<platform::SpawnRequest> m_calls;
};

class FakeProcessTable final : public platform::ProcessTable {
public:
    std::optional<std::uint64_t> start_time(std::uint32_t pid) const override;
    bool kill_group(std::uint32_t pid, std::uint64_t expected_start_time) override;

    void set_alive(std::uint32_t pid, std::uint64_t start_time);
    void set_dead(std::uint32_t pid);
    std::vector<std::uint32_t> killed() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, std::uint64_t> m_alive;
    std::vector<std::uint32_t> m_killed;
};

}  // namespace tolvan::testing
