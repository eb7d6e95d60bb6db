/*
 * Works out how much memory a game's JVM may use and fits a requested heap range into it.
 * budget_from_bytes() derives the ceiling from physical memory, MachineBudget keeps the first
 * measurement, and clamp_request() applies floors, ceiling and range order in that sequence while
 * recording why a value moved. The notice and JSON functions only present those results. Sizes are
 * in units of 1024 x 1024 bytes throughout, except for the byte count that enters
 * budget_from_bytes().
 */
#include "runtime/java/ram_budget.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";
// The reserve is a quarter of the memory, held between these two bounds.
constexpr std::uint64_t reserve_floor_mb = 2048;
constexpr std::uint64_t reserve_ceiling_mb = 6144;
// The lowest ceiling a measured machine gets. It must not be less than request_max_floor_mb, or
// the ceiling would push a maximum back under its own floor.
constexpr std::uint64_t max_allowed_floor_mb = 1024;
constexpr std::uint32_t request_max_floor_mb = 1024;
constexpr std::uint32_t request_min_floor_mb = 512;

bool contains(const std::vector<RamClampReason>& reasons, RamClampReason r) {
    return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

void add_once(std::vector<RamClampReason>& reasons, RamClampReason r) {
    if (!contains(reasons, r)) reasons.push_back(r);
}

}  // namespace

RamBudget budget_from_bytes(std::uint64_t total_bytes) {
    RamBudget budget;
    // Unmeasured: total_mb stays absent, which is what tells clamp_request() to apply no ceiling.
    if (total_bytes == 0) return budget;
    const std::uint64_t total_mb = total_bytes >> 20;
    // Shifting by 22 gives a quarter of the total in MB. With 16 GiB the total is 16384, the
    // reserve 4096 and the ceiling 12288; with 32 GiB the quarter of 8192 is cut to 6144, leaving
    // 26624.
    const std::uint64_t reserve_mb = std::clamp<std::uint64_t>(total_bytes >> 22, reserve_floor_mb, reserve_ceiling_mb);
    // The values are unsigned, so subtracting a larger reserve would wrap round. A 2 GiB machine
    // has 2048 for both, gets 0 here and is then raised to 1024.
    std::uint64_t max_allowed = total_mb > reserve_mb ? total_mb - reserve_mb : 0;
    max_allowed = std::max(max_allowed, max_allowed_floor_mb);
    // Bounded before the narrowing cast below, which would otherwise drop the high bits.
    max_allowed = std::min<std::uint64_t>(max_allowed, std::numeric_limits<std::uint32_t>::max());
    budget.total_mb = total_mb;
    budget.reserve_mb = reserve_mb;
    budget.max_allowed_mb = static_cast<std::uint32_t>(max_allowed);
    return budget;
}

RamBudget measure_machine_budget(platform::Memory& memory) {
    const RamBudget budget = budget_from_bytes(memory.total_physical_bytes());
    if (!budget.total_mb) {
        log::warn(log_target,
                  "ram-budget: mémoire physique NON mesurable - le plafond machine ne sera pas appliqué à ce "
                  "lancement (les autres garde-fous restent actifs)");
    } else {
        log::info(log_target, "ram-budget: mémoire physique mesurée",
                  {{"total_mb", *budget.total_mb},
                   {"reserve_mb", budget.reserve_mb},
                   {"max_allowed_mb", budget.max_allowed_mb}});
    }
    return budget;
}

RamBudget MachineBudget::budget() {
    // If the measurement throws, the flag stays unset and the next call tries again. Once
    // call_once() has returned, m_budget is not written again, so it can be read without a lock.
    std::call_once(m_once, [this] { m_budget = measure_machine_budget(*m_memory); });
    return m_budget;
}

