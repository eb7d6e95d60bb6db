#include "runtime/install/install_checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "runtime/install/plain_json_scan.hpp"

namespace tolvan::runtime::install {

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

// Reads a checkpoint in exactly the layout checkpoint_to_pretty_json writes,
// without a document tree: with many files the tree and the map built from it
// were most of a re-check. Any other text answers none and goes to the tree
// reader.
class WrittenLayout : PlainJsonScan {
public:
    explicit WrittenLayout(std::string_view text) : PlainJsonScan(text) {}

    // `files` null: the map is checked entry by entry but not built; so is
    // the list of managed paths without `paths`.
    std::optional<InstallCheckpoint> read(FileHashMap* files, bool paths) {
        InstallCheckpoint c;
        std::uint64_t schema = 0;
        std::string_view game, version, released_at;
        if (!(literal("{\n  \"schema\": ") && unsigned_number(schema) &&
              schema <= std::numeric_limits<std::uint32_t>::max() && literal(",\n  \"game\": ") && string(game) &&
              literal(",\n  \"version\": ") && string(version) && literal(",\n  \"released_at\": ") &&
              string(released_at) && literal(",\n  \"size_total\": ") && unsigned_number(c.size_total) &&
              literal(",\n  \"channel\": ")))
            return std::nullopt;
        c.schema = static_cast<std::uint32_t>(schema);
        c.game = game;
        c.version = version;
        c.released_at = released_at;
        if (!literal("null")) {
            std::string_view channel;
            if (!string(channel)) return std::nullopt;
            c.channel = std::string(channel);
        }
        if (!literal(",\n  \"managed_paths\": ")) return std::nullopt;
        if (!literal("[]")) {
            if (!literal("[")) return std::nullopt;
            do {
                std::string_view path;
                if (!literal("\n    ") || !string(path)) return std::nullopt;
                if (paths) c.managed_paths.emplace_back(path);
            } while (literal(","));
            if (!literal("\n  ]")) return std::nullopt;
        }
        if (!literal(",\n  \"files\": ")) return std::nullopt;
        if (!literal("{}")) {
            if (!literal("{")) return std::nullopt;
            do {
                std::string_view path, sha256;
                FileHashEntry entry;
                if (!(literal("\n    ") && string(path) && literal(": {\n      \"sha256\": ") && string(sha256) &&
                      literal(",\n      \"size\": ") && unsigned_number(entry.size) &&
                      literal(",\n      \"mtime_ms\": ") && signed_number(entry.mtime_ms) && literal("\n    }")))
                    return std::nullopt;
                if (files) {
                    entry.sha256 = sha256;
                    // A repeated key keeps its last value.
                    files->insert_or_assign(std::string(path), std::move(entry));
                }
            } while (literal(","));
            if (!literal("\n  }")) return std::nullopt;
        }
        if (!literal("\n}") || !at_end()) return std::nullopt;
        return c;
    }
};

}  // namespace

fs::path checkpoint_path(const fs::path& channel_dir) { return channel_dir / kCheckpointFileName; }

Result<InstallCheckpoint> parse_install_checkpoint(std::string_view text, CheckpointFiles files) {
    FileHashMap decoded;
    const bool paths = files != CheckpointFiles::IdentityOnly;
    if (auto read = WrittenLayout(text).read(files == CheckpointFiles::Decoded ? &decoded : nullptr, paths)) {
        read->files = std::move(decoded);
        return std::move(*read);
    }
    auto read = TRY(json::read<InstallCheckpoint>(text, decode_checkpoint));
    if (files != CheckpointFiles::Decoded) FileHashMap().swap(read.files);
    if (!paths) std::vector<std::string>().swap(read.managed_paths);
    return read;
}

