// Reading the manifest records from the strict JSON tree.

#include <algorithm>
#include <cctype>

#include "manifest/manifest.hpp"

#include "core/text.hpp"

namespace tolvan::json {

// Decoders for the records that appear inside lists, maps and optionals.
#define TOLVAN_MANIFEST_DECODER(Type)                                     \
    template <>                                                           \
    struct Decoder<manifest::Type> {                                      \
        static Result<void> decode(const Value& v, manifest::Type& out) { \
            out = TRY(manifest::Type::deserialize(v));                    \
            return {};                                                    \
        }                                                                 \
    };
// FileDelta has no decoder here because its lists are read through lenient_deltas instead. The
// specializations must stand before the deserialize functions, whose nested lists, maps and
// optionals use them.
TOLVAN_MANIFEST_DECODER(FileRef)
TOLVAN_MANIFEST_DECODER(Library)
TOLVAN_MANIFEST_DECODER(Mod)
TOLVAN_MANIFEST_DECODER(AssetsRef)
TOLVAN_MANIFEST_DECODER(JavaSource)
TOLVAN_MANIFEST_DECODER(JavaRequirement)
TOLVAN_MANIFEST_DECODER(ManifestRuntime)
TOLVAN_MANIFEST_DECODER(DisplayMeta)
#undef TOLVAN_MANIFEST_DECODER

}  // namespace tolvan::json

