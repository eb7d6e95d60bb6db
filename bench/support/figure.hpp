#pragma once

// One benchmark figure as one JSON line on standard output:
// {"bench":..,"figure":..,"value":..,"unit":.., extra members..., "load_average":..}.
// The machine's one-minute load average goes with every figure: on a shared
// machine it says how far the figure can be trusted.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::bench {

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    return in >> one ? one : -1;
}

inline void print_figure(std::string_view bench, const std::string& figure, double value, const std::string& unit,
                         const nlohmann::json& extra = {}) {
    nlohmann::ordered_json line;
    line["bench"] = bench;
    line["figure"] = figure;
    line["value"] = std::round(value * 100) / 100;
    line["unit"] = unit;
    for (const auto& [k, v] : extra.items()) line[k] = v;
    line["load_average"] = load_average();
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

}  // namespace tolvan::bench
