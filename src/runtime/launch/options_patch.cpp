/*
 * Rewrites two of the game's settings files before a start. For each, a patch_ function reads,
 * writes and logs, while a patched_ function without file access computes the new text from the
 * old and returns nothing when no write is needed. options.txt is created if it does not exist,
 * vlcore.cfg is not. A file that exists but cannot be read is left as it is.
 */
#include "runtime/launch/options_patch.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view skip_blanks(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// from_chars takes a minus sign but no plus, so one leading plus is removed by hand. The whole
// text must be used up and fit 64 bits: "+854" gives 854, while "854px" and an overflowing number
// give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string error_text(const LauncherError& e) { return e.display(); }

}  // namespace

std::int64_t find_int_setting(const std::vector<std::string_view>& lines, std::string_view key) {
    for (auto line : lines) {
        line = skip_blanks(strip_cr(line));
        if (!line.starts_with(key)) continue;
        const auto rest = line.substr(key.size());
        if (!is_valid_utf8(rest)) continue;
        // A line with the right key but no usable number does not end the search:
        // "overrideWidth:abc" followed by "overrideWidth:854" gives 854.
        if (auto value = parse_i64(trim_ascii(rest))) return *value;
    }
    return 0;
}

std::string environment_for_branch(std::string_view branch) {
    return iequals_ascii(trim_ascii(branch), "beta") ? "beta" : "prod";
}

std::optional<std::string> patched_options(std::string_view current, std::uint32_t width, std::uint32_t height) {
    auto lines = split_lines(current);
    // Drops the empty piece after a final newline. The loop below ends each line with a newline,
    // so keeping the piece would add a blank line on each rewrite.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    const auto cur_w = find_int_setting(lines, "overrideWidth:");
    const auto cur_h = find_int_setting(lines, "overrideHeight:");
    // Both sides must reach 320: 854 by 480 is kept, 854 by 200 is replaced as a whole. Keeping
    // the size also leaves the fullscreen line untouched.
    if (cur_w >= 320 && cur_h >= 320) {
        log::info(kTarget, "options.txt: override size already set by user — leaving untouched",
                  {{"cur_w", cur_w}, {"cur_h", cur_h}});
        return std::nullopt;
    }
    // Absent settings read as 0, so a file without a size is filled in without this warning.
    if (cur_w >= 1 || cur_h >= 1) {
        log::warn(kTarget, "options.txt: taille de fenetre persistee injouable, remplacee par le defaut",
                  {{"cur_w", cur_w}, {"cur_h", cur_h}, {"width", width}, {"height", height}});
    }
    log::info(kTarget, "options.txt: setting overrideWidth/Height + fullscreen:false (MC 1.6.4 window-size fix)",
              {{"width", width}, {"height", height}});
    std::string out;
    bool had_w = false, had_h = false, had_fs = false;
    for (auto raw : lines) {
        const auto line = strip_cr(raw);
        const auto look = skip_blanks(line);
        // Each line with the key is rewritten, duplicates included, so the result cannot hold two
        // different widths. A rewritten line loses its indentation; other lines lose only a
        // trailing carriage return.
        if (look.starts_with("overrideWidth:")) {
            out += "overrideWidth:" + std::to_string(width);
            had_w = true;
        } else if (look.starts_with("overrideHeight:")) {
            out += "overrideHeight:" + std::to_string(height);
            had_h = true;
        } else if (look.starts_with("fullscreen:")) {
            out += "fullscreen:false";
            had_fs = true;
        } else {
            out += line;
        }
        out += '\n';
    }
    // Keys not met above are appended. Empty content with 1280 by 720 becomes overrideWidth:1280,
    // overrideHeight:720 and fullscreen:false, each on its own line.
    if (!had_w) out += "overrideWidth:" + std::to_string(width) + "\n";
    if (!had_h) out += "overrideHeight:" + std::to_string(height) + "\n";
    if (!had_fs) out += "fullscreen:false\n";
    return out;
}

