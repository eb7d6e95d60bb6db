#pragma once

// File operations that do the real thing unless told to fail: a rule makes an
// operation on one path fail with an errno value a number of times; paths
// marked read-only refuse deletion (EACCES) until their attribute is cleared,
// as on a system where the attribute guards the file even against root.

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/file_ops.hpp"

namespace tolvan::testing {

namespace fs = std::filesystem;

class FakeFileOps final : public platform::FileOps {
public:
    enum class Op { Remove, Rename, Copy, IsReadOnly, SetReadOnly };
    struct Call {
        Op op;
        fs::path path;
        fs::path to;
    };

    // `op` on `path` (the source for rename and copy) fails with `errno_value`
    // the next `times` calls (-1: always).
    void fail(Op op, const fs::path& path, int errno_value, int times = -1);
    // Simulated read-only attribute.
    void mark_read_only(const fs::path& path);

    std::vector<Call> calls() const;
    int count(Op op, const fs::path& path) const;

    Result<void> remove_file(const fs::path& path) override;
    Result<void> rename(const fs::path& from, const fs::path& to) override;
    Result<void> copy_file(const fs::path& from, const fs::path& to) override;
    Result<bool> is_read_only(const fs::path& path) override;
    Result<void> set_read_only(const fs::path& path, bool read_only) override;

private:
    struct Rule {
        Op op;
        fs::path path;
        int errno_value;
        int times;
    };
    // Records the call and answers the errno of a matching rule, or 0.
    int take(Op op, const fs::path& path, const fs::path& to = {});

    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::set<fs::path> m_read_only;
    std::vector<Call> m_calls;
    platform::SystemFileOps m_real;
};

}  // namespace tolvan::testing
