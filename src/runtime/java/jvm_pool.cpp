/*
 * Finds or installs a Java runtime in a pool of folders and returns the path of its bin/java.
 * ensure_runtime() chooses the source, and both branches then take the same steps: test for
 * bin/java, claim the folder name, test again, and hand an Archive to install(). That method
 * downloads beside the final folder, unpacks into a staging folder and moves the result into
 * place. No separate record of installed runtimes is kept: the presence of bin/java decides.
 * Callers share the set of claimed names, guarded by m_claims_mutex.
 */
#include "runtime/java/jvm_pool.hpp"

#include <clocale>
#include <cwctype>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "runtime/java/adoptium_source.hpp"
#include "runtime/java/runtime_archive.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";

// Lower-cases every character, not only ASCII ("Zülu" → "zülu"); text that is
// not UTF-8 is lower-cased as ASCII only.
std::string unicode_lower(std::string_view text) {
    // Created once, on the first call, and kept for the life of the process. Where the locale is
    // not available, only ASCII letters are lower-cased.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return ascii_lower(text);
    std::string out;
    std::mbstate_t in_state{};
    const char* p = text.data();
    std::size_t left = text.size();
    // mbrtowc() and wcrtomb() follow the calling thread's locale, so it is switched for this
    // thread only. Every return below must put the previous one back, or later code on the thread
    // would run under this one.
    const locale_t previous = uselocale(utf8);
    while (left > 0) {
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, p, left, &in_state);
        // -1 marks an invalid sequence and -2 one cut short by the end of the text. The partial
        // result is dropped and the whole text starts again in ASCII, so one name is never
        // lower-cased by two rules.
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            uselocale(previous);
            return ascii_lower(text);
        }
        // mbrtowc() returns 0 for a NUL character, which still takes one byte; without this the
        // loop would not advance.
        const std::size_t used = n == 0 ? 1 : n;
        char buf[MB_LEN_MAX];
        std::mbstate_t out_state{};
        const std::size_t m =
            std::wcrtomb(buf, static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), utf8)), &out_state);
        // A lower-case form that cannot be encoded leaves the original bytes in place.
        if (m == static_cast<std::size_t>(-1)) out.append(p, used);
        else out.append(buf, m);
        p += used;
        left -= used;
    }
    uselocale(previous);
    return out;
}

// An error while looking counts as absent, so the caller goes on to prepare the runtime.
bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The archive and staging paths beside a runtime folder. The suffix is
// appended, so two folders whose names differ after a dot never share them.
fs::path sibling(const fs::path& runtime_dir, std::string_view suffix) {
    // For "jvms/temurin-8-x64" and "download" this gives "jvms/temurin-8-x64.download", in the
    // same parent folder as the runtime.
    return runtime_dir.parent_path() / (runtime_dir.filename().string() + "." + std::string(suffix));
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // leftovers are emptied by the next preparation anyway
}

}  // namespace

const char* phase_name(JvmPhase phase) {
    switch (phase) {
        case JvmPhase::Resolving: return "resolving";
        case JvmPhase::Downloading: return "downloading";
        case JvmPhase::Extracting: return "extracting";
    }
    return "";
}

std::string HostPlatform::source_key() const { return "linux-" + folder_arch(); }
std::string HostPlatform::folder_arch() const { return arch == ArchKind::Arm64 ? "arm64" : "x64"; }
std::string HostPlatform::adoptium_arch() const { return arch == ArchKind::Arm64 ? "aarch64" : "x64"; }

fs::path java_executable(const fs::path& runtime_dir) { return runtime_dir / "bin" / "java"; }

std::string custom_dir_name(std::string_view sha256_lower, std::string_view arch) {
    std::string_view head = sha256_lower;
    // Cut at 16 bytes unless that would split a UTF-8 character (then keep all).
    if (sha256_lower.size() > 16 && (static_cast<unsigned char>(sha256_lower[16]) & 0xC0) != 0x80)
        head = sha256_lower.substr(0, 16);
    return fmt::format("custom-{}-{}", head, arch);
}

std::string adoptium_dir_name(std::string_view vendor, std::uint32_t major, std::string_view arch) {
    return fmt::format("{}-{}-{}", unicode_lower(vendor), major, arch);
}

JvmPool::JvmPool(JvmPoolSettings settings, net::HttpClient& client, Clock& clock)
    : m_settings(std::move(settings)), m_client(client), m_clock(clock) {}

JvmPool::FolderClaim::~FolderClaim() {
    // A moved-from claim has no pool, so handing a claim to the caller does not release the name
    // early.
    if (!m_pool) return;
    {
        std::lock_guard lock(m_pool->m_claims_mutex);
        m_pool->m_claimed.erase(m_name);
    }
    // All waiters are woken because they share one condition variable whatever folder they want;
    // waking a single one could pick a caller whose folder is still taken.
    m_pool->m_claim_released.notify_all();
}

Result<JvmPool::FolderClaim> JvmPool::claim_folder(const std::string& name, std::stop_token stop) {
    std::unique_lock lock(m_claims_mutex);
    const auto free = [&] { return !m_claimed.contains(name); };
    while (!free()) {
        if (stop.stop_requested()) return fail(error::cancelled());
        // Ten minutes is the length of one wait, not a limit on the whole: the loop looks again,
        // so a slow download by another caller does not make this one fail.
        m_clock.wait_until(lock, m_claim_released, m_clock.now() + std::chrono::minutes(10), stop, free);
    }
    // Inserted under the same lock as the test above, so two callers cannot both find the name
    // free.
    m_claimed.insert(name);
    return FolderClaim(*this, name);
}

