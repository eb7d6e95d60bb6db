#pragma once

// The build manifest of a tenant channel: its records, how they are read from
// the signed bytes, and how they are written back as JSON.
//
// Reading is strict (json::Record): members in any order, unknown members
// skipped, a repeated member fails with "duplicate field `x`", the first missing
// required member in declaration order fails with "missing field `x`", every
// text ends with " at line L column C". Patch offers (`deltas`) are the one
// lenient exception: an offer that does not read is dropped.
//
// Records are plain values, read once and never changed; copy what you keep.
// Thread-safe as values are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tolvan::manifest {

// One offer of a binary patch that turns an older file (`from`, a SHA-256) into
// the published one. Only "zstd-patch-from/v1" is applied (see the downloader).
struct FileDelta {
    std::string from;
    std::string algo;
    std::string url;  // absolute http(s) URL, or a path under the download base URL
    std::string sha256;
    std::uint64_t size = 0;

    // Reads one offer; used only by deserialize_deltas_lenient.
    [[nodiscard]] static Result<FileDelta> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
    bool operator==(const FileDelta&) const = default;
};

// The offers that read, in document order. Anything but an array is an empty
// list; an element that does not read is skipped without a word.
std::vector<FileDelta> deserialize_deltas_lenient(const json::Value& v);

// One file of the build with its digest (the client jar).
struct FileRef {
    std::string path;    // relative to the channel folder; join with safe_join
    std::string sha256;  // 64 hex characters, compared without regard to case
    std::optional<std::uint64_t> size;
    std::vector<FileDelta> deltas;

    [[nodiscard]] static Result<FileRef> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

enum class NativesPlatform : std::uint8_t { Windows, Linux, MacOs };

// One library jar of the class path.
struct Library {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> natives;  // classifier such as "natives-linux"
    std::optional<json::Value> rules;    // kept as read, never evaluated
    std::vector<FileDelta> deltas;

    // The platform the natives classifier names (compared without regard to
    // case); none for a plain library or a classifier outside the known four.
    std::optional<NativesPlatform> natives_platform() const;

    [[nodiscard]] static Result<Library> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

// One mod jar with the Ed25519 signature of its whole content: an optional
// "ed25519:" prefix, then 88 characters of standard base64.
struct Mod {
    std::string id;
    std::string name;
    std::string path;
    std::string sha256;
    std::string signature;
    bool required = false;  // carried as published; nothing chooses mods by it
    std::string side;       // likewise
    std::vector<FileDelta> deltas;

    [[nodiscard]] static Result<Mod> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

// The build's asset index and where its objects are published.
struct AssetsRef {
    std::string index_path;
    std::string index_sha256;
    std::string objects_base_path;  // trailing "/" not significant

    [[nodiscard]] static Result<AssetsRef> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

// A Java runtime archive for one platform.
struct JavaSource {
    std::string url;
    std::string sha256;  // the pool names the runtime folder after its first 16 characters
    std::optional<std::uint64_t> size;
    std::optional<std::string> strip_prefix;  // must be a safe relative path
    std::optional<std::string> archive_format;

    [[nodiscard]] static Result<JavaSource> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

// The Java runtime a build needs.
struct JavaRequirement {
    std::uint32_t major = 0;
    std::string vendor;
    std::string min_version;
    // Per platform key ("linux-x64" here); a key given twice keeps the later value.
    std::optional<std::map<std::string, JavaSource>> sources;

    // Temurin 8 from the launcher's own pool: used whenever a manifest names no
    // Java, so such a build never runs on a Java found on the PATH.
    static JavaRequirement default_temurin8();
    // A deep copy (for the runtime pool).
    JavaRequirement clone() const { return *this; }

    [[nodiscard]] static Result<JavaRequirement> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

inline constexpr std::string_view kJvmClassic = "jvm-classic";

// How the build is run. The JSON key `type` is read as `kind`.
struct ManifestRuntime {
    std::string kind;
    std::optional<JavaRequirement> java;

