#pragma once

// The refused files that the next install of their channel must lay again
// (a mod whose signature failed and could not be removed, a declared file the
// launch refused). In memory only: one set for the process, created at set-up
// and shared by the install and the launch. Thread-safe; every operation
// holds the lock only for itself.

#include <filesystem>
#include <mutex>
#include <set>

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

class RefusedFiles {
public:
    void add(const fs::path& file);
    void remove(const fs::path& file);
    // True when some entry lies at or under `dir` (whole components compared exactly).
    bool any_under(const fs::path& dir) const;
    void remove_under(const fs::path& dir);
    bool empty() const;

private:
    static bool is_at_or_under(const fs::path& entry, const fs::path& dir);

    mutable std::mutex m_mutex;
    std::set<fs::path> m_files;
};

}  // namespace tolvan::runtime::install
