/*
 * Keeps a set of paths behind one mutex; the folder queries scan the whole set with a
 * component-wise prefix test.
 */
#include "runtime/install/refused_files.hpp"

#include <algorithm>
#include <iterator>

namespace tolvan::runtime::install {

void RefusedFiles::add(const fs::path& file) {
    std::lock_guard lock(m_mutex);
    m_files.insert(file);
}

void RefusedFiles::remove(const fs::path& file) {
    std::lock_guard lock(m_mutex);
    m_files.erase(file);
}

bool RefusedFiles::is_at_or_under(const fs::path& entry, const fs::path& dir) {
    // A trailing separator leaves an empty last component; it names the same folder.
    auto dir_end = dir.end();
    if (dir_end != dir.begin() && std::prev(dir_end)->empty()) --dir_end;
    auto e = entry.begin();
    // Comparing components, not text, keeps "/a/bc" out of "/a/b": the third components differ. An
    // entry shorter than the folder fails too.
    for (auto d = dir.begin(); d != dir_end; ++d, ++e)
        if (e == entry.end() || *e != *d) return false;
    // The folder itself counts as a match, and an empty `dir` has no components, so it matches
    // every entry.
    return true;
}

bool RefusedFiles::any_under(const fs::path& dir) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_files.begin(), m_files.end(), [&](const fs::path& f) { return is_at_or_under(f, dir); });
}

void RefusedFiles::remove_under(const fs::path& dir) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_files, [&](const fs::path& f) { return is_at_or_under(f, dir); });
}

bool RefusedFiles::empty() const {
    std::lock_guard lock(m_mutex);
    return m_files.empty();
}

}  // namespace tolvan::runtime::install
