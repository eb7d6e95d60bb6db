/*
 * Stores a GPU preference for a Java executable and drops entries that have gone stale.
 * prefer_high_performance() runs the purge first and the write second, and it turns a failed write
 * into a log line instead of a returned error. Both steps go through canonical_path_string(), so
 * the name written for a runtime can later be matched against the pool root.
 */
#include "runtime/java/gpu_preference.hpp"

#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";

// The reason written to the log: our own texts as they are, other failures as displayed.
std::string reason_text(const LauncherError& error) {
    if (const auto* r = error.as<errors::Runtime>()) return r->text;
    return error.display();
}

bool file_queryable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<void> set_unless_present(platform::GpuPreferenceStore& store, const fs::path& java_path) {
    const std::string name = canonical_path_string(java_path);
    if (name.empty()) return fail(error::runtime("chemin vide"));
    // A failed read returns here, before the write, so a value that could not be read is not
    // overwritten.
    auto existing = TRY(store.read(name));
    if (existing) {
        log::debug(log_target, "gpu preference: reglage deja present, laisse intact",
                   {{"valeur", log::escape_control(*existing)}});
        return {};
    }
    TRY(store.write(name, high_performance_value));
    log::info(log_target, "gpu preference: hautes performances posee pour ce javaw",
              {{"java", log::escape_control(java_path.string())}});
    return {};
}

}  // namespace

std::string canonical_path_string(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    // fs::canonical() needs every component to exist, so a missing file takes this way out.
    if (ec) return path.string();
    return canonical.string();
}

std::uint32_t purge_dead_pool_entries(platform::GpuPreferenceStore& store, const fs::path& pool_root) {
    const std::string root = ascii_lower(canonical_path_string(pool_root));
    // An empty root is a prefix of every string: going on would drop every entry whose file is
    // missing, inside the pool or not.
    if (root.empty()) return 0;
    auto names = store.names();
    if (!names) return 0;
    // Names are gathered first and removed afterwards, so the store does not change while its
    // names are being walked.
    std::vector<std::string> dead;
    for (const auto& name : *names) {
        // Only the comparison is lower-cased; the file is looked up under the stored spelling,
        // since paths may be case-sensitive.
        if (ascii_lower(name).starts_with(root) && !file_queryable(name)) dead.push_back(name);
    }
    std::uint32_t removed = 0;
    for (const auto& name : dead)
        if (store.remove(name)) ++removed;
    return removed;
}

void prefer_high_performance(platform::GpuPreferenceStore& store, const fs::path& java_path,
                             const std::optional<fs::path>& app_data_dir) {
    if (app_data_dir) {
        const auto removed = purge_dead_pool_entries(store, *app_data_dir / "jvms");
        if (removed > 0)
            log::info(log_target, "gpu preference: entrees mortes du pool JVM retirees du registre",
                      {{"retirees", removed}});
    }
    auto set = set_unless_present(store, java_path);
    if (!set) {
        log::warn(log_target, "gpu preference: registre refuse (non bloquant, le jeu demarre)",
                  {{"raison", log::escape_control(reason_text(set.error()))}});
    }
}

}  // namespace tolvan::runtime::java
