#pragma once

// The Java runtime's progress as the front end sees it: one
// "game-install-progress" event per report of the pool.

#include <string>
#include <string_view>

#include "core/events.hpp"
#include "runtime/java/jvm_pool.hpp"

namespace tolvan::runtime::java {

// {"current", "current_file": "Runtime Java", "stage": phase_name, "total",
// "tenant", "channel"} on "game-install-progress": the members in key order,
// then the tenant and channel that let the front end credit the progress to
// the right game.
void emit_java_progress(EventSink& events, std::string_view tenant, std::string_view channel, JvmPhase phase,
                        std::uint64_t current, std::uint64_t total);

// A progress callback for JvmPool::ensure_runtime() that emits as above.
// `events` must outlive the callback.
JvmProgress java_progress_reporter(EventSink& events, std::string tenant, std::string channel);

}  // namespace tolvan::runtime::java
