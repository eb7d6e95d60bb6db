/*
 * Moves files with a fallback for renames that fail, picks free names for conflicting copies, and
 * compares two files byte by byte. move_file copies to a temporary name next to the target and
 * renames that into place, so the target name does not show a half-written copy. same_content
 * walks both files by their data ranges, found with next_run, and skips the stretches where both
 * have holes.
 */
#include "migration/file_moves.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/staging_names.hpp"
#include "core/unique_fd.hpp"

namespace tolvan::migration {

namespace {

// The process id separates running processes and the counter separates calls within one: names end
// in 4120-0, then 4120-1. Staying in the target's folder lets the final rename work without
// crossing file systems.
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
    // The source goes last, once the target holds the content; a failure here leaves two copies,
    // not none.
    if (auto removed = files.remove_file(from); !removed) return {MoveStatus::SourceLeft, std::move(removed.error())};
    return {MoveStatus::Moved, std::nullopt};
}

fs::path conflict_aside_path(const fs::path& path) {
    for (int n = 1;; ++n) {
        fs::path candidate = path;
        candidate += n == 1 ? std::string(".conflit") : ".conflit-" + std::to_string(n);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as a taken name.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

namespace {

// Where the next data of `fd` at or after `pos` starts, and where that run
// ends (`size` when none): a hole reads as zeros and is never read.
std::pair<off_t, off_t> next_run(int fd, off_t pos, off_t size) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    // ENXIO means no data at or after pos. On another error, such as a file system without
    // SEEK_DATA, the whole rest is treated as data and read.
    if (data < 0) return errno == ENXIO ? std::pair{size, size} : std::pair{pos, size};
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    return {data, hole < 0 || hole > size ? size : hole};
}

}  // namespace

Result<bool> same_content(const fs::path& a, const fs::path& b) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the fstat check below
    // then rejects it.
    UniqueFd in_a{::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (in_a.get() < 0) return fail(error::io("open for comparison \"" + a.string() + "\"", errno));
    UniqueFd in_b{::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (in_b.get() < 0) return fail(error::io("open for comparison \"" + b.string() + "\"", errno));
    struct stat st_a {};
    struct stat st_b {};
    if (::fstat(in_a.get(), &st_a) != 0 || ::fstat(in_b.get(), &st_b) != 0 || !S_ISREG(st_a.st_mode) ||
        !S_ISREG(st_b.st_mode))
        return fail(error::io_other("compare \"" + a.string() + "\": not a regular file"));
    if (st_a.st_size != st_b.st_size) return false;
    const off_t size = st_a.st_size;
    // Only the ranges where either file holds data are read: two sparse files
    // of a terabyte compare in the time of their few blocks.
    std::array<char, 65536> buf_a{};
    std::array<char, 65536> buf_b{};
    for (off_t pos = 0; pos < size;) {
        const auto run_a = next_run(in_a.get(), pos, size);
        const auto run_b = next_run(in_b.get(), pos, size);
        // With A holding data in 0-4096 and B in 8192-12288 of 16384 bytes, the first pass reads 0
        // to 4096, the second 8192 to 12288, and the third finds no data and stops.
        const off_t start = std::min(run_a.first, run_b.first);
        if (start >= size) break;
        // Up to the first change of either file between data and hole.
        const off_t end_a = run_a.first == start ? run_a.second : run_a.first;
        const off_t end_b = run_b.first == start ? run_b.second : run_b.first;
        // At least one byte, so the loop moves on even if a changing file gives an empty range.
        const off_t end = std::max(start + 1, std::min(end_a, end_b));
        for (off_t at = start; at < end;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf_a.size())));
            const ssize_t n_a = ::pread(in_a.get(), buf_a.data(), want, at);
            const ssize_t n_b = ::pread(in_b.get(), buf_b.data(), want, at);
            if (n_a < 0 || n_b < 0) {
                if (errno == EINTR) continue;
                return fail(error::io_other("read for comparison \"" + a.string() + "\""));
            }
            if (n_a != n_b) return false;
            if (n_a == 0) return true;  // both shrank alike while compared
            if (!std::equal(buf_a.begin(), buf_a.begin() + n_a, buf_b.begin())) return false;
            at += n_a;
        }
        pos = end;
    }
    return true;
}

}  // namespace tolvan::migration
