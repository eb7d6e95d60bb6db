/*
 * Holds the pure text and payload rules used when a session ends. is_main_thread_death judges one
 * output line, while diagnostics_text builds the report text by calling retained_lines with
 * budgets that leave room for its two headings. Nothing here keeps state or does I/O.
 */
#include "runtime/session/monitor_rules.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace tolvan::runtime::session {
namespace {

bool starts_with_death(std::string_view s) {
    return s.starts_with("Exception in thread \"RFB-Main\"") || s.starts_with("Exception in thread \"main\"");
}

bool has_space(std::string_view s) {
    if (std::ranges::any_of(s, is_ascii_space)) return true;
    // Non-breaking and other Unicode spaces of two or three bytes.
    return s.find("\xc2\xa0") != std::string_view::npos || s.find("\xe2\x80") != std::string_view::npos ||
           s.find("\xe3\x80\x80") != std::string_view::npos;
}

}  // namespace

const char* reason_text(ExitReason reason) { return reason == ExitReason::Crash ? "crash" : "clean"; }

// An unknown version or exit code is written as null, not left out, so the payload has the same
// keys for each exit.
nlohmann::ordered_json to_json(const GameExitedPayload& p) {
    nlohmann::ordered_json o;
    o["session_id"] = p.session_id;
    o["pid"] = p.pid;
    o["tenant_slug"] = p.tenant_slug;
    o["channel"] = p.channel;
    o["version"] = p.version ? nlohmann::ordered_json(*p.version) : nlohmann::ordered_json(nullptr);
    o["exit_code"] = p.exit_code ? nlohmann::ordered_json(*p.exit_code) : nlohmann::ordered_json(nullptr);
    o["reason"] = reason_text(p.reason);
    return o;
}

// Splits off two space-free tokens, then expects a bracketed level and the STDERR mark. In `D T
// [INFO] [STDERR] Exception in thread "main"` the spaces are at 1 and 3, the rest starts at
// `[INFO]` and its bracket closes at 5.
bool is_main_thread_death(std::string_view line) {
    if (starts_with_death(line)) return true;
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const auto token1 = line.substr(0, first);
    const auto token2 = line.substr(first + 1, second - first - 1);
    const auto rest = line.substr(second + 1);
    if (token1.empty() || token2.empty() || has_space(token1) || has_space(token2)) return false;
    if (!rest.starts_with("[")) return false;
    const auto close = rest.find(']');
    // A close at 1 means empty brackets, which are no level.
    if (close == std::string_view::npos || close < 2) return false;
    const auto after = rest.substr(close + 1);
    // 10 is the length of " [STDERR] " with both spaces.
    return after.starts_with(" [STDERR] ") && starts_with_death(after.substr(10));
}

// Walks back from the newest line and stops at the first that does not fit, so the result has no
// gaps. With a budget of 8, lines "aaaa", "bbb", "cc" cost 5, 4 and 3: the last two are kept. A
// newest line above the budget gives an empty text.
std::string retained_lines(const std::vector<std::string>& lines, std::size_t budget) {
    std::size_t total = 0;
    std::size_t first = lines.size();
    while (first > 0) {
        const auto cost = lines[first - 1].size() + 1;
        if (total + cost > budget) break;
        total += cost;
        --first;
    }
    std::string out;
    for (std::size_t k = first; k < lines.size(); ++k) {
        if (k > first) out += '\n';
        out += lines[k];
    }
    return out;
}

std::string diagnostics_text(const std::vector<std::string>& tail, const std::vector<std::string>& diagnostic) {
    const auto ta = retained_lines(tail, 32768);
    // The tail is enough alone when it still contains the first diagnostic line, since the later
    // ones then follow it there.
    if (diagnostic.empty() || (!diagnostic.front().empty() && ta.find(diagnostic.front()) != std::string::npos))
        return ta;
    const auto tb = retained_lines(diagnostic, 21758);
    // The two headings take 131 bytes, and 32637 + 131 = 32768. The diagnostic part stays below
    // its 21758 budget, so the subtraction cannot wrap and the tail keeps at least 10879 bytes of
    // budget. Changing a heading means changing this number.
    const auto ta2 = retained_lines(tail, 32637 - tb.size());
    return "[tolvan] lignes de diagnostic retenues (la fin du journal a deborde) :\n" + tb +
           "\n[tolvan] fin des lignes retenues, suit la fin du journal :\n" + ta2;
}

}  // namespace tolvan::runtime::session
