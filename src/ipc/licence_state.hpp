/*
 * Holds the accepted terms in memory for the threads that share it, next to the path of their
 * file. `load` fills it once; after that, `set_record` changes memory alone, and writing the file
 * is up to the caller.
 */
#pragma once

// The terms-of-use acceptance recorded in `licence_acceptee.json`.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvan::ipc {

struct LicencePersistee {
    // Optional because a stored file may lack a field; readers must check before use.
    std::optional<std::string> version;
    std::optional<std::string> sha256;
    std::optional<std::string> accepte_le;
};

[[nodiscard]] Result<LicencePersistee> parse_licence(std::string_view text);
nlohmann::ordered_json licence_to_json(const LicencePersistee& record);

class LicenceState {
public:
    // Reads the record in `app_data`; missing, unreadable or invalid: none, silently.
    static std::shared_ptr<LicenceState> load(const std::filesystem::path& app_data);
    LicenceState(std::filesystem::path path, std::optional<LicencePersistee> record)
        : m_path(std::move(path)), m_record(std::move(record)) {}

    const std::filesystem::path& path() const { return m_path; }
    // Returns a copy, so the caller can inspect it after the lock is released while another thread
    // replaces the record.
    std::optional<LicencePersistee> record() const {
        std::lock_guard lock(m_mutex);
        return m_record;
    }
    void set_record(std::optional<LicencePersistee> record) {
        std::lock_guard lock(m_mutex);
        m_record = std::move(record);
    }

private:
    // Needs no lock: it is set by the constructor and has no setter.
    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::optional<LicencePersistee> m_record;
};

}  // namespace tolvan::ipc
