#pragma once

// The per-application GPU preference store: one text value per executable
// path. On Linux it is the JSON file "gpu-preferences.json" of the application
// data folder, kept with the same set, enumerate and remove logic the launcher
// uses elsewhere; no driver reads it, so on this platform it has no effect on
// which GPU runs the game.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvan::platform {

class GpuPreferenceStore {
public:
    virtual ~GpuPreferenceStore() = default;
    // Every value name. Fails when the store exists but cannot be read; an
    // absent store has no names.
    [[nodiscard]] virtual Result<std::vector<std::string>> names() = 0;
    // The value stored under `name`, or nothing when there is none.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view name) = 0;
    // Sets `name` to `value`, creating the store when missing.
    [[nodiscard]] virtual Result<void> write(std::string_view name, std::string_view value) = 0;
    // Removes `name`; removing a missing name fails with NotFound.
    [[nodiscard]] virtual Result<void> remove(std::string_view name) = 0;
};

// The file store in `app_data_dir`. Writes go through a temporary file and a
// rename. Safe from several threads of one process.
std::unique_ptr<GpuPreferenceStore> make_gpu_preference_store(std::filesystem::path app_data_dir);

}  // namespace tolvan::platform
