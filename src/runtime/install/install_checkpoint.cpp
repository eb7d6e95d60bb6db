#include "runtime/install/install_checkpoint.hpp"


#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/file_text.hpp"

namespace tolvan::install {

namespace {

Result<void> decode_entry(const json::Value& v, FileHashEntry& out) {
    json::Record r(v, "struct FileHashEntry", json::ArrayForm::Accepted);
    r.required("sha256", out.sha256).required("size", out.size).required("mtime_ms", out.mtime_ms);
    return r.finish();
}

Result<void> decode_files(const json::Value& v, FileHashMap& out) {
    if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
    out.clear();
    for (const auto& m : v.members) {
        FileHashEntry entry;
        TRY(decode_entry(m.value, entry));
        out.insert_or_assign(m.key, std::move(entry));  // a repeated key keeps its last value
    }
    return {};
}

Result<InstallCheckpoint> decode_checkpoint(const json::Value& v) {
    InstallCheckpoint c;
    json::Record r(v, "struct InstallCheckpoint", json::ArrayForm::Accepted);
    r.required("schema", c.schema)
        .required("game", c.game)
        .required("version", c.version)
        .required("released_at", c.released_at)
        .required("size_total", c.size_total);
    // In the array form, values missing at the end take their defaults: only the
    // members the array reaches are asked for.
    const std::size_t given = v.is_array() ? v.items.size() : 8;
    if (given > 5) r.optional("channel", c.channel);
    if (given > 6) r.defaulted("managed_paths", c.managed_paths);
    if (given > 7) r.custom("files", false, [&c](const json::Value& f) { return decode_files(f, c.files); });
    TRY(r.finish());
    return c;
}

}  // namespace

fs::path checkpoint_path(const fs::path& channel_dir) { return channel_dir / kCheckpointFileName; }

Result<InstallCheckpoint> parse_install_checkpoint(std::string_view text) {
    return json::read<InstallCheckpoint>(text, decode_checkpoint);
}

Result<std::string> checkpoint_to_pretty_json(const InstallCheckpoint& checkpoint) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [path, entry] : checkpoint.files) {
        nlohmann::ordered_json e;
        e["sha256"] = entry.sha256;
        e["size"] = entry.size;
        e["mtime_ms"] = entry.mtime_ms;
        files[path] = std::move(e);
    }
    nlohmann::ordered_json root;
    root["schema"] = checkpoint.schema;
    root["game"] = checkpoint.game;
    root["version"] = checkpoint.version;
    root["released_at"] = checkpoint.released_at;
    root["size_total"] = checkpoint.size_total;
    root["channel"] = checkpoint.channel ? nlohmann::ordered_json(*checkpoint.channel) : nlohmann::ordered_json();
    root["managed_paths"] = checkpoint.managed_paths;
    root["files"] = std::move(files);
    // Strict on purpose: a checkpoint must name the real files, so a name that
    // is not UTF-8 fails the write instead of being replaced.
    try {
        return root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(error::json(e.what()));
    }
}

Result<void> write_install_checkpoint(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                                      std::vector<std::string> managed_paths, FileHashMap files) {
    InstallCheckpoint c;
    c.schema = kCheckpointSchema;
    c.game = manifest.game;
    c.version = manifest.version;
    c.released_at = manifest.released_at;
    c.size_total = manifest.size_total;
    c.channel = manifest.branch;
    c.managed_paths = std::move(managed_paths);
    c.files = std::move(files);
    const auto bytes = TRY(checkpoint_to_pretty_json(c));
    return platform::write_file_replacing(checkpoint_path(channel_dir), bytes);
}

std::optional<InstallCheckpoint> read_install_checkpoint(const fs::path& channel_dir) {
    auto text = read_file_text(checkpoint_path(channel_dir));
    if (!text) return std::nullopt;
    auto parsed = parse_install_checkpoint(*text);
    if (!parsed) return std::nullopt;  // an invalid checkpoint counts as none
    return std::move(*parsed);
}

std::vector<std::string> previous_managed_paths(const fs::path& channel_dir) {
    auto c = read_install_checkpoint(channel_dir);
    return c ? std::move(c->managed_paths) : std::vector<std::string>{};
}

FileHashMap previous_checkpoint_files(const fs::path& channel_dir) {
    auto c = read_install_checkpoint(channel_dir);
    return c ? std::move(c->files) : FileHashMap{};
}

}  // namespace tolvan::install
