#include "download/download.hpp"
#include "platform/file_links.hpp"

namespace tolvan::download {

std::optional<FileHashEntry> hash_cache_lookup(HashCache& cache, std::string_view rel_path) {
    std::lock_guard lock(cache.mutex);
    const auto it = cache.entries.find(rel_path);
    if (it == cache.entries.end()) return std::nullopt;
    return it->second;
}

void reserve_hash_cache(HashCache& cache, std::size_t more) {
    std::lock_guard lock(cache.mutex);
    cache.entries.reserve(cache.entries.size() + more);
}

void record_hash_cache(HashCache& cache, std::string_view rel_path, const fs::path& file, std::string_view sha256) {
    // One stat for both the size and the time: this runs for every placed file.
    const auto stamp = platform::regular_file_stamp(file);
    if (!stamp) return;
    // Built before the lock, which every placed file takes on two dozen
    // threads at once: only the table's own work happens under it.
    std::string key(rel_path);
    FileHashEntry entry{std::string(sha256), stamp->size, stamp->mtime_ms};
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(std::move(key), std::move(entry));
}

void record_hash_cache(HashCache& cache, std::string_view rel_path, std::string_view sha256,
                       const platform::FileStamp& stamp) {
    std::string key(rel_path);
    FileHashEntry entry{std::string(sha256), stamp.size, stamp.mtime_ms};
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<std::int64_t> filetime_to_unix_ms(std::uint32_t low, std::uint32_t high) {
    constexpr std::int64_t epoch_1970 = 116444736000000000;
    const auto v = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    if (v < epoch_1970) return std::nullopt;
    const std::int64_t d = v - epoch_1970;
    return (d / 10000000) * 1000 + (d % 10000000) / 10000;
}

std::optional<std::int64_t> mtime_unix_ms(const fs::path& path) { return platform::last_write_unix_ms(path); }

}  // namespace tolvan::download
