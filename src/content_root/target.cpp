#include "content_root/target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvan::content_root {

std::string target_error_message(const TargetError& error) {
    using namespace target_error;
    if (std::holds_alternative<NotAbsolute>(error)) return "le chemin doit \u00eatre absolu";
    if (std::holds_alternative<Missing>(error)) return "le dossier n'existe pas";
    if (std::holds_alternative<NotADirectory>(error)) return "le chemin n'est pas un dossier";
    if (std::holds_alternative<InsideDataDir>(error))
        return "le dossier est \u00e0 l'int\u00e9rieur du dossier de donn\u00e9es du launcher";
    if (std::holds_alternative<ContainsDataDir>(error)) return "le dossier contient le dossier de donn\u00e9es du launcher";
    if (const auto* x = std::get_if<NotPrivate>(&error))
        return x->other_owner ? "le dossier appartient \u00e0 un autre utilisateur"
                              : "d'autres utilisateurs peuvent \u00e9crire dans ce dossier";
    return "dossier non inscriptible (" + std::get<NotWritable>(error).text + ")";
}

fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return path;
    return canonical;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    // Trailing separators do not count: "a/b/" is "a/b".
    auto components = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (!part.empty() && part != ".") out.push_back(part.string());
        return out;
    };
    const auto in = components(inner);
    const auto out = components(outer);
    if (out.size() > in.size()) return false;
    return std::equal(out.begin(), out.end(), in.begin());
}

std::variant<fs::path, TargetError> validate_target(const fs::path& app_data, const fs::path& candidate) {
    if (!candidate.is_absolute()) return target_error::NotAbsolute{};
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    if (ec || !fs::exists(status)) return target_error::Missing{};
    if (!fs::is_directory(status)) return target_error::NotADirectory{};

    const fs::path target = canonical_or_given(candidate);
    const fs::path data = canonical_or_given(app_data);
    if (is_within(target, data)) return target_error::InsideDataDir{};
    if (is_within(data, target)) return target_error::ContainsDataDir{};

    const fs::path probe = target / (".tolvan-write-probe-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return target_error::NotWritable{std::strerror(errno)};
    const bool written = ::write(fd, "ok", 2) == 2;
    const int write_error = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return target_error::NotWritable{std::strerror(write_error)};
    return target;
}

std::variant<fs::path, TargetError> validate_move_target(const fs::path& app_data, std::string_view candidate) {
    if (candidate.find('\0') != std::string_view::npos) return target_error::Missing{};
    auto valid = validate_target(app_data, fs::path(std::string(candidate)));
    const auto* target = std::get_if<fs::path>(&valid);
    if (!target) return valid;
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) return target_error::Missing{};
    if (st.st_uid != ::geteuid()) return target_error::NotPrivate{true};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return target_error::NotPrivate{false};
    return valid;
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " o";
    static constexpr const char* kUnits[] = {"Ko", "Mo", "Go"};
    double value = static_cast<double>(bytes) / 1024.0;
    int divisions = 1;
    while (value >= 1024.0 && divisions < 3) {
        value /= 1024.0;
        ++divisions;
    }
    return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

}  // namespace tolvan::content_root
