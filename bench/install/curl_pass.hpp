#pragma once

// The install's baseline by the tools a player could script it with:
// Debian's curl fetching every file of the build from the same host with
// `--parallel --parallel-max K`, then sha256sum checking each against its
// digest (one checker per core the process may run on), then the folder
// flushed to disk as the install flushes its own before its checkpoint.
// Every run writes into the same new folder, which the caller moves aside.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/machine_limits.hpp"
#include "support/nginx_host.hpp"

extern char** environ;

namespace tolvan::bench {

class CurlPass {
public:
    // `paths` are the files under the host's "/v1/", `digests` their SHA-256
    // in the same order; the lists and the CA go into `work`.
    CurlPass(const fs::path& work, const NginxHost& host, const std::vector<std::string>& paths,
             const std::vector<std::string>& digests, std::size_t in_flight)
        : m_folder(work / "curl"), m_in_flight(in_flight) {
        const auto config = host.client_config();
        std::ofstream(work / "curl-ca.pem") << config.extra_ca_pem;
        m_fixed = {"curl",           "--silent",
                   "--show-error",   "--no-progress-meter",
                   "--fail",         "--parallel",
                   "--parallel-max", std::to_string(in_flight),
                   "--cacert",       (work / "curl-ca.pem").string(),
                   "--resolve",      config.resolve.front(),
                   "--header",       "Authorization: Bearer tok",
                   "--config",       (work / "curl-urls.conf").string()};
        std::ofstream urls(work / "curl-urls.conf");
        for (std::size_t i = 0; i < paths.size(); ++i)
            urls << "url = \"" << host.url("/v1/" + paths[i]) << "\"\noutput = \""
                 << (m_folder / std::to_string(i)).string() << "\"\n";
        // One list per checker, the files dealt out in turn.
        const std::size_t checkers = std::max<std::size_t>(1, std::min(usable_cores(), paths.size()));
        std::vector<std::ofstream> lists;
        for (std::size_t c = 0; c < checkers; ++c) {
            m_lists.push_back(work / ("curl-sums-" + std::to_string(c)));
            lists.emplace_back(m_lists.back());
        }
        for (std::size_t i = 0; i < paths.size(); ++i)
            lists[i % checkers] << digests[i] << "  " << (m_folder / std::to_string(i)).string() << "\n";
    }

    // One pass; false when curl or a check failed. Its processor time (the
    // tools', which are other processes) is `last_cpu()`.
    bool run() const {
        std::error_code ec;
        fs::create_directories(m_folder, ec);
        const CpuTime before = process_cpu(RUSAGE_CHILDREN);
        bool ok = !ec && wait_all({spawn(m_fixed)});
        if (ok) {
            std::vector<pid_t> checkers;
            for (const auto& list : m_lists)
                checkers.push_back(spawn({"sha256sum", "--check", "--quiet", "--strict", list.string()}));
            ok = wait_all(checkers);
        }
        if (ok) {
            const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = fd >= 0 && ::syncfs(fd) == 0;
            if (fd >= 0) ::close(fd);
        }
        m_last_cpu = process_cpu(RUSAGE_CHILDREN) - before;
        if (!ok) std::fprintf(stderr, "bench_install: the curl pass failed\n");
        return ok;
    }
    CpuTime last_cpu() const { return m_last_cpu; }
    std::size_t in_flight() const { return m_in_flight; }
    void move_aside(const std::function<void(const fs::path&)>& aside) const { aside(m_folder); }

private:
    static pid_t spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        return pid;
    }
    static bool wait_all(const std::vector<pid_t>& pids) {
        bool ok = true;
        for (const pid_t pid : pids) {
            int status = 0;
            ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        }
        return ok;
    }

    fs::path m_folder;
    std::size_t m_in_flight;
    std::vector<std::string> m_fixed;
    std::vector<fs::path> m_lists;
    mutable CpuTime m_last_cpu;
};

}  // namespace tolvan::bench
