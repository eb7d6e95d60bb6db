#include "migration/file_moves.hpp"

#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/staging_names.hpp"

namespace tolvan::migration {

namespace {

fs::path temporary_beside(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    fs::path tmp = target;
    tmp += std::string(staging::kMoveInfix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return tmp;
}

}  // namespace

MoveReport move_file(platform::FileOps& files, const fs::path& from, const fs::path& to) {
    if (files.rename(from, to)) return {MoveStatus::Moved, std::nullopt};
    const fs::path tmp = temporary_beside(to);
    if (auto copied = files.copy_file(from, tmp); !copied) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return {MoveStatus::NotPlaced, std::move(copied.error())};
    }
    if (auto placed = files.rename(tmp, to); !placed) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return {MoveStatus::NotPlaced, std::move(placed.error())};
    }
    if (auto removed = files.remove_file(from); !removed) return {MoveStatus::SourceLeft, std::move(removed.error())};
    return {MoveStatus::Moved, std::nullopt};
}

fs::path conflict_aside_path(const fs::path& path) {
    for (int n = 1;; ++n) {
        fs::path candidate = path;
        candidate += n == 1 ? std::string(".conflit") : ".conflit-" + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

Result<bool> same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size_a = fs::file_size(a, ec);
    if (ec) return fail(error::io("size of \"" + a.string() + "\"", ec));
    const auto size_b = fs::file_size(b, ec);
    if (ec) return fail(error::io("size of \"" + b.string() + "\"", ec));
    if (size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return fail(error::io_other("open for comparison \"" + a.string() + "\""));
    std::array<char, 65536> buf_a{};
    std::array<char, 65536> buf_b{};
    while (in_a && in_b) {
        in_a.read(buf_a.data(), buf_a.size());
        in_b.read(buf_b.data(), buf_b.size());
        if (in_a.gcount() != in_b.gcount()) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) return false;
    }
    if (in_a.bad() || in_b.bad()) return fail(error::io_other("read for comparison \"" + a.string() + "\""));
    return true;
}

}  // namespace tolvan::migration
