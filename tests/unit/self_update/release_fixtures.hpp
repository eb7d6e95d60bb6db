#pragma once

// Launcher packages for tests: tar.gz archives built with libarchive (hostile
// entries included) and minisign signatures made by the `minisign` tool with
// the demo key of the test PKI.

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/text.hpp"
#include "hermetic/test_paths.hpp"
#include "support/files/files.hpp"

namespace tolvan::testing {

inline std::filesystem::path test_pki_dir() { return source_dir() / "tests/support/test_pki"; }

inline std::string demo_public_key_setting() {
    std::ifstream in(test_pki_dir() / "demo_update.pub", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The setting holds the key file in base64.
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string bytes = text.str();
    std::string out;
    unsigned value = 0;
    int bits = -6;
    for (const unsigned char c : bytes_of(bytes)) {
        value = (value << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(kAlphabet[(value >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(kAlphabet[((value << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

// Signs `data` with the `minisign` tool; `key` defaults to the demo key.
inline std::string minisign_sign(const std::string& data, const std::string& trusted_comment,
                                 std::filesystem::path key = {}) {
    if (key.empty()) key = test_pki_dir() / "demo_update.key";
    TempDir dir;
    write_file(dir / "package", data);
    const std::string command = "minisign -S -s '" + key.string() + "' -m '" + (dir / "package").string() + "' -x '" +
                                (dir / "package.minisig").string() + "' -t '" + trusted_comment +
                                "' >/dev/null 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed (is minisign installed?)");
    return read_file(dir / "package.minisig");
}

// The trusted comment scripts/package.sh signs a release with, for this
// platform's package of `version` unless `platform` names another.
inline std::string release_comment(const std::string& version, const std::string& platform = "linux-x86_64") {
    return "version:" + version + " file:tolvan-launcher-" + version + "-" + platform + ".tar.gz";
}

// A start check that passes: for tests of the unpack and the switch alone.
inline Result<void> program_starts(const std::filesystem::path&) { return {}; }

struct TarEntry {
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;
    unsigned mode = 0644;
    std::string link;  // symlink or hardlink target
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::vector<char> buffer(16 * 1024 * 1024);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        else if (!e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry,
                               e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG && e.link.empty()) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

// A launcher tree whose program prints its version.
inline std::string launcher_package(const std::string& version) {
    return make_tar_gz({{"tolvan-launcher", "#!/bin/sh\necho " + version + "\n", AE_IFREG, 0755},
                        {"share/", "", AE_IFDIR, 0755},
                        {"share/notes.txt", "notes of " + version}});
}

}  // namespace tolvan::testing
