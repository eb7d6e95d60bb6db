#pragma once

// The last session's output of each game, read back from disk for the log
// viewer when this run holds nothing for the game (the launcher restarted
// since). The viewer polls every 2 s from the window's thread, and the file can
// be megabytes long: each tenant's file is read once per run, on a task of its
// own, and answered from memory afterwards.
//
// Threads: `lines` may be called from any thread; the reads run on the tasks
// `spawn` starts, which must end before this object goes.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logs/log_buffers.hpp"

namespace tolvan::logs {

class LastSessionLogs {
public:
    using Reader = std::function<std::vector<GameOutputRecord>(const std::string& tenant)>;
    using Spawn = std::function<void(std::function<void()> job)>;

    LastSessionLogs(Reader reader, Spawn spawn) : m_reader(std::move(reader)), m_spawn(std::move(spawn)) {}
    LastSessionLogs(const LastSessionLogs&) = delete;
    LastSessionLogs& operator=(const LastSessionLogs&) = delete;

    // The tenant's lines once read; until then empty, the first call starting
    // the read.
    std::vector<GameOutputRecord> lines(const std::string& tenant);

private:
    Reader m_reader;
    Spawn m_spawn;
    std::mutex m_mutex;
    // A tenant's entry stays empty while its read runs.
    std::map<std::string, std::vector<GameOutputRecord>, std::less<>> m_entries;
};

}  // namespace tolvan::logs
