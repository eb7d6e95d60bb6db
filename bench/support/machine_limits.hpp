#pragma once

// What bounds a download or an install on this machine, measured in the same
// run as the figure it bounds: the disk's write rate into new files (one
// large file by a separate writer process, and as many files as a build has
// by as many threads as an install runs) and SHA-256 over bytes not yet in
// any cache, on one core and on as many threads at once as an install
// hashes on, sharing the process's cores.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

// What the kernel counted for this process's threads so far, beside its
// processor time: pages it had to map (minor faults), and how often a
// thread gave up the processor waiting (voluntary switches) or was taken
// off it (involuntary ones). A pass that maps memory again per file or
// wakes a thread per file shows here before it shows in the seconds.
struct KernelCounts {
    std::uint64_t minor_faults = 0;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
    KernelCounts operator-(const KernelCounts& o) const {
        return {minor_faults - o.minor_faults, voluntary_switches - o.voluntary_switches,
                involuntary_switches - o.involuntary_switches};
    }
};

inline KernelCounts process_counts(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    return {static_cast<std::uint64_t>(usage.ru_minflt), static_cast<std::uint64_t>(usage.ru_nvcsw),
            static_cast<std::uint64_t>(usage.ru_nivcsw)};
}

// `who` RUSAGE_CHILDREN: the children this process has waited for instead.
inline CpuTime process_cpu(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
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
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Writing `bytes` into a new file in `folder` 1 MiB at a time, closed, no
// fsync: what an install's writes meet. Measured by a separate writer
// process (a fork made before the caller starts threads or builds a large
// fixture, so neither the caller's memory nor its threads weigh on the
// figure); the file is removed afterwards. Its processor cost is the
// writer's own. Zero figures when the writer could not run.
inline Limit disk_write_limit(const fs::path& folder, std::uint64_t bytes) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        Limit limit;
        const std::string block = fresh_bytes(1 << 20, 7);
        const fs::path path = folder / ("bench-disk-write-" + std::to_string(::getpid()));
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        for (std::uint64_t done = 0; ok && done < bytes; done += block.size())
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (ok)
            limit = {megabytes(bytes) / seconds_since(t0),
                     (thread_cpu_seconds() - cpu0) / static_cast<double>(bytes) * 1e9};
        ::unlink(path.c_str());
        const bool sent = ::write(pipe_fds[1], &limit, sizeof limit) == static_cast<ssize_t>(sizeof limit);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    Limit limit;
    if (::read(pipe_fds[0], &limit, sizeof limit) != static_cast<ssize_t>(sizeof limit)) limit = {};
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return limit;
}
inline double disk_write_mb_s(const fs::path& folder, std::uint64_t bytes) {
    return disk_write_limit(folder, bytes).mb_s;
}

// Whether the machine is busy with other work: a one-minute load average
// above half its cores.
inline bool machine_loaded() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    if (!(in >> one)) return false;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return one > static_cast<double>(cores > 0 ? cores : 1) / 2;
}

// `part / whole` for a figure that lies in (0, 1] when both sides met the
// same machine (a part of a time, a rate against the limit that bounds it),
// as the members `key` and, when the ratio is unknown, `key + "_unknown"`
// saying why. On a loaded machine the two sides can contradict each other (a
// limit measured while other work slowed it, a floor that was the one
// slowed): the ratio is then unknown rather than a number outside (0, 1].
// On a quiet machine a contradiction means the bench measures wrong:
// `ratio_failures` counts it, so the bench can end with a failure.
inline int ratio_failures = 0;
inline nlohmann::json ratio_fields(const std::string& key, const char* what, double part, double whole) {
    const double ratio = whole > 0 ? part / whole : 0;
    if (ratio > 0 && ratio <= 1) return {{key, std::round(ratio * 10000) / 10000}};
    const bool loaded = machine_loaded();
    char text[320];
    std::snprintf(text, sizeof text, "%s = %.4g / %.4g = %.4g lies outside (0, 1]: %s", what, part, whole, ratio,
                  loaded ? "the two sides were measured at different moments of a loaded machine"
                         : "the machine is quiet, so the measure is wrong");
    std::fprintf(stderr, "bench: %s\n", text);
    if (!loaded) ++ratio_failures;
    return {{key, nullptr}, {key + "_unknown", text}};
}