    // Kind "jvm-classic" and no Java requirement; used only when `runtime` is absent.
    static ManifestRuntime default_runtime();
    // The manifest's Java requirement, else Temurin 8 (callers log that they fell back).
    JavaRequirement effective_java() const { return java ? java->clone() : JavaRequirement::default_temurin8(); }

    [[nodiscard]] static Result<ManifestRuntime> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

struct DisplayMeta {
    std::optional<std::string> engine_label;

    [[nodiscard]] static Result<DisplayMeta> deserialize(const json::Value& v);
    nlohmann::ordered_json write_json() const;
};

// One build of a tenant channel. Members in declaration order, which is the
// order of the JSON text form.
struct VersionManifest {
    std::uint32_t schema_version = 0;
    std::string game;  // tenant slug
    std::string version;
    std::string branch;       // channel
    std::string released_at;  // kept as given
    ManifestRuntime runtime = ManifestRuntime::default_runtime();
    std::optional<DisplayMeta> display;
    std::optional<std::string> main_class;  // a launch without it fails
    std::vector<std::string> jvm_args;
    std::map<std::string, std::vector<std::string>> jvm_args_by_platform;
    std::vector<std::string> game_args;
    std::optional<AssetsRef> assets;
    std::optional<FileRef> client_jar;
    std::vector<Library> libraries;
    std::vector<Mod> mods;
    std::vector<std::string> deletions;  // relative paths removed by installing this build
    std::vector<std::string> seeds;      // relative paths laid down only where nothing exists yet
    std::uint64_t size_total = 0;
    std::optional<std::string> signature;  // carried only; never used for verification

    // Reads the manifest bytes exactly as verified. Fails with a Json error
    // whose text is the reader's ("missing field `game` at line 1 column 20").
    // Only call this on bytes whose signature has been checked.
    [[nodiscard]] static Result<VersionManifest> deserialize(std::string_view bytes);
    // The same, from an already parsed document root (no trailing-text check).
    [[nodiscard]] static Result<VersionManifest> deserialize_value(const json::Value& v);

    // The JSON form as an ordered tree: members in declaration order, optional
    // members not given written as null, empty `deltas` left out, objects inside
    // `rules` with their members in ascending byte order.
    nlohmann::ordered_json write_json() const;
    // The compact text form of write_json() (the reply of manifest_fetch_verify).
    // Fails only when a text is not valid UTF-8, which a parsed manifest never has.
    [[nodiscard]] Result<std::string> to_json_text() const;
    // The value form: the same members and values, every object ordered by name.
    // Compare two with values_equal() to tell whether they describe the same build.
    nlohmann::json to_json_value() const;
};

// Type-strict equality of two JSON values: same type, integers compared by
// value (signed or not), an integer never equals a floating-point number, objects
// equal whatever their member order.
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

// The latest release of one (tenant, channel). Also read from an array holding
// the values in this order (the first three required).
struct BranchLatest {
    std::string version;
    std::string manifest_url;
    std::string manifest_sig_url;
    std::optional<std::string> tenant;
    std::optional<std::string> channel;
    std::optional<std::string> changelog_url;
    std::optional<std::string> download_base_url;
    std::optional<std::string> download_token;
    std::optional<std::string> download_token_renew_url;
    std::optional<std::string> expires_at;  // RFC 3339
    std::optional<std::string> pack_url;
    std::optional<std::string> pack_sha256;
    std::optional<std::uint64_t> pack_size;
    std::optional<std::string> pack_format;  // "tar.gz" is the only one used

    // Reads the record itself; apply unwrap_data_envelope() to a response first.
    // Fails with the reader's Json error; anything but an object or array
    // expects "struct BranchLatest".
    [[nodiscard]] static Result<BranchLatest> deserialize(const json::Value& v);
    // Parses a response body, applies the `data` envelope and reads the record.
    [[nodiscard]] static Result<BranchLatest> from_response_text(std::string_view body);
};

// The backend may wrap a record in {"data": ...}: that member when the value is
// an object holding it, else the value itself.
const json::Value& unwrap_data_envelope(const json::Value& v);

}  // namespace tolvan::manifest