namespace {

// A JSON string as the two-space writer spells it. Strict on purpose: a
// checkpoint must name the real files, so a name that is not UTF-8 fails the
// write instead of being replaced.
// Whether `text` is written as it is: no control character, quote,
// backslash or byte of a multi-byte character. Eight bytes at a time, as
// every path and digest of a build goes through it; a text it doubts goes
// to the full writer, which spells a plain one the same.
bool plain_json_text(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero_byte = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    std::size_t k = 0;
    for (; k + 8 <= text.size(); k += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, text.data() + k, 8);
        // Below 0x20 where no byte has its high bit: v - 0x20.. borrows there.
        if ((v & highs) != 0 || ((v - ones * 0x20) & ~v & highs) != 0 || has_zero_byte(v ^ (ones * '"')) ||
            has_zero_byte(v ^ (ones * '\\')))
            return false;
    }
    for (; k < text.size(); ++k) {
        const auto u = static_cast<unsigned char>(text[k]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') return false;
    }
    return true;
}

void append_string(std::string& out, std::string_view text) {
    if (plain_json_text(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::json(text).dump();  // escapes and checks the UTF-8
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// One file's member, as the writer below spells it, when its path and
// digest need no escape: written at once into room made for the longest
// such text, without an append for each piece. False, and nothing written,
// for another: the caller spells it piece by piece.
bool append_plain_file(std::string& out, std::string_view path, const FileHashEntry& entry, bool first) {
    if (!plain_json_text(path) || !plain_json_text(entry.sha256)) return false;
    constexpr std::string_view kOpen = "\n    \"", kNext = ",\n    \"";
    constexpr std::string_view kSha = "\": {\n      \"sha256\": \"", kSize = "\",\n      \"size\": ";
    constexpr std::string_view kTime = ",\n      \"mtime_ms\": ", kClose = "\n    }";
    constexpr std::size_t kDigits = 20;  // the most of a 64-bit number, its sign included
    const std::size_t most = kNext.size() + path.size() + kSha.size() + entry.sha256.size() + kSize.size() +
                             kTime.size() + kClose.size() + 2 * kDigits;
    if (out.capacity() - out.size() < most) out.reserve(std::max(out.size() + most, out.capacity() * 2));
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + most, [&](char* text, std::size_t) {
        char* at = text + start;
        const auto put = [&at](std::string_view piece) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        };
        put(first ? kOpen : kNext);
        put(path);
        put(kSha);
        put(entry.sha256);
        put(kSize);
        at = std::to_chars(at, at + kDigits, entry.size).ptr;
        put(kTime);
        at = std::to_chars(at, at + kDigits, entry.mtime_ms).ptr;
        put(kClose);
        return static_cast<std::size_t>(at - text);
    });
    return true;
}

const FileHashEntry& entry_of(const FileHashEntry& entry) { return entry; }
const FileHashEntry& entry_of(const FileHashEntry* entry) { return *entry; }

// `files` iterates pairs of a path and its entry (or a pointer to it) in path order.
template <typename Files>
Result<std::string> pretty_json(const InstallCheckpoint& checkpoint, const Files& files) {
    // Written directly in the fixed member order: building a document tree
    // first cost more than the rest of the write for a build of many files.
    std::string out;
    out.reserve(256 + checkpoint.managed_paths.size() * 64 + std::size(files) * 192);
    try {
        out += "{\n  \"schema\": ";
        append_integer(out, checkpoint.schema);
        out += ",\n  \"game\": ";
        append_string(out, checkpoint.game);
        out += ",\n  \"version\": ";
        append_string(out, checkpoint.version);
        out += ",\n  \"released_at\": ";
        append_string(out, checkpoint.released_at);
        out += ",\n  \"size_total\": ";
        append_integer(out, checkpoint.size_total);
        out += ",\n  \"channel\": ";
        if (checkpoint.channel) append_string(out, *checkpoint.channel);
        else out += "null";
        out += ",\n  \"managed_paths\": ";
        if (checkpoint.managed_paths.empty()) {
            out += "[]";
        } else {
            out += '[';
            bool first = true;
            for (const auto& path : checkpoint.managed_paths) {
                out += first ? "\n    " : ",\n    ";
                first = false;
                append_string(out, path);
            }
            out += "\n  ]";
        }
        out += ",\n  \"files\": ";
        if (std::empty(files)) {
            out += "{}";
        } else {
            out += '{';
            bool first = true;
            for (const auto& [path, held] : files) {
                const FileHashEntry& entry = entry_of(held);
                if (append_plain_file(out, path, entry, first)) {
                    first = false;
                    continue;
                }
                out += first ? "\n    " : ",\n    ";
                first = false;
                append_string(out, path);
                out += ": {\n      \"sha256\": ";
                append_string(out, entry.sha256);
                out += ",\n      \"size\": ";
                append_integer(out, entry.size);
                out += ",\n      \"mtime_ms\": ";
                append_integer(out, entry.mtime_ms);
                out += "\n    }";
            }
            out += "\n  }";
        }
        out += "\n}";
    } catch (const nlohmann::json::exception& e) {
        return fail(error::json(e.what()));
    }
    return out;
}

InstallCheckpoint checkpoint_head(const manifest::VersionManifest& manifest, std::vector<std::string> managed_paths) {
    InstallCheckpoint c;
    c.schema = kCheckpointSchema;
    c.game = manifest.game;
    c.version = manifest.version;
    c.released_at = manifest.released_at;
    c.size_total = manifest.size_total;
    c.channel = manifest.branch;
    c.managed_paths = std::move(managed_paths);
    return c;
}

}  // namespace

namespace {

// A record and eight bytes of its path from some depth on.
struct KeyedRecord {
    std::uint64_t key = 0;
    FileRecord record;
};

// The eight bytes of `text` from `depth` as a number whose order is theirs
// (unsigned bytes, as strings compare), zeros past the text's end.
std::uint64_t path_key(std::string_view text, std::size_t depth) {
    unsigned char bytes[8] = {};
    if (depth < text.size()) std::memcpy(bytes, text.data() + depth, std::min<std::size_t>(8, text.size() - depth));
    std::uint64_t key = 0;
    std::memcpy(&key, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
    return key;
}

// Sorts `records`, whose paths share their first `depth` bytes, eight bytes
// at a time: a build's paths share long beginnings ("assets/objects/"),
// which a comparison of whole texts reads again each time.
void sort_keyed(std::span<KeyedRecord> records, std::size_t depth) {
    for (auto& keyed : records) keyed.key = path_key(keyed.record.path, depth);
    const auto by_key = [](const KeyedRecord& a, const KeyedRecord& b) { return a.key < b.key; };
    if (!std::ranges::all_of(records, [&](const KeyedRecord& k) { return k.key == records.front().key; }))
        std::ranges::sort(records, by_key);
    for (auto run = records.begin(); run != records.end();) {
        const auto end = std::find_if(run, records.end(), [&](const KeyedRecord& k) { return k.key != run->key; });
        if (end - run > 1) {
            const std::span<KeyedRecord> same(run, end);
            // A path that ends within these bytes is told from the others by
            // its length, or by zero bytes it holds: the whole texts decide.
            if (std::ranges::any_of(same, [&](const KeyedRecord& k) { return k.record.path.size() <= depth + 8; }))
                std::ranges::sort(
                    same, [](const KeyedRecord& a, const KeyedRecord& b) { return a.record.path < b.record.path; });
            else sort_keyed(same, depth + 8);
        }
        run = end;
    }
}

}  // namespace

void sort_file_records(std::vector<FileRecord>& records) {
    std::vector<KeyedRecord> keyed;
    keyed.reserve(records.size());
    for (const auto& record : records) keyed.push_back({0, record});
    sort_keyed(keyed, 0);
    for (std::size_t k = 0; k < records.size(); ++k) records[k] = keyed[k].record;
}

Result<std::string> checkpoint_to_pretty_json(const InstallCheckpoint& checkpoint) {
    return pretty_json(checkpoint, checkpoint.files);
}

Result<std::string> install_checkpoint_text(const manifest::VersionManifest& manifest,
                                            std::vector<std::string> managed_paths, FileHashMap files) {
    InstallCheckpoint c = checkpoint_head(manifest, std::move(managed_paths));
    c.files = std::move(files);
    return checkpoint_to_pretty_json(c);
}

Result<std::string> install_checkpoint_text(const manifest::VersionManifest& manifest,
                                            std::vector<std::string> managed_paths, std::span<const FileRecord> files) {
    return pretty_json(checkpoint_head(manifest, std::move(managed_paths)), files);
}

Result<StagedFile> stage_install_checkpoint(const fs::path& channel_dir, std::string_view text) {
    return StagedFile::write(checkpoint_path(channel_dir), text, FileAccess::KeepExisting);
}

Result<void> publish_install_checkpoint(StagedFile& staged) { return staged.publish(Durability::ContentAndName); }

Result<void> store_install_checkpoint(const fs::path& channel_dir, std::string_view text) {
    auto staged = TRY(stage_install_checkpoint(channel_dir, text));
    return publish_install_checkpoint(staged);
}

Result<void> write_install_checkpoint(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                                      std::vector<std::string> managed_paths, FileHashMap files) {
    const auto text = TRY(install_checkpoint_text(manifest, std::move(managed_paths), std::move(files)));
    return store_install_checkpoint(channel_dir, text);
}

std::optional<InstallCheckpoint> read_install_checkpoint(const fs::path& channel_dir, CheckpointFiles files) {
    auto text = read_stored_record(checkpoint_path(channel_dir));
    if (!text) return std::nullopt;
    auto parsed = parse_install_checkpoint(*text, files);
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

}  // namespace tolvan::runtime::install
