// Writing a manifest back as JSON: the ordered text form and the value form.

#include <algorithm>

#include "core/json.hpp"
#include "manifest/manifest.hpp"

namespace tolvan::manifest {

namespace {

// Builds the JSON form of a version manifest from the bottom up: VersionManifest::write_json calls
// the write_json of its parts, and small helpers turn optionals and lists into JSON. The trees are
// ordered_json, so members come out in the order the assignments run, and moving an assignment
// changes the text. to_json_text writes that tree as a string, to_json_value converts it to plain
// json, and values_equal compares two plain values without regard to member order.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

// For optionals whose value is itself a record: the tree comes from the value's own write_json(),
// where or_null relies on a direct conversion.
template <typename T>
nlohmann::ordered_json or_null_record(const std::optional<T>& v) {
    if (!v) return nullptr;
    return v->write_json();
}

// Starts from array() because a default-constructed tree is null: an empty list must come out as
// [], not null.
template <typename List>
nlohmann::ordered_json write_list(const List& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : list) out.push_back(item.write_json());
    return out;
}

nlohmann::ordered_json strings(const std::vector<std::string>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

// A parsed value with every object's members in ascending byte order of
// their names; a repeated name keeps its last value.
nlohmann::ordered_json sorted_ordered(const json::Value& v) {
    return nlohmann::ordered_json(nlohmann::json(v.to_nlohmann()));
}

// An empty list leaves the key out altogether, unlike the optional fields, which are written as
// null.
void put_deltas(nlohmann::ordered_json& out, const std::vector<FileDelta>& deltas) {
    if (!deltas.empty()) out["deltas"] = write_list(deltas);
}

}  // namespace

nlohmann::ordered_json FileDelta::write_json() const {
    // A default-constructed tree is null; the first assignment by key turns it into an object.
    nlohmann::ordered_json out;
    out["from"] = from;
    out["algo"] = algo;
    out["url"] = url;
    out["sha256"] = sha256;
    out["size"] = size;
    return out;
}

nlohmann::ordered_json FileRef::write_json() const {
    nlohmann::ordered_json out;
    out["path"] = path;
    out["sha256"] = sha256;
    out["size"] = or_null(size);
    put_deltas(out, deltas);
    return out;
}

nlohmann::ordered_json Library::write_json() const {
    nlohmann::ordered_json out;
    out["path"] = path;
    out["sha256"] = sha256;
    out["size"] = size;
    out["natives"] = or_null(natives);
    // The rules are re-sorted by member name, so their text does not depend on the order they were
    // parsed in.
    out["rules"] = rules ? sorted_ordered(*rules) : nlohmann::ordered_json(nullptr);
    put_deltas(out, deltas);
    return out;
}

nlohmann::ordered_json Mod::write_json() const {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["name"] = name;
    out["path"] = path;
    out["sha256"] = sha256;
    out["signature"] = signature;
    out["required"] = required;
    out["side"] = side;
    put_deltas(out, deltas);
    return out;
}

nlohmann::ordered_json AssetsRef::write_json() const {
    nlohmann::ordered_json out;
    out["index_path"] = index_path;
    out["index_sha256"] = index_sha256;
    out["objects_base_path"] = objects_base_path;
    return out;
}

nlohmann::ordered_json JavaSource::write_json() const {
    nlohmann::ordered_json out;
    out["url"] = url;
    out["sha256"] = sha256;
    out["size"] = or_null(size);
    out["strip_prefix"] = or_null(strip_prefix);
    out["archive_format"] = or_null(archive_format);
    return out;
}

nlohmann::ordered_json JavaRequirement::write_json() const {
    nlohmann::ordered_json out;
    out["major"] = major;
    out["vendor"] = vendor;
    out["min_version"] = min_version;
    if (sources) {
        // object() keeps a present but empty map as {}, distinct from absent sources, which are
        // written as null.
        auto map = nlohmann::ordered_json::object();
        for (const auto& [key, source] : *sources) map[key] = source.write_json();
        out["sources"] = std::move(map);
    } else {
        out["sources"] = nullptr;
    }
    return out;
}

nlohmann::ordered_json ManifestRuntime::write_json() const {
    nlohmann::ordered_json out;
    out["kind"] = kind;
    out["java"] = or_null_record(java);
    return out;
}

nlohmann::ordered_json DisplayMeta::write_json() const {
    nlohmann::ordered_json out;
    out["engine_label"] = or_null(engine_label);
    return out;
}

nlohmann::ordered_json VersionManifest::write_json() const {
    nlohmann::ordered_json out;
    out["schema_version"] = schema_version;
    out["game"] = game;
    out["version"] = version;
    out["branch"] = branch;
    out["released_at"] = released_at;
    out["runtime"] = runtime.write_json();
    out["display"] = or_null_record(display);
    out["main_class"] = or_null(main_class);
    out["jvm_args"] = strings(jvm_args);
    auto by_platform = nlohmann::ordered_json::object();
    for (const auto& [key, args] : jvm_args_by_platform) by_platform[key] = strings(args);
    out["jvm_args_by_platform"] = std::move(by_platform);
    out["game_args"] = strings(game_args);
    out["assets"] = or_null_record(assets);
    out["client_jar"] = or_null_record(client_jar);
    out["libraries"] = write_list(libraries);
    out["mods"] = write_list(mods);
    out["deletions"] = strings(deletions);
    out["seeds"] = strings(seeds);
    out["size_total"] = size_total;
    out["signature"] = or_null(signature);
    return out;
}

// A nlohmann exception raised while the tree is built or written comes back as an internal error;
// other exceptions pass through. to_json_value has no such guard.
Result<std::string> VersionManifest::to_json_text() const {
    try {
        return json::write(write_json());
    } catch (const nlohmann::json::exception& e) {
        return fail(error::internal(e.what()));
    }
}

// Members and values as written; values_equal() compares objects whatever
// their member order, so the ordered form serves converted.
nlohmann::json VersionManifest::to_json_value() const { return nlohmann::json(write_json()); }

// Recursive comparison: integers by value, arrays in order, objects by key, and the rest by
// nlohmann's own ==.
bool values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    const auto is_int = [](const nlohmann::json& v) { return v.is_number_integer(); };
    if (is_int(a) && is_int(b)) {
        // Signed and unsigned integers compare by value.
        const bool a_neg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
        const bool b_neg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
        // The signs are compared first because reading -1 as uint64 gives 18446744073709551615,
        // which would equal the unsigned value of that size. With equal signs, negatives compare
        // as int64 and the rest as uint64, so a signed 5 equals an unsigned 5.
        if (a_neg != b_neg) return false;
        if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // Mixed pairs end here: the integer 1 and the floating-point 1.0 have different types and are
    // unequal.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array:
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (!values_equal(a[k], b[k])) return false;
            return true;
        case T::object:
            // Names are unique within an object, so equal sizes and each name of a found in b mean
            // the same set of names.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !values_equal(*it, *other)) return false;
            }
            return true;
        default: return a == b;
    }
}

}  // namespace tolvan::manifest
