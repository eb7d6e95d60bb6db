/*
 * Compares the terms of use in force at the backend with the acceptance held in LicenceState, and
 * records a new acceptance. `licence_etat` fetches the terms, checks their text against the
 * announced hash and asks `licence_must_accept` whether the page has to prompt. `licence_accepter`
 * goes to the backend first, then to disk, then to memory, stopping at the first failure. The
 * state in memory therefore changes last, and later calls of `licence_etat` read it from there.
 */
#include "ipc/licence_commands.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kIpcTarget = "tolvan_launcher_lib::ipc";
constexpr std::string_view kNotLoaded = "Les conditions d'utilisation n'ont pas pu \u00eatre charg\u00e9es.";
constexpr std::string_view kAltered =
    "Le texte des conditions d'utilisation re\u00e7u est incomplet ou alt\u00e9r\u00e9.";

// Absent key, wrong type and non-object all give an empty string, so callers need a single
// emptiness test.
std::string string_member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Has the same six keys as the full answer, so the page reads one shape. With no terms to compare,
// any recorded acceptance counts: `doit_accepter` is true just when none is recorded, and a player
// who accepted earlier is not asked again because the backend cannot be reached.
nlohmann::ordered_json unavailable(const LicenceState& state, std::string_view message) {
    const auto accepted = accepted_licence(state);
    return {{"version", nullptr},
            {"corps", nullptr},
            {"sha256", nullptr},
            {"version_acceptee", accepted ? nlohmann::ordered_json(accepted->first) : nullptr},
            {"doit_accepter", !accepted},
            {"indisponible", message}};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> accepted_licence(const LicenceState& state) {
    const auto record = state.record();
    if (!record || !record->version || !record->sha256) return std::nullopt;
    // A version of "  " counts as no acceptance. The pair is returned untrimmed, which is why
    // `licence_must_accept` trims again.
    if (trim_ascii(*record->version).empty() || trim_ascii(*record->sha256).empty()) return std::nullopt;
    return std::make_pair(*record->version, *record->sha256);
}

bool licence_must_accept(const LicenceState& state, const std::string& version, const std::string& sha256) {
    const auto accepted = accepted_licence(state);
    if (!accepted) return true;
    // Just the stored side is normalised: a recorded " 1.2 " with hash "AB12" matches "1.2" and
    // "ab12". Callers must pass the hash in lower case and the version without padding, or the
    // player is asked again.
    return !(trim_ascii(accepted->first) == version && ascii_lower(trim_ascii(accepted->second)) == sha256);
}

Result<void> persist_licence(const LicenceState& state, const LicencePersistee& record) {
    // Success without a file: the acceptance then lasts as long as this LicenceState.
    if (state.path().empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(state.path().parent_path(), ec);  // a failure shows in the write below
    return write_file_atomically(state.path(), json::write(licence_to_json(record)), FileAccess::KeepExisting,
                                 Durability::ContentAndName);
}

nlohmann::ordered_json licence_etat(api::ApiState& api, const LicenceState& state) {
    auto answer = api::request(api, "GET", "/api/v1/license/current");
    if (!answer) {
        log::warn(kIpcTarget, "licence: contrat en vigueur illisible", {{"erreur", answer.error().display()}});
        return unavailable(state, kNotLoaded);
    }
    // A "data" member is the envelope whatever it holds; the top level is then not read.
    const nlohmann::ordered_json& terms = answer->is_object() && answer->contains("data") ? (*answer)["data"] : *answer;
    const std::string version = string_member(terms, "version");
    const std::string body = string_member(terms, "body");
    // Lower-cased so that a backend announcing "AB12" is not reported as an altered text when
    // "ab12" is computed.
    const std::string announced = ascii_lower(string_member(terms, "sha256"));
    // A missing field is reported as terms not loaded; the altered message is kept for a text that
    // is there but has another hash.
    if (version.empty() || body.empty() || announced.empty()) {
        log::error(kIpcTarget, "licence: reponse incomplete pour le contrat en vigueur");
        return unavailable(state, kNotLoaded);
    }
    // Hashes the body exactly as decoded from the JSON; trimming it or changing its line ends
    // first would break the match.
    const std::string computed = sha256_hex(body);
    if (computed != announced) {
        // The version and hash come from the network and are escaped before logging; the computed
        // digest is our own hex.
        log::error(kIpcTarget, "licence: le texte recu ne correspond pas a l'empreinte annoncee",
                   {{"version", log::escape_control(version)},
                    {"annonce", log::escape_control(announced)},
                    {"calcule", computed}});
        return unavailable(state, kAltered);
    }
    const auto accepted = accepted_licence(state);
    return {{"version", version},
            {"corps", body},
            {"sha256", computed},
            {"version_acceptee", accepted ? nlohmann::ordered_json(accepted->first) : nullptr},
            {"doit_accepter", licence_must_accept(state, version, computed)},
            {"indisponible", nullptr}};
}

Result<nlohmann::ordered_json> licence_accepter(api::ApiState& api, LicenceState& state, const std::string& version,
                                                const std::string& sha256) {
    nlohmann::json body = nlohmann::ordered_json{
        {"launcher_version", api.identity().version}, {"platform", "linux"}, {"sha256", sha256}, {"version", version}};
    // A refused or failed request returns here, leaving file and memory as they were.
    TRY(api::request(api, "POST", "/api/v1/me/license/accept", body));
    // Kept in memory only once written: the launch gate and the page must
    // agree with the answer the page receives.
    LicencePersistee record{version, sha256, rfc3339_utc(api.clock().system_now())};
    if (auto written = persist_licence(state, record); !written) {
        // The backend has the acceptance; the player must still learn that this
        // launcher could not keep it, or the next start asks again unexplained.
        log::warn(kIpcTarget, "licence: acceptation enregistree cote serveur mais pas sur le disque",
                  {{"version", log::escape_control(version)}, {"error", written.error().display()}});
        // The old record stays in memory, so `licence_etat` goes on judging by it. A new attempt
        // posts to the backend again.
        return fail(std::move(written.error()));
    }
    state.set_record(std::move(record));
    log::info(kIpcTarget, "licence: acceptation enregistree cote serveur puis sur le disque",
              {{"version", log::escape_control(version)}});
    return nlohmann::ordered_json(nullptr);
}

}  // namespace tolvan::ipc
