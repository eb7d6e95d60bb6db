#pragma once

// What bounds a download or an install on this machine, measured in the same
// run as the figure it bounds: the disk's write rate into new files and
// SHA-256 on one core over bytes not yet in any cache.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "download/download.hpp"

namespace tolvan::bench {

namespace fs = std::filesystem;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Processor time of this process so far, every thread (s). A host the
// benchmark starts is another process: this is the measured code's own work.
struct CpuTime {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
    CpuTime operator-(const CpuTime& o) const { return {user - o.user, system - o.system}; }
};

inline CpuTime process_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {s(usage.ru_utime), s(usage.ru_stime)};
}

// Bytes that no cache holds yet (freshly generated, not compressible).
inline std::string fresh_bytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 rng(seed);
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
        const auto v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
    }
    return bytes;
}

// A limit's rate and what it cost the one thread that measured it, in
// processor time per byte (user and system).
struct Limit {
    double mb_s = 0;
    double cpu_ns_per_byte = 0;
};

inline double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Writing `bytes` into a new file in `folder` 1 MiB at a time, closed, no
// fsync: what an install's writes meet. The file is removed afterwards.
inline Limit disk_write_limit(const fs::path& folder, std::uint64_t bytes) {
    const std::string block = fresh_bytes(1 << 20, 7);
    const fs::path path = folder / "bench-disk-write";
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    for (std::uint64_t done = 0; done < bytes; done += block.size())
        if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
    const Limit limit{megabytes(bytes) / seconds_since(t0), (thread_cpu_seconds() - cpu0) / static_cast<double>(bytes) * 1e9};
    std::error_code ec;
    fs::remove(path, ec);
    return limit;
}
inline double disk_write_mb_s(const fs::path& folder, std::uint64_t bytes) { return disk_write_limit(folder, bytes).mb_s; }

// SHA-256 on one core over 256 MiB of fresh bytes, 64 KiB at a time.
inline Limit sha256_one_core_limit() {
    const std::string block = fresh_bytes(256u << 20, 11);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    download::Sha256 state;
    for (std::size_t off = 0; off < block.size(); off += 65536) state.update(std::string_view(block).substr(off, 65536));
    const auto digest = state.finish_hex();
    const Limit limit{megabytes(block.size()) / seconds_since(t0),
                      (thread_cpu_seconds() - cpu0) / static_cast<double>(block.size()) * 1e9};
    return digest.empty() ? Limit{} : limit;
}
inline double sha256_one_core_mb_s() { return sha256_one_core_limit().mb_s; }

}  // namespace tolvan::bench
