#pragma once

// Java runtimes and machine resources: the runtime pool and its progress
// events, the RAM budget and request clamp, and the GPU preference.

#include "runtime/java/gpu_preference.hpp"
#include "runtime/java/java_progress.hpp"
#include "runtime/java/jvm_pool.hpp"
#include "runtime/java/ram_budget.hpp"
