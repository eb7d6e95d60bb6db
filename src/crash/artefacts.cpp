/*
 * Ties files on disk to one launch by their modification time and reads them under a byte cap.
 * launch_instant turns a raw millisecond count into the instant the searches compare with; an
 * implausible count gives no instant, and crash_report_present then answers false. read_capped
 * returns the text with a truncation flag, which with_truncation_marker uses to build the final
 * string. The searches treat file system errors as no match, while read_capped returns them to its
 * caller.
 */
#include "crash/artefacts.hpp"

#include <fstream>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::crash {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kInstantFloorMs = 1'577'836'799'999;
constexpr std::size_t kScanCap = 5000;

Instant to_instant(fs::file_time_type t) {
    return std::chrono::time_point_cast<Instant::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

std::optional<FoundReport> newest_crash_report(const fs::path& folder, Instant launch) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<FoundReport> best;
    std::size_t seen = 0;
    // Each file call overwrites ec, so an entry whose status or time cannot be read is skipped
    // without ending the scan.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (++seen > kScanCap) {
            log::warn("tolvan_launcher_lib::crash", "newest_crash_report: cap d'entrees atteint, arret du scan",
                      {{"cap", kScanCap}, {"dir", folder.string()}});
            break;
        }
        const auto& path = it->path();
        if (!iequals_ascii(path.extension().string(), ".txt")) continue;
        // symlink_status does not follow links, so a symbolic link is skipped even when it leads
        // to a regular file.
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto modified = fs::last_write_time(path, ec);
        if (ec || to_instant(modified) <= launch) continue;
        if (!best || modified > best->modified) best = FoundReport{path, modified};
    }
    return best;
}

bool crash_report_present(const fs::path& game_dir, std::optional<Instant> launch) {
    if (!launch) return false;
    return newest_crash_report(game_dir / "crash-reports", *launch).has_value();
}

fs::path hs_err_path(const fs::path& game_dir, std::uint32_t pid) {
    return game_dir / ("hs_err_pid" + std::to_string(pid) + ".log");
}

bool hs_err_present(const fs::path& game_dir, std::uint32_t pid, Instant launch) {
    std::error_code ec;
    const auto path = hs_err_path(game_dir, pid);
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return false;
    return to_instant(modified) >= launch - std::chrono::seconds(5);
}

Result<CappedText> read_capped(const fs::path& path, std::size_t cap) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return fail(error::io("stat " + path.string(), ec));
    if (!fs::is_regular_file(status)) return fail(error::io_other("not a regular file", std::errc::invalid_argument));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error::io("open " + path.string(), errno ? errno : EIO));
    // One byte more than cap is asked for, to tell a file of exactly cap bytes from a longer one:
    // with cap 4, a 5-byte file yields 5 bytes, sets the flag and is cut back to 4.
    std::string bytes(cap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(cap + 1));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    CappedText out;
    out.truncated = bytes.size() > cap;
    if (out.truncated) bytes.resize(cap);
    out.text = lossy_utf8(bytes);
    return out;
}

std::string with_truncation_marker(CappedText capped, std::string_view marker) {
    if (!capped.truncated) return std::move(capped.text);
    // The cut may fall inside a line, so the partial line goes: "a\nbc" becomes "a\n", then a
    // blank line and the marker. Without a line feed the whole text stays.
    if (const auto nl = capped.text.rfind('\n'); nl != std::string::npos) capped.text.resize(nl + 1);
    return capped.text + "\n\xE2\x80\xA6 " + std::string(marker);
}

std::optional<Instant> launch_instant(std::optional<std::uint64_t> ms) {
    if (!ms) return std::nullopt;
    if (*ms <= kInstantFloorMs) {
        log::warn("tolvan_launcher_lib::crash",
                  "instant de lancement invraisemblable (sentinelle ou horloge cassée) — traité comme INCONNU, aucun "
                  "artefact ne sera rattaché à cette tentative",
                  {{"ms", *ms}, {"floor", kInstantFloorMs}});
        return std::nullopt;
    }
    return Instant(std::chrono::milliseconds(*ms));
}

}  // namespace tolvan::crash
