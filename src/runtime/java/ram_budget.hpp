#pragma once

// How much memory a game's JVM may be given on this machine: the budget
// measured once per process, the clamp of a requested heap range against it,
// and the French size texts of the player notice.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/memory.hpp"

namespace tolvan::runtime::java {

struct RamBudget {
    std::optional<std::uint64_t> total_mb;  // absent when the memory was not measurable
    std::uint64_t reserve_mb = 0;           // kept for the system and the launcher
    std::uint32_t min_allowed_mb = 512;
    std::uint32_t max_allowed_mb = 8192;

    bool operator==(const RamBudget&) const = default;
};

enum class RamClampReason : std::uint8_t { MachineCeiling, BelowFloor, InvertedRange };

struct RamClamp {
    RamBudget budget;
    // Each reason at most once, in the order below_floor, machine_ceiling, inverted_range.
    std::vector<RamClampReason> reasons;
    std::uint32_t applied_min_mb = 0;
    std::uint32_t applied_max_mb = 0;
    std::uint32_t requested_min_mb = 0;
    std::uint32_t requested_max_mb = 0;
};

// What the launch passes when the front end sent no value.
inline constexpr std::uint32_t default_request_min_mb = 2048;
inline constexpr std::uint32_t default_request_max_mb = 4096;

// The budget for a machine with `total_bytes` of physical memory (0: not
// measurable). Pure; does not log.
RamBudget budget_from_bytes(std::uint64_t total_bytes);

// Measures the machine and logs the outcome (INFO when measured, WARN when not).
RamBudget measure_machine_budget(platform::Memory& memory);

// The process-wide budget: measured on the first call, the same value after.
// Safe from several threads; concurrent first callers wait for one measurement.
// One per launcher, shared by the launch command and `system_ram_budget`:
//   auto machine = std::make_shared<MachineBudget>(platform::make_system_memory());
class MachineBudget {
public:
    explicit MachineBudget(std::shared_ptr<platform::Memory> memory) : m_memory(std::move(memory)) {}
    RamBudget budget();

private:
    std::shared_ptr<platform::Memory> m_memory;
    std::once_flag m_once;
    RamBudget m_budget;
};

// Clamps a requested heap range (MB) against the floors and the budget. Pure.
RamClamp clamp_request(std::uint32_t requested_min_mb, std::uint32_t requested_max_mb, const RamBudget& budget);

// "taille inconnue", "4 Go", "512 Mo", "5.9 Go".
std::string format_mb(std::uint64_t mb);

// "machine_ceiling", "below_floor", "inverted_range".
const char* reason_name(RamClampReason reason);
std::vector<std::string> reason_names(const std::vector<RamClampReason>& reasons);

// The player's notice for a clamp that moved something; nothing otherwise.
std::optional<std::string> clamp_notice(const RamClamp& clamp);

// {"totalMb", "reserveMb", "minAllowedMb", "maxAllowedMb"}; totalMb null when unmeasured.
nlohmann::ordered_json ram_budget_json(const RamBudget& budget);

// Body of the `system_ram_budget` command: the process-wide budget as JSON. Never fails.
nlohmann::ordered_json system_ram_budget(MachineBudget& machine);

}  // namespace tolvan::runtime::java
