#pragma once

// Runs the tasks of one group of the per-file pass with at most `limit` in
// flight. A task's state exists only once a slot is free for it; a failed
// task stops nothing: every entry gets its task. The result is the first
// failure in finishing order, or success.

#include <cstddef>
#include <functional>

#include "core/result.hpp"

namespace tolvan::runtime::preparation {

inline constexpr std::size_t kFilesInFlight = 24;

[[nodiscard]] Result<void> run_bounded(std::size_t count, std::size_t limit,
                                       const std::function<Result<void>(std::size_t index)>& task);

}  // namespace tolvan::runtime::preparation