Result<fs::path> JvmPool::ensure_runtime(const manifest::JavaRequirement& requirement, const JvmProgress& progress,
                                         std::stop_token stop) {
    if (requirement.sources) {
        const auto it = requirement.sources->find(m_settings.host.source_key());
        if (it != requirement.sources->end()) return ensure_custom_runtime(it->second, progress, stop);
    }
    const std::string name = adoptium_dir_name(requirement.vendor, requirement.major, m_settings.host.folder_arch());
    // The vendor comes from the requirement and becomes part of a path, so the name is checked
    // before it is joined to the root.
    TRY(check_component("java vendor", name));
    const fs::path runtime_dir = m_settings.root / name;
    if (const auto java = java_executable(runtime_dir); is_present(java)) return java;

    // Held until this method returns, so it covers the whole of install(). A failure or a
    // cancellation releases it too, and a waiting caller then makes its own attempt.
    const auto claim = TRY(claim_folder(name, stop));
    // Another caller may have prepared it while this one waited.
    if (const auto java = java_executable(runtime_dir); is_present(java)) return java;

    if (progress) progress(JvmPhase::Resolving, 0, 1);
    const auto package =
        TRY(adoptium_latest_package(m_client, m_settings.adoptium_url, m_settings.host, requirement.major, stop));
    // No signed source names a runtime for this platform: the checksum is the
    // provider's own, as trustworthy as the https hops that bring it.
    log::info(log_target, "jvm_pool: runtime Adoptium, somme de contrôle fournie par Adoptium",
              {{"host", download::https_host(package.link).value_or(log::escape_control(package.link))},
               {"major", requirement.major}});
    if (progress) progress(JvmPhase::Downloading, 0, package.size);
    // A package size of 0 is passed on as no size, because Archive::size bounds the download.
    return install(runtime_dir,
                   Archive{package.link, package.checksum, std::nullopt,
                           package.size > 0 ? std::optional<std::uint64_t>(package.size) : std::nullopt},
                   progress, "JVM extracted but `java` binary not found at ", stop);
}

Result<fs::path> JvmPool::ensure_custom_runtime(const manifest::JavaSource& source, const JvmProgress& progress,
                                                std::stop_token stop) {
    // Lower-cased first, so that one digest written in either case leads to one folder and one
    // claim.
    const std::string sha = ascii_lower(source.sha256);
    const std::string name = custom_dir_name(sha, m_settings.host.folder_arch());
    // The digest comes from the manifest: it must stay one folder name.
    TRY(check_component("java sha256", name));
    const fs::path runtime_dir = m_settings.root / name;
    if (const auto java = java_executable(runtime_dir); is_present(java)) return java;

    const auto claim = TRY(claim_folder(name, stop));
    if (const auto java = java_executable(runtime_dir); is_present(java)) return java;

    if (progress) progress(JvmPhase::Resolving, 0, 1);
    if (progress) progress(JvmPhase::Downloading, 0, source.size.value_or(0));
    std::optional<std::string> prefix;
    // An empty prefix is treated as none, which sends install() to the plain move.
    if (source.strip_prefix && !source.strip_prefix->empty()) prefix = source.strip_prefix;
    return install(runtime_dir, Archive{source.url, sha, prefix, source.size}, progress,
                   "custom JVM extracted but `java` binary not found at ", stop);
}

Result<fs::path> JvmPool::install(const fs::path& runtime_dir, const Archive& archive, const JvmProgress& progress,
                                  std::string_view missing_message, std::stop_token stop) {
    const fs::path download = sibling(runtime_dir, "download");
    const fs::path staging = sibling(runtime_dir, "extract");
    // The root must exist before the download, which is written directly inside it.
    TRY(create_private_dirs(m_settings.root));

    TRY(download_with_retry(m_client, m_clock, progress, archive.url, archive.sha256, download, stop, archive.size));

    if (progress) progress(JvmPhase::Extracting, 0, 1);
    std::error_code ec;
    // symlink_status() does not follow links, so a dangling link left under this name is seen and
    // removed too. Starting from an empty folder keeps files of an interrupted attempt out of the
    // new runtime.
    if (fs::exists(fs::symlink_status(staging, ec))) {
        fs::remove_all(staging, ec);
        if (ec) return fail(error::io("remove " + staging.string(), ec));
    }
    fs::create_directories(staging, ec);
    if (ec) return fail(error::io("create " + staging.string(), ec));
    TRY(extract_archive(download, staging, stop));
    if (archive.strip_prefix) {
        TRY(move_into_place_prefixed(staging, *archive.strip_prefix, runtime_dir));
    } else {
        TRY(move_into_place(staging, runtime_dir));
    }
    // Reached only after a successful move; the error returns above leave both siblings on disk.
    remove_quietly(download);
    remove_quietly(staging);

    const fs::path java = java_executable(runtime_dir);
    // The folder stays in place when bin/java is missing from it. As the presence test looks for
    // that file, the next call prepares the runtime again.
    if (!is_present(java)) return fail(error::runtime(std::string(missing_message) + java.string()));
    log::info(log_target, "jvm_pool: runtime Java installé", {{"java", log::escape_control(java.string())}});
    return java;
}

}  // namespace tolvan::runtime::java
