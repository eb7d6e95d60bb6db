/*
 * Converts the acceptance record between JSON text and LicencePersistee, and builds the shared
 * LicenceState from the file at start-up. A record that cannot be read or parsed leaves the state
 * empty but keeps its path, so a later acceptance can still be written there.
 */
#include "ipc/licence_state.hpp"

#include "core/file_read.hpp"
#include "core/json.hpp"

namespace tolvan::ipc {

Result<LicencePersistee> parse_licence(std::string_view text) {
    return json::read<LicencePersistee>(text, [](const json::Value& v) -> Result<LicencePersistee> {
        LicencePersistee out;
        json::Record r(v, "struct LicencePersistee");
        r.optional("version", out.version).optional("sha256", out.sha256).optional("accepte_le", out.accepte_le);
        TRY(r.finish());
        return out;
    });
}

nlohmann::ordered_json licence_to_json(const LicencePersistee& record) {
    // An absent field is written as null, not left out, so the file has all three keys.
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    return {
        {"version", text(record.version)}, {"sha256", text(record.sha256)}, {"accepte_le", text(record.accepte_le)}};
}

std::shared_ptr<LicenceState> LicenceState::load(const std::filesystem::path& app_data) {
    const auto path = app_data / "licence_acceptee.json";
    std::optional<LicencePersistee> record;
    if (const auto text = read_stored_record(path))
        if (auto parsed = parse_licence(*text)) record = std::move(*parsed);
    return std::make_shared<LicenceState>(path, std::move(record));
}

}  // namespace tolvan::ipc
