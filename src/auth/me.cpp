/*
 * Turns the /api/v1/me answer into a MeResponse by writing the JSON back to text, so that the
 * shared strict record reader can check it.
 */
#include "auth/me.hpp"

#include "core/json.hpp"

namespace tolvan::auth {

Result<MeResponse> parse_me_response(const nlohmann::ordered_json& answer) {
    return json::read<MeResponse>(json::write(answer), [](const json::Value& v) -> Result<MeResponse> {
        MeResponse me;
        json::Record r(v, "struct MeResponse");
        r.required("id", me.id).required("handle", me.handle).optional("name", me.name);
        TRY(r.finish());
        return me;
    });
}

}  // namespace tolvan::auth
