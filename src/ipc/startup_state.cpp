#include "ipc/startup_state.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::startup";

Result<PersistedPrefs> decode_prefs(const json::Value& v) {
    std::optional<bool> close, minimized, anonymous, clean;
    json::Record r(v, "struct PersistedPrefs");
    r.optional("close_to_tray", close)
        .optional("start_minimized", minimized)
        .optional("crash_reports_anonymous", anonymous)
        .optional("auto_clean_logs", clean);
    TRY(r.finish());
    PersistedPrefs p;
    p.close_to_tray = close.value_or(true);
    p.start_minimized = minimized.value_or(false);
    p.crash_reports_anonymous = anonymous.value_or(false);
    p.auto_clean_logs = clean.value_or(true);
    return p;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<PersistedPrefs> parse_prefs(std::string_view text) { return json::read<PersistedPrefs>(text, decode_prefs); }

std::string serialize_prefs(const PersistedPrefs& p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"close_to_tray\":") + b(p.close_to_tray) + ",\"start_minimized\":" + b(p.start_minimized) +
           ",\"crash_reports_anonymous\":" + b(p.crash_reports_anonymous) +
           ",\"auto_clean_logs\":" + b(p.auto_clean_logs) + "}";
}

StartupState::StartupState(std::optional<std::filesystem::path> prefs_path, PersistedPrefs prefs)
    : close_to_tray(prefs.close_to_tray),
      start_minimized(prefs.start_minimized),
      crash_reports_anonymous(prefs.crash_reports_anonymous),
      auto_clean_logs(prefs.auto_clean_logs),
      m_prefs_path(std::move(prefs_path)) {}

std::shared_ptr<StartupState> StartupState::load(const std::filesystem::path& app_data) {
    const auto path = app_data / "startup.json";
    PersistedPrefs prefs;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (in.good() || in.eof()) {
            if (auto parsed = parse_prefs(text.str())) prefs = *parsed;
        }
    }
    return std::make_shared<StartupState>(path, prefs);
}

PersistedPrefs StartupState::prefs() const {
    return {close_to_tray.load(), start_minimized.load(), crash_reports_anonymous.load(), auto_clean_logs.load()};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(error::io("create " + temp.string(), errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(error::io("write " + temp.string(), err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error::io("flush " + temp.string(), err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error::io("rename " + temp.string() + " -> " + path.string() + ": " + errno_text(err), err));
    }
    return {};
}

void persist_prefs(const StartupState& state) {
    if (!state.prefs_path()) return;
    if (auto written = write_file_atomically(*state.prefs_path(), serialize_prefs(state.prefs())); !written)
        log::warn(kTarget, "startup prefs persist failed", {{"error", written.error().display()}});
}

}  // namespace tolvan::ipc
