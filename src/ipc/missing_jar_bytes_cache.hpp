#pragma once

// The table of missing jar bytes that `game_install_status` fills, per build
// (game, branch, version, released_at). Sign-out and the realtime stop empty
// it. Shared by reference; thread-safe. Readers take the shared lock, writers
// the exclusive one; the disk is never read under it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

namespace tolvan::ipc {

struct BuildKey {
    std::string game;
    std::string branch;
    std::string version;
    std::string released_at;
    auto operator<=>(const BuildKey&) const = default;
};

class MissingJarBytesCache {
public:
    std::optional<std::uint64_t> find(const BuildKey& key) const {
        std::shared_lock lock(m_mutex);
        const auto it = m_bytes.find(key);
        if (it == m_bytes.end()) return std::nullopt;
        return it->second;
    }
    void store(BuildKey key, std::uint64_t bytes) {
        std::unique_lock lock(m_mutex);
        m_bytes[std::move(key)] = bytes;
    }
    void clear() {
        std::unique_lock lock(m_mutex);
        m_bytes.clear();
    }
    std::size_t size() const {
        std::shared_lock lock(m_mutex);
        return m_bytes.size();
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<BuildKey, std::uint64_t> m_bytes;
};

}  // namespace tolvan::ipc
