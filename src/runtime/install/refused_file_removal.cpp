/*
 * Deletes one file in a bounded loop and falls back to renaming it beside itself. The loop keeps
 * the error of the latest failed deletion, which goes into the warning after a successful rename
 * and back to the caller when the rename fails too.
 */
#include "runtime/install/refused_file_removal.hpp"

#include <chrono>
#include <optional>

#include "core/log.hpp"

namespace tolvan::runtime::install {

namespace {
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kFirstWait{100};
constexpr const char* kTarget = "tolvan_launcher_lib::runtime::retrait";

bool is_not_found(const LauncherError& error) {
    const auto* io = error.as<errors::Io>();
    return io && io->failure.kind == std::errc::no_such_file_or_directory;
}
}  // namespace

fs::path set_aside_path(const fs::path& file) {
    fs::path aside = file;
    aside += ".rejete";
    return aside;
}

Result<RemovalOutcome> retirer_fichier_refuse(const fs::path& file, platform::FileOps& files, Clock& clock,
                                              std::stop_token stop) {
    std::optional<LauncherError> last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The shift doubles the wait: attempt 2 shifts by 0 for 100 ms, attempt 3 by 1 for 200 ms,
        // attempt 4 by 2 for 400 ms.
        if (attempt > 1) (void)clock.sleep_for(kFirstWait * (1 << (attempt - 2)), stop);
        auto removed = files.remove_file(file);
        if (removed || is_not_found(removed.error())) return RemovalOutcome::Removed;
        if (attempt == 1) {
            // Either step failing changes nothing: the next attempts tell.
            if (auto ro = files.is_read_only(file); ro && *ro) (void)files.set_read_only(file, false);
        }
        last_error = std::move(removed.error());
    }
    const fs::path aside = set_aside_path(file);
    if (files.rename(file, aside)) {
        log::warn(kTarget, "fichier refusé : effacement impossible, mis de côté",
                  {{"rejete", aside.string()}, {"error", last_error->display()}});
        return RemovalOutcome::SetAside;
    }
    // Set by now: the loop leaves early only by returning, so each attempt that got this far
    // stored its error.
    return fail(std::move(*last_error));
}

}  // namespace tolvan::runtime::install
