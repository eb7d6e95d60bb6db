#include "core/paths.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

}  // namespace

Result<std::string> safe_relative(std::string_view relative) {
    std::string joined_rel;
    TRY(safe_relative(relative, joined_rel));
    return joined_rel;
}

Result<void> safe_relative(std::string_view relative, std::string& joined_rel) {
    // The path's text is made only for an error: this runs for every file of a build.
    const auto rel = [relative] { return std::string(relative); };
    if (trim_ascii(relative).empty()) return fail(error::runtime("safe_join: empty relative path rejected"));
    if (relative.size() >= 2 && is_sep(relative[0]) && is_sep(relative[1]))
        return fail(error::runtime("safe_join: drive/UNC prefix rejected in " + rel()));
    if (has_drive_prefix(relative)) return fail(error::runtime("safe_join: drive/UNC prefix rejected in " + rel()));
    if (is_sep(relative[0])) return fail(error::runtime("safe_join: absolute/rooted path rejected in " + rel()));
    // The system reads a path up to its first NUL: "..\0x" would reach it as "..".
    if (relative.find('\0') != std::string_view::npos)
        return fail(error::runtime("safe_join: NUL byte rejected in " + log::escape_control(rel())));

    joined_rel.clear();
    joined_rel.reserve(relative.size());
    std::size_t start = 0;
    for (std::size_t k = 0; k <= relative.size(); ++k) {
        if (k < relative.size() && !is_sep(relative[k])) continue;
        const std::string_view part = relative.substr(start, k - start);
        start = k + 1;
        if (part.empty()) continue;
        if (part == "..") return fail(error::runtime("safe_join: path traversal '..' rejected in " + rel()));
        if (part.find(':') != std::string_view::npos && has_drive_prefix(part))
            return fail(error::runtime("safe_join: drive/UNC prefix rejected in " + rel()));
        if (!joined_rel.empty()) joined_rel += '/';
        joined_rel += part;
    }
    return {};
}

Result<fs::path> safe_join(const fs::path& base, std::string_view relative) {
    const std::string joined_rel = TRY(safe_relative(relative));
    // The names were checked one by one; the relative part must still never
    // climb above the base. Normalising the base and the joined path to
    // compare them read the same, at two path splits and a vector of paths
    // for every file of a build: here the walk counts the levels instead.
    std::size_t depth = 0;
    for (std::size_t start = 0; start <= joined_rel.size();) {
        const std::size_t end = std::min(joined_rel.find('/', start), joined_rel.size());
        const std::string_view part = std::string_view(joined_rel).substr(start, end - start);
        start = end + 1;
        if (part == "." || part.empty()) continue;
        if (part != "..") ++depth;
        else if (depth-- == 0)
            return fail(error::runtime("safe_join: resolved path escapes base in " + std::string(relative)));
    }
    // One path made from the whole text, as `base / joined_rel` reads on
    // this system: the operator copied the base's components and split the
    // relative part apart before adding them, for every file of a build.
    std::string text;
    text.reserve(base.native().size() + 1 + joined_rel.size());
    text = base.native();
    if (!text.empty() && text.back() != '/') text += '/';
    text += joined_rel;
    return fs::path(std::move(text));
}

fs::path normalize_lexically(const fs::path& path) {
    std::vector<fs::path> parts;
    fs::path root;
    for (const auto& part : path) {
        if (part == "/" || part.has_root_directory()) {
            root = part;
            continue;
        }
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (root.empty()) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    fs::path out = root;
    for (const auto& p : parts) out /= p;
    return out;
}

Result<void> check_component(std::string_view what, std::string_view value) {
    bool bad = value.empty() || value == "." || value == "..";
    for (const unsigned char c : bytes_of(value))
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) bad = true;
    if (bad) return fail(error::runtime(fmt::format("{} invalide : « {} »", what, log::escape_control(value))));
    return {};
}

std::string encode_path_segment(std::string_view value) {
    // A whole "." or ".." would be a dot segment that clients and servers fold away.
    if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
    std::string out;
    for (const unsigned char c : bytes_of(value)) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

Result<fs::path> app_data_dir() {
    fs::path data_home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        data_home = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data_home = fs::path(home) / ".local" / "share";
    } else {
        return fail(error::runtime("no application data folder: neither XDG_DATA_HOME nor HOME is set"));
    }
    return data_home / "app.tolvan.launcher";
}

Result<void> create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) TRY(create_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        if (err != EEXIST) return fail(error::io("create " + dir.string(), err));
        // Something else (a file) may hold the name.
        if (!fs::is_directory(dir, ec)) return fail(error::io("create " + dir.string(), ENOTDIR));
    }
    return {};
}

fs::path ContentRoot::current_root() const {
    std::shared_lock lock(m_mutex);
    return m_override ? *m_override : m_default;
}

bool ContentRoot::is_default() const {
    std::shared_lock lock(m_mutex);
    return !m_override.has_value();
}

void ContentRoot::set_override(std::optional<fs::path> root) {
    std::unique_lock lock(m_mutex);
    m_override = std::move(root);
}

Result<fs::path> game_dir(const ContentRoot& root, std::string_view tenant, std::string_view channel) {
    TRY(check_component("tenant", tenant));
    TRY(check_component("channel", channel));
    auto tenant_dir = TRY(safe_join(root.current_root() / "games", tenant));
    return safe_join(tenant_dir, channel);
}

const HostArch& detect_host_arch() {
    static const HostArch arch = [] {
        HostArch a;
        struct utsname u {};
        if (::uname(&u) != 0) return a;
        a.machine = u.machine;
        if (a.machine == "x86_64" || a.machine == "amd64") a.kind = ArchKind::X64;
        else if (a.machine == "aarch64" || a.machine == "arm64") a.kind = ArchKind::Arm64;
        else a.kind = ArchKind::Other;
        return a;
    }();
    return arch;
}

std::string_view host_arch_name() { return detect_host_arch().kind == ArchKind::Arm64 ? "arm64" : "x64"; }

std::uint64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tolvan
