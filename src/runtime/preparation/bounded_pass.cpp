#include "runtime/preparation/bounded_pass.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/rt.hpp"

namespace tolvan::runtime::preparation {

Result<void> run_bounded(std::size_t count, std::size_t limit,
                         const std::function<Result<void>(std::size_t index)>& task) {
    if (count == 0) return {};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<LauncherError> first;
    const auto worker = [&](std::stop_token) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            Result<void> done = fail(error::internal("install task ended without a result"));
            rt::run_guarded("install-file", [&] { done = task(i); });
            if (!done) {
                std::lock_guard lock(mutex);
                if (!first) first = std::move(done.error());
            }
        }
    };
    const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
    {
        std::vector<rt::Task> running;
        running.reserve(workers);
        for (std::size_t k = 0; k < workers; ++k) running.push_back(rt::spawn("install-file", worker));
        for (auto& t : running) t.join();
    }
    if (first) return fail(std::move(*first));
    return {};
}

}  // namespace tolvan::runtime::preparation
