#pragma once

// One install at a time per channel folder: the install command, the launch's
// disk preparation, the run-folder fold and the start-up reclaim each hold the
// channel's lock while they work in it. One ChannelLocks for the process,
// created at set-up and shared (injected) by everything that works in channel
// folders. Not re-entrant: code called by a holder takes the holder's guard
// instead of locking again.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

class ChannelLocks;

// Proof that the lock of one channel folder is held; released on destruction.
class ChannelGuard {
public:
    ChannelGuard(ChannelGuard&& other) noexcept;
    ChannelGuard& operator=(ChannelGuard&&) = delete;
    ChannelGuard(const ChannelGuard&) = delete;
    ~ChannelGuard();

    const fs::path& channel_dir() const { return m_dir; }
    // Whether this guard holds the lock of `channel_dir` (same folder after
    // lexical normalisation).
    bool covers(const fs::path& channel_dir) const;

private:
    friend class ChannelLocks;
    ChannelGuard(ChannelLocks* owner, fs::path dir) : m_owner(owner), m_dir(std::move(dir)) {}
    ChannelLocks* m_owner;
    fs::path m_dir;
};

class ChannelLocks {
public:
    // Waits until the channel folder is free, then holds it. Answers none when
    // stop is requested first.
    std::optional<ChannelGuard> lock(const fs::path& channel_dir, std::stop_token stop = {});
    // Holds the channel folder when it is free; none when someone holds it.
    std::optional<ChannelGuard> try_lock(const fs::path& channel_dir);
    bool is_locked(const fs::path& channel_dir) const;

    static fs::path key(const fs::path& channel_dir);

private:
    friend class ChannelGuard;
    void release(const fs::path& key);

    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::map<fs::path, bool> m_held;
};

}  // namespace tolvan::runtime::install
