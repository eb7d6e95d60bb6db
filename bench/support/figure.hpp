#pragma once

// One benchmark figure as one JSON line on standard output (figure_fd):
// {"bench":..,"figure":..,"value":..,"unit":.., extra members..., "load_average":..}.
// The machine's one-minute load average goes with every figure: on a shared
// machine it says how far the figure can be trusted.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::bench {

// Where the figures go: standard output, unless the bench gave standard
// output to the program's logging (release_logging.hpp).
inline int figure_fd = STDOUT_FILENO;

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
    const std::string text = line.dump() + "\n";
    if (figure_fd == STDOUT_FILENO) std::fflush(stdout);
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(figure_fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tolvan::bench
