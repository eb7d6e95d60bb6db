/*
 * Each operation first passes through take, which logs the call and decides whether it fails; an
 * errno of 0 lets it go on to the real file operations. Rules, read-only marks and the call log
 * share one mutex, which is released before the real operation runs.
 */
#include "support/fake_file_ops/fake_file_ops.hpp"

#include <cerrno>

namespace tolvan::testing {

// The value must not be 0, since callers of take read 0 as no failure. Inside this class the name
// hides the free function, hence the qualified tolvan::fail below.
void FakeFileOps::fail(Op op, const fs::path& path, int errno_value, int times) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back({op, path, errno_value, times});
}

// Sets the mark alone; the real file's mode is left as it is.
void FakeFileOps::mark_read_only(const fs::path& path) {
    std::lock_guard lock(m_mutex);
    m_read_only.insert(path);
}

std::vector<FakeFileOps::Call> FakeFileOps::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int FakeFileOps::count(Op op, const fs::path& path) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& c : m_calls)
        if (c.op == op && c.path == path) ++n;
    return n;
}

int FakeFileOps::take(Op op, const fs::path& path, const fs::path& to) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({op, path, to});
    for (auto& rule : m_rules) {
        // Rules are tried in the order they were added, and paths must compare equal as written.
        // With times = 2, two matching calls fail and bring it to 0; the third skips the rule and
        // may match a later one. A negative count is never lowered, so it keeps matching.
        if (rule.op != op || rule.path != path || rule.times == 0) continue;
        if (rule.times > 0) --rule.times;
        return rule.errno_value;
    }
    // Comes after the rules, so a scripted errno for a removal wins over EACCES.
    if (op == Op::Remove && m_read_only.contains(path)) return EACCES;
    return 0;
}

Result<void> FakeFileOps::remove_file(const fs::path& path) {
    if (int e = take(Op::Remove, path)) return tolvan::fail(error::io("remove file \"" + path.string() + "\"", e));
    return m_real.remove_file(path);
}

Result<void> FakeFileOps::rename(const fs::path& from, const fs::path& to) {
    if (int e = take(Op::Rename, from, to)) return tolvan::fail(error::io("rename \"" + from.string() + "\"", e));
    return m_real.rename(from, to);
}

Result<void> FakeFileOps::copy_file(const fs::path& from, const fs::path& to) {
    if (int e = take(Op::Copy, from, to)) return tolvan::fail(error::io("copy \"" + from.string() + "\"", e));
    return m_real.copy_file(from, to);
}

Result<bool> FakeFileOps::is_read_only(const fs::path& path) {
    if (int e = take(Op::IsReadOnly, path)) return tolvan::fail(error::io("stat \"" + path.string() + "\"", e));
    {
        std::lock_guard lock(m_mutex);
        if (m_read_only.contains(path)) return true;
    }
    return m_real.is_read_only(path);
}

Result<void> FakeFileOps::set_read_only(const fs::path& path, bool read_only) {
    if (int e = take(Op::SetReadOnly, path)) return tolvan::fail(error::io("chmod \"" + path.string() + "\"", e));
    {
        // The mark changes before the real call and stays changed even if that call fails.
        std::lock_guard lock(m_mutex);
        if (read_only) m_read_only.insert(path);
        else m_read_only.erase(path);
    }
    return m_real.set_read_only(path, read_only);
}

}  // namespace tolvan::testing