RamClamp clamp_request(std::uint32_t requested_min_mb, std::uint32_t requested_max_mb, const RamBudget& budget) {
    RamClamp clamp;
    clamp.budget = budget;
    clamp.requested_min_mb = requested_min_mb;
    clamp.requested_max_mb = requested_max_mb;
    // The steps below work on copies, as the notice needs the requested values too. On a 16 GiB
    // machine a request of 6144 to 20000 becomes 6144 to 12288 for MachineCeiling alone.
    std::uint32_t min = requested_min_mb;
    std::uint32_t max = requested_max_mb;

    // Floors come before the ceiling, so the ceiling has the last word on a small machine. A
    // request of 3000 to 512 first gets a maximum of 1024, and its minimum is then lowered to
    // 1024, with reasons BelowFloor and InvertedRange.
    if (max < request_max_floor_mb) {
        max = request_max_floor_mb;
        add_once(clamp.reasons, RamClampReason::BelowFloor);
    }
    if (min < request_min_floor_mb) {
        min = request_min_floor_mb;
        add_once(clamp.reasons, RamClampReason::BelowFloor);
    }
    // An unmeasured budget applies no ceiling: its 8192 is only what the sliders offer.
    if (budget.total_mb) {
        const std::uint32_t ceiling = budget.max_allowed_mb;
        if (max > ceiling) {
            max = ceiling;
            add_once(clamp.reasons, RamClampReason::MachineCeiling);
        }
        // Checked separately from the maximum: with both ends above the ceiling, both land on it
        // and no InvertedRange is recorded.
        if (min > ceiling) {
            min = ceiling;
            add_once(clamp.reasons, RamClampReason::MachineCeiling);
        }
    }
    // The JVM refuses -Xms above -Xmx; the maximum is never raised to meet it.
    if (min > max) {
        min = max;
        add_once(clamp.reasons, RamClampReason::InvertedRange);
    }
    clamp.applied_min_mb = min;
    clamp.applied_max_mb = max;
    return clamp;
}

std::string format_mb(std::uint64_t mb) {
    // Must come first: 0 is also a multiple of 1024 and would read "0 Go".
    if (mb == 0) return "taille inconnue";
    if (mb % 1024 == 0) return fmt::format("{} Go", mb / 1024);
    if (mb < 1024) return fmt::format("{} Mo", mb);
    // Rounded to one decimal, so 1536 gives "1.5 Go" and 1025 gives "1.0 Go".
    return fmt::format("{:.1f} Go", static_cast<double>(mb) / 1024.0);
}

const char* reason_name(RamClampReason reason) {
    switch (reason) {
        case RamClampReason::MachineCeiling: return "machine_ceiling";
        case RamClampReason::BelowFloor: return "below_floor";
        case RamClampReason::InvertedRange: return "inverted_range";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

std::vector<std::string> reason_names(const std::vector<RamClampReason>& reasons) {
    std::vector<std::string> names;
    names.reserve(reasons.size());
    for (auto r : reasons) names.emplace_back(reason_name(r));
    return names;
}

std::optional<std::string> clamp_notice(const RamClamp& clamp) {
    if (clamp.reasons.empty()) return std::nullopt;
    std::vector<std::string> sentences;
    // The sentences have their own order, ceiling first, which is not the order in which the
    // reasons were recorded.
    if (contains(clamp.reasons, RamClampReason::MachineCeiling)) {
        sentences.push_back("Mémoire allouée au jeu ramenée à " + format_mb(clamp.applied_max_mb) +
                            " : cette machine a " + format_mb(clamp.budget.total_mb.value_or(0)) +
                            ", et le reste doit rester au système et au jeu hors-tas. Demandé : " +
                            format_mb(clamp.requested_max_mb) + " au maximum.");
    }
    if (contains(clamp.reasons, RamClampReason::InvertedRange)) {
        sentences.push_back("Le minimum demandé (" + format_mb(clamp.requested_min_mb) +
                            ") dépassait le maximum : il a été ramené à " + format_mb(clamp.applied_min_mb) +
                            ", sinon la machine Java refuse de démarrer.");
    }
    // The amounts quoted are the final ones, after every step of the clamp, and not the bare
    // floors.
    if (contains(clamp.reasons, RamClampReason::BelowFloor)) {
        sentences.push_back("La mémoire demandée était sous le plancher jouable : portée à " +
                            format_mb(clamp.applied_min_mb) + " au minimum et " + format_mb(clamp.applied_max_mb) +
                            " au maximum.");
    }
    std::string text;
    for (const auto& s : sentences) {
        if (!text.empty()) text += ' ';
        text += s;
    }
    return text;
}

nlohmann::ordered_json ram_budget_json(const RamBudget& budget) {
    nlohmann::ordered_json out;
    // Both branches build a JSON value because the conditional operator needs one common type; an
    // absent total becomes null and not 0.
    out["totalMb"] = budget.total_mb ? nlohmann::ordered_json(*budget.total_mb) : nlohmann::ordered_json(nullptr);
    out["reserveMb"] = budget.reserve_mb;
    out["minAllowedMb"] = budget.min_allowed_mb;
    out["maxAllowedMb"] = budget.max_allowed_mb;
    return out;
}

nlohmann::ordered_json system_ram_budget(MachineBudget& machine) { return ram_budget_json(machine.budget()); }

}  // namespace tolvan::runtime::java