// `a` with the members of `b` added.
inline nlohmann::json merged(nlohmann::json a, const nlohmann::json& b) {
    a.update(b);
    return a;
}

// SHA-256 on one core over 256 MiB of fresh bytes, 64 KiB at a time.
inline Limit sha256_one_core_limit() {
    const std::string block = fresh_bytes(256u << 20, 11);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    tolvan::Sha256 state;
    for (std::size_t off = 0; off < block.size(); off += 65536)
        state.update(std::string_view(block).substr(off, 65536));
    const auto digest = state.finish_hex();
    const Limit limit{megabytes(block.size()) / seconds_since(t0),
                      (thread_cpu_seconds() - cpu0) / static_cast<double>(block.size()) * 1e9};
    return digest.empty() ? Limit{} : limit;
}
inline double sha256_one_core_mb_s() { return sha256_one_core_limit().mb_s; }

// The cores this process may run on: its affinity, as `taskset` sets it,
// not the machine's count.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The threads an install of `in_flight` transfers hashes on: each file is
// hashed on its transfer's thread, all of them sharing the process's cores.
inline std::size_t hashing_threads(std::size_t in_flight) { return std::max<std::size_t>(in_flight, 1); }

// Writing `count` new files of `size` bytes into the new folder `folder`, by
// `threads` threads at once, each file created, written and closed (no
// fsync): the disk's side of an install of that many files, on the
// process's own cores. The folder is left for the caller to move aside.
inline Limit disk_files_limit(const fs::path& folder, std::size_t count, std::size_t size, std::size_t threads) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || count == 0) return {};
    const std::string bytes = fresh_bytes(std::max<std::size_t>(size, 1), 13);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    const auto cpu0 = process_cpu();
    {
        std::vector<std::thread> writers;
        for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t)
            writers.emplace_back([&] {
                for (std::size_t i = next++; i < count && !failed; i = next++) {
                    const auto path = folder / std::to_string(i);
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                        failed = true;
                    if (fd >= 0 && ::close(fd) != 0) failed = true;
                }
            });
        for (auto& writer : writers) writer.join();
    }
    if (failed) return {};
    const double total = static_cast<double>(count) * static_cast<double>(bytes.size());
    return {megabytes(static_cast<std::uint64_t>(total)) / seconds_since(t0),
            (process_cpu() - cpu0).total() / total * 1e9};
}

// SHA-256 on `threads` cores at once, each over 128 MiB of fresh bytes of its
// own: an install hashes every file it receives on that file's worker, so on
// a machine of many cores one core's rate bounds none of it. The time runs
// from the moment every block is ready to the last digest.
inline double sha256_parallel_mb_s(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    // About a gigabyte in all, whatever the threads.
    const std::size_t block_size = std::clamp<std::size_t>((1u << 30) / threads, 16u << 20, 128u << 20);
    std::vector<std::string> blocks(threads);
    {
        std::vector<std::thread> makers;
        for (std::size_t t = 0; t < threads; ++t)
            makers.emplace_back([&blocks, t, block_size] { blocks[t] = fresh_bytes(block_size, 101 + t); });
        for (auto& maker : makers) maker.join();
    }
    std::vector<int> failed(threads, 0);
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> hashers;
        for (std::size_t t = 0; t < threads; ++t)
            hashers.emplace_back([&blocks, &failed, t] {
                tolvan::Sha256 state;
                const std::string_view block = blocks[t];
                for (std::size_t off = 0; off < block.size(); off += 65536) state.update(block.substr(off, 65536));
                failed[t] = state.finish_hex().empty();
            });
        for (auto& hasher : hashers) hasher.join();
    }
    const double s = seconds_since(t0);
    for (const int f : failed)
        if (f) return 0;
    return megabytes(block_size * threads) / s;
}

}  // namespace tolvan::bench