namespace tolvan::manifest {

namespace {

// Field decoder for `deltas`: never fails, whatever the value is.
std::function<Result<void>(const json::Value&)> lenient_deltas(std::vector<FileDelta>& out) {
    // Captures the vector by reference, so the decoder must not outlive the struct being filled;
    // FileRef, Library and Mod each declare that struct before their Record, which is therefore
    // destroyed first.
    return [&out](const json::Value& v) -> Result<void> {
        out = deserialize_deltas_lenient(v);
        return {};
    };
}

}  // namespace

Result<FileDelta> FileDelta::deserialize(const json::Value& v) {
    FileDelta d;
    json::Record r(v, "struct FileDelta");
    r.required("from", d.from)
        .required("algo", d.algo)
        .required("url", d.url)
        .required("sha256", d.sha256)
        .required("size", d.size);
    // The chained calls hand back no Result, so a member that failed to read surfaces here;
    // without this check a half-filled offer would count as good. The other records end the same
    // way.
    TRY(r.finish());
    return d;
}

// Given a complete offer, an offer without `size` and a bare string, the second fails to read and
// the third is no object, so one offer comes back. A null or object value gives an empty list.
std::vector<FileDelta> deserialize_deltas_lenient(const json::Value& v) {
    std::vector<FileDelta> out;
    if (!v.is_array()) return out;
    for (const auto& item : v.items) {
        // An offer that is not an object, or does not read, is simply not offered.
        if (!item.is_object()) continue;
        if (auto d = FileDelta::deserialize(item)) out.push_back(std::move(*d));
    }
    return out;
}

Result<FileRef> FileRef::deserialize(const json::Value& v) {
    FileRef f;
    json::Record r(v, "struct FileRef");
    // The size may be missing here, whereas Library requires one, so code using a FileRef must
    // handle none.
    r.required("path", f.path)
        .required("sha256", f.sha256)
        .optional("size", f.size)
        .custom("deltas", false, lenient_deltas(f.deltas));
    TRY(r.finish());
    return f;
}

Result<Library> Library::deserialize(const json::Value& v) {
    Library l;
    json::Record r(v, "struct Library");
    r.required("path", l.path)
        .required("sha256", l.sha256)
        .required("size", l.size)
        .optional("natives", l.natives)
        .optional("rules", l.rules)
        .custom("deltas", false, lenient_deltas(l.deltas));
    TRY(r.finish());
    return l;
}

// The whole classifier must match: "Natives-OSX" is lowered and gives MacOs, while
// "natives-linux-arm64" gives none. A library without a classifier also gives none, so a caller
// that must tell the two apart has to look at `natives`.
std::optional<NativesPlatform> Library::natives_platform() const {
    if (!natives) return std::nullopt;
    const std::string lower = ascii_lower(*natives);
    if (lower == "natives-windows") return NativesPlatform::Windows;
    if (lower == "natives-linux") return NativesPlatform::Linux;
    if (lower == "natives-osx" || lower == "natives-macos") return NativesPlatform::MacOs;
    return std::nullopt;
}

Result<Mod> Mod::deserialize(const json::Value& v) {
    Mod m;
    json::Record r(v, "struct Mod");
    // The member named `required` must itself be present, whether true or false; the call's name
    // speaks of presence, the member's value is only stored.
    r.required("id", m.id)
        .required("name", m.name)
        .required("path", m.path)
        .required("sha256", m.sha256)
        .required("signature", m.signature)
        .required("required", m.required)
        .required("side", m.side)
        .custom("deltas", false, lenient_deltas(m.deltas));
    TRY(r.finish());
    return m;
}

Result<AssetsRef> AssetsRef::deserialize(const json::Value& v) {
    AssetsRef a;
    json::Record r(v, "struct AssetsRef");
    r.required("index_path", a.index_path)
        .required("index_sha256", a.index_sha256)
        .required("objects_base_path", a.objects_base_path);
    TRY(r.finish());
    return a;
}

Result<JavaSource> JavaSource::deserialize(const json::Value& v) {
    JavaSource s;
    json::Record r(v, "struct JavaSource");
    r.required("url", s.url)
        .required("sha256", s.sha256)
        .optional("size", s.size)
        .optional("strip_prefix", s.strip_prefix)
        .optional("archive_format", s.archive_format);
    TRY(r.finish());
    return s;
}

// Leaves `sources` at none, so this requirement names no archive itself. effective_java returns it
// when the runtime has no `java`.
JavaRequirement JavaRequirement::default_temurin8() {
    JavaRequirement j;
    j.major = 8;
    j.vendor = "temurin";
    j.min_version = "8.0.0";
    return j;
}

Result<JavaRequirement> JavaRequirement::deserialize(const json::Value& v) {
    JavaRequirement j;
    json::Record r(v, "struct JavaRequirement");
    r.required("major", j.major)
        .required("vendor", j.vendor)
        .required("min_version", j.min_version)
        .optional("sources", j.sources);
    TRY(r.finish());
    return j;
}

// Leaves `java` at none, which makes effective_java fall back to default_temurin8.
ManifestRuntime ManifestRuntime::default_runtime() {
    ManifestRuntime rt;
    rt.kind = std::string(kJvmClassic);
    return rt;
}

Result<ManifestRuntime> ManifestRuntime::deserialize(const json::Value& v) {
    // Starts from an empty kind, not from default_runtime: a `runtime` object without kind or type
    // fails instead of becoming "jvm-classic".
    ManifestRuntime rt;
    json::Record r(v, "struct ManifestRuntime");
    // `kind` and `type` are one member: both present is a repeated `kind`.
    r.required("kind", rt.kind, {"type"}).optional("java", rt.java);
    TRY(r.finish());
    return rt;
}

Result<DisplayMeta> DisplayMeta::deserialize(const json::Value& v) {
    DisplayMeta d;
    json::Record r(v, "struct DisplayMeta");
    r.optional("engine_label", d.engine_label);
    TRY(r.finish());
    return d;
}

Result<VersionManifest> VersionManifest::deserialize_value(const json::Value& v) {
    VersionManifest m;
    json::Record r(v, "struct VersionManifest");
    // Keep the calls in declaration order, since the first missing member is the one reported:
    // without `game` and `branch` the error names `game`. A `defaulted` member that is absent
    // keeps the value m was built with, so `runtime` stays default_runtime() and the lists stay
    // empty.
    r.required("schema_version", m.schema_version)
        .required("game", m.game)
        .required("version", m.version)
        .required("branch", m.branch)
        .required("released_at", m.released_at)
        .defaulted("runtime", m.runtime)
        .optional("display", m.display)
        .optional("main_class", m.main_class)
        .defaulted("jvm_args", m.jvm_args)
        .defaulted("jvm_args_by_platform", m.jvm_args_by_platform)
        .defaulted("game_args", m.game_args)
        .optional("assets", m.assets)
        .optional("client_jar", m.client_jar)
        .defaulted("libraries", m.libraries)
        .defaulted("mods", m.mods)
        .defaulted("deletions", m.deletions)
        .defaulted("seeds", m.seeds)
        .defaulted("size_total", m.size_total)
        .optional("signature", m.signature);
    TRY(r.finish());
    return m;
}

Result<VersionManifest> VersionManifest::deserialize(std::string_view bytes) {
    return json::read<VersionManifest>(bytes, [](const json::Value& v) { return deserialize_value(v); });
}

// Returns a reference into v, so v must outlive its use. One level is taken off:
// {"data":{"data":x}} gives {"data":x}.
const json::Value& unwrap_data_envelope(const json::Value& v) {
    if (v.is_object())
        if (const auto* data = v.find("data")) return *data;
    return v;
}

Result<BranchLatest> BranchLatest::deserialize(const json::Value& v) {
    constexpr std::size_t kMembers = 14;
    constexpr std::size_t kRequired = 3;
    // The array form may leave optional members off the end: read it as if
    // they were written as null.
    json::Value padded;
    const json::Value* source = &v;
    // Five values grow to fourteen, with slots 5 to 13 added as nulls. Fewer than three are not
    // padded, so a missing required value is not disguised as a null; fourteen or more go to the
    // Record unchanged.
    if (v.is_array() && v.items.size() >= kRequired && v.items.size() < kMembers) {
        padded = v;
        padded.items.resize(kMembers);
        // Gives the added slots the position of the array's end, so an error about one points into
        // the document.
        for (std::size_t k = v.items.size(); k < kMembers; ++k) padded.items[k].start = padded.items[k].end = v.end;
        source = &padded;
    }
    BranchLatest b;
    json::Record r(*source, "struct BranchLatest", json::ArrayForm::Accepted);
    // This order is also the array form's positions: swapping two text members would silently swap
    // their values there. A new member must raise kMembers too.
    r.required("version", b.version)
        .required("manifest_url", b.manifest_url)
        .required("manifest_sig_url", b.manifest_sig_url)
        .optional("tenant", b.tenant)
        .optional("channel", b.channel)
        .optional("changelog_url", b.changelog_url)
        .optional("download_base_url", b.download_base_url)
        .optional("download_token", b.download_token)
        .optional("download_token_renew_url", b.download_token_renew_url)
        .optional("expires_at", b.expires_at)
        .optional("pack_url", b.pack_url)
        .optional("pack_sha256", b.pack_sha256)
        .optional("pack_size", b.pack_size)
        .optional("pack_format", b.pack_format);
    TRY(r.finish());
    return b;
}

Result<BranchLatest> BranchLatest::from_response_text(std::string_view body) {
    // Held in a local because the unwrapped value may be a reference into it, needed until
    // deserialize has filled the record.
    const auto root = TRY(json::parse(body));
    return deserialize(unwrap_data_envelope(root));
}

}  // namespace tolvan::manifest