void patch_window_size(const fs::path& game_dir, std::uint32_t width, std::uint32_t height) {
    const auto path = game_dir / "options.txt";
    std::string current;
    if (auto read = read_whole_file(path, kMaxRecordBytes, Links::Follow)) {
        current = std::move(*read);
    } else {
        const auto* io = read.error().as<errors::Io>();
        // Only a missing file may be treated as empty. After another read failure, writing would
        // replace the player's settings with just three lines.
        const bool missing = io && io->failure.os_error == ENOENT;
        if (!missing) {
            log::warn(kTarget, "options.txt: lecture échouée (I/O) — patch window-size annulé, fichier laissé intact",
                      {{"error", error_text(read.error())}});
            return;
        }
    }
    auto patched = patched_options(current, width, height);
    if (!patched) return;
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec) {
        log::warn(kTarget, "options.txt window-size patch failed (best-effort)", {{"error", ec.message()}});
        return;
    }
    if (auto written = write_file_atomically(path, *patched, FileAccess::KeepExisting, Durability::Content); !written) {
        log::warn(kTarget, "options.txt window-size patch failed (best-effort)",
                  {{"error", error_text(written.error())}});
    }
}

std::optional<std::string> patched_environment(std::string_view current, std::string_view target, bool& found) {
    std::vector<std::string> lines;
    const bool ends_with_newline = !current.empty() && current.back() == '\n';
    for (auto piece : split_lines(current)) lines.emplace_back(strip_cr(piece));
    // The final newline is remembered and put back at the end, so a file without one does not gain
    // it.
    if (ends_with_newline && !lines.empty()) lines.pop_back();
    found = false;
    bool changed = false;
    for (auto& line : lines) {
        std::size_t indent = 0;
        while (indent < line.size() && is_ascii_space(line[indent])) ++indent;
        std::string_view rest = std::string_view(line).substr(indent);
        if (!rest.starts_with("S:environment")) continue;
        rest.remove_prefix(std::string_view("S:environment").size());
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
        // Refuses longer keys: "S:environmentName=x" leaves "Name=x", which does not start with
        // the equals sign.
        if (!rest.starts_with('=')) continue;
        // Set even if the line is already right, so patch_environment can tell an aligned file
        // from one without the key.
        found = true;
        // Keeps the indentation and drops blanks around the equals sign: for beta, "
        // S:environment = prod" becomes "  S:environment=beta". A line that differs just in those
        // blanks therefore also counts as changed.
        std::string replacement = line.substr(0, indent) + "S:environment=" + std::string(target);
        if (replacement != line) {
            line = std::move(replacement);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (ends_with_newline) out += '\n';
    return out;
}

void patch_environment(const fs::path& game_dir, std::string_view branch) {
    const auto path = game_dir / "vlcore.cfg";
    const auto target = environment_for_branch(branch);
    std::error_code ec;
    // A missing file is an ordinary case and ends the patch without a log line.
    if (!fs::exists(path, ec) || ec) return;
    auto read = read_whole_file(path, kMaxRecordBytes, Links::Follow);
    if (!read) {
        log::warn(kTarget, "vlcore.cfg environment patch failed (best-effort)", {{"error", error_text(read.error())}});
        return;
    }
    if (!is_valid_utf8(*read)) {
        log::warn(kTarget, "vlcore.cfg environment patch failed (best-effort)",
                  {{"error", "stream did not contain valid UTF-8"}});
        return;
    }
    bool found = false;
    auto patched = patched_environment(*read, target, found);
    const auto shown_path = log::escape_control(path.string());
    // Tested before patched, which is empty in this case too and would get the file logged as
    // aligned.
    if (!found) {
        log::warn(kTarget, "vlcore.cfg: no S:environment key found — leaving untouched (not creating one)",
                  {{"path", shown_path}});
        return;
    }
    if (!patched) {
        log::info(kTarget, "vlcore.cfg: S:environment already aligned with channel — no write",
                  {{"channel", log::escape_control(branch)}, {"target_env", target}});
        return;
    }
    log::info(kTarget, "vlcore.cfg: forced S:environment to match build channel",
              {{"path", shown_path}, {"channel", log::escape_control(branch)}, {"target_env", target}});
    if (auto written = write_file_atomically(path, *patched, FileAccess::KeepExisting, Durability::Content); !written) {
        log::warn(kTarget, "vlcore.cfg environment patch failed (best-effort)",
                  {{"error", error_text(written.error())}});
    }
}

}  // namespace tolvan::runtime::launch
