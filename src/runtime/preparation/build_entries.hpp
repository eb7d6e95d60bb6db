#pragma once

// The per-file tasks of an install for library entries and mods.
//
// install_entry decides whether a library entry may be written at all (foreign
// natives skipped, protected player state never written, seeds laid only on
// their first delivery, configuration files the player changed kept) and then
// lays it. install_mod lays a mod, then keeps it only when its bytes carry a
// valid Ed25519 signature of the mod-signing key; a refused mod is removed or
// set aside as "<name>.rejete" (or remembered in RefusedFiles) and the task
// fails with InvalidSignature.
//
// Blocking; many tasks of one install run at once.

#include <filesystem>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/preparation/file_fetch.hpp"

namespace tolvan::runtime::preparation {

// What the entry and mod tasks of one install share besides the fetch context.
struct EntryContext {
    fs::path channel_dir;
    const runtime::install::PathSet& seeds;
    const runtime::install::FileHashMap& previous_files;
    const runtime::install::HostPlatform& host;
};

[[nodiscard]] Result<void> install_entry(FetchContext& ctx, const EntryContext& entries,
                                         const manifest::Library& library);

// True only for a file under "config/" that a previous checkpoint recorded and
// whose content now differs from both the recorded and the manifest's digest;
// an empty file where the manifest states `size` bytes is what a power cut
// left, not an edit. Never fails: any doubt answers false.
bool is_user_modified_config(const fs::path& channel_dir, std::string_view path, std::string_view sha256,
                             std::uint64_t size, const runtime::install::FileHashMap& previous_files);

struct ModContext {
    fs::path channel_dir;
    const manifest::PublicKey& key;
    runtime::install::RefusedFiles& refused;
    platform::FileOps& files;
    Clock& clock;
};

[[nodiscard]] Result<void> install_mod(FetchContext& ctx, const ModContext& mods, const manifest::Mod& mod);

// Ed25519 over the whole file with an optional (repeatable) "ed25519:" prefix
// and strict base64 of 64 bytes; any failure is InvalidSignature.
[[nodiscard]] Result<void> verify_mod_signature(std::string_view message, std::string_view signature,
                                                const manifest::PublicKey& key);

}  // namespace tolvan::runtime::preparation
