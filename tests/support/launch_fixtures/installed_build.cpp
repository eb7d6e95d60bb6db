/*
 * Builds an installed game in a temporary folder and keeps its manifest in step with the files.
 * The add_* helpers and set_client_jar pass their bytes through add_file, which places them on
 * disk and returns the hash, then record that hash in the manifest. A separate helper assembles
 * class files byte by byte.
 */
#include "support/launch_fixtures/installed_build.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "download/download.hpp"
#include "store/store.hpp"

namespace tolvan::testing {

namespace fs = std::filesystem;

InstalledBuild::InstalledBuild(InStore store, std::string tenant, std::string channel)
    : InstalledBuild(fs::temp_directory_path(), store, std::move(tenant), std::move(channel)) {}

InstalledBuild::InstalledBuild(const fs::path& base, InStore store)
    : InstalledBuild(base, store, "vellmoor", "stable") {}

// The game folder is derived from m_root, which must therefore stay declared before it. Tenant and
// channel are not moved here because the body still copies them into the manifest.
InstalledBuild::InstalledBuild(const fs::path& base, InStore store, std::string tenant, std::string channel)
    : m_root(base), m_game_dir(m_root.path() / "games" / tenant / channel), m_with_store(store == InStore::Yes) {
    fs::create_directories(m_game_dir);
    if (m_with_store) fs::create_directories(store_root());
    m_manifest.schema_version = 1;
    m_manifest.game = tenant;
    m_manifest.branch = channel;
    m_manifest.version = "1.0.0";
    m_manifest.main_class = "tolvan.testgame.TestGame";
}

std::string InstalledBuild::sha256(std::string_view bytes) { return tolvan::sha256_hex(bytes); }

// A file that cannot be opened reads as an empty string, so check existence separately where the
// difference matters.
std::string InstalledBuild::read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void InstalledBuild::write_loose(std::string_view rel, std::string_view content) {
    const auto path = m_game_dir / fs::path(rel);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Leaves the manifest alone: a caller that wants the file declared must record the returned hash
// itself.
std::string InstalledBuild::add_file(std::string_view rel, std::string_view content) {
    const auto hash = sha256(content);
    const auto path = m_game_dir / fs::path(rel);
    fs::create_directories(path.parent_path());
    if (!m_with_store) {
        std::ofstream(path, std::ios::binary) << content;
        return hash;
    }
    store::BlobStore blobs(store_root(), m_clock);
    // The blob is staged outside the game folder, then ingested before it is linked, since the
    // link needs a blob to point to.
    const auto tmp = m_root.path() / ("ingest-" + hash);
    std::ofstream(tmp, std::ios::binary) << content;
    if (!blobs.ingest(hash, tmp) || !blobs.link(hash, path)) throw std::runtime_error("fixture store failed");
    return hash;
}

void InstalledBuild::add_mod(std::string id, std::string rel, std::string_view content) {
    manifest::Mod mod;
    mod.id = std::move(id);
    mod.name = mod.id;
    // The file is written before rel is moved into the manifest entry; the other order would pass
    // on a moved-from path.
    mod.sha256 = add_file(rel, content);
    mod.path = std::move(rel);
    m_manifest.mods.push_back(std::move(mod));
}

void InstalledBuild::add_library(std::string rel, std::string_view content, std::optional<std::string> natives) {
    manifest::Library lib;
    lib.sha256 = add_file(rel, content);
    lib.size = content.size();
    lib.path = std::move(rel);
    lib.natives = std::move(natives);
    m_manifest.libraries.push_back(std::move(lib));
}

void InstalledBuild::set_client_jar(std::string rel, std::string_view content) {
    manifest::FileRef ref;
    ref.sha256 = add_file(rel, content);
    ref.size = content.size();
    ref.path = std::move(rel);
    m_manifest.client_jar = std::move(ref);
}

std::string class_file(std::string_view name, std::string_view super_name) {
    std::string b;
    auto u1 = [&](unsigned v) { b += static_cast<char>(v & 0xFF); };
    // Class files are big-endian, so the high byte goes first: 0x21 becomes 00 21.
    auto u2 = [&](unsigned v) {
        u1(v >> 8);
        u1(v);
    };
    // A text constant is tag 1, a two-byte length, then the bytes: "A/B" becomes 01 00 03 41 2F
    // 42.
    auto utf = [&](std::string_view s) {
        u1(1);
        u2(static_cast<unsigned>(s.size()));
        b += s;
    };
    u2(0xCAFE);
    u2(0xBABE);
    u2(0);
    u2(50);
    u2(7);                              // constant pool count: 6 entries, one of them a long taking two slots
    utf(name);                          // 1
    u1(7), u2(1);                       // 2: class name
    // The long pushes the super name to index 5 instead of 4, so a parser that counts it as one
    // slot resolves the wrong super class.
    u1(5), u2(0), u2(0), u2(0), u2(0);  // 3-4: a long
    utf(super_name);                    // 5
    u1(7), u2(5);                       // 6: class super
    u2(0x21);                           // access
    u2(2);                              // this
    u2(6);                              // super
    u2(0), u2(0), u2(0), u2(0);         // interfaces, fields, methods, attributes
    return b;
}

}  // namespace tolvan::testing
