// The records the launcher reads back from disk or from the sign-in service,
// on any bytes: the install checkpoint, the running-game record, the pending
// and completed sign-in flow records, the stored session and the token answer
// (with the scopes read from the access token); with the first byte's high bit
// set, the startup preferences, the accepted-licence record and the service's
// account and chat-token answers. The first byte picks the reader. Nothing may
// crash, and a record that reads is written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/token.hpp"
#include "auth/me.hpp"
#include "auth/oauth.hpp"
#include "auth/session.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "ipc/licence_state.hpp"
#include "ipc/startup_state.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/session/persisted_session.hpp"
#include "social/mod_session.hpp"

namespace {

using namespace tolvan;

void checkpoint(std::string_view text) {
    auto read = runtime::install::parse_install_checkpoint(text);
    // A trailing line break always takes the tree reader: the layout's own
    // reader must answer as it does.
    auto tree = runtime::install::parse_install_checkpoint(std::string(text) + "\n");
    FUZZ_CHECK(tree.has_value() == read.has_value() && (!read || *tree == *read),
               "the written layout reads otherwise than the tree");
    auto checked = runtime::install::parse_install_checkpoint(text, runtime::install::CheckpointFiles::CheckedOnly);
    FUZZ_CHECK(checked.has_value() == read.has_value() && (!read || checked->files.empty()),
               "a checkpoint checked without its files reads otherwise");
    if (!read) return;
    auto written = runtime::install::checkpoint_to_pretty_json(*read);
    FUZZ_CHECK(written.has_value(), "a checkpoint that read does not write");
    auto again = runtime::install::parse_install_checkpoint(*written);
    FUZZ_CHECK(again.has_value() && *again == *read, "a written checkpoint reads back otherwise");
}

void running_game(std::string_view text) {
    auto read = runtime::session::parse_record(text);
    if (!read) return;
    const std::string written = runtime::session::to_text(*read);
    auto again = runtime::session::parse_record(written);
    FUZZ_CHECK(again.has_value() && runtime::session::to_text(*again) == written,
               "a written running-game record reads back otherwise");
}

template <typename Record, typename Parse>
void flow_record(std::string_view text, Parse parse) {
    auto read = parse(text);
    if (!read) return;
    const std::string written = auth::oauth::persisted_json(*read);
    auto again = parse(written);
    FUZZ_CHECK(again.has_value() && auth::oauth::persisted_json(*again) == written,
               "a written sign-in flow record reads back otherwise");
}

void stored_session(std::string_view text) {
    auto read = auth::parse_stored_session(text);
    if (!read) return;
    auto again = auth::parse_stored_session(auth::stored_session_json(*read));
    FUZZ_CHECK(again.has_value() && *again == *read, "a written session reads back otherwise");
}

void token_answer(std::string_view text) {
    if (auto token = api::parse_token_response(text)) (void)api::token_scopes(token->scope, token->access_token);
    // The access token alone: its claims are read without a signature check.
    (void)api::token_scopes(std::nullopt, text);
}

void prefs(std::string_view text) {
    auto read = ipc::parse_prefs(text);
    if (!read) return;
    const std::string written = ipc::serialize_prefs(*read);
    auto again = ipc::parse_prefs(written);
    FUZZ_CHECK(again.has_value() && ipc::serialize_prefs(*again) == written, "written preferences read back otherwise");
}

void licence(std::string_view text) {
    auto read = ipc::parse_licence(text);
    if (!read) return;
    const std::string written =
        ipc::licence_to_json(*read).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    auto again = ipc::parse_licence(written);
    FUZZ_CHECK(again.has_value() && ipc::licence_to_json(*again).dump() == written,
               "a written licence record reads back otherwise");
}

// The answers arrive as JSON the HTTP layer has already read.
void account_answers(std::string_view text) {
    const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
    if (answer.is_discarded()) return;
    (void)auth::parse_me_response(answer);
    (void)social::parse_mod_token_response(nlohmann::json(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 0x80) {
        switch (data[0] % 3) {
            case 0: prefs(text); break;
            case 1: licence(text); break;
            default: account_answers(text); break;
        }
        return 0;
    }
    switch (data[0] % 6) {
        case 0: checkpoint(text); break;
        case 1: running_game(text); break;
        case 2: flow_record<auth::oauth::PersistedPending>(text, auth::oauth::parse_persisted_pending); break;
        case 3: flow_record<auth::oauth::PersistedCompleted>(text, auth::oauth::parse_persisted_completed); break;
        case 4: stored_session(text); break;
        default: token_answer(text); break;
    }
    return 0;
}
