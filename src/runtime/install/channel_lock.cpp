/*
 * Gives each channel folder one holder at a time within the process. Locking records the folder's
 * normalised key in a shared map and hands out a guard, whose destructor erases the key and wakes
 * the waiters. Guards keep a plain pointer to their ChannelLocks, which must outlive them.
 */
#include "runtime/install/channel_lock.hpp"

#include "core/paths.hpp"

namespace tolvan::runtime::install {

// Emptying the source's owner keeps its destructor from releasing a lock that has moved on.
ChannelGuard::ChannelGuard(ChannelGuard&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_dir(std::move(other.m_dir)) {}

ChannelGuard::~ChannelGuard() {
    if (m_owner) m_owner->release(m_dir);
}

bool ChannelGuard::covers(const fs::path& channel_dir) const {
    return m_owner && ChannelLocks::key(channel_dir) == m_dir;
}

fs::path ChannelLocks::key(const fs::path& channel_dir) {
    fs::path k = normalize_lexically(channel_dir);
    if (!k.empty() && !k.has_filename()) k = k.parent_path();  // "a/b/" names "a/b"
    return k;
}

std::optional<ChannelGuard> ChannelLocks::lock(const fs::path& channel_dir, std::stop_token stop) {
    fs::path k = key(channel_dir);
    std::unique_lock lock(m_mutex);
    // The predicate is tested even after a stop request, so a free folder is still taken.
    if (!m_cv.wait(lock, stop, [&] { return !m_held[k]; })) return std::nullopt;
    m_held[k] = true;
    return ChannelGuard(this, std::move(k));
}

std::optional<ChannelGuard> ChannelLocks::try_lock(const fs::path& channel_dir) {
    fs::path k = key(channel_dir);
    std::lock_guard lock(m_mutex);
    if (m_held[k]) return std::nullopt;
    m_held[k] = true;
    return ChannelGuard(this, std::move(k));
}

bool ChannelLocks::is_locked(const fs::path& channel_dir) const {
    std::lock_guard lock(m_mutex);
    auto it = m_held.find(key(channel_dir));
    return it != m_held.end() && it->second;
}

void ChannelLocks::release(const fs::path& k) {
    {
        std::lock_guard lock(m_mutex);
        m_held.erase(k);
    }
    // Waiters for different folders share this condition, so waking just one could pick the wrong
    // one.
    m_cv.notify_all();
}

}  // namespace tolvan::runtime::install
