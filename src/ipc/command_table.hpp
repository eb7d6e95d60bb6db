#pragma once

// The table of the program's 62 named commands: mode, arguments with their
// JSON keys and types (in decoding order), and the managed states each needs.

#include <span>
#include <string_view>

namespace tolvan::ipc {

// S: runs in the dispatcher on the calling (main) thread and has answered when
// the dispatcher returns. A: runs on a task of its own and answers when it ends.
enum class Mode { S, A };

enum class ArgType {
    Text,      // JSON string
    OptText,   // string; absent or null: none
    Bool,      // true or false
    OptU16,    // whole number 0..65535; absent or null: none
    OptU32,    // whole number 0..2^32-1; absent or null: none
    OptU64,    // whole number; absent or null: none
    Bytes,     // array of numbers 0..255
    OptJson,   // any JSON value; absent or null: none
    TextList,  // array of strings
    Object,    // a structured object, checked further by a decoder its body registers
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    std::string_view object_name = {};  // Object only: "struct StartPkceArgs"
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::span<const ArgSpec> args;
    // Keys of the managed states injected as arguments ("api", "prefs", ...).
    std::span<const std::string_view> states;
    // The body takes the calling window (it must be a window's main web view).
    bool takes_window = false;
};

// Every command, in declaration order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive lookup by name; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);

}  // namespace tolvan::ipc
