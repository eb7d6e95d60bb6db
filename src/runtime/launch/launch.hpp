#pragma once

// Game launch: turns an installed, verified `jvm-classic` build into a running
// JVM. `launch_jvm_classic` checks the main class, re-extracts natives,
// patches options.txt and vlcore.cfg, checks the declared files against the
// store, cleans the mods folder, builds the class path and arguments, starts
// the JVM (posix_spawn, own process group, no shell) with its output piped,
// starts the game-window placement, rotates and opens the session log and
// starts the two output forwarders.
//
// Threads: the call blocks its caller (the launch command's task) for the
// file work; the forwarders and the window placement run on threads of their
// own in the services' task group and outlive the call, not the group. Several games may launch at once; one game is
// launched at most once at a time (the command holds its registry reservation).
//
// Errors returned: Runtime "manifest missing main_class"; the safe_join error
// of an unsafe class path entry; Coded `game_files_missing`; the Runtime
// refusals of the store check (French texts); Coded `java_missing`,
// `java_blocked`, `java_spawn_failed`; Io/Runtime for the Java 8 class-path jar.
// The argv is never logged: it carries the session token.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "platform/file_ops.hpp"
#include "platform/process.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/launch/launch_notice.hpp"
#include "runtime/launch/launch_options.hpp"
#include "runtime/launch/output_forwarding.hpp"
#include "runtime/launch/store_check.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/launch/window_placement.hpp"

namespace tolvan::runtime::launch {

// What a launch needs of the rest of the program; every reference must
// outlive the launched game (they are process-wide states).
struct LaunchServices {
    platform::ProcessSpawner& spawner;
    platform::FileOps& file_ops;
    Clock& clock;
    EventSink& events;
    runtime::install::RefusedFiles& refused_files;
    RefusalCounts& refusal_counts;
    // Opens window lookup for the placement thread; empty: nothing is placed
    // and `game-window-ready` is emitted right after the start.
    GameWindowsFactory game_windows;
    // Asks for the high-performance GPU for the Java executable; may be empty.
    std::function<void(const fs::path& java_path)> prefer_gpu;
    // Replaces the natives re-extraction (tests); empty: the install's own.
    std::function<Result<void>(const fs::path& game_dir, const std::vector<manifest::Library>&)> extract_natives;
    // Replaces the interface language lookup (tests); empty: the environment.
    std::function<std::string()> ui_lang;
    // Runs the forwarders and the window placement; its owner joins it before
    // the references above go (a forwarder ends with the game's pipes).
    // Required: a launch without it fails with Internal.
    rt::TaskGroup* tasks = nullptr;
};

// The started game, owned by the launch command from then on.
struct LaunchedJvm {
    std::unique_ptr<platform::ChildProcess> child;  // wait() it; its pipes are with the forwarders
    std::shared_ptr<Forwarders> forwarders;         // stdout first, then stderr
    std::uint32_t pid = 0;                          // 0 when the system gave none
    std::vector<LaunchNotice> notices;              // removals of the mods clean-up, in order
};

// When given, `removals` also receives the clean-up's removals (appended),
// whether the launch then starts the game or fails after the clean-up.
[[nodiscard]] Result<LaunchedJvm> launch_jvm_classic(LaunchServices& services,
                                                     std::shared_ptr<JvmOutputContext> context,
                                                     const manifest::VersionManifest& manifest,
                                                     const LaunchOptions& options,
                                                     std::vector<LaunchNotice>* removals = nullptr);

// The launch variables of one launch (`classpath` from the class path step).
LaunchVariables launch_variables(const LaunchOptions& options, const manifest::VersionManifest& manifest,
                                 const std::string& classpath, const std::string& ui_lang);

}  // namespace tolvan::runtime::launch
