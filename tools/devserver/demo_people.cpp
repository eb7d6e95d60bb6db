/*
 * Keeps two fixed tables, the friends and the other players, and turns a friend's row into
 * presence JSON. Both tables are function-local statics, built on the first call and not changed
 * here, so the references and pointers handed out stay valid while the program runs.
 */
#include "demo_people.hpp"

namespace tolvan::devserver {

const std::vector<DemoPerson>& demo_people() {
    static const std::vector<DemoPerson> people = {
        {"usr_0002", "maelis", "Maëlis Kerbrat", true, "online", "vellmoor", "play.vellmoor.test:25565", true},
        {"usr_0003", "corentin", "Corentin Aubry", false, "away", "", "", false},
        {"usr_0004", "oriane", "Oriane Lestrade", false, "dnd", "quorral", "", false},
    };
    return people;
}

// A plain scan over the friends only; a stranger's id gives null here, so callers that accept both
// must ask demo_stranger as well.
const DemoPerson* demo_person(std::string_view id) {
    for (const auto& p : demo_people())
        if (p.id == id) return &p;
    return nullptr;
}

const std::vector<DemoStranger>& demo_strangers() {
    static const std::vector<DemoStranger> list = {
        {"usr_0005", "lysandre", "Lysandre Morvan", false},
        {"usr_0006", "noemie", "Noémie Caradec", true},
        {"usr_0007", "tiago", "Tiago Ferreira", false},
        {"usr_0008", "yuna", "Yuna Le Goff", false},
    };
    return list;
}

const DemoStranger* demo_stranger(std::string_view id) {
    for (const auto& p : demo_strangers())
        if (p.id == id) return &p;
    return nullptr;
}

// The row's empty fields choose the shape. usr_0003 has no tenant and gives in_launcher; usr_0004
// has a tenant but no server and gives in_game with a null session; usr_0002 has both and gets a
// session with joinable true.
nlohmann::ordered_json presence_details(const DemoPerson& person) {
    if (person.status == "offline") return nullptr;
    if (person.tenant.empty()) return {{"kind", "in_launcher"}, {"tenant", nullptr}, {"game_session", nullptr}};
    nlohmann::ordered_json session = nullptr;
    if (!person.server_name.empty()) session = {{"server_name", person.server_name}, {"joinable", person.joinable}};
    return {{"kind", "in_game"}, {"tenant", person.tenant}, {"game_session", session}};
}

nlohmann::ordered_json user_presence(const DemoPerson& person) {
    return {{"status", person.status}, {"presence", presence_details(person)}, {"last_seen_at", nullptr}};
}

}  // namespace tolvan::devserver
