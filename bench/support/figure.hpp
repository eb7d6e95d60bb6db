#pragma once

// One benchmark figure as one JSON line on standard output:
// {"bench":..,"figure":..,"value":..,"unit":.., extra members...}.

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::bench {

inline void print_figure(std::string_view bench, const std::string& figure, double value, const std::string& unit,
                         const nlohmann::json& extra = {}) {
    nlohmann::ordered_json line;
    line["bench"] = bench;
    line["figure"] = figure;
    line["value"] = std::round(value * 100) / 100;
    line["unit"] = unit;
    for (const auto& [k, v] : extra.items()) line[k] = v;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

}  // namespace tolvan::bench
