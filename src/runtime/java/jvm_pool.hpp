#pragma once

// The launcher's own pool of Java runtimes, one folder per runtime in the
// "jvms" folder of the application data folder. A game never runs on a Java
// found on the PATH: ensure_runtime() picks the folder a build's requirement
// names and, when it holds no bin/java yet, downloads the archive (from the
// manifest's own source for this platform, else from Adoptium), checks its
// SHA-256, unpacks it and renames it into place.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "net/http_client.hpp"

namespace tolvan::runtime::java {

namespace fs = std::filesystem;

// The phases of obtaining a runtime, in order.
enum class JvmPhase : std::uint8_t { Resolving = 0, Downloading = 1, Extracting = 2 };

// "resolving", "downloading", "extracting".
const char* phase_name(JvmPhase phase);

// Called synchronously on the thread running ensure_runtime(): bytes during a
// download (total 0 when the server declares no length), 0 of 1 otherwise.
using JvmProgress = std::function<void(JvmPhase phase, std::uint64_t current, std::uint64_t total)>;

// What the pool asks for on this machine.
struct HostPlatform {
    ArchKind arch = ArchKind::X64;

    static HostPlatform current() { return {detect_host_arch().kind}; }
    // The manifest's source key: "linux-x64" or "linux-arm64".
    std::string source_key() const;
    // The last part of a runtime folder's name: "x64" or "arm64".
    std::string folder_arch() const;
    // Adoptium's names: os "linux", architecture "x64" or "aarch64".
    std::string adoptium_os() const { return "linux"; }
    std::string adoptium_arch() const;
};

struct JvmPoolSettings {
    fs::path root;             // <application data folder>/jvms; created on the first download
    std::string adoptium_url;  // API base address: https (http only for loopback, in tests)
    HostPlatform host = HostPlatform::current();
};

// The Java executable of a runtime folder: <folder>/bin/java, whether or not it exists.
fs::path java_executable(const fs::path& runtime_dir);

// "custom-" + the first 16 characters of the lower-case digest (all of it when
// shorter) + "-" + arch.
std::string custom_dir_name(std::string_view sha256_lower, std::string_view arch);
// The vendor lower-cased + "-" + major + "-" + arch ("temurin-8-x64").
std::string adoptium_dir_name(std::string_view vendor, std::uint32_t major, std::string_view arch);

// One pool per launcher, shared by the install task and the launch command.
// Safe from several threads: a runtime folder is prepared by one caller at a
// time; the others wait and then take the finished runtime.
class JvmPool {
public:
    JvmPool(JvmPoolSettings settings, net::HttpClient& client, Clock& clock);

    // Returns the path of bin/java of the runtime `requirement` names,
    // obtaining it first when missing. A runtime already in the pool costs no
    // request and no progress report. The source for this platform
    // (HostPlatform::source_key) wins over Adoptium. Failures: Network/Http
    // (Adoptium query or download refused), Transport (stalled, offline...),
    // ChecksumMismatch (three damaged downloads), Io, Runtime (no package,
    // unsafe archive, bad strip_prefix, "... `java` binary not found at ..."),
    // Cancelled when `stop` is requested.
    [[nodiscard]] Result<fs::path> ensure_runtime(const manifest::JavaRequirement& requirement,
                                                  const JvmProgress& progress, std::stop_token stop = {});
    // The manifest-source branch of ensure_runtime().
    [[nodiscard]] Result<fs::path> ensure_custom_runtime(const manifest::JavaSource& source,
                                                         const JvmProgress& progress, std::stop_token stop = {});

    const fs::path& root() const { return m_settings.root; }

private:
    struct Archive {
        std::string url;
        std::string sha256;
        std::optional<std::string> strip_prefix;
        // The archive's size as its source gives it: it bounds the download.
        std::optional<std::uint64_t> size;
    };
    // While a claim lives, no other caller prepares that runtime folder.
    class FolderClaim {
    public:
        FolderClaim(JvmPool& pool, std::string name) : m_pool(&pool), m_name(std::move(name)) {}
        FolderClaim(FolderClaim&& other) noexcept
            : m_pool(std::exchange(other.m_pool, nullptr)), m_name(std::move(other.m_name)) {}
        FolderClaim(const FolderClaim&) = delete;
        FolderClaim& operator=(const FolderClaim&) = delete;
        FolderClaim& operator=(FolderClaim&&) = delete;
        ~FolderClaim();

    private:
        JvmPool* m_pool;
        std::string m_name;
    };
    // Waits (on the clock, cancellable) until no other caller prepares `name`.
    Result<FolderClaim> claim_folder(const std::string& name, std::stop_token stop);
    // Steps shared by both kinds once the source is known: download, unpack, move, finish.
    Result<fs::path> install(const fs::path& runtime_dir, const Archive& archive, const JvmProgress& progress,
                             std::string_view missing_message, std::stop_token stop);

    JvmPoolSettings m_settings;
    net::HttpClient& m_client;
    Clock& m_clock;
    std::mutex m_claims_mutex;
    std::condition_variable_any m_claim_released;
    std::set<std::string> m_claimed;
};

}  // namespace tolvan::runtime::java
